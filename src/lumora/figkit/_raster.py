"""Point layers drawn through a pixel grid when a panel holds more points than pixels.

A scatter of millions of points costs matplotlib several arrays per point
(offsets, colours, sizes, a draw order) and its renderer a path per point;
past one point per pixel the extra points change nothing visible.  Above that
threshold a panel's points are splatted chunk by chunk into a grid of the
axes' own pixels at the PNG's resolution (:class:`lumora._kernels.PointGrid`)
and shown with ``imshow`` in data coordinates, in the same axes, so limits,
titles, legends and colour bars stay as the scatter drew them.
"""

from __future__ import annotations

import math

import numpy as np
from matplotlib import colors as mcolors

from lumora._figure import DPI

__all__ = [
    "RASTER_DPI",
    "panel_pixels",
    "rasterise_above",
    "axes_grid_shape",
    "show_grid",
    "outline_rgba",
    "points_rgba",
    "point_coverage",
    "layer_opacity",
]

# The resolution every figure is saved at: a grid finer than this is never seen.
RASTER_DPI = DPI


def panel_pixels(figsize) -> int:
    """Pixels of a panel of ``figsize`` inches at the PNG's resolution: an upper bound of its axes' pixels."""
    return int(math.ceil(float(figsize[0]) * RASTER_DPI) * math.ceil(float(figsize[1]) * RASTER_DPI))


def rasterise_above(figsize) -> int:
    """The number of points past which a panel of ``figsize`` inches is drawn through a pixel grid.

    One point per pixel of the panel: with more, points necessarily share
    pixels and a scatter only spends memory drawing points over each other.
    """
    return panel_pixels(figsize)


def axes_grid_shape(ax) -> tuple[int, int]:
    """(rows, columns) of ``ax``'s pixels in the saved PNG."""
    fig = ax.figure
    width_in, height_in = fig.get_size_inches()
    pos = ax.get_position()
    return (
        max(1, int(round(pos.height * height_in * RASTER_DPI))),
        max(1, int(round(pos.width * width_in * RASTER_DPI))),
    )


def point_coverage(size_pt2: float) -> float:
    """Share of a pixel a marker of ``size_pt2`` (matplotlib's ``s``, points squared) covers in the PNG."""
    diameter_px = math.sqrt(max(float(size_pt2), 0.0)) * RASTER_DPI / 72.0
    return min(1.0, math.pi / 4.0 * diameter_px**2)


def layer_opacity(counts: np.ndarray, opacity: float) -> np.ndarray:
    """Opacity of a pixel under ``counts`` markers each of ``opacity``: as many drawn over each other."""
    return (1.0 - (1.0 - opacity) ** np.minimum(counts, 256)).astype(np.float32)


def points_rgba(colour: np.ndarray, counts: np.ndarray, opacity: float) -> np.ndarray:
    """``colour`` (rows x columns x 4) with each pixel as opaque as ``counts`` markers of ``opacity``."""
    out = colour.astype(np.float32, copy=True)
    out[..., 3] *= layer_opacity(counts, opacity)
    return out


def outline_rgba(
    counts: np.ndarray,
    *,
    size_pt2: float,
    outline_width=(0.3, 0.05),
    outline_color=("black", "white"),
) -> np.ndarray:
    """Scanpy's outline under the points as one image: its black ring, then its white gap, per pixel.

    The rings grow from the marker by ``outline_width`` of its diameter (scanpy's
    defaults); the black ring reaches the next pixels by what its diameter
    passes one pixel.
    """
    from scipy import ndimage

    bg_width, gap_width = outline_width
    point = math.sqrt(max(float(size_pt2), 0.0))
    gap_size = (point + point * gap_width * 2) ** 2
    bg_size = (math.sqrt(gap_size) + point * bg_width * 2) ** 2
    occupied = counts > 0
    bg_diameter_px = math.sqrt(bg_size) * RASTER_DPI / 72.0
    spill = min(1.0, max(0.0, (bg_diameter_px - 1.0) / 2.0))
    bg_alpha = np.where(occupied, layer_opacity(counts, point_coverage(bg_size)), 0.0).astype(np.float32)
    if spill > 0:
        ring = ndimage.binary_dilation(occupied) & ~occupied
        bg_alpha[ring] = spill
    gap_alpha = np.where(occupied, layer_opacity(counts, point_coverage(gap_size)), 0.0).astype(np.float32)
    bg, gap = np.asarray(mcolors.to_rgb(outline_color[0])), np.asarray(mcolors.to_rgb(outline_color[1]))
    # the white gap over the black ring, composited into one premultiplied-free RGBA image
    alpha = gap_alpha + bg_alpha * (1.0 - gap_alpha)
    rgb = gap[None, None, :] * gap_alpha[..., None] + bg[None, None, :] * (bg_alpha * (1.0 - gap_alpha))[..., None]
    with np.errstate(invalid="ignore", divide="ignore"):
        rgb = np.where(alpha[..., None] > 0, rgb / np.maximum(alpha, 1e-12)[..., None], 0.0)
    return np.dstack([rgb, alpha]).astype(np.float32)


def show_grid(ax, rgba: np.ndarray, extent, *, zorder: float) -> None:
    """Show ``rgba`` (row 0 at the bottom) over ``extent`` = (x0, x1, y0, y1) in ``ax``, keeping its limits."""
    xlim, ylim = ax.get_xlim(), ax.get_ylim()
    ax.imshow(rgba, extent=extent, origin="lower", aspect="auto", interpolation="nearest", zorder=zorder)
    ax.set_xlim(xlim)
    ax.set_ylim(ylim)
