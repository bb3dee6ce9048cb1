"""Figure checks shared by the plotting tests."""

import base64
import io

import numpy as np
import pytest
from matplotlib.legend import Legend
from matplotlib.text import Text
from PIL import Image

from lumora.figkit._grid import corners_overlap, text_corners


def assert_png_150(text):
    """``text`` is base64 PNG rendered at 150 dpi."""
    raw = base64.b64decode(text)
    assert raw[:8] == b"\x89PNG\r\n\x1a\n"
    assert Image.open(io.BytesIO(raw)).info["dpi"] == pytest.approx((150, 150), abs=0.1)


# --- layout ------------------------------------------------------------------------------------------------

#: Pixels two boxes may share before they count as overlapping (anti-aliasing, rounding).
_TOLERANCE = 1.0


def drawn_renderer(fig):
    """Draw ``fig`` once and return its renderer; a figure the library closed gets an Agg canvas again."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    if not hasattr(fig.canvas, "get_renderer"):
        FigureCanvasAgg(fig)
    fig.canvas.draw()
    return fig.canvas.get_renderer()


def text_box(text, renderer):
    """The display box of a text artist."""
    return text.get_window_extent(renderer)


def boxes_overlap(a, b, tol=_TOLERANCE):
    """True when the display boxes ``a`` and ``b`` share more than ``tol`` pixels in both directions."""
    return a.x0 < b.x1 - tol and b.x0 < a.x1 - tol and a.y0 < b.y1 - tol and b.y0 < a.y1 - tol


def _saved_box(fig, renderer):
    """The display box of the image ``savefig(bbox_inches="tight")`` writes (its default 0.1 inch pad)."""
    from matplotlib.transforms import Affine2D

    inches = fig.get_tightbbox(renderer).padded(0.1)
    return inches.transformed(Affine2D().scale(fig.dpi))


def layout_problems(fig):
    """What a reader of the saved PNG would see broken in ``fig``, as a list of texts (empty: none).

    Every visible axes has a positive width and height and lies, with its tick
    labels, axis labels and legend, inside the image the tight bounding box
    saves; no drawn text (titles, tick and axis labels, legend entries,
    annotations) overlaps another, nor the frame of an axes other than its own.
    The figure is drawn once to measure it; nothing is compared pixel by pixel.
    """
    renderer = drawn_renderer(fig)
    saved = _saved_box(fig, renderer)
    problems = []
    for i, ax in enumerate(fig.axes):
        if not ax.get_visible():
            continue
        frame = ax.get_window_extent(renderer)
        if not (frame.width > 0 and frame.height > 0):
            problems.append(
                f"axes {i} ({ax.get_title() or ax.get_label()!r}) is {frame.width:.1f} x {frame.height:.1f} px"
            )
            continue
        # A legend added as a plain artist is clipped to the axes for the tight box but drawn in full,
        # so every legend is measured by itself.
        drawn = [ax.get_tightbbox(renderer)]
        drawn += [a.get_window_extent(renderer) for a in ax.get_children() if isinstance(a, Legend) and a.get_visible()]
        for box in drawn:
            if box is None:
                continue
            if (
                box.x0 < saved.x0 - _TOLERANCE
                or box.y0 < saved.y0 - _TOLERANCE
                or box.x1 > saved.x1 + _TOLERANCE
                or box.y1 > saved.y1 + _TOLERANCE
            ):
                problems.append(f"axes {i} ({ax.get_title() or ax.get_label()!r}) reaches outside the saved image")
                break
    for legend in fig.legends:
        box = legend.get_window_extent(renderer)
        if legend.get_visible() and not (
            saved.x0 - _TOLERANCE <= box.x0
            and box.x1 <= saved.x1 + _TOLERANCE
            and saved.y0 - _TOLERANCE <= box.y0
            and box.y1 <= saved.y1 + _TOLERANCE
        ):
            problems.append("a figure legend reaches outside the saved image")
    problems += _text_overlaps(fig, renderer)
    return problems


# --- drawn texts -------------------------------------------------------------------------------------------


def _legend_texts(legend):
    if legend is None or not legend.get_visible():
        return []
    return [*legend.get_texts(), legend.get_title()]


def _axes_texts(ax):
    """The texts ``ax`` draws: titles, the labels of the ticks it draws, axis labels, legends, annotations."""
    texts = [ax.title, ax._left_title, ax._right_title]
    for axis in ax._axis_map.values():
        if not (ax.axison and axis.get_visible()):
            continue
        for tick in axis._update_ticks():
            texts += [tick.label1, tick.label2]
        texts += [axis.label, axis.offsetText]
    for child in ax.get_children():
        if isinstance(child, Text) and child not in texts:
            texts.append(child)
        elif isinstance(child, Legend):
            texts += _legend_texts(child)
    return texts


def _figure_texts(fig):
    texts = []
    for holder in [fig, *fig.subfigs]:
        texts += [
            t
            for t in (getattr(holder, name, None) for name in ("_suptitle", "_supxlabel", "_supylabel"))
            if t is not None
        ]
        texts += list(holder.texts)
        for legend in holder.legends:
            texts += _legend_texts(legend)
    return texts


def _is_drawn(text, renderer):
    if not (text.get_visible() and text.get_text().strip()):
        return False
    if text.axes is not None and not text.axes.get_visible():
        return False
    # a text clipped to a box it lies wholly outside leaves no mark
    clip = text.get_clip_box() if text.get_clip_on() else None
    box = text.get_window_extent(renderer)
    return clip is None or boxes_overlap(box, clip, tol=0)


def _box_shape(box):
    return np.array([[box.x0, box.y0], [box.x1, box.y0], [box.x1, box.y1], [box.x0, box.y1]])


def _hulls_overlap(shapes, tol=_TOLERANCE):
    """Pairs (i, j), i < j, whose axis-aligned hulls overlap: the candidates for the exact test."""
    lo, hi = shapes.min(axis=1), shapes.max(axis=1)
    meet = (
        (lo[:, None, 0] < hi[None, :, 0] - tol)
        & (lo[None, :, 0] < hi[:, None, 0] - tol)
        & (lo[:, None, 1] < hi[None, :, 1] - tol)
        & (lo[None, :, 1] < hi[:, None, 1] - tol)
    )
    return zip(*np.nonzero(np.triu(meet, k=1)), strict=False)


def _pieces_of_one_label(a, b):
    """Two texts anchored at one point with one rotation and transform read as one label (a name and its value)."""
    return (
        a.get_transform() == b.get_transform()
        and a.get_rotation() == b.get_rotation()
        and np.allclose(a.get_position(), b.get_position())
    )


def _describe(text, owner):
    where = "the figure" if owner is None else f"axes {owner}"
    return f"{text.get_text()[:40]!r} ({where})"


def _text_overlaps(fig, renderer):
    axes = [ax for ax in fig.axes if ax.get_visible()]
    index = {ax: i for i, ax in enumerate(fig.axes)}
    texts, owners = [], []
    for ax in axes:
        for text in _axes_texts(ax):
            if text not in texts and _is_drawn(text, renderer):
                texts.append(text)
                owners.append(ax)
    for text in _figure_texts(fig):
        if text not in texts and _is_drawn(text, renderer):
            texts.append(text)
            owners.append(None)
    if not texts:
        return []
    shapes = np.stack([text_corners(t, renderer) for t in texts])
    problems = []
    for i, j in _hulls_overlap(shapes):
        if _pieces_of_one_label(texts[i], texts[j]):
            continue
        if corners_overlap(shapes[i], shapes[j]):
            problems.append(
                f"text {_describe(texts[i], index.get(owners[i]))} overlaps text "
                f"{_describe(texts[j], index.get(owners[j]))}"
            )
    # A drawn frame belongs to an axes that shows its axis lines; a twin shares its host's frame.
    frames = [(ax, ax.get_window_extent(renderer)) for ax in axes if ax.axison]
    for text, owner, shape in zip(texts, owners, shapes, strict=False):
        for ax, frame in frames:
            if ax is owner or (owner is not None and np.allclose(frame.bounds, owner.bbox.bounds)):
                continue
            if corners_overlap(shape, _box_shape(frame)):
                problems.append(f"text {_describe(text, index.get(owner))} lies on the frame of axes {index[ax]}")
    return problems


def assert_readable_layout(fig):
    """Fail with the list of :func:`layout_problems` of ``fig`` when there are any."""
    problems = layout_problems(fig)
    assert not problems, "\n".join(problems)
