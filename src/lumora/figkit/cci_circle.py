"""Circle diagrams of interaction counts between cell types, and the plane geometry they draw with.

Cell types sit on the unit circle by bearing (the angle from +y towards +x):
node i of M at bearing 2*pi*i/M, node 0 at the top, the others clockwise.  An
interaction count from one cell type to another is an arc from sender to
receiver with an arrow and the count at its middle; a count of a cell type
with itself is a small loop outside its node.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import matplotlib as mpl
import matplotlib.pyplot as plt
import numpy as np

from lumora._figure import cjk_fonts
from lumora._names import _as_list

from ._grid import lift_title_above_panels
from ._open_figures import closing_new_figures_on_error
from .cci import get_cci_ni_mat

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence
    from typing import Any

    import pandas as pd
    from matplotlib.axes import Axes

__all__ = [
    "center",
    "norm",
    "vrot",
    "vrot2",
    "get_circ",
    "get_arc_pnts",
    "get_arc",
    "plot_cci_circ",
    "plot_cci_circ_group",
]

_LOOP_SIZE = 0.1
_CURVE_POINTS = 500  # points of a loop, and per full turn of an arc
_ARROW_OFFSET = 0.05
_HEAD_WIDTH = 0.05
_CENTRED_WITHIN = 0.7  # counts this close to the diagram's centre are centred on their point
_PLACEHOLDER_SLOTS = 10  # slots drawn for a matrix of one cell type or none


# ------------------------------------------------------------------------ geometry


def center(p1: Sequence[float] | np.ndarray, p2: Sequence[float] | np.ndarray) -> tuple[float, float]:
    """Midpoint of two points, as a tuple of two floats.

    Parameters
    ----------
    p1, p2
        Two points (x, y).

    Returns
    -------
    tuple of float
        The midpoint.
    """
    return (p1[0] + p2[0]) / 2, (p1[1] + p2[1]) / 2


def norm(p: Sequence[float] | np.ndarray) -> float | np.ndarray:
    """Length of a vector (element-wise when its two elements are arrays).

    Parameters
    ----------
    p
        A vector (x, y).

    Returns
    -------
    float or numpy.ndarray
        Its length.
    """
    return np.sqrt(p[0] ** 2 + p[1] ** 2)


def vrot(p: Sequence[float] | np.ndarray, s: Any) -> np.ndarray:
    """Unit vector of ``p`` turned by +90 degrees (counter-clockwise); ``s`` is not used.

    The zero vector gives (nan, nan) with numpy's invalid-division warning.

    Parameters
    ----------
    p
        A vector (x, y).
    s
        Not used.

    Returns
    -------
    numpy.ndarray
        The turned unit vector.
    """
    v = np.array([[0, -1], [1, 0]]).dot(np.array(p))
    return v / norm(v)


def vrot2(p: Sequence[float] | np.ndarray, t: float) -> np.ndarray:
    """``p`` (a vector, or a 2-row array of points) turned counter-clockwise by ``t`` radians.

    Parameters
    ----------
    p
        A vector, or a 2-row array of points.
    t
        Angle in radians.

    Returns
    -------
    numpy.ndarray
        The turned vector or points.
    """
    return np.array([[np.cos(t), -np.sin(t)], [np.sin(t), np.cos(t)]]).dot(p)


def get_circ(p1: Sequence[float] | np.ndarray, R: float, N: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The self-loop of the node ``p1``: ``N`` points of an ellipse outside it.

    The ellipse is centred at ``(1 + R) * p1`` with half-axis ``R`` along the ray
    from the origin and ``R / 2`` across it; it starts on the side towards the
    origin (at the node itself for a node on the unit circle) and stops one step
    short of closing.

    Parameters
    ----------
    p1
        The node's position.
    R
        Size of the loop.
    N
        Number of points.

    Returns
    -------
    (x, y, c)
        The coordinate arrays and the integer array [0, 0].
    """
    pp = np.arange(N) * (2 * np.pi / N)
    pnts = np.array([np.sin(pp) * 0.5, np.cos(pp)])
    t = -np.arctan2(p1[0], p1[1])
    pnts = vrot2(pnts, t + np.pi) * R
    pnts[0] = pnts[0] + p1[0] * (1 + R)
    pnts[1] = pnts[1] + p1[1] * (1 + R)
    return pnts[0], pnts[1], np.array([0, 0])


def get_arc_pnts(
    cp: Sequence[float] | np.ndarray, R: float, t1: float, t2: float, N: int
) -> tuple[np.ndarray, np.ndarray, float]:
    """Points of the shorter arc of the circle (``cp``, ``R``) from angle ``t2`` to angle ``t1``.

    The angle t stands for the direction (sin t, cos t).  ``N`` is the number of
    points per full turn; the last point lies exactly on the end angle.

    Parameters
    ----------
    cp, R
        Centre and radius of the circle.
    t1, t2
        End and start angles.
    N
        Number of points per full turn.

    Returns
    -------
    (x, y, a)
        The coordinate arrays and ``t1 - t2`` as given.
    """
    a = t1 - t2
    if a >= np.pi:
        t2 = t2 + 2 * np.pi
    elif a <= -np.pi:
        t1 = t1 + 2 * np.pi
    n1 = (N * np.abs(t1 - t2)) / (2 * np.pi)
    s = np.sign(t1 - t2)
    t = t2 + np.arange(n1 + 1) * (s * 2 * np.pi / N)
    x = np.sin(t) * R + cp[0]
    y = np.cos(t) * R + cp[1]
    x[-1] = np.sin(t1) * R + cp[0]
    y[-1] = np.cos(t1) * R + cp[1]
    return x, y, a


def get_arc(
    p1: Sequence[float] | np.ndarray, p2: Sequence[float] | np.ndarray, R: float, N: int
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The arc from ``p1`` to ``p2`` on a circle of radius ``R`` times their distance.

    The arc bulges to the left of the direction of travel (with y up), so the two
    directions between one pair of nodes lie on opposite sides of their chord.
    ``R`` must be at least 0.5 and the points distinct.

    Parameters
    ----------
    p1, p2
        Start and end points.
    R
        Radius of the circle, in units of the points' distance.
    N
        Number of points per full turn.

    Returns
    -------
    (x, y, c)
        The coordinate arrays, from ``p1`` to ``p2``, and the centre of the circle.
    """
    p1 = np.asarray(p1, dtype=float)
    p2 = np.asarray(p2, dtype=float)
    A = norm(p1 - p2)
    pc = center(p1, p2)
    dist = np.sqrt((R * A) ** 2 - norm(p1 - pc) ** 2)
    c = pc + vrot(p1 - pc, 1) * dist
    t_start = np.arctan2((p1 - c)[0], (p1 - c)[1])
    t_end = np.arctan2((p2 - c)[0], (p2 - c)[1])
    x, y, _ = get_arc_pnts(c, R * A, t_end, t_start, N)
    return x, y, c


# --------------------------------------------------------------------- one diagram


def _draw_edges(ax, values, mxv, pnts, color_lst, num_fs, alpha, linewidth_max, linewidth_log, R_curvature):
    """Every non-zero count: a loop or an arc in the sender's colour, an arrow on arcs, the count."""
    M = values.shape[0]
    for j in range(M):
        p1 = pnts[:, j]
        for k in range(M):
            val = values[j, k]
            if val == 0:
                continue
            lw = (val * linewidth_max) / mxv if linewidth_max > 0 else val
            if linewidth_log:
                lw = np.log2(lw)
            p2 = pnts[:, k]
            if j == k:
                x, y, c = get_circ(p1, _LOOP_SIZE, _CURVE_POINTS)
            else:
                x, y, c = get_arc(p1, p2, R_curvature, _CURVE_POINTS)
                d = (p2 - p1) * _ARROW_OFFSET / norm(p2 - p1)
            K = int(len(x) * 0.5)
            q2 = np.array([x[K], y[K]])

            ha = "left" if c[0] < -1 else "right" if c[0] > 1 else "center"
            va = "bottom" if c[1] < -1 else "top" if c[1] > 1 else "center"
            if norm(q2) <= _CENTRED_WITHIN:
                ha = va = "center"

            ax.plot(x, y, c=color_lst[j], linewidth=lw, alpha=alpha)
            if j != k:
                q1 = np.array([x[K] - d[0], y[K] - d[1]])
                ax.arrow(
                    q1[0],
                    q1[1],
                    q2[0] - q1[0],
                    q2[1] - q1[1],
                    linewidth=lw,
                    head_width=_head_width(lw, linewidth_max, val, mxv),
                    head_length=norm(q1 - q2),
                    alpha=alpha,
                    fc=color_lst[j],
                    ec=color_lst[j],
                )
            ax.text(q2[0], q2[1], _count_text(val), fontsize=num_fs, va=va, ha=ha)


def _count_text(val) -> str:
    """The count truncated to an integer.

    A missing or infinite count, which has no integer form, is written as it stands
    ("nan") instead of failing the diagram.
    """
    return "%i" % val if np.isfinite(val) else str(val)


def _head_width(lw, linewidth_max, val, mxv):
    """0.05 x lw / linewidth_max: up to 0.05 for the strongest count.

    With ``linewidth_max`` 0 the widths are the raw counts and the quotient has no
    divisor; the head then takes the size it has for any positive maximum,
    0.05 x val / mxv (mxv floored at a small positive value).
    """
    if linewidth_max != 0:
        return _HEAD_WIDTH * lw / linewidth_max
    return _HEAD_WIDTH * val / max(mxv, 1e-9)


@cjk_fonts
def plot_cci_circ(
    df_in: pd.DataFrame,
    figsize: tuple[float, float] = (10, 10),
    dpi: int = 10,
    title: str | None = None,
    title_fs: float = 16,
    text_fs: float = 14,
    num_fs: float = 12,
    margin: float = 0.08,
    alpha: float = 0.5,
    linewidth_max: float = 10,
    linewidth_log: bool = False,
    R_curvature: float = 4,
    node_size: float = 10,
    rot: bool = True,
    cmap: str = "Spectral",
    ax: Axes | None = None,
    show: bool = True,
) -> None:
    """Directed circle diagram of an interaction count matrix (senders x receivers).

    Every row label is a node on the unit circle (row order, clockwise from the
    top), coloured along ``cmap``; each non-zero count is an arc from sender to
    receiver (a loop for the diagonal) in the sender's colour, ``linewidth_max``
    wide for the largest count (raw counts when it is not positive; log2 of the
    width with ``linewidth_log``), with an arrow and the count truncated to an
    integer at its middle.  A matrix of one row or none is laid out on ten slots,
    the unused ones grey.  Labels turn along their radius with ``rot``.

    Draws on ``ax``, or on a new figure of ``figsize`` and ``dpi`` (10 dots per
    inch by default) left open; shows it with ``show``.  Every row label must
    also be a column label.  Returns None; the matrix is not changed.

    Parameters
    ----------
    df_in : pandas.DataFrame
        Interaction counts, senders as rows and receivers as columns.
    figsize : tuple of float, default (10, 10)
        Size of the new figure in inches (when ``ax`` is None).
    dpi : int, default 10
        Resolution of the new figure.
    title : str or None, default None
        Axes title; None draws none.
    title_fs, text_fs, num_fs : float
        Font sizes of the title, the cell-type labels and the counts.
        Defaults: ``title_fs=16``, ``text_fs=14``, ``num_fs=12``.
    margin : float, default 0.08
        Axes margin around the circle, as a fraction of the data range.
    alpha : float, default 0.5
        Opacity of the arcs and arrows.
    linewidth_max : float, default 10
        Line width of the largest count; 0 or less draws the raw counts as widths.
    linewidth_log : bool, default False
        Draw log2 of each line width instead.
    R_curvature : float, default 4
        Radius of the arcs, in units of the distance between their two nodes
        (at least 0.5).
    node_size : float, default 10
        Marker size of the nodes, in points.
    rot : bool, default True
        Turn each label along its radius.
    cmap : str, default 'Spectral'
        Name of the colour map the nodes take their colours from.
    ax : matplotlib.axes.Axes or None, default None
        Axes to draw on; None draws on a new figure.
    show : bool, default True
        Show the figure.

    Returns
    -------
    None
        Nothing: the diagram is drawn on the axes.

    Raises
    ------
    KeyError
        When a row label is not a column label.
    """
    df = df_in.copy(deep=True)
    mxv = df.max().max()
    if ax is None:
        plt.figure(figsize=figsize, dpi=dpi)
        ax = plt.gca()
    color_map = mpl.colormaps[cmap]
    n_rows = df.shape[0]
    if n_rows > 1:
        color_lst = [color_map(i / (n_rows - 1)) for i in range(n_rows)]
    else:
        color_lst = [color_map(i / (_PLACEHOLDER_SLOTS - 1)) for i in range(_PLACEHOLDER_SLOTS)]
    clst = list(df.index.values)
    M = df.shape[0]
    slots = M if M > 1 else _PLACEHOLDER_SLOTS
    pp = np.arange(slots) * ((2 * np.pi) / slots)
    pnts = np.array([np.sin(pp), np.cos(pp)])

    # One lookup of the whole sender x receiver block, columns by the row labels.
    values = df.loc[clst, clst].to_numpy()
    _draw_edges(ax, values, mxv, pnts, color_lst, num_fs, alpha, linewidth_max, linewidth_log, R_curvature)

    if rot:
        rotation = 90 - (np.abs(pp) * 180) / np.pi
        below = rotation < -90
        rotation[below] = rotation[below] + 180
    else:
        rotation = np.zeros(M)

    for i in range(pnts.shape[1]):
        x, y = pnts[0, i], pnts[1, i]
        ha = "right" if x < 0 else "left"
        va = "center" if y == 0 else "top" if y < 0 else "bottom"
        if i < M:
            ct = clst[i]
            a = (values[i, i] != 0) * 0.2  # NaN counts as a self-interaction
            angle = rotation[i]
            cc = color_lst[i]
        else:
            ct, a, angle, cc = "", 0, 0, "gray"
        ax.plot(x, y, "o", ms=node_size, c=cc)
        ax.text(x * (1 + a), y * (1 + a), "  %s  " % ct, fontsize=text_fs, ha=ha, va=va, rotation=angle)

    ax.set_xticks([])
    ax.set_yticks([])
    ax.margins(x=margin, y=margin)
    for side in ("top", "right", "bottom", "left"):
        ax.spines[side].set_visible(False)
    if title is not None:
        ax.set_title(title, fontsize=title_fs)
    if show:
        plt.show()
    return None


# ------------------------------------------------------------------ per condition


def _renamed(mat, rename_cells):
    """The count matrix with cell types renamed; types renamed alike are one node, their counts added up."""
    mat = mat.rename(columns=rename_cells, index=rename_cells)
    if mat.index.has_duplicates or mat.columns.has_duplicates:
        mat = mat.groupby(level=0, sort=False).sum().T.groupby(level=0, sort=False).sum().T
    return mat


@cjk_fonts
@closing_new_figures_on_error()
def plot_cci_circ_group(
    df_dct: Mapping[str, pd.DataFrame],
    target: str | Sequence[str] = [],
    rename_cells: dict[str, str] | None = None,
    remove_common: bool = False,
    ncol: int = 3,
    figsize: tuple[float, float] = (8, 7),
    dpi: int = 100,
    title: str | None = None,
    title_y_pos: float = 1,
    title_fs: float = 18,
    text_fs: float = 16,
    num_fs: float = 12,
    margin: float = 0.08,
    alpha: float = 0.5,
    linewidth_max: float = 10,
    linewidth_log: bool = False,
    R_curvature: float = 3,
    node_size: float = 10,
    rot: bool = False,
    cmap: str = "Spectral",
    wspace: float = 0.35,
    hspace: float = 0.2,
) -> None:
    """One circle diagram per condition of a CCI table map, side by side.

    The tables become interaction count matrices (:func:`get_cci_ni_mat`, with
    ``remove_common``), cell names are mapped with ``rename_cells`` (a map), and
    with a non-empty ``target`` (names in any list-like shape) only the counts with a target sender or
    receiver stay (names as mapped).  Panels follow the sorted condition labels,
    ``ncol`` per row, each ``figsize`` inches; an equal count has an equal width in
    every panel (``linewidth_max`` for the largest count of all conditions).

    Shows the figure and leaves it open; returns None.  Prints an "ERROR: " line
    and draws nothing for a target name missing
    from the data, or an empty map.

    Parameters
    ----------
    df_dct : dict
        Condition -> CCI table.
    target : list of str or str, default []
        Cell types whose interactions are kept (as sender or receiver); empty
        keeps all.
    rename_cells : dict or None, default None
        Cell type -> new name; types renamed alike become one node, their
        counts added up.  Anything but a dict renames nothing.
    remove_common : bool, default False
        Drop the interactions every table holds first.
    ncol : int, default 3
        Panels per row.
    figsize : tuple of float, default (8, 7)
        Size of one panel in inches.
    dpi : int, default 100
        Resolution of the figure.
    title : str or None, default None
        Figure title above the panels; None draws none.
    title_y_pos : float, default 1
        Height of the title, in figure coordinates (raised above the panels'
        own titles where they would meet).
    title_fs : float, default 18
        Font size of the figure title.
    text_fs : float, default 16
        Font size of the cell-type labels (two more for the panel titles).
    num_fs : float, default 12
        Font size of the counts.
    margin : float, default 0.08
        Axes margin around each circle, as a fraction of the data range.
    alpha : float, default 0.5
        Opacity of the arcs and arrows.
    linewidth_max : float, default 10
        Line width of the largest count over all conditions.
    linewidth_log : bool, default False
        Draw log2 of each line width instead.
    R_curvature : float, default 3
        Radius of the arcs, in units of the distance between their two nodes
        (at least 0.5).
    node_size : float, default 10
        Marker size of the nodes, in points.
    rot : bool, default False
        Turn each label along its radius.
    cmap : str, default 'Spectral'
        Name of the colour map the nodes take their colours from.
    wspace, hspace : float
        Gaps between the panels.
        Defaults: ``wspace=0.35``, ``hspace=0.2``.

    Returns
    -------
    None
        The figure is shown, not returned.
    """
    df_lst = get_cci_ni_mat(df_dct, remove_common)
    if isinstance(rename_cells, dict):
        df_lst = {key: _renamed(mat, rename_cells) for key, mat in df_lst.items()}

    target = _as_list(target)  # a text is one cell type, never its letters
    if len(target) == 0:
        df_lst2 = df_lst
    else:
        if not all(t in list(mat.columns) for mat in df_lst.values() for t in target):
            print("ERROR: %s not exists in the data." % ",".join("%s" % t for t in target))
            return None
        df_lst2 = {}
        for key, mat in df_lst.items():
            mask = mat.copy(deep=True)
            mask.loc[:, :] = 0
            mask.loc[target, :] = 1
            mask.loc[:, target] = 1
            df_lst2[key] = mat * mask

    if len(df_lst2) == 0:
        print("ERROR: no interaction tables to draw.")
        return None

    largest = {key: mat.max().max() for key, mat in df_lst2.items()}
    n_max = 0
    for m in largest.values():
        n_max = n_max if n_max > m else m
    linewidth_scale = linewidth_max / (n_max + 0.01)
    lw_max_dict = {key: m * linewidth_scale for key, m in largest.items()}

    cond_lst = sorted(df_lst2)
    nr = int(np.ceil(len(cond_lst) / ncol))
    fig, axes = plt.subplots(
        figsize=(figsize[0] * ncol, figsize[1] * nr),
        nrows=nr,
        ncols=ncol,
        gridspec_kw={"width_ratios": [1] * ncol},
        dpi=dpi,
        squeeze=False,  # a 1 x 1 grid is still indexed like any other
    )
    axes = axes.ravel()
    fig.tight_layout()
    plt.subplots_adjust(left=0.025, bottom=0.025, right=0.975, top=0.975, wspace=wspace, hspace=hspace)
    title_text = None
    if title is not None:
        title_text = plt.suptitle(title, fontsize=title_fs, y=title_y_pos)

    cnt = 0
    for j, key in enumerate(cond_lst):
        panel = df_lst2[key] * (df_lst2[key] > 0).copy(deep=True)
        if panel.shape[0] < 1:
            continue
        cnt += 1
        plt.sca(axes[cnt - 1])
        plot_cci_circ(
            panel,
            title=key,
            title_fs=text_fs + 2,
            text_fs=text_fs,
            num_fs=num_fs,
            margin=margin,
            alpha=alpha,
            R_curvature=R_curvature,
            linewidth_max=lw_max_dict[key],
            linewidth_log=linewidth_log,
            node_size=node_size,
            rot=rot,
            cmap=cmap,
            ax=axes[j],
            show=False,
        )
    for unused in axes[cnt:]:
        unused.axis("off")
    if title_text is not None:
        # The grid was laid out before the panels' own titles existed.
        lift_title_above_panels(fig, title_text)
    plt.show()
    return None
