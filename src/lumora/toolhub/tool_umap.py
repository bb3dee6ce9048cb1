"""Embedding tool: UMAP / t-SNE of the dataset or of a subset of its cells.

For the whole dataset a stored embedding is reused, or the scanpy pipeline
(log-normalisation, highly variable genes, PCA, neighbour graph, embedding)
runs on a working dataset and, by default, what it computed is cached into the
caller's dataset.  A subset is always recomputed and never cached.

The working datasets are kept lean: the expression matrix is copied only when
a PCA has to be computed, everything else the pipeline reads (stored PCA,
graph) is shared read-only with the caller's dataset, and the drawn dataset
holds ``.obs``, the embedding and the columns of the genes that are drawn.
"""

from __future__ import annotations

import contextlib
import warnings
from typing import Any, Dict, Literal, Optional, Sequence

import anndata as ad
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import scanpy as sc
import scipy.sparse as sp

from .._chunks import SubsetTooLarge, columns_with_totals, is_out_of_core, obsm_in_memory, settings, take_columns
from .._cpus import library_threads
from .._figure import cjk_fonts, fig_to_base64_png
from .._samples import _gene_positions
from ..figkit._grid import spread_columns_apart
from .door import annotations_in_memory, dataset_problem
from .records import UMAPEmbedConfig, UMAPPlotConfig
from .select_embedding import _auto_tune_subset_params, _ensure_log1p_state, _keys_for
from .._names import _as_list
from .select_cells import _dataset_on_callers_cells
from .select_items import _abbrev_celltypes_inplace, _final_items_to_plot, _maybe_cast_numeric_str
from .select_subsets import _subset_adata_umap, _umap_subset_rows

__all__ = ["plot_umap"]

_TARGET_SUM = 1e4
_TSNE_PERPLEXITY = 30.0
# The fewest cells a subset embedding is computed for: fewer leave the PCA,
# the neighbour graph or the layout nothing to work with.
_MIN_SUBSET_CELLS = 4


# ---------------------------------------------------------------------------
# Pipeline steps
# ---------------------------------------------------------------------------


@contextlib.contextmanager
def _scanpy_renames_quiet():
    """scanpy 1.13 renames the keywords the pipeline passes (``use_rep``, ``key_added``, ``neighbors_key``,
    ``mask_var``) and asks for another leiden backend, with a FutureWarning each. The new keywords do not exist
    in the scanpy of the pinned stack and write the graph under other ``.obsp`` names than the ones the cached
    embedding and the other tools read, and another backend gives other clusters: the calls stay as they are on
    every scanpy, and the user is not shown warnings about them."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", r"The argument (use_rep|key_added|neighbors_key|mask_var) is deprecated",
                                FutureWarning)
        # the leiden backend: scanpy 1.13's words, then those of the pinned scanpy
        warnings.filterwarnings("ignore", r"The `igraph` and `networkit` implementations of leiden", FutureWarning)
        warnings.filterwarnings("ignore", r"In the future, the default backend for leiden", FutureWarning)
        yield


def _masked_pca(adata, n_comps: int, mask_var: str) -> int:
    # The solver needs fewer components than cells and than selected genes.
    column = adata.var.get(mask_var)
    n_features = adata.n_vars if column is None else int(np.count_nonzero(column.to_numpy(dtype=bool)))
    n_comps = max(1, min(int(n_comps), adata.n_obs - 1, n_features - 1))
    sc.tl.pca(adata, n_comps=n_comps, mask_var=mask_var)
    return n_comps


def _pca_step(adata, *, n_comps: int, n_top_genes: int) -> int:
    """Log-normalise (once), select variable genes and store the PCA under "X_pca" of ``adata``.

    Returns the number of components computed: ``n_comps``, lowered to what
    the cells and the selected genes allow.
    """
    _ensure_log1p_state(adata)
    sc.pp.highly_variable_genes(adata, n_top_genes=n_top_genes)
    try:
        return _masked_pca(adata, n_comps, "variable_genes")
    except Exception:
        # A dataset without that .var column lands here: use scanpy's own selection.
        return _masked_pca(adata, n_comps, "highly_variable")


def _graph_step(adata, keys: Dict[str, str], *, n_neighbors: int) -> None:
    """Neighbour graph on ``.obsm[pca_key]``, stored under the name space's ``.obsp``/``.uns`` names."""
    pca_key, neighbors_key = keys["pca_key"], keys["neighbors_key"]
    n_pcs_eff = adata.obsm[pca_key].shape[1]
    sc.pp.neighbors(adata, n_neighbors=n_neighbors, n_pcs=n_pcs_eff, use_rep=pca_key, key_added=neighbors_key)
    info = adata.uns[neighbors_key]
    d_key, c_key = info["distances_key"], info["connectivities_key"]
    for wanted, chosen, entry in (
        (keys["distances_key"], d_key, "distances_key"),
        (keys["connectivities_key"], c_key, "connectivities_key"),
    ):
        if wanted != chosen:
            adata.obsp[wanted] = adata.obsp[chosen]
            info[entry] = wanted
            del adata.obsp[chosen]


def _embedding_step(adata, keys: Dict[str, str], use_coord) -> np.ndarray:
    """Compute the embedding in place on the working dataset and return its coordinates."""
    if use_coord == "tsne":
        # The perplexity must stay below the number of cells.
        perplexity = min(_TSNE_PERPLEXITY, float(adata.n_obs - 1))
        sc.tl.tsne(adata, use_rep=keys["pca_key"], perplexity=perplexity)
        return adata.obsm["X_tsne"]
    # umap-learn trims the connectivities it is handed in place: give it a copy,
    # so the graph that is cached or clustered afterwards stays as built.
    connectivities_key = adata.uns[keys["neighbors_key"]]["connectivities_key"]
    graph = adata.obsp[connectivities_key]
    adata.obsp[connectivities_key] = graph.copy()
    try:
        sc.tl.umap(adata, neighbors_key=keys["neighbors_key"])
    finally:
        adata.obsp[connectivities_key] = graph
    return adata.obsm["X_umap"]


def _has_graph(adata, neighbors_key: str) -> bool:
    """True when ``.uns[neighbors_key]`` names two ``.obsp`` entries that exist."""
    info = adata.uns.get(neighbors_key)
    if not isinstance(info, dict):
        return False
    ck, dk = info.get("connectivities_key"), info.get("distances_key")
    return ck in adata.obsp and dk in adata.obsp


def _pipeline_dataset(adata_t, neighbors_key: str, pca_key: str, *, with_expression: bool, with_graph: bool):
    """A working dataset on the caller's cells.

    Stored embeddings and the stored graph are shared (the pipeline only reads
    them and adds entries of its own).  The expression matrix is shared too,
    unless the PCA step will normalise it; then the working dataset owns a copy.
    """
    # scanpy reads the representation the graph is built on (and the one a stored graph was built on) as an
    # array in memory: one left on disk is read for it.
    params = adata_t.uns.get(neighbors_key, {}).get("params", {}) if with_graph else {}
    reads = {pca_key, params.get("use_rep")} if isinstance(params, dict) else {pca_key}
    if with_expression:
        X, var = adata_t.X.copy(), adata_t.var.copy()
    else:
        X, var = adata_t.X, pd.DataFrame(index=adata_t.var_names.copy())
    uns, obsp = {}, {}
    if "log1p" in adata_t.uns:
        uns["log1p"] = dict(adata_t.uns["log1p"])
    if with_graph:
        info = adata_t.uns[neighbors_key]
        uns[neighbors_key] = dict(info)
        for entry in ("distances_key", "connectivities_key"):
            obsp[info[entry]] = adata_t.obsp[info[entry]]
    return ad.AnnData(
        X=X,
        obs=pd.DataFrame(index=adata_t.obs_names.copy()),
        var=var,
        obsm={k: obsm_in_memory(v) if k in reads else v for k, v in adata_t.obsm.items()},
        obsp=obsp,
        uns=uns,
    )


def _require_rep(adata, pca_key: str) -> None:
    # A copy-number name space reads a copy-number PCA that only the caller can provide.
    if pca_key not in adata.obsm:
        raise KeyError(f"{pca_key!r} not in adata.obsm: the copy-number embedding needs a copy-number PCA")


@_scanpy_renames_quiet()
@library_threads()
def _embed_full(adata_t, keys, embed_cfg, clustering_res, *, cache: bool, force: bool) -> Optional[np.ndarray]:
    """Whole-dataset path: reuse or compute PCA, graph and embedding; cluster the caller's cells.

    Returns the coordinates when they were computed but not cached (the caller's
    dataset then lacks them), otherwise None.
    """
    pca_key, embed_key = keys["pca_key"], keys["embed_key"]
    neighbors_key, cluster_key = keys["neighbors_key"], keys["cluster_key"]
    reuse = embed_key in adata_t.obsm and not force
    need_cluster = cluster_key not in adata_t.obs.columns
    b_pass = _has_graph(adata_t, neighbors_key)
    # A reused embedding still needs a graph when its cells are to be clustered.
    need_graph = not b_pass and (not reuse or need_cluster)
    need_pca = pca_key not in adata_t.obsm and (not reuse or need_graph)
    if not (need_pca or need_graph or not reuse):
        if need_cluster:
            sc.tl.leiden(adata_t, resolution=clustering_res, key_added=cluster_key, neighbors_key=neighbors_key)
        return None

    if need_pca and embed_cfg.cnv:
        _require_rep(adata_t, pca_key)
    work = _pipeline_dataset(adata_t, neighbors_key, pca_key, with_expression=need_pca, with_graph=b_pass)
    if need_pca:
        _pca_step(work, n_comps=int(embed_cfg.n_pcs), n_top_genes=int(embed_cfg.n_top_genes))
        # The expression copy has served its purpose; the steps below read the PCA only.
        work.X = None
        if cache:
            adata_t.obsm[pca_key] = work.obsm[pca_key]
    if need_graph:
        _graph_step(work, keys, n_neighbors=int(embed_cfg.n_neighbors))
        if cache:
            adata_t.obsp[keys["distances_key"]] = work.obsp[keys["distances_key"]]
            adata_t.obsp[keys["connectivities_key"]] = work.obsp[keys["connectivities_key"]]
            adata_t.uns[neighbors_key] = work.uns[neighbors_key]

    coords = None
    if not reuse:
        coords = _embedding_step(work, keys, embed_cfg.use_coord)
        if cache:
            adata_t.obsm[embed_key] = coords
            coords = None

    if need_cluster:
        if b_pass or cache:
            sc.tl.leiden(adata_t, resolution=clustering_res, key_added=cluster_key, neighbors_key=neighbors_key)
        else:
            # The graph lives in the working dataset only: cluster there, label the caller's cells.
            sc.tl.leiden(work, resolution=clustering_res, key_added=cluster_key, neighbors_key=neighbors_key)
            # The categorical as Leiden made it: its categories are in numeric order.
            adata_t.obs[cluster_key] = work.obs[cluster_key].array.copy()
            adata_t.uns[cluster_key] = work.uns[cluster_key]
    return coords


def _pipeline_names(embed_cfg):
    """The entry names of the pipeline's name space and its clustering resolution."""
    keys = _keys_for(embed_cfg.cnv, embed_cfg.use_coord)
    keys = {name: keys[name] for name in (
        "pca_key", "embed_key", "neighbors_key", "distances_key", "connectivities_key", "cluster_key")}
    return keys, float(embed_cfg.clustering_res * (4.0 if embed_cfg.cnv else 1.0))


@_scanpy_renames_quiet()
@library_threads()
def _embed_subset(adata, keys, embed_cfg, clustering_res, *, n_pcs: int, n_neighbors: int) -> tuple:
    """Subset path: PCA, graph, embedding and Leiden clusters of the selected cells, in ``adata``.

    Returns the (components, neighbours) used: the given counts, lowered to
    what the subset's cells and genes allow.
    """
    if embed_cfg.cnv:
        _require_rep(adata, keys["pca_key"])
    n_pcs = _pca_step(adata, n_comps=int(n_pcs), n_top_genes=int(embed_cfg.n_top_genes))
    # A cell counts among its own neighbours, so a subset has at most n_obs of them.
    n_neighbors = max(2, min(int(n_neighbors), adata.n_obs))
    _graph_step(adata, keys, n_neighbors=n_neighbors)
    adata.obsm[keys["embed_key"]] = _embedding_step(adata, keys, embed_cfg.use_coord)
    sc.tl.leiden(
        adata,
        resolution=clustering_res,
        key_added=keys["cluster_key"],
        neighbors_key=keys["neighbors_key"],
        flavor="igraph",
        n_iterations=2,
    )
    return n_pcs, n_neighbors


# ---------------------------------------------------------------------------
# Drawn dataset of the whole-dataset path
# ---------------------------------------------------------------------------


def _requested_genes(adata_t, items_to_plot) -> list:
    """Requested names that will be drawn as genes (a name that is also a column draws the column)."""
    columns = set(map(str, adata_t.obs.columns))
    genes = set(map(str, adata_t.var_names))
    return list(dict.fromkeys(item for item in items_to_plot if item not in columns and item in genes))


def _log_normalised_columns(adata_t, idx):
    """The columns at positions ``idx`` normalised to 10,000 counts per cell (totals over all genes) and log1p'd.

    Equals what log-normalising the whole matrix and then taking the columns
    gives, without copying the whole matrix.
    """
    X = adata_t.X
    cols, totals = columns_with_totals(X, idx)
    totals[totals == 0] = 1.0  # cells without counts stay as they are, as in scanpy
    scale = _TARGET_SUM / totals
    dtype = cols.dtype if np.issubdtype(cols.dtype, np.floating) else np.float32
    if sp.issparse(cols):
        cols = sp.csr_matrix(cols, dtype=dtype)
        cols = sp.csr_matrix(sp.diags(scale.astype(dtype)) @ cols)
        np.log1p(cols.data, out=cols.data)
    else:
        cols = np.log1p(np.asarray(cols, dtype=dtype) * scale[:, None].astype(dtype))
    return cols


def _gene_columns(adata_t, idx: np.ndarray):
    """A copy of the columns at ``idx`` of ``.X``; a matrix not in memory is read in chunks for them."""
    if is_out_of_core(adata_t.X):
        return take_columns(adata_t.X, idx)
    return adata_t.X[:, idx].copy()


def _drawn_full_dataset(adata_t, keys, coords, items_to_plot):
    """What the whole-dataset path draws: ``.obs``, the embedding and the requested genes' columns."""
    genes = _requested_genes(adata_t, items_to_plot)
    # By position: other genes' names may repeat, which name-based lookups refuse.
    idx = _gene_positions(adata_t.var_names, genes)
    uns = {k: v for k, v in adata_t.uns.items() if isinstance(k, str) and k.endswith("_colors")}
    if genes and "log1p" not in adata_t.uns:
        X = _log_normalised_columns(adata_t, idx)
        uns["log1p"] = {"base": None}
    else:
        X = _gene_columns(adata_t, idx) if genes else None
        if "log1p" in adata_t.uns:
            uns["log1p"] = dict(adata_t.uns["log1p"])
    if coords is None:
        stored = adata_t.obsm[keys["embed_key"]]
        # a two-dimensional drawing reads the first two coordinates only
        coords = obsm_in_memory(stored, columns=range(min(2, stored.shape[1])))
    drawn = _dataset_on_callers_cells(
        X=X,
        obs=adata_t.obs.copy(deep=False),  # scanpy replaces columns it changes; the cells are not copied
        var=adata_t.var.iloc[idx].copy(),
        obsm={keys["embed_key"]: coords},
        uns=uns,
    )
    if adata_t.raw is not None:
        raw_genes = [g for g in genes if g in adata_t.raw.var_names]
        raw = adata_t.raw[:, raw_genes]
        drawn.raw = _dataset_on_callers_cells(X=raw.X.copy(), obs=pd.DataFrame(index=drawn.obs_names),
                                              var=raw.var.copy())
    return drawn


# ---------------------------------------------------------------------------
# The tool
# ---------------------------------------------------------------------------


@annotations_in_memory
@cjk_fonts
def plot_umap(
    adata_t,
    *,
    items_to_plot: Sequence[str] = ("condition", "celltype_major", "celltype_minor", "ploidy_dec", "sample"),
    targets: Optional[Dict[str, Any]] = None,
    full_name: bool = False,
    embed_cfg: Optional[UMAPEmbedConfig] = None,
    plot_cfg: Optional[UMAPPlotConfig] = None,
    auto_tune_subset: Literal["off", "safe", "aggressive"] = "off",
    cache_full_to_parent: bool = True,
    force_recompute_full: bool = False,
    show: bool = True,
):
    """UMAP or t-SNE of the dataset or of a subset of its cells, one panel per item.

    Parameters
    ----------
    adata_t
        The dataset.  On the whole-dataset path the tool caches into it what it
        computed (PCA, neighbour graph, embedding; with ``cache_full_to_parent``)
        and adds Leiden clusters when the cluster column is missing.
    items_to_plot
        ``.obs`` columns and genes to colour by; names that are neither are
        reported in ``warnings``.
    targets
        ``{"obs_col": column, "value": value}`` to embed only those cells
        (recomputed every time, never cached); None for the whole dataset.
    full_name
        Keep full cell-type names instead of the short ones.
    embed_cfg, plot_cfg
        The embedding pipeline (coordinates "umap"/"tsne", counts, resolution,
        copy-number name space) and the drawing style.  ``plot_cfg.vmin`` and
        ``vmax`` are normalised in place (numbers written as text become numbers).
    auto_tune_subset
        "off", "safe" or "aggressive": derive the subset's component and
        neighbour counts from its size.
    cache_full_to_parent
        Write what the whole-dataset path computes into ``adata_t``.
    force_recompute_full
        Recompute the whole dataset's embedding even when one is stored (a
        stored PCA and graph are still used).
    show
        Also show the figure in the notebook.

    Returns
    -------
    dict or str
        The tool result (``subset``, ``cnv``, the entry names, ``items_plotted``,
        ``auto_tune_subset``, ``used_params``, ``cached_full_to_parent``,
        ``img_base64``, ``images``, ``warnings``); ``{"error": True,
        "error_message": ...}`` when no requested item exists; a text starting
        "❌ERROR: targets" when ``targets`` selects nothing.
    """
    full_name = bool(full_name)
    cache_full_to_parent = bool(cache_full_to_parent)
    force_recompute_full = bool(force_recompute_full)
    show = bool(show)
    items_to_plot = _as_list(items_to_plot)  # a text is one item, never its letters

    warning_msg = None
    if not embed_cfg:
        embed_cfg = UMAPEmbedConfig()
    if not plot_cfg:
        plot_cfg = UMAPPlotConfig()
    keys, clustering_res = _pipeline_names(embed_cfg)
    # Expression is read only where a PCA of it is computed.
    needs_genes = not embed_cfg.cnv and (targets is not None or keys["pca_key"] not in adata_t.obsm)
    problem = dataset_problem(adata_t, genes=needs_genes, requested_genes=_requested_genes(adata_t, items_to_plot))
    if problem is not None:
        return {"error": True, "error_message": problem}

    is_subset = targets is not None
    sampled = None
    rows = _umap_subset_rows(adata_t, targets) if is_subset and is_out_of_core(adata_t.X) else None
    limit = settings.max_subset_cells
    if rows is not None and limit is not None and rows.size > limit:
        from .embed_sample import SAMPLE_KEY, embed_subset_sample  # it builds on this module's pipeline

        # More cells than can be embedded at once: a seeded sample is embedded, the other cells placed.
        try:
            adata = embed_subset_sample(adata_t, targets, embed_cfg=embed_cfg, auto_tune_subset=auto_tune_subset,
                                        genes=_requested_genes(adata_t, items_to_plot))
        except SubsetTooLarge as exc:
            return {"error": True, "error_message": str(exc)}
        info = adata.uns[SAMPLE_KEY]
        n_pcs, n_neighbors = info["n_pcs"], info["n_neighbors"]
        sampled = {name: info[name] for name in ("n_cells", "n_embedded", "n_placed", "random_state")}
        sampled["max_subset_cells"] = limit
    elif is_subset:
        try:
            adata = _subset_adata_umap(adata_t, targets)
        except SubsetTooLarge as exc:
            return {"error": True, "error_message": str(exc)}
        if adata is None:
            return "❌ERROR: targets " + str(targets) + " seems not properly defined."
        n_pcs, n_neighbors = _auto_tune_subset_params(
            adata.n_obs,
            n_pcs=int(embed_cfg.n_pcs),
            n_neighbors=int(embed_cfg.n_neighbors),
            mode=auto_tune_subset,
        )
        if adata.n_obs < _MIN_SUBSET_CELLS:
            return {
                "error": True,
                "error_message": "targets " + str(targets) + " selects " + str(adata.n_obs)
                + " cells; an embedding needs at least " + str(_MIN_SUBSET_CELLS) + " cells",
            }
        n_pcs, n_neighbors = _embed_subset(
            adata, keys, embed_cfg, clustering_res, n_pcs=n_pcs, n_neighbors=n_neighbors
        )
    else:
        n_pcs, n_neighbors = int(embed_cfg.n_pcs), int(embed_cfg.n_neighbors)
        coords = _embed_full(
            adata_t, keys, embed_cfg, clustering_res, cache=cache_full_to_parent, force=force_recompute_full
        )
        adata = _drawn_full_dataset(adata_t, keys, coords, items_to_plot)

    _abbrev_celltypes_inplace(adata, full_name=full_name)
    items_final = _final_items_to_plot(adata, items_to_plot)
    if not items_final:
        return {
            "error": True,
            "error_message": "Items, " + str(items_to_plot) + ", not found in obs.columns or in gene names",
        }
    if len(items_final) < len(items_to_plot):
        found = set(items_final)
        items_not_exist = list(dict.fromkeys(item for item in items_to_plot if item not in found))
        warning_msg = str(items_not_exist) + " not found in obs.columns or in gene names."

    if hasattr(plot_cfg, "vmin"):
        plot_cfg.vmin = _maybe_cast_numeric_str(plot_cfg.vmin)
    if hasattr(plot_cfg, "vmax"):
        plot_cfg.vmax = _maybe_cast_numeric_str(plot_cfg.vmax)
    # scanpy sizes each panel by the default figure size: set for this figure only, so the
    # next answer's figures come out as their own code draws them
    with plt.rc_context({"figure.figsize": plot_cfg.figsize}):
        sc.pl.embedding(
            adata,
            basis=keys["embed_key"],
            neighbors_key=keys["neighbors_key"],
            color=items_final,
            wspace=plot_cfg.wspace,
            hspace=plot_cfg.hspace,
            legend_fontsize=plot_cfg.legend_fontsize,
            ncols=plot_cfg.ncols,
            palette=plot_cfg.palette,
            add_outline=plot_cfg.add_outline,
            vmax=plot_cfg.vmax,
            vmin=plot_cfg.vmin,
            show=False,
        )
        fig = plt.gcf()
        spread_columns_apart(fig)
        img_base64 = fig_to_base64_png(fig, close=False)
    if show:
        plt.show()
    plt.close(fig)

    result = {
        "subset": {"obs_col": targets["obs_col"], "value": targets["value"]} if is_subset else None,
        "cnv": embed_cfg.cnv,
        "embed_key": keys["embed_key"],
        "pca_key": keys["pca_key"],
        "neighbors_key": keys["neighbors_key"],
        "items_plotted": items_final,
        "auto_tune_subset": auto_tune_subset,
        "used_params": {"n_pcs": int(n_pcs), "n_neighbors": int(n_neighbors), "clustering_res": clustering_res},
        "cached_full_to_parent": (not is_subset) and cache_full_to_parent,
        "img_base64": img_base64,
        "images": img_base64,
        "warnings": [warning_msg],
    }
    if sampled is not None:
        result["subset_sample"] = sampled
    return result
