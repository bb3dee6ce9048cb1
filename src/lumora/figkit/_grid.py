"""Panel grids and the finishing steps shared by the library's figure-returning plots."""

from __future__ import annotations

import textwrap

import matplotlib.pyplot as plt
import numpy as np

from lumora._figure import cjk_text_support, fig_to_base64_png

__all__ = [
    "flat_axes",
    "remove_unused_cells",
    "finish_figure",
    "renderer_of",
    "wrap_title_to_axes",
    "lift_title_above_panels",
    "widen_gaps_for_y_labels",
    "text_corners",
    "corners_overlap",
    "hide_crowded_labels",
    "turn_or_thin_labels",
    "lift_axes_title_clear",
    "fit_tick_labels",
    "thin_numeric_ticks",
    "spread_columns_apart",
    "widen_row_gaps",
]


def flat_axes(axes) -> list:
    """The panels of a ``subplots`` grid in row-major order (a lone panel as a list of one)."""
    return list(np.ravel(axes)) if hasattr(axes, "ravel") else [axes]


def remove_unused_cells(fig, panels: list, used: int) -> None:
    """Remove the cells from position ``used`` on, the last one first."""
    for position in range(len(panels) - 1, used - 1, -1):
        fig.delaxes(panels[position])


def renderer_of(fig):
    """The renderer that measures ``fig``'s text as it will be drawn."""
    get = getattr(fig.canvas, "get_renderer", None)
    return get() if get is not None else fig._get_renderer()


def wrap_title_to_axes(ax, renderer) -> None:
    """Break each line of ``ax``'s title between words until no line is wider than the axes.

    A word longer than the axes stays whole; a title that fits is left as it is.
    """
    title = ax.title
    limit = ax.get_window_extent(renderer).width
    text = title.get_text()
    if not text or title.get_window_extent(renderer).width <= limit:
        return
    lines = []
    for line in text.split("\n"):
        width, wrapped = len(line), line
        while width > 1:
            wrapped = textwrap.fill(line, width=width, break_long_words=False, break_on_hyphens=False)
            title.set_text(wrapped)
            if title.get_window_extent(renderer).width <= limit:
                break
            width -= max(1, width // 12)
        lines.append(wrapped)
    title.set_text("\n".join(lines))


def lift_title_above_panels(fig, title_text, gap_points=6.0) -> None:
    """Raise the figure title until it stands ``gap_points`` above all the panels draw above their frames.

    Moving the title rather than the panels never squeezes the panels of a
    short figure; the saved image's tight box grows to hold the title.  A
    title placed among the panels (its middle below the middle of the highest
    panel) is left alone, and so is one already clear of them.
    """
    renderer = renderer_of(fig)
    panels = [ax for ax in fig.axes if ax.axison]
    if not panels:
        return
    box = title_text.get_window_extent(renderer)
    middle = fig.transFigure.inverted().transform((0, (box.y0 + box.y1) / 2))[1]
    if middle <= max((ax.get_position().y0 + ax.get_position().y1) / 2 for ax in panels):
        return
    content_top = max(ax.get_tightbbox(renderer).y1 for ax in panels)
    lift = content_top + gap_points * fig.dpi / 72 - box.y0
    if lift > 0:
        title_text.set_y(title_text.get_position()[1] + lift / fig.bbox.height)


def widen_gaps_for_y_labels(fig, panels: list, wspace: float, pad_points: float = 4.0) -> None:
    """Widen the gaps of one row of panels until each panel's y tick labels clear its left neighbour.

    ``wspace`` is kept where it already leaves room; the panels keep the
    figure's width between them, so the gap grows at their expense.
    """
    if len(panels) < 2:
        return
    renderer = renderer_of(fig)
    reach = 0.0
    for panel in panels[1:]:
        labels = panel.yaxis.get_tightbbox(renderer)
        if labels is not None:
            reach = max(reach, panel.get_window_extent(renderer).x0 - labels.x0)
    if reach <= 0:
        return
    needed = reach + pad_points * fig.dpi / 72
    n = len(panels)
    span = (fig.subplotpars.right - fig.subplotpars.left) * fig.bbox.width
    if span <= (n - 1) * needed:
        return
    # the gap is wspace x the mean panel width, and n panels and n - 1 gaps share the span
    fig.subplots_adjust(wspace=max(wspace, needed * n / (span - (n - 1) * needed)))


def widen_row_gaps(fig, hspace: float, pad_points: float = 4.0) -> None:
    """Widen the gaps between rows of a ``subplots`` grid until no panel's titles meet the labels above them.

    A title wrapped onto more lines, or bottom-row labels, take height the
    fixed ``hspace`` did not plan for; the panels give it up, not the figure.
    """
    renderer = renderer_of(fig)
    rows = {}
    for ax in fig.axes:
        spec = ax.get_subplotspec() if ax.get_visible() else None
        if spec is not None:
            rows.setdefault(spec.rowspan.start, []).append(ax)
    order = sorted(rows)
    if len(order) < 2:
        return

    def bottom_of(ax):
        labels = ax.xaxis.get_tightbbox(renderer) if ax.axison else None
        return ax.bbox.y0 if labels is None else min(ax.bbox.y0, labels.y0)

    def top_of(ax):
        title = ax.title.get_window_extent(renderer) if ax.title.get_text() else None
        return ax.bbox.y1 if title is None else max(ax.bbox.y1, title.y1)

    overlap = 0.0
    for upper, lower in zip(order, order[1:], strict=False):
        bottom = min(bottom_of(ax) for ax in rows[upper])
        top = max(top_of(ax) for ax in rows[lower])
        overlap = max(overlap, top + pad_points * fig.dpi / 72 - bottom)
    if overlap <= 0:
        return
    n = order[-1] + 1
    span = (fig.subplotpars.top - fig.subplotpars.bottom) * fig.bbox.height
    gap = hspace * span / (n + (n - 1) * hspace) + overlap
    if span > (n - 1) * gap:
        fig.subplots_adjust(hspace=gap * n / (span - (n - 1) * gap))


def text_corners(text, renderer) -> np.ndarray:
    """The corners, in display pixels, of the rotated rectangle a text covers.

    A rotated text's window extent is its axis-aligned hull: at 45 degrees
    neighbouring labels' hulls overlap where their letters never meet, so the
    rectangle is rebuilt from the unrotated size about the hull's centre.
    """
    hull = text.get_window_extent(renderer)
    angle = np.deg2rad(text.get_rotation())
    if np.isclose(np.sin(2 * angle), 0):
        return np.array([[hull.x0, hull.y0], [hull.x1, hull.y0], [hull.x1, hull.y1], [hull.x0, hull.y1]])
    rotation = text.get_rotation()
    text.set_rotation(0)
    try:
        flat = text.get_window_extent(renderer)
    finally:
        text.set_rotation(rotation)
    w, h = flat.width / 2, flat.height / 2
    corners = np.array([[-w, -h], [w, -h], [w, h], [-w, h]])
    c, s = np.cos(angle), np.sin(angle)
    return corners @ np.array([[c, s], [-s, c]]) + [(hull.x0 + hull.x1) / 2, (hull.y0 + hull.y1) / 2]


def corners_overlap(a, b, tol: float = 1.0) -> bool:
    """True when the convex quadrilaterals ``a`` and ``b`` share more than ``tol`` pixels across every edge."""
    for shape in (a, b):
        edges = np.roll(shape, -1, axis=0) - shape
        for nx, ny in zip(-edges[:, 1], edges[:, 0], strict=False):
            norm = np.hypot(nx, ny)
            if norm == 0:
                continue
            pa, pb = a @ (nx, ny) / norm, b @ (nx, ny) / norm
            if pa.max() - tol <= pb.min() or pb.max() - tol <= pa.min():
                return False
    return True


def hide_crowded_labels(texts, renderer, pad_points: float = 2.0, spans=None) -> list:
    """Hide each label that would touch one kept; the hidden labels are returned.

    Labels of short neighbouring spans (small chromosomes) would otherwise be
    printed over each other; a bracket without its label is still read by its
    neighbours.  Without ``spans`` the labels are taken left to right, each
    against the last one kept.  With ``spans`` (the width of each label's span,
    in the order of ``texts``) the labels of the widest spans are kept first and
    every other label is hidden only where it would touch one of them, so a
    short span never costs a longer neighbour its name.
    """
    order = range(len(texts)) if spans is None else sorted(range(len(texts)), key=lambda i: -spans[i])
    hidden, kept = [], []
    for i in order:
        text = texts[i]
        if not (text.get_visible() and text.get_text().strip()):
            continue
        corners = text_corners(text, renderer)
        tol = -pad_points * text.figure.dpi / 72
        against = kept if spans is not None else kept[-1:]
        if any(corners_overlap(corners, other, tol=tol) for other in against):
            text.set_visible(False)
            hidden.append(text)
        else:
            kept.append(corners)
    return hidden


def turn_or_thin_labels(texts, renderer, *, angles=(45, 90), spans=None, align=None, pad_points: float = 2.0) -> list:
    """Turn a row of labels only as far as they must to stand apart; hide those that still touch.

    A row is left as drawn while no two neighbours touch. Otherwise the whole row
    turns to the first of ``angles`` (steeper than its own) at which none do,
    so it still reads as one row; ``align`` (angle -> horizontal alignment)
    re-anchors each turned label. Where even the steepest angle leaves
    neighbours touching, :func:`hide_crowded_labels` hides the labels of the
    narrowest ``spans``. The hidden labels are returned.
    """
    shown = sorted(
        (i for i, t in enumerate(texts) if t.get_visible() and t.get_text().strip()),
        key=lambda i: tuple(texts[i].get_position()),
    )
    if len(shown) < 2:
        return []
    row = [texts[i] for i in shown]
    tol = -pad_points * row[0].figure.dpi / 72

    def touching() -> bool:
        corners = [text_corners(t, renderer) for t in row]
        return any(corners_overlap(a, b, tol=tol) for a, b in zip(corners, corners[1:], strict=False))

    if not touching():
        return []
    drawn = abs(row[0].get_rotation()) % 180
    drawn = min(drawn, 180 - drawn)
    for angle in (a for a in angles if abs(a) > drawn):
        for t in row:
            t.set_rotation(angle)
            if align is not None:
                t.set_ha(align(angle))
        if not touching():
            return []
    return hide_crowded_labels(
        row, renderer, pad_points=pad_points, spans=None if spans is None else [spans[i] for i in shown]
    )


def fit_tick_labels(ax, which: str = "x", min_size: float = 5.0) -> None:
    """Shrink the tick labels of one axis until no two neighbours overlap; labels that fit keep their size.

    A dot grid's cells are as narrow as the figure makes them, while its
    labels keep the font size asked for, so many genes print over each other.
    """
    renderer = renderer_of(ax.figure)
    axis = ax.xaxis if which == "x" else ax.yaxis
    labels = [t for t in axis.get_ticklabels() if t.get_visible() and t.get_text().strip()]
    if len(labels) < 2:
        return
    for _ in range(40):
        size = labels[0].get_fontsize()
        if size <= min_size or not _neighbours_overlap(labels, renderer):
            return
        for t in labels:
            t.set_fontsize(max(min_size, size * 0.92))


def _neighbours_overlap(labels, renderer) -> bool:
    corners = [text_corners(t, renderer) for t in labels if t.get_visible() and t.get_text().strip()]
    return any(corners_overlap(a, b) for a, b in zip(corners, corners[1:], strict=False))


def thin_numeric_ticks(ax, which: str = "x") -> None:
    """Ask one numeric axis for fewer ticks until their labels stand apart (a short colour bar's "4.55.05.5")."""
    from matplotlib.ticker import MaxNLocator

    renderer = renderer_of(ax.figure)
    axis = ax.xaxis if which == "x" else ax.yaxis
    n = len(axis.get_majorticklocs())
    while n > 2 and _neighbours_overlap(axis.get_ticklabels(), renderer):
        n -= 1
        axis.set_major_locator(MaxNLocator(nbins=n - 1, min_n_ticks=2))


def lift_axes_title_clear(ax, gap_points: float = 6.0) -> None:
    """Raise ``ax``'s title until it stands ``gap_points`` above whatever the figure draws beneath it.

    Labels set above an axes (group brackets, chromosome names) belong to
    neighbouring axes, so a title placed at a fixed height can land on them.
    A title already clear of them is left where it is.
    """
    fig, title = ax.figure, ax.title
    if not (title.get_visible() and title.get_text().strip()):
        return
    renderer = renderer_of(fig)
    box = title.get_window_extent(renderer)
    title.set_visible(False)
    try:
        below = [other.get_tightbbox(renderer) for other in fig.axes if other.get_visible()]
    finally:
        title.set_visible(True)
    tops = [b.y1 for b in below if b is not None and b.x0 < box.x1 and box.x0 < b.x1 and b.y0 < box.y0]
    if not tops:
        return
    lift = max(tops) + gap_points * fig.dpi / 72 - box.y0
    if lift > 0:
        title.set_y(title.get_position()[1] + lift / ax.bbox.height)


def spread_columns_apart(fig, pad_points: float = 6.0) -> None:
    """Move panel columns right, widening the figure, until each column's legends and labels clear the next.

    A panel grid sized before its legends exist lets a long legend reach over
    the next panel's axis label.  Panels keep their size in inches; only the
    gaps grow, and a grid that already has room is left as it is.
    """
    renderer = renderer_of(fig)
    axes = [ax for ax in fig.axes if ax.get_visible()]
    panels = [ax for ax in axes if ax.axison and not hasattr(ax, "_colorbar")]
    starts = sorted({round(ax.get_position().x0, 6) for ax in panels})
    if len(starts) < 2:
        return

    def column(ax):
        x0 = round(ax.get_position().x0, 6)
        return sum(start <= x0 for start in starts) - 1  # a colour bar joins the column on its left

    boxes = {ax: ax.get_tightbbox(renderer) for ax in axes}
    shift_px, shifts = 0.0, [0.0]
    for k in range(1, len(starts)):
        right = [boxes[ax].x1 for ax in axes if column(ax) == k - 1 and boxes[ax] is not None]
        left = [boxes[ax].x0 for ax in axes if column(ax) == k and boxes[ax] is not None]
        if right and left:
            shift_px += max(0.0, max(right) + pad_points * fig.dpi / 72 - min(left))
        shifts.append(shift_px)
    if shift_px <= 0:
        return
    width, height = fig.get_size_inches()
    placed = {}
    for ax in axes:
        box = ax.get_position()
        placed[ax] = (box.x0 * width + shifts[max(column(ax), 0)] / fig.dpi, box.y0, box.width * width, box.height)
    new_width = width + shift_px / fig.dpi
    fig.set_size_inches(new_width, height)
    for ax, (x0, y0, w, h) in placed.items():
        ax.set_position([x0 / new_width, y0, w / new_width, h])


def finish_figure(fig, show) -> str:
    """Render ``fig`` as base64 PNG (150 dpi, tight box), show it when asked, close it."""
    img_base64 = fig_to_base64_png(fig, close=False)
    if show:
        with cjk_text_support(fig):
            plt.show()
    plt.close(fig)
    return img_base64
