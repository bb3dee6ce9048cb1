"""The shared engine of the tested box-plot tools.

It tests every item of a sample x item table between the sample groups, chooses significant
items and draws them as annotated boxes.
"""

from __future__ import annotations

from typing import Any

import pandas as pd

from lumora import supp
from lumora._names import _as_list
from lumora._typecheck import strict_types
from lumora.deg import get_deg_summary, simple_DEG
from lumora.figkit import plot_pct_box
from lumora.figkit.pct_box import panel_items

from .records import BoxPlotStyle, FeatureSelectConfig, SignifTestConfig

__all__ = ["plot_box_with_signif_from_df"]

NO_SIGNIFICANT_ITEMS = "No items showed significant differences"
NO_ITEM_COLUMNS = "No numeric feature columns found (excluding group column)"
NO_DRAWABLE_ITEMS = "None of the selected items can be drawn"
_NOT_DRAWN = "item '%s' not drawn: fewer than two groups have two or more samples with a value."
# The fold-change bar of the group test; the record's log2_FC_cutoff is not read.
_LOG2FC_CUTOFF = 0.1


def _keyword_items(ranked: list, keywords, keyword_match) -> list:
    """Ranked items matching a keyword, in ranked order: equal to one ("exact") or containing one.

    Containment is plain substring search on the item's text, so a keyword such
    as "CD8+" is taken literally.
    """
    keywords = [str(k) for k in keywords]
    if keyword_match == "exact":
        wanted = set(keywords)
        return [item for item in ranked if item in wanted]
    return [item for item in ranked if any(k in str(item) for k in keywords)]


def _select_items(ranked: list, select_cfg, warnings: list) -> list:
    """Items to draw, by priority: named items, keyword matches, then the first ranked items."""
    items_to_plot = _as_list(select_cfg.items_to_plot)
    if items_to_plot:
        present = set(ranked)
        selected = []
        for entry in items_to_plot:
            entry = str(entry)  # items are named by their text
            if entry in present:
                if entry not in selected:  # a repeat would draw one panel twice and break the grid
                    selected.append(entry)
            else:
                warnings.append(f"item '{entry}' not found in test results.")
        return selected
    selected = []
    keywords = _as_list(select_cfg.target_keywords)
    if keywords:
        selected = _keyword_items(ranked, keywords, select_cfg.keyword_match)
    if not selected:
        selected = ranked[: max(0, int(select_cfg.max_n_items_to_plot))]
    return selected


def _selection_failure(message: str, summary, groups, warnings: list) -> dict:
    return {"error": True, "error_message": message, "df_res": summary, "groups": groups, "warnings": warnings}


def _group_order(groups: pd.Series, ref_group) -> list:
    """The reference group first, then the others in the table's order (a categorical's own order).

    Without an order each panel would list its groups as its rows happen to
    come, and two panels could show the same colours in opposite places.
    """
    present = groups.dropna()
    if isinstance(groups.dtype, pd.CategoricalDtype):
        seen = [g for g in groups.cat.categories if (present == g).any()]
    else:
        seen = list(pd.unique(present))
    return ([ref_group] if ref_group in seen else []) + [g for g in seen if g != ref_group]


@strict_types
def plot_box_with_signif_from_df(
    df: pd.DataFrame,
    *,
    group_col: str = "Group",
    test_cfg: SignifTestConfig = None,
    select_cfg: FeatureSelectConfig = None,
    style: BoxPlotStyle = None,
    ylabel: str = "Value",
    rename_dict: dict = None,
    rename_key: str = "celltype_minor",
    show: bool = True,
    pval_col: str = "pval_adj",
) -> dict[str, Any]:
    """Test every item of a sample x item table between groups and draw the significant ones.

    Parameters
    ----------
    df
        One row per sample; the column ``group_col`` holds the sample's group and
        every other column is an item (numeric).  Not changed.
    group_col
        Name of the group column.
    test_cfg
        ``ref_group`` (None: every group against all other samples) and
        ``pval_cutoff``; an item is significant when its ``pval_col`` value is at
        most the cutoff and its absolute log2 fold change at least 0.1.
    select_cfg
        Which significant items are drawn: ``items_to_plot`` by name; else
        ``target_keywords`` ("exact" equality or substring containment by
        ``keyword_match``); else (or when no keyword matched) the first
        ``max_n_items_to_plot`` significant items.
    style
        Figure style, forwarded to :func:`lumora.figkit.plot_pct_box`.
    ylabel
        y-axis label of the panels.
    rename_dict, rename_key
        Accepted for callers' convenience; they change nothing.
    show
        Also display the figure in the notebook.
    pval_col
        The DEG-table column that decides significance ("pval_adj" or "pval").

    Returns
    -------
    dict
        ``table_summaries`` (comparison key -> table of significant items),
        ``sample_means`` (group column and every significant item),
        ``features_plotted`` (the items drawn; a selected item that cannot get
        a panel is named in ``warnings``), ``warnings``, ``img_base64`` and ``images``.  On an
        expected failure ``error`` and ``error_message`` (with ``df_res``,
        ``groups`` and ``warnings`` when nothing was selected).

    Raises
    ------
    ValueError
        "df is empty." for a missing table or one without rows; the test's own
        errors (an unknown reference group, a non-numeric item) pass unchanged.
    """
    if not test_cfg:
        test_cfg = SignifTestConfig()
    if not select_cfg:
        select_cfg = FeatureSelectConfig()
    if not style:
        style = BoxPlotStyle()
    warnings: list = []

    if df is None or len(df) == 0:
        raise ValueError("df is empty.")
    columns = list(df.columns)
    if group_col not in columns:
        return {"error": True, "error_message": f"'{group_col}' column not found. Available: {columns}"}

    # Items are named by their text: integer cell-type labels are labels like any other.
    if any(not isinstance(c, str) for c in columns if c != group_col):
        df = df.rename(columns={c: str(c) for c in columns if c != group_col})
        columns = list(df.columns)
    groups = df[group_col]
    items = [c for c in columns if c != group_col]
    if not items:
        return {"error": True, "error_message": NO_ITEM_COLUMNS}
    item_table = df[items]

    significant, _ = simple_DEG(
        item_table.T,
        groups,
        ref_condition=test_cfg.ref_group,
        pval_cutoff=test_cfg.pval_cutoff,
        logFC_cutoff=_LOG2FC_CUTOFF,
        test_method="ols",
        corr_method="fdr_bh",
        pval_ref_col=pval_col,
        verbose=False,
    )
    summary = get_deg_summary(significant, col=pval_col)
    ranked = list(summary.index)

    selected = _select_items(ranked, select_cfg, warnings)
    if not selected:
        warnings.append(NO_SIGNIFICANT_ITEMS)
        return _selection_failure(NO_SIGNIFICANT_ITEMS, summary, groups, warnings)
    # An item tested against pooled groups may still lack two groups of two values
    # to draw; the result names what was drawn and what was not.
    drawable = set(panel_items(item_table[selected], groups))
    warnings.extend(_NOT_DRAWN % item for item in selected if item not in drawable)
    selected = [item for item in selected if item in drawable]
    if not selected:
        warnings.append(NO_DRAWABLE_ITEMS)
        return _selection_failure(NO_DRAWABLE_ITEMS, summary, groups, warnings)

    img_base64 = plot_pct_box(
        item_table[selected],
        groups,
        ylabel=ylabel,
        ncols=style.ncols,
        figsize=style.figsize,
        dpi=style.dpi,
        group_order=style.group_order if style.group_order is not None else _group_order(groups, test_cfg.ref_group),
        rename_cells=supp.get_abbreviations_uni(),
        title=style.title,
        title_y_pos=style.title_y_pos,
        title_fs=style.title_fontsize,
        label_fs=style.label_fontsize,
        tick_fs=style.tick_fontsize,
        xtick_rot=style.xtick_rotation,
        xtick_ha=style.xtick_ha,
        annot_ref=style.annot_ref,
        annot_fmt=style.annot_fmt,
        annot_fs=style.annot_fontsize,
        ws_hs=(style.wspace, style.hspace),
        stripplot=style.stripplot,
        stripplot_ms=style.stripplot_markersize,
        cmap=style.cmap,
        show=bool(show),
    )
    return {
        "table_summaries": significant,
        "sample_means": df[[group_col] + ranked],
        "features_plotted": selected,
        "warnings": warnings,
        "img_base64": img_base64,
        "images": img_base64,
    }
