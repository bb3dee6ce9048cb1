"""DEG ranking tool: ranked-gene panels from the stored DEG results.

Only the stored results of the requested cell types are read, and what is
kept of them are new tables (the significant rows), so the dataset's ``.uns``
is never shared with the result nor copied as a whole.
"""

from __future__ import annotations

import copy
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

from lumora import figkit
from lumora._names import _as_list
from lumora._order import ordered_entry
from lumora._text import present_labels
from lumora.prepare.check import made_by_note

from .door import annotations_in_memory, dataset_problem
from .records import DEGComputeConfig, DEGPlotConfig
from .select_results import _infer_taxo_level

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["plot_degs_gene_ranking"]

_NO_TAXO_LEVEL = "Cannot determine taxo_level. Set compute_cfg.taxo_level explicitly."


def _default_cells(adata) -> list:
    """Every cell type with stored labels, sorted: ``celltype_for_deg``, else the ``CCI_DEG_BASE`` column."""
    obs = adata.obs
    column = (
        "celltype_for_deg" if "celltype_for_deg" in obs.columns else adata.uns["analysis_parameters"]["CCI_DEG_BASE"]
    )
    return sorted(present_labels(obs[column]).tolist())


def _significant(table, pval_col: str, plot_cfg: DEGPlotConfig, target_genes: list):
    """The rows to rank of one comparison (a new table), or None when no row passes."""
    keep = (table[pval_col] <= plot_cfg.pval_cutoff).to_numpy(dtype=bool, na_value=False)
    if target_genes:
        # not in place: under copy-on-write (pandas 3) to_numpy hands out read-only views
        keep = keep & table["gene"].isin(target_genes).to_numpy(dtype=bool, na_value=False)
    if not keep.any():
        return None
    rows = table[keep]
    if plot_cfg.sort_by in rows.columns:
        rows = rows.sort_values(plot_cfg.sort_by, ascending=False)
        rows = rows.iloc[: min(plot_cfg.n_genes_to_show, len(rows))]
    return rows


@annotations_in_memory
def plot_degs_gene_ranking(
    adata: AnnData,
    *,
    target_cells: Sequence[str] = (),
    target_genes: Sequence[str] = (),
    compute_cfg: DEGComputeConfig | None = None,
    plot_cfg: DEGPlotConfig | None = None,
    show: bool = True,
) -> dict[str, Any] | str:
    """Plot DEG results (gene ranking) for one or more target cell types.

    Parameters
    ----------
    adata
        The dataset; it is not changed.
    target_cells
        Cell types to draw, in order; empty for every cell type (sorted).
    target_genes
        Keep only these genes (matched against the tables' ``gene`` column).
    compute_cfg
        Which stored result (``deg_mode``: "DEG" or "DEG_vs_ref") and the
        ``.obs`` column of the cell-type names.
    plot_cfg
        Significance cut-off, ranking column, number of genes and the style of
        the panels.
    show
        Also show the figures in the notebook.

    Returns
    -------
    dict or str
        ``data``, ``table_summaries`` (cell type -> comparison -> table),
        ``taxo_level``, ``requested_cells``, ``plotted_cells``,
        ``missing_cells``, ``cells_without_deg``, ``warnings``, ``img_base64``
        and ``images`` (the same map, cell type -> base64 PNG); the text
        "❌ ERROR: adata.uns['<deg_mode>'] not found or invalid." when the
        stored result is missing or not a map.
    """
    show = bool(show)
    if compute_cfg is None:
        compute_cfg = DEGComputeConfig()
    if plot_cfg is None:
        plot_cfg = DEGPlotConfig()
    warnings: list = []

    problem = dataset_problem(adata)
    if problem is not None:
        return "❌ ERROR: " + problem
    deg_mode = compute_cfg.deg_mode
    taxo_level = _infer_taxo_level(adata, compute_cfg.taxo_level)
    if taxo_level is None:
        warnings.append(_NO_TAXO_LEVEL)
    target_cells = _as_list(target_cells)  # a text is one cell type, never its letters
    cells = target_cells if target_cells else _default_cells(adata)

    # comparisons and their statistics in the dataset's one order, whatever file it was read from
    stored = ordered_entry(adata, deg_mode, None)
    if not isinstance(stored, Mapping):
        return "❌ ERROR: adata.uns['" + str(deg_mode) + "'] not found or invalid." + made_by_note(deg_mode)
    stored_stats = ordered_entry(adata, str(deg_mode) + "_stat", {})

    obs = adata.obs
    valid = set(obs[taxo_level].unique()) if taxo_level in obs.columns else None
    pval_col = "nz_pct_pval" if plot_cfg.sort_by == "nz_pct_score" else "pval"
    genes = _as_list(target_genes)

    table_summaries: dict[str, Any] = {}
    images: dict[str, Any] = {}
    plotted_cells: list = []
    missing_cells: list = []
    cells_without_deg: list = []
    listed = False  # a quiet run lists the cells on one line, ended after the loop
    for cell in cells:
        if valid is not None and cell not in valid:
            missing_cells.append(cell)
            warnings.append("Cannot identify celltype '" + str(cell) + "' in obs['" + str(taxo_level) + "']")
            continue
        if cell not in stored:
            cells_without_deg.append(cell)
            warnings.append("No DEG result for celltype '" + str(cell) + "'")
            continue

        comparisons = {}
        for key, table in stored[cell].items():
            rows = _significant(table, pval_col, plot_cfg, genes)
            if rows is not None:
                comparisons[key] = rows
        stats = None
        if cell in stored_stats:
            # Statistics of the comparisons left out are dropped with them.
            cell_stats = stored_stats[cell]
            stats = {
                key: copy.deepcopy(value)
                for key, value in cell_stats.items()
                if key in comparisons or key not in stored[cell]
            }
        table_summaries[cell] = comparisons

        if show:
            print(cell)
        else:
            print(str(cell) + " .. ", end="")
            listed = True
        if not comparisons:
            # Nothing to draw: an empty grid would fail and lose the figures drawn so far.
            warnings.append("No significant DEG for celltype '" + str(cell) + "'")
            continue
        images[cell] = figkit.plot_deg(
            comparisons,
            title=cell,
            reference=plot_cfg.sort_by,
            n_genes_to_show=plot_cfg.n_genes_to_show,
            pval_cutoff=plot_cfg.pval_cutoff,
            figsize=plot_cfg.figsize,
            dpi=plot_cfg.dpi,
            text_fs=plot_cfg.text_fontsize,
            title_fs=plot_cfg.title_fontsize,
            label_fs=plot_cfg.label_fontsize,
            tick_fs=plot_cfg.tick_fontsize,
            ncols=plot_cfg.ncols,
            wspace=plot_cfg.wspace,
            hspace=plot_cfg.hspace,
            deg_stat_dct=stats,
            show_log_pv=plot_cfg.show_log_pv,
            show=show,
        )
        plotted_cells.append(cell)
    if listed:
        print()

    return {
        "data": deg_mode,
        "table_summaries": table_summaries,
        "taxo_level": taxo_level,
        "requested_cells": list(cells),
        "plotted_cells": plotted_cells,
        "missing_cells": missing_cells,
        "cells_without_deg": cells_without_deg,
        "warnings": warnings,
        "img_base64": images,
        "images": images,
    }
