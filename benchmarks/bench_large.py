"""Every tool on a dataset larger than memory, opened in backed mode or with dask matrices.

A dataset of N cells x 2,000 genes (expression CSR and copy-number CSR) is written
to disk chunk by chunk, never whole in memory: a builder dataset of 20,000 cells
is appended again and again (cell names made unique), and copied, again chunk by
chunk, into a compressed zarr store beside it when a zarr mode asks for it.  When
only zarr modes are asked (and ``--backed-only``) and no h5ad file is there, the
same store is written straight from the builder in parallel, with no h5ad file:
the only way at 10 million cells, whose h5ad file would not fit on most disks.  Each
tool then runs once in its own process on the dataset opened one way (``--mode``:
``anndata.read_h5ad(path, backed="r")``, dask matrices, ``lumora.read``,
``anndata.experimental.read_lazy``, the last two also on the zarr store); the
process reports the tool's wall time and its peak resident memory above the opened
dataset (a lazily read dataset's annotations are read once before the call, as the
assistant does, and that time is reported apart).  At the smallest size the same
call on the dataset read into memory is the time reference.

Goals: peak extra memory under 1.5 GB for each tool; flat from the smallest to the
largest size (at most 1.2x); time at most 3x the in-memory call at the smallest
size.  The field's anchor: per-sample group means over the same matrix as a dask
array, against ``scanpy.get.aggregate`` (which takes dask arrays from scanpy 1.12
on), equal means and at least as fast.

    python benchmarks/bench_large.py [--cells 500000 2000000] [--dir /tmp/lumora-large] [--only violin]
        [--mode read read-zarr lazy lazy-zarr] [--open] [--json results.jsonl]

The smoke run (``LUMORA_BENCH_SMOKE=1``) writes two datasets of a few thousand cells from a small
builder dataset into a temporary folder, runs every request in the calling process, without the warm-up,
and compares the group means on a small cluster once.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time
import warnings

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

from _common import SMOKE, sized  # noqa: E402

CHUNK_CELLS = sized(20_000, 1_000)
#: Rows per chunk of the dask arrays: dask runs one chunk per thread at once, so memory is about this x threads.
DASK_ROWS = int(os.environ.get("LUMORA_BENCH_DASK_ROWS", sized(10_000, 500)))
N_GENES = sized(2_000, 300)
T_NK = {"obs_col": "celltype_major", "value": "T/NK cell"}
CD8 = "CD8+ T cell"
GENES = ["CD3E", "CD8A", "KRAS", "SMAD4"]
#: One request per tool; the embedding tool twice: colouring by genes, and a subset embedded anew.
REQUESTS = [
    ("plot_umap", {"items_to_plot": ["condition", "celltype_minor", "CD3E"]}),
    ("plot_celltype_population", {}),
    ("plot_sankey", {"obs_columns": ["celltype_major", "celltype_minor", "celltype_subset"]}),
    ("plot_degs_gene_ranking", {"target_cells": [CD8]}),
    ("plot_gsea_go", {"target_cells": [CD8]}),
    ("plot_cci_dots", {"target_cells": ["Macrophage", CD8]}),
    ("plot_markers_and_expression_dot", {"target_cell": CD8, "deg_key": "DEG"}),
    ("plot_violin_for_gene_expression_with_signif_difference", {"target_genes": GENES, "targets": T_NK}),
    ("plot_box_for_gene_expression_with_signif_difference", {"target_genes": GENES}),
    ("plot_box_for_cci_with_signif_difference", {"target_cells": ["Macrophage", CD8]}),
    ("plot_box_for_celltype_population_with_signif_difference", {"taxo_level": "minor"}),
    ("plot_cnv_heatmap", {}),
    ("plot_umap", {"items_to_plot": ["condition"], "targets": {"obs_col": "celltype_minor", "value": CD8}}),
]


# --------------------------------------------------------------------------- the dataset on disk


def write_dataset(path: pathlib.Path, n_cells: int) -> None:
    """N cells appended chunk by chunk: memory holds one chunk and ``.obs``, never the matrices."""
    import collections
    import contextlib
    from concurrent.futures import ProcessPoolExecutor

    import anndata as ad
    import h5py
    from anndata.io import sparse_dataset, write_elem
    from support.dataset import make_dataset

    # One builder dataset repeated: the copy-number spots of the builder depend on its seed.
    templates = [make_dataset(n_cells=CHUNK_CELLS, n_genes=N_GENES, seed=0)]
    templates[0].strings_to_categoricals()  # as anndata's own write does
    tmp = path.with_suffix(".partial")
    with contextlib.ExitStack() as stack:
        f = stack.enter_context(h5py.File(tmp, "w"))
        f.attrs["encoding-type"], f.attrs["encoding-version"] = "anndata", "0.1.0"
        # the counts of each repeat are drawn in worker processes, a few chunks ahead of the writing
        model = _count_model(templates[0])
        starts = list(range(0, n_cells, CHUNK_CELLS))
        pool = stack.enter_context(ProcessPoolExecutor(max_workers=max(1, len(os.sched_getaffinity(0)) - 1)))
        ahead = collections.deque()
        for k, start in enumerate(starts):
            while len(ahead) < 8 and len(ahead) + k < len(starts):
                j = k + len(ahead)
                ahead.append(
                    pool.submit(_redrawn_counts, model, min(CHUNK_CELLS, n_cells - starts[j]), j) if j else None
                )
            counts = ahead.popleft()
            t = templates[k % len(templates)]
            n = min(CHUNK_CELLS, n_cells - start)
            if k == 0:
                write_elem(f, "X", t.X[:n])
                write_elem(f, "obsm", {})
                write_elem(f["obsm"], "X_cnv", t.obsm["X_cnv"][:n])
                for key in ("X_pca", "X_umap"):
                    m = t.obsm[key][:n]
                    write_elem(f["obsm"], key, m, dataset_kwargs={"maxshape": (None, m.shape[1])})
                continue
            sparse_dataset(f["X"]).append(counts.result())
            sparse_dataset(f["obsm/X_cnv"]).append(t.obsm["X_cnv"][:n])
            for key in ("X_pca", "X_umap"):
                d = f["obsm"][key]
                d.resize((d.shape[0] + n, d.shape[1]))
                d[-n:] = t.obsm[key][:n]
        first = templates[0]
        write_elem(f, "obs", _large_obs(first, n_cells))
        write_elem(f, "var", first.var)
        write_elem(f, "uns", _large_uns(first))
        for key in ("obsp", "varm", "varp", "layers"):
            write_elem(f, key, {})
    os.replace(tmp, path)
    ad.read_h5ad(path, backed="r").file.close()  # readable as written


def _large_obs(t, n_cells: int):
    """``.obs`` of N cells: the builder's rows repeated, each repeat's names prefixed with its number."""
    import pandas as pd

    parts = []
    for k, start in enumerate(range(0, n_cells, CHUNK_CELLS)):
        obs = t.obs.iloc[: min(CHUNK_CELLS, n_cells - start)].copy()
        obs.index = [f"c{k}_{name}" for name in obs.index]
        parts.append(obs)
    obs = pd.concat(parts)
    for column in obs.columns:
        if obs[column].dtype == object or isinstance(obs[column].dtype, pd.CategoricalDtype):
            obs[column] = obs[column].astype(str).astype("category")
    return obs


def _large_uns(t) -> dict:
    # The stored results of the builder; graphs are per cell pair and not carried over.
    return {k: v for k, v in t.uns.items() if "neighbors" not in k}


def _count_model(t):
    """What :func:`_redrawn_counts` draws from: each cell's group (type, condition, ploidy, sample), the groups'
    mean profiles as shares of their counts, and each cell's total."""
    import numpy as np
    import pandas as pd
    import scipy.sparse as sp

    groups = pd.MultiIndex.from_frame(t.obs[["celltype_subset", "condition", "ploidy_dec", "sample"]].astype(str))
    codes, _ = pd.factorize(groups)
    totals = np.asarray(t.X.sum(axis=1)).ravel()
    onehot = sp.csr_matrix((np.ones(codes.size), (codes, np.arange(codes.size))))
    profiles = np.asarray((onehot @ t.X).todense()) / np.maximum(totals @ onehot.T, 1)[:, None]
    return codes, profiles, totals, t.X.dtype


def _redrawn_counts(model, n: int, k: int):
    """The counts of the builder dataset's first ``n`` cells drawn anew for repeat ``k``: the builder's own model
    (gamma-Poisson around the mean profile of the cell's group, scaled to the cell's total), from a generator
    seeded with ``k``.

    A repeated builder dataset would hold each cell a hundred times over at 2M cells, which no real dataset
    does: the neighbour graph of any set of its cells then falls apart into one small component per distinct
    cell, and UMAP spends nearly all its time laying out those thousands of components.
    """
    import numpy as np
    import scipy.sparse as sp

    codes, profiles, totals, dtype = model
    rng = np.random.default_rng(k)
    blocks = []
    for a in range(0, n, 4_000):
        b = min(n, a + 4_000)
        lam = rng.standard_gamma(2.0, size=(b - a, profiles.shape[1])) * 0.5
        lam *= profiles[codes[a:b]] * totals[a:b, None]
        blocks.append(sp.csr_matrix(rng.poisson(lam).astype(dtype)))
    return sp.vstack(blocks, format="csr")


def large_path(folder: pathlib.Path, n_cells: int) -> pathlib.Path:
    # named apart from the datasets written before each repeat had counts of its own, which hold each cell
    # a hundred times over and are not reused
    return folder / f"large_{n_cells}-distinct.h5ad"


#: Rows copied at once from the h5ad file into the zarr store.
ZARR_ROWS = 50_000
#: Elements per zarr chunk of the sparse arrays (4 MiB of float32): a row chunk reads a few of them.
ZARR_CHUNK = 1 << 20


ZARR_SUFFIX = "-zarr"
#: Ways of opening the tools run on; those ending in ZARR_SUFFIX open the zarr store.
MODES = ["backed", "dask", "read", "lazy", "read-zarr", "lazy-zarr"]


def zarr_path(h5ad: pathlib.Path) -> pathlib.Path:
    return h5ad.with_suffix(".zarr")


def write_zarr(h5ad: pathlib.Path, store: pathlib.Path) -> None:
    """The same dataset as a compressed zarr store, copied ``ZARR_ROWS`` rows at a time: the sparse matrices
    are appended chunk by chunk, the dense per-cell arrays written slice by slice, the rest read and written."""
    import shutil

    import h5py
    import zarr
    from anndata.io import read_elem, sparse_dataset, write_elem
    from numcodecs import Blosc

    compressed = {"compressor": Blosc(cname="zstd", clevel=3, shuffle=Blosc.SHUFFLE)}
    tmp = store.with_suffix(".partial")
    shutil.rmtree(tmp, ignore_errors=True)
    with h5py.File(h5ad, "r") as f:
        root = zarr.open_group(tmp, mode="w", zarr_format=2)
        root.attrs.update({"encoding-type": "anndata", "encoding-version": "0.1.0"})
        for key in ("obs", "var", "uns", "obsp", "varm", "varp", "layers"):
            write_elem(root, key, read_elem(f[key]) if key in f else {})
        write_elem(root, "obsm", {})
        for key, parent in [("X", root), *((k, root["obsm"]) for k in f["obsm"])]:
            elem = f[key] if parent is root else f["obsm"][key]
            n = elem.attrs["shape"][0] if "shape" in elem.attrs else elem.shape[0]
            for start in range(0, n, ZARR_ROWS):
                stop = min(n, start + ZARR_ROWS)
                if elem.attrs.get("encoding-type") == "csr_matrix":
                    part = sparse_dataset(elem)[start:stop]
                    if start == 0:
                        write_elem(parent, key, part, dataset_kwargs={"chunks": (ZARR_CHUNK,), **compressed})
                    else:
                        sparse_dataset(parent[key]).append(part)
                    continue
                if start == 0:
                    parent.create_array(
                        key, shape=elem.shape, dtype=elem.dtype, chunks=(ZARR_ROWS, *elem.shape[1:]), **compressed
                    )
                    parent[key].attrs.update({"encoding-type": "array", "encoding-version": "0.2.0"})
                parent[key][start:stop] = elem[start:stop]
            print(f"    {key}: {n:,} rows copied", flush=True)
    os.replace(tmp, store)


#: Whole zarr chunks handed to one write; the store's own threads compress them in parallel.
WRITE_CHUNKS = 8
#: Writes in flight at most: what the writing holds in memory beyond the blocks drawn ahead.
WRITES_IN_FLIGHT = 8
#: Counts from which anndata refuses to append to a 32-bit ``indptr``: some 2.9 million of these cells.
INDPTR32_LIMIT = 2**31 - 1
#: Blocks drawn ahead of the writing (each about 160 MB of counts at 20,000 cells x 2,000 genes).
BLOCKS_AHEAD = 8


class _Writes:
    """Writes to zarr arrays in a few threads, at most ``WRITES_IN_FLIGHT`` pending; the first failure is raised
    on the next call rather than lost."""

    def __init__(self):
        import collections
        from concurrent.futures import ThreadPoolExecutor

        self.pool = ThreadPoolExecutor(max_workers=4)
        self.pending = collections.deque()
        self.waited = 0.0  # seconds the caller spent waiting for writes to finish

    def put(self, arr, start: int, stop: int, values) -> None:
        t = time.perf_counter()
        while len(self.pending) >= WRITES_IN_FLIGHT:
            self.pending.popleft().result()
        self.waited += time.perf_counter() - t
        self.pending.append(self.pool.submit(arr.__setitem__, slice(start, stop), values))

    def wait(self) -> None:
        while self.pending:
            self.pending.popleft().result()

    def close(self) -> None:
        try:
            self.wait()
        finally:
            self.pool.shutdown(wait=True, cancel_futures=True)


class _CsrColumns:
    """A CSR matrix written to a zarr group block of rows by block of rows.

    ``data`` and ``indices`` are created at an upper bound of their length and cut to it at the end; each block's
    values join a carry, and whenever the carry holds whole chunks from the current (chunk-aligned) offset those
    are written, so no two writes ever touch one chunk. ``indptr`` is kept here and written at the end, 32-bit
    like the builder's when the count fits, as anndata keeps it on append."""

    def __init__(self, group, name: str, n_rows: int, like, compressed: dict, writes: _Writes):
        import numpy as np

        self.g = group.create_group(name)
        self.g.attrs.update(
            {"shape": [n_rows, like.shape[1]], "encoding-type": "csr_matrix", "encoding-version": "0.1.0"}
        )
        bound = max(1, n_rows * like.shape[1])
        self.arrays = {
            key: self.g.create_array(
                key, shape=(bound,), dtype=getattr(like, key).dtype, chunks=(ZARR_CHUNK,), fill_value=0, **compressed
            )
            for key in ("data", "indices")
        }
        self.carry = {key: [] for key in self.arrays}
        self.carried = 0  # elements in the carry
        self.offset = 0  # where the carry starts in the arrays: always a whole number of chunks
        self.ends = [np.zeros(1, dtype=np.int64)]
        self.indptr_dtype = like.indptr.dtype
        self.compressed = compressed
        self.writes = writes

    def append(self, block) -> None:
        import numpy as np

        self.ends.append(block.indptr[1:].astype(np.int64) + (self.offset + self.carried))
        for key, arr in self.arrays.items():
            self.carry[key].append(np.asarray(getattr(block, key), dtype=arr.dtype))
        self.carried += int(block.indptr[-1])  # a Python int: numpy's 32-bit one would wrap past 2**31
        whole = self.carried // ZARR_CHUNK * ZARR_CHUNK
        if whole:
            self._write(whole)

    @property
    def nbytes(self) -> int:
        """Bytes of ``data`` and ``indices`` handed to the writing so far, before compression."""
        return (self.offset + self.carried) * sum(arr.dtype.itemsize for arr in self.arrays.values())

    def _write(self, count: int) -> None:
        import numpy as np

        for key, arr in self.arrays.items():
            values = np.concatenate(self.carry[key]) if len(self.carry[key]) > 1 else self.carry[key][0]
            step = WRITE_CHUNKS * ZARR_CHUNK
            for a in range(0, count, step):
                b = min(count, a + step)
                self.writes.put(arr, self.offset + a, self.offset + b, values[a:b])
            self.carry[key] = [values[count:]] if count < values.size else []
        self.offset += count
        self.carried -= count

    def close(self) -> int:
        """The last partial chunk, the arrays cut to their length, and ``indptr``; returns the count."""
        import numpy as np

        if self.carried:
            self._write(self.carried)
        nnz = self.offset
        self.writes.wait()  # nothing in flight while the arrays are resized
        for arr in self.arrays.values():
            arr.resize((nnz,))
        indptr = np.concatenate(self.ends)
        dtype = np.int64 if nnz >= INDPTR32_LIMIT else self.indptr_dtype
        self.g.create_array("indptr", data=indptr.astype(dtype), chunks=(ZARR_CHUNK,), fill_value=0, **self.compressed)
        return nnz


def write_zarr_direct(store: pathlib.Path, n_cells: int) -> None:
    """The zarr store :func:`write_dataset` and :func:`write_zarr` give, written straight from the builder: no
    h5ad file in between (10 million cells would take some 94 GiB of it), the counts drawn in worker processes
    a few blocks ahead, whole chunks compressed and written in parallel. Memory holds the blocks drawn ahead,
    the writes in flight and ``.obs``."""
    import collections
    import contextlib
    import shutil
    from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

    import numpy as np
    from support.dataset import make_dataset

    t0 = time.perf_counter()
    t = make_dataset(n_cells=CHUNK_CELLS, n_genes=N_GENES, seed=0)
    t.strings_to_categoricals()
    model = _count_model(t)
    starts = list(range(0, n_cells, CHUNK_CELLS))
    tmp = store.with_suffix(".partial")
    shutil.rmtree(tmp, ignore_errors=True)
    with contextlib.ExitStack() as stack:
        # The workers are forked before zarr starts its threads.
        draws = stack.enter_context(ProcessPoolExecutor(max_workers=max(1, len(os.sched_getaffinity(0)) - 1)))
        ahead = collections.deque()

        def draw_ahead(k):
            while len(ahead) < BLOCKS_AHEAD and k + len(ahead) < len(starts):
                j = k + len(ahead)
                ahead.append(
                    draws.submit(_redrawn_counts, model, min(CHUNK_CELLS, n_cells - starts[j]), j) if j else None
                )

        draw_ahead(0)
        import zarr
        from anndata.io import write_elem
        from numcodecs import Blosc

        compressed = {"compressor": Blosc(cname="zstd", clevel=3, shuffle=Blosc.SHUFFLE)}
        root = zarr.open_group(tmp, mode="w", zarr_format=2)
        root.attrs.update({"encoding-type": "anndata", "encoding-version": "0.1.0"})
        write_elem(root, "obsm", {})

        def annotations():
            write_elem(root, "obs", _large_obs(t, n_cells))
            write_elem(root, "var", t.var)
            write_elem(root, "uns", _large_uns(t))
            for key in ("obsp", "varm", "varp", "layers"):
                write_elem(root, key, {})

        # Thousands of small arrays of stored results, a fixed half minute: written beside the matrices.
        annotated = stack.enter_context(ThreadPoolExecutor(max_workers=1)).submit(annotations)
        writes = _Writes()
        stack.callback(writes.close)

        # Row i of the per-cell arrays is the builder's row i % CHUNK_CELLS, as the repeats append them.
        for key in ("X_pca", "X_umap"):
            m = t.obsm[key]
            arr = root["obsm"].create_array(
                key, shape=(n_cells, m.shape[1]), dtype=m.dtype, chunks=(ZARR_ROWS, m.shape[1]), **compressed
            )
            arr.attrs.update({"encoding-type": "array", "encoding-version": "0.2.0"})
            for a in range(0, n_cells, ZARR_ROWS):
                b = min(n_cells, a + ZARR_ROWS)
                writes.put(arr, a, b, m[np.arange(a, b) % CHUNK_CELLS])

        x = _CsrColumns(root, "X", n_cells, t.X, compressed, writes)
        cnv = _CsrColumns(root["obsm"], "X_cnv", n_cells, t.obsm["X_cnv"], compressed, writes)
        last, drawing = time.perf_counter(), 0.0
        for k, start in enumerate(starts):
            draw_ahead(k)
            n = min(CHUNK_CELLS, n_cells - start)
            counts = ahead.popleft()
            t1 = time.perf_counter()
            counts = t.X[:n] if counts is None else counts.result()
            drawing += time.perf_counter() - t1
            x.append(counts)
            cnv.append(t.obsm["X_cnv"][:n])
            del counts
            if time.perf_counter() - last > 30 or k == len(starts) - 1:
                last, took = time.perf_counter(), time.perf_counter() - t0
                gib = (x.nbytes + cnv.nbytes) / 2**30
                print(
                    f"    {start + n:,} cells, {gib:.1f} GiB of X and X_cnv in {took:.0f}s: "
                    f"{(start + n) / took:,.0f} cells/s, {gib / took:.2f} GiB/s (waited {drawing:.0f}s for the "
                    f"counts, {writes.waited:.0f}s for the writes)",
                    flush=True,
                )
        nnz = x.close(), cnv.close()
        writes.close()
        annotated.result()
    os.replace(tmp, store)
    size = sum(p.stat().st_size for p in store.rglob("*") if p.is_file())
    print(
        f"    wrote {n_cells:,} cells ({nnz[0]:,} counts, {nnz[1]:,} copy-number values) in "
        f"{time.perf_counter() - t0:.0f}s: {size / 2**30:.2f} GiB",
        flush=True,
    )


# --------------------------------------------------------------------------- one call, one process


def _rss(key: str) -> int:
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    return -1


def warm_up(index: int):
    """The request's tool, run once on a small dataset first so that imports and first-call costs are not
    measured; returns the tool and its arguments."""
    import contextlib
    import io

    import matplotlib

    matplotlib.use("Agg")
    from support.dataset import CNV_READY, make_dataset

    from lumora import toolhub

    warnings.simplefilter("ignore")
    name, kwargs = REQUESTS[index]
    if SMOKE:  # nothing is measured that a first call's costs could spoil
        return toolhub.TOOL_FUNCS[name], kwargs
    with contextlib.suppress(Exception), contextlib.redirect_stdout(io.StringIO()):
        toolhub.TOOL_FUNCS[name](make_dataset(**CNV_READY), show=False, **kwargs)
    return toolhub.TOOL_FUNCS[name], kwargs


def one_call(path: str, mode: str, index: int) -> dict:
    """Open the dataset, warm the tool up on a small one, then run the request once and measure it."""
    import contextlib
    import io

    from _common import peak_rss_extra_bytes

    tool, kwargs = warm_up(index)
    from lumora._open import is_lazy, with_annotations_in_memory

    adata = open_dataset(path, mode)
    box = {}
    if is_lazy(adata):
        # Read once, as the assistant does when it is given the dataset (a tool called directly reads them on
        # every call): their cost is an opening cost, reported apart.
        t = time.perf_counter()
        adata = with_annotations_in_memory(adata)
        box["annotations"] = time.perf_counter() - t

    def call():
        t = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            try:
                res = tool(adata, show=False, **kwargs)
                box["error"] = res.get("error_message", "") if isinstance(res, dict) and res.get("error") else ""
            except Exception as exc:  # noqa: BLE001  (a failed tool is reported, and the other tools go on)
                box["error"] = f"{type(exc).__name__}: {exc}"[:120]
        box["time"] = time.perf_counter() - t

    box["peak_extra"] = peak_rss_extra_bytes(call)
    return box


def open_dataset(path, mode: str):
    """The dataset as read into memory ("memory"), backed ("backed"), with dask matrices ("dask"), through
    ``lumora.read`` ("read": matrices and X_cnv on disk) or ``anndata.experimental.read_lazy`` ("lazy");
    "read-zarr" and "lazy-zarr" open the zarr store of the same dataset."""
    import anndata as ad
    import h5py
    from anndata.experimental import read_elem_lazy

    if mode.endswith(ZARR_SUFFIX):
        path, mode = zarr_path(pathlib.Path(path)), mode[: -len(ZARR_SUFFIX)]
    if mode == "read":
        import lumora

        return lumora.read(path)
    if mode == "lazy":
        from anndata.experimental import read_lazy

        return read_lazy(path)
    if mode != "dask":
        return ad.read_h5ad(path, backed="r" if mode == "backed" else None)
    # Backed mode loads obsm, X_cnv included; here X and X_cnv stay on disk as dask arrays.
    f = h5py.File(path, "r")
    return ad.AnnData(
        X=read_elem_lazy(f["X"], chunks=(DASK_ROWS, -1)),
        obs=ad.io.read_elem(f["obs"]),
        var=ad.io.read_elem(f["var"]),
        uns=ad.io.read_elem(f["uns"]),
        obsm={
            k: (read_elem_lazy(f["obsm"][k], chunks=(DASK_ROWS, -1)) if k == "X_cnv" else ad.io.read_elem(f["obsm"][k]))
            for k in f["obsm"]
        },
    )


def one_open(path: str, mode: str) -> dict:
    """What opening costs: resident memory after opening above that after the imports; for a lazily read
    dataset also after its annotations are read, as each tool reads them."""
    import anndata  # noqa: F401
    import h5py  # noqa: F401
    import scanpy  # noqa: F401

    from lumora import toolhub  # noqa: F401
    from lumora._open import with_annotations_in_memory

    warnings.simplefilter("ignore")
    base = _rss("VmRSS")
    try:
        with open("/proc/self/clear_refs", "w") as fh:  # the high-water mark from here
            fh.write("5")
    except OSError:
        pass
    t = time.perf_counter()
    adata = open_dataset(path, mode)
    opened = _rss("VmRSS") - base
    in_memory = with_annotations_in_memory(adata)
    return {
        "open": opened,
        "annotations": _rss("VmRSS") - base,
        "peak": _rss("VmHWM") - base,
        "time": time.perf_counter() - t,
        "cells": int(in_memory.n_obs),
    }


def median_of(runs: list) -> dict:
    """One result for several runs of a call: the median time and peak memory, each run's peak kept; the
    first failed run's if one failed."""
    failed = [r for r in runs if r["error"]]
    if failed or len(runs) == 1:
        return (failed or runs)[0]
    return {
        **runs[0],
        "time": statistics.median(r["time"] for r in runs),
        "peak_extra": statistics.median(r["peak_extra"] for r in runs),
        "peaks": [r["peak_extra"] for r in runs],
    }


def run_one(path, mode, index) -> dict:
    out = subprocess.run(
        [sys.executable, __file__, "--one", str(path), mode, str(index)], capture_output=True, text=True
    )
    lines = [ln for ln in out.stdout.splitlines() if ln.startswith("{")]
    if out.returncode or not lines:
        return {"time": float("nan"), "peak_extra": -1, "error": (out.stderr.strip().splitlines() or ["?"])[-1]}
    return json.loads(lines[-1])


# --------------------------------------------------------------------------- the anchor


def bench_aggregate(path: pathlib.Path) -> None:
    """Per-sample means over the file's matrix as a dask array: lumora's chunked kernel against scanpy's
    aggregate on the same cluster, whose workers read the file themselves, with DASK_ROWS and 50,000 rows per
    chunk (``bench_dask_cluster.py --aggregate`` does the same on a matrix made on the workers, at any size)."""
    from importlib.metadata import version

    import anndata as ad
    import h5py
    from _common import goal
    from anndata.experimental import read_elem_lazy
    from bench_dask_cluster import MEMORY_LIMIT, THREADS, WORKERS, cluster, compare_means

    warnings.simplefilter("ignore")
    print(
        f"  scanpy {version('scanpy')}, anndata {version('anndata')}, dask {version('dask')}; {WORKERS} workers x "
        f"{THREADS} threads, {MEMORY_LIMIT} each"
    )
    with cluster() as client, h5py.File(path, "r") as f:
        obs, var = ad.io.read_elem(f["obs"]), ad.io.read_elem(f["var"])
        for rows in sorted({DASK_ROWS, sized(50_000, 2 * DASK_ROWS)}):
            adata = ad.AnnData(X=read_elem_lazy(f["X"], chunks=(rows, -1)), obs=obs, var=var)
            t_ours, t_theirs, equal, *_ = compare_means(client, adata, f"{rows:,} rows per chunk")
            goal(
                f"per-sample means over a dask matrix, {rows:,} rows per chunk, vs scanpy.get.aggregate",
                "<= 1x and equal",
                f"{t_ours / t_theirs:.2f}x, equal {equal}",
                equal and t_ours <= t_theirs,
            )


# --------------------------------------------------------------------------- the table


def parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, nargs="+", default=sized([500_000, 2_000_000], [2_000, 3_000]))
    parser.add_argument(
        "--dir",
        default=None,
        help="where the datasets are written and kept (default "
        "/tmp/lumora-large; the smoke run's go to a temporary folder, removed at its end)",
    )
    parser.add_argument(
        "--backed-only", action="store_true", help="skip the in-memory reference (for sizes that do not fit in memory)"
    )
    parser.add_argument(
        "--mode",
        nargs="+",
        default=["backed"],
        choices=MODES,
        help="how the large datasets are opened, one table each (dask: X and X_cnv as dask arrays; "
        "read: lumora.read; lazy: anndata.experimental.read_lazy; read-zarr, lazy-zarr: the "
        "same on the zarr store, written from the h5ad file when missing, or without it when "
        "only zarr modes are asked)",
    )
    parser.add_argument(
        "--open",
        nargs="*",
        metavar="MODE",
        help="only what opening costs, for these ways of opening (default: memory, backed, read, "
        "lazy, read-zarr, lazy-zarr)",
    )
    parser.add_argument("--json", metavar="FILE", help="append each run's result to FILE as a JSON line")
    parser.add_argument("--aggregate", action="store_true", help="only the per-sample means against scanpy")
    parser.add_argument("--only", default="", help="run only the tools whose name holds this text")
    parser.add_argument(
        "--repeat",
        type=int,
        default=1,
        metavar="N",
        help="run each call N times, each in a fresh process, and report the medians (memory at "
        "millions of cells moves by tens of MiB from run to run)",
    )
    parser.add_argument("--one", nargs=3, help=argparse.SUPPRESS)
    return parser


def main(argv=None) -> None:
    args = parser().parse_args(argv)
    if args.one:
        path, mode, index = args.one
        print(json.dumps(one_open(path, mode) if index == "open" else one_call(path, mode, int(index))))
        return

    import contextlib
    import tempfile

    with contextlib.ExitStack() as stack:
        if args.dir is None:
            args.dir = (
                stack.enter_context(tempfile.TemporaryDirectory(prefix="lumora-large-smoke-"))
                if SMOKE
                else "/tmp/lumora-large"
            )
        run_tables(args)


def needed_modes(args, first: bool) -> list[str]:
    """The ways a size is opened in this run: the modes asked, the in-memory reference at the smallest size
    unless ``--backed-only``, and "backed" for ``--aggregate``, which reads the h5ad file (after the tables it
    is left out when that file is absent)."""
    if args.open is not None:
        return list(args.open or ("memory", "backed", "read", "lazy", "read-zarr", "lazy-zarr"))
    if args.aggregate:
        return ["backed"] if first else []
    return [*args.mode, *([] if args.backed_only or not first else ["memory"])]


def run_tables(args) -> None:
    from _common import goal

    folder = pathlib.Path(args.dir)
    folder.mkdir(parents=True, exist_ok=True)
    sizes = sorted(args.cells)
    paths = {}
    for n in sizes:
        paths[n] = large_path(folder, n)
        modes = needed_modes(args, first=n == sizes[0])
        if not paths[n].exists() and all(m.endswith(ZARR_SUFFIX) for m in modes):
            if not zarr_path(paths[n]).exists():
                print(f"writing the zarr store of {n:,} cells (no h5ad file)", flush=True)
                write_zarr_direct(zarr_path(paths[n]), n)
            continue
        if not paths[n].exists() and zarr_path(paths[n]).exists():
            raise SystemExit(
                f"{zarr_path(paths[n])} has no h5ad file beside it, and these ways of opening need one: "
                + ", ".join(m for m in modes if not m.endswith(ZARR_SUFFIX))
                + "; ask only zarr modes "
                "(--mode read-zarr lazy-zarr, or --open read-zarr lazy-zarr) with --backed-only, or remove the "
                "store to have both written"
            )
        if not paths[n].exists():
            t = time.perf_counter()
            write_dataset(paths[n], n)
            print(f"wrote {n:,} cells in {time.perf_counter() - t:.0f}s: {paths[n].stat().st_size / 2**30:.1f} GiB")
        if any(m.endswith(ZARR_SUFFIX) for m in modes) and not zarr_path(paths[n]).exists():
            t = time.perf_counter()
            write_zarr(paths[n], zarr_path(paths[n]))
            size = sum(p.stat().st_size for p in zarr_path(paths[n]).rglob("*") if p.is_file())
            print(
                f"wrote the zarr store of {n:,} cells in {time.perf_counter() - t:.0f}s: {size / 2**30:.1f} GiB",
                flush=True,
            )

    def record(n, mode, what, result):
        if args.json:
            with open(args.json, "a") as fh:
                fh.write(json.dumps({"cells": n, "mode": mode, "what": what, **result}) + "\n")

    if args.open is not None:
        for n in sizes:
            for mode in args.open or ("memory", "backed", "read", "lazy", "read-zarr", "lazy-zarr"):
                r = run_one(paths[n], mode, "open")
                record(n, mode, "open", r)
                if "open" not in r:
                    print(f"  open {n:,} cells, {mode}: ! {r['error']}")
                    continue
                print(
                    f"  open {n:,} cells, {mode:<9s} {r['open'] / 2**30:6.2f} GiB, with annotations read "
                    f"{r['annotations'] / 2**30:6.2f} GiB (peak {r['peak'] / 2**30:.2f} GiB), {r['time']:5.1f}s",
                    flush=True,
                )
                if mode != "memory":
                    # 0.6 GB for ten million cells: the names, the labels' codes and little else
                    per_cell = r["annotations"] / n
                    goal(
                        f"opening {n:,} cells, {mode}",
                        "< 60 B a cell",
                        f"{per_cell:.0f} B a cell ({r['annotations'] / 1e9:.2f} GB)",
                        per_cell < 60,
                    )
        return
    if args.aggregate:
        bench_aggregate(paths[sizes[0]])
        return

    small, large = sizes[0], sizes[-1]
    # The smoke run calls each tool in this process: a new process per call would spend most of the run
    # starting up and compiling (UMAP's numba code, a quarter of a minute each time).
    result = (lambda path, mode, index: one_call(str(path), mode, index)) if SMOKE else run_one

    refs = {}  # the in-memory reference, once per tool for all the tables
    for mode in args.mode:
        head = f"  {'tool':<58s} {'memory ' + f'{small:,}':>18s} " + " ".join(
            f"{mode + ' ' + f'{n:,}':>26s}" for n in sizes
        )
        print(head + f" {'flat':>6s} {'time/mem':>9s}", flush=True)
        for index, (name, _) in enumerate(REQUESTS):
            if args.only not in name:
                continue
            label = name + (" (subset)" if index == len(REQUESTS) - 1 else "")
            if index not in refs:
                refs[index] = (
                    {"time": float("nan"), "peak_extra": -1, "error": ""}
                    if args.backed_only
                    else result(paths[small], "memory", index)
                )
                if not args.backed_only:
                    record(small, "memory", label, refs[index])
            ref = refs[index]
            runs = {}
            for n in sizes:
                runs[n] = median_of([result(paths[n], mode, index) for _ in range(max(1, args.repeat))])
                record(n, mode, label, runs[n])
            cells = " ".join(
                f"{r['time']:8.1f}s {r['peak_extra'] / 2**20:8.0f}MiB {('!' if r['error'] else ''):>6s}"
                for r in runs.values()
            )
            flat = runs[large]["peak_extra"] / max(runs[small]["peak_extra"], 1)
            slower = runs[small]["time"] / ref["time"]
            print(
                f"  {label:<58s} {ref['time']:7.1f}s {ref['peak_extra'] / 2**20:7.0f}MiB {cells} {flat:6.2f} "
                f"{slower:9.2f}",
                flush=True,
            )
            for r in [ref, *runs.values()]:
                if r["error"]:
                    print(f"      ! {r['error']}")
            if args.repeat > 1:
                print(
                    "      peaks of each run: "
                    + "; ".join(
                        f"{n:,} cells "
                        + ", ".join(f"{p / 2**20:.0f}" for p in r.get("peaks", [r["peak_extra"]]))
                        + " MiB"
                        for n, r in runs.items()
                    )
                )
            if any("annotations" in r for r in runs.values()):
                print(
                    "      annotations read before the call: "
                    + ", ".join(f"{n:,} cells {r.get('annotations', float('nan')):.1f}s" for n, r in runs.items())
                )
            worst = max(r["peak_extra"] for r in runs.values())
            goal(f"{label}: peak extra memory, {mode}", "< 1.5 GB", f"{worst / 1e9:.2f} GB", 0 <= worst < 1.5e9)
            if large > small:
                goal(f"{label}: memory {small:,} -> {large:,} cells, {mode}", "<= 1.2x", f"{flat:.2f}x", flat <= 1.2)
            if not args.backed_only:
                goal(f"{label}: time {mode} / in memory at {small:,} cells", "<= 3x", f"{slower:.2f}x", slower <= 3)
    if not args.only and paths[small].exists():
        bench_aggregate(paths[small])
    elif not args.only:
        print(f"  per-sample means against scanpy: left out, they read the h5ad file, which {small:,} cells have not")


if __name__ == "__main__":
    main()
