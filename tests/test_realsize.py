"""Real-size tier: every tool on one builder dataset of 12,000 cells.

Tests run at fixture size miss what the libraries underneath do differently
on real datasets: scanpy builds neighbour graphs approximately (pynndescent)
from 8,192 cells on, umap-learn lays out in fewer epochs past 10,000 cells, the
PCA solvers change with the matrix size.  This module runs each tool there,
through the paths that switch, and checks what the builder planted.

To add a tool: write a test here that takes the fixture ``adata_realsize`` (a
fresh copy of the session's 12,000-cell dataset from ``tests/conftest.py``,
``REALSIZE_CELLS``; the shared build is ``_adata_realsize_session``, not to be
changed) and mark nothing: the whole module carries the ``realsize`` marker,
so ``pytest -m realsize`` runs the tier alone and ``-m "not realsize"`` skips it.
Keep each test to seconds: the tier runs in CI with the rest of the suite.
"""

import numpy as np
import pandas as pd
import pytest
import scanpy as sc
from sklearn.neighbors import NearestNeighbors

from conftest import REALSIZE_CELLS
from lumora.toolhub import PopulationComputeConfig, UMAPEmbedConfig, plot_celltype_population, plot_sankey, plot_umap
from lumora.toolhub import tool_sankey
from support.dataset import TAXONOMY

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
    res = plot_celltype_population(adata_realsize, compute_cfg=PopulationComputeConfig(taxo_level="subset"),
                                   show=False)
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
    for source, target in zip(trace.link.source, trace.link.target):
        parents.setdefault(labels[target][3:], set()).add(labels[source][3:])
    planted = {minor: {major} for minor, major, *_ in TAXONOMY.values()}
    assert {minor: parents[minor] for minor in parents if minor in planted} == {
        minor: planted[minor] for minor in parents if minor in planted
    }
