"""Every tool on millions of cells held as dask arrays on a ``dask.distributed`` cluster, made chunk by chunk.

No file: ``.X``, ``X_cnv`` and ``X_pca`` are dask arrays whose blocks are made on the workers, each cut from
one seeded builder dataset of 20,000 cells (the template, repeated as ``bench_large.py`` repeats it on disk).
The template's matrices are handed to every worker before anything is measured, so they stand where a file
would: outside the measured memory.  ``.obs`` (category codes), ``.var``, ``.uns`` and ``X_umap`` are in
memory on the client.

Each request runs in a fresh process with its own LocalCluster.  Memory is the client's peak resident memory
above its level before the call (the scheduler runs in the client process, so its share is in it) plus the
*sum* over the workers of each worker's peak above its own level before the call: what the machine as a
whole had to find for the call.

Goals: client + workers under 1.5 GB for each tool at every size, and flat from the smallest size to the
largest (at most 1.2x).  ``--aggregate`` compares per-sample means with ``scanpy.get.aggregate`` on the same
cluster and the same dask matrix (scanpy takes dask arrays from 1.12 on: the Python 3.13 tier), equal values
and at least as fast, for several rows per chunk, with no worker restarted (a task reduces a large chunk
in row slices of ``lumora.settings.chunk_bytes``).  The blocks here are made in memory by a task of their own,
so a block exists whole before lumora sees it: a worker's floor is one block per thread (a 100,000-row block of
this template is about 560 MiB), and the largest worker's peak follows the rows per chunk whatever lumora does
after the block is made.  A rechunk to fewer rows before the reduction does not lower it on dask 2026.11: even
over ``from_array`` of a zarr array the optimised graph reads each source chunk whole and cuts the pieces from
it (no slice is fused into the read), so it would only hold the chunk for longer.  ``--store`` is the docs' way
instead: the matrix is written to an ``.h5ad`` file (once; it is kept for the next run) and opened with
``lumora.read(path, dask=True, chunk_rows=...)``, whose blocks lumora reads from the file a window of
``lumora.settings.chunk_bytes`` at a time, each reduced before the next: there the largest worker's peak at
100,000 rows per chunk is within 1.5x its peak at 10,000.

    python benchmarks/bench_dask_cluster.py [--cells 2000000 10000000] [--chunk-rows 10000] [--only violin]
    python benchmarks/bench_dask_cluster.py --aggregate [--cells 2000000] [--chunk-rows 10000 50000 100000]
        [--store /tmp/lumora-dask/500k.h5ad]

The smoke run (``LUMORA_BENCH_SMOKE=1``) makes a few thousand cells from a small template on a cluster of two
one-thread workers and runs every request of one size on one cluster, in the calling process, without the
warm-up.
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import io
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time
import warnings

from distributed.diagnostics.plugin import WorkerPlugin

HERE = pathlib.Path(__file__).resolve().parent
for _p in (str(HERE.parent / "tests"), str(HERE)):
    if _p not in sys.path:
        sys.path.insert(0, _p)

from _common import SMOKE, sized  # noqa: E402
from bench_large import CHUNK_CELLS, N_GENES, REQUESTS, _rss, warm_up  # noqa: E402

WORKERS, THREADS, MEMORY_LIMIT = sized((2, 2, "2GiB"), (2, 1, "1GiB"))
#: Matrices of the template the workers cut blocks from: (obsm key or "X").
DASK_KEYS = ("X", "X_cnv", "X_pca")

# --------------------------------------------------------------------------- on the workers

#: The template's matrices on this worker, set by the `Template` plugin.
_TEMPLATE: dict = {}


def _trim() -> None:
    with contextlib.suppress(OSError, AttributeError):
        ctypes.CDLL(None).malloc_trim(0)


class Template(WorkerPlugin):
    """A worker plugin that gives every worker, a restarted one too, the template's matrices."""

    name = "lumora-bench-template"

    def __init__(self, matrices: dict):
        self.matrices = matrices

    def setup(self, worker=None):
        _TEMPLATE.update(self.matrices)

    def teardown(self, worker=None):
        _TEMPLATE.clear()


def _mark() -> dict:
    """This process's resident memory now, with its high-water mark reset to it."""
    import gc

    gc.collect()
    _trim()
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")
    return {"pid": os.getpid(), "rss": _rss("VmRSS"), "cpu": _cpu()}


def _peak() -> dict:
    return {"pid": os.getpid(), "hwm": _rss("VmHWM"), "cpu": _cpu()}


def _cpu() -> float:
    """CPU seconds this process has used, all its threads (numba's and our kernels' too)."""
    t = os.times()
    return t.user + t.system


def _rows(key: str, start: int, stop: int):
    """Rows ``start:stop`` of the dataset: the template's rows, repeated, copied once."""
    import numpy as np
    import scipy.sparse as sp

    m = _TEMPLATE[key]
    n = m.shape[0]
    spans, at = [], start
    while at < stop:
        a = at % n
        b = min(n, a + (stop - at))
        spans.append((a, b))
        at += b - a
    if not sp.issparse(m):
        return np.concatenate([m[a:b] for a, b in spans])
    ip = m.indptr
    indptr, offset = [np.zeros(1, dtype=ip.dtype)], 0
    for a, b in spans:
        indptr.append(ip[a + 1 : b + 1] - ip[a] + offset)
        offset += int(ip[b] - ip[a])
    return type(m)(
        (
            np.concatenate([m.data[ip[a] : ip[b]] for a, b in spans]),
            np.concatenate([m.indices[ip[a] : ip[b]] for a, b in spans]),
            np.concatenate(indptr),
        ),
        shape=(stop - start, m.shape[1]),
    )


def _block(key: str, block_info=None):
    (start, stop), _ = block_info[None]["array-location"]
    return _rows(key, start, stop)


# --------------------------------------------------------------------------- on the client


def template():
    from support.dataset import make_dataset

    t = make_dataset(n_cells=CHUNK_CELLS, n_genes=N_GENES, seed=0)
    t.strings_to_categoricals()
    return t


def dask_matrix(key: str, like, n_cells: int, chunk_rows: int):
    """An ``n_cells``-row dask array whose blocks `_block` makes on the workers, ``chunk_rows`` rows each."""
    import bench_dask_cluster as me  # by reference: the workers' copy holds the template
    import dask.array as da
    import numpy as np
    import scipy.sparse as sp

    rows = [chunk_rows] * (n_cells // chunk_rows) + ([n_cells % chunk_rows] if n_cells % chunk_rows else [])
    meta = (
        type(like)((0, like.shape[1]), dtype=like.dtype)
        if sp.issparse(like)
        else np.empty((0, like.shape[1]), like.dtype)
    )
    return da.map_blocks(
        me._block,
        key,
        dtype=like.dtype,
        chunks=(tuple(rows), (like.shape[1],)),
        meta=meta,
        name=f"make-{key}-{n_cells}-{chunk_rows}",
    )


def build_dataset(t, n_cells: int, chunk_rows: int):
    """The dataset of ``n_cells`` cells: the template repeated, cell names made unique."""
    import anndata as ad
    import numpy as np
    import pandas as pd

    obs = {}
    for column in t.obs.columns:
        s = t.obs[column]
        if isinstance(s.dtype, pd.CategoricalDtype):
            obs[column] = pd.Categorical.from_codes(np.resize(s.cat.codes.to_numpy(), n_cells), dtype=s.dtype)
        else:
            obs[column] = np.resize(s.to_numpy(), n_cells)
    names = t.obs_names.to_numpy()
    index = pd.Index(
        [f"c{k}_{names[i]}" for k in range(-(-n_cells // names.size)) for i in range(names.size)][:n_cells],
        dtype=object,
    )
    uns = {k: v for k, v in t.uns.items() if "neighbors" not in k}
    obsm = {key: dask_matrix(key, t.obsm[key], n_cells, chunk_rows) for key in DASK_KEYS if key != "X"}
    obsm["X_umap"] = np.resize(t.obsm["X_umap"], (n_cells, t.obsm["X_umap"].shape[1]))
    return ad.AnnData(
        X=dask_matrix("X", t.X, n_cells, chunk_rows),
        obs=pd.DataFrame(obs, index=index),
        var=t.var.copy(),
        uns=uns,
        obsm=obsm,
    )


@contextlib.contextmanager
def cluster(t=None):
    """A LocalCluster of WORKERS x THREADS, with the template's matrices on every worker (if given), and its
    client."""
    import logging

    import distributed

    logging.getLogger("distributed").setLevel(logging.ERROR)
    # Workers are new processes: they import this module and lumora from the same places.
    os.environ["PYTHONPATH"] = os.pathsep.join([p for p in sys.path if p] + [os.environ.get("PYTHONPATH", "")])
    with (
        distributed.LocalCluster(
            n_workers=WORKERS, threads_per_worker=THREADS, memory_limit=MEMORY_LIMIT, dashboard_address=None
        ) as lc,
        distributed.Client(lc) as client,
    ):
        import bench_dask_cluster as me  # by reference, so the workers import it rather than receive it

        if t is not None:
            client.register_plugin(me.Template({key: (t.X if key == "X" else t.obsm[key]) for key in DASK_KEYS}))
        yield client


def measured(client, fn) -> dict:
    """Run ``fn`` once: its time, the client's peak extra and the sum of the workers' peak extra memory."""
    import bench_dask_cluster as me
    from _common import peak_rss_extra_bytes

    before = client.run(me._mark)
    box = {}

    def call():
        t = time.perf_counter()
        try:
            box["error"] = fn() or ""
        except Exception as exc:  # noqa: BLE001  (a failed run is reported, and the other runs go on)
            box["error"] = f"{type(exc).__name__}: {exc}"[:160]
        box["time"] = time.perf_counter() - t

    box["client"] = peak_rss_extra_bytes(call)
    after = client.run(me._peak)
    same = [w for w in before if w in after and after[w]["pid"] == before[w]["pid"]]  # not restarted meanwhile
    extra = {w: after[w]["hwm"] - before[w]["rss"] for w in same}
    box["workers"] = sum(max(0, e) for e in extra.values())
    box["cpu"] = sum(after[w]["cpu"] - before[w]["cpu"] for w in extra)
    box["worker_max"] = max(extra.values(), default=0)
    box["restarted"] = len(before) - len(extra)
    if box["restarted"] and not box["error"]:
        box["error"] = f"{box['restarted']} worker(s) restarted"
    return box


def one_call(n_cells: int, chunk_rows: int, indices) -> dict:
    """The dataset on a new cluster, each tool warmed up on a small one, then each request of ``indices`` once,
    measured: request index -> result."""
    tools = {index: warm_up(index) for index in indices}
    t = template()
    with cluster(t) as client:
        adata = build_dataset(t, n_cells, chunk_rows)
        del t
        out = {}
        for index, (tool, kwargs) in tools.items():

            def call(tool=tool, kwargs=kwargs):
                with contextlib.redirect_stdout(io.StringIO()):
                    res = tool(adata, show=False, **kwargs)
                return res.get("error_message", "") if isinstance(res, dict) and res.get("error") else ""

            out[index] = measured(client, call)
        return out


def _available() -> int:
    with open("/proc/meminfo") as fh:
        return next(int(ln.split()[1]) * 1024 for ln in fh if ln.startswith("MemAvailable"))


def run_one(n_cells: int, chunk_rows: int, indices, timeout: float, need: int) -> dict:
    """Request index -> result of each of ``indices``, run in one new process."""
    failed = {"time": float("nan"), "client": -1, "workers": -1, "worker_max": -1, "restarted": 0, "cpu": 0.0}
    # The machine may be shared: a large run waits (up to ten minutes) for the memory it may take.
    for _ in range(60):
        if _available() >= need:
            break
        time.sleep(10)
    else:
        return {i: dict(failed, error=f"not run: less than {need / 2**30:.0f} GiB available") for i in indices}
    try:
        out = subprocess.run(
            [sys.executable, __file__, "--one", str(n_cells), str(chunk_rows), ",".join(map(str, indices))],
            capture_output=True,
            text=True,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired:
        return {i: dict(failed, error=f"timed out after {timeout:.0f}s") for i in indices}
    lines = [ln for ln in out.stdout.splitlines() if ln.startswith("{")]
    if out.returncode or not lines:
        return {i: dict(failed, error=(out.stderr.strip().splitlines() or ["?"])[-1][:160]) for i in indices}
    return {int(k): v for k, v in json.loads(lines[-1]).items()}


# --------------------------------------------------------------------------- group means against scanpy


def compare_means(client, adata, label: str, repeat: int = sized(5, 1)) -> tuple:
    """Per-sample means of every gene by lumora and by ``scanpy.get.aggregate`` on the cluster of ``client``.

    Each is run ``repeat`` times, alternating, and its best time kept; returns (lumora s, scanpy s, equal)
    and prints one line, or (lumora s, nan, False) where scanpy takes no dask array.
    """
    from importlib.metadata import version

    import numpy as np
    import scanpy as sc

    from lumora import deg

    def ours():
        return deg.get_gene_expression_mean(adata, genes=[], group_col="sample", nz_pct=False)

    def theirs():
        agg = sc.get.aggregate(adata, by="sample", func="mean")
        m = agg.layers["mean"]
        return agg.obs_names, np.asarray(m.compute() if hasattr(m, "compute") else m)

    runs = {"lumora": [], "scanpy": []}
    results = {}
    for _ in range(repeat):
        for who, fn in (("lumora", ours), ("scanpy", theirs)):
            if who == "scanpy" and runs["scanpy"] and "scanpy" not in results:
                continue  # it failed once: it takes no dask array
            r = measured(client, lambda fn=fn, who=who: results.__setitem__(who, fn()))
            if r["error"]:
                print(f"  {label}: {who}: {r['error']}")
                if who == "scanpy":
                    runs["scanpy"].append(dict(r, time=float("nan")))
                    continue
            runs[who].append(r)
    best = {who: min(rs, key=lambda r: r["time"]) if rs else None for who, rs in runs.items()}
    if "lumora" not in results:
        return float("nan"), float("nan"), False, -1, -1
    t_ours = best["lumora"]["time"]
    peak = max(r["worker_max"] for r in runs["lumora"])
    # a task reduces its chunk in row slices of lumora.settings.chunk_bytes, so a large chunk costs the worker
    # that chunk, not copies of it: no worker may be restarted, whatever the rows per chunk
    restarts = sum(r["restarted"] for r in runs["lumora"])
    if "scanpy" not in results:
        print(
            f"  {label}: lumora {t_ours:.1f}s, largest worker extra {peak / 2**20:.0f} MiB; "
            f"scanpy {version('scanpy')} aggregate did not run"
        )
        return t_ours, float("nan"), False, restarts, peak
    names, values = results["scanpy"]
    table = results["lumora"]
    values = values[[list(names).index(s) for s in table.index]]
    equal = bool(np.allclose(table.drop(columns="Group").to_numpy(), values, rtol=1e-5, atol=1e-6))
    t_theirs = best["scanpy"]["time"]
    cpu = {who: statistics.median(r["cpu"] for r in rs) for who, rs in runs.items()}
    mem = f"worker CPU (median) lumora {cpu['lumora']:.1f}s, scanpy {cpu['scanpy']:.1f}s; " + " ".join(
        f"{who}: largest worker extra {max(r['worker_max'] for r in rs) / 2**20:.0f} MiB, client "
        f"{max(r['client'] for r in rs) / 2**20:.0f} MiB;"
        for who, rs in runs.items()
    )
    med = {who: statistics.median(r["time"] for r in rs) for who, rs in runs.items()}
    print(
        f"  {label}: best of {repeat}: lumora {t_ours:.2f}s, scanpy.get.aggregate {t_theirs:.2f}s "
        f"({t_ours / t_theirs:.2f}x); median {med['lumora']:.2f}s vs {med['scanpy']:.2f}s "
        f"({med['lumora'] / med['scanpy']:.2f}x); "
        f"equal: {equal}; {mem} restarts {sum(r['restarted'] for rs in runs.values() for r in rs)}",
        flush=True,
    )
    return t_ours, t_theirs, equal, restarts, peak


def bench_aggregate(n_cells: int, chunk_rows_list, store: pathlib.Path | None = None) -> None:
    from importlib.metadata import version

    from _common import goal

    warnings.simplefilter("ignore")
    if store is not None and not store.exists():
        from bench_large import write_dataset

        store.parent.mkdir(parents=True, exist_ok=True)
        write_dataset(store, n_cells)
    where = "made on the workers" if store is None else f"read from {store} with lumora.read(dask=True)"
    print(
        f"  scanpy {version('scanpy')}, anndata {version('anndata')}, dask {version('dask')}, "
        f"distributed {version('distributed')}, Python {sys.version.split()[0]}; {WORKERS} workers x "
        f"{THREADS} threads, {MEMORY_LIMIT} each; {n_cells:,} cells x {N_GENES:,} genes, {where}"
    )
    t = template()
    peaks = {}
    with cluster(t if store is None else None) as client:
        for rows in chunk_rows_list:
            if store is None:
                adata = build_dataset(t, n_cells, rows)
            else:
                import lumora

                adata = lumora.read(str(store), dask=True, chunk_rows=rows)
            t_ours, t_theirs, equal, restarts, peaks[rows] = compare_means(client, adata, f"{rows:,} rows per chunk")
            goal(
                f"per-sample means, {rows:,} rows per chunk, vs scanpy.get.aggregate",
                "<= 1x and equal",
                f"{t_ours / t_theirs:.2f}x, equal {equal}",
                equal and t_ours <= t_theirs,
            )
            goal(
                f"per-sample means, {rows:,} rows per chunk: lumora's worker restarts",
                "0",
                str(restarts),
                restarts == 0,
            )
    # a task reads its chunk and reduces it in row slices of bounded bytes: what it holds beyond the chunk it
    # was handed does not grow with the chunk
    small, large = min(peaks), max(peaks)
    if small != large and peaks[small] > 0:
        source = "blocks made in memory" if store is None else "read from the file"
        goal(
            f"per-sample means ({source}): largest worker's peak extra, {large:,} / {small:,} rows per chunk",
            "<= 1.5x",
            f"{peaks[large] / peaks[small]:.2f}x ({peaks[large] / 2**20:.0f} / {peaks[small] / 2**20:.0f} MiB)",
            peaks[large] <= 1.5 * peaks[small],
        )


# --------------------------------------------------------------------------- the table


def main(argv=None) -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument(
        "--cells",
        type=int,
        nargs="+",
        default=None,
        help="dataset sizes (default 2,000,000 and 10,000,000; 2,000,000 with --aggregate)",
    )
    parser.add_argument(
        "--chunk-rows",
        type=int,
        nargs="+",
        default=None,
        help="rows per dask chunk (default 10,000; 10,000 50,000 100,000 with --aggregate)",
    )
    parser.add_argument("--aggregate", action="store_true", help="only the per-sample means against scanpy")
    parser.add_argument(
        "--store",
        type=pathlib.Path,
        default=None,
        help="with --aggregate: read the matrix from this .h5ad file (written first if missing) as a user would",
    )
    parser.add_argument("--only", default="", help="run only the tools whose name holds this text")
    parser.add_argument("--timeout", type=float, default=1200, help="seconds one request may take")
    parser.add_argument("--one", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.one:
        n, rows, indices = args.one
        print(json.dumps(one_call(int(n), int(rows), [int(i) for i in indices.split(",")])))
        return
    if args.aggregate:
        bench_aggregate((args.cells or [2_000_000])[0], args.chunk_rows or [10_000, 50_000, 100_000], args.store)
        return

    from _common import goal

    sizes = sorted(args.cells or sized([2_000_000, 10_000_000], [2_000, 4_000]))
    rows = (args.chunk_rows or [sized(10_000, 500)])[0]
    small, large = sizes[0], sizes[-1]
    print(
        f"  {WORKERS} workers x {THREADS} threads, {MEMORY_LIMIT} each; {rows:,} rows per chunk; memory: client "
        "peak extra + sum of the workers' peak extra"
    )
    print(
        f"  {'tool':<58s} "
        + " ".join(f"{f'{n:,} cells: time, client, workers':>40s}" for n in sizes)
        + f" {'flat':>6s}"
    )
    selected = [i for i, (name, _) in enumerate(REQUESTS) if args.only in name]
    batches = {}

    def result(n, index):
        if not SMOKE:
            # The client holds some 110 bytes a cell and a call may take several times that; 9 GiB free at 10M.
            return run_one(n, rows, [index], args.timeout, (2 << 30) + 750 * n)[index]
        # The smoke run makes each size's cluster once, in this process, for every request: a new process and
        # cluster per call would spend most of the run starting up (UMAP's numba code compiled each time). Its
        # few thousand cells wait for no free memory.
        if n not in batches:
            batches[n] = one_call(n, rows, selected)
        return batches[n][index]

    for index in selected:
        name = REQUESTS[index][0]
        label = name + (" (subset)" if index == len(REQUESTS) - 1 else "")
        runs = {n: result(n, index) for n in sizes}
        total = {n: r["client"] + r["workers"] if r["client"] >= 0 else -1 for n, r in runs.items()}
        cells = " ".join(
            f"{r['time']:9.1f}s {r['client'] / 2**20:8.0f}MiB {r['workers'] / 2**20:8.0f}MiB "
            f"{'!' if r['error'] else '':>10s}"
            for r in runs.values()
        )
        flat = total[large] / max(total[small], 1)
        print(f"  {label:<58s} {cells} {flat:6.2f}", flush=True)
        for n, r in runs.items():
            if r["error"]:
                print(f"      ! {n:,}: {r['error']}")
        worst = max(total.values())
        goal(
            f"{label}: peak extra memory, client + workers",
            "< 1.5 GB",
            f"{worst / 1e9:.2f} GB",
            0 <= worst < 1.5e9 and min(total.values()) >= 0,
        )
        if large > small:
            goal(f"{label}: memory {small:,} -> {large:,} cells", "<= 1.2x", f"{flat:.2f}x", flat <= 1.2)


if __name__ == "__main__":
    main()
