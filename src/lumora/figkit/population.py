"""Cell-type population tables per sample and the stacked population bar plots."""

from __future__ import annotations

from typing import TYPE_CHECKING

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

from lumora import _kernels
from lumora._figure import cjk_fonts
from lumora._kernels import category_codes, count_code_pairs
from lumora._names import _as_list

from ._grid import finish_figure, widen_gaps_for_y_labels
from ._optional import optional
from .samples import get_sample_and_group_from_sample_ext, get_sample_to_group_map

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence

    from anndata import AnnData
    from matplotlib.colors import Colormap

__all__ = ["get_population", "get_population_per_sample", "plot_population", "plot_population_grouped"]


def _is_anndata(obj) -> bool:
    anndata = optional("anndata")
    return anndata is not None and isinstance(obj, anndata.AnnData)


def _population_colors(cmap, n: int) -> np.ndarray:
    # Population i of n takes the colormap at i / n, so a population keeps its
    # colour in every panel and the top end (1.0) is never used.
    if cmap is None:
        cmap = "Spectral"
    return plt.get_cmap(cmap)(np.arange(n) / n)


def get_population(
    args_in: AnnData | pd.Series, cts_in: str | pd.Series, sort_by: Sequence[str] = [], sample_col: str = "sample"
) -> tuple[pd.DataFrame, pd.DataFrame] | tuple[None, None]:
    """Count and percentage tables of the items (cell types) of each sample.

    Parameters
    ----------
    args_in
        The dataset (AnnData), or a series of per-cell sample labels.
    cts_in
        With a dataset: the name of the ``.obs`` column holding each cell's item.
        With a series: a series of per-cell item labels, paired by position.
    sort_by
        Item labels to sort the percentage table by (ascending); labels that
        name no item are ignored.  Without any, both tables are sorted by the
        item with the largest summed percentage.
    sample_col
        The ``.obs`` column holding each cell's sample (dataset input only).

    Returns
    -------
    (count table, percentage table)
        One row per sample, a first column ``Group`` (the condition of the
        sample's first cell; for series input the group part of an extended
        sample label, "-" without one), then one column per item in ascending
        order.  ``(None, None)`` after an "ERROR: " line on unusable input
        (naming the missing ``.obs`` column, when one is missing).

    Cells without a sample or item label (or, for a dataset, a condition) are
    left out of both tables.
    """
    if isinstance(args_in, pd.Series) and isinstance(cts_in, pd.Series):
        sample_labels = args_in.copy(deep=True).to_numpy()
        item_labels = cts_in.copy(deep=True).to_numpy()
        group_map = None
        if len(sample_labels) != len(item_labels):
            raise ValueError(
                f"the sample and item series must have one entry per cell (got {len(sample_labels)} and {len(item_labels)})"
            )
        labelled = ~(pd.isna(sample_labels) | pd.isna(item_labels))
    elif _is_anndata(args_in) and isinstance(cts_in, str):
        obs = args_in.obs
        for column in (sample_col, cts_in, "condition"):
            if column not in obs.columns:
                print("ERROR: %s not in obs columns. " % column)
                return None, None
        columns = [obs[sample_col], obs[cts_in], obs["condition"]]
        if all(isinstance(c.dtype, pd.CategoricalDtype) for c in columns):
            return _population_tables(_counts_by_codes(*columns), sort_by)
        try:
            sample_labels = obs[sample_col].to_numpy()
            item_labels = obs[cts_in].to_numpy()
            conditions = obs["condition"].to_numpy()
            # Unlabelled cells are left out, as a grouping by these columns leaves them out.
            labelled = ~(pd.isna(sample_labels) | pd.isna(item_labels) | pd.isna(conditions))
            group_map = get_sample_to_group_map(sample_labels[labelled], conditions[labelled])
        except Exception:  # noqa: BLE001  (a missing or unusable column is reported by the documented message)
            print("ERROR: %s not in obs columns. " % cts_in)
            return None, None
    else:
        print("ERROR: Invalid input. The 1st argument must be AnnData or pandas.Series. ")
        return None, None
    if not labelled.all():
        sample_labels, item_labels = sample_labels[labelled], item_labels[labelled]

    samples = sorted(pd.unique(sample_labels).tolist())
    items = sorted(pd.unique(item_labels).tolist())
    sample_codes = pd.Index(samples).get_indexer(sample_labels)
    item_codes = pd.Index(items).get_indexer(item_labels)
    counts = np.bincount(sample_codes * len(items) + item_codes, minlength=len(samples) * len(items))
    counts = counts.reshape(len(samples), len(items))
    return _population_tables((counts, samples, items, group_map), sort_by)


def _counts_by_codes(samples, items, conditions):
    """Counts per (sample, item) and each sample's group, from three categorical columns' codes.

    Only the integer codes are read per cell, a block at a time; labels are
    looked up for the categories alone, so an atlas costs no per-cell objects.
    The result is what the label path gives: samples and items sorted among
    those present on fully labelled cells, each sample's group the condition of
    its first such cell.
    """
    s_codes, i_codes, c_codes = (category_codes(c) for c in (samples, items, conditions))
    n_s, n_i = len(samples.cat.categories), len(items.cat.categories)
    n = len(s_codes)
    counts = count_code_pairs(s_codes, i_codes, n_s, n_i, require=(c_codes,))
    first = np.full(n_s, n, dtype=np.int64)
    block = _kernels.CODE_BLOCK  # the counter's block: the same cells at a time
    for start in range(0, n, block):
        cut = slice(start, start + block)
        at = np.flatnonzero((s_codes[cut] >= 0) & (i_codes[cut] >= 0) & (c_codes[cut] >= 0))
        np.minimum.at(first, s_codes[cut][at], at + start)
    s_present = np.flatnonzero(counts.sum(axis=1) > 0)
    i_present = np.flatnonzero(counts.sum(axis=0) > 0)
    s_labels = np.asarray(samples.cat.categories)[s_present].tolist()
    i_labels = np.asarray(items.cat.categories)[i_present].tolist()
    s_order = sorted(range(len(s_labels)), key=s_labels.__getitem__)
    i_order = sorted(range(len(i_labels)), key=i_labels.__getitem__)
    counts = counts[np.ix_(s_present[s_order], i_present[i_order])]
    groups = np.asarray(conditions.cat.categories)[c_codes[first[s_present[s_order]]]].tolist()
    group_map = dict(zip([s_labels[k] for k in s_order], groups, strict=False))
    return counts, [s_labels[k] for k in s_order], [i_labels[k] for k in i_order], group_map


def _population_tables(counted, sort_by):
    counts, samples, items, group_map = counted
    # Counts keep the generic object dtype of a table that is filled cell by cell.
    df_cnt = pd.DataFrame(counts, index=samples, columns=items).astype(object)
    with np.errstate(invalid="ignore", divide="ignore"):
        pct = counts / counts.sum(axis=1, keepdims=True) * 100
    df_pct = pd.DataFrame(pct, index=samples, columns=items).astype(float)

    sort_keys = [key for key in _as_list(sort_by) if key in items]
    if sort_keys:
        df_pct = df_pct.sort_values(by=sort_keys)

    if group_map is None:
        _, groups_cnt = get_sample_and_group_from_sample_ext(df_cnt.index)
        _, groups_pct = get_sample_and_group_from_sample_ext(df_pct.index)
    else:
        groups_cnt = [group_map[s] for s in df_cnt.index]
        groups_pct = [group_map[s] for s in df_pct.index]
    df_cnt.insert(0, "Group", groups_cnt)
    df_pct.insert(0, "Group", groups_pct)

    if not sort_keys:
        largest = df_pct.select_dtypes(["number"]).sum().idxmax()
        df_pct = df_pct.sort_values(by=largest)
        df_cnt = df_cnt.loc[df_pct.index]
    return df_cnt, df_pct


def get_population_per_sample(
    args_in: AnnData | pd.Series, cts_in: str | pd.Series, sort_by: Sequence[str] = [], sample_col: str = "sample"
) -> tuple[pd.DataFrame, pd.DataFrame] | tuple[None, None]:
    """Count and percentage tables of the items (cell types) of each sample; the name the tools call.

    The same as :func:`get_population`.

    Parameters
    ----------
    args_in
        The dataset (AnnData), or a series of per-cell sample labels.
    cts_in
        With a dataset: the name of the ``.obs`` column holding each cell's item.
        With a series: a series of per-cell item labels, paired by position.
    sort_by
        Item labels to sort the percentage table by (ascending); labels that
        name no item are ignored.
    sample_col
        The ``.obs`` column holding each cell's sample (dataset input only).

    Returns
    -------
    (count table, percentage table)
        One row per sample, a first column ``Group`` (the sample's condition),
        then one column per item.  ``(None, None)`` after an "ERROR: " line on
        unusable input (naming the missing ``.obs`` column, when one is missing).
    """
    return get_population(args_in, cts_in, sort_by, sample_col=sample_col)


@cjk_fonts
def plot_population(
    df_pct: pd.DataFrame,
    bar_width: float = 0.6,
    title: str | None = None,
    title_fs: float = 12,
    ylabel: str | None = None,
    label_fs: float = 11,
    tick_fs: float = 10,
    xtick_rot: float = 45,
    xtick_ha: str = "center",
    legend_fs: float = 10,
    legend_loc: str = "center left",
    bbox_to_anchor: tuple[float, float] = (1, 0.5),
    legend_ncol: int = 1,
    cmap: str | Colormap = "Spectral",
    figsize: tuple[float, float] = (5, 3),
    dpi: float = 100,
) -> None:
    """Show one stacked bar chart of a composition table; returns None.

    One bar per row (in row order), one stacked segment per column (bottom to
    top in column order).  A ``Group`` column, as the population tables carry,
    is not drawn.  The figure is shown, not rendered or closed.

    Parameters
    ----------
    df_pct
        Rows x populations table of shares; a ``Group`` column is not drawn.
    bar_width
        Width of each bar, as a fraction of the space of one row.
    title, title_fs
        Figure title (none when None) and its size.
    ylabel, label_fs
        y label, used only when it is text, and its size.
    tick_fs, xtick_rot, xtick_ha
        Tick label size and x tick label rotation and alignment.
    legend_fs, legend_loc, bbox_to_anchor, legend_ncol
        The legend (the populations in column order).
    cmap
        Colormap name or object; population i of n takes the colormap at i / n.
    figsize, dpi
        Size and creation resolution of the figure.

    Returns
    -------
    None
        The figure is shown.
    """
    # The sample groups of a population table are labels, not a population.
    df_pct = df_pct.drop(columns="Group", errors="ignore")
    colors = _population_colors(cmap, df_pct.shape[1])
    fig, ax = plt.subplots(figsize=figsize, dpi=dpi)
    ax = df_pct.plot.bar(ax=ax, stacked=True, rot=xtick_rot, color=colors, width=bar_width)
    ax.legend(list(df_pct.columns), bbox_to_anchor=bbox_to_anchor, loc=legend_loc, fontsize=legend_fs, ncol=legend_ncol)
    plt.setp(ax.get_xticklabels(), fontsize=tick_fs, ha=xtick_ha)
    plt.setp(ax.get_yticklabels(), fontsize=tick_fs)
    ax.set_ylabel(ylabel, fontsize=label_fs)
    ax.set_title(title, fontsize=title_fs)
    plt.show()
    return None


@cjk_fonts
def plot_population_grouped(
    df_pct: pd.DataFrame,
    sample_group_map: Mapping[str, str] | None = None,
    sort_by: Sequence[str] = [],
    bar_width: float = 0.6,
    title: str | None = None,
    title_y_pos: float = 1.1,
    title_fs: float = 14,
    ylabel: str | None = None,
    label_fs: float = 11,
    tick_fs: float = 10,
    xtick_rot: float = 45,
    xtick_ha: str = "center",
    legend_fs: float = 10,
    legend_loc: str = "center left",
    bbox_to_anchor: tuple[float, float] = (1, 0.5),
    legend_ncol: int = 1,
    cmap: str | Colormap | None = "Spectral",
    figsize: tuple[float, float] = (5, 3),
    dpi: float = 100,
    wspace: float = 0.06,
    hspace: float = 0.25,
    show: bool = True,
) -> str:
    """Stacked population bars with one panel per sample group, as base64 PNG text.

    Parameters
    ----------
    df_pct
        Samples x populations table; an optional text column ``Group`` gives each
        sample's group.  The table is not changed.
    sample_group_map
        ``{sample: group}`` used when the table has no ``Group`` column; a sample
        it lacks forms a group of its own.  Without either, the row labels are
        read as extended sample labels ("group sample").
    sort_by
        Population columns ordering the bars inside each group (ascending);
        names that are no population column are ignored.
    title, title_y_pos, title_fs
        Figure title (none when None), its height in figure coordinates and size;
        panel titles (the group labels) use ``title_fs - 2``.
    ylabel, label_fs
        y label of the first panel, used only when it is text.
    tick_fs, xtick_rot, xtick_ha
        Tick label size and x tick label rotation and alignment.
    legend_fs, legend_loc, bbox_to_anchor, legend_ncol
        Legend of the last panel (the populations in column order).
    cmap
        Colormap name or object (None means "Spectral"); population i of n takes
        the colormap at i / n.
    figsize, dpi, wspace, hspace
        Size of the whole figure, its creation resolution (the PNG is always
        rendered at 150 dpi) and the spacing between panels.
    show
        Also show the figure in the notebook.
    bar_width
        Width of each bar, as a fraction of the space of one sample.

    Returns
    -------
    str
        The figure as base64 PNG text.
    """
    df = df_pct.copy(deep=True)
    if "Group" not in df.columns:
        if sample_group_map is not None:
            df["Group"] = [sample_group_map.get(label, label) for label in df.index]
        else:
            samples, groups = get_sample_and_group_from_sample_ext(df.index)
            df = df.set_axis(samples, axis=0)
            df["Group"] = groups

    populations = [c for c in df.columns if c != "Group"]
    colors = _population_colors(cmap, len(populations))

    groups = list(pd.unique(df["Group"]))
    groups.sort()
    counts = df["Group"].value_counts()
    widths = [counts[g] for g in groups]

    fig, axes = plt.subplots(
        nrows=1,
        ncols=len(groups),
        constrained_layout=False,
        gridspec_kw={"width_ratios": widths},
        dpi=dpi,
        squeeze=False,
    )
    axes = axes[0]
    fig.tight_layout()
    if title is not None:
        fig.suptitle(title, x=0.5, y=title_y_pos, fontsize=title_fs, ha="center")
    fig.subplots_adjust(wspace=wspace, hspace=hspace)

    sort_keys = [key for key in _as_list(sort_by) if key in populations]
    for i, group in enumerate(groups):
        rows = df.loc[(df["Group"] == group).to_numpy()].drop(columns="Group")
        if sort_keys:
            rows = rows.sort_values(by=sort_keys)
        ax = rows.plot.bar(width=bar_width, stacked=True, ax=axes[i], figsize=figsize, legend=False, color=colors)
        ax.set_title("%s" % (group,), fontsize=title_fs - 2)
        if i == 0 and isinstance(ylabel, str):
            ax.set_ylabel(ylabel, fontsize=label_fs)
        ax.tick_params(axis="x", labelsize=tick_fs)
        ax.tick_params(axis="y", labelsize=tick_fs)
        plt.setp(ax.get_xticklabels(), rotation=xtick_rot, ha=xtick_ha)
        if i == len(groups) - 1:
            ax.legend(populations, loc=legend_loc, bbox_to_anchor=bbox_to_anchor, fontsize=legend_fs, ncol=legend_ncol)
    # each panel keeps its own y scale and labels, so the gaps must hold them
    widen_gaps_for_y_labels(fig, list(axes), wspace)

    return finish_figure(fig, show)
