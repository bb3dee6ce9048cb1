"""Grid of box plots of a sample x item table over sample groups, with t-test annotations."""

from __future__ import annotations

import re
from typing import TYPE_CHECKING

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

from lumora._draws import RANDOM_STATE, generator
from lumora._figure import cjk_fonts
from lumora._names import _as_list

from ._grid import finish_figure, flat_axes, lift_title_above_panels, remove_unused_cells
from ._optional import require

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence

__all__ = ["plot_pct_box"]


def _sample_groups(df: pd.DataFrame, sg_map):
    """The working table without "Group" and the {row label: group} map, by precedence."""
    if "Group" in list(df.columns):
        # Pairing in row order: a repeated row label takes the later row's group.
        sg_map = dict(zip(df.index, df["Group"], strict=False))
        return df.drop(columns="Group"), sg_map
    if isinstance(sg_map, pd.Series):
        # Read by position: the series lists the groups in the table's row order.
        return df, dict(zip(df.index, sg_map.to_numpy(), strict=False))
    if sg_map is None:
        raise ValueError(
            "plot_pct_box needs the sample groups: give the table a 'Group' column or pass sg_map "
            "(a map from row label to group, or a series of groups in row order)"
        )
    return df, sg_map


def _panel_groups(groups_with_a_value: pd.Series) -> pd.Index:
    """The groups a panel shows: those with two or more samples holding a value."""
    counts = groups_with_a_value.value_counts()
    return counts.index[counts > 1]


def panel_items(df_pct, sg_map=None) -> list:
    """The items of a sample x item table that :func:`plot_pct_box` gives a panel, in column order.

    An item gets a panel when at least two groups have two or more samples with
    a value; ``df_pct`` and ``sg_map`` are read as :func:`plot_pct_box` reads them.
    """
    df, sg_map = _sample_groups(df_pct, sg_map)
    groups = pd.Series([sg_map.get(label, label) for label in df.index], index=df.index)
    return [item for item in df.columns if len(_panel_groups(groups[df[item].notnull().to_numpy()])) >= 2]


def _test_pairs(groups: list, annot_ref) -> list:
    """Pairs to test: against the reference when it is among the groups, else every pair."""
    if annot_ref is not None and annot_ref in groups:
        return [(annot_ref, g) for g in groups if g != annot_ref]
    return [(groups[k], groups[j]) for k in range(len(groups)) for j in range(k)]


def _panel_title(item, rename_cells) -> str:
    """``item`` with each name of ``rename_cells`` replaced where it stands as whole words.

    A name inside a longer word is left alone, so "CD8+ T cells" does not become
    "CD8Ts" through "CD8+ T cell", nor "Neuronal cells" "Neuroal cells" through "Neuron".
    """
    title = str(item)
    if isinstance(rename_cells, dict):
        for old, new in rename_cells.items():
            title = re.sub(r"(?<!\w)" + re.escape(old) + r"(?!\w)", lambda _m, new=new: new, title)
    return title


def _strip_points(sns, ax, rows, item, order, size, jitter, rng) -> None:
    """Seaborn's strip of points per group, jittered from ``rng``.

    seaborn jitters from numpy's global generator; the points are drawn
    unjittered and spread here instead, by the same rule (a group of one point
    stays in place).  seaborn still draws its zero jitter from that generator,
    whose state is put back after it.
    """
    before = len(ax.collections)
    state = np.random.get_state()
    try:
        sns.stripplot(x="Group", y=item, data=rows, color="black", order=order, size=size, jitter=False, ax=ax)
    finally:
        np.random.set_state(state)
    if jitter is False or jitter is None:
        return
    half = 0.1 if jitter is True else float(jitter)
    for points in ax.collections[before:]:
        xy = np.asarray(points.get_offsets(), dtype=float)
        if xy.shape[0] > 1:
            xy[:, 0] += rng.uniform(-half, half, size=xy.shape[0])
            points.set_offsets(xy)


@cjk_fonts
def plot_pct_box(
    df_pct: pd.DataFrame,
    sg_map: Mapping | pd.Series | None = None,
    ncols: int = 3,
    figsize: tuple[float, float] | None = None,
    dpi: float = 100,
    title: str | None = None,
    title_y_pos: float = 1.05,
    title_fs: float = 14,
    rename_cells: dict[str, str] | None = None,
    label_fs: float = 11,
    tick_fs: float = 10,
    xtick_rot: float = 0,
    xtick_ha: str = "center",
    group_order: Sequence[str] | None = None,
    annot: bool = True,
    annot_ref: str | None = None,
    annot_fmt: str = "simple",
    annot_fs: float = 10,
    ws_hs: tuple[float, float] = (0.3, 0.3),
    ylabel: str | None = None,
    cmap: str | Sequence | dict = "tab10",
    stripplot: bool = True,
    stripplot_ms: float = 5,
    stripplot_jitter: bool | float = True,
    equal_var: bool = False,
    show: bool = True,
    random_state: int | np.random.Generator = RANDOM_STATE,
) -> str:
    """One box panel per item of a sample x item table, comparing the sample groups.

    An item is drawn only when at least two groups have two or more samples with
    a value; drawn panels fill the grid cell by cell, with no gap for skipped
    items, and unused cells are removed.

    Parameters
    ----------
    df_pct
        One row per sample, one column per item; an optional column "Group" holds
        each sample's group.  "--" in an item name becomes a line break.  The
        table is not changed.
    sg_map
        Used when the table has no "Group" column: a map from row label to group
        (a sample it lacks forms a group of its own) or a series of groups read
        by position in row order.
    ncols, figsize, dpi
        Grid columns, size of ONE panel in inches (default 3 x 3) and the
        figure's creation resolution (the PNG is always rendered at 150 dpi).
    title, title_y_pos, title_fs
        Figure title (none when None), its height and size; panel titles use
        ``title_fs - 2``.
    rename_cells
        ``{text: replacement}`` applied in key order to every panel title.
    label_fs, tick_fs, xtick_rot, xtick_ha, ylabel
        Axis labels ("Condition" under the bottom row, ``ylabel`` in the first
        column) and tick labels.
    group_order
        Order of the groups on the x axis; names that are no group are ignored.
    annot, annot_ref, annot_fmt, annot_fs, equal_var
        t-test annotations (Welch's unless ``equal_var``, two-sided, missing
        values omitted): against ``annot_ref`` when it is a group of the panel,
        else between every pair of groups; pairs with a group left out of
        ``group_order`` are not tested.
    ws_hs
        (wspace, hspace) between panels.
    cmap
        Palette of the boxes; each group keeps one colour in every panel.
    stripplot, stripplot_ms, stripplot_jitter
        Black points per sample over the boxes, spread sideways by a uniform
        jitter (``True``: 0.1 of a box's slot each side; a number: that much).
    random_state
        Seed of the jitter (an int, or a ``numpy.random.Generator``): the same
        call draws the same figure; numpy's global generator is left alone.
    show
        Also show the figure in the notebook.

    Returns
    -------
    str
        The figure as base64 PNG text.

    Raises
    ------
    ValueError
        When the table has no "Group" column and ``sg_map`` is None.
    ImportError
        When seaborn (or, with ``annot``, statannotations) is not installed.
    """
    title2_fs = title_fs - 2
    df = df_pct.copy(deep=True)
    df, sg_map = _sample_groups(df, sg_map)
    sns = require("sns")
    Annotator = require("Annotator") if annot else None

    # Item labels are drawn as text: integer cell-type labels are as good as names.
    df = df.rename(columns={name: str(name).replace("--", "\n") for name in df.columns})
    nc = ncols
    nr = int(np.ceil(df.shape[1] / nc))
    panel_w, panel_h = (3, 3) if figsize is None else (figsize[0], figsize[1])
    ws, hs = ws_hs

    fig, axes = plt.subplots(
        figsize=(panel_w * nc, panel_h * nr), dpi=dpi, nrows=nr, ncols=nc, constrained_layout=False
    )
    fig.tight_layout()
    if title is not None:
        fig.suptitle("%s" % (title,), x=0.5, y=title_y_pos, fontsize=title_fs, ha="center")
    fig.subplots_adjust(left=None, bottom=None, right=None, top=None, wspace=ws, hspace=hs)
    axes_flat = flat_axes(axes)

    items = list(df.columns)
    df["Group"] = [sg_map.get(label, label) for label in df.index]

    order_all = None
    if group_order is not None:
        table_groups = list(pd.unique(df["Group"]))
        order_all = [g for g in _as_list(group_order) if g in table_groups]
        if not order_all:
            # No listed name is a group: the drawing package's own order applies.
            order_all = None

    # One colour per group for the whole figure: a panel that lacks a group
    # must not hand that group's colour to the next one.
    figure_groups = list(dict.fromkeys((order_all or []) + list(pd.unique(df["Group"]))))
    colours = (
        cmap
        if isinstance(cmap, dict)
        else dict(zip(figure_groups, sns.color_palette(cmap, len(figure_groups)), strict=False))
    )

    rng = generator(random_state)
    cnt = 0
    for item in items:
        present = df[item].notnull()
        group_sel = _panel_groups(df.loc[present, "Group"])
        if len(group_sel) < 2:
            continue
        rows = df.loc[present & df["Group"].isin(group_sel)]
        groups = list(pd.unique(rows["Group"]))
        pairs = _test_pairs(groups, annot_ref)

        # without an order given, the figure's own order: seaborn's would follow each panel's rows
        order = order_all if order_all is not None else [g for g in figure_groups if g in groups]
        if annot and order_all is not None:
            # A pair naming a group that the order leaves out cannot be placed.
            pairs = [p for p in pairs if p[0] in order and p[1] in order]
            if pairs:
                # The annotator needs every ordered group among the panel's rows.
                order = [g for g in order if g in groups]

        ax = axes_flat[cnt]
        ax = sns.boxplot(data=rows, x="Group", y=item, order=order, hue="Group", palette=colours, ax=ax)
        if stripplot:
            _strip_points(sns, ax, rows, item, order, stripplot_ms, stripplot_jitter, rng)
        if cnt % nc == 0:
            ax.set_ylabel(ylabel, fontsize=label_fs)
        else:
            ax.set_ylabel(None)
        if cnt >= nc * (nr - 1):
            ax.set_xlabel("Condition", fontsize=label_fs)
        else:
            ax.set_xlabel(None)
        ax.set_title(_panel_title(item, rename_cells), fontsize=title2_fs)
        ax.tick_params(axis="x", labelsize=tick_fs, labelrotation=xtick_rot)
        plt.setp(ax.get_xticklabels(), ha=xtick_ha)
        ax.tick_params(axis="y", labelsize=tick_fs)

        if annot and pairs:
            annotator = Annotator(ax, pairs=pairs, data=rows, x="Group", y=item, order=order)
            annotator.configure(
                test="t-test_ind",
                text_format=annot_fmt,
                loc="inside",
                verbose=False,
                show_test_name=False,
                fontsize=annot_fs,
            )
            annotator.apply_test(equal_var=equal_var, nan_policy="omit", alternative="two-sided")
            annotator.annotate()
        cnt += 1

    remove_unused_cells(fig, axes_flat, cnt)
    if fig._suptitle is not None:
        lift_title_above_panels(fig, fig._suptitle)
    return finish_figure(fig, show)
