"""The tumour/normal decision diagnostic plot and the scaled normal density it draws."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING

import matplotlib.pyplot as plt
import numpy as np

from lumora._figure import cjk_fonts

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence
    from typing import Any

__all__ = ["get_normal_pdf", "plot_td_stats", "MIN_ABS_VALUE"]

#: Floor and guard term of the density: keeps a zero variance defined and every
#: value positive, so that a ratio of two such curves is always defined.
MIN_ABS_VALUE = 1e-8


def get_normal_pdf(x: Sequence[float] | np.ndarray, mu: float, var: float, nbins: int) -> tuple[np.ndarray, np.ndarray]:
    """A normal density scaled to counts, on a grid over the span of ``x`` widened by a quarter each side.

    The grid runs from min(x) - span/4 in ``nbins`` steps towards max(x) + span/4
    (end excluded) and depends only on ``x`` and ``nbins``.  The density at a grid
    point g is ``dx * N * exp(-(g - mu)^2 / (2 var + eps)) / (sqrt(2 pi var) + eps) + eps``
    with N the number of values in ``x`` and eps = 1e-8: the expected number of
    values per grid step, never below 1e-8.

    Parameters
    ----------
    x
        The values the grid spans.
    mu, var
        Mean and variance of the normal density.
    nbins
        Number of grid steps.

    Returns
    -------
    (density, grid)

    Raises
    ------
    ValueError
        When the values of ``x`` are all equal: a zero span has no grid.
    """
    y = np.array(x, dtype=float)
    mn_x = np.min(y)
    mx_x = np.max(y)
    span = mx_x - mn_x
    if span == 0:
        raise ValueError("x spans no range (all its values are equal), so there is no grid to evaluate on")
    start = mn_x - span / 4
    end = mx_x + span / 4
    dx = (end - start) / nbins
    xs = np.arange(start, end, dx)
    eps = MIN_ABS_VALUE
    pdf = dx * len(y) * np.exp(-((xs - mu) ** 2) / (2 * var + eps)) / (np.sqrt((2 * math.pi) * var) + eps) + eps
    return pdf, xs


@cjk_fonts
def plot_td_stats(
    params: Mapping[str, Any],
    n_bins: int = 30,
    title: str | None = None,
    title_fs: float = 14,
    label_fs: float = 12,
    tick_fs: float = 11,
    legend_fs: float = 11,
    legend_loc: str = "upper left",
    bbox_to_anchor: tuple[float, float] = (1, 1),
    figsize: tuple[float, float] = (4, 3),
    log: bool = True,
    alpha: float = 0.8,
) -> None:
    """Diagnostic figure of a two-Gaussian tumour/normal decision on per-cluster CNV scores.

    ``params`` holds the threshold ``th``, the normal component's ``m0``, ``v0``,
    ``w0``, the tumour component's ``m1``, ``v1``, ``w1`` and ``df``, a table of
    clusters with the score ``cmean`` and the decision ``tumor_dec`` ("Normal",
    "Tumor" or "unclear").  Draws a histogram of the scores per decision, the two
    weighted component curves scaled so the taller peaks at 0.9 x the highest bar,
    the threshold, and the tumour probability between the two means; shows the
    figure and returns nothing.

    Parameters
    ----------
    params : dict
        The decision's parameters and its cluster table, as above.
    n_bins : int, default 30
        Number of histogram bins over the span of the scores.
    title : str or None, default None
        Axes title; None draws none.
    title_fs, label_fs, tick_fs, legend_fs : float
        Font sizes of the title, the axis labels, the tick labels and the legend.
        Defaults: ``title_fs=14``, ``label_fs=12``, ``tick_fs=11``, ``legend_fs=11``.
    legend_loc : str, default 'upper left'
        Corner of the legend placed at ``bbox_to_anchor``.
    bbox_to_anchor : tuple of float, default (1, 1)
        Where the legend is anchored, in axes coordinates.
    figsize : tuple of float, default (4, 3)
        Figure size in inches.
    log : bool, default True
        Draw the counts on a log scale.
    alpha : float, default 0.8
        Opacity of the histogram bars.

    Returns
    -------
    None
        The figure is shown, not returned.

    Raises
    ------
    KeyError
        When ``params`` lacks one of its entries, or its table a column.
    ValueError
        When all scores are equal (their span has no density grid).
    """
    th = params["th"]
    m0 = params["m0"]
    v0 = params["v0"]
    w0 = params["w0"]
    m1 = params["m1"]
    v1 = params["v1"]
    w1 = params["w1"]
    df = params["df"]

    x_max = df["cmean"].max()
    x_min = df["cmean"].min()
    xs = np.arange(x_min, x_max, (x_max - x_min) / 200)
    P0, G0 = get_normal_pdf(xs, m0, v0, 100)
    P1, G1 = get_normal_pdf(xs, m1, v1, 100)
    prob = P1 / (P1 + P0)
    window = (G0 >= m0) & (G1 <= m1)
    N = len(df["cmean"])
    y0 = P0 * (w0 * N * (200 / n_bins) / np.sum(P0))
    y1 = P1 * (w1 * N * (200 / n_bins) / np.sum(P1))
    ymax = max(np.max(y0), np.max(y1))

    plt.figure(figsize=figsize)
    ax = plt.gca()
    edges = np.histogram(df["cmean"], bins=n_bins)[1]
    hmax = 0
    for dec in ("Normal", "Tumor", "unclear"):
        scores = df.loc[df["tumor_dec"] == dec, "cmean"]
        if len(scores) > 0:
            counts, _, _ = plt.hist(scores, bins=edges, alpha=alpha)
            hmax = max(hmax, np.max(counts))
    r = 0.9 * hmax / ymax

    lines = [
        plt.plot(G0, y0 * r)[0],
        plt.plot(G1, y1 * r)[0],
        plt.plot([th, th], [0, hmax])[0],
        plt.plot(G0[window], (prob * hmax)[window])[0],
    ]
    if title is not None:
        plt.title(title, fontsize=title_fs)
    plt.xlabel("CNV_score", fontsize=label_fs)
    plt.ylabel("Number of clusters", fontsize=label_fs)
    # The labels are bound to the four lines: given alone, current matplotlib
    # would hand the first ones to the histogram bars.
    plt.legend(
        lines,
        ["Normal distr.", "Tumor distr.", "Threshold", "Tumor Prob."],
        loc=legend_loc,
        bbox_to_anchor=bbox_to_anchor,
        fontsize=legend_fs,
    )
    if log:
        plt.yscale("log")
    ax.tick_params(axis="x", labelsize=tick_fs)
    ax.tick_params(axis="y", labelsize=tick_fs)
    plt.grid()
    plt.show()
