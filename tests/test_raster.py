"""Figures of many cells drawn through a pixel grid: the splatting kernel, the switch in the tools, and
drawings below the switch left as they were."""

import numpy as np
import pytest

from lumora._kernels import PointGrid


def _reference(x, y, values, codes, extent, shape):
    """Pixel sums, maxima, counts, NaN counts and last codes, point by point in plain Python."""
    x0, x1, y0, y1 = extent
    h, w = shape
    sums, counts, nans = np.zeros(shape), np.zeros(shape, np.int64), np.zeros(shape, np.int64)
    maxes, last = np.full(shape, np.nan), np.full(shape, -1, np.int32)

    def cell(v, lo, hi, n):
        if not (lo <= v <= hi):
            return None
        return 0 if hi == lo else min(int((v - lo) / (hi - lo) * n), n - 1)

    for i in range(len(x)):
        c, r = cell(float(x[i]), x0, x1, w), cell(float(y[i]), y0, y1, h)
        if c is None or r is None:
            continue
        last[r, c] = codes[i]
        v = float(values[i])
        if np.isnan(v):
            nans[r, c] += 1
            continue
        sums[r, c] += v
        maxes[r, c] = v if counts[r, c] == 0 else max(maxes[r, c], v)
        counts[r, c] += 1
    return sums, maxes, counts, nans, last


def _points(name, dtype):
    rng = np.random.default_rng(3)
    if name == "empty":
        x = y = v = np.zeros(0)
    elif name == "single":
        x, y, v = np.array([0.3]), np.array([0.7]), np.array([2.5])
    elif name == "edges":
        # both corners, the far edges, and just outside each side
        x = np.array([0.0, 1.0, 1.0, 0.0, 0.5, 1.0, -1e-9, 1 + 1e-9, 0.5, 0.5])
        y = np.array([0.0, 1.0, 0.0, 1.0, 1.0, 0.5, 0.5, 0.5, -1e-9, 1 + 1e-9])
        v = np.arange(x.size, dtype=float)
    elif name == "nan":
        x = rng.random(300)
        y = rng.random(300)
        x[::7] = np.nan
        y[::11] = np.nan
        v = rng.random(300)
        v[::5] = np.nan
    else:  # many points in few pixels: sums, maxima and the last code pile up
        x, y, v = rng.random(5000), rng.random(5000), rng.normal(size=5000)
    return x.astype(dtype), y.astype(dtype), v.astype(dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("name", ["empty", "single", "edges", "nan", "crowded"])
@pytest.mark.parametrize("shape", [(1, 1), (7, 5)])
def test_point_grid_matches_reference(name, dtype, shape):
    x, y, v = _points(name, dtype)
    codes = np.arange(x.size) % 4
    extent = (0.0, 1.0, 0.0, 1.0)
    sums, maxes, counts, nans, last = _reference(x, y, v, codes, extent, shape)
    grid = PointGrid(extent, shape)
    # in two chunks: the grids accumulate across calls
    half = x.size // 2
    for part in (slice(0, half), slice(half, None)):
        grid.add_values(x[part], y[part], v[part])
        grid.add_codes(x[part], y[part], codes[part])
    np.testing.assert_allclose(grid.sums, sums, rtol=1e-12)
    np.testing.assert_array_equal(grid.counts, counts)
    np.testing.assert_array_equal(grid.nan_counts, nans)
    np.testing.assert_array_equal(grid.maxes, maxes)
    np.testing.assert_array_equal(grid.last, last)
    with np.errstate(invalid="ignore"):
        np.testing.assert_allclose(grid.mean(), np.where(counts > 0, sums / np.maximum(counts, 1), np.nan))


def test_point_grid_degenerate_extent_and_bad_input():
    # every point on a zero-width extent lands in the first column; others are outside
    grid = PointGrid((2.0, 2.0, 0.0, 1.0), (2, 3))
    grid.add_values(np.array([2.0, 2.0, 2.1]), np.array([0.0, 1.0, 0.5]), np.array([1.0, 2.0, 3.0]))
    np.testing.assert_array_equal(grid.counts, [[1, 0, 0], [1, 0, 0]])
    with pytest.raises(ValueError, match="extent"):
        PointGrid((1.0, 0.0, 0.0, 1.0), (2, 2))
    with pytest.raises(ValueError, match="pixel"):
        PointGrid((0.0, 1.0, 0.0, 1.0), (0, 2))
    with pytest.raises(ValueError, match="length"):
        grid.add_values(np.zeros(3), np.zeros(2), np.zeros(3))
    with pytest.raises(ValueError, match="codes"):
        grid.add_codes(np.zeros(1), np.zeros(1), [-1])
