"""Argument handling for the compiled kernels.

Library code calls these functions, never ``lumora._native`` directly.  They
accept scipy sparse matrices (CSR or CSC) or numpy arrays, validate once, and
return plain numpy arrays.
"""

from __future__ import annotations

import functools
from collections.abc import Sequence
from typing import NamedTuple

import numpy as np
import pandas as pd
import scipy.sparse as sp

from . import _native
from ._chunks import is_dask, is_out_of_core, reduce_row_chunks, take_rows
from ._cpus import usable_cpus
from ._text import present_labels, take_codes

__all__ = [
    "GroupStats",
    "group_stats",
    "encode_groups",
    "column_quantiles",
    "count_code_pairs",
    "take_codes",
    "codes_present",
]


def _not_a_matrix(X) -> TypeError:
    return TypeError(
        "X must be a scipy sparse matrix, a numpy array, anndata's backed matrix or a dask array, "
        f"got {type(X).__name__}"
    )


class GroupStats(NamedTuple):
    """Per-group column statistics.

    sums : (n_groups, n_columns) float64, the sum of the transformed values.
    above : (n_groups, n_columns) int64, how many rows hold a transformed value
        strictly above the threshold.
    rows : (n_groups,) int64, the number of rows of each group.
    sumsq : (n_groups, n_columns) float64, the sum of the squared transformed
        values; None unless asked for (``squares=True``).
    """

    sums: np.ndarray
    above: np.ndarray
    rows: np.ndarray
    sumsq: np.ndarray | None = None

    def means(self) -> np.ndarray:
        """Column means per group (NaN for a group without rows)."""
        with np.errstate(invalid="ignore", divide="ignore"):
            return self.sums / self.rows[:, None]

    def fractions(self) -> np.ndarray:
        """Fraction of rows above the threshold per group (NaN for an empty group)."""
        with np.errstate(invalid="ignore", divide="ignore"):
            return self.above / self.rows[:, None]


def _default_threads() -> int:
    return min(8, usable_cpus())


def _canonical(X):
    """``X`` itself when it is in canonical form, else a copy with duplicate entries summed.

    A matrix built from raw arrays, or read from some files, may store one
    position twice; scipy and dense views add such entries, while the kernels
    read every stored entry on its own.  Only a structurally sound matrix is
    checked (the kernels report a broken one).
    """
    indptr = X.indptr
    sound = (
        indptr.ndim == 1
        and indptr.size == X.shape[X.format == "csc"] + 1
        and indptr[0] == 0
        and indptr[-1] <= min(X.indices.size, X.data.size)
        and bool(np.all(indptr[1:] >= indptr[:-1]))
    )
    if not sound or X.has_canonical_format:
        return X
    return _summed_duplicates(X)


def _summed_duplicates(X):
    """A copy of a CSR matrix the kernel declined, its duplicates summed and its indices sorted."""
    X = X.copy()
    # scipy trusts its cached flags; a matrix built from raw arrays may carry wrong ones.
    X.has_sorted_indices = False
    X.has_canonical_format = False
    X.sum_duplicates()
    return X


def _compressed_arrays(X) -> tuple:
    """``indptr``, ``indices`` and ``data`` of a CSR or CSC matrix as the kernels take them."""
    data = np.ascontiguousarray(_as_float(X.data, "X"))
    indices = np.ascontiguousarray(X.indices)
    if indices.dtype not in (np.int32, np.int64):
        indices = indices.astype(np.int64)
    return np.ascontiguousarray(X.indptr).astype(indices.dtype, copy=False), indices, data


def category_codes(values) -> np.ndarray:
    """The integer codes of a categorical series or Categorical (-1: missing), without a copy.

    ``series.cat.codes`` builds a new series on the cells' index, which for an
    index of cell names costs tens of bytes per cell; the codes themselves cost one to four.
    """
    return np.asarray(values.array.codes if isinstance(values, pd.Series) else values.codes)


#: Cells taken at once by :func:`count_code_pairs`: its work stays bounded at any number of cells.
CODE_BLOCK = 1 << 18


def count_code_pairs(
    first, second, n_first: int, n_second: int, *, first_map=None, second_map=None, require=()
) -> np.ndarray:
    """Cells per (first code, second code): an ``(n_first, n_second)`` int64 table, read a block of cells at a time.

    ``first`` and ``second`` are per-cell integer codes (category codes, say);
    ``first_map`` and ``second_map``, when given, turn a block's codes into the
    counted ones (code -1 picks their last entry).  A cell is counted when both
    counted codes are at least 0 and every array of ``require`` holds a code of
    at least 0 for it.  No per-cell array beyond a block is made.
    """
    counts = np.zeros(n_first * n_second + 1, dtype=np.int64)
    for start in range(0, len(first), CODE_BLOCK):
        cut = slice(start, start + CODE_BLOCK)
        a = first[cut] if first_map is None else first_map[first[cut]]
        b = second[cut] if second_map is None else second_map[second[cut]]
        a = a.astype(np.int64)
        ok = (a >= 0) & (b >= 0)
        for codes in require:
            ok &= codes[cut] >= 0
        # the cells not counted go to a last bin, dropped below
        counts += np.bincount(np.where(ok, a * n_second + b, n_first * n_second), minlength=counts.size)
    return counts[:-1].reshape(n_first, n_second)


def codes_present(codes: np.ndarray, n_codes: int) -> np.ndarray:
    """Which of ``n_codes`` codes occur in ``codes``, a block of cells at a time (code -1 marks the last)."""
    present = np.zeros(n_codes, dtype=bool)
    for start in range(0, len(codes), CODE_BLOCK):
        present[codes[start : start + CODE_BLOCK]] = True
    return present


def first_positions(codes: np.ndarray, n_codes: int) -> np.ndarray:
    """The position of each of ``n_codes`` codes' first cell, a block of cells at a time.

    A code absent gets ``len(codes)``; code -1 is no code.  No sort or copy of every cell's codes is made.
    """
    absent = len(codes)
    first = np.full(n_codes, absent, dtype=np.int64)
    for start in range(0, len(codes), CODE_BLOCK):
        found, at = np.unique(codes[start : start + CODE_BLOCK], return_index=True)
        keep = found >= 0
        found, at = found[keep], at[keep]
        new = first[found] == absent
        first[found[new]] = at[new] + start
        if (first < absent).all():
            break
    return first


def true_rows(mask) -> np.ndarray:
    """A boolean series as a numpy array, missing values False: ``mask.to_numpy(dtype=bool, na_value=False)``.

    Read from the series' array: the series' own ``to_numpy`` with a fill value
    looks a name up among the index labels on the way, which for an index of
    cell names builds (and keeps) a hash table of every name.
    """
    values = mask.array if isinstance(mask, pd.Series) else mask
    if isinstance(values, np.ndarray):
        return values.astype(bool, copy=False)
    return values.to_numpy(dtype=bool, na_value=False)


def encode_groups(values, categories: Sequence | None = None, *, narrow: bool = False) -> tuple[np.ndarray, list]:
    """Integer codes for a label per row.

    Parameters
    ----------
    values
        One label per row (array, list, pandas Series or Categorical).  Missing
        labels get code -1.
    categories
        The groups, in output order.  Labels not among them get code -1.  By
        default the sorted distinct labels present (for a categorical column:
        its categories that occur, in category order).
    narrow
        Codes in the narrowest signed integer type that holds them (a byte a
        row for fewer than 128 groups) instead of int64.

    Returns
    -------
    codes, categories
    """
    ser = pd.Series(values, copy=False) if not isinstance(values, pd.Series) else values
    if categories is None:
        # By position: a series' own selection (dropna) aligns on the index, which for cell names
        # builds and keeps a hash table of every name.
        if isinstance(ser.dtype, pd.CategoricalDtype):
            n = len(ser.cat.categories)
            categories = list(ser.cat.categories[codes_present(category_codes(ser), n + 1)[:n]])
        else:
            categories = sorted(present_labels(ser).tolist())
    categories = list(categories)
    index = pd.Index(categories)
    if not index.is_unique:
        raise ValueError("categories must be unique")
    if isinstance(ser.dtype, pd.CategoricalDtype):
        # Each category is looked up once and cells take their category's code: no label object per cell.
        dtype = _narrow_int(len(categories)) if narrow else np.int64
        per_category = np.append(index.get_indexer(ser.cat.categories), -1).astype(dtype)
        return take_codes(per_category, category_codes(ser)), categories
    codes = index.get_indexer(ser)
    return codes.astype(_narrow_int(len(categories)) if narrow else np.int64, copy=False), categories


def _as_float(data: np.ndarray, what: str) -> np.ndarray:
    if data.dtype in (np.float32, np.float64):
        return data
    if data.dtype == np.bool_ or np.issubdtype(data.dtype, np.integer) or np.issubdtype(data.dtype, np.floating):
        return data.astype(np.float64)
    raise TypeError(f"{what} must be numeric, got dtype {data.dtype}")


def group_stats(
    X,
    codes,
    n_groups: int,
    *,
    threshold: float = 0.0,
    row_scale=None,
    log1p: bool = False,
    columns=None,
    squares: bool = False,
    n_threads: int | None = None,
) -> GroupStats:
    """Per-group sums and above-threshold counts over the columns of ``X``.

    Each value is transformed as ``x * row_scale[row]`` (when given) and then
    ``log1p`` (when asked) before it is summed and compared with ``threshold``,
    so the mean of log1p-normalised expression needs no copy of the matrix.

    Parameters
    ----------
    X
        cells x genes matrix: scipy CSR/CSC (matrix or array) or a 2-D numpy array.
    codes
        Integer group code per row, -1 to leave the row out.
    n_groups
        Number of groups; codes must lie in [-1, n_groups).
    threshold
        Values strictly above it are counted.
    row_scale
        Optional factor per row.
    log1p
        Apply ``log1p`` after the scale.
    columns
        Optional column positions (unique integers, or a boolean mask); the
        output columns follow their order.
    squares
        Also sum the squared values (``sumsq``), for variances. A value summed
        untransformed is squared in its stored precision (float32 data give
        float32 squares, as scanpy's mean and variance take them); a
        transformed value in float64.
    n_threads
        Worker threads for large sparse inputs (default: up to 8; one per block of a dask array, whose
        scheduler runs blocks side by side).
    """
    if isinstance(n_groups, bool) or not isinstance(n_groups, (int, np.integer)):
        raise TypeError("n_groups must be an integer")
    n_groups = int(n_groups)
    if n_groups < 0:
        raise ValueError("n_groups must be >= 0")
    out_of_core = is_out_of_core(X)
    if not out_of_core and (X is None or not (sp.issparse(X) or isinstance(X, np.ndarray))):
        if hasattr(X, "__array__") and not sp.issparse(X):
            X = np.asarray(X)
        else:
            raise _not_a_matrix(X)
    if len(X.shape) != 2:
        raise ValueError("X must be two-dimensional")
    n_rows, n_cols = X.shape

    codes = np.asarray(codes)
    if codes.ndim != 1 or codes.shape[0] != n_rows:
        raise ValueError(f"codes must have one entry per row ({n_rows}), got shape {codes.shape}")
    if codes.size and not np.issubdtype(codes.dtype, np.integer):
        raise TypeError("codes must be integers")
    # A matrix not in memory takes the codes a chunk at a time, each chunk's widened as it is read.
    codes = np.ascontiguousarray(codes) if out_of_core else np.ascontiguousarray(codes, dtype=np.int64)
    if codes.size and (codes.min() < -1 or codes.max() >= n_groups):
        raise ValueError(f"group codes must lie in [-1, {n_groups})")

    scale = None
    if row_scale is not None:
        scale = np.ascontiguousarray(np.asarray(row_scale, dtype=np.float64))
        if scale.shape != (n_rows,):
            raise ValueError(f"row_scale must have one entry per row ({n_rows})")

    col_map = None
    n_out = n_cols
    if columns is not None:
        cols = np.asarray(columns)
        if cols.dtype == np.bool_:
            if cols.shape != (n_cols,):
                raise ValueError("a boolean column mask must have one entry per column")
            cols = np.flatnonzero(cols)
        elif cols.size and not np.issubdtype(cols.dtype, np.integer):
            raise TypeError("columns must be integer positions or a boolean mask")
        cols = cols.astype(np.int64, copy=False).ravel()
        if cols.size and (cols.min() < 0 or cols.max() >= n_cols):
            raise ValueError("column position out of range")
        if np.unique(cols).size != cols.size:
            raise ValueError("columns must be unique")
        col_map = np.full(n_cols, -1, dtype=np.int64)
        col_map[cols] = np.arange(cols.size, dtype=np.int64)
        n_out = int(cols.size)
    threads = _default_threads() if n_threads is None else max(1, int(n_threads))

    if not out_of_core:
        sums = np.zeros((n_groups, n_out), dtype=np.float64)
        above = np.zeros((n_groups, n_out), dtype=np.int64)
        rows = np.zeros(n_groups, dtype=np.int64)
        sumsq = np.zeros((n_groups, n_out), dtype=np.float64) if squares else None
        threshold = float(threshold)

        if sp.issparse(X):
            fmt = X.format
            if fmt not in ("csr", "csc"):
                X = X.tocsr()
                fmt = "csr"
            fn = _native.group_stats_csr if fmt == "csr" else _native.group_stats_csc
            if fmt == "csc":
                X = _canonical(X)
            # The CSR walk checks the order of each row's columns as it reads them and declines, outputs untouched,
            # where a row is not canonical: only then is the matrix copied with its duplicates summed.
            args = (
                n_rows,
                n_cols,
                codes,
                n_groups,
                scale,
                bool(log1p),
                threshold,
                col_map,
                sums,
                above,
                rows,
                sumsq,
                threads,
            )
            if not fn(*_compressed_arrays(X), *args):
                X = _summed_duplicates(X)
                if not fn(*_compressed_arrays(X), *args):
                    raise RuntimeError("a matrix with its duplicates summed still holds a row out of order")
        else:
            x = np.ascontiguousarray(_as_float(X, "X"))
            _native.group_stats_dense(
                x, codes, n_groups, scale, bool(log1p), threshold, col_map, sums, above, rows, sumsq
            )
        return GroupStats(sums, above, rows, sumsq)

    if n_threads is None and is_dask(X):
        # dask already runs a block on every thread of every worker (and its workers ask compiled code for
        # one thread each): threads of our own per block would only contend with them.
        threads = 1
        # The codes travel in the task graph (held by the client, the scheduler and the workers): in the
        # narrowest integer type, a byte a cell for fewer than 128 groups rather than eight.
        codes = codes.astype(_narrow_int(n_groups))
    block_stats = functools.partial(
        _block_group_stats,
        n_groups=n_groups,
        threshold=float(threshold),
        log1p=bool(log1p),
        columns=None if col_map is None else cols,
        squares=bool(squares),
        n_threads=threads,
    )
    total = reduce_row_chunks(X, block_stats, _added, row_args=(codes, scale))
    if total is None:
        total = GroupStats(
            np.zeros((n_groups, n_out)),
            np.zeros((n_groups, n_out), dtype=np.int64),
            np.zeros(n_groups, dtype=np.int64),
            np.zeros((n_groups, n_out)) if squares else None,
        )
    return total


def _added(a: GroupStats, b: GroupStats) -> GroupStats:
    """The statistics of two disjoint sets of rows together."""
    return GroupStats(
        a.sums + b.sums, a.above + b.above, a.rows + b.rows, None if a.sumsq is None else a.sumsq + b.sumsq
    )


def _narrow_int(n_groups: int):
    """The narrowest signed integer type holding the codes -1 .. ``n_groups - 1``."""
    return next(t for t in (np.int8, np.int16, np.int32, np.int64) if n_groups - 1 <= np.iinfo(t).max)


def _block_group_stats(block, codes, scale, *, n_groups, threshold, log1p, columns, squares, n_threads) -> GroupStats:
    """The statistics of one row chunk of a matrix not in memory."""
    return group_stats(
        block,
        codes,
        n_groups,
        threshold=threshold,
        row_scale=scale,
        log1p=log1p,
        columns=columns,
        squares=squares,
        n_threads=n_threads,
    )


_MAX_Q_PER_CALL = 64


def _row_positions(rows, n_rows: int) -> np.ndarray | None:
    if rows is None:
        return None
    r = np.asarray(rows)
    if r.dtype == np.bool_:
        if r.shape != (n_rows,):
            raise ValueError(f"a boolean row mask must have one entry per row ({n_rows})")
        return np.flatnonzero(r).astype(np.int64)
    if r.ndim != 1:
        raise ValueError("rows must be one-dimensional")
    if r.size and not np.issubdtype(r.dtype, np.integer):
        raise TypeError("rows must be integer positions or a boolean mask")
    r = np.ascontiguousarray(r, dtype=np.int64)
    if r.size and (r.min() < 0 or r.max() >= n_rows):
        raise ValueError(f"row positions must lie in [0, {n_rows})")
    return r


def column_quantiles(X, q, *, absolute: bool = False, rows=None, n_threads: int | None = None) -> np.ndarray:
    """Quantiles of every column of ``X``, the zeros of a sparse matrix included.

    Equal to ``pandas.DataFrame(X.toarray()[rows]).quantile(q)`` (linear
    interpolation, NaN skipped) without making the matrix dense: a sparse column
    is selected over its stored values and its implicit zeros are counted.

    Parameters
    ----------
    X
        cells x spots matrix: scipy CSR/CSC (matrix or array) or a 2-D numpy array.
    q
        One quantile or a sequence of them, each in [0, 1].
    absolute
        Take the quantiles of ``|X|``.
    rows
        Optional rows to use: integer positions (a repeated position counts
        again) or a boolean mask.  An empty selection gives NaN.
    n_threads
        Worker threads for large inputs (default: up to 8).

    Returns
    -------
    float64 array of shape ``(n_columns,)`` for a single ``q``, else
    ``(len(q), n_columns)``.
    """
    if is_out_of_core(X):
        # Only the rows asked for are read; the quantiles of a column need all of its selected values at once.
        n_rows = X.shape[0]
        sel = _row_positions(rows, n_rows)
        X = take_rows(X, np.arange(n_rows) if sel is None else sel)
        rows = None
    if X is None or not (sp.issparse(X) or isinstance(X, np.ndarray)):
        raise _not_a_matrix(X)
    if X.ndim != 2:
        raise ValueError("X must be two-dimensional")
    n_rows, n_cols = X.shape
    scalar = np.ndim(q) == 0
    qs = np.atleast_1d(np.asarray(q, dtype=np.float64))
    if qs.ndim != 1:
        raise ValueError("q must be a number or a one-dimensional sequence")
    if not np.all((qs >= 0.0) & (qs <= 1.0)):
        raise ValueError("quantiles must lie in [0, 1]")
    qs = np.ascontiguousarray(qs)
    sel = _row_positions(rows, n_rows)
    out = np.empty((qs.size, n_cols), dtype=np.float64)
    threads = _default_threads() if n_threads is None else max(1, int(n_threads))

    if sp.issparse(X):
        if X.format not in ("csr", "csc"):
            X = X.tocsr()
        # the CSR walk needs sorted indices, and a dense view sums duplicates
        X = _canonical(X)
        data = np.ascontiguousarray(_as_float(X.data, "X"))
        indices = np.ascontiguousarray(X.indices)
        if indices.dtype not in (np.int32, np.int64):
            indices = indices.astype(np.int64)
        indptr = np.ascontiguousarray(X.indptr).astype(indices.dtype, copy=False)
        fn = _native.column_quantiles_csr if X.format == "csr" else _native.column_quantiles_csc

        def run(q_part, out_part):
            fn(indptr, indices, data, n_rows, n_cols, sel, q_part, bool(absolute), out_part, threads)
    else:
        x = np.ascontiguousarray(_as_float(X, "X"))

        def run(q_part, out_part):
            _native.column_quantiles_dense(x, sel, q_part, bool(absolute), out_part, threads)

    # the compiled side takes a bounded number of quantiles per call
    for k in range(0, qs.size, _MAX_Q_PER_CALL):
        part = np.empty((min(_MAX_Q_PER_CALL, qs.size - k), n_cols), dtype=np.float64)
        run(np.ascontiguousarray(qs[k : k + part.shape[0]]), part)
        out[k : k + part.shape[0]] = part
    return out[0] if scalar else out


def _writable(a: np.ndarray) -> np.ndarray:
    """``a``, copied when read-only (pandas' copy-on-write views): the binding takes writable arrays only."""
    return a if a.flags.writeable else a.copy()


class PointGrid:
    """Points splatted into a ``height`` x ``width`` pixel grid over ``extent`` = (x0, x1, y0, y1), chunk by chunk.

    A point falls in the pixel its coordinates lie in, row 0 at ``y0`` (draw
    with ``origin="lower"``); a point on the far edge belongs to the last
    column or row; points outside the extent or with a NaN coordinate are
    skipped.  ``add_values`` keeps per pixel the sum, maximum and count of the
    finite values and the count of NaN values; ``add_codes`` keeps per pixel
    the code of the last point added, as a scatter's last point covers the
    ones before it.  Memory is the grid's, whatever the number of points.
    """

    def __init__(self, extent, shape):
        x0, x1, y0, y1 = (float(v) for v in extent)
        if not (x1 >= x0 and y1 >= y0):
            raise ValueError(f"extent must have x0 <= x1 and y0 <= y1, got {extent}")
        height, width = (int(v) for v in shape)
        if height < 1 or width < 1:
            raise ValueError(f"the grid needs at least one pixel, got shape {shape}")
        self.extent = (x0, x1, y0, y1)
        self.shape = (height, width)
        self.sums = self.maxes = self.counts = self.nan_counts = self.last = None

    @staticmethod
    def _points(x, y, n_expected=None):
        x = np.ascontiguousarray(x).ravel()
        y = np.ascontiguousarray(y).ravel()
        dtype = np.float32 if x.dtype == np.float32 and y.dtype == np.float32 else np.float64
        x, y = _writable(x.astype(dtype, copy=False)), _writable(y.astype(dtype, copy=False))
        if x.shape != y.shape or (n_expected is not None and x.shape[0] != n_expected):
            raise ValueError("x, y and the per-point array differ in length")
        return x, y

    def add_values(self, x, y, values) -> None:
        values = np.ascontiguousarray(values).ravel()
        if values.dtype not in (np.float32, np.float64):
            values = values.astype(np.float64)
        values = _writable(values)
        x, y = self._points(x, y, values.shape[0])
        if self.sums is None:
            self.sums = np.zeros(self.shape)
            self.maxes = np.full(self.shape, np.nan)
            self.counts = np.zeros(self.shape, dtype=np.int64)
            self.nan_counts = np.zeros(self.shape, dtype=np.int64)
        _native.splat_values(x, y, values, self.extent, self.sums, self.maxes, self.counts, self.nan_counts)

    def add_codes(self, x, y, codes) -> None:
        codes = np.ascontiguousarray(codes, dtype=np.int32).ravel()
        if codes.size and codes.min() < 0:
            raise ValueError("codes must be >= 0 (-1 marks an empty pixel)")
        x, y = self._points(x, y, codes.shape[0])
        if self.last is None:
            self.last = np.full(self.shape, -1, dtype=np.int32)
        _native.splat_codes(x, y, codes, self.extent, self.last)

    def mean(self) -> np.ndarray:
        """Mean finite value per pixel; NaN where no finite value fell."""
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.where(self.counts > 0, self.sums / np.maximum(self.counts, 1), np.nan)
