"""Point layers drawn through a pixel grid when a panel holds more points than pixels.

A scatter of millions of points costs matplotlib several arrays per point
(offsets, colours, sizes, a draw order) and its renderer a path per point;
past one point per pixel the extra points change nothing visible.  Above that
threshold a panel's points are composited chunk by chunk into a grid of the
axes' own pixels at the PNG's resolution, each covering the pixels its marker
overlaps, and shown with ``imshow`` in data coordinates, in the same axes, so
limits, titles, legends and colour bars stay as the scatter drew them.
"""

from __future__ import annotations

import functools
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
    "marker_diameter_px",
    "covered_opacity",
    "composited_in_draw_order",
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


def outline_rgba(
    *,
    size_pt2: float,
    coords,
    extent,
    shape,
    outline_width=(0.3, 0.05),
    outline_color=("black", "white"),
    marker=".",
) -> np.ndarray:
    """Scanpy's outline under the points as one image: its black ring, then its white gap, per pixel.

    The rings grow from the marker by ``outline_width`` of its size (scanpy's defaults), each layer as
    opaque as its markers at ``coords`` drawn over each other, each covering the pixels it overlaps.
    """
    bg_width, gap_width = outline_width
    point = math.sqrt(max(float(size_pt2), 0.0))
    gap_size = (point + point * gap_width * 2) ** 2
    bg_size = (math.sqrt(gap_size) + point * bg_width * 2) ** 2
    bg_alpha = covered_opacity(coords, extent, shape, marker_diameter_px(bg_size, marker), 1.0)
    gap_alpha = covered_opacity(coords, extent, shape, marker_diameter_px(gap_size, marker), 1.0)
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


# Points covered at a time by :func:`covered_opacity`: its per-chunk copies stay a few tens of MB.
_CHUNK_ROWS = 1 << 20

# Positions within a pixel a marker's centre is rounded to, per axis, when its cover of the pixels is looked up.
_SUB_POSITIONS = 16


@functools.lru_cache(maxsize=32)
def _disc_cover_table(diameter_px: float) -> np.ndarray:
    """Share of each pixel around its own that a disc of ``diameter_px`` covers, per position of its centre.

    Indexed [row position, column position, row offset, column offset], the positions being
    ``_SUB_POSITIONS`` steps across the pixel and the offsets ``-reach..reach`` pixels from its own.
    """
    # samples per pixel and axis: enough across a small disc for its area to come out within a few percent
    q, samples = _SUB_POSITIONS, int(min(64, max(16, math.ceil(48.0 / max(diameter_px, 1e-3)))))
    radius = diameter_px / 2.0
    reach = int(math.ceil(radius + 0.5))
    offsets = np.arange(-reach, reach + 1)
    sub = (np.arange(samples) + 0.5) / samples
    along = (offsets[:, None] + sub[None, :]).ravel()  # sample coordinates along one axis, from the pixel's corner
    centre = (np.arange(q) + 0.5) / q
    d = along[None, :] - centre[:, None]  # positions x samples
    k = len(offsets)
    cover = np.empty((q, q, k, k))
    for i in range(q):  # a row position at a time: a large disc's samples would be hundreds of MB at once
        inside = (d[i][:, None] ** 2 + d[:, None, :] ** 2) <= radius**2  # column position, row s, column s
        cover[i] = inside.reshape(q, k, samples, k, samples).mean(axis=(2, 4))
    # each position's cover summed to the disc's area, which the sampling only approaches
    total = cover.sum(axis=(2, 3), keepdims=True)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(total > 0, cover * (math.pi * radius**2 / total), 0.0)


# Markers up to this diameter in pixels cover pixels as the square of their area does.
_SQUARE_UP_TO = 1.5


def _pixels_per_point(diameter_px: float) -> int:
    """How many pixels :func:`_coverage_parts` looks at around each point."""
    if diameter_px <= _SQUARE_UP_TO:
        return (int(math.ceil(math.sqrt(math.pi) / 2.0 * diameter_px)) + 1) ** 2
    return (2 * int(math.ceil(diameter_px / 2.0 + 0.5)) + 1) ** 2


def _coverage_parts(u, v, diameter_px: float, shape):
    """Per point and each pixel its marker reaches: the flat pixel index, the share of it covered and the point.

    ``u`` and ``v`` are the points' positions in pixel units.  As Agg covers pixels by area, where each
    marker falls within its pixel decides how it shows (a small one may light one pixel or share four), so
    each point's cover is worked out at its own position rather than averaged over positions.  A marker of
    a pixel or two is taken as the square of its area, whose overlap with a pixel is the product of the
    overlaps along each axis, exact in position; a larger one is looked up in its disc's table.
    """
    h, w = shape
    diameter_px = max(float(diameter_px), 0.0)
    if diameter_px <= _SQUARE_UP_TO:
        half = math.sqrt(math.pi) / 4.0 * diameter_px
        steps = int(math.ceil(2.0 * half)) + 1
        c0, r0 = np.floor(u - half).astype(np.int64), np.floor(v - half).astype(np.int64)
        for dx in range(steps):
            c = c0 + dx
            ox = np.clip(np.minimum(u + half, c + 1) - np.maximum(u - half, c), 0.0, None)
            for dy in range(steps):
                r = r0 + dy
                cover = ox * np.clip(np.minimum(v + half, r + 1) - np.maximum(v - half, r), 0.0, None)
                keep = np.flatnonzero((cover > 0) & (c >= 0) & (c < w) & (r >= 0) & (r < h))
                yield (r * w + c)[keep], cover[keep], keep
        return
    table = _disc_cover_table(round(diameter_px, 3))
    q, k = table.shape[0], table.shape[2]
    reach = k // 2
    col, row = np.floor(u).astype(np.int64), np.floor(v).astype(np.int64)
    at_x = np.clip(((u - col) * q).astype(np.int64), 0, q - 1)
    at_y = np.clip(((v - row) * q).astype(np.int64), 0, q - 1)
    for dy in range(k):
        r = row + dy - reach
        for dx in range(k):
            c = col + dx - reach
            cover = table[at_y, at_x, dy, dx]
            keep = np.flatnonzero((cover > 0) & (c >= 0) & (c < w) & (r >= 0) & (r < h))
            yield (r * w + c)[keep], cover[keep], keep


def covered_opacity(coords, extent, shape, diameter_px: float, opacity: float) -> np.ndarray:
    """Opacity per pixel of a layer of markers of ``diameter_px`` and ``opacity`` at ``coords``.

    Each marker covers the pixels its disc overlaps by the share it overlaps, as drawn; the pixel is as
    transparent as the product of the markers' transparencies over it.
    """
    h, w = shape
    clear = np.zeros(h * w, dtype=np.float64)
    for a in range(0, coords.shape[0], _CHUNK_ROWS):
        u, v, _ = _in_pixels(coords, slice(a, a + _CHUNK_ROWS), extent, shape)
        for pixel, cover, _ in _coverage_parts(u, v, diameter_px, shape):
            clear += np.bincount(pixel, weights=np.log1p(-np.minimum(opacity * cover, 1.0 - 1e-6)), minlength=h * w)
    return (1.0 - np.exp(clear)).reshape(h, w).astype(np.float32)


# Entries (a point and a pixel it reaches) composited at a time by :func:`composited_in_draw_order`.
_COMPOSITE_ENTRIES = 1 << 20


def _in_pixels(coords, rows, extent, shape):
    """Positions in pixel units of ``rows`` (a slice or indices) with finite coordinates, and their places in it."""
    h, w = shape
    x0, x1, y0, y1 = extent
    x = np.asarray(coords[rows, 0], dtype=np.float64)
    y = np.asarray(coords[rows, 1], dtype=np.float64)
    ok = np.flatnonzero(np.isfinite(x) & np.isfinite(y))
    u = (x[ok] - x0) / (x1 - x0) * w if x1 > x0 else np.full(ok.size, 0.5)
    v = (y[ok] - y0) / (y1 - y0) * h if y1 > y0 else np.full(ok.size, 0.5)
    return u, v, ok


def composited_in_draw_order(coords, colour_of, extent, shape, diameter_px: float, opacity: float, order=None):
    """Markers drawn one over another, as a scatter composites them: RGBA per pixel.

    ``order`` lists the rows in the order they are drawn (None: row order); ``colour_of(rows)`` gives those
    rows' RGB.  A marker shows through each drawn after it over the same pixel by that one's transparency
    there, so the cells are composited from the last drawn backwards, a chunk at a time, with what lies over
    each pixel carried between chunks.
    """
    h, w = shape
    n = coords.shape[0]
    clear = np.zeros(h * w, dtype=np.float64)  # log transparency of what is drawn over each pixel so far
    rgb = np.zeros((h * w, 3), dtype=np.float64)
    step = max(1, _COMPOSITE_ENTRIES // _pixels_per_point(max(float(diameter_px), 0.0)))
    for a in reversed(range(0, n, step)):
        b = min(n, a + step)
        rows = np.arange(a, b) if order is None else np.asarray(order[a:b])
        u, v, ok = _in_pixels(coords, rows, extent, shape)
        if not ok.size:
            continue
        parts = list(_coverage_parts(u, v, diameter_px, shape))
        pixel = np.concatenate([p[0] for p in parts])
        cover = np.concatenate([p[1] for p in parts])
        point = np.concatenate([p[2] for p in parts])  # places in ``ok``, ascending in draw order
        del parts
        # by pixel, the last drawn first: each entry's cover shows through those before it in its pixel
        by_pixel = np.lexsort((-point, pixel))
        pixel, point = pixel[by_pixel], point[by_pixel]
        alpha = np.minimum(opacity * cover[by_pixel], 1.0 - 1e-6)
        del cover, by_pixel
        lost = np.log1p(-alpha)
        before = np.cumsum(lost) - lost
        first = np.r_[True, pixel[1:] != pixel[:-1]]
        before -= before[first][np.cumsum(first) - 1]
        weight = alpha * np.exp(before + clear[pixel])
        colour = np.asarray(colour_of(rows[ok]), dtype=np.float64)[point]
        for k in range(3):
            rgb[:, k] += np.bincount(pixel, weights=weight * colour[:, k], minlength=h * w)
        clear += np.bincount(pixel, weights=lost, minlength=h * w)
    alpha = 1.0 - np.exp(clear)
    with np.errstate(invalid="ignore", divide="ignore"):
        rgb = np.where(alpha[:, None] > 0, rgb / alpha[:, None], 0.0)
    return np.dstack([rgb.reshape(h, w, 3), alpha.reshape(h, w)]).astype(np.float32)
