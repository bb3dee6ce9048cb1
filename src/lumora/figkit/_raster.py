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

import functools
import math

import numpy as np
from matplotlib import colors as mcolors

from lumora._figure import DPI

__all__ = [
    "blended_by_value",
    "RASTER_DPI",
    "panel_pixels",
    "rasterise_above",
    "axes_grid_shape",
    "show_grid",
    "outline_rgba",
    "points_rgba",
    "point_coverage",
    "layer_opacity",
    "marker_diameter_px",
    "marker_footprint",
    "marker_layer_opacity",
    "spread_top",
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
    marker=".",
) -> np.ndarray:
    """Scanpy's outline under the points as one image: its black ring, then its white gap, per pixel.

    The rings grow from the marker by ``outline_width`` of its size (scanpy's
    defaults), each layer as opaque as its markers drawn over each other.
    """
    bg_width, gap_width = outline_width
    point = math.sqrt(max(float(size_pt2), 0.0))
    gap_size = (point + point * gap_width * 2) ** 2
    bg_size = (math.sqrt(gap_size) + point * bg_width * 2) ** 2
    bg_alpha = marker_layer_opacity(counts, marker_diameter_px(bg_size, marker), 1.0)
    gap_alpha = marker_layer_opacity(counts, marker_diameter_px(gap_size, marker), 1.0)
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


# Matplotlib's point marker is a circle of half the size of its "o" marker: scanpy draws with it by default.
_MARKER_SCALE = {".": 0.5}


def marker_diameter_px(size_pt2: float, marker=".") -> float:
    """Diameter in PNG pixels of a scatter marker of ``size_pt2`` (matplotlib's ``s``, points squared)."""
    scale = _MARKER_SCALE.get(marker, 1.0) if isinstance(marker, str) else 1.0
    return scale * math.sqrt(max(float(size_pt2), 0.0)) * RASTER_DPI / 72.0


@functools.lru_cache(maxsize=32)
def marker_coverage(diameter_px: float) -> np.ndarray:
    """Expected share of each pixel around a marker's own pixel that a disc of ``diameter_px`` covers.

    The disc's centre lies anywhere in its pixel, so its area spreads over the neighbours as Agg's
    antialiasing spreads it: the kernel sums to the disc's area in pixels.
    """
    radius = diameter_px / 2.0
    reach = int(math.ceil(radius + 0.5))
    steps = 12
    centre = (np.arange(steps) + 0.5) / steps - 0.5  # the disc's centre within its pixel
    sub = (np.arange(steps) + 0.5) / steps - 0.5  # sample points within a pixel
    offsets = np.arange(-reach, reach + 1)
    px = (offsets[:, None] + sub[None, :]).ravel()  # sample coordinates along one axis
    dx = px[None, :] - centre[:, None]  # centres x samples
    inside = (dx[:, None, :, None] ** 2 + dx[None, :, None, :] ** 2) <= radius**2
    cover = inside.mean(axis=(0, 1)).reshape(len(offsets), steps, len(offsets), steps).mean(axis=(1, 3))
    keep = np.flatnonzero(cover.sum(axis=0) > 0)
    if keep.size == 0:
        return np.array([[min(1.0, math.pi / 4.0 * diameter_px**2)]])
    lo, hi = keep[0], keep[-1]
    lo, hi = min(lo, len(offsets) - 1 - hi), max(hi, len(offsets) - 1 - lo)  # symmetric about the centre
    return cover[lo : hi + 1, lo : hi + 1]


def marker_footprint(diameter_px: float) -> np.ndarray:
    """The pixels where a marker of ``diameter_px`` mostly shows: those it covers at least half of on average."""
    cover = marker_coverage(round(float(diameter_px), 3))
    foot = cover >= 0.5 * cover.max() if cover.max() < 0.5 else cover >= 0.5
    return foot


def marker_layer_opacity(counts: np.ndarray, diameter_px: float, opacity: float) -> np.ndarray:
    """Opacity per pixel of a layer of markers of ``diameter_px`` and ``opacity``, ``counts`` centred per pixel.

    Every marker whose coverage reaches a pixel is drawn over it with its share of the pixel: the pixel is
    as transparent as the product of their transparencies.
    """
    from scipy import ndimage

    cover = marker_coverage(round(float(diameter_px), 3))
    clear = np.log1p(-np.minimum(opacity * cover, 1.0 - 1e-6))
    if cover.size == 1:
        return (1.0 - np.exp(counts * float(clear[0, 0]))).astype(np.float32)
    reach = ndimage.convolve(counts.astype(np.float64), clear, mode="constant", cval=0.0)
    return (1.0 - np.exp(reach)).astype(np.float32)


def spread_top(rank: np.ndarray, diameter_px: float) -> np.ndarray:
    """Per pixel, the highest ``rank`` among the markers whose footprint reaches it: the one drawn on top.

    ``rank`` holds, per pixel, the draw rank of the last marker centred there (-inf where none is).
    """
    from scipy import ndimage

    footprint = marker_footprint(diameter_px)
    top = rank
    if footprint.sum() > 1:
        top = ndimage.grey_dilation(rank, footprint=footprint, mode="constant", cval=-np.inf)
    reach = marker_coverage(round(float(diameter_px), 3)) > 0
    if reach.size > 1:
        # pixels the markers only graze show the highest of them
        grazed = ndimage.grey_dilation(rank, footprint=reach, mode="constant", cval=-np.inf)
        top = np.where(top > -np.inf, top, grazed)
    return top


# Points binned at a time by :func:`blended_by_value`: its per-chunk copies stay a few tens of MB.
_CHUNK_ROWS = 1 << 20

# Colour levels a pixel's values are counted in when its faint markers are blended: finer than a colour bar shows.
_BLEND_LEVELS = 64
# Pixels whose blended colour is worked out at once.
_BLEND_PIXELS = 16384


def _pixel_of(x, y, extent, shape):
    """Flat pixel index of each point inside ``extent`` (-1 outside or not finite), as the point grid bins them."""
    x0, x1, y0, y1 = extent
    h, w = shape
    with np.errstate(invalid="ignore"):
        col = np.minimum(((x - x0) / (x1 - x0) * w).astype(np.int64), w - 1) if x1 > x0 else np.zeros(x.shape, np.int64)
        row = np.minimum(((y - y0) / (y1 - y0) * h).astype(np.int64), h - 1) if y1 > y0 else np.zeros(y.shape, np.int64)
        inside = (x >= x0) & (x <= x1) & (y >= y0) & (y <= y1)
    return np.where(inside, row * w + col, -1)


def blended_by_value(coords, vals, extent, shape, cmap, norm, opacity):
    """Per pixel, the colour its cells give drawn in ascending order of value, each of ``opacity``, over each other.

    A cell under ``k`` others shows with weight ``opacity * (1 - opacity) ** k``; the values are counted per
    pixel in colour levels, so memory is the levels' counts whatever the number of cells.  Returns the RGB
    image and the pixels that hold cells.
    """
    h, w = shape
    levels = _BLEND_LEVELS
    # the last level: cells without a value, drawn first; a count per pixel and level, added chunk by chunk
    counts = np.zeros((h * w, levels + 1), dtype=np.int32 if coords.shape[0] < 2**31 else np.int64)
    flat = counts.reshape(-1)
    for a in range(0, coords.shape[0], _CHUNK_ROWS):
        x, y = coords[a : a + _CHUNK_ROWS, 0], coords[a : a + _CHUNK_ROWS, 1]
        pixel = _pixel_of(np.asarray(x, np.float64), np.asarray(y, np.float64), extent, shape)
        v = np.asarray(vals[a : a + _CHUNK_ROWS], dtype=np.float64)
        with np.errstate(invalid="ignore"):
            level = np.clip((np.asarray(norm(v), dtype=np.float64) * levels).astype(np.int64), 0, levels - 1)
        level = np.where(np.isnan(v), levels, level)
        keep = pixel >= 0
        # only the pixels this chunk reaches: a bincount over every pixel and level would be the table's size again
        keys, n = np.unique(pixel[keep] * (levels + 1) + level[keep], return_counts=True)
        flat[keys] += n.astype(counts.dtype)
    # from the top: the highest level first, the cells without a value last
    order = list(range(levels - 1, -1, -1)) + [levels]
    clear = 1.0 - opacity
    palette = np.vstack(
        [cmap((np.arange(levels)[::-1] + 0.5) / levels)[:, :3], np.asarray(cmap.get_bad()[:3])[None, :]]
    )
    rgb, held = np.empty((h * w, 3)), np.empty(h * w, dtype=bool)
    for b in range(0, h * w, _BLEND_PIXELS):  # a block of pixels at a time: the weights are a float per count
        stacked = counts[b : b + _BLEND_PIXELS][:, order]
        above = np.cumsum(stacked, axis=1) - stacked
        weight = clear ** above.astype(np.float64) * (1.0 - clear ** stacked.astype(np.float64))
        total = weight.sum(axis=1)
        with np.errstate(invalid="ignore", divide="ignore"):
            rgb[b : b + _BLEND_PIXELS] = (weight @ palette) / total[:, None]
        held[b : b + _BLEND_PIXELS] = total > 0
    return rgb.reshape(h, w, 3).astype(np.float32), held.reshape(h, w)
