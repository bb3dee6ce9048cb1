"""Grid of violin plots, one panel per gene, over the groups of a column."""

from __future__ import annotations

import numbers

import matplotlib.pyplot as plt
import numpy as np

from .._figure import cjk_fonts
from .._names import _as_list, _as_list_or_none
from ._grid import finish_figure, flat_axes, lift_title_above_panels, remove_unused_cells
from ._optional import require

__all__ = ["plot_violin"]


def _apply_ylim(ax, ylim, j: int) -> None:
    # One range for all panels when the list starts with a number, a range per
    # panel when it starts with a list; anything else keeps the drawn ranges.
    if not isinstance(ylim, list):
        return
    first = ylim[0]
    if isinstance(first, numbers.Number):
        ax.set_ylim(ylim)
    elif isinstance(first, list) and len(ylim) > j:
        ax.set_ylim(ylim[j])


@cjk_fonts
def plot_violin(
    df,
    genes_lst,
    group_col="group",
    scale="width",
    group_order=None,
    inner="box",
    width=0.9,
    linewidth=0.3,
    bw="scott",
    figsize=(3, 2),
    dpi=100,
    text_fs=10,
    title="Title",
    title_fs=14,
    title_y_pos=1,
    label_fs=11,
    tick_fs=10,
    xtick_rot=0,
    xtick_ha="center",
    ncols=2,
    wspace=0.15,
    hspace=0.4,
    ylim=None,
    ylabel=None,
    cmap="tab10",
    show=True,
) -> str:
    """One violin panel per gene over the groups of ``group_col``, as base64 PNG text.

    Parameters
    ----------
    df
        One row per observation, a numeric column per gene and the group column.
    genes_lst
        The genes to draw, in row-major panel order.
    group_col, group_order, cmap
        x and hue of every violin, the order of the groups and the palette.
    scale, inner, width, linewidth, bw
        Passed to seaborn as ``density_norm``, ``inner``, ``width``, ``linewidth``
        and ``bw_method``.
    figsize, dpi
        Size of ONE panel in inches and the figure's creation resolution (the
        PNG is always rendered at 150 dpi).
    text_fs
        Accepted for compatibility; it has no effect.
    title, title_fs, title_y_pos
        Figure title (none when None), its size and height.
    label_fs, tick_fs, xtick_rot, xtick_ha
        Axis label size (panel titles use ``label_fs + 1``), tick label size,
        and the rotation and alignment of the bottom row's x tick labels.
    ncols, wspace, hspace
        Grid columns and the spacing between panels.
    ylim
        None, a list ``[bottom, top]`` for every panel, or a list of such lists,
        one per panel.
    ylabel
        y label of the first column, used when it is text.
    show
        Also show the figure in the notebook.

    Returns
    -------
    str
        The figure as base64 PNG text.
    """
    sns = require("sns")
    genes_lst, group_order = _as_list(genes_lst), _as_list_or_none(group_order)
    n = len(genes_lst)
    nr = int(np.ceil(n / ncols))
    nc = int(ncols)

    fig, axes = plt.subplots(
        figsize=(figsize[0] * nc, figsize[1] * nr), nrows=nr, ncols=nc, gridspec_kw={"width_ratios": [1] * nc},
        dpi=dpi,
    )
    fig.tight_layout()
    if title is not None:
        fig.suptitle(title, x=0.5, y=title_y_pos, fontsize=title_fs, ha="center")
    fig.subplots_adjust(left=0.05, bottom=0.05, right=0.95, top=0.95, wspace=wspace, hspace=hspace)
    axes_flat = flat_axes(axes)

    for j, gene in enumerate(genes_lst):
        ax = axes_flat[j]
        sns.violinplot(
            x=group_col, y=gene, data=df, density_norm=scale, linewidth=linewidth, hue=group_col, palette=cmap,
            order=group_order, width=width, inner=inner, bw_method=bw, ax=ax,
        )
        _apply_ylim(ax, ylim, j)
        ax.set_title(str(gene), fontsize=label_fs + 1)

        if j % nc == 0:
            if isinstance(ylabel, str):
                ax.set_ylabel(ylabel, fontsize=label_fs)
        else:
            ax.set_ylabel(None)

        bottom_row = j >= nc * (nr - 1)
        if bottom_row:
            ax.set_xlabel("Condition", fontsize=label_fs)
            ax.tick_params(axis="x", labelsize=tick_fs)
            for label in ax.get_xticklabels():
                label.set_rotation(xtick_rot)
                label.set_ha(xtick_ha)
        else:
            ax.set_xlabel(None)
            ax.set_xticks([])
        ax.tick_params(axis="y", labelsize=tick_fs)

    remove_unused_cells(fig, axes_flat, n)
    if title is not None:
        lift_title_above_panels(fig, fig._suptitle)
    return finish_figure(fig, show)
