"""A user's own scanpy dataset made ready: scanpy's bundled PBMC data through dataset, deg, markers and check."""

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from support.pbmc import DONORS, PLANTED_UP, REFERENCE
from support.ranking import assert_same_ranking

import lumora.prepare as lp

ARGS = {
    "sample": "donor",
    "condition": "disease",
    "celltype_major": "lineage",
    "celltype_minor": "cell_type",
    "reference": REFERENCE,
}


# --- dataset ---------------------------------------------------------------------------------


def test_dataset_writes_columns_and_parameters_from_the_users_names(pbmc):
    lp.dataset(pbmc, **ARGS, tissue="blood")
    obs, uns = pbmc.obs, pbmc.uns
    assert (obs["sample"].astype(str) == obs["donor"].astype(str)).all()
    assert (obs["condition_for_deg"].astype(str) == obs["disease"].astype(str)).all()
    for column in ("celltype_minor", "celltype_subset", "celltype_for_deg", "celltype_for_cci"):
        assert (obs[column].astype(str) == obs["cell_type"].astype(str)).all(), column  # subset copies minor
    assert (obs["sample_ext_for_deg"].astype(str) == obs["disease"].astype(str) + " " + obs["donor"].astype(str)).all()
    assert uns["lut_sample_to_cond"] == DONORS
    assert uns["usr_param"] == {"species": "human", "tissue": "blood", "tumor_id": False}
    assert uns["analysis_parameters"] == {
        "CCI_DEG_BASE": "celltype_minor",
        "DEG_REF_GROUP": REFERENCE,
        "REF_NORMAL_CONDITIONS": [REFERENCE],
    }


def test_dataset_reads_every_column_before_writing_any(pbmc):
    # the user's columns carry the names this function writes, crossed over
    pbmc.obs["sample"], pbmc.obs["condition"] = pbmc.obs["disease"], pbmc.obs["donor"]
    lp.dataset(
        pbmc, sample="condition", condition="sample", celltype_major="cell_type", reference=REFERENCE, overwrite=True
    )
    assert pbmc.uns["lut_sample_to_cond"] == DONORS
    assert (pbmc.obs["celltype_subset"].astype(str) == pbmc.obs["cell_type"].astype(str)).all()


@pytest.mark.parametrize("categorical", [False, True], ids=["text", "categorical"])
@pytest.mark.parametrize("column", ["condition", "celltype_major", "sample"])
def test_dataset_refuses_to_overwrite_a_users_own_column_holding_other_labels(pbmc, column, categorical):
    own = pbmc.obs["louvain"].astype(str).to_numpy()
    pbmc.obs[column] = pd.Categorical(own) if categorical else own
    with pytest.raises(ValueError) as refused:
        lp.dataset(pbmc, **ARGS)
    assert f"a {column!r} column" in str(refused.value) and "overwrite=True" in str(refused.value)
    assert "rename(columns=" in str(refused.value)
    assert "celltype_for_deg" not in pbmc.obs and (pbmc.obs[column] == own).all()  # nothing written
    lp.dataset(pbmc, **ARGS, overwrite=True)
    assert (pbmc.obs["condition"].astype(str) == pbmc.obs["disease"].astype(str)).all()
    # the columns it wrote itself, and a user's column named as its own source, are no refusal
    lp.dataset(pbmc, **ARGS)
    pbmc.obs["condition"] = pbmc.obs["disease"].astype(str)
    lp.dataset(pbmc, **{**ARGS, "condition": "condition"})


def test_dataset_keeps_a_tumour_flag_set_before(pbmc):
    pbmc.uns["usr_param"] = {"species": "human", "tissue": "breast", "tumor_id": True}
    lp.dataset(pbmc, **ARGS)
    assert pbmc.uns["usr_param"] == {"species": "human", "tissue": "unknown", "tumor_id": True}


def _shared_sample(a):
    a.obs.loc[a.obs_names[a.obs["disease"] == "healthy"][:3], "donor"] = "A1"  # now in both conditions
    return a


def _one_condition(a):
    a.obs["disease"] = pd.Categorical(["healthy"] * a.n_obs)
    return a


def _scaled(a):
    import scanpy as sc

    shipped = sc.datasets.pbmc68k_reduced()
    shipped.obs = a.obs.loc[shipped.obs_names]
    # newer scanpy ships the counts in a layer too: this case is a dataset holding none
    for name in [k for k in shipped.layers.keys() if isinstance(k, str)]:
        del shipped.layers[name]
    return shipped


def _log_with_counts_layer(a):
    a.layers["counts"] = a.X.copy()
    a.X = a.X.log1p()
    return a


def _unlabelled_condition(a):
    a.obs["disease"] = a.obs["disease"].astype(object)
    a.obs.loc[a.obs_names[5], "disease"] = np.nan
    return a


@pytest.mark.parametrize(
    "break_it, overrides, error, words",
    [
        (lambda a: a, {"sample": "patient"}, KeyError, ["'patient'", "sample", "donor"]),
        (lambda a: a, {"celltype_subset": "leiden"}, KeyError, ["'leiden'", "celltype_subset"]),
        (
            _shared_sample,
            {},
            ValueError,
            [
                "sample 'A1'",
                "2 conditions",
                "'asthma', 'healthy'",
                "adata.obs['disease'].astype(str) + '_' + adata.obs['donor'].astype(str)",
            ],
        ),
        (lambda a: a, {"reference": "Healthy"}, ValueError, ["'Healthy'", "'healthy', 'asthma'"]),
        (_one_condition, {}, ValueError, ["1 condition(s)", "at least two"]),
        (_scaled, {}, ValueError, ["raw counts", "negative values", "'counts' layer", "adata.raw"]),
        (_log_with_counts_layer, {}, ValueError, ["fractions such as", "adata.X = adata.layers['counts'].copy()"]),
        (_unlabelled_condition, {}, ValueError, ["1 cell(s) have no label", "'disease'"]),
    ],
)
def test_dataset_refuses_by_name_with_the_remedy_and_writes_nothing(pbmc, break_it, overrides, error, words):
    adata = break_it(pbmc)
    columns, uns = list(adata.obs.columns), dict(adata.uns)
    with pytest.raises(error) as raised:
        lp.dataset(adata, **{**ARGS, **overrides})
    message = str(raised.value)
    for word in words:
        assert word in message
    assert list(adata.obs.columns) == columns and dict(adata.uns) == uns


def test_counts_elsewhere_in_raw_are_named(pbmc):
    import anndata as ad

    log = pbmc.copy()
    log.raw = ad.AnnData(X=pbmc.X.copy(), obs=pbmc.obs, var=pbmc.var)
    log.X = pbmc.X.log1p()
    with pytest.raises(ValueError, match=r"adata = adata\.raw\.to_adata\(\)"):
        lp.dataset(log, **ARGS)


# --- deg -------------------------------------------------------------------------------------


def _scanpy_own(adata, celltype, reference="rest"):
    """scanpy's ranking as the dataset reference runs it by hand on one cell type."""
    import scanpy as sc

    cells = adata[adata.obs["celltype_minor"] == celltype].copy()
    sc.pp.normalize_total(cells, target_sum=1e4)
    sc.pp.log1p(cells)
    sc.tl.rank_genes_groups(cells, groupby="condition", method="t-test", reference=reference, n_genes=cells.n_vars)
    return cells


@pytest.mark.parametrize("store, reference", [("DEG", "rest"), ("DEG_vs_ref", REFERENCE)])
def test_stored_deg_equals_scanpys_own_ranking(pbmc_prepared, store, reference):
    celltype = "Dendritic"
    cells = _scanpy_own(pbmc_prepared, celltype, reference)
    tested = [c for c in ("healthy", "asthma") if c != reference]
    for condition in tested:
        ranked = __import__("scanpy").get.rank_genes_groups_df(cells, group=condition).set_index("names")
        table = pbmc_prepared.uns[store][celltype][f"{condition}_vs_{reference}"]
        assert_same_ranking(table, ranked, condition)  # ranked by score, as scanpy ranks

        counts = sp.csr_matrix(cells.layers["counts"] if "counts" in cells.layers else pbmc_prepared[cells.obs_names].X)
        test = (cells.obs["condition"] == condition).to_numpy()
        ref = ~test if reference == "rest" else (cells.obs["condition"] == reference).to_numpy()
        expressing = pd.DataFrame(
            {"test": (counts[test] > 0).mean(axis=0).A1, "ref": (counts[ref] > 0).mean(axis=0).A1},
            index=pbmc_prepared.var_names,
        ).loc[table.index]
        np.testing.assert_allclose(table["nz_pct_test"], expressing["test"])
        np.testing.assert_allclose(table["nz_pct_ref"], expressing["ref"])
        np.testing.assert_allclose(table["Rp"], (expressing["test"] + 1e-3) / (expressing["ref"] + 1e-3))
        stat = pbmc_prepared.uns[store + "_stat"][celltype][f"{condition}_vs_{reference}"]
        assert stat["N_cells_test"] == test.sum() and stat["N_cells_ref"] == ref.sum()
        assert stat["N_DEG_up"] == int(((table["pval_adj"] <= 0.05) & (table["log2_FC"] > 0.25)).sum())
    assert pbmc_prepared.uns["DEG_grouping_vars"][celltype] == {
        "condition col": "condition_for_deg",
        "sample col": "sample_for_deg",
    }


def test_stored_scores_are_the_exact_t_statistics_of_scanpys_values(pbmc_prepared):
    # NK cells express GNLY in nearly every cell: E[x^2] / var is large there, where float32 squares lose most
    import scanpy as sc

    for celltype in ("CD56+ NK", "Dendritic"):
        cells = pbmc_prepared[pbmc_prepared.obs["celltype_minor"] == celltype].copy()
        sc.pp.normalize_total(cells, target_sum=1e4)
        sc.pp.log1p(cells)
        values = cells.X.toarray().astype(np.float64)  # scanpy's float32 values, taken exactly
        test = (cells.obs["condition"] == "asthma").to_numpy()
        a, b = values[test], values[~test]
        se = np.sqrt(a.var(axis=0, ddof=1) / len(a) + b.var(axis=0, ddof=1) / len(b))
        with np.errstate(invalid="ignore", divide="ignore"):
            exact = pd.Series((a.mean(axis=0) - b.mean(axis=0)) / se, index=cells.var_names).fillna(0.0)
        scores = pbmc_prepared.uns["DEG"][celltype]["asthma_vs_rest"]["score"].astype(np.float64)
        # float32 scores: one rounding (6e-8 relative) from the exact value
        np.testing.assert_allclose(scores, exact.loc[scores.index], rtol=1.2e-7, atol=1e-12, err_msg=celltype)


def test_planted_genes_are_the_up_genes_of_the_raised_condition(pbmc_prepared):
    uns = pbmc_prepared.uns
    sizable = [ct for ct, stat in uns["DEG_vs_ref_stat"].items() if stat["asthma_vs_healthy"]["N_cells_ref"] >= 40]
    assert len(sizable) >= 3
    for celltype in sizable:
        for store, key in (("DEG_vs_ref", "asthma_vs_healthy"), ("DEG", "asthma_vs_rest")):
            table = uns[store][celltype][key]
            up = table[(table["pval_adj"] <= 0.05) & (table["log2_FC"] > 0.25)]
            assert set(up.index) == set(PLANTED_UP), (celltype, store)
            assert uns[store + "_stat"][celltype][key]["N_DEG_up"] == len(PLANTED_UP)
        assert not set(PLANTED_UP) & set(uns["DEG"][celltype]["healthy_vs_rest"].index[:20])


def test_small_cell_types_and_conditions_are_skipped_by_name(pbmc, capsys):
    lp.dataset(pbmc, **ARGS)
    sizes = pd.crosstab(pbmc.obs["cell_type"], pbmc.obs["disease"])
    lp.deg(pbmc, min_cells=10)
    out = capsys.readouterr().out
    stored = pbmc.uns["DEG"]
    for celltype, row in sizes.iterrows():
        if (row >= 10).sum() == 0:
            assert celltype not in stored and f"DEG of {celltype} skipped" in out
        if celltype not in stored:
            # the line of a skipped cell type names each of its conditions
            (line,) = [x for x in out.splitlines() if f"DEG of {celltype} skipped" in x]
            assert all(f"{c} ({n} cells" in line for c, n in row.items() if n)
        for condition, n in row.items():
            if 0 < n < 10:
                assert f"{condition} ({n} cells)" in out
                assert f"{condition}_vs_rest" not in stored.get(celltype, {})
    # CD4+ CD45RO+ Memory: 8 healthy cells, 11 asthma, so neither side of any comparison has ten
    assert "healthy (8 cells), asthma (11 cells against 8), fewer than min_cells=10." in out
    assert "CD4+ CD45RO+ Memory" not in stored and "CD4+ CD45RO+ Memory" not in pbmc.uns["DEG_vs_ref"]
    assert set(pbmc.uns["DEG_grouping_vars"]) == set(stored) | set(pbmc.uns["DEG_vs_ref"])


def test_labels_no_cell_carries_are_no_cell_types(pbmc, capsys):
    pbmc.obs["cell_type"] = pbmc.obs["cell_type"].cat.add_categories(["Platelet"])  # as an earlier subset leaves
    lp.dataset(pbmc, **ARGS)
    lp.deg(pbmc)
    assert "Platelet" not in pbmc.obs["celltype_minor"].cat.categories
    assert "Platelet" not in capsys.readouterr().out


def test_cells_without_a_condition_join_no_comparison(pbmc_prepared):
    obs = pbmc_prepared.obs
    blank = obs.index[(obs["celltype_minor"] == "Dendritic") & (obs["condition"] == "healthy")][:20]
    obs["condition_for_deg"] = obs["condition_for_deg"].astype(object)
    obs.loc[blank, "condition_for_deg"] = np.nan
    lp.deg(pbmc_prepared, celltypes=["Dendritic"])
    stat = pbmc_prepared.uns["DEG_vs_ref_stat"]["Dendritic"]["asthma_vs_healthy"]
    n_healthy = int(((obs["celltype_minor"] == "Dendritic") & (obs["condition"] == "healthy")).sum())
    assert stat["N_cells_ref"] == n_healthy - len(blank)
    assert pbmc_prepared.uns["DEG_stat"]["Dendritic"]["asthma_vs_rest"]["N_cells_ref"] == n_healthy - len(blank)
    import scanpy as sc

    kept = _scanpy_own(pbmc_prepared[~obs.index.isin(blank)], "Dendritic", "healthy")
    theirs = sc.get.rank_genes_groups_df(kept, group="asthma").set_index("names")["scores"]
    table = pbmc_prepared.uns["DEG_vs_ref"]["Dendritic"]["asthma_vs_healthy"]
    np.testing.assert_allclose(table["score"], theirs.loc[table.index], rtol=1e-5)


def test_deg_of_chosen_cell_types_keeps_the_others(pbmc_prepared, capsys):
    before = pbmc_prepared.uns["DEG"]["CD19+ B"]["asthma_vs_rest"].copy()
    changed = pbmc_prepared.X.tolil()
    changed[:, 0] = 0  # a change only a recomputation would show
    pbmc_prepared.X = changed.tocsr()
    lp.deg(pbmc_prepared, celltypes=["Dendritic"])
    assert (
        "INFO: deg: replaced .uns['DEG']['Dendritic'], .uns['DEG_vs_ref']['Dendritic'], stored before."
        in capsys.readouterr().out
    )
    pd.testing.assert_frame_equal(pbmc_prepared.uns["DEG"]["CD19+ B"]["asthma_vs_rest"], before)
    gene = pbmc_prepared.var_names[0]
    assert pbmc_prepared.uns["DEG"]["Dendritic"]["asthma_vs_rest"].loc[gene, "nz_pct_test"] == 0


@pytest.mark.parametrize(
    "prepare_first, break_it, call, error, words",
    [
        (False, lambda a: a, {}, KeyError, ["lumora.prepare.dataset(adata, ...)", "lumora.prepare.deg(adata)"]),
        (
            True,
            lambda a: setattr(a, "var_names", ["G"] * a.n_vars),
            {},
            ValueError,
            ["not unique", "var_names_make_unique"],
        ),
        (True, lambda a: setattr(a, "X", a.X.log1p()), {}, ValueError, ["raw counts"]),
        (True, lambda a: a, {"celltypes": ["T cell"]}, KeyError, ["'T cell'", "Dendritic"]),
        (True, lambda a: a, {"min_cells": 0}, ValueError, ["min_cells"]),
    ],
)
def test_deg_refuses_by_name(pbmc, prepare_first, break_it, call, error, words):
    if prepare_first:
        lp.dataset(pbmc, **ARGS)
    break_it(pbmc)
    with pytest.raises(error) as raised:
        lp.deg(pbmc, **call)
    for word in words:
        assert word in str(raised.value)


# --- markers ---------------------------------------------------------------------------------


def test_markers_find_the_known_pbmc_markers(pbmc_prepared, capsys):
    db = pbmc_prepared.uns["Celltype_marker_DB"]
    found = db["subset_markers_dict"]
    for subset, known in {
        "CD19+ B": {"CD79A", "MS4A1"},
        "CD56+ NK": {"GNLY", "NKG7"},
        "CD14+ Monocyte": {"FCGR3A", "TYROBP"},
    }.items():
        assert known <= set(found[subset]), subset
        assert len(found[subset]) <= 10
    assert db["subset_to_major_map"]["CD19+ B"] == "B cell" and db["subset_to_minor_map"]["CD19+ B"] == "CD19+ B"
    assert "CD4+ CD45RA+ CD25- Naive T" not in found  # 8 cells, under min_cells
    assert set(db["subset_to_major_map"]) == set(found) == set(db["subset_to_minor_map"])


def test_markers_name_skipped_subsets_and_refuse_too_few(pbmc, capsys):
    lp.dataset(pbmc, **ARGS, celltype_subset="louvain")
    lp.markers(pbmc, n_genes=3, min_cells=60)
    out = capsys.readouterr().out
    sizes = pbmc.obs["louvain"].value_counts()
    for label, n in sizes[sizes < 60].items():
        assert f"{label} ({n} cells)" in out
    assert set(pbmc.uns["Celltype_marker_DB"]["subset_markers_dict"]) == set(sizes[sizes >= 60].index)
    with pytest.raises(ValueError, match="at least two subsets"):
        lp.markers(pbmc, min_cells=int(sizes.max()) + 1)


@pytest.mark.parametrize("function", ["deg", "markers"])
def test_a_one_cell_group_is_skipped_by_name_even_with_min_cells_1(pbmc, capsys, function):
    # a cell type of one healthy and one asthma cell, and a subset of one cell
    pbmc.obs["cell_type"] = pbmc.obs["cell_type"].cat.add_categories(["Lonely"])
    pbmc.obs["louvain"] = pbmc.obs["louvain"].cat.add_categories(["Lonely"])
    for condition in ("healthy", "asthma"):
        pbmc.obs.loc[pbmc.obs_names[pbmc.obs["disease"] == condition][0], "cell_type"] = "Lonely"
    pbmc.obs.loc[pbmc.obs_names[0], "louvain"] = "Lonely"
    lp.dataset(pbmc, **ARGS, celltype_subset="louvain")
    getattr(lp, function)(pbmc, min_cells=1)
    out = capsys.readouterr().out
    assert "(1 cells), fewer than 2, which the t-test needs (min_cells=1)" in out
    if function == "deg":
        assert "DEG of Lonely skipped" in out and "Lonely" not in pbmc.uns["DEG"]
        assert "Dendritic" in pbmc.uns["DEG"]
    else:
        found = pbmc.uns["Celltype_marker_DB"]["subset_markers_dict"]
        assert "Lonely" not in found and len(found) >= 2


# --- check -----------------------------------------------------------------------------------


def test_check_of_a_complete_dataset_finds_nothing_wrong(adata):
    table = lp.check(adata)
    assert (table["status"] == "present").all(), table[table["status"] != "present"]


def test_check_names_what_is_missing_and_who_makes_it(pbmc_prepared):
    table = lp.check(pbmc_prepared)
    missing = table[table["status"] == "missing"]
    makers = dict(zip(missing.index, missing["made_by"], strict=False))
    assert makers[".uns['CCI']"] == makers[".uns['CCI_sample']"] == "lumora.prepare.cci_from_liana"
    for key in ("GSEA", "GSEA_vs_ref", "GSA_up", "GSA_vs_ref_up", "Pathways_DB"):
        assert makers[f".uns['{key}']"] == "lumora.prepare.gsea_from_gseapy"
    for entry in (
        ".obsm['X_cnv']",
        ".var['spot_no']",
        ".var['chr']",
        ".var['cytogenetic_band']",
        ".uns['cnv']",
        ".obs['ploidy_dec']",
        ".obs['tumor_origin_ind']",
    ):
        assert makers[entry] == "lumora.prepare.cnv_from_infercnvpy"
    assert table.loc[".uns['DEG']", "status"] == "present"
    assert table.loc[".uns['usr_param']", "required"] == "always"
    assert table.loc[".obs['tumor_origin_ind']", "required"] == "tumour"


def _cci_table(pairs) -> pd.DataFrame:
    rows = [
        {
            "cell_A": a,
            "cell_B": b,
            "gene_A": "TIMP1",
            "gene_B": "CD63",
            "gene_pair": "TIMP1_CD63",
            "cell_pair": f"{a}|{b}",
            "mean": 1.0,
            "pval": 0.01,
        }
        for a, b in pairs
    ]
    return pd.DataFrame(rows, index=[f"TIMP1_CD63--{r['cell_pair']}" for r in rows])


@pytest.mark.parametrize(
    "break_it, entry, words",
    [
        (
            lambda a: a.uns["DEG"]["Dendritic"]["asthma_vs_rest"].drop(columns="pval_adj", inplace=True),
            ".uns['DEG']",
            ["'Dendritic/asthma_vs_rest'", "'pval_adj'"],
        ),
        (
            lambda a: a.uns["analysis_parameters"].__setitem__("DEG_REF_GROUP", "normal"),
            ".uns['analysis_parameters']",
            ["'normal'", "not a condition"],
        ),
        (
            lambda a: a.uns.__setitem__("usr_param", {"species": "human"}),
            ".uns['usr_param']",
            ["'tissue'", "'tumor_id'"],
        ),
        (
            lambda a: a.obsm.__setitem__("X_cnv", np.zeros((a.n_obs, 4))) or a.uns.__setitem__("CCI", [1]),
            ".uns['CCI']",
            ["a map is expected"],
        ),
        (lambda a: setattr(a, "X", a.X.log1p()), ".X", ["raw counts"]),
        # interactions converted before a copy-number conversion renamed the tumour-origin cells
        (
            lambda a: a.uns.__setitem__(
                "CCI",
                {
                    "asthma": _cci_table(
                        [("CD14+ Monocyte", "CD56+ NK"), ("Myeloid cell", "CD56+ NK"), ("CD19+ B", "Myeloid cell")]
                    )
                },
            ),
            ".uns['CCI']",
            ["2 of 3 interactions", "'Myeloid cell'", "celltype_for_cci", "cci_from_liana"],
        ),
    ],
)
def test_check_names_what_is_malformed(pbmc_prepared, break_it, entry, words):
    break_it(pbmc_prepared)
    table = lp.check(pbmc_prepared)
    assert table.loc[entry, "status"] == "malformed"
    for word in words:
        assert word in table.loc[entry, "detail"]
    assert (table.drop(index=entry)["status"] != "malformed").all()


# --- the prepared dataset in the assistant and on disk --------------------------------------


def test_prepared_dataset_round_trips_through_h5ad(pbmc_prepared, tmp_path):
    import anndata as ad

    path = tmp_path / "pbmc.h5ad"
    pbmc_prepared.write_h5ad(path)
    back = ad.read_h5ad(path)
    assert (lp.check(back)["status"] == lp.check(pbmc_prepared)["status"]).all()
    assert list(back.uns["DEG"]) == list(pbmc_prepared.uns["DEG"])
    pd.testing.assert_frame_equal(
        back.uns["DEG"]["Dendritic"]["asthma_vs_rest"], pbmc_prepared.uns["DEG"]["Dendritic"]["asthma_vs_rest"]
    )


def test_a_plain_anndata_is_refused_with_the_function_that_prepares_it(pbmc):
    from lumora.lumora_main import lumora

    with pytest.raises(KeyError, match=r"lumora\.prepare\.dataset\(adata, \.\.\.\) makes them"):
        lumora("sk-test", "gpt-5", pbmc)
    lp.dataset(pbmc, **ARGS)
    assert " - conditions: asthma, healthy" in lumora("sk-test", "gpt-5", pbmc).data_context


def test_a_tool_missing_a_stored_entry_names_the_function_that_makes_it(fake_llm, pbmc_prepared, capsys):
    from support.fake_llm import Reply
    from test_stored_result_questions import routed

    from lumora.lumora_main import lumora

    del pbmc_prepared.uns["Celltype_marker_DB"]
    fake_llm.push(routed("plot_markers_and_expression_dot", "marker", "marker_expression_dot"), Reply.json({}))
    lumora("sk-test", "gpt-5", pbmc_prepared).ask("Show the markers of every cell type as a dot plot")
    out = capsys.readouterr().out
    assert "'Celltype_marker_DB' in plot_markers_and_expression_dot. lumora.prepare.markers(adata) makes it." in out


# --- import ----------------------------------------------------------------------------------


def test_importing_prepare_loads_no_tool_and_no_plotting():
    import subprocess
    import sys

    code = (
        "import sys, lumora.prepare\n"
        "print(sorted(m for m in ('lumora.toolhub', 'lumora.deg', 'lumora.figkit', 'matplotlib', 'scanpy')"
        " if m in sys.modules))"
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    assert out.strip() == "[]"


# --- matrices not in memory ------------------------------------------------------------------


def _not_in_memory(adata, path, kind):
    """``adata`` written to ``path`` and opened with its matrix on disk (backed) or as a dask array."""
    import anndata as ad
    import h5py

    adata.write_h5ad(path)
    if kind == "backed":
        return ad.read_h5ad(path, backed="r")
    from anndata.experimental import read_elem_lazy

    opened = ad.read_h5ad(path)
    opened.X = read_elem_lazy(h5py.File(path, "r")["X"], chunks=(97, -1))
    return opened


@pytest.mark.parametrize("kind", ["backed", "dask"])
def test_prepare_on_a_matrix_not_in_memory_answers_as_in_memory(pbmc, pbmc_prepared, tmp_path, monkeypatch, kind):
    pytest.importorskip("dask")
    from lumora import _chunks

    monkeypatch.setattr(_chunks.settings, "chunk_bytes", 20_000)  # many chunks on this small dataset
    adata = _not_in_memory(pbmc, tmp_path / "pbmc.h5ad", kind)
    lp.dataset(adata, **ARGS, tissue="blood")
    lp.deg(adata)
    lp.markers(adata)
    assert lp.check(adata).loc[".X", "status"] == "present"
    for key in ("DEG", "DEG_vs_ref", "DEG_stat", "DEG_vs_ref_stat", "Celltype_marker_DB"):
        expected, found = pbmc_prepared.uns[key], adata.uns[key]
        assert list(found) == list(expected), key
        for name in expected:
            if key in ("DEG", "DEG_vs_ref"):
                for comparison in expected[name]:
                    pd.testing.assert_frame_equal(found[name][comparison], expected[name][comparison])
            else:
                assert found[name] == expected[name], (key, name)


@pytest.mark.parametrize("kind", ["backed", "dask"])
def test_the_counts_check_of_a_matrix_not_in_memory_reads_a_bounded_sample(pbmc, tmp_path, monkeypatch, kind):
    pytest.importorskip("dask")
    from lumora import _chunks

    monkeypatch.setattr(_chunks.settings, "chunk_bytes", 20_000)
    pbmc.X = pbmc.X.log1p()  # what the check must still find, in the sample
    adata = _not_in_memory(pbmc, tmp_path / "pbmc.h5ad", kind)
    read = []
    real = _chunks._in_memory
    monkeypatch.setattr(_chunks, "_in_memory", lambda block: read.append(block.shape[0]) or real(block))
    with pytest.raises(ValueError, match="fractions such as"):
        lp.dataset(adata, **ARGS)
    assert lp.check(adata).loc[".X", "detail"].startswith("adata.X must hold the raw counts")
    # a few windows of rows per check, sized by the chunk setting alone: the same on a million cells
    assert read and len(read) <= 2 * _chunks._SAMPLE_WINDOWS and sum(read) < adata.n_obs / 10


@pytest.mark.parametrize("kind", ["backed", "dask"])
def test_prepare_ranks_an_atlas_without_holding_its_cells(pbmc, pbmc_prepared, tmp_path, monkeypatch, kind):
    # no subset bound and no subset read: the ranking needs one chunk and the moments, whatever the cells
    pytest.importorskip("dask")
    from lumora import _chunks

    adata = _not_in_memory(pbmc, tmp_path / "pbmc.h5ad", kind)
    lp.dataset(adata, **ARGS)
    monkeypatch.setattr(_chunks.settings, "max_subset_bytes", 1000)
    monkeypatch.setattr(_chunks.settings, "chunk_bytes", 20_000)

    def no_subset(*args, **kwargs):
        raise AssertionError("a subset of cells was read into memory")

    monkeypatch.setattr(_chunks, "take_rows", no_subset)
    lp.deg(adata, celltypes=["CD14+ Monocyte"])
    lp.markers(adata)
    for store in ("DEG", "DEG_vs_ref"):
        for comparison, table in adata.uns[store]["CD14+ Monocyte"].items():
            pd.testing.assert_frame_equal(table, pbmc_prepared.uns[store]["CD14+ Monocyte"][comparison])
    assert adata.uns["Celltype_marker_DB"] == pbmc_prepared.uns["Celltype_marker_DB"]


def test_markers_majority_type_counts_as_a_crosstab_of_the_texts():
    from lumora._text import as_text
    from lumora.prepare.markers import _majority

    # missing labels (read "nan" on every pandas), ties (the first text in sorted order wins), unused categories,
    # "/" in labels
    fine = pd.Series(["a", "a", "b/c", "b/c", None, None, "10", "2", "2"], dtype="category")
    fine = fine.cat.add_categories(["unused"])
    for coarse in (
        pd.Series(["Y", "X", "Z", "Z", "X", None, None, "T/NK", "X"], dtype="category"),
        pd.Series(["Y", "X", "Z", "Z", "X", None, None, "T/NK", "X"], dtype=object),
    ):
        table = pd.crosstab(as_text(fine), as_text(coarse))
        assert _majority(fine, coarse) == {str(f): str(table.loc[f].idxmax()) for f in table.index}


def test_prepare_refuses_a_lazily_read_dataset_with_the_remedy(pbmc, tmp_path):
    from anndata.experimental import read_lazy

    # what it writes into a lazy .obs would not stay; lumora.read holds the annotations in memory
    pbmc.write_zarr(tmp_path / "pbmc.zarr")
    lazy = read_lazy(tmp_path / "pbmc.zarr")
    for call, name in [
        (lambda: lp.dataset(lazy, **ARGS), "dataset"),
        (lambda: lp.deg(lazy), "deg"),
        (lambda: lp.markers(lazy), "markers"),
    ]:
        with pytest.raises(TypeError, match=rf"lumora\.prepare\.{name} writes .*lumora\.read\(path\)"):
            call()
