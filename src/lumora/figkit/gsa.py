"""Stored gene-set results (GO and GSEA tables) drawn as bar panels and as one bubble plot."""

from __future__ import annotations

import copy
import warnings
from typing import TYPE_CHECKING

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
from matplotlib import cm, colors

from lumora._figure import cjk_fonts
from lumora._names import _as_list

from ._grid import finish_figure, fit_tick_labels, lift_title_above_panels, renderer_of, thin_numeric_ticks
from ._open_figures import closing_new_figures_on_error
from ._optional import require

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence

    from matplotlib.axes import Axes

__all__ = [
    "plot_gsa_result",
    "plot_gsa_bar_",
    "plot_gsa_bar",
    "filter_gsa_result",
    "get_gsa_summary",
    "plot_gsa_dot",
    "plot_gsa_all",
]

_NEG_LOG_P = "-log(p-val)"
_NES = "NES"

# Inches per position of the dot plot's automatic size: the double nearest one sixth.
_INCH_PER_POSITION = 0.16666666666666666

_FORMAT_ERROR = "ERROR: The input seems not suitably formatted. "


def _neg_log10(p) -> float:
    """-log10(p), with 0 giving inf and a negative p giving nan (no row then passes a >= test)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return -np.log10(p)


# ---------------------------------------------------------------- bar panels


def _finite_panel(values: pd.Series):
    """(values to draw, quantile 0.9 for the axis limit): infinities drawn at the largest finite value.

    A p-value of 0 (common with permutation tests) gives an infinite
    -log(p-val), which no axis can reach; the limit is taken over the finite
    values, and a column without any is drawn on a unit scale.
    """
    values = values.astype(float)
    finite = values[np.isfinite(values)]
    if finite.empty:
        return values.where(~np.isinf(values), np.sign(values)), 1.0
    drawn = values.where(values != np.inf, finite.max()).where(values != -np.inf, finite.min())
    return drawn, finite.quantile(0.9)


@cjk_fonts
def plot_gsa_result(
    df_res: pd.DataFrame,
    items_to_plot: Sequence[str],
    dpi: int = 100,
    bar_width: float = 1,
    title: str | None = None,
    title_pos: tuple[float, float] = (0.5, 1),
    title_fs: float = 16,
    title_ha: str = "center",
    label_fs: float = 10,
    tick_fs: float = 8,
    wspace: float = 0.1,
    hspace: float = 0.25,
    Ax: Axes | None = None,
    facecolor: str = "firebrick",
    edgecolor: str = "black",
    show: bool = True,
) -> str:
    """One gene-set table as a row of horizontal bar panels, one per statistic.

    The terms are listed once, left of the first panel, in table order from the
    top.  Each panel's x range ends at the 0.9 quantile q of its column: (0, q),
    or (-q, q) for "NES", so the longest tenth of the bars reach the edge.

    The figure is 4 inches wide and grows in height with the number of rows;
    its size and ``dpi`` are its own, the process-wide defaults (``rcParams``)
    are left as they were.  Warnings raised while drawing are silenced.

    Parameters
    ----------
    df_res
        One row per term: the term names as the variable "Term" (a column, or
        the index name) and one numeric column per panel.
    items_to_plot
        Panel columns, left to right.  "NES" is left out when the table has no
        such column; the caller's list is not changed.
    dpi
        Resolution of the figure as created (the PNG is always 150 dpi).
    bar_width
        Factor below 1 thins every bar, keeping its upper edge; 1 or more
        leaves them as drawn.
    title, title_pos, title_fs, title_ha
        Figure title (none when None), its (x, y) in figure coordinates, size
        and horizontal alignment.
    label_fs, tick_fs
        Font sizes of the axis labels and tick labels.
    wspace, hspace
        Gaps between panels.
    Ax
        Axes that receives every panel's bars instead of the figure's panels.
    facecolor, edgecolor
        Bar fill and outline colours.
    show
        Also show the figure in the notebook.

    Returns
    -------
    str
        Base64 text of the PNG (150 dpi, tight bounding box).
    """
    sns = require("sns")
    items = _as_list(items_to_plot)
    if _NES not in list(df_res.columns) and _NES in items:
        items.remove(_NES)

    with closing_new_figures_on_error():
        return _draw_bar_panels(
            sns,
            df_res,
            items,
            dpi,
            bar_width,
            title,
            title_pos,
            title_fs,
            title_ha,
            label_fs,
            tick_fs,
            wspace,
            hspace,
            Ax,
            facecolor,
            edgecolor,
            show,
        )


def _draw_bar_panels(
    sns,
    df_res,
    items,
    dpi,
    bar_width,
    title,
    title_pos,
    title_fs,
    title_ha,
    label_fs,
    tick_fs,
    wspace,
    hspace,
    Ax,
    facecolor,
    edgecolor,
    show,
):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        n_rows = df_res.shape[0]
        n = len(items)
        # the size and resolution are the figure's own: the process-wide defaults stay as they were
        fig, _ = plt.subplots(nrows=1, ncols=n, constrained_layout=False, dpi=dpi, figsize=(4, (n_rows * 1.1 + 8) / 9))
        # Outer margins from the empty panels, then the requested gaps between them.
        fig.tight_layout()
        plt.subplots_adjust(left=None, bottom=None, right=None, top=None, wspace=wspace, hspace=hspace)
        title_text = None
        if title is not None:
            title_text = fig.suptitle(title, x=title_pos[0], y=title_pos[1], fontsize=title_fs, ha=title_ha)

        for k, item in enumerate(items):
            plt.subplot(1, n, k + 1)
            drawn, q = _finite_panel(df_res[item])
            ax = sns.barplot(
                data=df_res.assign(**{item: drawn.to_numpy()}),
                y="Term",
                x=item,
                orient="h",
                facecolor=facecolor,
                edgecolor=edgecolor,
                linewidth=1,
                ax=Ax,
            )
            if bar_width < 1:
                for patch in ax.patches:
                    patch.set_height(patch.get_height() * bar_width)
            ax.tick_params(axis="both", which="major", labelsize=tick_fs)
            ax.set_xlabel(item, fontsize=label_fs)
            if k == 0:
                ax.set_ylabel("Term", fontsize=label_fs)
            else:
                plt.yticks([])
                ax.set_ylabel(None)
            if item == _NES:
                plt.xlim(-q, q)
            else:
                plt.xlim(0, q)

        _keep_tick_labels_apart(fig, fig.axes)
        if title_text is not None:
            lift_title_above_panels(fig, title_text)
        return finish_figure(fig, show)


# Clear space between the last x tick label of a panel and the first of the next, in points.
_TICK_LABEL_GAP = 6.0


def _keep_tick_labels_apart(fig, axes) -> None:
    """Widen the gaps between side-by-side panels until no x tick label reaches the next panel's.

    A panel ending at 2 and the next starting at -2 otherwise read "2 -2" as one label.
    """
    if len(axes) < 2:
        return
    pad = _TICK_LABEL_GAP * fig.dpi / 72
    for _ in range(4):  # the labels move with the panels they sit under: a few rounds settle them
        fig.canvas.draw()  # tick labels take their places when drawn
        renderer = fig.canvas.get_renderer()
        spans = []
        for ax in axes:
            lo, hi = sorted(ax.get_xlim())
            # the ticks beyond the limits are laid out but never drawn
            boxes = [
                tick.label1.get_window_extent(renderer)
                for tick in ax.xaxis.get_major_ticks()
                if lo <= tick.get_loc() <= hi and tick.label1.get_visible() and tick.label1.get_text()
            ]
            spans.append((min((b.x0 for b in boxes), default=None), max((b.x1 for b in boxes), default=None)))
        short = max(
            (
                right + pad - left
                for (_, right), (left, _) in zip(spans, spans[1:], strict=False)
                if right is not None and left is not None
            ),
            default=0.0,
        )
        if short <= 0.5:
            return
        params = fig.subplotpars
        n = len(axes)
        width = (params.right - params.left) * fig.bbox.width  # pixels the panels and gaps share
        panel = width / (n + (n - 1) * params.wspace)
        gap = params.wspace * panel + short
        if (n - 1) * gap >= width:
            return
        fig.subplots_adjust(wspace=gap * n / (width - (n - 1) * gap))


def _select_terms(df_res, pval_cutoff, nes_cutoff, N_max_to_show):
    """Significant terms (and, with "NES", those reaching the floor), most significant first."""
    threshold = _neg_log10(pval_cutoff)
    df = df_res.copy(deep=True)
    df = df[df[_NEG_LOG_P] >= threshold]
    if _NES in list(df.columns):
        df = df[df[_NES] >= nes_cutoff]
    df = df.sort_values(_NEG_LOG_P, ascending=False)
    return df.iloc[: max(0, min(df.shape[0], N_max_to_show))]


@cjk_fonts
def plot_gsa_bar_(
    df_res: pd.DataFrame,
    pval_cutoff: float = 1e-2,
    nes_cutoff: float = 0,
    dpi: int = 100,
    N_max_to_show: int = 30,
    title: str | None = None,
    title_pos: tuple[float, float] = (0.5, 1),
    title_fs: float = 16,
    title_ha: str = "center",
    label_fs: float = 10,
    tick_fs: float = 8,
    wspace: float = 0.1,
    hspace: float = 0.25,
    Ax: Axes | None = None,
    items_to_plot: Sequence[str] = ["-log(p-val)", "NES", "-log(q-val)"],
    bar_width: float = 1,
    facecolor: str = "firebrick",
    edgecolor: str = "black",
    show: bool = True,
) -> str | None:
    """Bar panels of the top terms of one gene-set table, or None when no term passes.

    Keeps the terms with "-log(p-val)" >= -log10(``pval_cutoff``) and, when the
    table has "NES", with "NES" >= ``nes_cutoff`` (signed, inclusive); draws the
    ``N_max_to_show`` most significant with :func:`plot_gsa_result`, to which
    the remaining parameters are passed.  The table is not changed.

    Parameters
    ----------
    df_res : pandas.DataFrame
        One gene-set table: the term names as "Term" (a column, or the index
        name), a "-log(p-val)" column and the columns of ``items_to_plot``.
    pval_cutoff : float, default 0.01
        Largest P value of a kept term, inclusive (compared as -log10).
    nes_cutoff : float, default 0
        Least "NES" of a kept term, inclusive, when the table has that column.
    dpi : int, default 100
        Resolution of the figure as created (the PNG is always 150 dpi).
    N_max_to_show : int, default 30
        Most terms drawn, the most significant ones.
    title : str or None, default None
        Figure title; None draws none.
    title_pos : tuple of float, default (0.5, 1)
        (x, y) of the title in figure coordinates.
    title_fs, label_fs, tick_fs : float
        Font sizes of the title, the axis labels and the tick labels.
        Defaults: ``title_fs=16``, ``label_fs=10``, ``tick_fs=8``.
    title_ha : str, default 'center'
        Horizontal alignment of the title.
    wspace, hspace : float
        Gaps between the panels.
        Defaults: ``wspace=0.1``, ``hspace=0.25``.
    Ax : matplotlib.axes.Axes or None, default None
        Axes that receives every panel's bars instead of the figure's panels.
    items_to_plot : list of str, default ['-log(p-val)', 'NES', '-log(q-val)']
        Panel columns, left to right; "NES" is left out when the table has no
        such column.  The list is copied, never changed.
    bar_width : float, default 1
        A factor below 1 thins every bar, keeping its upper edge; 1 or more
        leaves them as drawn.
    facecolor, edgecolor : str
        Bar fill and outline colours.
        Defaults: ``facecolor='firebrick'``, ``edgecolor='black'``.
    show : bool, default True
        Also show the figure in the notebook.

    Returns
    -------
    str or None
        Base64 PNG text, or None when no row is left (nothing is drawn then).

    Raises
    ------
    KeyError
        When the table has no "-log(p-val)" column, or no column of a panel
        of ``items_to_plot``.
    ImportError
        When seaborn, which draws the bars, cannot be imported.
    """
    df = _select_terms(df_res, pval_cutoff, nes_cutoff, N_max_to_show)
    if df.shape[0] == 0:
        return None
    return plot_gsa_result(
        df,
        copy.deepcopy(items_to_plot),
        dpi=dpi,
        bar_width=bar_width,
        title=title,
        title_pos=title_pos,
        title_fs=title_fs,
        title_ha=title_ha,
        label_fs=label_fs,
        tick_fs=tick_fs,
        wspace=wspace,
        hspace=hspace,
        Ax=Ax,
        facecolor=facecolor,
        edgecolor=edgecolor,
        show=show,
    )


@cjk_fonts
def plot_gsa_bar(
    df_res: pd.DataFrame | dict[str, pd.DataFrame],
    pval_cutoff: float = 1e-2,
    nes_cutoff: float = 0,
    dpi: int = 100,
    N_max_to_show: int = 30,
    title: str | None = None,
    title_pos: tuple[float, float] = (0.5, 1),
    title_fs: float = 16,
    title_ha: str = "center",
    label_fs: float = 10,
    tick_fs: float = 8,
    wspace: float = 0.1,
    hspace: float = 0.25,
    Ax: Axes | None = None,
    bar_width: float = 1,
    items_to_plot: Sequence[str] = ["-log(p-val)", "NES", "-log(q-val)"],
    facecolor: str = "firebrick",
    edgecolor: str = "black",
    show: bool = True,
) -> str | dict[str, str] | None:
    """Bar panels of one gene-set table, or of every table of a map.

    Each table is cut and drawn by :func:`plot_gsa_bar_` (note ``bar_width``
    comes before ``items_to_plot`` here).

    Parameters
    ----------
    df_res : pandas.DataFrame or dict
        One gene-set table (as :func:`plot_gsa_bar_` takes it), or a map
        ``{key: table}``.
    pval_cutoff : float, default 0.01
        Largest P value of a kept term, inclusive (compared as -log10).
    nes_cutoff : float, default 0
        Least "NES" of a kept term, inclusive, when a table has that column.
    dpi : int, default 100
        Resolution of each figure as created (the PNG is always 150 dpi).
    N_max_to_show : int, default 30
        Most terms drawn per table, the most significant ones.
    title : str or None, default None
        Title of the figure of a single table (None draws none); the figures
        of a map are titled with their keys instead.
    title_pos : tuple of float, default (0.5, 1)
        (x, y) of the title in figure coordinates.
    title_fs, label_fs, tick_fs : float
        Font sizes of the title, the axis labels and the tick labels.
        Defaults: ``title_fs=16``, ``label_fs=10``, ``tick_fs=8``.
    title_ha : str, default 'center'
        Horizontal alignment of the title.
    wspace, hspace : float
        Gaps between the panels.
        Defaults: ``wspace=0.1``, ``hspace=0.25``.
    Ax : matplotlib.axes.Axes or None, default None
        Axes that receives every panel's bars instead of the figure's panels.
    bar_width : float, default 1
        A factor below 1 thins every bar, keeping its upper edge; 1 or more
        leaves them as drawn.
    items_to_plot : list of str, default ['-log(p-val)', 'NES', '-log(q-val)']
        Panel columns, left to right; "NES" is left out of a table without
        that column.  The list is never changed.
    facecolor, edgecolor : str
        Bar fill and outline colours.
        Defaults: ``facecolor='firebrick'``, ``edgecolor='black'``.
    show : bool, default True
        Also show each figure in the notebook.

    Returns
    -------
    str, dict or None
        For a table, what :func:`plot_gsa_bar_` returns.  For a map
        ``{key: table}``, ``{key: base64 PNG}`` for the tables drawn, each
        titled with its key, in the map's order; tables without rows are
        skipped, and so are those no term of which passes.  None for any
        other input.

    Raises
    ------
    KeyError
        When a table drawn has no "-log(p-val)" column, or no column of a
        panel of ``items_to_plot``.
    ImportError
        When seaborn, which draws the bars, cannot be imported.
    """
    kwargs = {
        "pval_cutoff": pval_cutoff,
        "nes_cutoff": nes_cutoff,
        "dpi": dpi,
        "N_max_to_show": N_max_to_show,
        "title_pos": title_pos,
        "title_fs": title_fs,
        "title_ha": title_ha,
        "label_fs": label_fs,
        "tick_fs": tick_fs,
        "wspace": wspace,
        "hspace": hspace,
        "Ax": Ax,
        "items_to_plot": items_to_plot,
        "bar_width": bar_width,
        "facecolor": facecolor,
        "edgecolor": edgecolor,
        "show": show,
    }
    if isinstance(df_res, pd.DataFrame):
        return plot_gsa_bar_(df_res=df_res, title=title, **kwargs)
    if isinstance(df_res, dict):
        figures = {}
        for key, table in df_res.items():
            if table.shape[0] == 0:
                continue
            img = plot_gsa_bar_(df_res=table, title=key, **kwargs)
            if img is not None:
                figures[key] = img
        return figures
    return None


# ---------------------------------------------------------------- summary matrices


def filter_gsa_result(dct: Mapping[str, pd.DataFrame], neg_log_p_cutoff: float) -> dict[str, pd.DataFrame]:
    """``{key: rows of the table with "-log(p-val)" >= neg_log_p_cutoff}``, keys and rows in order.

    Parameters
    ----------
    dct
        Map key -> gene-set result table with a "-log(p-val)" column.
    neg_log_p_cutoff
        Smallest -log10 p-value kept, inclusive.

    Returns
    -------
    dict
        The same keys, each with its passing rows, in order.
    """
    result = {}
    for key in dct:
        table = dct[key]
        mask = table[_NEG_LOG_P] >= neg_log_p_cutoff
        result[key] = table.loc[mask]
    return result


def _named_tables(gsa_res) -> dict:
    """{column name: table} over (group, sample) pairs; a lone group names columns by sample only."""
    one_group = len(gsa_res) == 1
    named = {}
    for group, inner in gsa_res.items():
        for sample, table in inner.items():
            name = "%s" % (sample,) if one_group else f"{group}: {sample}"
            named[name] = table  # a repeated name keeps its first position, the later table
    return named


def get_gsa_summary(
    gsa_res: Mapping[str, Mapping[str, pd.DataFrame]], max_log_p: float = 10
) -> tuple[pd.DataFrame, pd.DataFrame | None]:
    """Term x column matrices of -log10 P values and NES from ``{group: {sample: table}}``.

    Columns are the (group, sample) pairs in map order, named by sample alone
    when there is one group and ``"group: sample"`` otherwise; rows are every
    term of every table, sorted in descending order.  A cell no table fills
    reads 0.0.  When any NES value exists, only terms with a positive NES in
    some column are kept (in both matrices).  -log10 P values are capped at
    ``max_log_p`` from above.

    Parameters
    ----------
    gsa_res
        Gene-set results ``{group: {sample: table}}``.
    max_log_p
        Cap of the -log10 P values.

    Returns
    -------
    (pandas.DataFrame, pandas.DataFrame or None)
        ``df_qv`` and ``df_es``; ``df_es`` is None when no table has an NES value.
    """
    named = _named_tables(gsa_res)
    columns = list(named)
    terms = set()
    for table in named.values():
        terms.update(table.index)
    terms = pd.Index(sorted(terms, reverse=True), dtype=object)

    qv = np.zeros((len(terms), len(columns)))
    es = np.zeros((len(terms), len(columns)))
    n_nes = 0
    for j, table in enumerate(named.values()):
        rows = terms.get_indexer_for(table.index)
        values = table[_NEG_LOG_P].to_numpy(dtype=float)
        mask = ~np.isnan(values)
        qv[rows[mask], j] = values[mask]
        if _NES in list(table.columns):
            values = table[_NES].to_numpy(dtype=float)
            mask = ~np.isnan(values)
            es[rows[mask], j] = values[mask]
            n_nes += int(np.sum(mask))
    df_qv = pd.DataFrame(qv, index=terms, columns=columns)
    df_es = pd.DataFrame(es, index=terms, columns=columns)

    if n_nes > 0:
        keep = df_es.max(axis=1) > 0
        df_qv = df_qv.loc[keep]
        df_es = df_es.loc[keep]
    else:
        df_es = None
    df_qv = df_qv.clip(upper=max_log_p)
    return df_qv, df_es


# ---------------------------------------------------------------- dot plot


def _filtered_tree(gsa_res, neg_log_p_cutoff):
    """The input filtered and in tree form, or None when its form is not recognised."""
    if not isinstance(gsa_res, dict) or len(gsa_res) == 0:
        return None
    first = gsa_res[next(iter(gsa_res))]
    if isinstance(first, pd.DataFrame):
        # A one-group tree names its columns by sample alone, so this key never shows.
        return {"AAA": filter_gsa_result(gsa_res, neg_log_p_cutoff)}
    if isinstance(first, dict):
        return {group: filter_gsa_result(inner, neg_log_p_cutoff) for group, inner in gsa_res.items()}
    return None


_CBAR_GAP = 0.1  # inches between the axes and the colour bar


def _colour_bar(fig, ax, p, norm, swap_ax, cbar_frac, cbar_aspect, cbar_title, legend_fs, tick_fs, title_fs):
    """Draw the colour bar beside ``ax`` and return the legend's gap from the axes (axes fraction).

    The bar is sized in inches, not as a fraction of a fraction of the axes:
    ``cbar_frac`` sets its thickness (0.1 + 0.4 x ``cbar_frac`` inches, 0.12 at
    0.05) and ``cbar_aspect`` its length, which never passes the axes.
    On top (``swap_ax``), it stands at the right end above the title; on the
    right it stands at the bottom, and the size legend goes right of its labels.
    """
    box = ax.get_position()
    fig_w, fig_h = fig.get_size_inches()
    along, across = (box.width * fig_w, box.height * fig_h) if swap_ax else (box.height * fig_h, box.width * fig_w)
    thickness = 0.1 + 0.4 * max(cbar_frac, 0.0)
    gap = _CBAR_GAP
    if swap_ax:
        gap += 1.6 * title_fs / 72  # the title stays between the axes and the bar
    # The bar and its gap are taken from the axes: where they would take more
    # than half (a single row or column of cells), the figure and the axes grow
    # by them first, so the dots keep the room their labels were sized for.
    if thickness + gap > 0.5 * across:
        shortfall = thickness + gap
        if swap_ax:
            fig.set_size_inches(fig_w, fig_h + shortfall)
            ax.set_position(
                [
                    box.x0,
                    box.y0 * fig_h / (fig_h + shortfall),
                    box.width,
                    (box.height * fig_h + shortfall) / (fig_h + shortfall),
                ]
            )
        else:
            fig.set_size_inches(fig_w + shortfall, fig_h)
            ax.set_position(
                [
                    box.x0 * fig_w / (fig_w + shortfall),
                    box.y0,
                    (box.width * fig_w + shortfall) / (fig_w + shortfall),
                    box.height,
                ]
            )
        across += shortfall
    aspect = max(1.0, min(cbar_aspect, along / thickness))
    cbar = plt.colorbar(
        cm.ScalarMappable(norm=norm, cmap=p.get_cmap()),
        ax=ax,
        pad=gap / across,
        fraction=thickness / across,
        aspect=aspect,
        location="top" if swap_ax else "right",
        anchor=(1, 1) if swap_ax else (0, 0),
    )
    cbar.set_label(cbar_title, fontsize=legend_fs)
    cbar.ax.tick_params(axis="x" if swap_ax else "y", labelsize=tick_fs)
    thin_numeric_ticks(cbar.ax, "x" if swap_ax else "y")
    if swap_ax:
        return 0.01
    right = cbar.ax.get_tightbbox(renderer_of(fig)).x1
    return ax.transAxes.inverted().transform((right, 0))[0] - 1 + 0.02


def _size_legend_entries(p, ssf):
    """Legend handles and labels of the dot sizes, as -log10 P values, each label distinct and exact.

    Whole numbers where the drawn range holds enough of them; otherwise the
    locator's finer steps, with as many decimals as they need.  Dots that all
    share one value get that value, so the legend is never empty.
    """
    from matplotlib.lines import Line2D
    from matplotlib.ticker import MaxNLocator

    values = np.asarray(p.get_sizes(), dtype=float) / ssf
    lo, hi = np.nanmin(values), np.nanmax(values)
    # sizes went through a product and a quotient: compare with a rounding allowance
    slack = 1e-9 * max(1.0, abs(hi))
    # one value has no range to divide: the locator would widen it into steps no dot has
    ticks = MaxNLocator(nbins=4, integer=True).tick_values(lo, hi) if hi - lo > slack else np.array([hi])
    # a value of 0 draws a dot of no area: nothing to show in the legend
    ticks = ticks[(ticks >= lo - slack) & (ticks <= hi + slack) & (ticks > 0)]
    if ticks.size == 0:
        drawn = values[values > 0]
        ticks = np.unique(np.round([drawn.min(), drawn.max()], 2)) if drawn.size else np.array([])
    decimals = next((d for d in range(7) if np.allclose(np.round(ticks, d), ticks, rtol=0, atol=1e-9)), 6)
    handles = [
        Line2D([], [], linestyle="", marker="o", color="grey", markersize=np.sqrt(max(v, 0) * ssf)) for v in ticks
    ]
    return handles, ["%.*f" % (decimals, v) for v in ticks]


@cjk_fonts
def plot_gsa_dot(
    gsa_res: dict[str, dict[str, pd.DataFrame]] | dict[str, pd.DataFrame],
    pval_cutoff: float = 1e-2,
    title: str = "Test",
    title_fs: float = 14,
    tick_fs: float = 10,
    xtick_rot: float = 90,
    xtick_ha: str = "center",
    label_fs: float = 10,
    legend_fs: float = 10,
    swap_ax: bool = True,
    figsize: tuple[float, float] | None = None,
    dpi: int = 100,
    dot_size: float = 14,
    cbar_frac: float = 0.05,
    cbar_aspect: float = 20,
    cmap: str = "Reds",
    pval_clip: float = 1e-10,
    show: bool = True,
) -> str | None:
    """Gene-set results of many samples as one term x sample bubble plot.

    Each table is cut to the rows with "-log(p-val)" >= -log10(``pval_cutoff``)
    and the tables are merged with :func:`get_gsa_summary` (-log10 P capped at
    -log10(``pval_clip``)).  A dot's area grows with its -log10 P value up to
    ``dot_size`` square points; its colour shows NES when the results carry
    it, else -log10 P, on the scale of the colour bar.  A legend converts dot
    areas back to -log10 P.

    Parameters
    ----------
    gsa_res
        ``{group: {sample: table}}``, or ``{sample: table}`` for one group;
        the first value decides which.  Tables are indexed by term.
    pval_cutoff, pval_clip
        P-value cutoff of the rows, and smallest P value shown.
    title, title_fs, tick_fs, xtick_rot, xtick_ha, label_fs, legend_fs
        Axes title and font sizes; rotation and alignment of the x tick labels.
    swap_ax
        True: terms along x and samples ("Cases") along y, colour bar on top.
        False: the reverse, colour bar on the right.
    figsize, dpi
        Figure size in inches (None: one sixth of an inch per position, plus a
        margin of two) and resolution as created (the PNG is always 150 dpi).
    dot_size, cbar_frac, cbar_aspect, cmap
        Largest dot area, colour-bar thickness factor (0.1 + 0.4 x ``cbar_frac``
        inches) and length-to-thickness ratio (at most the axes' length),
        colour map name.
    show
        Also show the figure in the notebook.

    Returns
    -------
    str or None
        Base64 PNG text; None after printing an error line when the input is
        not such a map (or empty) or when no term passes the cutoff.
    """
    neg_log_p_cutoff = _neg_log10(pval_cutoff)
    gsa_res_t = _filtered_tree(gsa_res, neg_log_p_cutoff)
    if gsa_res_t is None:
        print(_FORMAT_ERROR)
        return None
    df_qv, df_es = get_gsa_summary(gsa_res_t, max_log_p=_neg_log10(pval_clip))
    if df_qv.shape[0] == 0:
        print(f"ERROR: pval_cutoff = {pval_cutoff} seems to be too small.")
        return None

    alabel = "Cases"
    n, n_cols = df_qv.shape
    mx_pv = np.ceil(df_qv.max().max())
    ssf = dot_size / mx_pv

    if df_es is not None:
        colour, cbar_title = df_es, "NES"
    else:
        colour, cbar_title = df_qv, "-log10(P)"
    mn = np.floor(colour.min().min())
    mx = np.ceil(colour.max().max())
    norm = colors.Normalize(vmin=mn, vmax=mx)

    if figsize is None:
        xs, ys = (n + 2, n_cols + 2) if swap_ax else (n_cols + 2, n + 2)
        figsize = (xs * _INCH_PER_POSITION, ys * _INCH_PER_POSITION)
    fig, ax = plt.subplots(figsize=figsize, dpi=dpi)

    # One entry per cell, column by column and term by term within a column.
    k = np.tile(np.arange(n), n_cols)
    j = np.repeat(np.arange(n_cols), n)
    x, y = (k, j) if swap_ax else (j, k)
    ss = df_qv.to_numpy().T.ravel() * ssf
    cc = colour.to_numpy().T.ravel()
    # The colour bar's norm colours the dots too, so a dot reads true against the bar.
    p = ax.scatter(x, y, s=ss, c=cc, cmap=cmap, norm=norm)

    ax.grid(False)
    ax.set_title(title, fontsize=title_fs)
    if swap_ax:
        ax.set_ylabel(alabel, fontsize=label_fs)
        ix, iy = 0, 1
        xt_label, yt_label = list(df_qv.index), list(df_qv.columns)
    else:
        ax.set_xlabel(alabel, fontsize=label_fs)
        ix, iy = 1, 0
        xt_label, yt_label = list(df_qv.columns), list(df_qv.index)
    ax.set_ylim([-1, df_qv.shape[iy]])
    ax.set_xlim([-1, df_qv.shape[ix]])
    ax.set_xticks(np.arange(df_qv.shape[ix]))
    ax.set_xticklabels(xt_label, rotation=xtick_rot, ha=xtick_ha, fontsize=tick_fs)
    ax.set_yticks(np.arange(df_qv.shape[iy]))
    ax.set_yticklabels(yt_label, rotation=0, fontsize=tick_fs)

    lgap = _colour_bar(fig, ax, p, norm, swap_ax, cbar_frac, cbar_aspect, cbar_title, legend_fs, tick_fs, title_fs)
    # cells are as narrow as the figure (and the bar's share of it) makes them; their labels must not
    # print over each other
    fit_tick_labels(ax, "x")
    fit_tick_labels(ax, "y")

    handles, labels = _size_legend_entries(p, ssf)
    ax.legend(
        handles,
        labels,
        title="-log(P)",
        fontsize=legend_fs,
        title_fontsize=legend_fs,
        loc="upper left",
        bbox_to_anchor=(1 + lgap, 1),
    )
    return finish_figure(fig, show)


@cjk_fonts
def plot_gsa_all(
    gsa_res: dict[str, dict[str, pd.DataFrame]] | dict[str, pd.DataFrame],
    title: str = "Test",
    title_fs: float = 14,
    tick_fs: float = 10,
    xtick_rot: float = 90,
    xtick_ha: str = "center",
    label_fs: float = 10,
    legend_fs: float = 10,
    swap_ax: bool = True,
    figsize: tuple[float, float] | None = None,
    dot_size: float = 14,
    cbar_frac: float = 0.2,
    cbar_aspect: float = 20,
    cmap: str = "Reds",
    pval_clip: float = 1e-10,
) -> None:
    """Show the bubble plot of :func:`plot_gsa_dot` with a wider colour bar; returns None.

    The P-value cutoff (0.01), ``dpi`` (100) and ``show`` (True) are those of
    :func:`plot_gsa_dot`, which prints an "ERROR: " line and draws nothing for
    an input it does not recognise or when no term passes the cutoff.

    Parameters
    ----------
    gsa_res : dict
        ``{group: {sample: table}}``, or ``{sample: table}`` for one group;
        the first value decides which.  Tables are indexed by term and hold
        "-log(p-val)" (and "NES" for the colour, when they carry it).
    title : str, default 'Test'
        Axes title.
    title_fs, tick_fs, label_fs, legend_fs : float
        Font sizes of the title, the tick labels, the axis label and the
        legend and colour-bar texts.
        Defaults: ``title_fs=14``, ``tick_fs=10``, ``label_fs=10``, ``legend_fs=10``.
    xtick_rot : float, default 90
        Rotation of the x tick labels, in degrees.
    xtick_ha : str, default 'center'
        Horizontal alignment of the x tick labels.
    swap_ax : bool, default True
        True: terms along x and samples along y, colour bar on top; False:
        the reverse, colour bar on the right.
    figsize : tuple of float or None, default None
        Figure size in inches; None: one sixth of an inch per position, plus a
        margin of two positions.
    dot_size : float, default 14
        Area of the largest dot, in square points.
    cbar_frac : float, default 0.2
        Colour-bar thickness factor: 0.1 + 0.4 x ``cbar_frac`` inches.
    cbar_aspect : float, default 20
        Length-to-thickness ratio of the colour bar (at most the axes' length).
    cmap : str, default 'Reds'
        Colour map name.
    pval_clip : float, default 1e-10
        Smallest P value shown: -log10 P is capped at -log10(``pval_clip``).

    Returns
    -------
    None
        The figure is shown, not returned.
    """
    plot_gsa_dot(
        gsa_res,
        title=title,
        title_fs=title_fs,
        tick_fs=tick_fs,
        xtick_rot=xtick_rot,
        xtick_ha=xtick_ha,
        label_fs=label_fs,
        legend_fs=legend_fs,
        swap_ax=swap_ax,
        figsize=figsize,
        dot_size=dot_size,
        cbar_frac=cbar_frac,
        cbar_aspect=cbar_aspect,
        cmap=cmap,
        pval_clip=pval_clip,
    )
    return None
