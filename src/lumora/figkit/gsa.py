"""Stored gene-set results (GO and GSEA tables) drawn as bar panels and as one bubble plot."""

from __future__ import annotations

import copy
import warnings

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
from matplotlib import cm, colors

from .._figure import cjk_fonts
from ._grid import finish_figure
from ._optional import require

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


@cjk_fonts
def plot_gsa_result(
    df_res,
    items_to_plot,
    dpi=100,
    bar_width=1,
    title=None,
    title_pos=(0.5, 1),
    title_fs=16,
    title_ha="center",
    label_fs=10,
    tick_fs=8,
    wspace=0.1,
    hspace=0.25,
    Ax=None,
    facecolor="firebrick",
    edgecolor="black",
    show=True,
) -> str:
    """One gene-set table as a row of horizontal bar panels, one per statistic.

    The terms are listed once, left of the first panel, in table order from the
    top.  Each panel's x range ends at the 0.9 quantile q of its column: (0, q),
    or (-q, q) for "NES", so the longest tenth of the bars reach the edge.

    Sets the process-wide defaults ``figure.figsize`` (4 inches wide, a height
    growing with the number of rows) and ``figure.dpi`` (``dpi``), which stay
    after the call.  Warnings raised while drawing are silenced.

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
    items = list(items_to_plot)
    if _NES not in list(df_res.columns) and _NES in items:
        items.remove(_NES)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        n_rows = df_res.shape[0]
        plt.rcParams["figure.figsize"] = (4, (n_rows * 1.1 + 8) / 9)
        plt.rcParams["figure.dpi"] = dpi

        n = len(items)
        fig, _ = plt.subplots(nrows=1, ncols=n, constrained_layout=False, dpi=dpi)
        # Outer margins from the empty panels, then the requested gaps between them.
        fig.tight_layout()
        plt.subplots_adjust(left=None, bottom=None, right=None, top=None, wspace=wspace, hspace=hspace)
        if title is not None:
            fig.suptitle(title, x=title_pos[0], y=title_pos[1], fontsize=title_fs, ha=title_ha)

        for k, item in enumerate(items):
            plt.subplot(1, n, k + 1)
            q = df_res[item].quantile(0.9)
            ax = sns.barplot(
                data=df_res,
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

        return finish_figure(fig, show)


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
    df_res,
    pval_cutoff=1e-2,
    nes_cutoff=0,
    dpi=100,
    N_max_to_show=30,
    title=None,
    title_pos=(0.5, 1),
    title_fs=16,
    title_ha="center",
    label_fs=10,
    tick_fs=8,
    wspace=0.1,
    hspace=0.25,
    Ax=None,
    items_to_plot=["-log(p-val)", "NES", "-log(q-val)"],  # noqa: B006 - shared by design, never changed
    bar_width=1,
    facecolor="firebrick",
    edgecolor="black",
    show=True,
):
    """Bar panels of the top terms of one gene-set table, or None when no term passes.

    Keeps the terms with "-log(p-val)" >= -log10(``pval_cutoff``) and, when the
    table has "NES", with "NES" >= ``nes_cutoff`` (signed, inclusive); draws the
    ``N_max_to_show`` most significant with :func:`plot_gsa_result`, to which
    the remaining parameters are passed.  The table is not changed.

    Returns
    -------
    str or None
        Base64 PNG text, or None when no row is left (nothing is drawn then).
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
    df_res,
    pval_cutoff=1e-2,
    nes_cutoff=0,
    dpi=100,
    N_max_to_show=30,
    title=None,
    title_pos=(0.5, 1),
    title_fs=16,
    title_ha="center",
    label_fs=10,
    tick_fs=8,
    wspace=0.1,
    hspace=0.25,
    Ax=None,
    bar_width=1,
    items_to_plot=["-log(p-val)", "NES", "-log(q-val)"],  # noqa: B006 - shared by design, never changed
    facecolor="firebrick",
    edgecolor="black",
    show=True,
):
    """Bar panels of one gene-set table, or of every table of a map.

    Parameters are those of :func:`plot_gsa_bar_` (note ``bar_width`` comes
    before ``items_to_plot`` here).

    Returns
    -------
    str, dict or None
        For a table, what :func:`plot_gsa_bar_` returns.  For a map
        ``{key: table}``, ``{key: base64 PNG}`` for the tables drawn, each
        titled with its key, in the map's order; tables without rows are
        skipped.  None for any other input.
    """
    kwargs = dict(
        pval_cutoff=pval_cutoff,
        nes_cutoff=nes_cutoff,
        dpi=dpi,
        N_max_to_show=N_max_to_show,
        title_pos=title_pos,
        title_fs=title_fs,
        title_ha=title_ha,
        label_fs=label_fs,
        tick_fs=tick_fs,
        wspace=wspace,
        hspace=hspace,
        Ax=Ax,
        items_to_plot=items_to_plot,
        bar_width=bar_width,
        facecolor=facecolor,
        edgecolor=edgecolor,
        show=show,
    )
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


def filter_gsa_result(dct, neg_log_p_cutoff):
    """``{key: rows of the table with "-log(p-val)" >= neg_log_p_cutoff}``, keys and rows in order."""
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


def get_gsa_summary(gsa_res, max_log_p=10):
    """Term x column matrices of -log10 P values and NES from ``{group: {sample: table}}``.

    Columns are the (group, sample) pairs in map order, named by sample alone
    when there is one group and ``"group: sample"`` otherwise; rows are every
    term of every table, sorted in descending order.  A cell no table fills
    reads 0.0.  When any NES value exists, only terms with a positive NES in
    some column are kept (in both matrices).  -log10 P values are capped at
    ``max_log_p`` from above.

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


@cjk_fonts
def plot_gsa_dot(
    gsa_res,
    pval_cutoff=1e-2,
    title="Test",
    title_fs=14,
    tick_fs=10,
    xtick_rot=90,
    xtick_ha="center",
    label_fs=10,
    legend_fs=10,
    swap_ax=True,
    figsize=None,
    dpi=100,
    dot_size=14,
    cbar_frac=0.05,
    cbar_aspect=20,
    cmap="Reds",
    pval_clip=1e-10,
    show=True,
):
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
        Largest dot area, colour-bar size factor and aspect, colour map name.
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

    w, h = figsize
    if swap_ax:
        frac, lgap, location, anchor = cbar_frac * 0.05 * w / h, 0.01, "top", (1, 1)
    else:
        frac, lgap, location, anchor = cbar_frac * 0.05 * h / w, 0.02, "right", (0, 0)
    cbar = plt.colorbar(
        cm.ScalarMappable(norm=norm, cmap=p.get_cmap()),
        ax=ax,
        pad=frac * 2,
        fraction=frac,
        aspect=cbar_aspect,
        location=location,
        anchor=anchor,
    )
    cbar.set_label(cbar_title, fontsize=legend_fs)
    cbar.ax.tick_params(axis="x" if swap_ax else "y", labelsize=tick_fs)

    kw = dict(prop="sizes", num=5, fmt="{x:1.0f}", func=lambda s: s / ssf, color="grey")
    handles, labels = p.legend_elements(**kw)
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
    gsa_res,
    title="Test",
    title_fs=14,
    tick_fs=10,
    xtick_rot=90,
    xtick_ha="center",
    label_fs=10,
    legend_fs=10,
    swap_ax=True,
    figsize=None,
    dot_size=14,
    cbar_frac=0.2,
    cbar_aspect=20,
    cmap="Reds",
    pval_clip=1e-10,
):
    """Show the bubble plot of :func:`plot_gsa_dot` with a wider colour bar; returns None.

    The P-value cutoff (0.01), ``dpi`` (100) and ``show`` (True) are those of
    :func:`plot_gsa_dot`.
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
