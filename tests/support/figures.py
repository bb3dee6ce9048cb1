"""Figure checks shared by the plotting tests."""

import base64
import io

import pytest
from PIL import Image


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


def _titles(fig):
    titles = []
    for holder in [fig, *fig.subfigs]:
        if getattr(holder, "_suptitle", None) is not None:
            titles.append(("figure title", holder._suptitle))
    for i, ax in enumerate(fig.axes):
        if ax.get_visible():
            titles += [(f"title of axes {i}", t) for t in (ax.title, ax._left_title, ax._right_title)]
    return [(name, t) for name, t in titles if t.get_visible() and t.get_text().strip()]


def layout_problems(fig):
    """What a reader of the saved PNG would see broken in ``fig``, as a list of texts (empty: none).

    Every visible axes has a positive width and height and lies, with its tick
    labels, axis labels and legend, inside the image the tight bounding box
    saves; no two titles (figure and axes titles) overlap. The figure is drawn
    once to measure it; nothing is compared pixel by pixel.
    """
    renderer = drawn_renderer(fig)
    saved = _saved_box(fig, renderer)
    problems = []
    for i, ax in enumerate(fig.axes):
        if not ax.get_visible():
            continue
        frame = ax.get_window_extent(renderer)
        if not (frame.width > 0 and frame.height > 0):
            problems.append(f"axes {i} ({ax.get_title() or ax.get_label()!r}) is {frame.width:.1f} x {frame.height:.1f} px")
            continue
        # A legend added as a plain artist is clipped to the axes for the tight box but drawn in full,
        # so every legend is measured by itself.
        from matplotlib.legend import Legend

        drawn = [ax.get_tightbbox(renderer)]
        drawn += [a.get_window_extent(renderer) for a in ax.get_children() if isinstance(a, Legend) and a.get_visible()]
        for box in drawn:
            if box is None:
                continue
            if (box.x0 < saved.x0 - _TOLERANCE or box.y0 < saved.y0 - _TOLERANCE
                    or box.x1 > saved.x1 + _TOLERANCE or box.y1 > saved.y1 + _TOLERANCE):
                problems.append(f"axes {i} ({ax.get_title() or ax.get_label()!r}) reaches outside the saved image")
                break
    for legend in fig.legends:
        box = legend.get_window_extent(renderer)
        if legend.get_visible() and not (saved.x0 - _TOLERANCE <= box.x0 and box.x1 <= saved.x1 + _TOLERANCE
                                         and saved.y0 - _TOLERANCE <= box.y0 and box.y1 <= saved.y1 + _TOLERANCE):
            problems.append("a figure legend reaches outside the saved image")
    titles = _titles(fig)
    for k, (name_a, a) in enumerate(titles):
        for name_b, b in titles[k + 1:]:
            if boxes_overlap(text_box(a, renderer), text_box(b, renderer)):
                problems.append(f"{name_a} {a.get_text()!r} overlaps {name_b} {b.get_text()!r}")
    return problems


def assert_readable_layout(fig):
    """Fail with the list of :func:`layout_problems` of ``fig`` when there are any."""
    problems = layout_problems(fig)
    assert not problems, "\n".join(problems)
