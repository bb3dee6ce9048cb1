"""The truths the dataset builder plants, recovered from the data: through the library
where its function exists, with plain numpy and scipy where it is still to come."""

import numpy as np
import pytest
from scipy import signal, stats
from support.dataset import (
    ABSENT_MARKERS,
    CCI_DETECTED_PVAL,
    CNV_READY,
    DB_ONLY_SUBSETS,
    MISSING_BAND_GENES,
    PLANTED_CCI_COUNTERPART,
    PLANTED_CCI_UP,
    PLANTED_DE,
    PLANTED_GAINS,
    SHARED_MARKERS,
    TUMOR_ORIGIN,
    make_dataset,
)


@pytest.fixture(scope="module")
def adata_cnv_ready():
    return make_dataset(**CNV_READY)


def _log_norm(adata):
    X = adata.X.toarray().astype(np.float64)
    return np.log1p(X / X.sum(axis=1, keepdims=True) * 1e4)


# --- differential expression on per-sample expressing fractions ------------------------------


@pytest.mark.parametrize(
    "data, celltype",
    [
        ("adata", None),
        ("adata_cnv_ready", PLANTED_DE["celltype"]),
        ("adata_realsize", None),
        ("adata_realsize", PLANTED_DE["celltype"]),
    ],
)
def test_planted_genes_differ_between_conditions(request, data, celltype):
    from lumora.deg import get_gene_expression_mean, simple_DEG

    adata = request.getfixturevalue(data)
    if celltype is not None:  # within one cell type, once it has a few dozen cells per sample
        adata = adata[adata.obs["celltype_minor"] == celltype].copy()
    df = get_gene_expression_mean(adata, genes=[], group_col="sample", nz_pct=True, min_nz_pct=0.2)
    sig, full = simple_DEG(df.drop(columns="Group").T, df["Group"], ref_condition="Normal", verbose=False)
    up = list(PLANTED_DE["up"])
    assert set(up) <= set(sig["Tumor_vs_Normal"].index)
    tab = full["Tumor_vs_Normal"].loc[up]
    # also at the stricter cutoff of the tested violin tool
    assert (tab["pval_adj"] <= 0.01).all() and (tab["log2_FC"] > 2).all()
    frac = df.set_index("Group")[up]
    assert frac.loc["Normal"].to_numpy().max() < 0.12 and frac.loc["Tumor"].to_numpy().min() > 0.65
    # never expressed: dropped by the fraction filter, and zero without it
    assert not set(PLANTED_DE["never"]) & set(df.columns)
    everything = get_gene_expression_mean(adata, genes=list(PLANTED_DE["never"]), nz_pct=True, min_nz_pct=0.0)
    assert (everything.drop(columns="Group").to_numpy() == 0).all()


def test_gene_at_the_fraction_filter(adata):
    from lumora.deg import get_gene_expression_mean

    gene, cut = PLANTED_DE["at_filter"], PLANTED_DE["at_filter_fraction"]
    df = get_gene_expression_mean(adata, genes=[], group_col="sample", nz_pct=True, min_nz_pct=cut)
    assert gene in df.columns
    means = df.groupby("Group", sort=False)[gene].mean()
    # as close above the cut as the sample sizes allow; a hair more and it is dropped
    assert cut <= means["Tumor"] < cut + 0.002 and means["Normal"] < cut
    stricter = get_gene_expression_mean(
        adata, genes=[], group_col="sample", nz_pct=True, min_nz_pct=np.nextafter(means["Tumor"], 1)
    )
    assert gene not in stricter.columns


# --- cell-cell interactions -------------------------------------------------------------------


@pytest.mark.parametrize("data", ["adata", "adata_cnv_ready", "adata_realsize"])
def test_planted_interactions_only_in_tumour(request, data):
    from lumora import figkit

    adata = request.getfixturevalue(data)
    uns = adata.uns
    lut = uns["lut_sample_to_cond"]
    means = figkit.get_cci_means(adata)  # reference samples take the diploid counterpart's values
    tumour = [s for s, c in lut.items() if c == "Tumor"]
    normal = [s for s, c in lut.items() if c == "Normal"]
    only_tumour = figkit.cci_remove_common(uns["CCI"])["Tumor"].index
    for idx in PLANTED_CCI_UP:
        assert idx in only_tumour and idx not in uns["CCI"]["Normal"].index, idx
        assert all(uns["CCI_sample"][s].loc[idx, "pval"] <= CCI_DETECTED_PVAL for s in tumour), idx
        if idx in PLANTED_CCI_COUNTERPART:
            # detected in every reference sample too, with a clearly lower mean
            assert means.loc[normal, idx].max() < means.loc[tumour, idx].min(), idx
            t, p = stats.ttest_ind(means.loc[tumour, idx], means.loc[normal, idx], equal_var=False)
            assert t > 0 and p <= 0.05, idx
        else:
            assert means.loc[normal, idx].isna().all(), idx
    assert PLANTED_CCI_COUNTERPART


def test_interaction_tables_hold_what_each_group_detects(adata):
    """Counts differ between cell pairs and conditions; some interactions are in every
    condition, some in one only; a sample detects its own set."""
    from lumora import figkit

    uns = adata.uns
    for tables in (uns["CCI"], uns["CCI_sample"]):
        assert all(len(t) and (t["pval"] <= CCI_DETECTED_PVAL).all() for t in tables.values())
    counts = figkit.get_cci_ni_mat(uns["CCI"], remove_common=False)
    assert not counts["Normal"].equals(counts["Tumor"])
    for mat in counts.values():
        assert len(np.unique(mat.to_numpy()[mat.to_numpy() > 0])) > 3
    kept = figkit.cci_remove_common(uns["CCI"])
    n_common = len(uns["CCI"]["Tumor"]) - len(kept["Tumor"])
    assert n_common > 0 and len(kept["Tumor"]) > 0 and len(kept["Normal"]) > 0
    removed = figkit.get_cci_ni_mat(uns["CCI"], remove_common=True)
    assert all((removed[c].to_numpy() <= counts[c].to_numpy()).all() for c in counts)
    for sample, table in uns["CCI_sample"].items():
        assert set(table.index) != set(uns["CCI"][uns["lut_sample_to_cond"][sample]].index)


# --- marker database ---------------------------------------------------------------------------


def test_marker_database_edges(adata):
    db = adata.uns["Celltype_marker_DB"]
    markers = db["subset_markers_dict"]
    owners = {}
    for subset, genes in markers.items():
        for g in set(genes):
            owners.setdefault(g, set()).add(subset)
    assert {g: tuple(sorted(s)) for g, s in owners.items() if len(s) >= 3} == SHARED_MARKERS and SHARED_MARKERS
    assert set(owners) - set(adata.var_names) == set(ABSENT_MARKERS)
    # database-only subsets: in every map of the database, in no cell and no category
    assert set(DB_ONLY_SUBSETS) <= set(markers) & set(db["subset_to_major_map"]) & set(db["subset_to_minor_map"])
    assert not set(DB_ONLY_SUBSETS) & set(adata.obs["celltype_subset"].cat.categories)
    mac = [s for s in markers if s.startswith("Mac")]
    assert len(mac) >= 2 and set.intersection(*(set(markers[s]) for s in mac))
    assert any(s.startswith("Mono") for s in markers)


# --- stored results ----------------------------------------------------------------------------


def test_stored_results_carry_edge_values(adata):
    uns, obs = adata.uns, adata.obs
    L = _log_norm(adata)
    g = {n: i for i, n in enumerate(adata.var_names)}

    # an adjusted p-value of exactly 0, where the test's p-value is vanishingly small
    zeros = [
        (ct, key, gene)
        for ct, comps in uns["DEG"].items()
        for key, tab in comps.items()
        for gene in tab.index[tab["pval_adj"] == 0]
    ]
    assert zeros
    for ct, key, gene in zeros:
        cond = key.split("_vs_")[0]
        in_ct = (obs["celltype_minor"] == ct).to_numpy()
        test = in_ct & (obs["condition"] == cond).to_numpy()
        _, p = stats.ttest_ind(L[test, g[gene]], L[in_ct & ~test, g[gene]], equal_var=False)
        assert p < 1e-6

    # an enrichment of exactly 0 for the pathway no cell expresses
    nes0 = {term for comps in uns["GSEA"].values() for tab in comps.values() for term in tab.index[tab["NES"] == 0]}
    assert nes0 == {"Neural stem cell maintenance"}
    assert adata[:, uns["Pathways_DB"]["Neural stem cell maintenance"]].X.nnz == 0

    # an over-representation table with no rows, because no up gene is in any pathway
    pathway_genes = {x for genes in uns["Pathways_DB"].values() for x in genes}
    empty = [(ct, key) for ct, comps in uns["GSA_up"].items() for key, tab in comps.items() if tab.empty]
    assert empty
    for ct, key in empty:
        deg = uns["DEG"][ct][key]
        up = deg.index[(deg["pval_adj"] <= 0.05) & (deg["log2_FC"] > 0.25)]
        assert not set(up) & pathway_genes
        assert "Term" in uns["GSA_up"][ct][key].columns

    # a few genes without a cytogenetic band
    assert set(adata.var_names[adata.var["cytogenetic_band"].isna()]) == set(MISSING_BAND_GENES)


def test_new_entries_round_trip_through_h5ad(adata, tmp_path):
    import anndata as ad

    adata.write_h5ad(tmp_path / "d.h5ad")
    back = ad.read_h5ad(tmp_path / "d.h5ad")
    assert back.var["cytogenetic_band"].isna().sum() == len(MISSING_BAND_GENES)
    assert set(DB_ONLY_SUBSETS) <= set(back.uns["Celltype_marker_DB"]["subset_markers_dict"])
    planted = list(PLANTED_DE["up"]) + [PLANTED_DE["at_filter"]] + list(PLANTED_DE["never"])
    assert (back[:, planted].X != adata[:, planted].X).nnz == 0
    for key in ("GSA_up", "GSEA", "DEG"):
        for ct, comps in adata.uns[key].items():
            for comp, tab in comps.items():
                got = back.uns[key][ct][comp]
                assert list(got.columns) == list(tab.columns) and len(got) == len(tab)
    assert any((t["pval_adj"] == 0).any() for c in back.uns["DEG"].values() for t in c.values())
    assert any((t["NES"] == 0).any() for c in back.uns["GSEA"].values() for t in c.values())
    assert set(back.uns["CCI"]["Tumor"].index) >= set(PLANTED_CCI_UP)


# --- copy number ---------------------------------------------------------------------------------


def test_cnv_ready_size_lets_planted_gains_be_found(adata_cnv_ready):
    adata = adata_cnv_ready
    obs, var = adata.obs, adata.var
    origin = obs.loc[obs["tumor_origin_ind"], "celltype_major"].value_counts().index[0]
    assert origin == TUMOR_ORIGIN
    tumour = (obs["celltype_for_cci"] == f"Aneuploid {origin}").to_numpy()
    reference = obs["celltype_for_cci"].isin([f"Diploid {origin}", origin]).to_numpy()

    # every sample is cut to the median sample size before the search; even an unlucky
    # draw leaves three tumour samples with 50 tumour cells
    sizes = obs["sample_ext_for_deg"].value_counts()
    cap = int(np.quantile(sizes.to_numpy(), 0.5))
    ready = []
    for group, size in sizes.items():
        n_tumour = int((tumour & (obs["sample_ext_for_deg"] == group).to_numpy()).sum())
        if stats.hypergeom(int(size), n_tumour, min(cap, int(size))).ppf(1e-4) >= 50:
            ready.append(str(obs.loc[obs["sample_ext_for_deg"] == group, "sample"].iloc[0]))
    assert len(ready) >= 3

    # per sample, the spots whose tumour mean clearly exceeds the reference are the gains
    cnv = adata.obsm["X_cnv"].toarray()
    mn, sn = cnv[reference].mean(axis=0), cnv[reference].std(axis=0)
    samples = list(obs["sample"].cat.categories)
    tumour_samples = [s for s in samples if adata.uns["lut_sample_to_cond"][s] != "Normal"]
    gained = {}
    for s in ready:
        rows = tumour & (obs["sample"] == s).to_numpy()
        mt, st = cnv[rows].mean(axis=0), cnv[rows].std(axis=0)
        call = ((mt - mn) / (st + sn) >= 1) & (mt >= 0.05)
        gained[s] = signal.medfilt(call.astype(int), 3).astype(bool)

    chrom = var["chr"].astype(str).str[3:].to_numpy()
    band = var["cytogenetic_band"].fillna("").to_numpy()
    arm = np.array([b[len(c) :] for b, c in zip(band, chrom, strict=False)])
    planted_spots = set()
    for ch, prefix, which in PLANTED_GAINS:
        spots = np.unique(var["spot_no"].to_numpy()[(chrom == ch) & np.char.startswith(arm.astype(str), prefix)])
        carriers = tumour_samples if which is None else [tumour_samples[i] for i in which]
        planted_spots |= set(spots)
        for s in ready:
            share = gained[s][spots].mean()
            assert (share > 0.8) if s in carriers else (share < 0.2), (ch, prefix, s)
    false_calls = sum(
        np.flatnonzero(gained[s]).size - len(set(np.flatnonzero(gained[s])) & planted_spots) for s in ready
    )
    assert false_calls <= 0.02 * cnv.shape[1] * len(ready)
