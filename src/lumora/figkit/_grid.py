"""Panel grids and the finishing steps shared by the library's figure-returning plots."""

from __future__ import annotations

import matplotlib.pyplot as plt
import numpy as np

from .._figure import cjk_text_support, fig_to_base64_png

__all__ = ["flat_axes", "remove_unused_cells", "finish_figure"]


def flat_axes(axes) -> list:
    """The panels of a ``subplots`` grid in row-major order (a lone panel as a list of one)."""
    return list(np.ravel(axes)) if hasattr(axes, "ravel") else [axes]


def remove_unused_cells(fig, panels: list, used: int) -> None:
    """Remove the cells from position ``used`` on, the last one first."""
    for position in range(len(panels) - 1, used - 1, -1):
        fig.delaxes(panels[position])


def finish_figure(fig, show) -> str:
    """Render ``fig`` as base64 PNG (150 dpi, tight box), show it when asked, close it."""
    img_base64 = fig_to_base64_png(fig, close=False)
    if show:
        with cjk_text_support(fig):
            plt.show()
    plt.close(fig)
    return img_base64
