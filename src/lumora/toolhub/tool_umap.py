"""Embedding tool: UMAP / t-SNE of the dataset or of a subset of its cells.

The path of a request: select the cells and the genes drawn (all cells, or
those ``targets`` selects: ``select_subsets``), then hand them down once
(``embedding.path``): sample them when a subset of a dataset not in memory is
too large to embed at once, and read them (``embedding.cells``), embed
(``embedding.pipeline``), and the dataset that is drawn (``embedding.draw``);
then the items it can draw (``embedding.items``), and the drawing.  For the whole dataset a
stored embedding is reused, or the pipeline runs and, by default, what it
computed is cached into the caller's dataset.  A subset is always recomputed
and never cached.

The drawn dataset of the whole-dataset path holds ``.obs``, the embedding and
the columns of the genes that are drawn (the draw stage reads them); the
caller's matrix is not copied.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Literal

import matplotlib.pyplot as plt

from lumora._chunks import SubsetTooLarge, columns_copy
from lumora._figure import cjk_fonts, fig_to_base64_png
from lumora._names import _as_list
from lumora.embedding.draw import draw_embedding
from lumora.embedding.items import drawable_items
from lumora.embedding.path import embedded_for_drawing
from lumora.embedding.pipeline import MIN_SUBSET_CELLS, pipeline_names, scanpy_renames_quiet
from lumora.figkit._grid import spread_columns_apart

from .door import annotations_in_memory, dataset_problem
from .records import UMAPEmbedConfig, UMAPPlotConfig
from .select_items import _maybe_cast_numeric_str, requested_genes
from .select_subsets import umap_cells

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["plot_umap"]

# The pipeline's warning filter and the draw stage's choice of genes, under the names code written
# against this module imports them by.
_scanpy_renames_quiet = scanpy_renames_quiet
_requested_genes = requested_genes


def _log_normalised_columns(adata_t, idx):
    """The columns at positions ``idx`` of ``.X`` normalised to 10,000 counts per cell and log1p'd."""
    return columns_copy(adata_t.X, idx, log_normalised=True)


# ---------------------------------------------------------------------------
# The tool
# ---------------------------------------------------------------------------


@annotations_in_memory
@cjk_fonts
def plot_umap(
    adata_t: AnnData,
    *,
    items_to_plot: Sequence[str] = ("condition", "celltype_major", "celltype_minor", "ploidy_dec", "sample"),
    targets: dict[str, Any] | None = None,
    full_name: bool = False,
    embed_cfg: UMAPEmbedConfig | None = None,
    plot_cfg: UMAPPlotConfig | None = None,
    auto_tune_subset: Literal["off", "safe", "aggressive"] = "off",
    cache_full_to_parent: bool = True,
    force_recompute_full: bool = False,
    show: bool = True,
) -> dict[str, Any] | str:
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
    keys, clustering_res = pipeline_names(embed_cfg)
    is_subset = targets is not None
    # Expression is read only where a PCA of it is computed.
    needs_genes = not embed_cfg.cnv and (is_subset or keys["pca_key"] not in adata_t.obsm)
    genes = requested_genes(adata_t, items_to_plot)
    problem = dataset_problem(adata_t, genes=needs_genes, requested_genes=genes)
    if problem is not None:
        return {"error": True, "error_message": problem}
    # The cells and genes are selected once, here: every stage below reads only them.  A dataset's problem
    # is reported before a selector's.  A dataset in memory is drawn as scanpy draws it, whatever its size;
    # one that is not is sampled past a size.
    rows, gene_idx, out_of_core = umap_cells(adata_t, targets, genes)

    if is_subset and rows is None:
        return "❌ERROR: targets " + str(targets) + " seems not properly defined."
    if is_subset and rows.size < MIN_SUBSET_CELLS:
        return {
            "error": True,
            "error_message": "targets "
            + str(targets)
            + " selects "
            + str(rows.size)
            + " cells; an embedding needs at least "
            + str(MIN_SUBSET_CELLS)
            + " cells",
        }
    try:
        adata, n_pcs, n_neighbors, sampled = embedded_for_drawing(
            adata_t,
            rows,
            targets,
            keys,
            embed_cfg,
            clustering_res,
            genes=genes,
            gene_idx=gene_idx,
            out_of_core=out_of_core,
            auto_tune_subset=auto_tune_subset,
            cache=cache_full_to_parent,
            force=force_recompute_full,
        )
    except SubsetTooLarge as exc:
        return {"error": True, "error_message": str(exc)}

    items_final = drawable_items(adata, items_to_plot, short_names=not full_name)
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
        draw_embedding(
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
            figsize=plot_cfg.figsize,
            rasterise=out_of_core,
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
