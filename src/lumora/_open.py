"""Opening a dataset the way atlases are opened: the matrices on disk, the annotations in memory.

:func:`read` opens an ``.h5ad`` file or a ``.zarr`` store with ``.X``, the
layers and every large ``.obsm`` array (``X_cnv``) left in the file, read in
row chunks when a tool needs them, and ``.obs``, ``.var``, ``.uns`` and the
small arrays in memory.  :func:`with_annotations_in_memory` takes a dataset
from ``anndata.experimental.read_lazy`` (annotations as lazy frames, matrices
as dask arrays) to the same shape, so the tools, which select cells with
pandas, never see a lazy frame.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import functools
import itertools
import os
import re
from typing import Any

import numpy as np

from ._chunks import return_freed_memory
from ._identity import DamagedStore, identify, one_line, remember
from ._settings import settings
from ._text import anndata_name_checks, arrow_text

__all__ = ["read", "with_annotations_in_memory", "is_lazy"]


class UnsupportedDataset(ValueError):
    """A dataset in a form the tools cannot read, named with the remedy."""


def _small(shape, dtype) -> bool:
    """An array this small is read into memory; a larger one stays on disk."""
    return int(np.prod(shape, dtype=np.int64)) * np.dtype(dtype).itemsize <= settings.chunk_bytes


def _on_disk(elem, chunk_rows=None):
    """A matrix element left in its file: anndata's sparse dataset or the dense array itself.

    With ``chunk_rows``, a dask array of that many rows per chunk instead.
    """
    from anndata.io import read_elem, sparse_dataset

    encoding = elem.attrs.get("encoding-type", "")
    sparse = encoding in ("csr_matrix", "csc_matrix")
    if not sparse and not (hasattr(elem, "shape") and hasattr(elem, "dtype") and encoding in ("array", "")):
        return read_elem(elem)  # a data frame or another element kind: read as anndata reads it
    if chunk_rows is not None:
        from anndata.experimental import read_elem_lazy

        return read_elem_lazy(elem, chunks=(int(chunk_rows), -1))
    return sparse_dataset(elem) if sparse else elem


def _obsm_entry(elem, chunk_rows=None):
    from anndata.io import read_elem

    encoding = elem.attrs.get("encoding-type", "")
    if encoding in ("csr_matrix", "csc_matrix"):
        return _on_disk(elem, chunk_rows)  # sparse per-cell matrices (X_cnv) are the large ones
    if encoding in ("array", "") and hasattr(elem, "shape") and not _small(elem.shape, elem.dtype):
        return _on_disk(elem, chunk_rows)
    return read_elem(elem)  # small arrays (X_umap) and data frames of per-cell values


#: Text labels read at once: the Python strings h5py and zarr give for a slice are gone before the next.
_TEXT_ROWS = 1 << 16


class _InThisThread(concurrent.futures.ThreadPoolExecutor):
    """An executor that runs each call at once, in the thread that submits it."""

    def __init__(self):
        super().__init__(max_workers=1)

    def submit(self, fn, /, *args, **kwargs):
        done = concurrent.futures.Future()
        try:
            done.set_result(fn(*args, **kwargs))
        except BaseException as exc:  # noqa: BLE001  (the future carries whatever the call raised, as an executor's does)
            done.set_exception(exc)
        return done


@contextlib.contextmanager
def _read_in_one_thread(elem):
    """``read(start, stop)``, giving rows ``start:stop`` of a zarr array, every chunk decoded in the calling thread.

    The rows are as zarr reads them, decoded not on zarr's pool of threads but in the calling thread (in one thread
    of its own where the calling thread runs an event loop, as a notebook's does).  None for an array that is not
    zarr's.

    glibc gives each thread that allocates an arena of its own, and returns the free space at the top of a
    thread's arena to the system only past a threshold that grows with the largest block freed (twice it, up
    to 64 MiB): ten million names decoded on zarr's pool (zarr's chunks of 625,000, 19 MB each decoded) left
    0.1-0.26 GiB resident on 8 cores.  Decoded in the calling thread, they are freed into its arena, which
    ``malloc_trim`` trims after opening.
    """
    store_path, meta = getattr(elem, "store_path", None), getattr(elem, "metadata", None)
    if store_path is None or meta is None:
        yield None
        return
    import asyncio

    import zarr

    try:
        asyncio.get_running_loop()
        helper = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="lumora-read")
    except RuntimeError:  # no loop runs here
        helper = None
    loop = asyncio.new_event_loop()
    # zarr reads and decodes through asyncio.to_thread, that is on the loop's default executor: at once, here
    loop.set_default_executor(_InThisThread())

    def run(coroutine):
        if helper is None:
            return loop.run_until_complete(coroutine)
        return helper.submit(loop.run_until_complete, coroutine).result()

    try:
        array = run(zarr.AsyncArray.open(store_path, zarr_format=meta.zarr_format))
        yield lambda start, stop: run(array.getitem(slice(start, stop)))
    finally:
        if helper is not None:
            helper.shutdown()
        loop.close()


def _text_slices(elem, source, rows: int):
    """``(start, labels)`` for each slice of ``rows`` labels of a text array in turn.

    The labels are read from ``source`` (h5py's), or decoded by zarr in one thread (:func:`_read_in_one_thread`).
    """
    n = int(elem.shape[0])
    with _read_in_one_thread(elem) as read:
        for start in range(0, n, rows):
            stop = min(n, start + rows)
            yield start, np.asarray(source[start:stop] if read is None else read(start, stop))


def _read_text(elem, *, mask=None, na_value=np.nan):
    """A one-dimensional text array read slice by slice into Arrow strings (:func:`lumora._text.compact_text`).

    The labels where ``mask`` (an array element of booleans) is set are missing: at no time are there Python
    strings for more than one slice of it.

    The slices are gathered into one Arrow array as they are read, its bytes in a buffer grown in place: an
    array in many pieces is joined whole, a copy of every name, by each selection of cells Arrow makes on it.
    """
    import pyarrow as pa

    from ._text import compact_text

    source = elem.asstr() if hasattr(elem, "asstr") else elem  # h5py gives bytes otherwise
    # Arrow's own allocator keeps what its array builders free for reuse: reading ten million names left
    # several times their size resident.  The system's returns it.
    pool = pa.system_memory_pool()
    # Whole chunks of a zarr array at a time: a part of a chunk is decoded partially, and numcodecs' partial
    # decoding of a damaged blosc chunk crashes the process where a whole one raises an error.
    step = int((getattr(elem, "chunks", None) or (0,))[0] or 0) if not hasattr(elem, "asstr") else 0
    rows = max(1, _TEXT_ROWS // step) * step if step else _TEXT_ROWS
    n = int(elem.shape[0])
    offsets = np.zeros(n + 1, dtype=np.int64)
    data = np.zeros(0, dtype=np.uint8)  # grown by realloc, which moves no large buffer's bytes
    used, valid = 0, None
    # closed at once if a slice fails, with the thread and event loop it may hold
    with contextlib.closing(_text_slices(elem, source, rows)) as slices:
        for start, part in slices:
            if part.dtype.kind not in "OUT":  # Arrow takes Python, numpy's fixed-width and variable-width text
                part = part.astype(object)
            missing = None if mask is None else np.asarray(mask[start : start + rows], dtype=bool)
            piece = pa.array(part, type=pa.large_string(), mask=missing, memory_pool=pool)
            del part
            _, piece_offsets, piece_data = piece.buffers()
            bounds = np.frombuffer(piece_offsets, dtype=np.int64, count=len(piece) + 1)
            size = int(bounds[-1] - bounds[0])
            if used + size > data.size:
                # room for the names still to come at the length of those so far: numpy fills what it adds with
                # zeros, so room to spare would be memory in use
                read = start + len(piece)
                data.resize(max(used + size, (used + size) * n // read * 21 // 20), refcheck=False)
            if size:
                data[used : used + size] = np.frombuffer(piece_data, dtype=np.uint8, count=size, offset=int(bounds[0]))
            offsets[start + 1 : start + len(piece) + 1] = bounds[1:] - bounds[0] + used
            used += size
            if piece.null_count:
                if valid is None:
                    valid = np.ones(n, dtype=bool)
                valid[start : start + len(piece)] = piece.is_valid().to_numpy(zero_copy_only=False)
    data.resize(used, refcheck=False)
    bitmap = None if valid is None else pa.py_buffer(np.packbits(valid, bitorder="little"))
    names = pa.LargeStringArray.from_buffers(n, pa.py_buffer(offsets), pa.py_buffer(data), bitmap)
    return compact_text([names], na_value=na_value)


def _read_text_element(elem, encoding: str):
    """A text array element in Arrow strings, with the missing-label marker anndata gives it.

    The element is anndata's "string-array", or its "nullable-string-array" of values and a mask.
    """
    if encoding == "string-array":
        return _read_text(elem)
    import pandas as pd
    from anndata.io import read_elem

    na_value = np.nan if elem.attrs.get("na-value", "NA") == "NaN" else pd.NA
    return _read_text(elem["values"], mask=read_elem(elem["mask"]), na_value=na_value)


_TEXT_ENCODINGS = ("string-array", "nullable-string-array")


def _read_frame(elem):
    """A data frame element read as anndata reads it, its text read straight into Arrow strings.

    The text (the cell names, text columns) is read so where pandas holds text in Arrow
    (:func:`lumora._text.text_held_in_arrow`).

    anndata reads a text array whole into Python strings, about 80 bytes a name, 0.8 GB for ten million
    cells, even where pandas 3 then copies them into Arrow strings; read slice by slice they cost their bytes
    and an offset each.
    """
    from anndata.io import read_elem

    from ._text import text_held_in_arrow

    if elem.attrs.get("encoding-type", "") != "dataframe" or not text_held_in_arrow():
        return read_elem(elem)
    from anndata.experimental import read_dispatched

    top = elem.name.rstrip("/")

    def callback(read, name, child, iospec):
        encoding = getattr(iospec, "encoding_type", "")
        if encoding in _TEXT_ENCODINGS and child.name.rsplit("/", 1)[0] == top:
            return _read_text_element(child, encoding)
        return read(child)

    return read_dispatched(elem, callback)


def _check_names(adata) -> None:
    """Anndata's warning for repeated cell (and gene) names, counted without a Python object per name.

    The answer is kept with Arrow-backed names for later askers.
    """
    import warnings

    from ._text import duplicated_names, names_unique, remember_unique

    for attr in ("obs", "var"):
        index = getattr(adata, attr).index
        repeats = duplicated_names(index)
        if repeats:
            names = "Observation" if attr == "obs" else "Variable"
            # anndata's own words, on the line that called lumora.read
            warnings.warn(
                f"{names} names are not unique. To make them unique, call `.{attr}_names_make_unique`.",
                UserWarning,
                stacklevel=4,
            )
        remember_unique(index, names_unique(index, repeats=repeats))


def read(path: str | os.PathLike, *, dask: bool = False, chunk_rows: int = 10_000) -> Any:
    """Open an ``.h5ad`` file or a ``.zarr`` store with its matrices left on disk.

    ``.X``, the layers and each ``.obsm`` array larger than
    ``lumora.settings.chunk_bytes`` (such as ``X_cnv``) stay in the file and
    are read in row chunks by the tools and the library; ``.obs``, ``.var``,
    ``.uns``, ``.obsp``, ``.varm``, ``.varp`` and the small ``.obsm`` arrays
    (``X_umap``) are read into memory.  Opening costs the annotations, not
    the matrices.  ``.raw`` is not opened.  The file stays open as long as
    the dataset is used.

    What identifies the matrix is recorded (the file's size and modification
    time, each chunk file's of a zarr store, a checksum of the first and last
    blocks of its arrays): a tool, and
    a save by the assistant, refuse the dataset once its file or store has
    changed (:class:`lumora._identity.StoreChanged`, naming the cause).  A
    file that cannot be read, a zarr store missing chunks of a sparse matrix,
    of the cell or gene names, of a column's categories or of an embedding
    (zarr would read them as zeros or empty text), a sparse matrix whose
    parts disagree with its shape or one another, a shape unlike the number
    of cells or genes, and a dataset without a matrix ``X`` are refused
    here, naming the file and the element; a chunk that cannot be decoded
    is refused where a tool reads it, naming them too.

    Parameters
    ----------
    path
        An ``.h5ad`` file or a ``.zarr`` store (a directory).
    dask
        Leave the matrices as dask arrays instead (anndata's
        ``read_elem_lazy``): dask computes them, on a ``dask.distributed``
        cluster when a client is active, whose workers open the file
        themselves.  Needs the ``dask`` extra.
    chunk_rows
        Rows per dask chunk: a worker holds about this many rows per thread.

    Returns
    -------
    anndata.AnnData
    """
    path = os.fspath(path)
    rows = int(chunk_rows) if dask else None
    if rows is not None and rows < 1:
        raise ValueError(f"chunk_rows must be a positive number of rows, got {chunk_rows!r}")
    is_zarr = os.path.isdir(path)
    if not is_zarr and not os.path.isfile(path):
        raise FileNotFoundError(f"No file or zarr store at {path!r}.")
    try:
        if is_zarr:
            import zarr

            root = zarr.open_group(path, mode="r")
        else:
            import h5py

            root = h5py.File(path, "r")
    except Exception as exc:
        raise DamagedStore(
            f"{path} cannot be opened as {'a zarr store' if is_zarr else 'an .h5ad file'} "
            f"({one_line(exc)}){_damaged(is_zarr)}"
        ) from exc
    try:
        return _read_opened(root, path, is_zarr, rows, dask)
    except BaseException:
        if not is_zarr:
            root.close()  # a refused file is not left open
        raise


def _read_opened(root, path: str, is_zarr: bool, rows, dask: bool):
    import anndata
    from anndata.io import read_elem

    try:
        has_matrix = "X" in root
    except Exception as exc:
        raise DamagedStore(f"{path}: its elements cannot be listed ({one_line(exc)}){_damaged(is_zarr)}") from exc
    if not has_matrix:
        raise UnsupportedDataset(
            f"{path} holds no matrix X, which the tools read the expression from. Open a dataset written with its "
            "matrix (adata.X set when it was written)."
        )

    def element(key, reader):
        try:
            return reader(root[key])
        except Exception as exc:
            raise DamagedStore(f"{path}: {key} cannot be read ({one_line(exc)}){_damaged(is_zarr)}") from exc

    def each(key, reader):
        if key not in root:
            return {}
        return {k: element(f"{key}/{k}", reader) for k in element(key, lambda g: list(g.keys()))}

    if is_zarr:
        try:
            _refuse_missing_chunks(root, path)
            _refuse_damaged_chunks(root, path)
        except DamagedStore:
            raise
        except Exception as exc:
            raise DamagedStore(
                f"{path}: its matrices' chunks cannot be listed ({one_line(exc)}){_damaged(True)}"
            ) from exc
    _refuse_inconsistent_matrices(root, path, is_zarr)
    _refuse_unlike_lengths(root, path, is_zarr)
    on_disk = functools.partial(_on_disk, chunk_rows=rows)
    obs = element("obs", _read_frame)
    var = element("var", read_elem)
    _refuse_shape_unlike_annotations(root["X"], obs, var, path, is_zarr)
    arrow_names = arrow_text(obs.index) is not None
    # names read as Arrow text are text, and _check_names counts their repeats on them
    with anndata_name_checks(obs.index, count_repeats=not arrow_names):
        adata = anndata.AnnData(
            X=element("X", on_disk),
            obs=obs,
            var=var,
            uns=element("uns", read_elem) if "uns" in root else {},
            obsm=each("obsm", lambda e: _obsm_entry(e, rows)),
            layers=each("layers", on_disk),
            obsp=each("obsp", read_elem),
            varm=each("varm", read_elem),
            varp=each("varp", read_elem),
        )
    if arrow_names:
        _check_names(adata)
    reopen = f"lumora.read({path!r}{', dask=True' if dask else ''})"
    ident = element("X", lambda _: identify(root, path, reopen=reopen, by_path=dask))
    remember(adata, ident)
    # The names and labels are read a slice at a time; glibc's allocator keeps the pages of each freed
    # slice between the arrays that stay, about 10 bytes a cell, unless asked to return them.
    return_freed_memory()
    return adata


def _damaged(is_zarr: bool) -> str:
    what = "store" if is_zarr else "file"
    return f": the {what} is damaged or was not completely written. Write it again from its source."


def _matrix_shape(elem) -> tuple | None:
    """The shape a matrix element declares: a sparse matrix's ``shape`` attribute, a dense array's own."""
    if _is_sparse_group(elem):
        shape = elem.attrs.get("shape")
        return tuple(int(n) for n in shape) if shape is not None and len(shape) == 2 else None
    shape = getattr(elem, "shape", None)
    return tuple(int(n) for n in shape) if shape is not None else None


def _sparse_problem(elem) -> str | None:
    """What makes a sparse matrix element unreadable as declared, or None.

    Anndata would open such an element and fail at a read, or read other values.
    """
    shape = _matrix_shape(elem)
    if shape is None:
        return "has no shape of two numbers"
    if not all(part in elem for part in ("data", "indices", "indptr")):
        return "lacks " + " and ".join(p for p in ("data", "indices", "indptr") if p not in elem)
    data, indices, indptr = elem["data"], elem["indices"], elem["indptr"]
    major, minor = (0, 1) if elem.attrs.get("encoding-type") == "csr_matrix" else (1, 0)
    for part, array in (("indices", indices), ("indptr", indptr)):
        if np.dtype(array.dtype).kind not in "iu" or len(array.shape) != 1:
            return f"/{part} is stored as {array.dtype} {tuple(array.shape)}, not as a row of integers"
    if int(np.iinfo(indices.dtype).max) < shape[minor] - 1:
        return f"/indices is stored as {indices.dtype}, which cannot number its {shape[minor]} {_AXES[minor]}"
    if int(indptr.shape[0]) != shape[major] + 1:
        return f"/indptr holds {indptr.shape[0]} row pointers for its {shape[major]} {_AXES[major]}"
    if tuple(data.shape) != tuple(indices.shape):
        return f"/data holds {data.shape[0] if data.shape else 0} values and /indices {indices.shape[0]} positions"
    return None


_AXES = ("rows", "columns")


def _refuse_inconsistent_matrices(root, path: str, is_zarr: bool) -> None:
    """Refuse a sparse matrix whose parts disagree with one another or with its shape, naming it."""
    names = ["X"] + [f"{group}/{k}" for group in ("layers", "obsm") if group in root for k in root[group].keys()]
    for name in names:
        try:
            elem = root[name]
            problem = _sparse_problem(elem) if _is_sparse_group(elem) else None
        except Exception as exc:
            raise DamagedStore(f"{path}: {name} cannot be read ({one_line(exc)}){_damaged(is_zarr)}") from exc
        if problem is not None:
            sep = "" if problem.startswith("/") else " "
            raise DamagedStore(f"{path}: {name}{sep}{problem}{_damaged(is_zarr)}")


def _lengths(group, name: str):
    """``(name, length)`` of each array of a data frame element.

    The arrays are its columns, a categorical's codes and a nullable column's values and mask (not a
    categorical's categories, of any number).
    """
    for key in group.keys():
        elem = group[key]
        if hasattr(elem, "shape"):
            yield f"{name}/{key}", int(elem.shape[0]) if elem.shape else 0
        elif elem.attrs.get("encoding-type", "") == "categorical":
            if "codes" in elem:
                yield f"{name}/{key}/codes", int(elem["codes"].shape[0])
        else:
            for part in ("values", "mask"):
                if part in elem and hasattr(elem[part], "shape"):
                    yield f"{name}/{key}/{part}", int(elem[part].shape[0])


def _refuse_unlike_lengths(root, path: str, is_zarr: bool) -> None:
    """Refuse a column of ``.obs`` or ``.var``, or an ``.obsm`` array, whose length is not the number of names.

    anndata would read all of it (a damaged shape may claim 10**12 values) before refusing it without the store's
    name.
    """
    counts = {}
    for frame in ("obs", "var"):
        if frame not in root:
            continue
        group = root[frame]
        index = group.attrs.get("_index")
        names = _text_values(group[index], frame, "") if index is not None and index in group else []
        if not names:
            continue
        n = counts[frame] = int(names[0][1].shape[0])
        for name, length in _lengths(group, frame):
            if length != n:
                raise DamagedStore(
                    f"{path}: {name} holds {length} values for the {n} names of .{frame}{_damaged(is_zarr)}"
                )
    if "obs" in counts and "obsm" in root:
        for key in root["obsm"].keys():
            shape = _matrix_shape(root["obsm"][key])
            if shape and shape[0] != counts["obs"]:
                raise DamagedStore(
                    f"{path}: obsm/{key} has {shape[0]} rows for the {counts['obs']} cells of .obs{_damaged(is_zarr)}"
                )


def _refuse_shape_unlike_annotations(X, obs, var, path: str, is_zarr: bool) -> None:
    shape = _matrix_shape(X)
    if shape is None or len(shape) != 2:
        raise DamagedStore(f"{path}: X declares no shape of two numbers{_damaged(is_zarr)}")
    if shape != (len(obs), len(var)):
        raise DamagedStore(
            f"{path}: X is {shape[0]} × {shape[1]} by its shape, where .obs has {len(obs)} cells and .var "
            f"{len(var)} genes{_damaged(is_zarr)}"
        )


def _is_sparse_group(elem) -> bool:
    return elem.attrs.get("encoding-type", "") in ("csr_matrix", "csc_matrix")


def _chunk_keys_stored(folder: str) -> set:
    """The chunk (or shard) keys stored under ``folder``, the array's directory, relative to it."""
    stored = set()
    for here, _, files in os.walk(folder):
        rel = os.path.relpath(here, folder)
        for name in files:
            stored.add(name if rel == "." else f"{rel}/{name}".replace(os.sep, "/"))
    return stored


def _grid(array) -> tuple:
    """The number of chunks (of shards, when sharded: a shard is one file) along each axis."""
    outer = getattr(array, "shards", None) or array.chunks
    return tuple(-(-int(n) // max(1, int(c))) for n, c in zip(array.shape, outer, strict=False))


def _stored_chunks(array, folder: str) -> dict:
    """``{position: key}``: the positions in the grid of chunks of the chunk files ``folder`` holds, and their keys.

    Read from the file names, never by going over the grid: its size is what the metadata claims, which may be
    far more than the store holds (10**12 chunks of one value), and a store's files are what was written.
    """
    meta = array.metadata
    grid = _grid(array)
    found = {}
    for key in _chunk_keys_stored(folder):
        position = tuple(int(d) for d in re.findall(r"\d+", key))
        if len(position) != len(grid) or any(p >= g for p, g in zip(position, grid, strict=True)):
            continue
        if meta.encode_chunk_key(position) == key:
            found[position] = key
    return found


def _stored_positions(array, folder: str) -> set:
    """The positions in the grid of chunks of the chunk files ``folder`` holds (:func:`_stored_chunks`)."""
    return set(_stored_chunks(array, folder))


def _missing(array, folder: str, *, leading_allowed: bool = False, all_allowed: bool = False):
    """``(count, first)``: how many chunks of ``array`` its directory lacks and the key of the first, or ``(0, None)``.

    ``leading_allowed``: the chunks before the first stored one may be left out (row pointers of empty rows);
    ``all_allowed``: so may every one.
    """
    grid = _grid(array)
    total = int(np.prod(grid, dtype=object))
    found = _stored_positions(array, folder)
    if not found:
        return (0, None) if (all_allowed or total == 0) else (total, array.metadata.encode_chunk_key((0,) * len(grid)))
    start = min(found)[0] if leading_allowed and len(grid) == 1 else 0
    count = total - start - len(found) if leading_allowed and len(grid) == 1 else total - len(found)
    if count <= 0:
        return 0, None
    # the first gap lies within the first len(found) + 1 positions from the start
    # (itertools.product would hold the whole first axis, which may be the claimed 10**12)
    positions = ((i, *rest) for i in range(start, grid[0]) for rest in itertools.product(*map(range, grid[1:])))
    first = next(p for p in itertools.islice(positions, len(found) + 1) if p not in found)
    return count, array.metadata.encode_chunk_key(first)


def _refuse(path: str, name: str, count: int, total: int, first: str, reads_as: str) -> None:
    raise DamagedStore(
        f"{path}: {name} lacks {count} of its {total} chunks (the first: {name}/{first}), which would read as "
        f"{reads_as}: the store is incomplete. Copy or write it again from its source."
    )


def _total(array) -> int:
    return int(np.prod(_grid(array), dtype=object))


#: Embeddings of cells: a block of cells at exactly zero in every coordinate is no embedding's, so a chunk of one
#: that is not stored is lost, not left out as zeros.
_EMBEDDINGS = ("X_umap", "X_tsne", "X_pca", "X_draw_graph", "X_diffmap", "X_phate", "X_mde", "X_scvi", "X_harmony")


def _text_values(elem, name: str, reads_as: str) -> list:
    """``[(name, array, reads_as)]`` for the array holding the text of ``elem``.

    That is the element itself, or the values of anndata's "nullable-string-array" (pandas 3's text), whose
    mask may hold nothing but its fill value.
    """
    if hasattr(elem, "shape"):
        return [(name, elem, reads_as)]
    nullable = elem.attrs.get("encoding-type", "") == "nullable-string-array" and "values" in elem
    if nullable and hasattr(elem["values"], "shape"):
        return [(f"{name}/values", elem["values"], reads_as)]
    return []


def _arrays_to_check(root) -> list:
    """``(name, array, reads_as)`` for each array whose chunks cannot be left out by its writer.

    zarr leaves out a chunk holding its fill value only, and these never hold a whole chunk of it.
    """
    out = []
    for frame in ("obs", "var"):
        if frame not in root:
            continue
        group = root[frame]
        index = group.attrs.get("_index")
        if index is not None and index in group:
            out.extend(_text_values(group[index], f"{frame}/{index}", "empty names"))  # names are distinct
        for column in group.keys():
            elem = group[column]
            if elem.attrs.get("encoding-type", "") == "categorical" and "categories" in elem:
                out.extend(_text_values(elem["categories"], f"{frame}/{column}/categories", "empty labels"))
    if "obsm" in root:
        for key in root["obsm"].keys():
            elem = root["obsm"][key]
            embedding = any(key == e or key.startswith(e + "_") for e in _EMBEDDINGS)
            if embedding and hasattr(elem, "dtype") and np.dtype(elem.dtype).kind == "f":
                out.append((f"obsm/{key}", elem, "zeros"))
    return out


def _refuse_missing_chunks(root, path: str) -> None:
    """Refuse a zarr store whose sparse matrices, names, labels or embeddings lack chunks.

    zarr reads a chunk that is not there as its fill value, and its writer
    leaves out chunks that hold nothing but that value, so a missing chunk
    is damage only where it cannot be all that value: any chunk of a sparse
    matrix's stored values and column indices, and a chunk of its row
    pointers after a stored one (row pointers only grow), or every one of
    them where the matrix holds values; any chunk of the cell or gene names,
    of a categorical column's categories (distinct, so never a chunk of
    empty ones) and of an embedding (cells at exactly 0 in every
    coordinate).  A dense matrix's zero blocks, and a chunk of a column's
    codes whose cells all hold its first category, are left out
    legitimately, so a lost one of these cannot be told from them.
    The check lists the directories of the arrays; it reads no chunk, and
    its cost follows the files stored, not the chunks the metadata claims.
    """
    names = ["X"] + [f"{group}/{k}" for group in ("layers", "obsm") if group in root for k in root[group].keys()]
    for name in names:
        elem = root[name]
        if not _is_sparse_group(elem):
            continue
        for part in ("data", "indices", "indptr"):
            if part not in elem:
                continue
            array = elem[part]
            folder = os.path.join(path, *name.split("/"), part)
            if part == "indptr":
                empty = "data" in elem and elem["data"].shape[0] == 0
                count, first = _missing(array, folder, leading_allowed=True, all_allowed=empty)
            else:
                count, first = _missing(array, folder)
            if count:
                _refuse(path, f"{name}/{part}", count, _total(array), first, "zeros")
    for name, array, reads_as in _arrays_to_check(root):
        count, first = _missing(array, os.path.join(path, *name.split("/")))
        if count:
            _refuse(path, name, count, _total(array), first, reads_as)


#: The groups read into memory when a dataset is opened; the matrices (X, layers) are read a chunk at a time later.
_READ_AT_OPENING = ("obs", "var", "obsm", "obsp", "varm", "varp", "uns")


def _written_by_blosc(array) -> bool:
    """Whether each chunk file of ``array`` is as blosc wrote it: blosc is its last codec, and it is not sharded."""
    if getattr(array, "shards", None):
        return False
    meta = array.metadata
    last = meta.compressor if meta.zarr_format == 2 else (meta.codecs[-1] if meta.codecs else None)
    return getattr(last, "codec_id", None) == "blosc" or type(last).__name__ == "BloscCodec"


def _blosc_header_problem(file: str) -> str | None:
    """What in a blosc chunk's header contradicts its file, or None.

    The header's last field is the size of the whole compressed chunk, header included. numcodecs decodes a chunk
    by that size without knowing its buffer's, so where garbage claims more it reads past the end, and a damaged
    chunk crashes the process about once in fifty where it would raise an error.
    """
    size = os.path.getsize(file)
    with open(file, "rb") as f:
        header = f.read(16)
    if len(header) < 16:
        return f"{size} bytes, fewer than a blosc header's 16"
    claimed = int.from_bytes(header[12:16], "little")
    return None if claimed == size else f"{size} bytes where its blosc header gives {claimed}"


def _refuse_damaged_chunks(root, path: str) -> None:
    """Refuse a zarr store whose blosc chunks read at opening have headers their files contradict.

    It reads each such chunk's 16-byte header, before anything decodes it (:func:`_blosc_header_problem`).
    """
    for group in _READ_AT_OPENING:
        if group not in root or hasattr(root[group], "shape"):
            continue
        for name, array in root[group].members(max_depth=None):
            if not hasattr(array, "shape") or not _written_by_blosc(array):
                continue
            folder = os.path.join(path, group, *name.split("/"))
            for key in _stored_chunks(array, folder).values():
                problem = _blosc_header_problem(os.path.join(folder, *key.split("/")))
                if problem:
                    raise DamagedStore(
                        f"{path}: {group} cannot be read (chunk {group}/{name}/{key} holds {problem}){_damaged(True)}"
                    )


def _is_lazy_frame(frame) -> bool:
    return frame is not None and hasattr(frame, "to_memory") and type(frame).__name__ == "Dataset2D"


def is_lazy(adata) -> bool:
    """True for a dataset from ``anndata.experimental.read_lazy`` (its ``.obs`` is a lazy frame)."""
    return _is_lazy_frame(getattr(adata, "obs", None))


def _frame_as_read(frame):
    """A table with its text columns as ``anndata.read_h5ad`` gives them.

    On pandas 3 a lazy read gives text columns the ``pd.NA`` marker where
    ``read_h5ad`` gives pandas' default text type (``NaN`` marker); answers
    then differ in their dtypes only.  Earlier pandas read both alike.
    """
    import pandas as pd

    if int(pd.__version__.split(".")[0]) < 3 or not isinstance(frame, pd.DataFrame):
        return frame
    for column, dtype in frame.dtypes.items():
        if isinstance(dtype, pd.StringDtype) and dtype.na_value is pd.NA:
            frame[column] = frame[column].astype(pd.StringDtype(dtype.storage, na_value=np.nan))
    return frame


def _is_dask_array(value) -> bool:
    return hasattr(value, "compute") and hasattr(value, "dask")


def _small_dense(value) -> bool:
    """A dense dask array small enough to read (X_umap, X_pca of a small dataset).

    Sparse per-cell matrices (X_cnv) and large arrays stay lazy.
    """
    dense = not hasattr(getattr(value, "_meta", None), "tocsr")
    return _is_dask_array(value) and dense and _small(value.shape, value.dtype)


def _read_together(tree):
    """Every lazy frame and dask array in ``tree`` (mappings nested in mappings) read, in one dask computation.

    A lazily read dataset keeps each column of each table as an array of its
    own; reading them one by one costs one dask computation each (about a
    thousand for the stored results of a prepared dataset, and as many tasks
    as the file has chunks for an embedding), which took longer than most
    tools' own work.  One computation reads them all at once.
    """
    import dask

    lazy = []

    def collect(value):
        if isinstance(value, dict):
            for v in value.values():
                collect(v)
        elif _is_lazy_frame(value):
            lazy.append(value.ds)
        elif _is_dask_array(value):
            lazy.append(value)

    collect(tree)
    read = iter(dask.compute(*lazy)) if lazy else iter(())

    def rebuild(value):
        if isinstance(value, dict):
            return {k: rebuild(v) for k, v in value.items()}
        if _is_lazy_frame(value):
            return _frame_as_read(type(value)(next(read)).to_memory())
        if _is_dask_array(value):
            return next(read)
        return _frame_as_read(value)

    return rebuild(tree)


def _dense_in_memory(value):
    return value if hasattr(value, "tocsr") else np.asarray(value)


def with_annotations_in_memory(adata):
    """A lazily read dataset with its annotations read into memory and its matrices left lazy.

    ``.obs``, ``.var``, ``.uns``, ``.obsp``, ``.varm``, ``.varp`` and the
    small ``.obsm`` arrays are read (they are small: a column or a table per
    cell at most); ``.X``, the layers and the large ``.obsm`` arrays stay dask
    arrays, read chunk by chunk when a tool needs them.  Any other dataset is
    returned as it is.
    """
    if not is_lazy(adata):
        return adata
    import anndata

    small = {k: v for k, v in adata.obsm.items() if _is_lazy_frame(v) or _small_dense(v)}
    read = _read_together(
        {
            "obs": adata.obs,
            "var": adata.var,
            "uns": dict(adata.uns),
            "obsm": small,
            "obsp": dict(adata.obsp.items()),
            "varm": dict(adata.varm.items()),
            "varp": dict(adata.varp.items()),
        }
    )
    obsm = {
        k: (v if k not in small else read["obsm"][k] if _is_lazy_frame(v) else _dense_in_memory(read["obsm"][k]))
        for k, v in adata.obsm.items()
    }
    return anndata.AnnData(
        X=adata.X,
        obs=read["obs"],
        var=read["var"],
        uns=read["uns"],
        obsm=obsm,
        layers=dict(adata.layers.items()),
        obsp=read["obsp"],
        varm=read["varm"],
        varp=read["varp"],
    )
