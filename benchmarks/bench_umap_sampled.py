"""Where the time of a subset embedded through a sample goes, stage by stage, on a dataset opened backed.

The large-dataset benchmark's subset request (the CD8+ T cells, about 187,000 of 2M cells: 50,000 embedded,
the others placed by their nearest embedded cells) runs once in this process on ``bench_large``'s dataset, with
each stage timed: reading the sample, its PCA, neighbour graph, layout and clusters, and the placement (reading
the other cells, normalising and projecting them, their neighbour search).  Reported with the CPUs the process
may use, since the layout runs on one thread and the rest on all of them.

Goal: the request within 4 minutes on 8 quiet cores (checked against what was measured, on the CPUs the
process had, whatever else ran beside it).  In the same process the placement's neighbour search on
the usable CPUs is compared with the same search on one thread (the way it ran before): same neighbours, and
its time ratio.

    python benchmarks/bench_umap_sampled.py [--cells 2000000] [--dir /tmp/lumora-large]
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import functools
import io
import os
import pathlib
import sys
import time
import warnings

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

from _common import SMOKE, goal, sized  # noqa: E402

CD8 = {"obs_col": "celltype_minor", "value": "CD8+ T cell"}
#: Seconds the request may take on 8 quiet cores.
GOAL_SECONDS = 240


def _timers():
    """Wraps the stages' functions with timers; returns (seconds by stage, calls by stage, neighbour searches)."""
    import scanpy as sc
    from sklearn.neighbors import NearestNeighbors

    from lumora import _chunks
    from lumora.embedding import path as embed_path
    from lumora.embedding import pipeline as embed_pipeline

    seconds, calls, searches = collections.defaultdict(float), collections.Counter(), []

    def timed(name, fn):
        @functools.wraps(fn)
        def run(*args, **kwargs):
            t = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                seconds[name] += time.perf_counter() - t
                calls[name] += 1

        return run

    def timed_chunks(fn):
        @functools.wraps(fn)
        def run(*args, **kwargs):
            chunks = fn(*args, **kwargs)
            while True:
                t = time.perf_counter()
                item = next(chunks, None)
                seconds["rows read (placement and sample)"] += time.perf_counter() - t
                if item is None:
                    return
                yield item

        return run

    for module, name in [
        (sc.pp, "normalize_total"),
        (sc.pp, "highly_variable_genes"),
        (sc.tl, "pca"),
        (sc.pp, "neighbors"),
        (sc.tl, "umap"),
        (sc.tl, "leiden"),
    ]:
        setattr(module, name, timed(f"sample: {name}", getattr(module, name)))
    embed_path.cells_in_memory = timed("sample read", embed_path.cells_in_memory)
    embed_pipeline.project_block = timed("placement: normalise and project", embed_pipeline.project_block)
    _chunks.row_chunks = timed_chunks(_chunks.row_chunks)
    search = NearestNeighbors.kneighbors

    @functools.wraps(search)
    def kneighbors(self, X=None, *args, **kwargs):
        searches.append((self, X))
        return timed("placement: neighbour search", search)(self, X, *args, **kwargs)

    NearestNeighbors.kneighbors = kneighbors
    return seconds, calls, searches, search


def main(argv=None) -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=sized(2_000_000, 3_000))
    parser.add_argument("--dir", default=None, help="where bench_large's dataset is kept (default /tmp/lumora-large)")
    args = parser.parse_args(argv)

    import tempfile

    import matplotlib

    matplotlib.use("Agg")
    warnings.simplefilter("ignore")
    with contextlib.ExitStack() as stack:
        folder = pathlib.Path(
            args.dir
            or (stack.enter_context(tempfile.TemporaryDirectory()) if sized(False, True) else "/tmp/lumora-large")
        )
        folder.mkdir(parents=True, exist_ok=True)
        run(folder, args.cells)


def run(folder: pathlib.Path, n_cells: int) -> None:
    import anndata as ad
    import numpy as np
    from bench_large import large_path, warm_up, write_dataset

    from lumora import settings
    from lumora._cpus import usable_cpus
    from lumora.embedding import pipeline as embed_pipeline
    from lumora.toolhub import plot_umap

    path = large_path(folder, n_cells)
    if not path.exists():
        write_dataset(path, n_cells)
    settings.max_subset_cells = sized(settings.max_subset_cells, 100)
    warm_up(len(__import__("bench_large").REQUESTS) - 1)  # first-call costs (numba's compilation) left out
    seconds, calls, searches, one_thread_search = _timers()
    adata = ad.read_h5ad(path, backed="r")
    lines = []

    class Stamped(io.TextIOBase):
        def write(self, text):
            lines.extend(f"[{time.perf_counter() - t0:6.1f}s] {line}" for line in text.splitlines() if line.strip())
            return len(text)

    t0 = time.perf_counter()
    with contextlib.redirect_stdout(Stamped()):
        res = plot_umap(adata, targets=CD8, items_to_plot=["condition"], show=False)
    total = time.perf_counter() - t0
    info = res.get("subset_sample") or {}
    print(
        f"{n_cells:,} cells, backed; {info.get('n_cells', 0):,} selected, {info.get('n_embedded', 0):,} embedded, "
        f"{info.get('n_placed', 0):,} placed; {usable_cpus()} usable CPUs of {os.cpu_count()}, load average "
        f"{os.getloadavg()[0]:.1f}"
    )
    print("\n".join("  " + line for line in lines))
    for name, s in sorted(seconds.items(), key=lambda item: -item[1]):
        print(f"  {name:<40s} {s:7.1f}s" + (f"  ({calls[name]} calls)" if calls[name] > 1 else ""))
    print(f"  {'the request':<40s} {total:7.1f}s")

    # the placement's neighbour search again, on one thread, over the same cells
    t1 = t_many = 0.0
    same = True
    for index, queries in searches:
        index.n_jobs = max(1, min(usable_cpus(), queries.shape[0] // embed_pipeline._CELLS_PER_THREAD))  # as placed
        t = time.perf_counter()
        many = one_thread_search(index, queries, return_distance=False)
        t_many += time.perf_counter() - t
        index.n_jobs = 1
        t = time.perf_counter()
        one = one_thread_search(index, queries, return_distance=False)
        t1 += time.perf_counter() - t
        same = same and np.array_equal(one, many)
    print(
        f"  placement neighbour search on {usable_cpus()} CPUs / on one thread: {t_many / max(t1, 1e-9):.2f}, "
        f"same neighbours {same}"
    )
    if searches and not SMOKE:  # a few hundred cells say nothing of threads
        goal(
            f"placement neighbour search on {usable_cpus()} CPUs / on one thread (same neighbours)",
            "< 1, equal",
            f"{t_many / t1:.2f}, equal {same}",
            same and t_many < t1,
        )
    goal(
        f"subset of {info.get('n_cells', 0):,} cells embedded through a sample, on {usable_cpus()} CPUs",
        f"< {GOAL_SECONDS} s on 8 quiet cores",
        f"{total:.0f} s",
        total < GOAL_SECONDS,
    )


if __name__ == "__main__":
    main()
