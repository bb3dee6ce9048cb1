"""Ranked-gene panels of DEG tables: one curve of the top genes per comparison."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING

import matplotlib.pyplot as plt
import numpy as np

from lumora._figure import cjk_fonts

from ._grid import finish_figure, remove_unused_cells, renderer_of, widen_row_gaps, wrap_title_to_axes
from ._open_figures import closing_new_figures_on_error

if TYPE_CHECKING:
    from collections.abc import Mapping
    from typing import Any

    import pandas as pd

__all__ = ["plot_deg"]


def _title(key, title, stats) -> str:
    title_key = key if title is None else f"{title}\n{key}"
    if stats is None:
        return title_key
    return title_key + " (" + ", ".join(f"{name}: {value}" for name, value in stats.items()) + ")"


@cjk_fonts
def plot_deg(
    df_deg_dct: Mapping[str, pd.DataFrame],
    reference: str = "log2_FC",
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
    title: str | None = None,
    deg_stat_dct: Mapping[str, Mapping[str, Any]] | None = None,
    show_log_pv: bool = True,
    show: bool = True,
) -> str:
    """Top genes of each DEG table, ranked by ``reference``, one panel per table.

    Genes pass when their p-value ("nz_pct_pval" for ``reference``
    "nz_pct_score", else "pval") is at most ``pval_cutoff``; at most
    ``n_genes_to_show`` of them are drawn as a curve of their values, each
    named above its point and, with ``show_log_pv``, with -log10 of its
    "pval_adj" below it.  A table without passing genes leaves its panel blank.

    Parameters
    ----------
    df_deg_dct
        Map comparison key -> DEG table indexed by gene, in panel order.
    reference
        Ranking column, also the y label.
    n_genes_to_show
        Most genes drawn per panel.
    pval_cutoff
        Largest p-value of a drawn gene, inclusive.
    text_fs, title_fs, label_fs, tick_fs
        Sizes of the gene names, the titles, the axis labels and the tick labels.
    ncols, wspace, hspace
        Grid columns and the spacing between panels.
    show_log_pv
        Write -log10 of each gene's "pval_adj" below its point.
    show
        Also show the figure in the notebook.
    figsize
        Size of one panel in inches; the figure is ``ncols`` panels wide.
    dpi
        Resolution of the figure as created (the PNG is rendered at 150).
    title
        Text above the comparison key in every panel title.
    deg_stat_dct
        Map comparison key -> {statistic: value}, appended to the titles.  A
        title wider than its panel is broken between words.

    Returns
    -------
    str
        The figure as base64 PNG text.
    """
    nr = int(math.ceil(len(df_deg_dct) / ncols))
    nc = int(ncols)
    pval_col = "nz_pct_pval" if reference == "nz_pct_score" else "pval"

    with closing_new_figures_on_error():
        fig, axes = plt.subplots(
            figsize=(figsize[0] * nc, figsize[1] * nr),
            nrows=nr,
            ncols=nc,
            gridspec_kw={"width_ratios": [1] * nc},
            dpi=dpi,
        )
        axes_flat = list(np.atleast_1d(axes).ravel())
        for j, (key, table) in enumerate(df_deg_dct.items()):
            ax = axes_flat[j]
            passing = (table[pval_col] <= pval_cutoff).to_numpy()
            if not passing.sum() > 0:
                ax.set_axis_off()
                continue
            dfs = table.loc[passing].sort_values(reference, ascending=False, na_position="last")
            dfs = dfs.iloc[: min(n_genes_to_show, len(dfs))]
            Y = dfs[reference].to_numpy()
            X = np.arange(len(dfs))
            ax.plot(X, Y)
            m = Y.max() - Y.min()
            # One gene (or equal values) gives no range: widened as matplotlib widens it, without its warning.
            ax.set_ylim(ax.yaxis.get_major_locator().nonsingular(Y.min() - 0.4 * m, Y.max() + 0.5 * m))
            for x, y, gene in zip(X, Y, dfs.index, strict=False):
                ax.text(x, y, "  " + str(gene), rotation=90, fontsize=text_fs)
                if show_log_pv:
                    with np.errstate(divide="ignore"):
                        lpv = -np.log10(dfs.loc[gene, "pval_adj"])
                    ax.text(x, y, "(" + format(lpv, "3.1f") + ") ", rotation=90, va="top", fontsize=text_fs)
            ax.set_title(_title(key, title, None if deg_stat_dct is None else deg_stat_dct[key]), fontsize=title_fs)
            ax.set_xlabel("Genes", fontsize=label_fs)
            if j % nc == 0:
                ax.set_ylabel(reference, fontsize=label_fs)
            ax.tick_params(axis="both", labelsize=tick_fs)
            ax.grid(True)
        remove_unused_cells(fig, axes_flat, len(df_deg_dct))
        fig.tight_layout()
        fig.subplots_adjust(left=0.05, bottom=0.05, right=0.95, top=0.95, wspace=wspace, hspace=hspace)
        # Titles with their statistics run wider than a panel and into the next one's.
        renderer = renderer_of(fig)
        for ax in fig.axes:
            wrap_title_to_axes(ax, renderer)
        # the wrapped titles take height the fixed gap between rows did not plan for
        widen_row_gaps(fig, hspace)
        return finish_figure(fig, show)
