"""The embedding tool: reuse and caching on the whole dataset, subsets, drawing and its result."""

import base64
import functools

import anndata as ad
import numpy as np
import pandas as pd
import pytest
import scanpy as sc
from threadpoolctl import threadpool_limits

from lumora.toolhub import UMAPEmbedConfig, UMAPPlotConfig, plot_umap
from lumora.toolhub.select_embedding import _auto_tune_subset_params
from lumora.toolhub.tool_umap import _scanpy_renames_quiet

RESULT_KEYS = [
    "subset",
    "cnv",
    "embed_key",
    "pca_key",
    "neighbors_key",
    "items_plotted",
    "auto_tune_subset",
    "used_params",
    "cached_full_to_parent",
    "img_base64",
    "images",
    "warnings",
]
T_CELLS = {"obs_col": "celltype_major", "value": "T/NK cell"}
PIPELINE = [
    ("pp", "highly_variable_genes"),
    ("tl", "pca"),
    ("pp", "neighbors"),
    ("tl", "umap"),
    ("tl", "tsne"),
    ("tl", "leiden"),
    ("pl", "embedding"),
]


@pytest.fixture
def calls(monkeypatch):
    """Records every scanpy pipeline call as (name, adata, kwargs); the calls still run."""
    seen = []
    for module, name in PIPELINE:
        real = getattr(getattr(sc, module), name)

        def spy(adata, *args, _real=real, _name=name, **kwargs):
            seen.append((_name, adata, kwargs))
            return _real(adata, *args, **kwargs)

        monkeypatch.setattr(getattr(sc, module), name, functools.wraps(real)(spy))
    return seen


def names(calls):
    return [name for name, _, _ in calls]


def kwargs_of(calls, name):
    """Keywords of the last call of ``name``."""
    return [kw for n, _, kw in calls if n == name][-1]


def drawn(calls):
    (adata,) = [a for name, a, _ in calls if name == "embedding"]
    return adata


def snapshot(adata):
    """Everything the tool could write into a dataset, for before/after comparison."""
    return {
        "obs": adata.obs.copy(),
        "obsm": {k: np.array(v.toarray() if hasattr(v, "toarray") else v) for k, v in adata.obsm.items()},
        "obsp": sorted(adata.obsp.keys()),
        "uns": sorted(adata.uns.keys()),
        "X": adata.X.copy(),
    }


def assert_unchanged(adata, before):
    pd.testing.assert_frame_equal(adata.obs, before["obs"])
    assert sorted(adata.obsm.keys()) == sorted(before["obsm"])
    for k, v in before["obsm"].items():
        now = adata.obsm[k]
        np.testing.assert_array_equal(now.toarray() if hasattr(now, "toarray") else now, v)
    assert sorted(adata.obsp.keys()) == before["obsp"]
    assert sorted(adata.uns.keys()) == before["uns"]
    assert (adata.X != before["X"]).nnz == 0


def is_png(text):
    return base64.b64decode(text).startswith(b"\x89PNG\r\n\x1a\n")


def add_graph(adata):
    """A complete stored graph under scanpy's own .obsp names for the "neighbors_info" entry."""
    with _scanpy_renames_quiet():  # the pinned scanpy's keywords, renamed (with a warning) in newer ones
        sc.pp.neighbors(adata, n_neighbors=11, use_rep="X_pca", key_added="neighbors_info")


# --- whole dataset -------------------------------------------------------------


def test_reuse_path_computes_and_writes_nothing(adata, calls):
    before = snapshot(adata)
    res = plot_umap(adata, show=False)

    assert names(calls) == ["embedding"]
    assert_unchanged(adata, before)
    assert list(res) == RESULT_KEYS
    assert res["images"] is res["img_base64"] and is_png(res["img_base64"])
    assert res["subset"] is None and res["cached_full_to_parent"] is True
    assert res["items_plotted"] == ["condition", "celltype_major", "celltype_minor", "ploidy_dec", "sample"]
    assert res["used_params"] == {"n_pcs": 15, "n_neighbors": 11, "clustering_res": 1.0}
    assert res["warnings"] == [None]
    assert (res["embed_key"], res["pca_key"], res["neighbors_key"]) == ("X_umap", "X_pca", "neighbors_info")
    np.testing.assert_array_equal(drawn(calls).obsm["X_umap"], adata.obsm["X_umap"])


def test_reused_embedding_without_clusters_or_graph_builds_and_caches_the_graph(adata, calls):
    del adata.obs["cluster"]
    stored_umap = adata.obsm["X_umap"].copy()
    res = plot_umap(adata, show=False)

    assert names(calls) == ["neighbors", "leiden", "embedding"]
    assert calls[0][2]["n_pcs"] == 30  # the whole stored PCA, not the record's 15
    assert sorted(adata.obsp.keys()) == ["neighbor_graph_connectivity", "neighbor_graph_distance"]
    assert adata.uns["neighbors_info"]["connectivities_key"] == "neighbor_graph_connectivity"
    assert adata.uns["neighbors_info"]["distances_key"] == "neighbor_graph_distance"
    assert adata.obs["cluster"].nunique() > 1
    np.testing.assert_array_equal(adata.obsm["X_umap"], stored_umap)
    assert res["used_params"]["n_pcs"] == 15
    pd.testing.assert_series_equal(drawn(calls).obs["cluster"], adata.obs["cluster"])

    # With the graph now stored, a second call without clusters runs Leiden only, on the caller's dataset.
    del adata.obs["cluster"]
    calls.clear()
    plot_umap(adata, show=False)
    assert names(calls) == ["leiden", "embedding"]
    assert calls[0][1] is adata and calls[0][2]["resolution"] == 1.0
    assert "cluster" in adata.obs


@pytest.mark.parametrize(
    "broken",
    [
        {"connectivities_key": "gone_c", "distances_key": "gone_d"},
        {"distances_key": "gone_d"},
    ],
)
def test_broken_stored_graph_is_recomputed_under_the_namespace_names(adata, calls, broken):
    adata.uns["neighbors_info"] = dict(broken)
    stored_pca = adata.obsm["X_pca"].copy()
    stored_umap = adata.obsm["X_umap"].copy()
    plot_umap(adata, show=False, force_recompute_full=True)

    assert names(calls) == ["neighbors", "umap", "embedding"]
    assert sorted(adata.obsp.keys()) == ["neighbor_graph_connectivity", "neighbor_graph_distance"]
    info = adata.uns["neighbors_info"]
    assert (info["distances_key"], info["connectivities_key"]) == (
        "neighbor_graph_distance",
        "neighbor_graph_connectivity",
    )
    np.testing.assert_array_equal(adata.obsm["X_pca"], stored_pca)
    assert not np.allclose(adata.obsm["X_umap"], stored_umap)


def test_force_recompute_uses_the_stored_graph_and_overwrites_only_the_embedding(adata, calls):
    add_graph(adata)
    calls.clear()
    graph = adata.obsp["neighbors_info_connectivities"].copy()
    uns_before = sorted(adata.uns.keys())
    plot_umap(adata, show=False, force_recompute_full=True)

    assert names(calls) == ["umap", "embedding"]
    assert (adata.obsp["neighbors_info_connectivities"] != graph).nnz == 0
    assert sorted(adata.uns.keys()) == uns_before
    np.testing.assert_array_equal(drawn(calls).obsm["X_umap"], adata.obsm["X_umap"])


def test_without_pca_the_full_pipeline_runs_and_is_cached(adata, calls):
    del adata.obsm["X_pca"], adata.obsm["X_umap"]
    X_before = adata.X.copy()
    plot_umap(adata, show=False, embed_cfg=UMAPEmbedConfig(n_pcs=12, n_top_genes=100))

    # The first PCA asks for a .var column the dataset lacks; scanpy's own selection follows.
    assert names(calls) == ["highly_variable_genes", "pca", "pca", "neighbors", "umap", "embedding"]
    assert kwargs_of(calls, "pca")["mask_var"] == "highly_variable"
    assert adata.obsm["X_pca"].shape == (adata.n_obs, 12)
    assert adata.obsm["X_umap"].shape == (adata.n_obs, 2)
    # Normalisation and gene selection stay in the working copy.
    assert "log1p" not in adata.uns and "highly_variable" not in adata.var
    assert (adata.X != X_before).nnz == 0
    # The cached graph is the graph as built, untouched by the embedding that used it.
    rebuilt = ad.AnnData(obs=pd.DataFrame(index=adata.obs_names), obsm={"X_pca": adata.obsm["X_pca"]})
    with _scanpy_renames_quiet():
        sc.pp.neighbors(rebuilt, n_neighbors=11, use_rep="X_pca")
    assert (adata.obsp["neighbor_graph_connectivity"] != rebuilt.obsp["connectivities"]).nnz == 0


def test_caching_off_writes_only_cluster_labels(adata, calls):
    del adata.obs["cluster"]
    before = snapshot(adata)
    plot_umap(
        adata,
        show=False,
        force_recompute_full=True,
        cache_full_to_parent=False,
        embed_cfg=UMAPEmbedConfig(clustering_res=5.0),
    )

    assert names(calls) == ["neighbors", "umap", "leiden", "embedding"]
    labels = adata.obs.pop("cluster")
    # Labels as Leiden made them, categories in numeric order ("2" before "10").
    categories = list(labels.cat.categories)
    assert len(categories) > 10 and categories == sorted(categories, key=int)
    assert "cluster" in adata.uns
    del adata.uns["cluster"]
    assert_unchanged(adata, before)
    # The drawn dataset holds the fresh embedding (not the stored one) and the new labels.
    shown = drawn(calls)
    assert not np.allclose(shown.obsm["X_umap"], before["obsm"]["X_umap"])
    assert list(shown.obs["cluster"]) == list(labels)


@pytest.mark.parametrize(
    "embed_cfg, targets",
    [
        (UMAPEmbedConfig(n_pcs=12, n_top_genes=100), None),  # PCA, graph, UMAP and clusters computed
        (UMAPEmbedConfig(use_coord="tsne"), None),
        (UMAPEmbedConfig(), T_CELLS),  # a subset, embedded anew
    ],
)
def test_the_pipeline_raises_no_warning_about_scanpys_renamed_keywords(adata, embed_cfg, targets):
    import warnings

    del adata.obsm["X_pca"], adata.obsm["X_umap"], adata.obs["cluster"]
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        res = plot_umap(adata, show=False, embed_cfg=embed_cfg, targets=targets and dict(targets))
    assert "error" not in res
    assert [str(w.message) for w in seen if issubclass(w.category, FutureWarning)] == []


def test_tsne_embeds_the_namespace_pca(adata, calls):
    with threadpool_limits(1):
        res = plot_umap(adata, show=False, embed_cfg=UMAPEmbedConfig(use_coord="tsne"))
    assert kwargs_of(calls, "tsne")["use_rep"] == "X_pca"
    assert res["embed_key"] == "X_tsne"
    assert adata.obsm["X_tsne"].shape == (adata.n_obs, 2)


def test_copy_number_namespace(adata, calls):
    rng = np.random.default_rng(0)
    adata.obsm["X_cnv_pca"] = rng.normal(size=(adata.n_obs, 8)).astype(np.float32)
    res = plot_umap(
        adata, show=False, embed_cfg=UMAPEmbedConfig(cnv=True, clustering_res=0.5), items_to_plot=["condition"]
    )

    assert names(calls) == ["neighbors", "umap", "leiden", "embedding"]
    assert kwargs_of(calls, "neighbors")["use_rep"] == "X_cnv_pca"
    assert kwargs_of(calls, "neighbors")["n_pcs"] == 8
    assert kwargs_of(calls, "leiden")["resolution"] == 2.0
    assert res["used_params"]["clustering_res"] == 2.0
    assert (res["embed_key"], res["pca_key"], res["neighbors_key"]) == ("X_cnv_umap", "X_cnv_pca", "cnv_neighbors_info")
    assert {"X_cnv_umap"} <= set(adata.obsm) and "cnv_cluster" in adata.obs
    assert sorted(adata.obsp) == ["cnv_neighbor_graph_connectivity", "cnv_neighbor_graph_distance"]


def test_copy_number_namespace_without_its_pca_fails_before_computing(adata, calls):
    with pytest.raises(KeyError, match="X_cnv_pca"):
        plot_umap(adata, show=False, embed_cfg=UMAPEmbedConfig(cnv=True))
    assert names(calls) == []
    assert "X_cnv_umap" not in adata.obsm


# --- subsets -------------------------------------------------------------------


@pytest.mark.parametrize("mode", ["off", "safe", "aggressive"])
def test_subset_is_recomputed_and_writes_nothing(adata, calls, mode):
    before = snapshot(adata)
    targets = dict(T_CELLS)
    res = plot_umap(adata, show=False, targets=targets, auto_tune_subset=mode)

    assert_unchanged(adata, before)
    assert names(calls) == ["highly_variable_genes", "pca", "pca", "neighbors", "umap", "leiden", "embedding"]
    n_cells = int((adata.obs["celltype_major"] == "T/NK cell").sum())
    n_pcs, n_neighbors = _auto_tune_subset_params(n_cells, n_pcs=15, n_neighbors=11, mode=mode)
    assert res["used_params"] == {"n_pcs": n_pcs, "n_neighbors": n_neighbors, "clustering_res": 1.0}
    assert kwargs_of(calls, "pca")["n_comps"] == n_pcs
    assert kwargs_of(calls, "neighbors")["n_neighbors"] == n_neighbors
    leiden = kwargs_of(calls, "leiden")
    assert (leiden["flavor"], leiden["n_iterations"], leiden["key_added"]) == ("igraph", 2, "cluster")
    assert res["subset"] == T_CELLS and res["subset"]["value"] is targets["value"]
    assert res["cached_full_to_parent"] is False and res["auto_tune_subset"] == mode
    shown = drawn(calls)
    assert shown.n_obs == n_cells and shown.obsm["X_umap"].shape == (n_cells, 2)


@pytest.mark.parametrize(
    "n_cells, mode, coord, used",
    [
        # fewer cells than the configured (or tuned) components: both counts lowered to what the cells allow
        (13, "off", "umap", (12, 11)),
        (10, "safe", "umap", (9, 6)),
        (8, "aggressive", "tsne", (7, 5)),
        (4, "off", "umap", (3, 4)),
        (4, "safe", "tsne", (3, 4)),
    ],
)
def test_small_subsets_embed_with_the_counts_they_allow(adata, calls, n_cells, mode, coord, used):
    adata.obs["pick"] = np.where(np.arange(adata.n_obs) < n_cells, "yes", "no")
    with threadpool_limits(1):
        res = plot_umap(
            adata,
            show=False,
            targets={"obs_col": "pick", "value": "yes"},
            auto_tune_subset=mode,
            items_to_plot=["celltype_major"],
            embed_cfg=UMAPEmbedConfig(use_coord=coord),
        )
    assert (res["used_params"]["n_pcs"], res["used_params"]["n_neighbors"]) == used
    assert kwargs_of(calls, "pca")["n_comps"] == used[0]
    assert drawn(calls).obsm["X_" + coord].shape == (n_cells, 2) and is_png(res["img_base64"])


@pytest.mark.parametrize("n_cells, used_pcs", [(None, 15), (13, 12)])  # the T/NK cells; 13 cells allow 12
def test_copy_number_subset_builds_on_its_stored_pca_without_an_expression_pca(adata, calls, n_cells, used_pcs):
    """The graph reads the stored copy-number PCA: no expression PCA is computed, and the count of components
    reported is still the one the subset's cells and variable genes allow."""
    adata.obsm["X_cnv_pca"] = np.random.default_rng(0).normal(size=(adata.n_obs, 8)).astype(np.float32)
    targets = dict(T_CELLS)
    if n_cells is not None:
        adata.obs["pick"] = np.where(np.arange(adata.n_obs) < n_cells, "yes", "no")
        targets = {"obs_col": "pick", "value": "yes"}
    with threadpool_limits(1):
        res = plot_umap(
            adata, show=False, targets=targets, items_to_plot=["condition", "CD3E"], embed_cfg=UMAPEmbedConfig(cnv=True)
        )
    assert names(calls) == ["highly_variable_genes", "neighbors", "umap", "leiden", "embedding"]
    assert kwargs_of(calls, "neighbors")["use_rep"] == "X_cnv_pca"
    assert res["used_params"]["n_pcs"] == used_pcs
    shown = drawn(calls)
    assert shown.obsm["X_cnv_umap"].shape == (shown.n_obs, 2) and "log1p" in shown.uns


@pytest.mark.parametrize("n_cells", [0, 1, 3])
def test_subset_too_small_to_embed_is_an_error_naming_its_size(adata, calls, n_cells):
    adata.obs["pick"] = np.where(np.arange(adata.n_obs) < n_cells, "yes", "no")
    targets = {"obs_col": "pick", "value": "yes"}
    res = plot_umap(adata, show=False, targets=targets)
    if n_cells == 0:
        assert res == "❌ERROR: targets " + str(targets) + " seems not properly defined."
    else:
        assert res == {
            "error": True,
            "error_message": "targets "
            + str(targets)
            + " selects "
            + str(n_cells)
            + " cells; an embedding needs at least 4 cells",
        }
    assert names(calls) == []


@pytest.mark.parametrize(
    "targets",
    [
        {"obs_col": "celltype_minor", "value": "No such cells"},
        {"obs_col": "no_such_column", "value": "T/NK cell"},
        {},
        {"obs_col": "celltype_minor"},
        ["celltype_major", "T/NK cell"],
    ],
)
def test_unresolvable_targets_answer_with_text(adata, calls, targets):
    before = snapshot(adata)
    res = plot_umap(adata, show=False, targets=targets)
    assert res == "❌ERROR: targets " + str(targets) + " seems not properly defined."
    assert names(calls) == []
    assert_unchanged(adata, before)


# --- drawing ---------------------------------------------------------------------


def test_items_genes_first_missing_items_warned_and_genes_log_normalised(adata, calls):
    before = snapshot(adata)
    res = plot_umap(adata, show=False, items_to_plot=["condition", "CD3E", "ABC9"])

    assert res["items_plotted"] == ["CD3E", "condition"]
    assert res["warnings"] == ["['ABC9'] not found in obs.columns or in gene names."]
    assert_unchanged(adata, before)
    expected = adata.copy()
    sc.pp.normalize_total(expected, target_sum=1e4)
    sc.pp.log1p(expected)
    shown = drawn(calls)
    assert "log1p" in shown.uns
    np.testing.assert_allclose(
        shown[:, "CD3E"].X.toarray().ravel(), expected[:, "CD3E"].X.toarray().ravel(), rtol=1e-5, atol=1e-6
    )


def test_a_repeated_name_elsewhere_does_not_stop_a_gene_drawn(adata, calls):
    # AnnData allows repeated names (it only warns); the requested gene's own name is unique
    names = adata.var_names.tolist()
    names[names.index("CD3E") + 1] = names[names.index("CD3E") + 2]
    adata.var_names = names
    expected = adata.X[:, names.index("CD3E")].toarray().ravel()
    res = plot_umap(adata, show=False, items_to_plot=["CD3E"])
    assert res["items_plotted"] == ["CD3E"]
    shown = drawn(calls)
    np.testing.assert_array_equal(shown.X.toarray().ravel() > 0, expected > 0)


@pytest.mark.parametrize(
    "items, message",
    [
        (["CD3X"], "Items, ['CD3X'], not found in obs.columns or in gene names"),
        ("CD3X", "Items, ['CD3X'], not found in obs.columns or in gene names"),  # a text is one item
    ],
)
def test_no_drawable_item_is_an_error(adata, items, message):
    assert plot_umap(adata, show=False, items_to_plot=items) == {"error": True, "error_message": message}


def test_drawing_changes_only_the_drawn_copy(adata, calls):
    adata.obs["is_tumor"] = adata.obs["condition"] == "Tumor"
    plot_umap(adata, show=False, items_to_plot=["is_tumor", "celltype_minor"])
    shown = drawn(calls)
    assert set(shown.obs["is_tumor"].astype(str)) == {"True", "False"}
    assert adata.obs["is_tumor"].dtype == bool
    # Short names in the drawn copy only (the abbreviation map shortens some full names).
    assert set(shown.obs["celltype_minor"]) != set(adata.obs["celltype_minor"])
    assert set(adata.obs["celltype_minor"]) >= {"CD4+ T cell", "Macrophage"}

    calls.clear()
    plot_umap(adata, show=False, items_to_plot=["celltype_minor"], full_name=True)
    assert set(drawn(calls).obs["celltype_minor"]) == set(adata.obs["celltype_minor"])


def test_colour_limits_are_normalised_in_the_callers_record(adata, calls):
    cfg = UMAPPlotConfig(vmin=" 0 ", vmax="2.5", figsize=(3, 3))
    plot_umap(adata, show=False, items_to_plot=["CD3E"], plot_cfg=cfg)
    assert (cfg.vmin, cfg.vmax) == (0.0, 2.5)
    kw = kwargs_of(calls, "embedding")
    assert (kw["vmin"], kw["vmax"]) == (0.0, 2.5) and kw["basis"] == "X_umap"

    cfg = UMAPPlotConfig()
    plot_umap(adata, show=False, items_to_plot=["CD3E"], plot_cfg=cfg)
    assert (cfg.vmin, cfg.vmax) == (0, "p99")


def test_show_displays_the_same_image(adata, monkeypatch):
    import matplotlib.pyplot as plt

    shown = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: shown.append(plt.gcf()))
    quiet = plot_umap(adata, show=False, items_to_plot=["condition"])
    loud = plot_umap(adata, show=True, items_to_plot=["condition"])
    assert len(shown) == 1 and loud["img_base64"] == quiet["img_base64"]
    assert plt.get_fignums() == []


def test_categorical_cell_types_draw_as_their_text_does(adata):
    # Atlases store the cell types as categoricals (with unused categories and missing labels); the short
    # names are then made per category, and the figure must be the one the same labels as text give.
    text = adata.copy()
    text.obs["celltype_minor"] = text.obs["celltype_minor"].astype(object)
    text.obs.iloc[:5, text.obs.columns.get_loc("celltype_minor")] = np.nan
    categorical = text.copy()
    categorical.obs["celltype_minor"] = pd.Categorical(
        categorical.obs["celltype_minor"], categories=[*pd.unique(text.obs["celltype_minor"].dropna()), "unused"]
    )
    items = ["celltype_minor", "celltype_major"]
    assert (
        plot_umap(categorical, show=False, items_to_plot=items)["img_base64"]
        == plot_umap(text, show=False, items_to_plot=items)["img_base64"]
    )
