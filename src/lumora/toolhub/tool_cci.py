"""CCI dot-plot tool: stored ligand-receptor interactions between cell types."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import pandas as pd

from lumora import figkit, supp
from lumora._names import _as_list
from lumora._order import ordered_entry
from lumora._text import text_as_objects
from lumora.prepare.check import made_by_note

from .door import annotations_in_memory, dataset_problem
from .records import CCIComputeConfig, CCIDotPlotConfig
from .select_results import _filter_cci_df, _select_cci_object
from .select_tumor import _expand_target_cells_with_ploidy

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["plot_cci_dots"]

_NOT_FOUND = "❌ ERROR: adata.uns['CCI'] not found." + made_by_note("CCI")
_NOT_FORMATTED = "❌ ERROR: The CCI data seem not properly formatted."


def _source_label(adata, condition, aggregation_level) -> str:
    """The source "CCI" or "CCI_sample", with "[condition]" when the stored map holds that condition."""
    key = "CCI_sample" if aggregation_level == "sample" else "CCI"
    if condition is not None:
        stored = ordered_entry(adata, key, None)
        if isinstance(stored, Mapping) and condition in stored:
            return key + "[" + str(condition) + "]"
    return key


def _missing_condition(adata, condition, aggregation_level) -> str | None:
    """The warning for a condition the stored results lack (None when they hold it or none is asked)."""
    if condition is None:
        return None
    if aggregation_level == "condition":
        stored = ordered_entry(adata, "CCI", None)
        if not isinstance(stored, Mapping) or condition in stored:
            return None
        return (
            "condition "
            + repr(condition)
            + " not found in adata.uns['CCI'] (available: "
            + str(list(stored))
            + "); every condition is drawn."
        )
    lut = ordered_entry(adata, "lut_sample_to_cond", None)
    if not isinstance(lut, Mapping) or any(c == condition for c in lut.values()):
        return None
    return (
        "condition "
        + repr(condition)
        + " has no sample in adata.uns['lut_sample_to_cond'] (available: "
        + str(list(dict.fromkeys(lut.values())))
        + "); no sample is drawn."
    )


@annotations_in_memory
def plot_cci_dots(
    adata: AnnData,
    *,
    target_cells: Sequence[str] = (),
    target_genes: Sequence[str] = (),
    compute_cfg: CCIComputeConfig | None = None,
    dot_cfg: CCIDotPlotConfig | None = None,
    rename_dict: dict | None = None,
    show: bool = True,
) -> dict[str, Any] | str:
    """Plot Cell-Cell Interaction (CCI) dot plot for selected cell types/genes.

    Parameters
    ----------
    adata
        The dataset; it is not changed (the stored results drawn are copies).
    target_cells
        Keep the interactions between these cell types; the tumour-origin type
        among them is widened by its "Aneuploid " and "Diploid " names when
        ``compute_cfg.expand_ploidy_from_tumor_origin`` is set.
    target_genes
        Keep the interactions of which one side holds one of these genes.
    compute_cfg
        Condition, per-condition ("condition") or per-sample ("sample") results,
        and the ploidy widening.
    dot_cfg
        Filter (number of gene pairs, p-value and mean cut-offs) and style.  When
        one condition's table is drawn without a title, "CCI for <condition>" is
        written into this record's ``title``.
    rename_dict
        Accepted and not used: cell names are shortened with the standard
        abbreviations.
    show
        Also show the figures in the notebook.

    Returns
    -------
    dict or str
        ``data``, ``condition``, ``table_summaries`` (the filtered table, or map
        group -> table), ``requested_cells``, ``expanded_cells``,
        ``requested_genes``, ``used_cci_source``, ``img_base64`` and ``images``
        (the same object: a base64 PNG, or a list of them for a map) and
        ``warnings`` (a condition the stored results lack, the tables the
        selection leaves without a row); a failure text when the stored result is missing
        or neither a table nor a map.
    """
    show = bool(show)
    if not compute_cfg:
        compute_cfg = CCIComputeConfig()
    if not dot_cfg:
        dot_cfg = CCIDotPlotConfig()
    warnings: list = []

    problem = dataset_problem(adata)
    if problem is not None:
        return "❌ ERROR: " + problem
    target_cells, target_genes = _as_list(target_cells), _as_list(target_genes)
    condition = compute_cfg.condition
    aggregation_level = compute_cfg.aggregation_level
    expanded = _expand_target_cells_with_ploidy(
        adata, target_cells, enabled=compute_cfg.expand_ploidy_from_tumor_origin
    )
    rename_cells = supp.get_abbreviations_uni()
    label = _source_label(adata, condition, aggregation_level)

    # Text in one type whatever the opening, before drawing: the tables drawn are the tables returned.
    selection = text_as_objects(_select_cci_object(adata, condition, aggregation_level))
    if selection is None:
        return _NOT_FOUND
    missing = _missing_condition(adata, condition, aggregation_level)
    if missing is not None:
        warnings.append(missing)
    if dot_cfg.title is None and condition is not None and isinstance(selection, pd.DataFrame):
        dot_cfg.title = "CCI for %s" % (condition,)

    genes = target_genes
    filters = {
        "n_gene_pairs": dot_cfg.n_pairs_to_show,
        "target_cells": expanded,
        "target_genes": genes,
        "pval_cutoff": dot_cfg.pval_cutoff,
        "mean_cutoff": dot_cfg.mean_cutoff,
    }
    if isinstance(selection, pd.DataFrame):
        selection = _filter_cci_df(selection, **filters, warnings=warnings)
    elif isinstance(selection, Mapping):
        filtered = {}
        for key, table in selection.items():
            # A table left empty is dropped from the figure: the warning says which one.
            said: list = []
            filtered[key] = _filter_cci_df(table, **filters, warnings=said)
            warnings.extend(str(key) + ": " + line for line in said)
        selection = {key: table for key, table in filtered.items() if table is not None}
    else:
        return _NOT_FORMATTED

    images = figkit.plot_cci_dot(
        selection,
        **filters,
        rename_cells=rename_cells,
        title=dot_cfg.title,
        title_fs=dot_cfg.title_fontsize,
        legend_fs=dot_cfg.legend_fontsize,
        legend_mkr_sz=dot_cfg.legend_marker_size,
        tick_fs=dot_cfg.tick_fontsize,
        xtick_rot=dot_cfg.xtick_rotation,
        xtick_ha=dot_cfg.xtick_ha,
        dpi=dot_cfg.dpi,
        swap_ax=dot_cfg.swap_ax,
        cmap=dot_cfg.cmap,
        show=show,
    )

    return {
        "data": label,
        "condition": condition,
        "table_summaries": selection,
        "requested_cells": target_cells,
        "expanded_cells": expanded,
        "requested_genes": genes,
        "used_cci_source": label,
        "img_base64": images,
        "images": images,
        "warnings": warnings,
    }
