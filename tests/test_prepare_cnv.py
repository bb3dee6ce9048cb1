"""Copy-number entries from a real infercnvpy run on the builder's dataset, whose genes get genome positions."""

import numpy as np
import pandas as pd
import pytest
from support.upstream import chromosome_lengths, infercnv, require

require("infercnvpy")

import lumora.prepare as lp  # noqa: E402

WINDOW, STEP = 50, 10
# GRCh38 starts of genes whose band the builder names
KNOWN_STARTS = {
    "ERBB2": 39_688_094,
    "TP53": 7_661_779,
    "MYC": 127_735_434,
    "CDKN2A": 21_967_752,
    "EGFR": 55_019_017,
    "CCND1": 69_641_156,
    "FOXP3": 49_250_436,
    "CXCR3": 71_615_916,
    "PGK1": 78_104_248,
    "CD40LG": 136_648_158,
}


def _with_positions(adata):
    """Genes spread along their builder chromosome in the builder's genome order; known genes at their own start."""
    lengths = chromosome_lengths()
    lengths["chrX"] = 156_040_895
    chrom = adata.var["chr"].astype(str)
    start = np.zeros(adata.n_vars, dtype=np.int64)
    for c in chrom.unique():
        rows = np.flatnonzero(chrom == c)
        start[rows] = (np.arange(rows.size) + 0.5) * lengths[c] // rows.size
    start[adata.var_names.get_indexer(list(KNOWN_STARTS))] = list(KNOWN_STARTS.values())
    out = adata.copy()
    out.var = pd.DataFrame({"chromosome": chrom.to_numpy(), "start": start, "end": start + 1000}, index=adata.var_names)
    return out


@pytest.fixture(scope="module")
def tumour_run():
    """(the builder dataset, its planted annotations, infercnvpy's run on it with gene positions)."""
    from support.dataset import make_dataset

    built = make_dataset(n_cells=1500, n_genes=2000)
    planted = built.obs[["ploidy_dec", "celltype_for_cci"]].copy()
    planted_var = built.var.copy()
    positioned = _with_positions(built)
    # what a user's dataset has before the conversion: none of the copy-number entries
    del built.obsm["X_cnv"], built.uns["cnv"]
    built.obs = built.obs.drop(columns=["ploidy_dec", "celltype_for_cci", "tumor_origin_ind"])
    built.var = built.var[[]]
    ran = infercnv(positioned, reference_cat="Normal", window_size=WINDOW, step=STEP)
    return built, planted, planted_var, ran


@pytest.fixture
def run(tumour_run):
    built, planted, planted_var, ran = tumour_run
    return built.copy(), planted, planted_var, ran


def test_spots_chromosomes_and_bands_follow_the_windows_infercnvpy_made(run):
    adata, _, planted_var, ran = run
    lp.cnv_from_infercnvpy(adata, ran, window_size=WINDOW, step=STEP)
    var, chr_pos = adata.var, adata.uns["cnv"]["chr_pos"]
    assert adata.obsm["X_cnv"].shape == ran.obsm["X_cnv"].shape
    assert chr_pos == {c: int(p) for c, p in ran.uns["cnv"]["chr_pos"].items()}
    assert var["chr"].astype(str).tolist() == planted_var["chr"].astype(str).tolist()
    # infercnvpy leaves out chrX by default: its genes keep their chromosome and have no spot
    on_x = (var["chr"] == "chrX").to_numpy()
    assert on_x.any() and var.loc[on_x, "spot_no"].isna().all() and var.loc[~on_x, "spot_no"].notna().all()
    bounds = list(chr_pos.values()) + [adata.obsm["X_cnv"].shape[1]]
    for i, (name, first) in enumerate(chr_pos.items()):
        genes = ran.var.index[ran.var["chromosome"] == name]
        spots = var.loc[genes, "spot_no"].to_numpy()[np.argsort(ran.var.loc[genes, "start"].to_numpy(), kind="stable")]
        # genome order, from the chromosome's first window to its last, every window holding a gene
        assert (np.diff(spots) >= 0).all()
        assert set(spots) == set(range(first, bounds[i + 1]))
    # bands from the shipped GRCh38 table at the genes' own positions, chrX's included
    assert (
        var.loc[list(KNOWN_STARTS), "cytogenetic_band"].tolist()
        == planted_var.loc[list(KNOWN_STARTS), "cytogenetic_band"].tolist()
    )
    assert var.loc[on_x, "cytogenetic_band"].str.match(r"X[pq]\d").all()


def test_genes_without_a_window_leave_spot_no_a_nullable_integer_every_reader_takes(run, tmp_path):
    import anndata as ad

    from lumora.figkit import find_signif_CNV_gain_regions, plot_cnv

    adata, planted, _, ran = run
    adata.obs["my_calls"] = planted["ploidy_dec"]  # the planted tumour cells: enough of them for gain regions
    lp.cnv_from_infercnvpy(adata, ran, window_size=WINDOW, step=STEP, tumor_origin="Epithelial cell", ploidy="my_calls")
    spot = adata.var["spot_no"]
    assert spot.dtype == "Int64" and spot.isna().any()  # chrX: left out by infercnvpy
    assert lp.check(adata).loc[".var['spot_no']", "status"] == "present"
    path = tmp_path / "x.h5ad"
    adata.write_h5ad(path)
    back = ad.read_h5ad(path)
    assert back.var["spot_no"].dtype == "Int64" and lp.check(back).loc[".var['spot_no']", "status"] == "present"
    assert (back.var["spot_no"][spot.notna()] == spot[spot.notna()]).all()
    # the copy-number readers find the gain regions through it
    regions = find_signif_CNV_gain_regions(back)
    assert regions and regions["spots"]
    png, _ = plot_cnv(back, groupby="sample", N_cells_max=200, show_cna_spots=True, show=False)
    assert png


def test_shipped_bands_cover_every_chromosome_end_to_end():
    bands = lp.load_cytobands()
    assert set(bands["chromosome"]) == {f"chr{i}" for i in range(1, 23)} | {"chrX", "chrY"}
    for _, part in bands.groupby("chromosome"):
        assert part["start"].iloc[0] == 0 and (part["start"].to_numpy()[1:] == part["end"].to_numpy()[:-1]).all()


def test_the_rule_calls_planted_aneuploid_cells_and_labels_them_for_the_cnv_tools(run):
    from lumora.figkit import find_tumor_origin

    adata, planted, _, ran = run
    lp.cnv_from_infercnvpy(adata, ran, window_size=WINDOW, step=STEP, tumor_origin="Epithelial cell")
    obs = adata.obs
    origin = obs["celltype_major"] == "Epithelial cell"
    assert (obs["tumor_origin_ind"] == origin).all() and adata.uns["usr_param"]["tumor_id"] is True
    called = (obs["ploidy_dec"] == "Aneuploid").to_numpy()
    truly = (planted["ploidy_dec"] == "Aneuploid").to_numpy()
    # a conservative call: nearly every called cell carries planted gains, and a good share of those are found
    assert truly[called].mean() >= 0.9 and called[truly].mean() >= 0.1
    assert not called[(obs["condition"] == "Normal").to_numpy() | ~origin.to_numpy()].any()
    assert find_tumor_origin(adata) == "Epithelial cell"
    expected = np.where(origin, obs["ploidy_dec"].astype(str) + " Epithelial cell", obs["celltype_minor"].astype(str))
    assert (obs["celltype_for_cci"].astype(str) == expected).all()


def test_the_users_own_ploidy_column_and_a_dataset_without_tumour(run):
    adata, planted, _, ran = run
    adata.obs["my_calls"] = planted["ploidy_dec"].astype(str) == "Aneuploid"
    lp.cnv_from_infercnvpy(
        adata, ran, window_size=WINDOW, step=STEP, tumor_origin=["Epithelial cell"], ploidy="my_calls"
    )
    assert (adata.obs["ploidy_dec"].astype(str) == planted["ploidy_dec"].astype(str)).all()
    assert (adata.obs["celltype_for_cci"].astype(str) == planted["celltype_for_cci"].astype(str)).all()
    lp.cnv_from_infercnvpy(adata, ran, window_size=WINDOW, step=STEP)
    assert (adata.obs["ploidy_dec"] == "Diploid").all() and not adata.obs["tumor_origin_ind"].any()
    assert adata.uns["usr_param"]["tumor_id"] is False


def test_own_ploidy_calls_outside_the_tumour_origin_are_counted_and_a_second_run_names_what_it_replaced(run, capsys):
    adata, planted, _, ran = run
    calls = planted["ploidy_dec"].astype(str).to_numpy(dtype=object)
    outside = np.flatnonzero((adata.obs["celltype_major"] != "Epithelial cell").to_numpy())[:7]
    calls[outside] = "Aneuploid"
    adata.obs["my_calls"] = calls
    lp.cnv_from_infercnvpy(adata, ran, window_size=WINDOW, step=STEP, tumor_origin="Epithelial cell", ploidy="my_calls")
    out = capsys.readouterr().out
    assert (
        "WARNING: cnv_from_infercnvpy: 7 cell(s) outside tumor_origin ('Epithelial cell') are 'Aneuploid' in "
        "adata.obs['my_calls']" in out
    )
    assert "replaced" not in out  # the first conversion replaces nothing
    assert (adata.obs["ploidy_dec"].to_numpy()[outside] == "Aneuploid").all()  # the user's calls are kept
    lp.cnv_from_infercnvpy(adata, ran, window_size=WINDOW, step=STEP)
    out = capsys.readouterr().out
    assert "INFO: cnv_from_infercnvpy: replaced .obsm['X_cnv'], .uns['cnv'], .var['chr'], .var['spot_no']" in out
    assert "WARNING" not in out


def test_results_stored_on_the_dataset_itself_round_trip(run, tmp_path):
    import anndata as ad

    adata, _, _, ran = run
    ran.obs = adata.obs.loc[ran.obs_names].copy()
    ran.uns.update({k: adata.uns[k] for k in ("analysis_parameters", "usr_param")})
    ran.X = adata.X.copy()  # the counts back in .X, as the tools need
    lp.cnv_from_infercnvpy(ran, window_size=WINDOW, step=STEP, tumor_origin="Epithelial cell")
    path = tmp_path / "cnv.h5ad"
    ran.write_h5ad(path)
    back = ad.read_h5ad(path)
    pd.testing.assert_frame_equal(
        back.var[["chr", "spot_no", "cytogenetic_band"]], ran.var[["chr", "spot_no", "cytogenetic_band"]]
    )
    assert back.uns["cnv"]["chr_pos"] == ran.uns["cnv"]["chr_pos"]


def _shuffled_cells(adata, ran):
    return ran[ran.obs_names[::-1]].copy()


def _fewer_cells(adata, ran):
    return ran[:-1].copy()


def _no_results(adata, ran):
    out = ran.copy()
    del out.obsm["X_cnv"]
    return out


def _no_positions(adata, ran):
    out = ran.copy()
    out.var = out.var.drop(columns="start")
    return out


@pytest.mark.parametrize(
    "make_source, kwargs, message",
    [
        (lambda a, r: r, {"window_size": 100}, r"chr\d+ has \d+ positioned genes and \d+ windows.*window_size=100"),
        (lambda a, r: r, {"step": 5}, r"step=5"),
        (_fewer_cells, {}, r"same cells as adata"),
        (_no_results, {}, r"infercnvpy\.tl\.infercnv\(adata, key_added='cnv'\)"),
        (_no_positions, {}, r"\.var lacks start"),
        (lambda a, r: r, {"tumor_origin": "Epithelium"}, r"tumor_origin labels not in the dataset: 'Epithelium'"),
        (
            lambda a, r: r,
            {"tumor_origin": "Epithelial cell", "ploidy": "condition"},
            r"adata\.obs\['condition'\] must hold 'Aneuploid' and 'Diploid'.*'Normal'",
        ),
        (lambda a, r: r, {"ploidy": "ploidy_col"}, r"needs tumor_origin"),
    ],
)
def test_refuses_results_that_do_not_fit(run, make_source, kwargs, message):
    adata, _, _, ran = run
    kwargs = {"window_size": WINDOW, "step": STEP, **kwargs}
    with pytest.raises(ValueError, match=message):
        lp.cnv_from_infercnvpy(adata, make_source(adata, ran), **kwargs)
    assert "X_cnv" not in adata.obsm and "spot_no" not in adata.var  # nothing half-written


def test_cells_in_another_order_are_matched_by_name(run):
    adata, _, _, ran = run
    lp.cnv_from_infercnvpy(adata, _shuffled_cells(adata, ran), window_size=WINDOW, step=STEP)
    np.testing.assert_array_equal(adata.obsm["X_cnv"].toarray(), ran.obsm["X_cnv"].toarray())


@pytest.mark.parametrize("chunk", [1, 3, 4096])
@pytest.mark.parametrize("layout", ["csr", "dense", "empty rows"])
def test_cnv_score_is_the_mean_absolute_row_across_blocks(chunk, layout):
    import scipy.sparse as sp

    from lumora.prepare.cnv import _mean_abs_rows

    rng = np.random.default_rng(1)
    X = sp.random(10, 6, density=0.4, format="csr", random_state=rng, data_rvs=lambda k: rng.normal(size=k))
    if layout == "empty rows":
        X = sp.csr_matrix(X.multiply(np.arange(10)[:, None] % 3 != 0))
    dense = X.toarray()
    np.testing.assert_allclose(_mean_abs_rows(dense if layout == "dense" else X, chunk), np.abs(dense).mean(axis=1))
