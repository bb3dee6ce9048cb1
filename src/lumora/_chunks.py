"""Matrices that are not in memory, read in row chunks.

A dataset larger than memory reaches the library with a matrix that stays on
disk (anndata's backed mode: an h5py dataset or anndata's sparse dataset) or a
dask array (for example from ``anndata.experimental.read_elem_lazy``).  The
functions here read such a matrix in row chunks of bounded size, so memory is
bounded by one chunk and the output, not by the number of cells.  A backed
matrix is read here, chunk after chunk; a dask array is computed through dask,
so the work runs wherever the user's scheduler (a ``dask.distributed`` client,
for instance) runs it.  dask is imported only when a dask array is given.

Matrices in memory never come here: the kernels take them as they are.
"""

from __future__ import annotations

import contextlib
import functools
import sys
from collections.abc import Callable, Iterator

import numpy as np
import scipy.sparse as sp

from ._settings import settings
from ._text import anndata_name_checks

__all__ = [
    "is_out_of_core",
    "is_dask",
    "row_chunks",
    "sample_blocks",
    "take_rows",
    "reduce_row_chunks",
    "row_sums",
    "rows_where",
    "stored_values",
    "columns_and_totals",
    "columns_with_totals",
    "take_columns",
    "columns_copy",
    "obsm_in_memory",
    "subset_in_memory",
    "subset_on_rows",
    "rows_in_memory",
    "backed_rows",
    "SubsetTooLarge",
    "StoredByColumns",
    "settings",
    "WorkerMemoryError",
    "compute",
    "map_rows",
    "per_row_chunk",
    "gather_row_chunks",
    "return_freed_memory",
]


class SubsetTooLarge(MemoryError):
    """A subset of a matrix not in memory is larger than ``settings.max_subset_bytes``."""


def is_dask(X) -> bool:
    # A dask array exists only once dask is imported, so dask is never imported here.
    dask_array = sys.modules.get("dask.array")
    return dask_array is not None and isinstance(X, dask_array.Array)


def _is_backed(X) -> bool:
    root = (type(X).__module__ or "").split(".")[0]
    if root == "lumora":
        return _BACKED_ROWS[0] is not None and isinstance(X, _BACKED_ROWS[0]) if _BACKED_ROWS else False
    return root in ("h5py", "zarr") or (root == "anndata" and hasattr(X, "format") and hasattr(X, "group"))


def is_out_of_core(X) -> bool:
    """True for a backed matrix or a dask array, which are read in chunks instead of as a whole."""
    return X is not None and not (sp.issparse(X) or isinstance(X, np.ndarray)) and (is_dask(X) or _is_backed(X))


def _in_memory(block):
    """A chunk as scipy CSR or a numpy array."""
    if sp.issparse(block):
        return block if block.format == "csr" else block.tocsr()
    return np.asarray(block)


def stored_values(X):
    """How many values a backed sparse matrix stores (its last row pointer, read alone); None for another matrix."""
    group = getattr(X, "group", None)
    if group is None or "indptr" not in group:
        return None
    return int(group["indptr"][-1]) if X.shape[0] else 0


def _chunk_rows(X) -> int:
    """Rows per chunk of a backed matrix, so that a chunk takes about ``settings.chunk_bytes``."""
    n_rows, n_cols = X.shape
    nnz = stored_values(X)
    if nnz is not None:
        group = X.group
        per_value = group["data"].dtype.itemsize + group["indices"].dtype.itemsize
        per_row = 8 + per_value * nnz / max(n_rows, 1)
    else:
        per_row = max(1, n_cols) * np.dtype(X.dtype).itemsize
    return int(max(1, min(max(n_rows, 1), settings.chunk_bytes // max(per_row, 1))))


class StoredByColumns(ValueError):
    """A backed matrix stored by columns (CSC), which cannot be read a few rows at a time."""


def _refuse_stored_by_columns(X) -> None:
    if getattr(X, "format", None) == "csc":
        # anndata reads a row slice of a CSC matrix by loading all of it, so every chunk would cost the whole matrix
        raise StoredByColumns(
            "The matrix of this backed dataset is stored by columns (CSC); reading it a chunk of cells at a time "
            "would read all of it for every chunk. Store it by rows (CSR) once, then open it backed again: "
            "adata = anndata.read_h5ad(path); adata.X = adata.X.tocsr(); adata.write_h5ad(path)"
        )


def row_chunks(X, rows=None) -> Iterator[tuple[np.ndarray, object]]:
    """The rows of a backed matrix chunk by chunk, in memory: ``(positions, block)`` pairs.

    ``rows`` (ascending unique positions) reads only those rows; by default
    every row.  ``positions`` are the rows of ``block`` within ``rows`` (or
    within the matrix).  A matrix stored by columns is refused
    (:class:`StoredByColumns`, naming the remedy).
    """
    _refuse_stored_by_columns(X)
    n_rows = X.shape[0]
    step = _chunk_rows(X)
    read = _RowReader(X)
    if rows is None:
        for a in range(0, n_rows, step):
            b = min(n_rows, a + step)
            yield np.arange(a, b), read.run(a, b)
        return
    for k in range(0, rows.shape[0], step):
        part = rows[k : k + step]
        span = int(part[-1] - part[0] + 1) if part.size else 0
        if span == part.size:
            block = read.run(int(part[0]), int(part[-1]) + 1)  # a run of rows is one plain read
        elif span <= _SPAN_READ * part.size:
            for at, piece in _picked_from_span(read, part, step):
                yield np.arange(k + at, k + at + piece.shape[0]), piece
                piece = None  # not held while the next run is read
            continue
        else:
            # A list of rows costs anndata (zarr) an int64 position per stored value, and zarr several more
            # while it gathers them: a share of a chunk at a time keeps that within what a chunk may take.
            share = max(1, -(-part.size // _LIST_READ_SHARE))
            for j in range(0, part.size, share):
                yield np.arange(k + j, k + min(j + share, part.size)), read.listed(part[j : j + share])
            continue
        yield np.arange(k, k + part.size), block
        block = None  # not held while the next chunk is read


@contextlib.contextmanager
def _read_of(X):
    """A failure to read the stored matrix ``X`` raised as :class:`lumora._identity.DamagedStore`.

    Such a failure is a damaged or truncated chunk; the error names the file or store and
    the element.
    """
    try:
        yield
    except (MemoryError, KeyboardInterrupt):
        raise
    except Exception as exc:
        from ._identity import DamagedStore, StoreChanged, one_line

        if isinstance(exc, (DamagedStore, StoreChanged)):
            raise
        group = X.group
        where = getattr(getattr(group, "file", None), "filename", None)
        if where is None:
            store_path = getattr(group, "store_path", None)
            where = getattr(getattr(store_path, "store", None), "root", None) or "the store"
            what = "store"
        else:
            what = "file"
        name = str(getattr(group, "path", None) or getattr(group, "name", "X")).strip("/") or "X"
        raise DamagedStore(
            f"{where}: {name} cannot be read ({one_line(exc)}): the {what} is damaged or was not completely "
            "written. Write it again from its source."
        ) from exc


class _RowReader:
    """Rows of a backed matrix, in memory.

    anndata reads a row slice of its backed CSR matrix through the whole
    row-pointer array, which it then keeps with the dataset: 8 bytes a cell
    for as long as the dataset is open, 80 MB for an atlas of 10M cells.
    Reading the pointers of just the rows asked for keeps a read bounded by
    its chunk.  The store's arrays are opened once per reader: opening one
    reads its metadata from the store.  Pointers are read a stored chunk of
    them at a time (a million, 8 MB), which serves the row chunks within it.
    """

    def __init__(self, X):
        self.X = X
        self.arrays = None
        self.window = (0, np.empty(0, dtype=np.int64))
        if (type(X).__module__ or "").split(".")[0] == "anndata" and getattr(X, "format", None) == "csr":
            group = getattr(X, "group", None)
            if group is not None and all(k in group for k in ("indptr", "data", "indices")):
                self.arrays = group["indptr"], group["data"], group["indices"]

    def _pointers(self, a: int, b: int) -> np.ndarray:
        """Row pointers ``a`` to ``b`` inclusive, from the stored chunk of them that holds them where it does."""
        start, held = self.window
        if not (start <= a and b < start + held.size):
            indptr = self.arrays[0]
            width = max((getattr(indptr, "chunks", None) or (_POINTER_WINDOW,))[0], b + 1 - a)
            start = a - a % width if b + 1 <= a - a % width + width else a
            held = np.asarray(indptr[start : start + width + 1], dtype=np.int64)
            self.window = start, held
        return held[a - start : b + 1 - start]

    def run(self, a: int, b: int):
        """Rows ``a`` to ``b - 1``."""
        if self.arrays is None:
            return _in_memory(self.X[a:b])
        with _read_of(self.X):
            _, data, indices = self.arrays
            pointers = self._pointers(a, b)
            lo, hi = int(pointers[0]), int(pointers[-1])
            values, columns = data[lo:hi], indices[lo:hi]
            if values.shape != columns.shape or values.shape[0] != hi - lo:
                raise ValueError(f"rows {a} to {b - 1} read as {values.shape[0]} values and {columns.shape[0]} columns")
        return sp.csr_matrix((values, columns, pointers - lo), shape=(b - a, self.X.shape[1]))

    def listed(self, rows):
        """The rows ``rows`` (ascending, unique, scattered).

        A zarr store gives the rows' pointers and then their values by
        position, as anndata reads them, without its whole row-pointer array;
        other stores are read through anndata.
        """
        if self.arrays is None or not hasattr(self.arrays[0], "oindex"):
            return _in_memory(self.X[rows])
        with _read_of(self.X):
            return self._listed(rows)

    def _listed(self, rows):
        indptr, data, indices = self.arrays
        starts = np.asarray(indptr.oindex[rows], dtype=np.int64)
        counts = np.asarray(indptr.oindex[rows + 1], dtype=np.int64) - starts
        pointers = np.zeros(rows.size + 1, dtype=np.int64)
        np.cumsum(counts, out=pointers[1:])
        # each stored value's position: its row's start plus its place within the row
        positions = np.repeat(starts - pointers[:-1], counts) + np.arange(int(pointers[-1]), dtype=np.int64)
        return sp.csr_matrix(
            (data.oindex[positions], indices.oindex[positions], pointers), shape=(rows.size, self.X.shape[1])
        )


# Row pointers read at a time from a store that does not say how it chunks them.
_POINTER_WINDOW = 1 << 20
# Rows that fill at least this share (1 in _SPAN_READ) of the run of rows they span are read as that run and
# picked in memory: a run is one sequential read, where a list of rows costs anndata a read per row (h5py) or a
# lookup per stored value (zarr), several times slower for the cell types a tool selects.
_SPAN_READ = 8
# Rows read as a list are read this many parts of a chunk at a time.
_LIST_READ_SHARE = 4


def _picked_from_span(read: _RowReader, part, step: int):
    """The rows ``part`` (ascending, unique) of a backed matrix, read as the runs they span.

    At most ``step`` rows are read at a time (one chunk), giving ``(position in part, rows)`` pairs, each run
    cut to the wanted rows at once and handed on.  Gathered into one block, the cut rows and their stack
    would each hold a chunk's worth beside the run being read.
    """
    lo = 0
    while lo < part.size:
        first = int(part[lo])
        hi = int(np.searchsorted(part, first + step, side="left"))
        run = read.run(first, int(part[hi - 1]) + 1)
        piece = run[part[lo:hi] - first]
        run = None
        yield lo, piece
        piece = None
        lo = hi


# A check of what a matrix holds reads this many evenly spaced windows, together a quarter of a chunk.
_SAMPLE_WINDOWS = 4
_SAMPLE_SHARE = 4


def sample_blocks(X) -> list:
    """A bounded sample of a matrix not in memory, in memory: a few evenly spaced windows of rows.

    Together the windows take about a quarter of a chunk
    (``settings.chunk_bytes``), whatever the number of cells, so a check of the values (counts or not)
    costs the same on a large matrix as on a small one.  A backed matrix
    stored by columns is sampled in windows of columns, the way it reads
    cheaply.  Each block is scipy CSR or a numpy array.
    """
    by_columns = _is_backed(X) and getattr(X, "format", None) == "csc"
    n = X.shape[1] if by_columns else X.shape[0]
    if n == 0:
        return []
    if is_dask(X) or by_columns:
        across = X.shape[0] if by_columns else X.shape[1]
        width = settings.chunk_bytes // (_SAMPLE_SHARE * _SAMPLE_WINDOWS * max(1, across) * np.dtype(X.dtype).itemsize)
    else:
        width = _chunk_rows(X) // (_SAMPLE_SHARE * _SAMPLE_WINDOWS)
    width = max(1, width)
    width = min(width, n)
    starts = np.unique(np.linspace(0, n - width, _SAMPLE_WINDOWS).astype(np.int64))
    if by_columns or is_dask(X):
        windows = [X[:, a : a + width] if by_columns else X[a : a + width] for a in starts]
    else:
        read = _RowReader(X)
        windows = [read.run(int(a), int(a) + width) for a in starts]
    if is_dask(X):
        import dask

        windows = dask.compute(*windows)
    return [_in_memory(w) for w in windows]


def _dask_row_blocks(X):
    """A dask array with one block per row chunk and all columns in each block."""
    if len(X.chunks[1]) > 1:
        X = X.rechunk({1: -1})
    return X, np.concatenate(([0], np.cumsum(X.chunks[0]))).astype(np.int64)


def reduce_row_chunks(X, partial: Callable, combine: Callable, row_args=()):
    """``partial(block, *row_args_of_block)`` for each row chunk, the results folded with ``combine``.

    ``row_args`` are arrays with one entry per row (or None), handed to
    ``partial`` cut to the chunk's rows.  A dask array is reduced by dask (a
    tree of pairwise combines computed in one call), so the chunks run on the
    user's scheduler; ``partial`` and ``combine`` must then be importable
    functions (or partials of them).  A backed matrix is read chunk after
    chunk.  ``partial`` gets the chunk in memory (scipy CSR or numpy).
    """

    def cut(a, b):
        return [None if arg is None else arg[a:b] for arg in row_args]

    # A chunk is reduced in row slices of bounded bytes, so what a task holds beside the chunk it read (the
    # copies and transforms ``partial`` makes) is bounded by the setting, not by the chunk size the user chose.
    # The bound is taken here, on the client, and travels with the task.
    sliced = functools.partial(_in_slices, partial, combine, settings.chunk_bytes)
    if is_dask(X):
        import dask

        # The blocks' boxes are folded a few at a time, unboxed inside the fold: a task per block and one per
        # handful of results, not one per unboxing and per pair besides.
        stored = _stored_rows(X)
        if stored is not None:
            parts = _per_stored_block(X, stored, partial, combine, settings.chunk_bytes, row_args)
        else:
            parts = _per_block(X, sliced, row_args=row_args, boxed=True)
        if not parts:
            return None
        fold = functools.partial(_fold_boxes, combine)
        while len(parts) > 1:
            parts = [dask.delayed(fold)(*parts[i : i + _FAN_IN]) for i in range(0, len(parts), _FAN_IN)]
        (result,) = compute(parts[0])
        return _unbox(result)
    result = None
    for positions, block in row_chunks(X):
        part = sliced(block, *cut(int(positions[0]), int(positions[-1]) + 1))
        result = part if result is None else combine(result, part)
        block = part = None  # freed before the next chunk is read
    return result


def _slice_bounds(block, max_bytes: int) -> list:
    """Row positions cutting an in-memory block into runs of rows of at most ``max_bytes`` each.

    Each run holds at least one row: a CSR block is measured by its stored values and positions, a dense one
    by its rows.
    """
    if sp.issparse(block):
        sizes = (block.data.itemsize, block.indices.itemsize, block.indptr.itemsize)
        return _bounds(block.shape[0], block.shape[1], block.dtype.itemsize, max_bytes, block.indptr, sizes)
    return _bounds(block.shape[0], block.shape[1], block.dtype.itemsize, max_bytes)


def _bounds(n: int, n_cols: int, itemsize: int, max_bytes: int, indptr=None, sizes=()) -> list:
    """:func:`_slice_bounds` of ``n`` rows known by their row pointers alone, or dense.

    CSR rows are given by ``indptr`` with ``sizes`` (the value, index and pointer sizes in bytes); without
    them, rows are dense, of ``n_cols`` values of ``itemsize`` bytes.  What a block's rows cost is known from
    its pointers, so a stored block is cut before it is read.
    """
    # cost[b] - cost[a] + extra: the bytes of rows a:b (a sparse slice's indptr has one entry more than rows)
    if indptr is not None:
        data_size, index_size, pointer_size = sizes
        cost = (np.asarray(indptr).astype(np.int64) - int(indptr[0])) * (data_size + index_size)
        cost += np.arange(n + 1, dtype=np.int64) * pointer_size
        extra = pointer_size
    else:
        cost = np.arange(n + 1, dtype=np.int64) * (max(1, n_cols) * itemsize)
        extra = 0
    if cost[-1] + extra <= max_bytes:
        return [0, n]
    bounds = [0]
    while bounds[-1] < n:
        a = bounds[-1]
        b = int(np.searchsorted(cost, cost[a] + max_bytes - extra, side="right")) - 1
        bounds.append(min(n, max(b, a + 1)))
    return bounds


def _rows_view(block, a: int, b: int):
    """Rows ``a:b`` of an in-memory block; a CSR block's stored values are viewed, not copied."""
    if not sp.issparse(block):
        return block[a:b]
    s, e = int(block.indptr[a]), int(block.indptr[b])
    # The arrays are set on an empty matrix: given to scipy's constructor, a view of a much larger array is
    # copied ("pruned"), which would copy every slice of a large block once more.  A slice holds at most the
    # bytes it was cut to, so its offsets fit the positions' type.
    part = sp.csr_matrix((b - a, block.shape[1]), dtype=block.dtype)
    part.data, part.indices = block.data[s:e], block.indices[s:e]
    part.indptr = (block.indptr[a : b + 1] - s).astype(block.indices.dtype, copy=False)
    return part


def _in_slices(partial, combine, max_bytes, block, *row_parts):
    """``partial`` over the row slices of ``block`` (see :func:`_slice_bounds`), the results folded with ``combine``.

    A block within the bound takes one call.
    """
    bounds = _slice_bounds(block, max_bytes)
    if len(bounds) == 2:
        return partial(block, *row_parts)
    result = None
    for a, b in zip(bounds[:-1], bounds[1:], strict=False):
        part = partial(_rows_view(block, a, b), *(None if r is None else r[a:b] for r in row_parts))
        result = part if result is None else combine(result, part)
    return result


def _stored_rows(X):
    """``(reader, where, name, kind)`` of the stored matrix the blocks of dask array ``X`` are read from, or None.

    ``reader`` is anndata's own reader of a run of rows (None for an array sliced directly), ``where`` and
    ``name`` the file or array and the element, ``kind`` ``"csr"`` or ``"dense"``.

    Recognised: a matrix anndata's ``read_elem_lazy`` opened (what ``lumora.read(..., dask=True)`` gives: an
    HDF5 file's CSR group or dense array, or a zarr store's CSR group), and dask's ``from_zarr`` or
    ``from_array`` over a dense zarr or HDF5 array; every block one run of rows with every column, nothing
    done to it since.  Such a block can be read in row windows by its task rather than whole: a dask task is
    handed its block made, so reading it in windows is only possible by reading the store itself.  Anything
    else (another graph, a dask version laid out otherwise) gives None, and the blocks are read whole.
    """
    try:
        layers = X.dask.layers
        if len(X.chunks[1]) != 1 or X.ndim != 2 or len(layers) not in (1, 2):
            return None
        task = layers[X.name][(X.name, 0, 0)]
        if len(layers) == 2:
            where = _sliced_array(X, task, layers)
            return None if where is None else (None, where, None, _stored_kind(where, None))
        found = _chunk_maker(task)
        if found is None:
            return None
        where, name = found.args[:2]
        return (found, where, name, _stored_kind(where, name))
    except Exception:  # noqa: BLE001  (an unknown layout is read block by block, as any dask array)
        return None


def _sliced_array(X, task, layers):
    """The dense zarr or HDF5 array ``from_zarr``/``from_array`` blocks are sliced from, or None."""
    func, args = getattr(task, "func", None), getattr(task, "args", ())
    if getattr(func, "__name__", "") != "getter" or getattr(func, "__module__", "") != "dask.array.core":
        return None
    key = getattr(args[0], "key", None)
    (other,) = (name for name in layers if name != X.name)
    if key != other:
        return None
    source = layers[other][key]
    source = getattr(source, "value", source)
    where = getattr(args[1], "value", args[1])
    module = type(source).__module__ or ""
    if not (module.startswith("zarr") or module.startswith("h5py")) or tuple(source.shape) != tuple(X.shape):
        return None
    if np.dtype(source.dtype) != X.dtype or where != (slice(0, X.chunks[0][0]), slice(0, X.shape[1])):
        return None
    return source


def _chunk_maker(task):
    """The ``make_dask_chunk`` partial of anndata's lazy reader that a task calls itself, or None.

    Only the function the task runs counts (given the block's place, as ``map_blocks`` hands it): a reader
    wrapped in another function (a check of what it reads, say) is that function's to call, and is not
    bypassed.
    """

    def maker(node):
        node = getattr(node, "value", node)
        if not isinstance(node, functools.partial) or len(node.args) != 2 or node.keywords:
            return None
        name, module = getattr(node.func, "__name__", ""), getattr(node.func, "__module__", "") or ""
        return node if name == "make_dask_chunk" and module.startswith("anndata.") else None

    func, args = getattr(task, "func", None), getattr(task, "args", ())
    if maker(func) is not None:
        return maker(func)
    if getattr(func, "__name__", "") == "_pass_extra_kwargs" and args:
        return maker(args[0])
    return None


def _stored_kind(where, name) -> str:
    """``"csr"`` or ``"dense"`` for a stored matrix read in row windows; raises for any other."""
    with _opened(where, name) as elem:
        if hasattr(elem, "format") and hasattr(elem, "group"):  # anndata's sparse dataset
            if elem.format != "csr":
                raise ValueError("read by columns")
            return "csr"
        if elem.attrs.get("encoding-type", "") == "csr_matrix":
            return "csr"
        if getattr(elem, "ndim", 0) == 2 and elem.attrs.get("encoding-type", "array") == "array":
            return "dense"
    raise ValueError("not a matrix read by rows")


@contextlib.contextmanager
def _opened(where, name):
    """The stored matrix: an HDF5 file is opened by path in the task (h5py handles do not travel)."""
    import pathlib

    if not isinstance(where, pathlib.Path):
        yield where
        return
    import h5py

    with h5py.File(where, "r") as f:
        yield f[name]


def _per_stored_block(X, stored, partial, combine, max_bytes: int, row_args) -> list:
    """Per row block of ``X``, a delayed box of its rows reduced (see :func:`_windows_reduced`), read from the store."""
    import dask

    bounds = np.concatenate(([0], np.cumsum(X.chunks[0]))).astype(np.int64)
    task = dask.delayed(_windows_reduced, pure=False)
    return [
        task(
            stored,
            int(a),
            int(b),
            X.shape[1],
            X.dtype.itemsize,
            partial,
            combine,
            max_bytes,
            *(None if r is None else r[a:b] for r in row_args),
        )
        for a, b in zip(bounds[:-1], bounds[1:], strict=False)
        if b > a
    ]


def _windows_reduced(stored, a: int, b: int, n_cols: int, itemsize: int, partial, combine, max_bytes: int, *row_parts):
    """Rows ``a:b`` of a stored matrix reduced a window at a time, boxed.

    The windows are those :func:`_in_slices` cuts the block into in memory, so the result is the same, but
    each is read only when the one before is reduced: the task holds one window, whatever rows its block has.
    """
    reader, where, name, kind = stored
    if kind == "csr":
        # what the rows cost is known from their pointers: the windows are cut before any value is read
        with _opened(where, name) as elem:
            group = elem.group if hasattr(elem, "group") else elem
            indptr = group["indptr"][a : b + 1]
            sizes = (group["data"].dtype.itemsize, group["indices"].dtype.itemsize, indptr.dtype.itemsize)
        bounds = _bounds(b - a, n_cols, sizes[0], max_bytes, indptr, sizes)
    else:
        bounds = _bounds(b - a, n_cols, itemsize, max_bytes)
    result = None
    for s, e in zip(bounds[:-1], bounds[1:], strict=False):
        if reader is None:
            window = where[a + s : a + e]
        else:  # anndata's reader, as the block's own task would call it, given the window's place
            window = reader(block_info={None: {"array-location": [(a + s, a + e), (0, n_cols)]}})
        part = partial(_in_memory(window), *(None if r is None else r[s:e] for r in row_parts))
        window = None  # gone before the next is read
        result = part if result is None else combine(result, part)
    return _box(result)


#: Results of blocks folded together in one task of the reduction tree.
_FAN_IN = 8


def _fold_boxes(combine, *boxes):
    result = _unbox(boxes[0])
    for box in boxes[1:]:
        result = combine(result, _unbox(box))
    return _box(result)


def _per_block(X, func, *args, row_args=(), boxed: bool = False):
    """``func(block, *args, *row_args_of_block)`` for each row block of a dask array, as delayed values.

    Each call runs in the task that reads its block (a blockwise layer over
    the matrix, fused with the read when the graph is optimised), so a block
    is never a task result of its own, held on a worker or moved to another:
    only the reduced results travel.  ``row_args`` (one entry per row, or
    None) are chunked like the matrix's rows.  With ``boxed`` each value is
    the result in a one-entry object array (see ``_unbox``), which saves a
    task per block where the consumer unboxes it itself.
    """
    import dask.array as da

    X, _ = _dask_row_blocks(X)
    if X.numblocks[0] == 0 or X.shape[0] == 0:
        return []
    given = tuple(arg is not None for arg in row_args)
    pairs = [
        x for arg in row_args if arg is not None for x in (da.from_array(np.asarray(arg), chunks=(X.chunks[0],)), "i")
    ]
    # The output keeps the matrix's indices (one box per block): dask fuses a layer into the read beneath it
    # only when no index is reduced away.
    wrapped = da.blockwise(
        functools.partial(_boxed, func, args, given),
        "ij",
        X,
        "ij",
        *pairs,
        dtype=object,
        adjust_chunks={"i": 1, "j": 1},
        meta=np.empty((0, 0), dtype=object),
    )
    boxes = list(wrapped.to_delayed().ravel())
    return boxes if boxed else [_dask_item(d) for d in boxes]


def _boxed(func, args, given, block, *row_parts):
    # A block's result in a one-entry object array: a dask array's block must be an array.
    parts = iter(row_parts)
    return _box(func(_in_memory(block), *args, *(next(parts) if g else None for g in given)))


def _box(value):
    out = np.empty((1, 1), dtype=object)
    out[0, 0] = value
    return out


def _dask_item(delayed_box):
    import dask

    return dask.delayed(_unbox)(delayed_box)


def _unbox(box):
    return box[0, 0]


def compute(*values):
    """``dask.compute(*values)``; a worker killed on the way is reported with the remedy.

    Such a worker was usually killed past its memory limit.
    """
    import dask

    try:
        return dask.compute(*values)
    except Exception as exc:
        if type(exc).__name__ != "KilledWorker":
            raise
        raise WorkerMemoryError(
            "A dask worker died while reading the matrix (dask reported KilledWorker), usually because it passed "
            "its memory limit. Read the matrix in smaller chunks (fewer rows per chunk, for example "
            "lumora.read(path, dask=True, chunk_rows=10_000)) or give each worker more memory "
            "(LocalCluster(memory_limit=...), or dask-worker --memory-limit), and ask again."
        ) from exc


class WorkerMemoryError(MemoryError):
    """A dask worker died while reading a matrix, named with the remedy."""


def _row_sum_block(block):
    return np.asarray(block.sum(axis=1), dtype=np.float64).ravel()


def row_sums(X) -> np.ndarray:
    """The sum of each row, in float64."""
    if X.shape[0] == 0:
        return np.zeros(0)
    if is_dask(X):
        X, _ = _dask_row_blocks(X)
        sums = X.map_blocks(
            lambda b: _row_sum_block(_in_memory(b)).reshape(-1, 1), dtype=np.float64, chunks=(X.chunks[0], (1,))
        )
        (out,) = compute(sums)
        return np.asarray(out).ravel()
    return np.concatenate([_row_sum_block(block) for _, block in row_chunks(X)])


def _nbytes(block) -> int:
    if sp.issparse(block):
        return int(block.data.nbytes + block.indices.nbytes + block.indptr.nbytes)
    return int(np.asarray(block).nbytes)


def _stack(blocks, n_cols: int, dtype):
    if not blocks:
        return np.zeros((0, n_cols), dtype=dtype)
    if sp.issparse(blocks[0]):
        return sp.vstack(blocks, format="csr")
    return np.concatenate(blocks, axis=0)


def take_rows(X, rows, *, columns=None, limit: int | None = None, what: str = "The selected cells"):
    """The rows at ``rows`` (positions, any order, repeats allowed) in memory, read chunk by chunk.

    ``columns`` (positions) keeps only those columns of each chunk, so a few
    genes of many cells take only their own room.  With ``limit`` the read
    stops and :class:`SubsetTooLarge` is raised as soon as the rows read take
    more than ``limit`` bytes; ``what`` names them in the message.  The result
    is scipy CSR for a sparse matrix, else a numpy array.
    """
    rows = np.asarray(rows, dtype=np.int64).ravel()
    wanted, inverse = np.unique(rows, return_inverse=True)
    cols = None if columns is None else np.asarray(columns, dtype=np.int64)
    n_cols = X.shape[1] if cols is None else cols.size

    def keep(block):
        return block if cols is None else block[:, cols]

    blocks, used = [], 0
    if is_dask(X):
        X, bounds = _dask_row_blocks(X)
        owner = np.searchsorted(bounds, wanted, side="right") - 1
        # Each pick runs in the task that reads its block: only the picked rows leave it.
        picks = [_per_block(X.blocks[int(i)], _pick, wanted[owner == i] - bounds[i], cols)[0] for i in np.unique(owner)]
        if limit is None:
            blocks = list(compute(*picks))
        else:
            # One chunk at a time, so that reading stops as soon as the limit is passed.
            for pick in picks:
                (block,) = compute(pick)
                blocks.append(block)
                used += _nbytes(block)
                _check_limit(used, limit, what)
    else:
        for _, block in row_chunks(X, wanted):
            block = keep(block)
            blocks.append(block)
            used += _nbytes(block)
            _check_limit(used, limit, what)
    out = _stack(blocks, n_cols, X.dtype)
    if inverse.size and not (wanted.size == rows.size and np.array_equal(wanted, rows)):
        out = out[inverse]
    return out


def rows_where(X, mask):
    """The rows of a dask array where ``mask`` is true, still a dask array (``X[mask]``).

    Each block's rows are picked in the task that reads the block, so a later
    one-pass reduction over the selection (:func:`reduce_row_chunks`,
    :func:`columns_and_totals`) reads and reduces them in one task: dask's own
    ``X[mask]`` makes each block's picked rows a task result of their own,
    held on a worker until reduced.
    """
    import dask.array as da

    X, bounds = _dask_row_blocks(X)
    mask = np.asarray(mask, dtype=bool).ravel()
    if mask.shape != (X.shape[0],):
        raise ValueError(f"the row mask must have one entry per row ({X.shape[0]}), got {mask.shape[0]}")
    counts = tuple(int(np.count_nonzero(mask[a:b])) for a, b in zip(bounds[:-1], bounds[1:], strict=False))
    keep = da.from_array(mask, chunks=(X.chunks[0],))
    return da.blockwise(
        _rows_of_block, "ij", X, "ij", keep, "i", adjust_chunks={"i": counts}, dtype=X.dtype, meta=X._meta
    )


def _rows_of_block(block, keep):
    return block[keep]


def _pick(block, local, cols):
    block = block[local]
    return block if cols is None else block[:, cols]


def _check_limit(used: int, limit, what: str) -> None:
    if limit is not None and used > limit:
        raise SubsetTooLarge(
            f"{what} take more than {limit / 2**30:.1f} GiB in memory (the limit "
            "lumora.settings.max_subset_bytes), and a recomputation needs them in memory. Select fewer "
            "cells, or raise the limit if the machine has the memory: "
            "lumora.settings.max_subset_bytes = 16 << 30"
        )


def map_rows(X, rows, func, *args, in_memory_rows: int = 10_000, dask_blocks: int = 8):
    """``(positions, func(block, *args))`` for the rows ``rows``, a chunk at a time.

    ``rows`` are ascending positions; None means every row.

    ``block`` holds the next rows of ``rows`` in memory (scipy CSR or numpy);
    ``positions`` are their places within ``rows``.  Only one chunk and its
    result are held at a time, so ``func`` can turn many cells into a little
    each.  A backed matrix is read as :func:`row_chunks` reads it; a dask
    array runs ``func`` in the task that reads each block (``func`` must then be
    importable), ``dask_blocks`` blocks per compute; a matrix in memory is cut
    into ``in_memory_rows`` rows.
    """
    if rows is None and is_out_of_core(X) and not is_dask(X):
        for positions, block in row_chunks(X):
            yield positions, func(block, *args)
        return
    rows = np.arange(X.shape[0]) if rows is None else np.asarray(rows, dtype=np.int64)
    if is_dask(X):
        X, bounds = _dask_row_blocks(X)
        owner = np.searchsorted(bounds, rows, side="right") - 1
        blocks = np.unique(owner)
        cuts = np.searchsorted(owner, blocks, side="left").tolist() + [rows.size]
        for g in range(0, blocks.size, dask_blocks):
            chosen = range(g, min(g + dask_blocks, blocks.size))
            tasks = [
                _per_block(
                    X.blocks[int(blocks[i])],
                    _pick_and_apply,
                    rows[cuts[i] : cuts[i + 1]] - bounds[blocks[i]],
                    func,
                    args,
                )[0]
                for i in chosen
            ]
            for i, result in zip(chosen, compute(*tasks), strict=False):
                yield np.arange(cuts[i], cuts[i + 1]), result
        return
    if is_out_of_core(X):
        for positions, block in row_chunks(X, rows):
            yield positions, func(block, *args)
        return
    for a in range(0, rows.size, in_memory_rows):
        b = min(rows.size, a + in_memory_rows)
        yield np.arange(a, b), func(_in_memory(X[rows[a:b]]), *args)


def _pick_and_apply(block, local, func, args):
    return func(block[local], *args)


def columns_and_totals(X, columns):
    """The columns at ``columns`` for every row, in memory, and each row's sum over all columns.

    One pass over the matrix: memory is bounded by the columns kept and a
    chunk, so a few genes of millions of cells can be drawn.  A row's total is
    its chunk's ``sum(axis=1)``, the same value the whole matrix gives.
    """
    cols = np.asarray(columns, dtype=np.int64)
    parts = per_row_chunk(X, _columns_and_total, cols)
    if not parts:
        return _stack([], cols.size, X.dtype), np.zeros(0)
    return _stack([p[0] for p in parts], cols.size, X.dtype), np.concatenate([p[1] for p in parts])


def columns_with_totals(X, columns):
    """``X[:, columns]`` and each row's sum over all columns (float64), for a matrix in memory or not.

    A matrix not in memory is read once, in chunks (:func:`columns_and_totals`).
    """
    if is_out_of_core(X):
        return columns_and_totals(X, columns)
    return X[:, columns], np.asarray(X.sum(axis=1), dtype=np.float64).ravel()


def _columns_and_total(block, cols):
    return _in_memory(block)[:, cols], _row_sum_block(block)


def _columns_of(block, cols):
    return _in_memory(block)[:, cols]


def per_row_chunk(X, func, *args) -> list:
    """``func(chunk, *args)`` for each row chunk of a matrix not in memory, in row order.

    ``func`` gets the chunk in memory (scipy or numpy); for a dask array it runs
    on the user's scheduler, so it must be an importable function.
    """
    if is_dask(X):
        return list(compute(*_per_block(X, func, *args)))
    return [func(block, *args) for _, block in row_chunks(X)]


def take_columns(X, columns):
    """``X[:, columns]``; a matrix not in memory is read in row chunks, keeping only these columns."""
    if not is_out_of_core(X):
        return X[:, columns]
    cols = np.asarray(columns, dtype=np.int64)
    if cols.size and _stored_dense(X) and np.array_equal(cols, np.arange(cols[0], cols[0] + cols.size)):
        return _column_run(X, int(cols[0]), int(cols[0]) + cols.size)
    return gather_row_chunks(X, _columns_of, cols, width=cols.size, dtype=X.dtype)


def columns_copy(X, columns, *, log_normalised: bool = False):
    """A copy of the columns at positions ``columns`` of ``X``, for a matrix in memory or not.

    With ``log_normalised`` they are normalised to 10,000 counts per cell (totals over all
    columns) and log1p'd: what log-normalising the whole matrix and then taking the columns
    gives, without copying the whole matrix.  A matrix not in memory is read in row chunks
    for them; normalised, a chunk at a time into dense columns, so no total per cell and no
    row pointers of the columns are held for every cell.
    """
    if log_normalised:
        if is_out_of_core(X):
            return gather_row_chunks(X, _log_normalised_dense, columns, width=len(columns), dtype=_normalised_dtype(X))
        return _log_normalised(*columns_with_totals(X, columns))
    if is_out_of_core(X):
        return take_columns(X, columns)
    return X[:, columns].copy()


#: Counts per cell that :func:`columns_copy` scales log-normalised columns to.
_TARGET_SUM = 1e4


def _normalised_dtype(X):
    return X.dtype if np.issubdtype(X.dtype, np.floating) else np.dtype(np.float32)


#: Why values that cannot be counts are not log-normalised as if they were.
NOT_COUNTS = (
    "The expression matrix (.X) holds negative values, so it does not hold counts: normalising it to 10,000 "
    "counts per cell and taking log1p would give no expression values. Give a dataset whose .X holds counts; "
    "a scaled dataset often keeps them, or log-normalised values, in .raw (adata.raw.to_adata()). Log-normalised "
    'values are used as they are when .uns has a "log1p" entry: adata.uns["log1p"] = {"base": None}.'
)


def refuse_values_not_counts(values, totals=None) -> None:
    """Raise ``ValueError`` (:data:`NOT_COUNTS`) when ``values`` about to be log-normalised as counts hold a negative.

    Scaled data (z-scores) does: normalising it gives NaN or meaningless values.
    ``totals``, each row's sum over all columns, is checked as well when given.
    """
    for data in (values.data if sp.issparse(values) else values, totals):
        # fmin passes NaN over: a NaN count is the tools' to handle, a negative one is not a count
        if data is not None and np.size(data) and np.fmin.reduce(np.asarray(data), axis=None) < 0:
            raise ValueError(NOT_COUNTS)


def _log_normalised(cols, totals):
    """``cols`` scaled to 10,000 counts per cell by the cells' ``totals`` (overwritten), then log1p'd."""
    refuse_values_not_counts(cols, totals)
    totals[totals == 0] = 1.0  # cells without counts stay as they are, as in scanpy
    scale = np.divide(_TARGET_SUM, totals, out=totals)  # a value per cell: no second array of them
    dtype = _normalised_dtype(cols)
    if sp.issparse(cols):
        cols = sp.csr_matrix(cols, dtype=dtype)  # the columns are a copy already: scaled where they are
        cols.data *= np.repeat(scale.astype(dtype), np.diff(cols.indptr))
        np.log1p(cols.data, out=cols.data)
    else:
        cols = np.log1p(np.asarray(cols, dtype=dtype) * scale[:, None].astype(dtype))
    return cols


def _log_normalised_dense(block, idx):
    """One row chunk's log-normalised columns at ``idx``, dense."""
    cols = _log_normalised(*columns_with_totals(block, idx))
    return cols.toarray() if sp.issparse(cols) else cols


#: Bytes of the result read at a time from a dense stored array: a read holds it and the store's chunks it spans.
_RUN_READ_BYTES = 8 << 20


def _stored_dense(X) -> bool:
    """A dense zarr or h5py array, which reads a block of rows and columns without the rest of the rows."""
    return (type(X).__module__ or "").split(".")[0] in ("h5py", "zarr")


def _column_run(X, start: int, stop: int) -> np.ndarray:
    """``X[:, start:stop]`` of a dense stored array, a few MB of it read at a time straight into the result.

    A whole row chunk (``settings.chunk_bytes``) with every column, and then a
    copy of its columns, would be held beside the result for each read.
    """
    out = np.empty((X.shape[0], stop - start), dtype=X.dtype)
    step = max(1, _RUN_READ_BYTES // max(1, out.shape[1] * out.dtype.itemsize))
    for a in range(0, X.shape[0], step):
        out[a : a + step] = X[a : a + step, start:stop]
    return out


def gather_row_chunks(X, func, *args, width: int, dtype):
    """``func(chunk, *args)`` for each row chunk of a matrix not in memory, gathered into one matrix in row order.

    The result has ``width`` columns.

    Dense parts read here are written into the result as they come, with no
    list of them beside it to stack; sparse ones are stacked as CSR.  ``dtype``
    is the result's type when there is no row.
    """
    if is_dask(X):
        return _stack(per_row_chunk(X, func, *args), width, dtype)
    parts, out = [], None
    for positions, block in row_chunks(X):
        part = func(block, *args)
        if sp.issparse(part):
            parts.append(part)
            continue
        if out is None:
            out = np.empty((X.shape[0], width), dtype=part.dtype)
        out[positions[0] : positions[-1] + 1] = part
        block = part = None  # freed before the next chunk is read
    # Each chunk was freed once used, but glibc keeps much of it in the arenas of the threads that read and
    # decoded it (zarr's), more the more chunks were read, under whatever the caller does with the result.
    return_freed_memory()
    return out if out is not None else _stack(parts, width, dtype)


def return_freed_memory() -> None:
    """Hand back to the system what was allocated and freed, which glibc's allocator would keep."""
    import ctypes

    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):  # not glibc: its allocator manages on its own
        pass


def obsm_in_memory(matrix, columns=None):
    """A per-cell array (an ``.obsm`` entry) as scanpy and matplotlib take it: dense and in memory.

    One not in memory (an embedding ``lumora.read`` left in its file for its
    size, a zarr or h5py array, a dask array) is read in row chunks keeping
    only ``columns`` (positions; default all), so drawing a stored embedding
    of many cells costs its two columns, not the array.  One in memory is
    returned as it is: scanpy picks its columns itself.
    """
    if not is_out_of_core(matrix):
        return matrix
    cols = np.arange(matrix.shape[1]) if columns is None else np.asarray(columns, dtype=np.int64)
    out = take_columns(matrix, cols)
    return out.toarray() if sp.issparse(out) else np.asarray(out)


def subset_in_memory(
    adata, rows, *, columns=None, limit: int | None = None, what: str = "The selected cells", obsm_keys=None
):
    """``adata[rows, columns].copy()`` for a dataset whose ``.X`` or ``.obsm`` matrices are not in memory.

    Only the subset's rows (and columns of ``.X``) are read, chunk by chunk.
    With ``limit`` the matrices read may take that many bytes together; past
    it :class:`SubsetTooLarge` is raised, naming ``what``, before the rest is
    read.  ``obsm_keys`` carries only those ``.obsm`` entries (default: all).
    Layers and ``.raw`` are not carried over.
    """
    X, obsm = rows_in_memory(adata, rows, columns=columns, limit=limit, what=what, obsm_keys=obsm_keys)
    return subset_on_rows(adata, rows, X, obsm, columns=columns)


def subset_on_rows(adata, rows, X, obsm, *, columns=None):
    """``adata[rows, columns].copy()`` with the matrices ``X`` and ``.obsm`` entries ``obsm`` read already.

    Everything else is in memory: a shell without the matrices is sliced as anndata slices it.
    """
    import anndata

    rows = np.asarray(rows, dtype=np.int64)
    with anndata_name_checks(adata.obs.index):
        shell = anndata.AnnData(
            obs=adata.obs, var=adata.var, uns=adata.uns, obsp=dict(adata.obsp.items()), varm=dict(adata.varm.items())
        )
    subset = shell[rows] if columns is None else shell[rows, columns]
    subset = subset.copy()
    subset.X = X
    for key, m in obsm.items():
        subset.obsm[key] = m
    return subset


def rows_in_memory(
    adata, rows, *, columns=None, limit: int | None = None, what: str = "The selected cells", obsm_keys=None
):
    """``.X`` (``columns`` of it) and the ``.obsm`` entries ``obsm_keys`` (default: all) of ``adata`` at ``rows``.

    What :func:`subset_in_memory` reads: a matrix not in memory chunk by chunk, up to ``limit`` bytes together
    (:class:`SubsetTooLarge` past it, naming ``what``).  Returns ``(X, {key: matrix})``.
    """
    rows = np.asarray(rows, dtype=np.int64)
    left = [limit]

    def load(matrix, cols=None):
        if not is_out_of_core(matrix):
            part = matrix[rows]
            return part if cols is None else part[:, cols]
        part = take_rows(matrix, rows, columns=cols, limit=left[0], what=what)
        if left[0] is not None:
            left[0] -= _nbytes(part)
        return part

    X = None if adata.X is None else load(adata.X, columns)
    obsm = {key: load(m) for key, m in adata.obsm.items() if obsm_keys is None or key in obsm_keys}
    return X, obsm


def backed_rows(X, rows):
    """The rows ``rows`` (ascending) of a backed sparse matrix, left on disk; loaded rows where that is not possible.

    The result stands for a row subset of the backed matrix in a new AnnData
    (it is one of anndata's sparse dataset types) and is read chunk by chunk
    like the matrix itself, so a subset of cells costs no memory until read.
    """
    rows = np.asarray(rows, dtype=np.int64)
    cls = _backed_rows_class()
    if cls is None or getattr(X, "format", None) != "csr" or not hasattr(X, "group"):
        return take_rows(X, rows)
    return cls(X, rows)


_BACKED_ROWS = []


def _backed_rows_class():
    if not _BACKED_ROWS:
        try:
            from anndata.abc import CSRDataset
        except ImportError:  # anndata before 0.11 takes no sparse dataset of another kind
            _BACKED_ROWS.append(None)
            return None

        class BackedRows(CSRDataset):
            """Selected rows of anndata's backed CSR matrix, read only when indexed."""

            def __init__(self, X, rows):
                self._X, self._rows = X, rows

            # properties, which newer anndata declares abstract
            @property
            def shape(self):
                return (int(self._rows.size), int(self._X.shape[1]))

            @property
            def dtype(self):
                return self._X.dtype

            @property
            def backend(self):
                return getattr(self._X, "backend", "hdf5")

            @property
            def group(self):
                return self._X.group

            def append(self, sparse_matrix):
                raise NotImplementedError("a selection of a backed matrix's rows is read-only")

            def __getitem__(self, index):
                if not isinstance(index, tuple):
                    index = (index,)
                picked = np.atleast_1d(self._rows[index[0]])
                block = take_rows(self._X, picked)
                return block[(slice(None), *index[1:])] if len(index) > 1 else block

            def to_memory(self):
                return take_rows(self._X, self._rows)

        _BACKED_ROWS.append(BackedRows)
    return _BACKED_ROWS[0]
