"""The test harness itself: the fake model server speaks what the real clients expect."""

import json
import threading
import time

import pytest
from google import genai
from google.genai import errors as genai_errors
from google.genai import types
from openai import InternalServerError, OpenAI, RateLimitError
from support.fake_llm import DEFAULT_USAGE, FakeLLMServer, Reply
from support.guards import HANG_GUARD


def _openai(srv, **kw):
    return OpenAI(api_key="sk-secret-test", base_url=srv.openai_base_url, **kw)


def _gemini(srv):
    return genai.Client(api_key="gm-secret-test", http_options=types.HttpOptions(base_url=srv.gemini_base_url))


def test_openai_client_gets_text_and_usage():
    with FakeLLMServer(
        ["hello", Reply("안녕", usage={"input_tokens": 3, "output_tokens": 4, "total_tokens": 7})]
    ) as srv:
        client = _openai(srv, max_retries=0)
        r = client.responses.create(
            model="gpt-5",
            input=[
                {
                    "role": "user",
                    "content": [
                        {"type": "input_text", "text": "role"},
                        {"type": "input_image", "image_url": "data:image/png;base64,AAAA"},
                    ],
                }
            ],
        )
        assert r.output_text == "hello"
        assert (r.usage.input_tokens, r.usage.output_tokens, r.usage.total_tokens) == (
            DEFAULT_USAGE["input_tokens"],
            DEFAULT_USAGE["output_tokens"],
            DEFAULT_USAGE["total_tokens"],
        )
        r = client.responses.create(model="gpt-5", input="again")
        assert r.output_text == "안녕"
        assert r.usage.total_tokens == 7
    first = srv.requests[0]
    assert first.wire == "openai" and first.model == "gpt-5"
    assert first.texts == ["role"] and first.images == ["data:image/png;base64,AAAA"]


def test_gemini_client_gets_text_and_usage():
    with FakeLLMServer([Reply.json({"a": 1})]) as srv:
        client = _gemini(srv)  # keep a reference: a dropped client closes its transport
        r = client.models.generate_content(
            model="gemini-2.5-flash",
            contents=["prompt", types.Part.from_bytes(data=b"\x89PNG", mime_type="image/png")],
            config=types.GenerateContentConfig(response_mime_type="application/json"),
        )
        assert r.text == '{"a": 1}'
        um = r.usage_metadata
        assert (um.prompt_token_count, um.candidates_token_count, um.total_token_count) == (11, 7, 18)
    req = srv.requests[0]
    assert req.wire == "gemini" and req.model == "gemini-2.5-flash"
    assert req.texts == ["prompt"] and len(req.images) == 1
    assert req.body["generationConfig"]["responseMimeType"] == "application/json"


def test_usage_is_sent_as_given():
    # missing counts stay missing and fractional ones stay fractional on the wire;
    # the Gemini client itself refuses a fractional count, so it only gets the missing case
    with FakeLLMServer(
        [Reply("x", usage={"input_tokens": 2.5, "total_tokens": 9}), Reply("y", usage={"total_tokens": 9})]
    ) as srv:
        r = _openai(srv, max_retries=0).responses.create(model="gpt-5", input="q")
        assert r.usage.input_tokens == 2.5 and r.usage.output_tokens is None and r.usage.total_tokens == 9
        gem = _gemini(srv)
        um = gem.models.generate_content(model="gemini-2.5-flash", contents="q").usage_metadata
        assert um.prompt_token_count is None and um.total_token_count == 9


@pytest.mark.parametrize("status, exc", [(500, InternalServerError), (429, RateLimitError)])
def test_openai_error_status_raises(status, exc):
    with FakeLLMServer([Reply("overloaded", status=status)]) as srv:
        with pytest.raises(exc):
            _openai(srv, max_retries=0).responses.create(model="gpt-5", input="q")
        assert len(srv.requests) == 1


def test_default_retries_end_in_bounded_time(monkeypatch):
    # the default client retries twice; the exhausted script keeps failing fast, asking a wait of 1 ms
    waits = []
    sleep = time.sleep
    caller = threading.get_ident()

    def recorded(seconds):
        if threading.get_ident() == caller:
            waits.append(seconds)
        sleep(seconds)

    monkeypatch.setattr(time, "sleep", recorded)
    with FakeLLMServer([Reply("boom", status=500)]) as srv:
        with pytest.raises(InternalServerError):
            _openai(srv).responses.create(model="gpt-5", input="q")
        assert len(srv.requests) == 3
    assert len(waits) == 2 and max(waits) < 1


def test_gemini_error_status_raises():
    with FakeLLMServer([Reply("boom", status=500), Reply("slow down", status=429)]) as srv:
        client = _gemini(srv)
        with pytest.raises(genai_errors.ServerError):
            client.models.generate_content(model="gemini-2.5-flash", contents="q")
        with pytest.raises(genai_errors.ClientError):
            client.models.generate_content(model="gemini-2.5-flash", contents="q")


def test_exhausted_script_and_unknown_path_answer_errors():
    with FakeLLMServer() as srv:
        with pytest.raises(InternalServerError, match="no scripted reply"):
            _openai(srv, max_retries=0).responses.create(model="gpt-5", input="q")
        import urllib.request

        with pytest.raises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(srv.base_url + "/v1/embeddings", data=b"{}", timeout=5)
        assert e.value.code == 404


def test_raw_body_and_callable_script():
    seen = []

    def script(req):
        seen.append(req.text)
        return Reply(f"echo {req.text}")

    with FakeLLMServer(script) as srv:
        srv.push(Reply(raw=b"{not json"))
        client = _openai(srv, max_retries=0)
        with pytest.raises(json.JSONDecodeError):
            client.responses.create(model="gpt-5", input="first")
        assert client.responses.create(model="gpt-5", input="second").output_text == "echo second"
    assert seen == ["second"] and srv.pending == 0


def test_recorded_requests_hold_every_header_and_no_query_key():
    with FakeLLMServer(["a", "b"]) as srv:
        _openai(srv, max_retries=0).responses.create(model="gpt-5", input="q")
        gem = _gemini(srv)
        gem.models.generate_content(model="gemini-2.5-flash", contents="q")
        import urllib.request

        srv.push("c")
        urllib.request.urlopen(
            urllib.request.Request(
                srv.base_url + "/v1beta/models/m:generateContent?key=gm-secret-test&alt=json",
                data=b"{}",
                headers={"Content-Type": "application/json"},
            ),
            timeout=5,
        ).read()
    assert all("secret" not in req.path for req in srv.requests)
    # Headers are recorded whole: a test can check which key a request carried.
    assert [bool({"authorization", "x-goog-api-key"} & set(req.headers)) for req in srv.requests] == [True, True, False]
    assert srv.requests[2].path.endswith("?alt=json")


def test_delay_is_served_and_a_leaked_server_stops_when_idle():
    # A test stops its server when it ends; only a leaked one relies on the idle guard.
    srv = FakeLLMServer([Reply("late", delay=0.2)], idle_timeout=1.0).start()
    t0 = time.monotonic()
    assert _openai(srv, max_retries=0).responses.create(model="gpt-5", input="q").output_text == "late"
    assert time.monotonic() - t0 >= 0.2
    srv._reaper.join(HANG_GUARD)  # the idle guard's own stop, awaited
    assert not srv.running


def test_fake_llm_fixture_routes_default_clients(fake_llm):
    fake_llm.push("from openai", "from gemini")
    assert (
        OpenAI(api_key="sk-test", max_retries=0).responses.create(model="gpt-5", input="q").output_text == "from openai"
    )
    gem = genai.Client(api_key="k")
    assert gem.models.generate_content(model="gemini-2.5-flash", contents="q").text == "from gemini"
    assert [r.wire for r in fake_llm.requests] == ["openai", "gemini"]


# --- synthetic dataset -------------------------------------------------------


def _assert_same_uns(a, b, path="uns"):
    import numpy as np
    import pandas as pd

    if isinstance(a, dict):
        # the reader yields keys sorted; only the genome-ordered chromosome map differs from that
        ordered = path != "uns['cnv']['chr_pos']"
        assert isinstance(b, dict) and (list(a) == list(b) if ordered else sorted(a) == sorted(b)), path
        for k in a:
            _assert_same_uns(a[k], b[k], f"{path}[{k!r}]")
    elif isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b, check_dtype=False, obj=path)
    elif isinstance(a, (list, tuple, np.ndarray)):
        assert list(np.asarray(a)) == list(np.asarray(b)), path
    else:
        assert a == b, path


def test_dataset_round_trips_through_h5ad(adata, tmp_path):
    import anndata as ad
    import numpy as np

    path = tmp_path / "d.h5ad"
    adata.write_h5ad(path)
    back = ad.read_h5ad(path)
    _assert_same_uns(adata.uns, back.uns)
    assert (back.X != adata.X).nnz == 0 and back.X.dtype == np.float32
    assert (back.obsm["X_cnv"] != adata.obsm["X_cnv"]).nnz == 0
    for col in adata.obs:
        assert list(back.obs[col]) == list(adata.obs[col]), col
    assert list(back.obs["celltype_subset"].cat.categories) == list(adata.obs["celltype_subset"].cat.categories)
    assert back.var.equals(adata.var)


def _log_norm_dense(adata):
    import numpy as np

    X = adata.X.toarray().astype(np.float64)
    return np.log1p(X / X.sum(axis=1, keepdims=True) * 1e4)


def test_dataset_annotations_are_consistent(adata):
    import numpy as np

    obs, uns = adata.obs, adata.uns
    # samples nest in conditions, and the lookup tables say the same
    per_sample = obs.groupby("sample", observed=True)["condition"].nunique()
    assert (per_sample == 1).all() and obs["condition"].nunique() >= 2
    lut = {s: obs.loc[obs["sample"] == s, "condition"].iloc[0] for s in obs["sample"].unique()}
    assert uns["lut_sample_to_cond"] == lut
    assert (
        obs["sample_ext_for_deg"].astype(str) == obs["condition"].astype(str) + " " + obs["sample"].astype(str)
    ).all()
    assert uns["analysis_parameters"]["DEG_REF_GROUP"] in set(obs["condition"])
    assert uns["analysis_parameters"]["CCI_DEG_BASE"] in obs.columns

    # the taxonomy agrees with the marker database wherever a subset is assigned
    db = uns["Celltype_marker_DB"]
    assigned = obs[obs["celltype_subset"] != "unassigned"]
    assert (
        assigned["celltype_subset"].map(db["subset_to_minor_map"]).astype(str) == assigned["celltype_minor"].astype(str)
    ).all()
    assert (
        assigned["celltype_subset"].map(db["subset_to_major_map"]).astype(str) == assigned["celltype_major"].astype(str)
    ).all()
    assert set(db["subset_markers_dict"]) == set(db["subset_to_major_map"])
    genes = set(adata.var_names)
    # the database also names markers that no dataset holds, exactly the declared ones
    from support.dataset import ABSENT_MARKERS

    listed = {g for m in db["subset_markers_dict"].values() for g in m}
    assert listed - genes == set(ABSENT_MARKERS)
    assert all(set(m) <= genes for m in uns["Pathways_DB"].values())

    # awkward but realistic labels are present
    assert (obs["celltype_subset"] == "unassigned").any()
    unused = set(obs["celltype_subset"].cat.categories) - set(obs["celltype_subset"])
    assert unused and unused <= set(db["subset_markers_dict"])
    assert any("/" in c for c in obs["celltype_major"].cat.categories)
    assert any(any("\uac00" <= ch <= "\ud7a3" for ch in name) for name in uns["Pathways_DB"])

    # tumour cells: aneuploid epithelial cells outside the reference condition only
    ref = uns["analysis_parameters"]["DEG_REF_GROUP"]
    aneu = obs["ploidy_dec"] == "Aneuploid"
    assert aneu.any() and not (aneu & (obs["condition"] == ref)).any()
    assert (obs.loc[aneu, "celltype_major"] == "Epithelial cell").all()
    assert obs["tumor_origin_ind"].dtype == bool
    assert (obs.loc[obs["tumor_origin_ind"], "celltype_major"] == "Epithelial cell").all()
    assert set(obs.loc[obs["tumor_origin_ind"], "celltype_for_cci"]) == {
        "Aneuploid Epithelial cell",
        "Diploid Epithelial cell",
    }
    assert uns["usr_param"]["tumor_id"]
    assert set(uns["DEG_grouping_vars"]) == set(uns["DEG"])
    for v in uns["DEG_grouping_vars"].values():
        assert {v["condition col"], v["sample col"]} <= set(obs.columns)
    assert np.issubdtype(adata.obsm["X_umap"].dtype, np.floating) and "X_cnv_pca" not in adata.obsm


def test_normal_dataset_has_no_tumour(adata_normal):
    import numpy as np

    obs = adata_normal.obs
    assert not obs["tumor_origin_ind"].any() and (obs["ploidy_dec"] == "Diploid").all()
    assert not adata_normal.uns["usr_param"]["tumor_id"]
    assert not obs["celltype_for_cci"].astype(str).str.contains("ploid").any()
    assert np.abs(adata_normal.obsm["X_cnv"].mean(axis=0)).max() < 0.05


def test_genome_layout_matches_copy_number_matrix(adata):
    import numpy as np

    var = adata.var
    chrom_order = list(adata.uns["cnv"]["chr_pos"])
    # genes run in genome order, spots never cross a chromosome
    codes = var["chr"].astype(str).map({c: i for i, c in enumerate(chrom_order)}).to_numpy()
    assert (np.diff(codes) >= 0).all() and (np.diff(var["spot_no"].to_numpy()) >= 0).all()
    first = var.groupby("chr", observed=True)["spot_no"].min().to_dict()
    assert first == adata.uns["cnv"]["chr_pos"]
    assert adata.obsm["X_cnv"].shape == (adata.n_obs, var["spot_no"].max() + 1)
    from support.dataset import MISSING_BAND_GENES

    band = var["cytogenetic_band"]
    assert set(var.index[band.isna()]) == set(MISSING_BAND_GENES)
    assert all(
        b.startswith(c[3:]) and b[len(c) - 3] in "pq"
        for c, b in zip(var["chr"].astype(str), band, strict=False)
        if isinstance(b, str)
    )
    assert var.loc["ERBB2", "cytogenetic_band"] == "17q12"
    assert any((var["spot_no"] == s).sum() > 1 for s in var["spot_no"].unique())  # some spots hold two genes


def test_planted_gains_mark_the_tumour_samples(adata):
    import numpy as np

    obs, var = adata.obs, adata.var
    cnv = adata.obsm["X_cnv"].tocsr()
    q1 = var.loc[(var["chr"] == "chr1") & var["cytogenetic_band"].str.startswith("1q"), "spot_no"].unique()
    q17 = var.loc[var["cytogenetic_band"].str.startswith("17q1", na=False), "spot_no"].unique()
    aneu = (obs["ploidy_dec"] == "Aneuploid").to_numpy()
    per_sample = {}
    for s in obs.loc[aneu, "sample"].unique():
        rows = aneu & (obs["sample"] == s).to_numpy()
        per_sample[s] = (cnv[rows][:, q1].mean(), cnv[rows][:, q17].mean())
    assert len(per_sample) >= 3 and all(g1 > 0.2 for g1, _ in per_sample.values())
    assert sorted(g17 > 0.2 for _, g17 in per_sample.values()) == [False, True, True]  # 17q gain in two samples
    assert abs(cnv[~aneu][:, q1].mean()) < 0.03
    # the gain raises expression of the genes it covers
    L = _log_norm_dense(adata)
    gained = np.isin(var["spot_no"], q1)
    epi = (obs["celltype_major"] == "Epithelial cell").to_numpy()
    assert L[epi & aneu][:, gained].mean() > L[epi & ~aneu][:, gained].mean()


def test_stored_deg_agrees_with_counts(adata):
    import numpy as np
    from scipy import stats

    L = _log_norm_dense(adata)
    obs = adata.obs
    ct, key = "CD8+ T cell", "Tumor_vs_rest"
    tab = adata.uns["DEG"][ct][key]
    test = ((obs["celltype_minor"] == ct) & (obs["condition"] == "Tumor")).to_numpy()
    rest = ((obs["celltype_minor"] == ct) & (obs["condition"] != "Tumor")).to_numpy()
    t, p = stats.ttest_ind(L[test], L[rest], equal_var=False)
    ref = dict(zip(adata.var_names, p, strict=False))
    # cut-off values are planted exactly, and genes without variance are stored as p = 1
    got = tab.loc[~tab["pval"].isin([0.05, 0.01]) & np.isfinite(tab.index.map(ref).to_numpy(dtype=float))]
    np.testing.assert_allclose(got["pval"], [ref[g] for g in got.index], rtol=1e-6)
    planted = {v for comps in adata.uns["DEG"].values() for t in comps.values() for v in t["pval"]}
    assert {0.05, 0.01} <= planted
    frac = dict(zip(adata.var_names, (L[test] > 0).mean(axis=0), strict=False))
    np.testing.assert_allclose(tab["nz_pct_test"], [frac[g] for g in tab.index])
    assert (tab["gene"] == tab.index).all() and tab["score"].is_monotonic_decreasing
    assert (tab["pval_adj"] >= tab["pval"]).all()
    assert adata.uns["DEG_stat"][ct][key]["N_cells_test"] == test.sum()
    assert tab.loc["HAVCR2", "log2_FC"] > 1 and tab.loc["HAVCR2", "pval"] < 0.01
    assert set(adata.uns["DEG_vs_ref"][ct]) == {"Tumor_vs_Normal"}


def test_stored_cci_agrees_with_expression(adata):
    import numpy as np

    uns, obs = adata.uns, adata.obs
    assert list(uns["CCI"]) == ["Normal", "Tumor"] and list(uns["CCI_sample"]) == list(uns["lut_sample_to_cond"])
    tab = uns["CCI"]["Tumor"]
    assert list(tab.columns) == ["cell_A", "cell_B", "gene_A", "gene_B", "gene_pair", "cell_pair", "mean", "pval"]
    assert (tab.index == tab["gene_pair"] + "--" + tab["cell_pair"]).all()
    assert (tab["cell_pair"] == tab["cell_A"] + "|" + tab["cell_B"]).all()
    assert tab["gene_B"].str.contains("+", regex=False).any()

    idx = "MIF_CD74+CXCR4--Aneuploid Epithelial cell|Macrophage"
    L = _log_norm_dense(adata)
    g = {n: i for i, n in enumerate(adata.var_names)}
    tumour = (obs["condition"] == "Tumor").to_numpy()
    send = tumour & (obs["celltype_for_cci"] == "Aneuploid Epithelial cell").to_numpy()
    recv = tumour & (obs["celltype_for_cci"] == "Macrophage").to_numpy()
    expected = (L[send, g["MIF"]].mean() + min(L[recv, g["CD74"]].mean(), L[recv, g["CXCR4"]].mean())) / 2
    assert tab.loc[idx, "mean"] == pytest.approx(expected, rel=1e-6)

    pvals = np.concatenate([t["pval"].to_numpy() for t in uns["CCI_sample"].values()])
    assert {0.05, 0.01} <= set(pvals) and ((pvals >= 0) & (pvals <= 1)).all()
    for s, t in uns["CCI_sample"].items():
        has_tumour = t["cell_A"].str.startswith("Aneuploid").any()
        assert has_tumour == (uns["lut_sample_to_cond"][s] == "Tumor")


def test_gene_set_tables(adata):
    uns = adata.uns
    for key in ("GSEA", "GSEA_vs_ref", "GSA_up", "GSA_vs_ref_up"):
        src = "DEG_vs_ref" if "vs_ref" in key else "DEG"
        assert {ct: list(c) for ct, c in uns[key].items()} == {ct: list(c) for ct, c in uns[src].items()}
    gsea = uns["GSEA"]["CD8+ T cell"]["Tumor_vs_rest"]
    assert {"Term", "NES", "NOM p-val", "FDR q-val", "FWER p-val", "-log(p-val)", "-log(q-val)"} <= set(gsea.columns)
    assert gsea.loc["T cell exhaustion", "NES"] > 0
    go = uns["GSA_up"]["CD8+ T cell"]["Tumor_vs_rest"]
    assert {"Term", "-log(p-val)", "-log(q-val)"} <= set(go.columns) and len(go)
    deg = uns["DEG"]["CD8+ T cell"]["Tumor_vs_rest"]
    up = set(deg.index[(deg["pval"] <= 0.05) & (deg["log2_FC"] > 0.25)])
    assert all(set(genes.split(";")) <= up for genes in go["Genes"])
    terms = {t for comps in uns["GSEA"].values() for tab in comps.values() for t in tab["Term"]}
    assert "세포 주기 (cell cycle)" in terms


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"n_genes": 100}, "n_genes"),
        ({"conditions": ("Normal", "Tumor A")}, "conditions"),
        ({"conditions": ("Normal",)}, "conditions"),
        ({"n_samples": 1}, "n_samples"),
        ({"n_cells": 5}, "n_cells"),
    ],
)
def test_make_dataset_rejects_bad_sizes(kwargs, message):
    from support.dataset import make_dataset

    with pytest.raises(ValueError, match=message):
        make_dataset(**kwargs)


def test_make_dataset_scales_and_is_reproducible():
    from support.dataset import make_dataset

    # more cells than one generation chunk, three conditions, double-digit samples
    a = make_dataset(4500, 180, seed=3, n_samples=10, conditions=("Ctrl", "TumorA", "TumorB"))
    b = make_dataset(4500, 180, seed=3, n_samples=10, conditions=("Ctrl", "TumorA", "TumorB"))
    assert a.shape == (4500, 180) and (a.X != b.X).nnz == 0
    assert list(a.obs["sample"].cat.categories)[:2] == ["S01", "S02"]
    assert set(a.uns["DEG_vs_ref"]["Epithelial cell"]) == {"TumorA_vs_Ctrl", "TumorB_vs_Ctrl"}
    assert (make_dataset(seed=1).X != make_dataset(seed=0).X).nnz > 0


def test_the_test_environments_cache_umaps_kernels():
    """Each new process of the suite, the tutorials and the benchmarks loads umap's compiled kernels from disk
    rather than compiling them again (.ci/numba_cache.py): the run's time depends on it."""
    pytest.importorskip("_lumora_numba_cache", reason="an environment the Makefile did not make")
    import umap.umap_
    from numba.core.caching import NullCache

    for kernel in (umap.umap_.smooth_knn_dist, umap.umap_.compute_membership_strengths):
        assert not isinstance(kernel._cache, NullCache), kernel
