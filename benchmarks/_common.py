"""Small timing and memory helpers shared by the benchmarks."""

from __future__ import annotations

import time
import tracemalloc

import numpy as np
import scipy.sparse as sp


def best_of(fn, repeat: int = 3) -> float:
    """Best wall time of ``repeat`` calls, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def peak_extra_bytes(fn) -> int:
    """Peak memory allocated through Python/numpy while ``fn`` runs."""
    tracemalloc.start()
    tracemalloc.reset_peak()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def random_counts_csr(n_rows: int, n_cols: int, density: float, seed: int = 0) -> sp.csr_matrix:
    """A CSR count-like matrix built directly (scipy's random() is too slow at this size)."""
    rng = np.random.default_rng(seed)
    per_row = int(round(n_cols * density))
    indptr = np.arange(0, (n_rows + 1) * per_row, per_row, dtype=np.int64)
    if indptr[-1] < np.iinfo(np.int32).max:
        indptr = indptr.astype(np.int32)
    indices = np.empty(n_rows * per_row, dtype=indptr.dtype)
    # A few million draws per block: a block of thousands of full rows would take
    # gigabytes and run slower for it. The draws are consumed in the same order
    # whatever the block size, so the matrix does not depend on it.
    step = max(1, (1 << 22) // max(1, n_cols))
    for start in range(0, n_rows, step):
        stop = min(n_rows, start + step)
        block = rng.random((stop - start, n_cols), dtype=np.float32).argpartition(per_row, axis=1)[:, :per_row]
        block.sort(axis=1)
        indices[start * per_row : stop * per_row] = block.ravel()
    data = rng.poisson(2.0, size=indices.size).astype(np.float32) + 1.0
    return sp.csr_matrix((data, indices, indptr), shape=(n_rows, n_cols))


def fmt_ratio(name: str, seconds: float, reference: float) -> str:
    return f"  {name:<42s} {seconds * 1e3:9.1f} ms   {seconds / reference:7.2f} x kernel"
