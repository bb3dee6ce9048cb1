"""Gene-set tool: stored GSEA / GO results as bar plots or a dot plot.

The tool reads one ``.uns`` entry (deep-copied, so the in-place filtering
never reaches the dataset) and the annotation column that validates the
requested cell types; the expression data are never touched.
"""

from __future__ import annotations

import copy
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import pandas as pd

from lumora._names import _as_list
from lumora._order import ordered_entry
from lumora._text import text_as_objects
from lumora.figkit.gsa import plot_gsa_bar, plot_gsa_dot
from lumora.prepare.check import made_by_note

from .door import annotations_in_memory, dataset_problem
from .records import GSABarPlotConfig, GSAComputeConfig, GSADotPlotConfig, GSAPlotType
from .select_results import _filter_gsea, _infer_taxo_level, _safe_get_nested, _select_gsa_item

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["plot_gsea_go"]

_NO_TAXO_LEVEL = "Cannot determine taxo_level. Set compute_cfg.taxo_level explicitly"
_BAR_NEEDS_CELLS = "'target_cells' is required for a bar plot. A dot plot is used instead"
_BAR_NEEDS_ONE_CELL = "'target_cells' must be a single celltype for a bar plot. A dot plot is used instead."
_NOTHING_SELECTED = "No GSA/GSEA entries were passed the filtering conditions"
# GSEA tables are ordered by the significance column first and the enrichment score second.
_GSEA_ITEMS = ("GSEA", "GSEA_vs_ref")
_SIGNIFICANCE_KEYS = ("-log(p-val)", "-log(q-val)")


def _failure(message: str, warnings=None) -> dict[str, Any]:
    result: dict[str, Any] = {"error": True, "error_message": message}
    if warnings is not None:
        result["warnings"] = warnings
    return result


def _malformed(gsa_item) -> str:
    return "The " + str(gsa_item) + " data seem not properly formatted."


class _Filter:
    """``_filter_gsea`` with the record's limits and sort key."""

    def __init__(self, compute_cfg):
        self.kwargs = {
            "N_max_to_show": compute_cfg.n_pws_to_show,
            "pval_cutoff": compute_cfg.pval_cutoff,
            "nes_cutoff": compute_cfg.nes_cutoff,
            "sort_by": compute_cfg.sort_by,
        }

    def __call__(self, table):
        return _filter_gsea(table, **self.kwargs)


def _filter_entry(entry, filt, *, nested: bool):
    """``entry`` with every table filtered (maps in place), or None when its shape cannot be drawn.

    An entry is a table or a map of tables; with ``nested`` (the bar drawing)
    a map value may itself be a map of tables.  A table without rows is kept
    as it is: filtering cannot add rows, and an empty table need not carry the
    columns it would read.  Every path uses this one walk, so a shape one path
    refuses is refused by all, instead of reaching a drawing that fails on it.
    """
    if isinstance(entry, pd.DataFrame):
        return filt(entry) if entry.shape[0] > 0 else entry
    if not isinstance(entry, dict):
        return None
    ok = True
    for key, value in entry.items():
        if isinstance(value, pd.DataFrame) or (nested and isinstance(value, dict)):
            filtered = _filter_entry(value, filt, nested=False)
            if filtered is None:
                ok = False
            else:
                entry[key] = filtered
        else:
            ok = False
    return entry if ok else None


def _filter_all(entries: dict, filt, *, nested: bool) -> bool:
    """Filter each value of ``entries`` in place; False when one has a shape that cannot be drawn."""
    ok = True
    for key, entry in entries.items():
        filtered = _filter_entry(entry, filt, nested=nested)
        if filtered is None:
            ok = False
        else:
            entries[key] = filtered
    return ok


def _any_rows(entries) -> bool:
    """Whether filtered entries still hold a table with at least one term."""
    if isinstance(entries, pd.DataFrame):
        return entries.shape[0] > 0
    return isinstance(entries, dict) and any(_any_rows(entry) for entry in entries.values())


def _draw_bars(cell, selection, bar_kwargs) -> dict[str, Any]:
    """Image name -> bar figure of a filtered selection.

    A single table is named after its cell type (no entry when nothing passes
    the drawing's own filter); maps of tables are named by their keys, and a
    comparison holding a further map of tables is drawn from that map.
    """
    if isinstance(selection, pd.DataFrame):
        img = plot_gsa_bar(selection, **bar_kwargs)
        return {} if img is None else {cell: img}
    tables = {k: v for k, v in selection.items() if isinstance(v, pd.DataFrame)}
    images = dict(plot_gsa_bar(tables, **bar_kwargs)) if tables else {}
    for value in selection.values():
        if isinstance(value, dict):
            images = images | plot_gsa_bar(value, **bar_kwargs)
    return images


def _dot_kwargs(compute_cfg, dot_cfg, gsa_item, show) -> dict[str, Any]:
    return {
        "pval_cutoff": compute_cfg.pval_cutoff,
        "title": dot_cfg.title if dot_cfg.title is not None else gsa_item,
        "title_fs": dot_cfg.title_fontsize,
        "tick_fs": dot_cfg.tick_fontsize,
        "xtick_rot": dot_cfg.xtick_rotation,
        "xtick_ha": dot_cfg.xtick_ha,
        "label_fs": dot_cfg.label_fontsize,
        "legend_fs": dot_cfg.legend_fontsize,
        "swap_ax": dot_cfg.swap_ax,
        "figsize": dot_cfg.figsize,
        "dpi": dot_cfg.dpi,
        "dot_size": dot_cfg.dot_size,
        "cbar_frac": dot_cfg.cbar_frac,
        "cbar_aspect": dot_cfg.cbar_aspect,
        "cmap": dot_cfg.cmap,
        "show": show,
    }


def _bar_kwargs(compute_cfg, bar_cfg, show) -> dict[str, Any]:
    return {
        "pval_cutoff": compute_cfg.pval_cutoff,
        "N_max_to_show": compute_cfg.n_pws_to_show,
        "title": bar_cfg.title,
        "bar_width": bar_cfg.bar_width,
        "title_pos": bar_cfg.title_pos,
        "title_fs": bar_cfg.title_fontsize,
        "title_ha": bar_cfg.title_ha,
        "label_fs": bar_cfg.label_fontsize,
        "tick_fs": bar_cfg.tick_fontsize,
        "wspace": bar_cfg.wspace,
        "hspace": bar_cfg.hspace,
        "Ax": bar_cfg.ax,
        "facecolor": bar_cfg.facecolor,
        "edgecolor": bar_cfg.edgecolor,
        "show": show,
    }


@annotations_in_memory
def plot_gsea_go(
    adata: AnnData,
    *,
    target_cells: Sequence[str] | None = None,
    plot_type: GSAPlotType = "bar",
    compute_cfg: GSAComputeConfig | None = None,
    bar_cfg: GSABarPlotConfig | None = None,
    dot_cfg: GSADotPlotConfig | None = None,
    show: bool = True,
) -> dict[str, Any]:
    """Plot GSEA/GO(GSA) results (bar plots or dot plot) for one or more target cell types.

    Parameters
    ----------
    adata
        The processed dataset; read only.  Its ``.uns`` entry "GSEA",
        "GSEA_vs_ref", "GSA_up" or "GSA_vs_ref_up" (chosen by
        ``compute_cfg.gsa_mode`` and ``use_ref``) is drawn.
    target_cells
        Cell types to show; None draws every cell type of the source as one
        dot plot.  Names are checked against the ``.obs`` column of the
        taxonomy level when there is one.
    plot_type
        "bar" (one bar figure per table of a single cell type) or "dot" (one
        dot plot); a bar plot of none or several cell types becomes a dot plot.
    compute_cfg, bar_cfg, dot_cfg
        Source, filtering and drawing options.  The default sort key of a
        GSEA source is rewritten on ``compute_cfg`` to ["-log(p-val)", "NES"]
        (the caller's record keeps it).
    show
        Also display the figures.

    Returns
    -------
    dict
        The 14-key result ("data", "table_summaries", "gsa_mode", "use_ref",
        "taxo_level", "comp_item", "plot_type", "requested_cells",
        "plotted_cells", "missing_cells", "cells_without_gsa", "warnings",
        "img_base64", "images"), or a failure map with "error" true and
        "error_message".
    """
    compute_cfg = compute_cfg if compute_cfg else GSAComputeConfig()
    bar_cfg = bar_cfg if bar_cfg else GSABarPlotConfig()
    dot_cfg = dot_cfg if dot_cfg else GSADotPlotConfig()
    show = bool(show)
    warnings: list = []

    problem = dataset_problem(adata)
    if problem is not None:
        return _failure(problem)
    taxo_level = _infer_taxo_level(adata, compute_cfg.taxo_level)
    if taxo_level is None:
        warnings.append(_NO_TAXO_LEVEL)
    gsa_item = _select_gsa_item(adata, gsa_mode=compute_cfg.gsa_mode, use_ref=compute_cfg.use_ref)
    # cell types and comparisons in the dataset's one order, whatever file it was read from, and text
    # in one type, before anything is drawn: the tables drawn are the tables returned
    gsa_dct = text_as_objects(copy.deepcopy(ordered_entry(adata, gsa_item, None)))
    if not isinstance(gsa_dct, dict):
        return _failure("adata.uns['" + str(gsa_item) + "'] not found or not a dict." + made_by_note(gsa_item))

    sort_by = compute_cfg.sort_by
    if isinstance(sort_by, str) and sort_by in _SIGNIFICANCE_KEYS and gsa_item in _GSEA_ITEMS:
        compute_cfg.sort_by = [sort_by, "NES"]

    avail = None
    if taxo_level is not None and taxo_level in adata.obs.columns:
        avail = set(adata.obs[taxo_level].unique())
    plotted_cells: list = []
    missing_cells: list = []
    cells_without_gsa: list = []
    filt = _Filter(compute_cfg)

    def result(requested, table_summaries, images):
        return {
            "data": gsa_item,
            "table_summaries": table_summaries,
            "gsa_mode": compute_cfg.gsa_mode,
            "use_ref": compute_cfg.use_ref,
            "taxo_level": taxo_level,
            "comp_item": compute_cfg.comp_item,
            "plot_type": plot_type,
            "requested_cells": requested,
            "plotted_cells": plotted_cells,
            "missing_cells": missing_cells,
            "cells_without_gsa": cells_without_gsa,
            "warnings": warnings,
            "img_base64": images,
            "images": images,
        }

    def accepted(cells):
        """The requested cell types that pass both checks, with their selections."""
        for c in cells:
            if avail is not None and c not in avail:
                missing_cells.append(c)
                warnings.append("cannot identify " + str(c) + ".")
                continue
            if c not in gsa_dct:
                cells_without_gsa.append(c)
                warnings.append(str(c) + " has no entry in adata.uns['" + str(gsa_item) + "'].")
                continue
            yield c, _safe_get_nested(gsa_dct[c], compute_cfg.comp_item)

    if target_cells is None:
        if plot_type == "bar":
            warnings.append(_BAR_NEEDS_CELLS)
        if not _filter_all(gsa_dct, filt, nested=False):
            return _failure(_malformed(gsa_item))
        if not _any_rows(gsa_dct):
            return _failure(_NOTHING_SELECTED, warnings)
        axes = plot_gsa_dot(gsa_dct, **_dot_kwargs(compute_cfg, dot_cfg, gsa_item, show))
        return result(None, gsa_dct, axes)

    requested = _as_list(target_cells)  # a text is one cell type, never its letters
    if plot_type == "dot" or len(requested) > 1:
        if plot_type == "bar":
            warnings.append(_BAR_NEEDS_ONE_CELL)
        adata_uns_gsa: dict[Any, Any] = {}
        for c, selection in accepted(requested):
            adata_uns_gsa[c] = selection
            plotted_cells.append(c)
        if not _filter_all(adata_uns_gsa, filt, nested=False):
            return _failure(_malformed(gsa_item), warnings)
        if not _any_rows(adata_uns_gsa):
            return _failure(_NOTHING_SELECTED, warnings)
        axes = plot_gsa_dot(adata_uns_gsa, **_dot_kwargs(compute_cfg, dot_cfg, gsa_item, show))
        return result(requested, adata_uns_gsa, axes)

    table_sums: dict[Any, Any] = {}
    axes_all: dict[Any, Any] = {}
    bar_kwargs = _bar_kwargs(compute_cfg, bar_cfg, show)
    selections = {}
    for c, selection in accepted(requested):
        filtered = _filter_entry(selection, filt, nested=True)
        if filtered is None:
            return _failure(_malformed(gsa_item), warnings)
        selections[c] = filtered
    if not _any_rows(selections):
        return _failure(_NOTHING_SELECTED, warnings)
    for c, filtered in selections.items():
        table_sums[c] = filtered
        axes_all = axes_all | _draw_bars(c, filtered, bar_kwargs)
        plotted_cells.append(c)
    return result(requested, table_sums, axes_all)
