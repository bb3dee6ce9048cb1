"""Dot plots of CCI tables: gene pairs against cell pairs, size by significance, colour by strength."""

from __future__ import annotations

import numbers
from collections.abc import Mapping
from typing import TYPE_CHECKING

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

from lumora._figure import DPI, cjk_fonts, fig_to_base64_png
from lumora._names import _as_list
from lumora._typecheck import check_exact

from ._grid import fit_tick_labels, renderer_of
from .cci import get_subset_from_cci_result_df, top_gene_pair_rows

if TYPE_CHECKING:
    from collections.abc import Sequence

    from matplotlib.colors import Colormap

__all__ = ["plot_cci_dot_", "plot_cci_dot"]

# Agg refuses images of 2**16 pixels or more in either direction.
_MAX_PIXELS = 2**16


def _as_n_gene_pairs(value):
    """None and integers as they are, other real numbers truncated, anything else refused."""
    if value is None or isinstance(value, numbers.Integral) and not isinstance(value, bool):
        return value
    if isinstance(value, numbers.Real):
        return int(value)
    check_exact("n_gene_pairs", value, int)  # raises the TypeError naming the parameter
    return value


def _select_rows(df, n_gene_pairs, pval_cutoff, mean_cutoff, target_cells, target_genes):
    """The rows to draw, or None after printing why there are none."""
    if target_cells:
        df = df[df["cell_A"].isin(target_cells) & df["cell_B"].isin(target_cells)]
    if target_genes:
        df = get_subset_from_cci_result_df(df, target_genes, colA="gene_A", colB="gene_B")
        if len(df) == 0:
            print("WARNING: no CCIs found for target genes: " + str(target_genes))
            return None
    df = df.sort_values(["gene_pair", "cell_pair"], kind="stable")
    pval = df["pval"].to_numpy(dtype=float, na_value=np.nan)
    mean = df["mean"].to_numpy(dtype=float, na_value=np.nan)
    strong = (pval <= pval_cutoff) & (mean >= mean_cutoff)  # NaN fails both tests
    df = df[strong]
    if n_gene_pairs is not None and len(df) > n_gene_pairs:
        df = df.iloc[top_gene_pair_rows(df["gene_pair"].to_numpy(), pval[strong], mean[strong], n_gene_pairs)]
    if len(df) == 0:
        print("WARNING: no interactions met the conditions you provide. ")
        return None
    return df


def _rename_cell_pairs(cell_pairs: pd.Series, rename_cells: dict) -> pd.Series:
    """Plain text replacement of every key by its value, keys in map order, substrings too."""

    def rename(text):
        for old, new in rename_cells.items():
            text = text.replace(old, new)
        return text

    unique = pd.unique(cell_pairs)
    return cell_pairs.map(dict(zip(unique, map(rename, unique), strict=False)))


def _order_list(given, column: pd.Series) -> list:
    """The sorted axis entries: the caller's list, sorted in place, or the column's values."""
    order = given if given is not None else list(pd.unique(column))
    order.sort()
    return order


def _positions(column: pd.Series, order: list) -> np.ndarray:
    pos_map = {entry: i for i, entry in enumerate(order)}  # a repeated entry: the later position
    pos = column.map(pos_map)
    missing = pos.isna().to_numpy()
    if missing.any():
        raise KeyError(column[missing].iloc[0])
    return pos.to_numpy(dtype=float)


def _check_pixel_size(width: float, height: float, n_h: int, n_v: int, h_kind: str, v_kind: str) -> None:
    if max(width, height) * DPI >= _MAX_PIXELS:
        raise ValueError(
            "The CCI dot plot of %i %ss x %i %ss would be %.0f x %.0f inches, %.0f x %.0f pixels at %i dpi, "
            "beyond the renderer's limit of %i pixels per side; narrow the selection (target_cells, "
            "target_genes, n_gene_pairs, cutoffs) or lower y_scale."
            % (n_h, h_kind, n_v, v_kind, width, height, width * DPI, height * DPI, DPI, _MAX_PIXELS)
        )


def _legends_right_of_title(fig, ax, legends, anchor) -> None:
    """Move the legends right of a title wider than the few columns it heads, so it is not hidden."""
    right = ax.transAxes.inverted().transform(ax.title.get_window_extent(renderer_of(fig)).get_points())[1, 0]
    gap = 6 / 72 * fig.dpi / ax.get_window_extent(renderer_of(fig)).width  # 6 points, in axes widths
    if right + gap > anchor[0]:
        for legend in legends:
            legend.set_bbox_to_anchor((right + gap, anchor[1]), transform=ax.transAxes)


@cjk_fonts
def plot_cci_dot_(
    dfv: pd.DataFrame,
    n_gene_pairs: int | None = None,
    pval_cutoff: float = 0.05,
    mean_cutoff: float = 0.1,
    target_cells: str | Sequence[str] = [],
    target_genes: str | Sequence[str] = [],
    legend_fs: float = 11,
    legend_mkr_sz: float = 6,
    rename_cells: Mapping[str, str] | None = None,
    tick_fs: float = 6,
    xtick_rot: float = 90,
    xtick_ha: str = "center",
    title: str | None = None,
    title_fs: float = 14,
    dot_size_max: float = 1,
    dpi: int = 100,
    swap_ax: bool = False,
    cmap: str | Colormap | None = None,
    gene_pair_lst: list[str] | None = None,
    cell_pair_lst: list[str] | None = None,
    y_scale: float = 1.2,
    show: bool = True,
) -> str | None:
    """Dot plot of one CCI table: gene pairs against cell pairs.

    Rows are kept when both cells are among ``target_cells`` and a gene is among
    ``target_genes`` (each when not empty; a text is one name), ``pval <= pval_cutoff`` and
    ``mean >= mean_cutoff``; with ``n_gene_pairs``, only the rows of the leading
    gene pairs ranked by ``pval`` then descending ``mean`` (the longest ranked prefix
    with at most that many pairs).  Dot area shows ``-log10(pval)`` rounded, colour
    ``log2(1 + mean)``.

    ``rename_cells`` replaces text in the cell pairs.  ``swap_ax`` other than False
    puts cell pairs on the vertical axis.  ``gene_pair_lst`` / ``cell_pair_lst`` choose
    the ticks of their axis (and are sorted in place).  The figure is 1/6 inch per
    horizontal entry wide and ``y_scale``/6 inch per vertical entry high, made at
    ``dpi``; both are the figure's own, the process-wide defaults (``rcParams``)
    are left as they were.

    Parameters
    ----------
    dfv : pandas.DataFrame
        One CCI table with the columns ``cell_A``, ``cell_B``, ``gene_A``,
        ``gene_B``, ``cell_pair``, ``gene_pair``, ``pval`` and ``mean``; it is
        not changed.
    n_gene_pairs : int or None, default None
        Keep the rows of this many leading gene pairs; None keeps all.  Other
        real numbers are truncated.
    pval_cutoff, mean_cutoff : float
        Keep the rows with ``pval`` at most and ``mean`` at least these.
        Defaults: ``pval_cutoff=0.05``, ``mean_cutoff=0.1``.
    target_cells, target_genes : list of str or str, default []
        Keep the rows whose two cells are among ``target_cells`` and one of
        whose genes is among ``target_genes`` (each when not empty).
    legend_fs : float, default 11
        Font size of the legends' texts and titles.
    legend_mkr_sz : float, default 6
        Dot area scale, with ``dot_size_max``: a dot's area is ``-log10(pval)``,
        rounded, x ``legend_mkr_sz`` x ``dot_size_max`` x 0.6 square points.
    rename_cells : dict or None, default None
        ``{text: replacement}`` applied to the cell pairs' labels, keys in
        order, substrings too; None renames nothing.
    tick_fs : float, default 6
        Font size of the tick labels (shrunk further where rows are too close).
    xtick_rot : float, default 90
        Rotation of the x tick labels, in degrees.
    xtick_ha : str, default 'center'
        Horizontal alignment of the x tick labels.
    title : str or None, default None
        Axes title; None draws none.
    title_fs : float, default 14
        Font size of the title.
    dot_size_max : float, default 1
        Dot area scale, with ``legend_mkr_sz``.
    dpi : int, default 100
        Resolution of the figure as created (the PNG is always 150 dpi).
    swap_ax : bool, default False
        Put the cell pairs on the vertical axis.
    cmap : str or matplotlib.colors.Colormap or None, default None
        Colour map of ``log2(1 + mean)``; None takes matplotlib's default.
    gene_pair_lst, cell_pair_lst : list of str or None, default None
        The ticks of the gene-pair and cell-pair axes, in order (a list is
        sorted in place); None takes the pairs of the rows kept.
    y_scale : float, default 1.2
        Height per vertical entry, in sixths of an inch.
    show : bool, default True
        Also show the figure in the notebook, after printing how many pairs
        of each kind were found.

    Returns
    -------
    str or None
        The figure as base64 PNG text (150 dpi, tight box), or None with a
        "WARNING: " line when no row is left.

    Raises
    ------
    TypeError
        When ``n_gene_pairs`` is not a number.
    KeyError
        When a given order list lacks a value of its axis.
    ValueError
        When the figure would exceed the renderer's pixel limit.
    """
    n_gene_pairs = _as_n_gene_pairs(n_gene_pairs)
    target_cells, target_genes = _as_list(target_cells), _as_list(target_genes)
    # A caller's own list is kept: it is sorted in place.
    gene_pair_lst, cell_pair_lst = (
        v if v is None or isinstance(v, list) else _as_list(v) for v in (gene_pair_lst, cell_pair_lst)
    )
    df = _select_rows(dfv.copy(deep=True), n_gene_pairs, pval_cutoff, mean_cutoff, target_cells, target_genes)
    if df is None:
        return None

    if isinstance(rename_cells, Mapping):
        df = df.assign(cell_pair=_rename_cell_pairs(df["cell_pair"], rename_cells))
    df = df.sort_values(["gene_pair", "cell_pair"], kind="stable")

    if swap_ax == False:  # noqa: E712 - 0 and 0.0 count as False too, None does not
        v_kind, v_lst, h_kind, h_lst = "gene_pair", gene_pair_lst, "cell_pair", cell_pair_lst
    else:
        v_kind, v_lst, h_kind, h_lst = "cell_pair", cell_pair_lst, "gene_pair", gene_pair_lst
    n_v = len(v_lst) if v_lst is not None else df[v_kind].nunique()
    n_h = len(h_lst) if h_lst is not None else df[h_kind].nunique()
    if show:
        if title is None:
            print("%i %ss, %i %ss found." % (n_v, v_kind, n_h, h_kind))
        else:
            print("%i %ss, %i %ss found for %s" % (n_v, v_kind, n_h, h_kind, title))

    dot_size = -(np.log10(df["pval"].astype(float) + 1e-10)).round()
    dot_color = np.log2(1 + df["mean"].astype(float))

    width = n_h / 6
    height = width * y_scale * (n_v / n_h)
    _check_pixel_size(width, height, n_h, n_v, h_kind, v_kind)
    fig, ax = plt.subplots(figsize=(width, height), dpi=dpi)

    v_order = _order_list(v_lst, df[v_kind])
    h_order = _order_list(h_lst, df[h_kind])
    ax.set_autoscale_on(False)
    ax.set_yticks(range(len(v_order)), v_order, fontsize=tick_fs)
    ax.set_ylim(-1, len(v_order))
    ax.set_xticks(range(len(h_order)), h_order, rotation=xtick_rot, ha=xtick_ha, fontsize=tick_fs)
    ax.set_xlim(-1, len(h_order))

    mul = legend_mkr_sz * dot_size_max * 0.6
    y = _positions(df[v_kind], v_order)
    x = _positions(df[h_kind], h_order)
    dots = ax.scatter(x, y, s=dot_size.to_numpy() * mul, c=dot_color.to_numpy(), cmap=cmap, linewidth=0)

    anchor = (1 + 1 / n_h, 0.5)
    handles, labels = dots.legend_elements(prop="colors", num=5, fmt="{x:.1f}", func=lambda v: v)
    colour_legend = ax.legend(
        handles, labels, loc="upper left", bbox_to_anchor=anchor, title=" log2(m) ", fontsize=legend_fs
    )
    colour_legend.get_title().set_fontsize(legend_fs)
    ax.add_artist(colour_legend)
    # add_artist clips the legend to the axes, and the tight box of the saved PNG
    # leaves out what is clipped: the legend hangs below short axes and lost its foot.
    colour_legend.set_clip_on(False)
    # Rounded back to the dot size values: the float noise of area / mul (10.000000000000002)
    # would put a single size just outside the locator's range and empty the legend.
    handles, labels = dots.legend_elements(prop="sizes", num=4, fmt="{x:.0f}", func=lambda s: np.round(s / mul, 9))
    size_legend = ax.legend(
        handles, labels, loc="lower left", bbox_to_anchor=anchor, title="-log10(p)", fontsize=legend_fs
    )
    size_legend.get_title().set_fontsize(legend_fs)

    if title is not None:
        ax.set_title(title, fontsize=title_fs)
        _legends_right_of_title(fig, ax, (colour_legend, size_legend), anchor)
    ax.margins(x=0.6 / n_h, y=0.6 / n_v)
    ax.grid()
    ax.set_axisbelow(True)  # grid lines beneath the dots
    # a figure sized by its dots leaves rows as close as a few points: shrink their labels to fit
    fit_tick_labels(ax, "x")
    fit_tick_labels(ax, "y")

    text = fig_to_base64_png(fig, close=False)
    if show:
        plt.show()
    plt.close(fig)
    return text


@cjk_fonts
def plot_cci_dot(
    cci_df_dct: pd.DataFrame | Mapping[str, pd.DataFrame],
    n_gene_pairs: int | None = None,
    target_cells: str | Sequence[str] = [],
    target_genes: str | Sequence[str] = [],
    pval_cutoff: float = 0.05,
    mean_cutoff: float = 0.1,
    legend_fs: float = 11,
    legend_mkr_sz: float = 6,
    rename_cells: Mapping[str, str] | None = None,
    tick_fs: float = 6,
    xtick_rot: float = 90,
    xtick_ha: str = "center",
    title: str | None = None,
    title_fs: float = 14,
    dot_size_max: float = 1,
    dpi: int = 100,
    swap_ax: bool = False,
    cmap: str | Colormap | None = None,
    gene_pair_lst: list[str] | None = None,
    cell_pair_lst: list[str] | None = None,
    y_scale: float = 1.2,
    show: bool = True,
) -> str | list[str | None] | None:
    """CCI dot plots of one table or of every table of a map; see :func:`plot_cci_dot_`.

    Parameters
    ----------
    cci_df_dct
        One CCI table, or a map ``{group: table}`` (``lumora.prepare.stored_result(adata, "CCI")``).
    n_gene_pairs
        Keep the rows of this many leading gene pairs (ranked by ``pval``, then ``mean``); None keeps all.
    target_cells, target_genes
        Keep the rows whose two cells are among ``target_cells`` and one of whose
        genes is among ``target_genes`` (each when not empty).
    pval_cutoff, mean_cutoff
        Keep the rows with ``pval`` at most and ``mean`` at least these.
    legend_fs, legend_mkr_sz, tick_fs, xtick_rot, xtick_ha, title, title_fs
        Sizes of the legend text and markers and of the tick labels, the x tick
        labels' rotation and alignment, and the title (of a single table) and its size.
    rename_cells
        ``{text: replacement}`` applied to the cell pairs' labels.
    dot_size_max, dpi, y_scale
        Scale of the dot areas, the figure's creation resolution (the PNG is rendered
        at 150 dpi) and the height per vertical entry (``y_scale``/6 inch).
    swap_ax
        Put the cell pairs on the vertical axis.
    cmap
        Colour map of ``log2(1 + mean)``; None takes the library's default.
    gene_pair_lst, cell_pair_lst
        The ticks of the gene-pair and cell-pair axes, in order (sorted in place).
    show
        Also show each figure in the notebook.

    Returns
    -------
    str, list or None
        For a table, what :func:`plot_cci_dot_` returns; for a map ``{group: table}``,
        the list of its results in key order, each plot titled "CCI for <group>"
        (``title`` is not used); None, with an "ERROR: " line, for anything else.
    """
    options = {
        "n_gene_pairs": n_gene_pairs,
        "target_cells": target_cells,
        "target_genes": target_genes,
        "pval_cutoff": pval_cutoff,
        "mean_cutoff": mean_cutoff,
        "legend_fs": legend_fs,
        "legend_mkr_sz": legend_mkr_sz,
        "rename_cells": rename_cells,
        "tick_fs": tick_fs,
        "xtick_rot": xtick_rot,
        "xtick_ha": xtick_ha,
        "title": title,
        "title_fs": title_fs,
        "dot_size_max": dot_size_max,
        "dpi": dpi,
        "swap_ax": swap_ax,
        "cmap": cmap,
        "gene_pair_lst": gene_pair_lst,
        "cell_pair_lst": cell_pair_lst,
        "y_scale": y_scale,
        "show": show,
    }
    if isinstance(cci_df_dct, pd.DataFrame):
        return plot_cci_dot_(cci_df_dct, **options)
    if isinstance(cci_df_dct, Mapping):
        return [
            plot_cci_dot_(table, **{**options, "title": "CCI for %s" % (key,)}) for key, table in cci_df_dct.items()
        ]
    print("ERROR: The input was not suitably formatted. ")
    return None
