"""The compiled kernels against scipy, dense pandas, chunked numpy and a bandwidth floor.

Group statistics over a cells x genes count matrix, and column quantiles of
|X_cnv| over a cells x spots copy-number matrix (the CNV colour limit).

Run: python benchmarks/bench_kernels.py [--cells N --genes N --density D --groups N]
                                        [--cnv-cells N --spots N] [--only group|quantile]
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np
import pandas as pd
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(__file__))
from _common import (
    best_of,
    fmt_ratio,
    goal,
    peak_extra_bytes,
    peak_rss_extra_bytes,
    random_cnv_csr,
    random_counts_csr,
    sized,
)

from lumora._kernels import _default_threads, column_quantiles, group_stats


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cells", type=int, default=sized(50_000, 2_000))
    ap.add_argument("--genes", type=int, default=sized(20_000, 1_000))
    ap.add_argument("--density", type=float, default=0.05)
    ap.add_argument("--groups", type=int, default=12)
    ap.add_argument(
        "--dense-rows", type=int, default=sized(2_000, 500), help="rows of the slice for the dense pandas way"
    )
    ap.add_argument("--cnv-cells", type=int, default=sized(50_000, 2_000))
    ap.add_argument("--spots", type=int, default=sized(5_000, 500))
    ap.add_argument("--only", choices=("group", "quantile"))
    args = ap.parse_args(argv)
    if args.only != "quantile":
        bench_group_stats(args)
    if args.only != "group":
        bench_column_quantiles(args)


def bench_group_stats(args) -> None:
    print(f"group statistics: {args.cells} x {args.genes} CSR, density {args.density}, {args.groups} groups")
    X = random_counts_csr(args.cells, args.genes, args.density)
    rng = np.random.default_rng(1)
    codes = rng.integers(0, args.groups, args.cells)
    print(f"  nnz {X.nnz:,}  data {X.data.dtype}  indices {X.indices.dtype}  threads {_default_threads()}")

    def kernel():
        return group_stats(X, codes, args.groups)

    def kernel_1t():
        return group_stats(X, codes, args.groups, n_threads=1)

    G = sp.csr_matrix((np.ones(args.cells), (codes, np.arange(args.cells))), shape=(args.groups, args.cells))

    def scipy_product():
        return G @ X, G @ (X > 0)

    def floor():
        return X.data.sum(), X.indices.sum()

    n_dense = min(args.dense_rows, args.cells)
    Xs = X[:n_dense]
    labels = pd.Series(codes[:n_dense])

    def dense_pandas():
        df = pd.DataFrame(Xs.toarray())
        return df.groupby(labels.values).sum(), (df > 0).groupby(labels.values).sum()

    # correctness check before timing
    res = kernel()
    np.testing.assert_allclose(res.sums, np.asarray((G @ X).todense()), rtol=1e-6)

    t_kernel = best_of(kernel)
    t_kernel_1t = best_of(kernel_1t)
    t_scipy = best_of(scipy_product, repeat=2)
    t_floor = best_of(floor)
    t_dense = best_of(dense_pandas, repeat=2) * (args.cells / n_dense)

    print(fmt_ratio("kernel (default threads)", t_kernel, t_kernel))
    print(fmt_ratio("kernel (1 thread)", t_kernel_1t, t_kernel))
    print(fmt_ratio("scipy indicator product G@X, G@(X>0)", t_scipy, t_kernel))
    print(fmt_ratio(f"dense pandas groupby (scaled from {n_dense} rows)", t_dense, t_kernel))
    print(fmt_ratio("bandwidth floor (sum data + indices)", t_floor, t_kernel))
    print(f"  kernel / floor, 1 thread: {t_kernel_1t / t_floor:.2f}")
    goal("group statistics: kernel / bandwidth floor", "<= 3", f"{t_kernel / t_floor:.2f}", t_kernel / t_floor <= 3)
    goal("group statistics: scipy / kernel", ">= 2", f"{t_scipy / t_kernel:.1f}", t_scipy / t_kernel >= 2)
    goal("group statistics: dense pandas / kernel", ">= 20", f"{t_dense / t_kernel:.1f}", t_dense / t_kernel >= 20)
    bench_chunk_just_read(X, codes, args.groups)
    extra = peak_extra_bytes(kernel)
    out = args.groups * args.genes * 16 + args.groups * 8
    print(
        f"  kernel peak extra memory (numpy-tracked): {extra / 1e6:.2f} MB; outputs {out / 1e6:.2f} MB"
        f" (C++ per-thread accumulators add at most threads x {out / 1e6:.2f} MB)"
    )
    print(f"  scipy peak extra memory: {peak_extra_bytes(scipy_product) / 1e6:.1f} MB")


def bench_chunk_just_read(X, codes, n_groups: int) -> None:
    """A few genes over a row chunk as a backed file yields it: a new matrix whose canonical form scipy has not
    yet checked.  The kernel checks each row's order as it walks it; checking the whole chunk first with scipy
    costs one more pass over its indices."""
    columns = np.array([5, 77, 300, X.shape[1] - 1])

    def just_read():
        return sp.csr_matrix((X.data, X.indices, X.indptr), shape=X.shape)

    def kernel_checks():
        return group_stats(just_read(), codes, n_groups, columns=columns)

    def scipy_checks_first():
        chunk = just_read()
        _ = chunk.has_canonical_format  # the check scipy makes before its own sum
        return group_stats(chunk, codes, n_groups, columns=columns)

    t_own, t_scipy = best_of(kernel_checks), best_of(scipy_checks_first)
    print(fmt_ratio("4 genes of a chunk just read: kernel checks rows as it walks", t_own, t_own))
    print(fmt_ratio("4 genes of a chunk just read: scipy's canonical check first", t_scipy, t_own))
    goal(
        "4 genes of a chunk just read: scipy check first / kernel's own",
        ">= 1.3",
        f"{t_scipy / t_own:.2f}",
        t_scipy / t_own >= 1.3,
    )


def bench_column_quantiles(args, q: float = 0.99) -> None:
    n, m = args.cnv_cells, args.spots
    print(f"column quantiles of |X_cnv|: {n} x {m} CSR, q {q}")
    X = random_cnv_csr(n, m)
    print(f"  nnz {X.nnz:,} (density {X.nnz / (n * m):.2f})  data {X.data.dtype}  threads {_default_threads()}")

    def kernel():
        return column_quantiles(X, q, absolute=True)

    def kernel_1t():
        return column_quantiles(X, q, absolute=True, n_threads=1)

    def chunked_numpy(width=250):
        Xc = X.tocsc()
        out = np.empty(m)
        for j0 in range(0, m, width):
            out[j0 : j0 + width] = np.quantile(np.abs(Xc[:, j0 : j0 + width].toarray()), q, axis=0)
        return out

    n_dense = min(args.dense_rows * 2, n)
    Xs = X[:n_dense]

    def dense_pandas():
        return pd.DataFrame(np.abs(Xs.toarray())).quantile(q)

    def floor():
        return np.abs(X.data).sum(), X.indices.sum()

    np.testing.assert_allclose(column_quantiles(Xs, q, absolute=True), dense_pandas().to_numpy(), rtol=1e-12)
    # numpy interpolates float32 input in float32; the kernel always in float64
    np.testing.assert_allclose(kernel(), chunked_numpy(), rtol=1e-6)

    t_kernel = best_of(kernel)
    t_kernel_1t = best_of(kernel_1t)
    t_numpy = best_of(chunked_numpy, repeat=1)
    t_dense = best_of(dense_pandas, repeat=2) * (n / n_dense)
    t_floor = best_of(floor)
    print(fmt_ratio("kernel (default threads)", t_kernel, t_kernel))
    print(fmt_ratio("kernel (1 thread)", t_kernel_1t, t_kernel))
    print(fmt_ratio("numpy: tocsc + column-chunked np.quantile", t_numpy, t_kernel))
    print(fmt_ratio(f"dense pandas quantile (scaled from {n_dense} rows)", t_dense, t_kernel))
    print(fmt_ratio("bandwidth floor (|data| + indices)", t_floor, t_kernel))
    print(f"  chunked numpy / kernel, 1 thread: {t_numpy / t_kernel_1t:.1f}")
    goal("column quantiles: dense pandas / kernel", ">= 10", f"{t_dense / t_kernel:.1f}", t_dense / t_kernel >= 10)
    goal("column quantiles: chunked numpy / kernel", "> 1", f"{t_numpy / t_kernel:.1f}", t_numpy / t_kernel > 1)
    dense_bytes = n * m * 8
    for name, fn in (("kernel", kernel), ("kernel (1 thread)", kernel_1t), ("chunked numpy", chunked_numpy)):
        extra = peak_rss_extra_bytes(fn)
        print(
            f"  {name} peak extra resident memory: {extra / 1e6:.1f} MB"
            f" ({extra / dense_bytes:.4f} of the dense float64 matrix, {extra / X.data.nbytes:.3f} of X.data)"
        )
    print(
        f"  output {m * 8 / 1e6:.2f} MB; per-thread kernel state: one cursor per cell ({n * 8 / 1e6:.1f} MB)"
        " and at most 8 MB of stored values of one block of spots"
    )


if __name__ == "__main__":
    main()
