"""Panel grids and the finishing steps shared by the library's figure-returning plots."""

from __future__ import annotations

import textwrap

import matplotlib.pyplot as plt
import numpy as np

from .._figure import fig_to_base64_png

__all__ = ["flat_axes", "remove_unused_cells", "finish_figure", "renderer_of", "wrap_title_to_axes"]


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


def finish_figure(fig, show) -> str:
    """Render ``fig`` as base64 PNG (150 dpi, tight box), show it when asked, close it."""
    img_base64 = fig_to_base64_png(fig, close=False)
    if show:
        plt.show()
    plt.close(fig)
    return img_base64
