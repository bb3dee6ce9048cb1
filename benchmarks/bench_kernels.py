"""Group statistics: the compiled kernel against scipy, dense pandas and a bandwidth floor.

Run: python benchmarks/bench_kernels.py [--cells N --genes N --density D --groups N]
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np
import pandas as pd
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(__file__))
from _common import best_of, fmt_ratio, peak_extra_bytes, random_counts_csr  # noqa: E402

from lumora._kernels import group_stats  # noqa: E402


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--cells", type=int, default=50_000)
    ap.add_argument("--genes", type=int, default=20_000)
    ap.add_argument("--density", type=float, default=0.05)
    ap.add_argument("--groups", type=int, default=12)
    ap.add_argument("--dense-rows", type=int, default=2_000, help="rows of the slice for the dense pandas way")
    args = ap.parse_args(argv)

    print(f"group statistics: {args.cells} x {args.genes} CSR, density {args.density}, {args.groups} groups")
    X = random_counts_csr(args.cells, args.genes, args.density)
    rng = np.random.default_rng(1)
    codes = rng.integers(0, args.groups, args.cells)
    print(f"  nnz {X.nnz:,}  data {X.data.dtype}  indices {X.indices.dtype}  threads {os.cpu_count()}")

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
    print(f"  kernel / floor: {t_kernel / t_floor:.2f} (1 thread: {t_kernel_1t / t_floor:.2f}); goal <= 3")
    print(f"  scipy / kernel: {t_scipy / t_kernel:.1f}; goal >= 2")
    print(f"  dense pandas / kernel: {t_dense / t_kernel:.1f}; goal >= 20")
    extra = peak_extra_bytes(kernel)
    out = args.groups * args.genes * 16 + args.groups * 8
    print(f"  kernel peak extra memory (numpy-tracked): {extra / 1e6:.2f} MB; outputs {out / 1e6:.2f} MB"
          f" (C++ per-thread accumulators add at most threads x {out / 1e6:.2f} MB)")
    print(f"  scipy peak extra memory: {peak_extra_bytes(scipy_product) / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
