"""Real-size tier: every tool on one builder dataset of 12,000 cells.

Tests run at fixture size miss what the libraries underneath do differently
on real datasets: scanpy builds neighbour graphs approximately (pynndescent)
from 8,192 cells on, umap-learn lays out in fewer epochs past 10,000 cells, the
PCA solvers change with the matrix size.  This module runs each tool there,
through the paths that switch, and checks what the builder planted.  At this size
every condition's samples hold hundreds of cells of each type, so the planted
genes, interactions, gains and shifted cell-type shares are recovered through the
tools themselves, each of which also leaves the caller's dataset as it was.

To add a tool: write a test here that takes the fixture ``adata_realsize`` (a
fresh copy of the session's 12,000-cell dataset from ``tests/conftest.py``,
``REALSIZE_CELLS``; the shared build is ``_adata_realsize_session``, not to be
changed) and mark nothing: the whole module carries the ``realsize`` marker,
so ``pytest -m realsize`` runs the tier alone and ``-m "not realsize"`` skips it.
Keep each test to seconds: the tier runs in CI with the rest of the suite.
"""

import base64
import io
import pickle

import numpy as np
import pandas as pd
import pytest
import scanpy as sc
from anndata.tests.helpers import assert_equal
from conftest import REALSIZE_CELLS
from PIL import Image
from sklearn.neighbors import NearestNeighbors
from support.dataset import PLANTED_CCI_COUNTERPART, PLANTED_CCI_UP, PLANTED_DE, TAXONOMY

from lumora import figkit
from lumora.toolhub import (
    CCIComputeConfig,
    CNVComputeConfig,
    MarkerFindConfig,
    PopulationComputeConfig,
    plot_box_for_cci_with_signif_difference,
    plot_box_for_celltype_population_with_signif_difference,
    plot_box_for_gene_expression_with_signif_difference,
    plot_cci_dots,
    plot_celltype_population,
    plot_cnv_heatmap,
    plot_degs_gene_ranking,
    plot_gsea_go,
    plot_markers_and_expression_dot,
    plot_sankey,
    plot_umap,
    plot_violin_for_gene_expression_with_signif_difference,
    tool_sankey,
)

pytestmark = pytest.mark.realsize

# scanpy's size from which neighbour graphs are approximate
APPROXIMATE_FROM = 8192


def _neighbour_agreement(coords, labels, k=10):
    """Share of each cell's k nearest cells in ``coords`` that carry its label, over all cells."""
    labels = np.asarray(labels)
    _, idx = NearestNeighbors(n_neighbors=k + 1).fit(coords).kneighbors(coords)
    return float((labels[idx[:, 1:]] == labels[:, None]).mean())


def test_dataset_is_past_the_size_switches(_adata_realsize_session):
    assert _adata_realsize_session.n_obs == REALSIZE_CELLS >= max(APPROXIMATE_FROM, 10_000)


def test_umap_recomputed_on_the_whole_dataset_with_approximate_neighbours(adata_realsize):
    adata = adata_realsize
    del adata.obsm["X_pca"]  # the whole pipeline: PCA, approximate graph, layout
    res = plot_umap(adata, items_to_plot=["celltype_minor"], force_recompute_full=True, show=False)

    assert "error" not in res and res["items_plotted"] == ["celltype_minor"]
    assert adata.obsm["X_pca"].shape == (adata.n_obs, 15) and adata.obsm["X_umap"].shape == (adata.n_obs, 2)
    # every cell has its neighbours in the graph
    per_cell = np.diff(adata.obsp["neighbor_graph_distance"].indptr)
    assert per_cell.min() == per_cell.max() >= 10
    # the planted cell types lie together in the new layout
    assert _neighbour_agreement(adata.obsm["X_umap"], adata.obs["celltype_minor"]) > 0.9


def test_umap_of_a_subset_of_thousands_of_cells(adata_realsize, monkeypatch):
    adata = adata_realsize
    targets = {"obs_col": "celltype_major", "value": "Myeloid cell"}
    n_cells = int((adata.obs["celltype_major"] == "Myeloid cell").sum())
    assert n_cells > 1000
    drawn = []
    real = sc.pl.embedding
    monkeypatch.setattr(sc.pl, "embedding", lambda data, **kw: drawn.append(data) or real(data, **kw))
    res = plot_umap(adata, targets=targets, items_to_plot=["celltype_subset"], auto_tune_subset="safe", show=False)

    assert "error" not in res and res["used_params"]["n_pcs"] == max(10, min(35, n_cells // 60))
    (subset,) = drawn
    assert subset.n_obs == n_cells and "neighbors_info" not in adata.uns  # a subset is never cached
    # planted subtypes (two of them macrophages sharing markers) lie mostly together
    assert _neighbour_agreement(subset.obsm["X_umap"], subset.obs["celltype_subset"]) > 0.8


def test_population_at_real_size(adata_realsize):
    obs = adata_realsize.obs
    res = plot_celltype_population(adata_realsize, compute_cfg=PopulationComputeConfig(taxo_level="subset"), show=False)
    counts, pct = res["table_summaries"]["counts"], res["table_summaries"]["percentile"]

    expected = pd.crosstab(obs["sample"], obs["celltype_subset"])
    got = counts.drop(columns="Group").loc[expected.index, expected.columns]
    np.testing.assert_array_equal(got.to_numpy(dtype=np.int64), expected.to_numpy())
    np.testing.assert_allclose(pct.drop(columns="Group").sum(axis=1), 100.0)
    # planted: exhausted CD8+ T cells are rarer in the reference condition
    share = pct.groupby("Group")["CD8+ T exhausted"].mean()
    assert share["Normal"] < share["Tumor"]


def test_sankey_at_real_size(adata_realsize, monkeypatch):
    figures = []
    real = tool_sankey.sankey_to_base64_html
    monkeypatch.setattr(tool_sankey, "sankey_to_base64_html", lambda fig: figures.append(fig) or real(fig))
    res = plot_sankey(adata_realsize, obs_columns=["celltype_major", "celltype_minor"], show=False)

    assert res["html_base64"] and res["warnings"] == []
    (trace,) = figures[0].data
    labels = list(trace.node.label)
    assert sum(trace.link.value) == REALSIZE_CELLS
    # planted: each minor type flows from the one major type of the taxonomy
    parents = {}
    for source, target in zip(trace.link.source, trace.link.target, strict=False):
        parents.setdefault(labels[target][3:], set()).add(labels[source][3:])
    planted = {minor: {major} for minor, major, *_ in TAXONOMY.values()}
    assert {minor: parents[minor] for minor in parents if minor in planted} == {
        minor: planted[minor] for minor in parents if minor in planted
    }


# --- gene sets and markers -----------------------------------------------------------------------

CELL = PLANTED_DE["celltype"]
UP = list(PLANTED_DE["up"])
NEVER_PATHWAY = "Neural stem cell maintenance"  # its genes are expressed by no cell


def _png(b64):
    image = Image.open(io.BytesIO(base64.b64decode(b64)))
    assert image.format == "PNG"
    return image


def _tables(tree):
    for entry in tree.values():
        yield from (entry.values() if isinstance(entry, dict) else [entry])


@pytest.mark.parametrize(
    "target_cells, plot_type", [([CELL], "bar"), ([CELL, "Macrophage", "Epithelial cell"], "dot"), (None, "dot")]
)
def test_gene_set_tool_at_real_size(adata_realsize, target_cells, plot_type):
    adata = adata_realsize
    stored = pickle.dumps(adata.uns["GSEA"])
    res = plot_gsea_go(adata, target_cells=target_cells, plot_type=plot_type, show=False)
    assert "error" not in res and res["warnings"] == []
    images = res["img_base64"]
    for image in images.values() if isinstance(images, dict) else [images]:
        _png(image)
    assert all(NEVER_PATHWAY not in t.index for t in _tables(res["table_summaries"]))
    assert pickle.dumps(adata.uns["GSEA"]) == stored


def test_marker_tool_at_real_size(adata_realsize):
    adata = adata_realsize
    obs = adata.obs.copy()
    nnz = adata.X.nnz
    res = plot_markers_and_expression_dot(
        adata,
        target_cell=CELL,
        deg_key="DEG",
        show=False,
        targets={"obs_col": "condition", "value": "Tumor"},
        find_cfg=MarkerFindConfig(surfaceome_only=False),
    )
    assert "error" not in res
    _png(res["img_base64"])
    assert set(UP) <= set(res["markers_used_for_plot"]["Tumor"])
    pd.testing.assert_frame_equal(adata.obs, obs)
    assert adata.X.nnz == nnz


def test_marker_tool_with_repeated_gene_names_at_real_size(adata_realsize):
    adata = adata_realsize
    names = adata.var_names.tolist()
    names[next(i for i, g in enumerate(names) if g not in UP)] = UP[0]
    adata.var_names = names
    res = plot_markers_and_expression_dot(
        adata, target_cell=CELL, deg_key="DEG", show=False, find_cfg=MarkerFindConfig(surfaceome_only=False)
    )
    _png(res["img_base64"])
    # the repeated name is left out by name (either column could be meant), the other markers drawn
    used = set(res["markers_used_for_plot"]["Tumor"])
    assert set(UP[1:]) <= used and UP[0] not in used
    assert any(repr(UP[0]) in w and "adata.var_names_make_unique()" in w for w in res["warnings"])


# --- stored results: copy-number heatmap, DEG ranking, interaction dots --------------------------


def test_cnv_heatmap_at_real_size(adata_realsize, monkeypatch):
    adata = adata_realsize
    obs_before = adata.obs.copy()
    detected = []
    real_plot_cnv = figkit.plot_cnv
    monkeypatch.setattr(figkit, "plot_cnv", lambda *a, **kw: detected.append(real_plot_cnv(*a, **kw)) or detected[-1])
    result = plot_cnv_heatmap(adata, compute_cfg=CNVComputeConfig(groupby="sample", show_cna_summary=True), show=False)
    assert result["subset_n_cells"] == REALSIZE_CELLS and result["groupby_used"] == "sample_for_deg"
    # the summary scores every tumour sample, whatever the heatmap's group-size floor
    lut = adata.uns["lut_sample_to_cond"]
    assert {s for s in lut if lut[s] != "Normal"} <= set(detected[0][1]["cnv_peaks_pos"].index)
    assert list(result["img_base64"]) == ["CNV_heatmap", "CNA_spots_summary"]
    assert _png(result["img_base64"]["CNV_heatmap"]).width > 1000
    _png(result["img_base64"]["CNA_spots_summary"])

    default = plot_cnv_heatmap(adata, show=False)
    assert isinstance(default["img_base64"], str) and default["N_cells_min"] == 100.0
    assert adata.obs.equals(obs_before)


def test_deg_ranking_at_real_size(adata_realsize):
    result = plot_degs_gene_ranking(adata_realsize, show=False)
    assert CELL in result["plotted_cells"] and result["warnings"] == []
    top = result["table_summaries"][CELL]["Tumor_vs_rest"].index[:10]
    assert set(UP) <= set(top)
    _png(result["img_base64"][CELL])


def test_cci_dots_at_real_size(adata_realsize):
    adata = adata_realsize
    result = plot_cci_dots(adata, compute_cfg=CCIComputeConfig(condition="Tumor"), show=False)
    assert set(PLANTED_CCI_UP) <= set(result["table_summaries"].index)
    assert _png(result["img_base64"]).height > 300
    per_sample = plot_cci_dots(adata, compute_cfg=CCIComputeConfig(aggregation_level="sample"), show=False)
    assert len(per_sample["img_base64"]) == len(adata.uns["lut_sample_to_cond"])
    assert all(np.isfinite(t["mean"]).all() for t in per_sample["table_summaries"].values())


# --- tested box and violin plots -----------------------------------------------------------------


def _shifted_minor_types(factor):
    """Minor cell types whose planted share in the other conditions is at least ``factor`` times
    (or at most 1 / ``factor`` times) that in the reference condition, with the direction
    (True: higher in the others), and those whose share moves by less than 10 %."""
    ref, alt = {}, {}
    for minor, _major, _markers, w_ref, w_alt in TAXONOMY.values():
        ref[minor] = ref.get(minor, 0) + w_ref
        alt[minor] = alt.get(minor, 0) + w_alt
    ratio = {m: (alt[m] / sum(alt.values())) / (ref[m] / sum(ref.values())) for m in ref}
    shifted = {m: r > 1 for m, r in ratio.items() if r >= factor or r <= 1 / factor}
    steady = {m for m, r in ratio.items() if 1 / 1.1 < r < 1.1}
    return shifted, steady


def test_gene_box_and_violin_find_the_planted_genes(adata_realsize):
    adata = adata_realsize
    before = adata.copy()
    res = plot_box_for_gene_expression_with_signif_difference(adata, show=False)
    assert set(UP) <= set(res["features_plotted"])
    _png(res["img_base64"])
    assert not set(PLANTED_DE["never"]) & set(res["df_raw"].columns)

    cells = {"obs_col": "celltype_minor", "value": CELL}
    res = plot_box_for_gene_expression_with_signif_difference(adata, targets=cells, target_genes=UP, show=False)
    assert res["features_plotted"] == UP

    res = plot_violin_for_gene_expression_with_signif_difference(adata, targets=cells, show=False)
    assert set(UP) <= set(res["df_test"].index) and set(UP) <= set(res["genes_plotted"])
    assert (res["table_summaries"]["Tumor_vs_others"].loc[UP, "log2_FC"] > 0).all()
    res = plot_violin_for_gene_expression_with_signif_difference(adata, target_genes=UP, show=False)
    assert res["genes_plotted"] == UP
    _png(res["img_base64"])
    assert_equal(adata, before)


def test_interaction_box_finds_the_planted_interactions(adata_realsize):
    res = plot_box_for_cci_with_signif_difference(adata_realsize, show=False)
    assert set(PLANTED_CCI_COUNTERPART) <= set(res["sample_means"].columns)
    _png(res["img_base64"])
    raised = res["table_summaries"]["Tumor_vs_others"]
    assert (raised.loc[list(PLANTED_CCI_COUNTERPART), "log2_FC"] > 0).all()
    # the other planted ones are detected in tumour samples alone: no reference value to test against
    normal = res["df_raw"]["Group"] == "Normal"
    assert res["df_raw"].loc[~normal, list(PLANTED_CCI_UP)].notna().all().all()
    assert res["df_raw"].loc[normal, [i for i in PLANTED_CCI_UP if i not in PLANTED_CCI_COUNTERPART]].isna().all().all()


def test_population_box_finds_the_shifted_cell_types(adata_realsize):
    shifted, steady = _shifted_minor_types(1.5)
    res = plot_box_for_celltype_population_with_signif_difference(adata_realsize, show=False)
    found = res["table_summaries"]["Tumor_vs_others"]
    assert set(shifted) <= set(found.index) and not steady & set(found.index)
    assert all((found.loc[m, "log2_FC"] > 0) == up for m, up in shifted.items())
    _png(res["img_base64"])


# --- one-sided differences and names in any shape (item table tests at real size) -------------


def test_one_sided_differences_with_names_given_as_arrays(adata_realsize):
    from scipy.stats import ttest_ind

    from lumora.deg import simple_DEG
    from lumora.toolhub import FeatureSelectConfig

    adata = adata_realsize
    normal = (adata.obs["condition"] == "Normal").to_numpy()
    X = adata.X.tolil()
    X[np.flatnonzero(normal), adata.var_names.get_loc(UP[0])] = 0  # no reference cell expresses it
    adata.X = X.tocsr()
    adata.X.eliminate_zeros()
    minor = adata.obs["celltype_minor"].astype(str).to_numpy()
    minor[(~normal) & (np.arange(adata.n_obs) % 4 == 0)] = "Tumour-only cell"
    adata.obs["celltype_minor"] = pd.Categorical(minor)

    pick = FeatureSelectConfig(items_to_plot=np.array(["Tumour-only cell"]))
    res = plot_box_for_celltype_population_with_signif_difference(adata, select_cfg=pick, show=False)
    assert res["features_plotted"] == ["Tumour-only cell"]

    genes = adata.var_names[adata.var_names.isin(UP)]  # a pandas Index
    res = plot_box_for_gene_expression_with_signif_difference(adata, target_genes=genes, show=False)
    assert set(UP) == set(res["features_plotted"])
    table = res["df_raw"]
    _, raw = simple_DEG(table.drop(columns="Group").T, table["Group"], verbose=False)
    for key, tested in raw.items():
        test = table["Group"] == key.split("_vs_")[0]
        for gene in tested.index:
            assert tested.loc[gene, "pval"] == pytest.approx(
                ttest_ind(table.loc[test, gene], table.loc[~test, gene], equal_var=False).pvalue, rel=1e-9
            )
    res = plot_violin_for_gene_expression_with_signif_difference(adata, target_genes=np.array(UP), show=False)
    assert UP[0] in res["genes_plotted"]
    res = plot_violin_for_gene_expression_with_signif_difference(adata, target_genes=UP[0], show=False)
    assert res["genes_plotted"] == [UP[0]]
