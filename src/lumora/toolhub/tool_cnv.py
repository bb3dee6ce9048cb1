"""CNV heatmap tool: genome-wide copy-number heatmap of cells by group.

The tool reads ``.obs``, the copy-number matrix and its chromosome positions.
Its working dataset holds exactly those: a copy of ``.obs`` (of the selected
cells), the copy-number rows (the caller's matrix itself when every cell is
drawn), ``.var`` for the gene lookup of the region labels, and the ``.uns``
entry of the chromosome positions.  The expression matrix is never copied.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from lumora import figkit, supp
from lumora._kernels import true_rows
from lumora._lines import warnings_told_by_caller
from lumora._text import anndata_name_checks
from lumora.figkit.cnv_heatmap import groups_left_out
from lumora.figkit.cnv_regions import not_scored_line

from .door import annotations_in_memory, dataset_problem
from .records import CNVComputeConfig, CNVDataKeys, CNVHeatmapStyle
from .select_cells import dataset_on_callers_cells
from .select_celltypes import _resolve_taxo_level
from .select_cnv import _auto_groupby, _prepare_cell_group
from .select_subsets import _subset_by_celltype

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["plot_cnv_heatmap"]

# The gain-region detection reads this entry whatever key the heatmap is given.
_DETECTION_OBSM_KEY = "X_cnv"


def _default_rename_map():
    """The short names of the cell types; an empty map when they cannot be had (full names are shown)."""
    try:
        return supp.get_abbreviations_uni()
    except Exception:
        return {}


def _obs_only(adata):
    """A dataset of the caller's cells carrying ``.obs`` only, for the cell selection to copy."""
    # A shallow frame copy: the selection copies it deeply, and the caller's frame is never written.
    return dataset_on_callers_cells(obs=adata.obs.copy(deep=False))


def _working_dataset(adata, cells, rows: np.ndarray | None, keys: CNVDataKeys):
    """What the heatmap, the detection and the summary read, for the cells of ``cells``.

    ``rows`` are the positions of the selected cells in ``adata``, None for all
    cells (the copy-number matrices are then shared, read only).  Entries the
    caller's dataset lacks stay absent, so the drawing fails on them as it would
    on a full copy.
    """
    obsm = {}
    for key in dict.fromkeys((keys.cnv_obsm_key, _DETECTION_OBSM_KEY)):
        if key in adata.obsm:
            matrix = adata.obsm[key]
            obsm[key] = matrix if rows is None else matrix[rows]
    uns = {}
    if keys.cnv_uns_key in adata.uns:
        uns[keys.cnv_uns_key] = adata.uns[keys.cnv_uns_key]
    return dataset_on_callers_cells(obs=cells.obs, var=adata.var.copy(deep=False), obsm=obsm, uns=uns)


def _has_gain_to_summarise(gain_result) -> bool:
    """True when some region of the score table has a positive total: the summary has rows to draw."""
    table = gain_result.get("cnv_peaks_pos") if isinstance(gain_result, dict) else None
    if table is None:
        return False
    return bool((table.sum(axis=0) > 0).any())


@annotations_in_memory
def plot_cnv_heatmap(
    adata: AnnData,
    *,
    targets: dict[str, Any] | None = None,
    compute_cfg: CNVComputeConfig | None = None,
    style: CNVHeatmapStyle | None = None,
    keys: CNVDataKeys | None = None,
    rename_dict: dict | None = None,
    show: bool = True,
) -> dict[str, Any]:
    """Plot CNV heatmap (log2 CNR) grouped by a derived `cell_group` column.

    Parameters
    ----------
    adata
        The dataset; it is not changed.
    targets
        Only its "taxo_level" entry is read, when ``compute_cfg.taxo_level`` is "auto".
    compute_cfg
        Cell selection (``taxo_level``, ``target_cells``), grouping, the
        aneuploid prefix, the heatmap's starting settings and whether to add the
        gain-region summary.
    style
        Titles, fonts, size, colour maps and ticks of the two figures.
    keys
        The ``.obsm`` entry of the copy-number matrix and the ``.uns`` entry of
        its chromosome positions.
    rename_dict
        Label -> shown label for cell-type groupings; None takes the short
        cell-type names.
    show
        Also show the figures in the notebook.

    Returns
    -------
    dict
        ``taxo_level``, ``subset_n_cells``, ``subset_applied``,
        ``groupby_requested``, ``groupby_used``, ``Ns_min``, ``show_cna_spots``,
        ``N_cells_min``, ``cnv_obsm_key``, ``cnv_uns_key``, ``img_base64`` and
        ``images`` (the same object): the heatmap as base64 PNG, or
        {"CNV_heatmap": ..., "CNA_spots_summary": ...} with the summary;
        ``warnings`` names the groups left out for holding fewer than
        ``N_cells_min`` cells, and the samples the gain regions leave unscored
        for holding too few tumour cells.
    """
    show = bool(show)
    if not compute_cfg:
        compute_cfg = CNVComputeConfig()
    if not style:
        style = CNVHeatmapStyle()
    if not keys:
        keys = CNVDataKeys()
    if rename_dict is None:
        rename_dict = _default_rename_map()

    problem = dataset_problem(adata)
    if problem is not None:
        raise ValueError(problem)
    taxo_level = _resolve_taxo_level(adata, compute_cfg, targets)
    with anndata_name_checks(adata.obs.index, count_repeats=False):  # the caller's names, counted already
        cells, b_sel = _subset_by_celltype(
            _obs_only(adata), taxo_level=taxo_level, target_cells=compute_cfg.target_cells
        )
    subset_applied = b_sel is not None and hasattr(b_sel, "sum") and b_sel.sum() > 0
    rows = np.flatnonzero(true_rows(b_sel)) if subset_applied else None

    groupby = _auto_groupby(compute_cfg.groupby, b_sel)
    groupby_used, Ns_min, show_cna_spots, N_cells_min = _prepare_cell_group(
        cells,
        groupby=groupby,
        rename_dict=rename_dict,
        add_condition_prefix_to_aneuploid=compute_cfg.add_condition_prefix_to_aneuploid,
        compute_cfg=compute_cfg,
    )
    left_out = groups_left_out(
        cells.obs["cell_group"].value_counts(), N_cells_min, remedy="lower compute_cfg.n_cells_min_default"
    )
    warnings = [] if left_out is None else [left_out]
    adata_s = _working_dataset(adata, cells, rows, keys)

    # the result's warnings are shown by the assistant: the library does not print them too
    with warnings_told_by_caller():
        heatmap, gain_result = figkit.plot_cnv(
            adata_s,
            groupby="cell_group",
            N_cells_min=N_cells_min,
            title=style.title,
            title_fs=style.title_fontsize,
            title_y_pos=style.title_y_pos,
            label_fs=style.label_fontsize,
            tick_fs=style.tick_fontsize,
            Ns_min=Ns_min,
            show_cna_spots=show_cna_spots,
            figsize=style.figsize,
            swap_axes=style.swap_axes,
            var_group_rotation=style.var_group_rotation,
            cmap=style.cmap,
            vmax=style.vmax,
            cnv_obsm_key=keys.cnv_obsm_key,
            cnv_uns_key=keys.cnv_uns_key,
            show_ticks=style.show_ticks,
            xlabel=style.xlabel,
            xtick_rot=style.xtick_rotation,
            xtick_ha=style.xtick_ha,
            show=show,
        )
    image = heatmap
    not_scored = not_scored_line(gain_result.get("cnv_peaks_pos")) if isinstance(gain_result, dict) else None
    if not_scored is not None:
        warnings.append(not_scored)

    # Without a region of positive total score the summary has nothing to draw
    # and would fail; the heatmap is then returned alone.
    if compute_cfg.show_cna_summary and show_cna_spots and gain_result and _has_gain_to_summarise(gain_result):
        summary, _ = figkit.plot_cnv_hit(
            gain_result,
            adata_s,
            title=None,
            title_fs=style.title_fontsize,
            label_fs=style.label_fontsize,
            tick_fs=style.tick_fontsize,
            wspace=0.1,
            dpi=80,
            ylabel="Cytogenetic band",
            bin_size=0.22,
            cmap=style.summary_cmap,
            show=show,
        )
        image = {"CNV_heatmap": heatmap, "CNA_spots_summary": summary}

    return {
        "taxo_level": taxo_level,
        "subset_n_cells": int(adata_s.n_obs),
        "subset_applied": bool(subset_applied),
        "groupby_requested": compute_cfg.groupby,
        "groupby_used": groupby_used,
        "Ns_min": float(Ns_min),
        "show_cna_spots": bool(show_cna_spots),
        "N_cells_min": float(N_cells_min),
        "cnv_obsm_key": keys.cnv_obsm_key,
        "cnv_uns_key": keys.cnv_uns_key,
        "img_base64": image,
        "images": image,
        "warnings": warnings,
    }
