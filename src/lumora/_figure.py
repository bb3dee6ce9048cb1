"""Rendering of matplotlib figures into base64 PNG text."""

from __future__ import annotations

import base64
import io

__all__ = ["fig_to_base64_png", "DPI"]

DPI = 150


def fig_to_base64_png(fig=None, *, dpi: int = DPI, bbox_inches="tight", close: bool = True) -> str:
    """Render ``fig`` (default: the current figure) as PNG and return base64 text.

    The figure is rendered at 150 dpi with a tight bounding box (which keeps a
    legend or title placed outside the axes), the buffer is closed, and the
    figure is closed unless ``close`` is false.
    """
    import matplotlib.pyplot as plt

    if fig is None:
        fig = plt.gcf()
    buf = io.BytesIO()
    try:
        fig.savefig(buf, format="png", dpi=dpi, bbox_inches=bbox_inches)
        buf.seek(0)
        text = base64.b64encode(buf.getvalue()).decode("utf-8")
    finally:
        buf.close()
        if close:
            plt.close(fig)
    return text
