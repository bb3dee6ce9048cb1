"""DEG ranking and volcano plots, drawn on pyplot's current figure and shown."""

from __future__ import annotations

import sys
from collections.abc import Mapping

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

from lumora._figure import cjk_fonts
from lumora._pvalues import _MIN_PVAL, _neg_log10
from lumora.figkit._grid import widen_row_gaps

__all__ = ["plot_deg", "plot_volcano"]

_FOLD_CHANGE_NAMES = ("logFC", "log2_FC")


def _title(group, stats) -> str:
    if stats is None or len(stats) == 0:
        return f"{group}"
    suffix = " (" + "".join("%s: %i, " % (name, value) for name, value in stats.items())
    return f"{group}" + "%s)" % suffix[:-2]


@cjk_fonts
def plot_deg(
    df_deg_dct: Mapping[str, pd.DataFrame],
    reference: str = "logFC",
    n_genes_to_show: int = 30,
    pval_cutoff: float = 0.05,
    figsize: tuple[float, float] = (6, 4),
    dpi: float = 100,
    text_fs: float = 10,
    title_fs: float = 12,
    label_fs: float = 11,
    tick_fs: float = 10,
    ncols: int = 2,
    wspace: float = 0.15,
    hspace: float = 0.2,
    deg_stat_dct: Mapping[str, Mapping[str, float]] | None = None,
    show_log_pv: bool = True,
) -> None:
    """Rank the significant genes of several DEG tables, one panel per group.

    Parameters
    ----------
    df_deg_dct
        Map of group name to DEG table (gene symbols as index, ``pval_adj``).
    reference
        ``"logFC"`` or ``"log2_FC"``: rank and plot that fold-change column,
        largest first; anything else: rank by ``pval_adj`` and plot its
        -log10. Also the y-axis label.
    n_genes_to_show
        Most genes per panel.
    pval_cutoff
        A gene is significant when its ``pval_adj`` is at most this value.
    figsize
        Width and height in inches per panel column and per panel row.
    dpi, text_fs, title_fs, label_fs, tick_fs
        Resolution and font sizes.
    ncols, wspace, hspace
        Panels per row and the spacing between panels.
    deg_stat_dct
        Optional ``{group: {statistic: number}}`` appended to the titles.
    show_log_pv
        Write each gene's -log10 adjusted p-value below its name.

    Returns
    -------
    None
        The figure is shown with ``pyplot.show``.
    """
    n = len(df_deg_dct.keys())
    nrows = int(np.ceil(n / ncols))
    ncols = int(ncols)
    fig, axes = plt.subplots(
        nrows,
        ncols,
        figsize=(figsize[0] * ncols, figsize[1] * nrows),
        dpi=dpi,
        gridspec_kw={"width_ratios": [1] * ncols},
        squeeze=False,
    )
    fig.tight_layout()
    fig.subplots_adjust(left=0.05, bottom=0.05, right=0.95, top=0.95, wspace=wspace, hspace=hspace)
    panels = axes.ravel()
    fold_change = reference in _FOLD_CHANGE_NAMES

    for i, (group, table) in enumerate((key, df_deg_dct[key]) for key in df_deg_dct.keys()):
        ranked = table.loc[table["pval_adj"] <= pval_cutoff]
        if fold_change:
            ranked = ranked.sort_values(reference, ascending=False)
        else:
            ranked = ranked.sort_values("pval_adj", ascending=True)
        if len(ranked) == 0:
            continue
        kept = ranked.iloc[:n_genes_to_show]

        ax = panels[i]
        plt.sca(ax)
        x = np.arange(len(kept))
        pval_heights = _neg_log10(kept["pval_adj"])
        y = np.asarray(kept[reference], dtype=np.float64) if fold_change else pval_heights
        ax.plot(x, y)

        finite = y[np.isfinite(y)]
        if finite.size:
            span = finite.max() - finite.min()
            # one gene (or equal values) gives no range: widened as matplotlib widens it, without its warning
            ax.set_ylim(ax.yaxis.get_major_locator().nonsingular(finite.min() - 0.4 * span, finite.max() + 0.5 * span))

        for xi, yi, gene, height in zip(x, y, kept.index, pval_heights, strict=False):
            if not np.isfinite(yi):
                continue  # a missing fold change has no point to label
            ax.text(xi, yi, "  %s" % gene, rotation=90, fontsize=text_fs)
            if show_log_pv:
                ax.text(xi, yi, "(%3.1f) " % height, rotation=90, va="top", fontsize=text_fs)

        stats = None if deg_stat_dct is None else deg_stat_dct[group]
        ax.set_title(_title(group, stats), fontsize=title_fs)
        ax.set_xlabel("Genes", fontsize=label_fs)
        ax.tick_params(axis="both", labelsize=tick_fs)
        if i % ncols == 0:
            ax.set_ylabel(f"{reference}", fontsize=label_fs)
        ax.grid(True)

    for ax in panels[n:]:
        ax.axis("off")
    # a row's x label and the next row's titles can take more height than the fixed gap
    widen_row_gaps(fig, hspace)
    plt.show()
    return None


def _label_placement():
    """The module's flag and placement function, looked up at call time."""
    module = sys.modules[__package__]
    if not module.ADJUST_TEXT:
        return None
    return module.adjust_text


@cjk_fonts
def plot_volcano(
    df_deg: pd.DataFrame,
    logFC_col: str = "logFC",
    pval_col: str = "pval_adj",
    gene_col: str | None = None,
    pval_cutoff: float = 0.05,
    logFC_cutoff: float = 1.0,
    top_n_labels: int = 20,
    figsize: tuple[float, float] = (8, 7),
    xlim: tuple[float, float] | None = None,
    ylim: tuple[float, float] | None = None,
    title: str = "Volcano plot (no label overlap)",
) -> None:
    """Volcano plot of one DEG table, most significant genes labelled.

    Parameters
    ----------
    df_deg
        Table with a fold-change column, a p-value column and optionally a
        gene-name column. It is not modified.
    logFC_col, pval_col
        Columns of log2 fold changes (x) and p-values (y = -log10, p clipped
        at 1e-300).
    gene_col
        Column of label texts; None labels with the row index.
    pval_cutoff
        Significant only with a p-value strictly below it.
    logFC_cutoff
        Significant only with an absolute fold change of at least this.
    top_n_labels
        Number of significant genes, smallest p-value first, that get a label.
    figsize, xlim, ylim, title
        Figure size in inches, axis ranges (None: automatic) and title.

    Returns
    -------
    None
        The figure is shown with ``pyplot.show``; labels are moved apart with
        adjustText when it is installed.
    """
    df = df_deg.copy()
    df["gene_tmp"] = (df.index if gene_col is None else df[gene_col]).astype(str)
    df["pval_plot"] = df[pval_col].clip(lower=_MIN_PVAL)
    df["neglog10p"] = -np.log10(df["pval_plot"])
    df["sig"] = (df[pval_col] < pval_cutoff) & (np.abs(df[logFC_col]) >= logFC_cutoff)

    fig, ax = plt.subplots(figsize=figsize)
    plain = df.loc[~df["sig"]]
    marked = df.loc[df["sig"]]
    ax.scatter(plain[logFC_col], plain["neglog10p"], s=10, alpha=0.4, label="Not significant")
    ax.scatter(marked[logFC_col], marked["neglog10p"], s=18, alpha=0.9, label="Significant")
    ax.axhline(-np.log10(pval_cutoff), linestyle="--", linewidth=1)
    ax.axvline(logFC_cutoff, linestyle="--", linewidth=1)
    ax.axvline(-logFC_cutoff, linestyle="--", linewidth=1)
    ax.set_xlabel("log2 Fold Change")
    ax.set_ylabel("-log10(p-value)")
    ax.set_title(title)
    if xlim is not None:
        ax.set_xlim(xlim)
    if ylim is not None:
        ax.set_ylim(ylim)

    if top_n_labels > 0 and len(marked) > 0:
        top = marked.sort_values(pval_col).head(top_n_labels)
        texts, xs, ys = [], [], []
        for x, y, label in zip(top[logFC_col], top["neglog10p"], top["gene_tmp"], strict=False):
            texts.append(ax.text(x, y, label, fontsize=8, ha="center", va="bottom"))
            xs.append(x)
            ys.append(y)
        adjust = _label_placement()
        if adjust is not None:
            # adjustText 1.x names: expand (was expand_text), force_static (was
            # force_points), iter_lim (was lim). Points are no longer padded, so
            # the former expand_points has no counterpart.
            adjust(
                texts,
                xs,
                ys,
                ax=ax,
                expand=(1.2, 1.4),
                arrowprops={"arrowstyle": "-", "lw": 0.5},
                force_text=0.5,
                force_static=0.2,
                iter_lim=1000,
            )

    ax.legend()
    plt.tight_layout()
    plt.show()
    return None
