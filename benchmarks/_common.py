"""Small timing and memory helpers shared by the benchmarks."""

from __future__ import annotations

import ctypes
import os
import time
import tracemalloc

import numpy as np
import scipy.sparse as sp

#: The smoke run (``run.py --smoke`` or ``LUMORA_BENCH_SMOKE=1``): every benchmark at a small size, to show
#: that it runs and computes its goals, in a few minutes on a CI machine. What it measures proves nothing.
SMOKE = os.environ.get("LUMORA_BENCH_SMOKE", "") not in ("", "0")


def sized(full, smoke):
    """``full`` in the full run, ``smoke`` in the smoke run: a benchmark's sizes and repeats."""
    return smoke if SMOKE else full


def _png_not_rendered() -> None:
    """Make ``Figure.savefig`` write a one-pixel PNG: rendering the tools' many panels (text layout mostly)
    would take most of the smoke run whatever its data size, and the test suite checks the rendered figures."""
    import io

    import matplotlib.figure
    from PIL import Image

    buf = io.BytesIO()
    Image.new("RGBA", (1, 1)).save(buf, format="PNG")
    dot = buf.getvalue()

    def savefig(self, fname, **kwargs):
        if hasattr(fname, "write"):
            fname.write(dot)
        else:
            with open(fname, "wb") as fh:
                fh.write(dot)

    matplotlib.figure.Figure.savefig = savefig


if SMOKE:
    _png_not_rendered()


def dataset_nbytes(adata) -> int:
    """Bytes of a dataset's expression matrix, embeddings, graphs and ``.obs``: the size memory is compared to."""
    total = 0
    for m in [adata.X, *adata.obsm.values(), *adata.obsp.values()]:
        if sp.issparse(m):
            total += m.data.nbytes + m.indices.nbytes + m.indptr.nbytes
        else:
            total += m.nbytes
    return total + int(adata.obs.memory_usage(deep=True).sum())


def best_of(fn, repeat: int = 3) -> float:
    """Best wall time of ``repeat`` calls (one in the smoke run), in seconds."""
    best = float("inf")
    for _ in range(sized(repeat, 1)):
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


def peak_rss_extra_bytes(fn) -> int:
    """Peak resident memory above the level before ``fn`` runs, C++ allocations included.

    Resets the kernel's high-water mark (Linux ``/proc/self/clear_refs``); elsewhere
    it returns -1.
    """

    def status(key):
        with open("/proc/self/status") as fh:
            for line in fh:
                if line.startswith(key):
                    return int(line.split()[1]) * 1024
        return -1

    try:
        # Give back what earlier runs freed but the allocator kept, so that it
        # does not hide this run's peak.
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass
    try:
        before = status("VmRSS:")
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
    except OSError:
        return -1
    fn()
    return max(0, status("VmHWM:") - before)


def random_cnv_csr(n_rows: int, n_cols: int, seed: int = 0, chunk: int = 4000) -> sp.csr_matrix:
    """A cells x spots copy-number matrix made as the test dataset builder makes one.

    Smoothed Gaussian noise per cell, small values set to zero: about a third of
    the entries are stored, signed, float32.
    """
    rng = np.random.default_rng(seed)
    blocks = []
    for start in range(0, n_rows, chunk):
        stop = min(n_rows, start + chunk)
        noise = rng.normal(0.0, 0.09, size=(stop - start, n_cols))
        pad = np.pad(noise, ((0, 0), (2, 2)), mode="edge")
        cs = np.cumsum(pad, axis=1)
        cs = np.concatenate([np.zeros((cs.shape[0], 1)), cs], axis=1)
        smooth = (cs[:, 5:] - cs[:, :-5]) / 5.0
        smooth[np.abs(smooth) < 0.04] = 0.0
        blocks.append(sp.csr_matrix(smooth.astype(np.float32)))
    return sp.vstack(blocks, format="csr")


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


#: Every goal a benchmark checked in this process: (benchmark, goal, measured, met).
GOALS: list = []


def goal(what: str, target: str, measured: str, met: bool) -> None:
    """Record one checked goal, for the summary table `run.py` prints at the end."""
    import inspect
    import pathlib

    # the benchmark script being run: the outermost one on the stack, since one may call another's helpers
    # (bench_figkit's goals are checked in bench_deg's print_rows)
    stems = [p.stem for p in (pathlib.Path(fr.filename) for fr in inspect.stack()[1:])]
    script = next((s for s in reversed(stems) if s.startswith("bench_")), next(s for s in stems if s != "_common"))
    GOALS.append((script, what, target, measured, bool(met)))
    print(f"  goal {what}: {target}; measured {measured} -> {'met' if met else 'MISSED'}")


def flat_memory_goal(what: str, peaks: dict, limit: float = 1.5) -> None:
    """A goal that peak extra memory (bytes by dataset size) grows at most ``limit`` times from the smallest size to the largest."""
    if len(peaks) < 2:
        return
    small, large = min(peaks), max(peaks)
    # a small run may allocate nothing the counter sees
    growth = peaks[large] / max(peaks[small], 1)
    goal(
        f"{what} peak extra memory from {small:,} to {large:,} cells",
        f"flat: at most {limit}x",
        f"{peaks[small] / 2**20:.0f} MiB -> {peaks[large] / 2**20:.0f} MiB ({growth:.2f}x)",
        growth <= limit,
    )


def goal_table() -> str:
    rows = [("benchmark", "goal", "target", "measured", "met")]
    rows += [(s, w, t, m, "yes" if ok else "NO") for s, w, t, m, ok in GOALS]
    widths = [max(len(r[i]) for r in rows) for i in range(5)]
    lines = ["  ".join(c.ljust(w) for c, w in zip(r, widths, strict=False)).rstrip() for r in rows]
    lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(lines)
