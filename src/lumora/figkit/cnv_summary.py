"""Plots of detected copy-number gain regions: the per-sample summary and the profile around one region."""

from __future__ import annotations

from typing import TYPE_CHECKING

import matplotlib as mpl
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

from lumora._figure import cjk_fonts

from ._grid import finish_figure
from ._optional import require
from .cnv_markers import get_amp_regions_for_known_markers, known_marker_list

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence
    from typing import Any

    from anndata import AnnData
    from matplotlib.axes import Axes
    from matplotlib.colors import Colormap

__all__ = ["plot_cnv_hit", "plot_cnv_stat", "get_col_colors"]


def get_col_colors(n: int, cmap_name: str = "tab10") -> list[str]:
    """``n`` colours of the colour map ``cmap_name`` as "#rrggbb" texts, in map order.

    Parameters
    ----------
    n
        Number of colours.
    cmap_name
        Name of a matplotlib colour map.

    Returns
    -------
    list of str
        The colours as "#rrggbb" texts.
    """
    cmap = mpl.colormaps[cmap_name].resampled(n)
    return [mpl.colors.to_hex(cmap(i), keep_alpha=False) for i in range(n)]


def _score_table(cna_info, adata, markers, verbose):
    """The samples x regions score table and the label map of the known-marker annotation.

    With a result map and a dataset, the table's columns are relabelled in place
    through the label map, so the caller's result carries the annotated labels.
    """
    if isinstance(cna_info, pd.DataFrame):
        return cna_info, None
    table = spots = None
    if isinstance(cna_info, dict) and "cnv_peaks_pos" in cna_info:
        table = cna_info["cnv_peaks_pos"]
        spots = cna_info.get("spots")
    if table is None:
        raise TypeError(
            "cna_info must be a table of gain scores (samples x regions) or a gain-region result "
            f"holding 'cnv_peaks_pos'; got {type(cna_info).__name__}"
        )
    rngs_dct = None
    if adata is not None and spots is not None:
        rngs_dct = get_amp_regions_for_known_markers(adata, spots, markers, verbose=verbose)
        # the caller's table takes the names, as an in-place rename gave them (its keyword is going in pandas 4)
        table.columns = table.rename(columns=rngs_dct).columns
    return table, rngs_dct


def _colour_range(table, vmax):
    """(vmin, vmax) of the heatmap: spread over the positive scores, not over 0 to a fixed 1."""
    values = table.to_numpy(dtype=float)
    positive = values[np.isfinite(values) & (values > 0)]
    top = float(positive.max()) if vmax is None else float(vmax)
    low = float(positive.min())
    if not low < top:
        return 0.0, top
    return max(0.0, low - 0.25 * (top - low)), top


# Greys a zero ("not carried") may take, in order of preference: the first that no gain's
# colour comes near is used, so that zero never reads as the weakest gain, whatever the map.
_NEUTRALS = ("#e0e0e0", "#ffffff", "#a6a6a6", "#595959")
_NEUTRAL_DISTANCE = 0.25  # in RGB on 0 .. 1


def _colour_map(cmap):
    """The colour map the heatmap draws with: seaborn's own default for None, a list of colours as a map."""
    if cmap is None:
        cmap = "rocket"  # what seaborn picks for data without a centre
    if isinstance(cmap, str):
        return mpl.colormaps[cmap]
    if isinstance(cmap, mpl.colors.Colormap):
        return cmap
    return mpl.colors.ListedColormap(list(cmap))


def _neutral_colour(cmap, vmin, vmax, gains) -> str:
    """A grey for the cells without a gain, away from every colour the ``gains`` take on the scale."""
    norm = mpl.colors.Normalize(vmin=vmin, vmax=vmax, clip=True)
    drawn = np.asarray(cmap(norm(np.linspace(np.min(gains), np.max(gains), 64))))[:, :3]
    best, best_gap = _NEUTRALS[0], -1.0
    for name in _NEUTRALS:
        gap = float(np.min(np.linalg.norm(drawn - np.asarray(mpl.colors.to_rgb(name)), axis=1)))
        if gap >= _NEUTRAL_DISTANCE:
            return name
        if gap > best_gap:
            best, best_gap = name, gap
    return best


def _add_colour_bar(fig, ax_map, tick_fs, label_fs):
    """A horizontal colour bar under the heatmap and its sample names, labelled, with at least three ticks.

    It is at least 1.2 inches wide, reaching left from the heatmap's right
    edge (the side of the bar panel's labels stays clear), so a map of one or
    two samples still has room for its tick labels.
    """
    renderer = fig.canvas.get_renderer()
    to_fig = fig.transFigure.inverted()
    under = to_fig.transform(ax_map.get_tightbbox(renderer).p0)[1]
    map_box = ax_map.get_position()
    fig_w, fig_h = fig.get_size_inches()
    width = max(map_box.width, 1.2 / fig_w)
    bar_h, gap = 0.08 / fig_h, 0.08 / fig_h
    cax = fig.add_axes([map_box.x1 - width, under - gap - bar_h, width, bar_h])
    bar = fig.colorbar(ax_map.collections[0], cax=cax, orientation="horizontal")
    cax.tick_params(labelsize=tick_fs)
    bar.locator = mpl.ticker.MaxNLocator(nbins=4, min_n_ticks=3)
    bar.update_ticks()
    bar.set_label("Gain score", fontsize=label_fs)


def _fit_bar_values(fig, ax_bar, values, freq):
    """Widen the bar panel's x range until every value label ends inside the panel."""
    renderer = fig.canvas.get_renderer()
    panel = ax_bar.get_window_extent(renderer)
    need = max((t.get_window_extent(renderer).width for t in values), default=0.0) + 2.0
    room = panel.width - need
    xmax = ax_bar.get_xlim()[1]
    if room <= 0:
        return
    wanted = float(np.max(freq)) * panel.width / room if len(freq) else 0.0
    if wanted > xmax:
        ax_bar.set_xlim([0, wanted])


@cjk_fonts
def plot_cnv_hit(
    cna_info: pd.DataFrame | dict[str, Any],
    adata: AnnData | None = None,
    title: str | None = None,
    title_fs: float = 13,
    label_fs: float = 12,
    tick_fs: float = 10,
    wspace: float = 0.1,
    dpi: float = 100,
    ylabel: str = "Genomic region",
    bin_size: float = 0.22,
    cmap: str | Colormap | None = None,
    vmax: float | None = None,
    known_cna_markers: Sequence[str] | None = None,
    verbose: bool = False,
    show: bool = True,
) -> tuple[str, dict[str, str] | None]:
    """Gain scores of every region in every sample, beside the share of samples carrying each gain.

    Parameters
    ----------
    cna_info
        A samples x regions table of gain scores (> 0: the sample carries the
        gain), or a gain-region result map holding it as "cnv_peaks_pos" (and
        the regions' spots as "spots").
    adata
        The dataset; with a result map its regions are labelled with the known
        CNA markers they hold, and the result's table is relabelled in place.
    known_cna_markers
        Further marker genes, used when given as a list.
    title, title_fs, label_fs, tick_fs, ylabel
        The figure's title (none when None) and the sizes of the title, the axis
        labels and the tick labels; ``ylabel`` names the regions' axis.
    wspace, dpi
        Spacing between the heatmap and the bars, and the figure's creation
        resolution (the PNG is rendered at 150 dpi).
    cmap
        Colour map of the scores; None takes the library's default.
    verbose
        Print what the marker annotation of the regions finds.
    show
        Also show the figure in the notebook.
    bin_size
        Inches of height per region with a positive total (1.2 x as much heatmap
        width per sample).
    vmax
        Upper end of the colour scale; None takes the highest score. The lower
        end sits a little below the lowest positive score, so the colours tell
        the scores apart.  A sample without the gain (a score of 0 or less) is
        drawn in a neutral grey that no gain's colour comes near, in any map.

    Returns
    -------
    (base64 PNG text, label map or None)
        The label map is the annotation's (region -> label with markers), None
        without a dataset, a result map or its "spots".

    Raises
    ------
    ValueError
        When no region has a positive total score (nothing to size the figure
        by), or ``bin_size`` is not positive; before any figure exists.
    """
    sns = require("sns")

    markers = known_marker_list(known_cna_markers)
    table, rngs_dct = _score_table(cna_info, adata, markers, verbose)

    n_samples = table.shape[0]
    n_gain = int((table.sum(axis=0) > 0).sum())
    if n_gain == 0:
        raise ValueError("no gain region has a positive total score: there is nothing to summarise")
    if not bin_size > 0:
        raise ValueError(f"bin_size must be positive, got {bin_size!r}")
    w0 = bin_size * n_samples * 1.2
    h = bin_size * n_gain
    # The gap between the panels is fixed in inches, so neither panel shrinks
    # below its nominal width when there are few samples (a shrunken bar panel
    # pushed its value labels into the region labels).
    gap = wspace * 10 * bin_size
    width = w0 + 1.2 + gap

    fig, (ax_map, ax_bar) = plt.subplots(
        nrows=1,
        ncols=2,
        constrained_layout=False,
        dpi=dpi,
        gridspec_kw={"width_ratios": [w0, 1.2]},
        figsize=(width, h),
    )
    if title is not None:
        fig.suptitle(title, x=0.5, y=1 + 0.05 * (25 / n_gain), ha="center", fontsize=title_fs)
    plt.subplots_adjust(left=0, bottom=0, right=1, top=1, wspace=gap / ((w0 + 1.2) / 2), hspace=wspace)

    vmin, vmax = _colour_range(table, vmax)
    colours = _colour_map(cmap)
    data = table.T
    values = data.to_numpy(dtype=float)
    carried = values > 0
    # A score of 0 or less (or none) is "not carried": clipped into the map it took the map's
    # low end, next to the weakest gains, so such cells get a neutral grey of their own.
    sns.heatmap(
        data,
        mask=~carried,
        annot=True,
        fmt=".1f",
        annot_kws={"size": 8},
        linewidth=0.5,
        vmin=vmin,
        vmax=vmax,
        yticklabels=False,
        cmap=colours,
        ax=ax_map,
        cbar=False,
    )
    if not carried.all():
        neutral = mpl.colors.ListedColormap([_neutral_colour(colours, vmin, vmax, values[carried])])
        sns.heatmap(
            pd.DataFrame(0.0, index=data.index, columns=data.columns),
            mask=carried,
            annot=values,
            fmt=".1f",
            annot_kws={"size": 8},
            linewidth=0.5,
            vmin=0,
            vmax=1,
            yticklabels=False,
            cmap=neutral,
            ax=ax_map,
            cbar=False,
        )
    ax_map.tick_params(axis="both", labelsize=tick_fs)
    ax_map.set_ylabel(ylabel, fontsize=label_fs)
    _add_colour_bar(fig, ax_map, tick_fs, label_fs)

    # Last region first, so that barh puts the first region at the top, level
    # with the heatmap's first row.
    freq = (table[table.columns[::-1]] > 0).mean()
    freq.plot.barh(ax=ax_bar)
    ax_bar.grid()
    ax_bar.set_axisbelow(True)
    ax_bar.set_xlabel("Frequency", fontsize=label_fs)
    ticks = [k / 5 for k in range(6)]
    ax_bar.set_xticks(ticks)
    ax_bar.set_xticklabels(ticks, rotation=90, fontsize=tick_fs)
    ax_bar.tick_params(axis="y", labelsize=tick_fs)
    ax_bar.yaxis.tick_right()
    ax_bar.set_xlim([0, np.round(freq.max() + 0.4, 1)])
    values = ax_bar.bar_label(
        ax_bar.containers[0],
        labels=[" %3.2f" % v for v in np.round(freq.to_numpy(), 2)],
        rotation=0,
        fontsize=tick_fs - 2,
    )
    _fit_bar_values(fig, ax_bar, values, freq.to_numpy())
    return finish_figure(plt.gcf(), show), rngs_dct


def _spot_lines(genes_of, s0, s1, markers):
    """One text line per spot of the region: "%4i (" + its genes, the markers in bold, + ")"."""
    lines = []
    for s in range(s0, s1 + 1):
        line = "%4i (" % s
        for g in genes_of.get(s, ()):
            line += ("$\\bf{%s}$, " if g in markers else "%s, ") % g
        lines.append(line[:-2] + ")")
    return lines


@cjk_fonts
def plot_cnv_stat(
    adata: AnnData,
    cna_info: Mapping[str, Any],
    rgn: str,
    title_fs: float = 12,
    label_fs: float = 11,
    legend_fs: float = 9,
    tick_fs: float = 9,
    xtick_rot: float = -90,
    xtick_ha: str = "center",
    std_scale: float = 1,
    figsize: tuple[float, float] = (8, 3),
    ax: Axes | None = None,
    cmap: str = "tab10",
    grid: bool = True,
    text_pos_adj: float = 0.6,
    rng_ext: int = 12,
    known_cna_markers: str | Sequence[str] = [],
    title: str | None = None,
) -> Axes:
    """Copy-number profiles of the tumour and diploid mixtures around one gain region.

    Draws, over the region ``rgn`` of ``cna_info["spots"]`` and ``rng_ext`` spots
    each side (clipped to the spots that exist), the mean of the top component
    of ``cna_info["gmm (Aneuploid)"]`` and of ``cna_info["gmm (Diploid)"]`` with
    bands of +/- ``std_scale`` standard deviations, shades the region and lists
    its spots with their genes (known CNA markers in bold) below the plot.

    Parameters
    ----------
    adata : anndata.AnnData
        The dataset: the number of spots comes from ``.obsm["X_cnv"]``, each
        spot's genes from ``.var["spot_no"]``.
    cna_info : dict
        A gain-region result (:func:`find_signif_CNV_gain_regions`) with
        "spots", "gmm (Aneuploid)" and "gmm (Diploid)".
    rgn
        The region's key in ``cna_info["spots"]``.
    title_fs, label_fs, legend_fs, tick_fs : float
        Font sizes of the title, the axis labels, the legend, and the tick
        labels and the spot list.
        Defaults: ``title_fs=12``, ``label_fs=11``, ``legend_fs=9``, ``tick_fs=9``.
    xtick_rot : float, default -90
        Rotation of the spot tick labels, in degrees; any other than 0 labels
        every spot.
    xtick_ha : str, default 'center'
        Horizontal alignment of the spot tick labels (when rotated).
    std_scale : float, default 1
        Half-width of the bands, in standard deviations.
    figsize : tuple of float, default (8, 3)
        Size of the new figure in inches (when ``ax`` is None).
    ax : matplotlib.axes.Axes or None, default None
        Axes to draw on; None draws on a new figure.
    cmap : str, default 'tab10'
        Colour map whose first three of ten colours draw the tumour profile,
        the diploid profile and the region's shade.
    grid : bool, default True
        Draw the grid.
    text_pos_adj : float, default 0.6
        Distance of the spot list below the plot, in heights of the y range.
    rng_ext : int, default 12
        Spots shown on either side of the region.
    known_cna_markers : list of str or str, default []
        Further marker genes set in bold, after the built-in ones.
    title : str or None, default None
        Axes title; None writes "Genomic spots around <first> - <last>".

    Returns
    -------
    matplotlib.axes.Axes
        The axes drawn on (``ax``, or that of a new figure, which stays open).

    Raises
    ------
    KeyError
        When ``cna_info`` lacks one of its entries or the region ``rgn``, or
        the dataset has no ``.obsm["X_cnv"]``.
    """
    from . import find_genes_in_genomic_spots, get_mean_and_std_from_gmm  # looked up at call time

    markers = set(known_marker_list(known_cna_markers))
    gmm_a = cna_info["gmm (Aneuploid)"]
    gmm_d = cna_info["gmm (Diploid)"]
    region = cna_info["spots"][rgn]
    s0, s1 = int(region[0]), int(region[-1])
    m_a, sd_a, _ = get_mean_and_std_from_gmm(gmm_a)
    m_d, sd_d, _ = get_mean_and_std_from_gmm(gmm_d)

    n_spots = adata.obsm["X_cnv"].shape[1]
    # The window stops at the genome's ends instead of wrapping around them.
    start = max(0, s0 - rng_ext)
    end = min(n_spots, s1 + rng_ext + 1)
    genes_of = find_genes_in_genomic_spots(adata, list(range(s0, s1 + 1)), spot_ext=0)
    x = np.arange(start, end)
    lines = _spot_lines(genes_of, s0, s1, markers)
    colors = get_col_colors(10, cmap)

    if ax is None:
        fig, ax = plt.subplots(nrows=1, ncols=1, figsize=figsize, dpi=100, constrained_layout=False)
        fig.tight_layout()
    ax.plot(x, m_a[start:end], color=colors[0], label="mean CNV (Aneuploid)")
    ax.plot(x, m_d[start:end], color=colors[1], label="mean CNV (Diploid)")
    ax.fill_between(
        x,
        m_a[start:end] - sd_a[start:end] * std_scale,
        m_a[start:end] + sd_a[start:end] * std_scale,
        color=colors[0],
        alpha=0.2,
        label="mean CNV $\\pm$ $\\sigma$ (Aneuploid)",
    )
    ax.fill_between(
        x,
        m_d[start:end] - sd_d[start:end] * std_scale,
        m_d[start:end] + sd_d[start:end] * std_scale,
        color=colors[1],
        alpha=0.2,
        label="mean CNV $\\pm$ $\\sigma$ (Diploid)",
    )
    lower, upper = ax.get_ylim()
    left, _right = ax.get_xlim()
    ax.fill_between(
        [s0 - 0.5, s1 + 0.5],
        [lower, lower],
        [upper, upper],
        color=colors[2],
        alpha=0.2,
        label="Region of signif. gain",
    )
    ax.legend(loc="upper left", fontsize=legend_fs)
    ax.set_xlabel("Genomic spot", fontsize=label_fs)
    ax.set_ylabel("CNV", fontsize=label_fs)
    ax.set_title(title if title is not None else "Genomic spots around %i - %i" % (s0, s1), fontsize=title_fs)
    if xtick_rot == 0:
        ax.tick_params(axis="x", which="major", labelsize=tick_fs, rotation=xtick_rot)
    else:
        ax.set_xticks(x)
        ax.set_xticklabels(x, rotation=xtick_rot, ha=xtick_ha, fontsize=tick_fs)
    ax.tick_params(axis="y", labelsize=tick_fs)
    text = "$\\bf{Spot}$ $\\bf{(Genes)}$:\n" + "".join("%s\n" % line for line in lines)
    ax.text(left, lower - (upper - lower) * text_pos_adj, text, fontsize=tick_fs, va="top")
    if grid:
        ax.grid(True)
    return ax
