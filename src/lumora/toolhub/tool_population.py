"""Cell-type population tool: per-sample counts and percentages as grouped bars."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import anndata as ad

from lumora._names import _as_list
from lumora._text import anndata_name_checks
from lumora.figkit import get_population_per_sample, plot_population_grouped

from .door import annotations_in_memory, dataset_problem
from .records import PopulationComputeConfig, PopulationPlotConfig
from .select_celltypes import _category_col_from_taxo, _normalize_targets, _pick_most_abundant_category
from .select_subsets import _subset_adata_pop

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["plot_celltype_population"]

_DATA = "population"
# The table step takes each sample's group from this column.
_GROUP_COL = "condition"


def _error(message: str) -> dict[str, Any]:
    return {"error": True, "data": _DATA, "error_message": message}


@annotations_in_memory
def plot_celltype_population(
    adata_t: AnnData,
    *,
    targets: dict[str, Any] | None = None,
    compute_cfg: PopulationComputeConfig | None = None,
    plot_cfg: PopulationPlotConfig | None = None,
    show: bool = True,
) -> dict[str, Any] | None:
    """Cell-type composition of each sample as stacked bars, one panel per sample group.

    Parameters
    ----------
    adata_t
        The dataset; it is not changed.
    targets
        None for all cells, or ``{"obs_col": column, "value": value}`` (or the
        pair ``[column, value]``) to keep only the cells with that value.
    compute_cfg
        Taxonomy level, sample column and the categories that order the
        samples (default: the most abundant category).
    plot_cfg
        Style of the bars, ticks, legend and figure.
    show
        Also show the figure in the notebook.

    Returns
    -------
    dict
        ``data``, ``target_cell``, ``table_summaries`` ({"counts", "percentile"}),
        ``taxo_level``, ``img_base64`` and ``images``; or ``error``, ``data``
        and ``error_message`` when the selection, the level or a column is unusable.
    """
    if not compute_cfg:
        compute_cfg = PopulationComputeConfig()
    if not plot_cfg:
        plot_cfg = PopulationPlotConfig()

    try:
        labelled = _category_col_from_taxo(compute_cfg.taxo_level)
    except ValueError:
        labelled = None  # reported below
    problem = dataset_problem(adata_t, labelled=labelled, grouped_by=_GROUP_COL)
    if problem is not None:
        return _error(problem)
    # The tables only read .obs: all cells are read in place, a selection works on a dataset of .obs alone.
    adata = adata_t
    if _normalize_targets(targets) is not None:
        with anndata_name_checks(adata_t.obs.index):
            adata = _subset_adata_pop(ad.AnnData(obs=adata_t.obs), targets)
    if adata is None:
        return _error("targets " + str(targets) + " seems not properly defined")
    try:
        category_col = _category_col_from_taxo(compute_cfg.taxo_level)
    except ValueError as exc:
        return _error(str(exc))
    sample_col = compute_cfg.sample_col
    if sample_col not in adata.obs.columns:
        return _error("sample_col '" + str(sample_col) + "' not in adata.obs")
    if category_col not in adata.obs.columns:
        return _error("❌ERROR: category_col '" + category_col + "' not in adata.obs")
    if _GROUP_COL not in adata.obs.columns:
        return _error("group column '" + _GROUP_COL + "' not in adata.obs")

    df_cnt, df_pct = get_population_per_sample(
        adata, category_col, sort_by=_as_list(compute_cfg.sort_by), sample_col=sample_col
    )
    if df_cnt is None or df_pct is None:
        return _error("population tables could not be built from '" + category_col + "' and '" + str(sample_col) + "'")

    sorted_by = _as_list(compute_cfg.sort_by)
    if not sorted_by:
        abundant = _pick_most_abundant_category(df_pct)
        if abundant is not None:
            sorted_by = [abundant]

    img_base64 = plot_population_grouped(
        df_pct,
        sort_by=sorted_by,
        bar_width=plot_cfg.bar_width,
        title=plot_cfg.title,
        title_fs=plot_cfg.title_fontsize,
        title_y_pos=plot_cfg.title_y_pos,
        label_fs=plot_cfg.label_fontsize,
        tick_fs=plot_cfg.tick_fontsize,
        xtick_rot=plot_cfg.xtick_rotation,
        xtick_ha=plot_cfg.xtick_ha,
        legend_fs=plot_cfg.legend_fontsize,
        legend_loc=plot_cfg.legend_loc,
        bbox_to_anchor=plot_cfg.legend_bbox_to_anchor,
        legend_ncol=plot_cfg.legend_ncol,
        cmap=plot_cfg.cmap,
        figsize=plot_cfg.figsize,
        dpi=plot_cfg.dpi,
        wspace=plot_cfg.wspace,
        hspace=plot_cfg.hspace,
        show=bool(show),
    )
    # The selector is read in its normalised form, so the pair form works too.
    target_cell = None if targets is None else _normalize_targets(targets)["value"]
    return {
        "data": _DATA,
        "target_cell": target_cell,
        "table_summaries": {"counts": df_cnt, "percentile": df_pct},
        "taxo_level": compute_cfg.taxo_level,
        "img_base64": img_base64,
        "images": img_base64,
    }
