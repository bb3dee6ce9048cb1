"""The compiled group-statistics kernel against a plain numpy computation."""

import numpy as np
import pytest
import scipy.sparse as sp

from lumora._kernels import encode_groups, group_stats


def _reference(dense, codes, n_groups, threshold, scale, log1p, columns):
    x = dense.astype(np.float64)
    if scale is not None:
        x = x * scale[:, None]
    if log1p:
        x = np.log1p(x)
    if columns is not None:
        x = x[:, columns]
    sums = np.zeros((n_groups, x.shape[1]))
    above = np.zeros((n_groups, x.shape[1]), dtype=np.int64)
    rows = np.zeros(n_groups, dtype=np.int64)
    for g in range(n_groups):
        sel = codes == g
        sums[g] = x[sel].sum(axis=0)
        above[g] = (x[sel] > threshold).sum(axis=0)
        rows[g] = sel.sum()
    return sums, above, rows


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
]


@pytest.mark.parametrize("layout,dtype,idx,threshold,use_scale,log1p,columns,codes_kind", CASES)
def test_group_stats_matches_numpy(layout, dtype, idx, threshold, use_scale, log1p, columns, codes_kind):
    big = layout.endswith("_big")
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

    if layout.startswith("csr"):
        X = m
    elif layout.startswith("csc"):
        X = m.tocsc()
    else:
        X = m.toarray()
    if idx is not None:
        X.indices = X.indices.astype(idx)
        X.indptr = X.indptr.astype(idx)

    got = group_stats(X, codes, n_groups, threshold=threshold, row_scale=scale, log1p=log1p, columns=columns)
    sums, above, rows = _reference(m.toarray(), codes, n_groups, threshold, scale, log1p, columns)
    np.testing.assert_allclose(got.sums, sums, rtol=1e-10, atol=1e-9)
    np.testing.assert_array_equal(got.above, above)
    np.testing.assert_array_equal(got.rows, rows)
    assert got.sums.dtype == np.float64 and got.above.dtype == np.int64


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
        (dict(codes=[0, 1]), ValueError, "one entry per row"),
        (dict(codes=[0, 1, 5]), ValueError, r"\[-1, 2\)"),
        (dict(codes=[0, -2, 1]), ValueError, r"\[-1, 2\)"),
        (dict(n_groups=-1), ValueError, "n_groups"),
        (dict(n_groups=1.5), TypeError, "n_groups"),
        (dict(codes=[0.0, 1.0, 1.0]), TypeError, "integers"),
        (dict(row_scale=[1.0]), ValueError, "row_scale"),
        (dict(columns=[0, 0]), ValueError, "unique"),
        (dict(columns=[3]), ValueError, "out of range"),
        (dict(X=np.array([["a", "b", "c"]] * 3)), TypeError, "numeric"),
        (dict(X="not a matrix"), TypeError, "scipy sparse"),
    ],
)
def test_bad_input_is_refused(kwargs, error, match):
    args = dict(X=sp.csr_matrix(np.eye(3)), codes=[0, 1, 1], n_groups=2)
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
    import pandas as pd

    codes, cats = encode_groups(["b", "a", None, "b"])
    assert cats == ["a", "b"] and codes.tolist() == [1, 0, -1, 1]
    codes, cats = encode_groups(["b", "a", "c"], categories=["c", "b"])
    assert codes.tolist() == [1, -1, 0]
    cat = pd.Categorical(["x", "y", "x"], categories=["y", "unused", "x"])
    codes, cats = encode_groups(cat)
    assert cats == ["y", "x"] and codes.tolist() == [1, 0, 1]
