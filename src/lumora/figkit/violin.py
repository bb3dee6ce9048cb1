"""Grid of violin plots, one panel per gene, over the groups of a column."""

from __future__ import annotations

import numbers
from typing import TYPE_CHECKING, NamedTuple

import matplotlib.pyplot as plt
import numpy as np

from lumora._figure import cjk_fonts
from lumora._names import _as_list, _as_list_or_none

from ._grid import finish_figure, flat_axes, lift_title_above_panels, remove_unused_cells
from ._optional import require

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence

    import pandas as pd

__all__ = ["plot_violin", "plot_violin_binned", "ViolinBins"]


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
    df: pd.DataFrame,
    genes_lst: Sequence[str],
    group_col: str = "group",
    scale: str = "width",
    group_order: Sequence[str] | None = None,
    inner: str | None = "box",
    width: float = 0.9,
    linewidth: float = 0.3,
    bw: str | float = "scott",
    figsize: tuple[float, float] = (3, 2),
    dpi: float = 100,
    text_fs: float = 10,
    title: str | None = "Title",
    title_fs: float = 14,
    title_y_pos: float = 1,
    label_fs: float = 11,
    tick_fs: float = 10,
    xtick_rot: float = 0,
    xtick_ha: str = "center",
    ncols: int = 2,
    wspace: float = 0.15,
    hspace: float = 0.4,
    ylim: list[float] | list[list[float]] | None = None,
    ylabel: str | None = None,
    cmap: str | Sequence | Mapping = "tab10",
    show: bool = True,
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

    def draw(ax, gene):
        sns.violinplot(
            x=group_col,
            y=gene,
            data=df,
            density_norm=scale,
            linewidth=linewidth,
            hue=group_col,
            palette=cmap,
            order=group_order,
            width=width,
            inner=inner,
            bw_method=bw,
            ax=ax,
        )

    return _violin_grid(
        draw,
        genes_lst,
        figsize=figsize,
        dpi=dpi,
        title=title,
        title_fs=title_fs,
        title_y_pos=title_y_pos,
        label_fs=label_fs,
        tick_fs=tick_fs,
        xtick_rot=xtick_rot,
        xtick_ha=xtick_ha,
        ncols=ncols,
        wspace=wspace,
        hspace=hspace,
        ylim=ylim,
        ylabel=ylabel,
        show=show,
    )


def _violin_grid(
    draw,
    genes_lst,
    *,
    figsize,
    dpi,
    title,
    title_fs,
    title_y_pos,
    label_fs,
    tick_fs,
    xtick_rot,
    xtick_ha,
    ncols,
    wspace,
    hspace,
    ylim,
    ylabel,
    show,
) -> str:
    """The panel grid, titles and labels of a violin figure; ``draw(ax, gene)`` draws one panel's violins."""
    n = len(genes_lst)
    nr = int(np.ceil(n / ncols))
    nc = int(ncols)

    fig, axes = plt.subplots(
        figsize=(figsize[0] * nc, figsize[1] * nr),
        nrows=nr,
        ncols=nc,
        gridspec_kw={"width_ratios": [1] * nc},
        dpi=dpi,
    )
    fig.tight_layout()
    if title is not None:
        fig.suptitle(title, x=0.5, y=title_y_pos, fontsize=title_fs, ha="center")
    fig.subplots_adjust(left=0.05, bottom=0.05, right=0.95, top=0.95, wspace=wspace, hspace=hspace)
    axes_flat = flat_axes(axes)

    for j, gene in enumerate(genes_lst):
        ax = axes_flat[j]
        draw(ax, gene)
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


class ViolinBins(NamedTuple):
    """Per gene and group, a histogram of the values over fixed bins: what a violin of many cells is drawn from.

    ``counts`` is genes x groups x bins; ``edges`` the bins' edges (bins + 1),
    the same for every gene; ``genes`` and ``groups`` name the first two axes;
    ``non_finite`` counts, per gene, the NaN and infinite values left out of
    the histograms (seaborn leaves them out of its violins too).
    """

    counts: np.ndarray
    edges: np.ndarray
    genes: list
    groups: list
    non_finite: np.ndarray | None = None


def _binned_percentiles(hist, centres, qs):
    """Percentiles of the values a histogram holds, interpolated as numpy's linear ones, values at bin centres."""
    cum = np.cumsum(hist)
    n = int(cum[-1])
    out = []
    for q in qs:
        at = (n - 1) * q
        below = int(np.floor(at))
        # the k-th smallest value (from 0) lies in the first bin holding more than k values
        a, b = (float(centres[np.searchsorted(cum, k, side="right")]) for k in (below, min(below + 1, n - 1)))
        out.append(a + (at - below) * (b - a))
    return out


def _binned_violin_shape(hist, edges, bw):
    """(values, density, n, quartiles, whiskers) of one group's histogram.

    The density is a Gaussian kernel density, cut two bandwidths beyond the extreme bins as seaborn cuts
    its violins.
    """
    from scipy.ndimage import gaussian_filter1d

    n = float(hist.sum())
    centres = (edges[:-1] + edges[1:]) / 2
    step = float(edges[1] - edges[0])
    filled = np.flatnonzero(hist)
    lo, hi = centres[filled[0]], centres[filled[-1]]
    mean = float((hist * centres).sum() / n)
    sd = float(np.sqrt(max((hist * (centres - mean) ** 2).sum() / max(n - 1, 1), 0.0)))
    factor = (
        float(bw) if isinstance(bw, numbers.Number) else (n ** (-1 / 5) if bw == "scott" else (n * 3 / 4) ** (-1 / 5))
    )
    bandwidth = max(sd * factor, step)
    sigma = bandwidth / step
    pad = int(np.ceil(2 * sigma)) + 1
    padded = np.concatenate([np.zeros(pad), hist.astype(np.float64), np.zeros(pad)])
    grid = np.concatenate(
        [centres[0] - step * np.arange(pad, 0, -1), centres, centres[-1] + step * np.arange(1, pad + 1)]
    )
    density = gaussian_filter1d(padded, sigma, mode="constant") / (n * step)
    keep = (grid >= lo - 2 * bandwidth) & (grid <= hi + 2 * bandwidth)
    q1, q2, q3 = _binned_percentiles(hist, centres, (0.25, 0.5, 0.75))
    # matplotlib's box statistics, as seaborn draws them: whiskers at the most extreme values within 1.5 IQR
    iqr = q3 - q1
    inside = centres[filled]
    low_w = float(inside[inside >= q1 - 1.5 * iqr].min())
    high_w = float(inside[inside <= q3 + 1.5 * iqr].max())
    return grid[keep], density[keep], n, (q1, q2, q3), (low_w, high_w)


# seaborn's default fill saturation for violins, boxes and bars
_SEABORN_SATURATION = 0.75


def _seaborn_violin_colours(sns, cmap, n: int):
    """The fill colours and the line colour seaborn gives ``n`` violins coloured by ``cmap``.

    The palette desaturated to seaborn's default; lines grey at 0.6 of the lightest fill's lightness.
    """
    import colorsys

    fills = [sns.utils.desaturate(c, _SEABORN_SATURATION) for c in sns.color_palette(cmap, n)]
    lum = min((colorsys.rgb_to_hls(*c)[1] for c in fills), default=0.25 / 0.6) * 0.6
    return fills, (lum, lum, lum)


@cjk_fonts
def plot_violin_binned(
    bins: ViolinBins,
    genes_lst=None,
    group_col="group",
    scale="width",
    group_order=None,
    inner="box",
    width=0.9,
    linewidth=0.3,
    bw="scott",
    figsize=(3, 2),
    dpi=100,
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
    """:func:`plot_violin` drawn from per-group histograms (:class:`ViolinBins`) rather than every value.

    Each violin is a Gaussian kernel density of its histogram (the bandwidth
    from ``bw`` and the binned standard deviation, as seaborn's ``bw_method``),
    cut two bandwidths past the extreme values; ``inner="box"`` draws the
    quartiles and 1.5 IQR whiskers read from the histogram.  Memory is the
    histograms', whatever the number of cells; values are exact to a bin.
    """
    sns = require("sns")
    genes_lst = list(bins.genes) if genes_lst is None else _as_list(genes_lst)
    order = list(bins.groups) if group_order is None else [g for g in _as_list(group_order) if g in bins.groups]
    colours, line_colour = _seaborn_violin_colours(sns, cmap, len(order))
    gene_at = {g: i for i, g in enumerate(bins.genes)}
    group_at = {g: i for i, g in enumerate(bins.groups)}

    def draw(ax, gene):
        shapes = []
        for group in order:
            hist = bins.counts[gene_at[gene], group_at[group]]
            shapes.append(_binned_violin_shape(hist, bins.edges, bw) if hist.sum() else None)
        peak = max((s[1].max() for s in shapes if s is not None), default=1.0)
        most = max((s[2] for s in shapes if s is not None), default=1.0)
        for x, (shape, colour) in enumerate(zip(shapes, colours, strict=False)):
            if shape is None:
                continue
            values, density, n, (q1, q2, q3), (lo_w, hi_w) = shape
            if scale == "width":
                half = density / density.max() * width / 2
            elif scale == "count":
                half = density / density.max() * (n / most) * width / 2
            else:  # area: every violin's density on one scale
                half = density / peak * width / 2
            ax.fill_betweenx(values, x - half, x + half, facecolor=colour, edgecolor=line_colour, linewidth=linewidth)
            if inner == "box":
                # seaborn's proportions: a box four line widths wide, whiskers a third of that
                ax.plot([x, x], [lo_w, hi_w], color=line_colour, linewidth=linewidth * 4 / 3, solid_capstyle="butt")
                ax.plot([x, x], [q1, q3], color=line_colour, linewidth=linewidth * 4, solid_capstyle="butt")
                ax.scatter([x], [q2], s=(linewidth * 4) ** 2, color="white", zorder=3)
        ax.set_xticks(range(len(order)), [str(g) for g in order])
        ax.set_xlim(-0.5, len(order) - 0.5)
        ax.set_xlabel(group_col)
        ax.set_ylabel(gene)

    return _violin_grid(
        draw,
        genes_lst,
        figsize=figsize,
        dpi=dpi,
        title=title,
        title_fs=title_fs,
        title_y_pos=title_y_pos,
        label_fs=label_fs,
        tick_fs=tick_fs,
        xtick_rot=xtick_rot,
        xtick_ha=xtick_ha,
        ncols=ncols,
        wspace=wspace,
        hspace=hspace,
        ylim=ylim,
        ylabel=ylabel,
        show=show,
    )
