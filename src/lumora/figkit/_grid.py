"""Panel grids and the finishing steps shared by the library's figure-returning plots."""

from __future__ import annotations

import matplotlib.pyplot as plt
import numpy as np

from .._figure import cjk_text_support, fig_to_base64_png

__all__ = ["flat_axes", "remove_unused_cells", "finish_figure", "lift_title_above_panels"]


def flat_axes(axes) -> list:
    """The panels of a ``subplots`` grid in row-major order (a lone panel as a list of one)."""
    return list(np.ravel(axes)) if hasattr(axes, "ravel") else [axes]


def remove_unused_cells(fig, panels: list, used: int) -> None:
    """Remove the cells from position ``used`` on, the last one first."""
    for position in range(len(panels) - 1, used - 1, -1):
        fig.delaxes(panels[position])


def lift_title_above_panels(fig, pad_points: float = 4.0) -> None:
    """Move the figure title up just far enough to clear its panels (titles, annotations, ticks).

    A title placed at a fixed fraction of the figure height lands on the panel
    titles of a short figure; where it already stands clear it is left alone.
    """
    title = getattr(fig, "_suptitle", None)
    if title is None or not title.get_text():
        return
    renderer = fig.canvas.get_renderer()
    tops = [ax.get_tightbbox(renderer).y1 for ax in fig.axes if ax.get_visible()]
    if not tops:
        return
    gap = max(tops) + pad_points * fig.dpi / 72 - title.get_window_extent(renderer).y0
    if gap > 0:
        x, y = title.get_position()
        title.set_y(y + gap / fig.bbox.height)


def finish_figure(fig, show) -> str:
    """Render ``fig`` as base64 PNG (150 dpi, tight box), show it when asked, close it."""
    img_base64 = fig_to_base64_png(fig, close=False)
    if show:
        with cjk_text_support(fig):
            plt.show()
    plt.close(fig)
    return img_base64
