"""The compiled kernels against plain numpy, scipy and pandas computations."""

import math

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

from lumora._kernels import column_quantiles, encode_groups, group_stats, true_rows


def _reference(dense, codes, n_groups, threshold, scale, log1p, columns):
    x = dense.astype(np.float64)
    # an untransformed value is squared in its stored precision, as scanpy squares it
    squared = (dense * dense).astype(np.float64)
    if scale is not None:
        x = x * scale[:, None]
    if log1p:
        x = np.log1p(x)
    if scale is not None or log1p:
        squared = x * x
    if columns is not None:
        x, squared = x[:, columns], squared[:, columns]
    sums = np.zeros((n_groups, x.shape[1]))
    sumsq = np.zeros((n_groups, x.shape[1]))
    above = np.zeros((n_groups, x.shape[1]), dtype=np.int64)
    rows = np.zeros(n_groups, dtype=np.int64)
    for g in range(n_groups):
        sel = codes == g
        sums[g] = x[sel].sum(axis=0)
        sumsq[g] = squared[sel].sum(axis=0)
        above[g] = (x[sel] > threshold).sum(axis=0)
        rows[g] = sel.sum()
    return sums, above, rows, sumsq


def _check_stats(X, codes, n_groups, reference, **kwargs):
    """group_stats of ``X`` with and without squares against the reference (sums, above, rows, sumsq)."""
    sums, above, rows, sumsq = reference
    plain = group_stats(X, codes, n_groups, **kwargs)
    assert plain.sumsq is None
    got = group_stats(X, codes, n_groups, squares=True, **kwargs)
    for res in (plain, got):
        np.testing.assert_allclose(res.sums, sums, rtol=1e-10, atol=1e-9)
        np.testing.assert_array_equal(res.above, above)
        np.testing.assert_array_equal(res.rows, rows)
    # tighter than a float32 square's rounding, so a square taken in the wrong precision shows
    np.testing.assert_allclose(got.sumsq, sumsq, rtol=1e-12, atol=1e-9)
    return got


def _matrix(n_rows, n_cols, density, dtype, seed):
    rng = np.random.default_rng(seed)
    m = sp.random(n_rows, n_cols, density=density, format="csr", random_state=rng, dtype=np.float64)
    m.data = np.round(m.data * 10)  # counts, with some explicit zeros kept in the structure
    m = m.astype(dtype)
    if n_rows > 3:
        # an empty row
        m = m.tolil()
        m[2, :] = 0
        m = m.tocsr()
        m.eliminate_zeros()
        m.data[: min(3, m.nnz)] = 0.0  # explicit zeros must count as zeros
    return m


def _raw_compressed(m, layout, rng):
    """``m`` rebuilt from raw arrays as a scipy reader might leave it: indices unsorted within
    each row (column), and for "dup" layouts positions stored twice or more, summing to ``m``."""
    coo = m.tocoo()
    r, c, v = coo.row, coo.col, coo.data.astype(np.float64)
    if layout.endswith("_dup"):
        # half the entries as two halves (exact in binary); one empty position as (3, -3), summing to zero
        split = rng.random(v.size) < 0.5
        zr, zc = np.argwhere(m.toarray() == 0)[0]
        r = np.concatenate([r, r[split], [zr, zr]])
        c = np.concatenate([c, c[split], [zc, zc]])
        v = np.concatenate([np.where(split, v / 2, v), v[split] / 2, [3.0, -3.0]])
    major, minor = (r, c) if layout.startswith("csr") else (c, r)
    order = np.lexsort((rng.random(major.size), major))
    n_major = m.shape[0] if layout.startswith("csr") else m.shape[1]
    indptr = np.concatenate([[0], np.cumsum(np.bincount(major, minlength=n_major))])
    parts = (v[order].astype(m.dtype), minor[order], indptr)
    X = sp.csr_matrix(parts, shape=m.shape) if layout.startswith("csr") else sp.csc_matrix(parts, shape=m.shape)
    assert not X.has_canonical_format
    return X


CASES = [
    # (layout, data dtype, index dtype, threshold, scale, log1p, columns, codes kind)
    ("csr", np.float32, np.int32, 0.0, False, False, None, "mixed"),
    ("csr", np.float64, np.int64, 0.0, True, True, None, "mixed"),
    ("csr", np.float32, np.int64, 1.5, False, True, [4, 0, 7], "mixed"),
    ("csr", np.float64, np.int32, -0.5, True, False, None, "mixed"),
    ("csr", np.float32, np.int32, 0.0, False, False, None, "empty_group"),
    ("csr", np.float32, np.int32, 0.0, False, False, None, "all_out"),
    ("csc", np.float32, np.int32, 0.0, True, True, None, "mixed"),
    ("csc", np.float64, np.int64, -1.0, False, False, [1, 3], "mixed"),
    ("dense", np.float32, None, 0.0, True, True, None, "mixed"),
    ("dense", np.float64, None, 2.0, False, False, [9, 8, 7], "empty_group"),
    ("csr_big", np.float32, np.int32, 0.0, True, True, None, "mixed"),  # threaded path
    ("csc_big", np.float64, np.int32, 0.0, False, False, None, "mixed"),  # threaded path
    # duplicate entries and unsorted indices, as raw arrays or some files give them
    ("csr_dup", np.float32, np.int32, 0.0, False, False, None, "mixed"),
    ("csr_dup", np.float64, np.int64, 0.5, True, True, [4, 0, 7], "mixed"),
    ("csc_dup", np.float32, np.int32, 0.0, True, True, None, "mixed"),
    ("csc_dup", np.float64, np.int64, 0.0, False, False, [1, 3], "empty_group"),
    ("csr_unsorted", np.float32, np.int32, 0.0, True, True, None, "mixed"),
    ("csc_unsorted", np.float64, np.int64, 0.0, False, False, None, "mixed"),
    ("csr_big_dup", np.float32, np.int64, 0.0, True, False, [250, 3, 17], "mixed"),  # declined by a worker thread
]


@pytest.mark.parametrize("layout,dtype,idx,threshold,use_scale,log1p,columns,codes_kind", CASES)
def test_group_stats_matches_numpy(layout, dtype, idx, threshold, use_scale, log1p, columns, codes_kind):
    big = "_big" in layout
    n_rows, n_cols = (60_000, 300) if big else (40, 12)
    m = _matrix(n_rows, n_cols, 0.1 if big else 0.3, dtype, seed=1)
    rng = np.random.default_rng(2)
    n_groups = 4
    codes = {
        "mixed": rng.integers(-1, n_groups, n_rows),
        "empty_group": np.where(rng.integers(0, 2, n_rows) == 0, 0, 2),  # groups 1 and 3 empty
        "all_out": np.full(n_rows, -1),
    }[codes_kind]
    scale = rng.uniform(0.5, 2.0, n_rows) if use_scale else None

    if layout.endswith(("_dup", "_unsorted")):
        X = _raw_compressed(m, layout, rng)
    elif layout.startswith("csr"):
        X = m
    elif layout.startswith("csc"):
        X = m.tocsc()
    else:
        X = m.toarray()
    if idx is not None:
        X.indices = X.indices.astype(idx)
        X.indptr = X.indptr.astype(idx)

    stored = getattr(X, "nnz", None)
    got = _check_stats(
        X,
        codes,
        n_groups,
        _reference(m.toarray(), codes, n_groups, threshold, scale, log1p, columns),
        threshold=threshold,
        row_scale=scale,
        log1p=log1p,
        columns=columns,
    )
    assert getattr(X, "nnz", None) == stored  # the caller's matrix keeps its entries
    assert got.sums.dtype == got.sumsq.dtype == np.float64 and got.above.dtype == np.int64


SHORT_LIST_CASES = [
    # (layout, data dtype, index dtype, columns, threshold, scale, log1p, rows)
    # A few of 400 columns: unsorted, one never stored (13), read in batches.
    ("csr", np.float32, np.int32, 400, [399, 5, 77, 200, 13], 0.0, False, False, 40),
    ("csr_unsorted", np.float64, np.int64, 400, [399, 5, 77, 200, 13], 0.0, True, True, 40),
    ("csr_dup", np.float32, np.int64, 400, [13, 200, 5], -0.5, True, False, 40),
    ("csr_dup", np.float64, np.int32, 400, [77, 399], 1.5, False, True, 40),
    ("csr_unsorted", np.float32, np.int32, 400, [399, 5, 77, 200, 13], 0.0, True, False, 30_000),  # threaded
    # Hundreds of columns (a two-byte map): 264 of 5,000 read in batches, 300 of 600 directly
    ("csr_dup", np.float64, np.int64, 5_000, "every 19th, reversed", 0.0, True, False, 40),
    ("csr", np.float32, np.int32, 600, "every 2nd, reversed", -1.0, False, True, 40),
    # more columns than a two-byte map holds
    ("csr", np.float32, np.int64, 70_000, "all, reversed", 0.0, False, False, 20),
]


@pytest.mark.parametrize("layout,dtype,idx,n_cols,columns,threshold,use_scale,log1p,n_rows", SHORT_LIST_CASES)
def test_group_stats_of_chosen_columns_matches_numpy(
    layout, dtype, idx, n_cols, columns, threshold, use_scale, log1p, n_rows
):
    rng = np.random.default_rng(3)
    m = _matrix(n_rows, n_cols, 0.1 if n_rows > 100 else 0.3 if n_cols < 1000 else 0.02, dtype, seed=4)
    m = m.tolil()
    m[:, 13] = 0  # a column never stored
    m = m.tocsr()
    m.eliminate_zeros()
    if isinstance(columns, str):
        step = {"every 19th, reversed": 19, "every 2nd, reversed": 2, "all, reversed": 1}[columns]
        columns = list(range(n_cols - 1, -1, -step))
    codes = rng.integers(-1, 4, n_rows)
    scale = rng.uniform(0.5, 2.0, n_rows) if use_scale else None
    X = _raw_compressed(m, layout, rng) if layout != "csr" else m.copy()
    X.indices = X.indices.astype(idx)
    X.indptr = X.indptr.astype(idx)

    # the reference reads only the chosen columns, so a tall matrix stays small
    _check_stats(
        X,
        codes,
        4,
        _reference(m[:, columns].toarray(), codes, 4, threshold, scale, log1p, None),
        threshold=threshold,
        row_scale=scale,
        log1p=log1p,
        columns=columns,
    )


@pytest.mark.parametrize("layout", ["csr", "csc", "dense"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_squares_of_untransformed_values_keep_their_stored_precision(layout, dtype):
    # log values as scanpy holds them: float32 squares rounded to float32 before they are summed, as its variance does
    rng = np.random.default_rng(5)
    m = sp.random(30, 6, density=0.5, format="csr", random_state=rng, dtype=np.float64)
    m.data = np.log1p(m.data * 7).astype(dtype)
    X = {"csr": m, "csc": m.tocsc(), "dense": m.toarray()}[layout]
    codes = rng.integers(-1, 3, 30)
    _check_stats(X, codes, 3, _reference(m.toarray(), codes, 3, 0.0, None, False, None))


@pytest.mark.parametrize("n_threads", [1, 3])
@pytest.mark.parametrize("log1p", [False, True])
def test_wide_tables_sum_each_cell_in_row_order(n_threads, log1p):
    # groups interleaved over rows and a table too wide for the cache: each cell's sum still adds its values in
    # row order, so it equals a sequential sum to the last bit (the thread split as the kernel makes it)
    rng = np.random.default_rng(11)
    n_rows, n_cols, n_groups = 600, 3000, 7
    m = sp.random(n_rows, n_cols, density=0.6, format="csr", random_state=rng, dtype=np.float32)
    m.data = (m.data * 1000).astype(np.float32)
    codes = rng.integers(-1, n_groups, n_rows)
    res = group_stats(m, codes, n_groups, log1p=log1p, squares=True, n_threads=n_threads)
    sums = np.zeros((n_groups, n_cols))
    rows = np.repeat(codes, np.diff(m.indptr))
    kept = rows >= 0
    values = m.data.astype(np.float64)
    # the C library's log1p, as the kernel calls it: numpy's own (SIMD on AVX-512 machines) can differ in the last bit
    values = np.frompyfunc(math.log1p, 1, 1)(values).astype(np.float64) if log1p else values
    if n_threads == 1:  # np.add.at adds unbuffered, entry after entry
        np.add.at(sums, (rows[kept], m.indices[kept]), values[kept])
        np.testing.assert_array_equal(res.sums, sums)
    ref = _reference(m.toarray(), codes, n_groups, 0.0, None, log1p, None)
    _check_stats(m, codes, n_groups, ref, log1p=log1p)


def test_means_and_fractions_of_empty_group_are_nan():
    X = sp.csr_matrix(np.array([[1.0, 0.0], [3.0, 2.0]]))
    res = group_stats(X, [0, 0], 2)
    np.testing.assert_allclose(res.means()[0], [2.0, 1.0])
    np.testing.assert_allclose(res.fractions()[0], [1.0, 0.5])
    assert np.isnan(res.means()[1]).all()


def test_integer_and_coo_input_are_accepted():
    dense = np.array([[1, 0, 2], [0, 3, 0], [4, 0, 0]], dtype=np.int64)
    for X in (dense, sp.coo_matrix(dense), sp.csr_array(dense)):
        res = group_stats(X, [0, 1, 0], 2)
        np.testing.assert_allclose(res.sums, [[5, 0, 2], [0, 3, 0]])


@pytest.mark.parametrize(
    "kwargs,error,match",
    [
        ({"codes": [0, 1]}, ValueError, "one entry per row"),
        ({"codes": [0, 1, 5]}, ValueError, r"\[-1, 2\)"),
        ({"codes": [0, -2, 1]}, ValueError, r"\[-1, 2\)"),
        ({"n_groups": -1}, ValueError, "n_groups"),
        ({"n_groups": 1.5}, TypeError, "n_groups"),
        ({"codes": [0.0, 1.0, 1.0]}, TypeError, "integers"),
        ({"row_scale": [1.0]}, ValueError, "row_scale"),
        ({"columns": [0, 0]}, ValueError, "unique"),
        ({"columns": [3]}, ValueError, "out of range"),
        ({"X": np.array([["a", "b", "c"]] * 3)}, TypeError, "numeric"),
        ({"X": "not a matrix"}, TypeError, "scipy sparse"),
    ],
)
def test_bad_input_is_refused(kwargs, error, match):
    args = {"X": sp.csr_matrix(np.eye(3)), "codes": [0, 1, 1], "n_groups": 2}
    args.update(kwargs)
    with pytest.raises(error, match=match):
        group_stats(args.pop("X"), args.pop("codes"), args.pop("n_groups"), **args)


def test_corrupt_sparse_structure_is_caught_not_read():
    X = sp.csr_matrix(np.eye(3))
    X.indices = X.indices.copy()
    X.indices[1] = 99  # column outside the matrix
    with pytest.raises(ValueError, match="outside the matrix"):
        group_stats(X, [0, 0, 0], 1)
    Y = sp.csr_matrix(np.eye(3))
    Y.indptr = np.array([0, 2, 1, 3], dtype=Y.indptr.dtype)
    with pytest.raises(ValueError, match="indptr"):
        group_stats(Y, [0, 0, 0], 1)


def test_encode_groups_orders_and_skips():
    codes, cats = encode_groups(["b", "a", None, "b"])
    assert cats == ["a", "b"] and codes.tolist() == [1, 0, -1, 1]
    codes, cats = encode_groups(["b", "a", "c"], categories=["c", "b"])
    assert codes.tolist() == [1, -1, 0]
    cat = pd.Categorical(["x", "y", "x"], categories=["y", "unused", "x"])
    codes, cats = encode_groups(cat)
    assert cats == ["y", "x"] and codes.tolist() == [1, 0, 1]


@pytest.mark.parametrize(
    "values", [["b", "a", None, "b"], pd.Categorical(["x", None, "y", "x"])], ids=["text", "categorical"]
)
@pytest.mark.parametrize("n_groups, dtype", [(2, np.int8), (300, np.int16)])
def test_narrow_group_codes_are_the_same_codes(values, n_groups, dtype):
    """A byte a cell for few groups; many groups widen, and every code (-1 included) is kept."""
    present = encode_groups(values)[1]
    groups = present + [f"g{i}" for i in range(n_groups - len(present))]
    wide, _ = encode_groups(values, categories=groups)
    narrow, _ = encode_groups(values, categories=groups, narrow=True)
    assert narrow.dtype == dtype and narrow.tolist() == wide.tolist() and -1 in wide.tolist()


# --- column quantiles --------------------------------------------------------------------------


def _cnv_like(n_rows, n_cols, dtype, seed):
    """Signed values with most entries zero, an all-zero column, explicit zeros and a NaN."""
    rng = np.random.default_rng(seed)
    dense = rng.normal(0.0, 0.1, size=(n_rows, n_cols))
    dense[np.abs(dense) < 0.08] = 0.0
    dense[:, 1] = 0.0  # all-zero column
    dense[:, 2] = np.abs(dense[:, 2])  # no negative value
    dense[:, 3] = -np.abs(dense[:, 3])  # no positive value
    dense[: n_rows // 2, 4] = 0.25  # ties
    dense[5, 6] = np.nan  # pandas skips it
    dense = dense.astype(dtype).astype(np.float64)
    m = sp.csr_matrix(np.nan_to_num(dense, nan=7.0))
    m.data[m.data == 7.0] = np.nan
    # explicit zeros stored in the structure count as zeros
    m = m.tolil()
    m[0, 1] = 1.0
    m = m.tocsr()
    m.data[m.data == 1.0] = 0.0
    return dense, m.astype(dtype)


QUANTILE_CASES = [
    # (layout, value dtype, index dtype, absolute, rows kind)
    ("csr", np.float32, np.int32, False, None),
    ("csr", np.float64, np.int64, True, None),
    ("csr", np.float32, np.int32, True, "subset"),
    ("csr", np.float64, np.int32, False, "mask"),
    ("csr", np.float32, np.int64, True, "empty"),
    ("csc", np.float32, np.int32, True, None),
    ("csc", np.float64, np.int64, False, "subset"),
    ("csc", np.float32, np.int32, True, "empty"),
    ("dense", np.float32, None, True, "subset"),
    ("dense", np.float64, None, False, None),
    ("csr_big", np.float32, np.int32, True, "subset"),  # threaded, many column blocks
    ("csc_big", np.float32, np.int32, False, None),  # threaded
    ("dense_big", np.float64, None, True, None),  # threaded
    ("csr_dup", np.float32, np.int32, True, "subset"),
    ("csc_dup", np.float64, np.int64, False, None),
    ("csr_unsorted", np.float64, np.int32, False, None),
]


@pytest.mark.parametrize("layout,dtype,idx,absolute,rows_kind", QUANTILE_CASES)
def test_column_quantiles_match_pandas(layout, dtype, idx, absolute, rows_kind):
    big = layout.endswith("_big")
    n_rows, n_cols = (6_000, 400) if big else (57, 9)
    dense, m = _cnv_like(n_rows, n_cols, dtype, seed=3)
    rng = np.random.default_rng(4)
    rows = {
        None: None,
        "subset": np.concatenate([rng.permutation(n_rows)[: n_rows // 3], [7, 7, 0]]),  # repeats count twice
        "mask": rng.random(n_rows) < 0.4,
        "empty": np.array([], dtype=np.int64),
    }[rows_kind]
    qs = [0.0, 0.01, 0.25, 0.5, 0.5, 0.9, 0.99, 0.995, 1.0]

    if layout.endswith(("_dup", "_unsorted")):
        X = _raw_compressed(m, layout, rng)
    elif layout.startswith("csr"):
        X = m
    elif layout.startswith("csc"):
        X = m.tocsc()
    else:
        X = m.toarray()
    if idx is not None:
        X.indices = X.indices.astype(idx)
        X.indptr = X.indptr.astype(idx)

    ref_values = np.abs(dense) if absolute else dense
    if rows is not None:
        ref_values = ref_values[rows]
    expected = pd.DataFrame(ref_values).quantile(qs).to_numpy()
    got = column_quantiles(X, qs, absolute=absolute, rows=rows)
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-15, equal_nan=True)
    assert got.shape == (len(qs), n_cols) and got.dtype == np.float64
    # a single q gives one value per column, the same as in the table
    np.testing.assert_allclose(
        column_quantiles(X, 0.99, absolute=absolute, rows=rows), expected[6], rtol=1e-12, atol=1e-15, equal_nan=True
    )


def test_column_quantiles_of_unsorted_or_coo_input():
    dense = np.array([[0.0, -2.0, 1.0], [3.0, 0.0, 0.0], [0.0, 5.0, -1.0], [0.0, 0.0, 0.0]])
    shuffled = sp.csr_matrix(
        (np.array([-2.0, 1.0, 3.0, -1.0, 5.0]), np.array([1, 2, 0, 2, 1]), np.array([0, 2, 3, 5, 5])), shape=(4, 3)
    )
    shuffled.has_sorted_indices = False
    expected = pd.DataFrame(dense).quantile([0.3, 0.8]).to_numpy()
    for X in (shuffled, sp.coo_matrix(dense), sp.csr_array(dense), dense.astype(np.int64)):
        np.testing.assert_allclose(column_quantiles(X, [0.3, 0.8]), expected, rtol=1e-12)


@pytest.mark.parametrize(
    "kwargs,error,match",
    [
        ({"q": 1.5}, ValueError, r"\[0, 1\]"),
        ({"q": [0.5, float("nan")]}, ValueError, r"\[0, 1\]"),
        ({"rows": [0, 3]}, ValueError, r"\[0, 3\)"),
        ({"rows": [-1]}, ValueError, r"\[0, 3\)"),
        ({"rows": [True, False]}, ValueError, "one entry per row"),
        ({"rows": [0.5]}, TypeError, "integer positions"),
        ({"X": [[1.0, 2.0]]}, TypeError, "scipy sparse"),
    ],
)
def test_column_quantiles_refuse_bad_input(kwargs, error, match):
    args = {"X": sp.csr_matrix(np.eye(3)), "q": 0.5}
    args.update(kwargs)
    with pytest.raises(error, match=match):
        column_quantiles(args.pop("X"), args.pop("q"), **args)


def test_column_quantiles_refuse_corrupt_structure():
    X = sp.csr_matrix(np.eye(3))
    X.indices = X.indices.copy()
    X.indices[2] = 7  # beyond the last column
    with pytest.raises(ValueError, match="outside the matrix"):
        column_quantiles(X, 0.5)
    Y = sp.csc_matrix(np.eye(3))
    Y.indices = Y.indices.copy()
    Y.indices[0] = -4
    with pytest.raises(ValueError, match="outside the matrix"):
        column_quantiles(Y, 0.5)


def test_column_quantiles_exact_when_a_sample_of_the_column_misleads():
    # Long columns are first narrowed to the values between two pivots drawn from
    # evenly spaced entries; here every such entry is an outlier, so the narrowing
    # misses and the exact fallback must answer.
    n = 8192
    col = np.arange(1, n + 1, dtype=np.float64)
    col[:: n // 256] = 1e6 + np.arange(256)
    ordered = np.sort(col)
    dense = np.column_stack([col, ordered, -col])
    qs = [0.0, 0.3, 0.5, 0.97, 1.0]
    expected = pd.DataFrame(dense).quantile(qs).to_numpy()
    for X in (dense, sp.csr_matrix(dense), sp.csc_matrix(dense)):
        np.testing.assert_allclose(column_quantiles(X, qs), expected, rtol=1e-12)


@pytest.mark.parametrize(
    "mask",
    [
        pd.Series([True, False, True]),
        pd.Series([True, None, False], dtype="boolean"),
        pd.Series([True, None, np.nan], dtype=object),
        pd.Categorical(["a", None, "b"]) == "a",
    ],
)
def test_true_rows_equals_the_filled_series_and_leaves_the_cell_names_unhashed(mask):
    names = pd.Index([f"cell{i}" for i in range(len(mask))])
    series = pd.Series(mask, copy=False).set_axis(names)
    expected = pd.Series(mask, copy=False).to_numpy(dtype=bool, na_value=False)
    np.testing.assert_array_equal(true_rows(series), expected)
    assert true_rows(series).dtype == bool
    # the series' own to_numpy(na_value=...) builds the name lookup table (tens of bytes a cell, kept)
    assert "_engine" not in names._cache


@pytest.mark.parametrize("block", [3, 1 << 18])
def test_code_pairs_and_lookups_read_block_by_block_equal_plain_numpy(monkeypatch, block):
    from lumora import _kernels
    from lumora._kernels import codes_present, count_code_pairs, first_positions, take_codes

    monkeypatch.setattr(_kernels, "CODE_BLOCK", block)
    rng = np.random.default_rng(7)
    a, b, c = (rng.integers(-1, k, 50).astype(np.int8) for k in (4, 3, 2))
    a_map = np.array([2, 0, 1, 1, -1])  # code -1 picks the last entry
    want = np.zeros((3, 3), dtype=np.int64)
    for x, y, z in zip(a_map[a], b, c, strict=False):
        if x >= 0 and y >= 0 and z >= 0:
            want[x, y] += 1
    got = count_code_pairs(a, b, 3, 3, first_map=a_map, require=(c,))
    assert got.dtype == np.int64 and np.array_equal(got, want)
    assert count_code_pairs(a[:0], b[:0], 2, 2).tolist() == [[0, 0], [0, 0]]

    # the same block by block reading for a table looked up per cell, and for the codes present
    table = np.array([9, 8, 7, 6, 5], dtype=np.int8)
    looked_up = take_codes(table, a)
    assert looked_up.dtype == np.int8 and np.array_equal(looked_up, table[a])
    assert codes_present(b, 4).tolist() == [bool(np.any(b == k)) for k in (0, 1, 2)] + [bool(np.any(b == -1))]
    assert take_codes(table, a[:0]).size == 0 and not codes_present(a[:0], 3).any()

    # first cell of each code; an absent code (here 5) at the end, -1 no code
    d = np.concatenate(([-1, -1], a, [4])).astype(np.int8)
    want = [int(np.flatnonzero(d == k)[0]) if np.any(d == k) else len(d) for k in range(6)]
    assert first_positions(d, 6).tolist() == want and want[5] == len(d)
    assert first_positions(d[:0], 2).tolist() == [0, 0]
