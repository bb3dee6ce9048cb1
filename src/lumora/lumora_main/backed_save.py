"""Saving a dataset opened in backed mode without reading its matrix into memory.

Backed mode keeps only ``.X`` (and ``.raw``) on disk, unchanged since the file
was opened; everything the assistant changes (``.uns``, ``.obs``, cached
embeddings) is in memory.  So the file is copied byte for byte, a stream that
never holds the matrix, and the in-memory parts replace their stored versions
in the copy.  The copy is taken through the handle the dataset was opened
with: the path may by now name another file (replaced while open, or a
relative path after a change of folder), whose matrix would otherwise be
saved under this dataset's annotations.
"""

from __future__ import annotations

import os
import shutil

import numpy as np
import scipy.sparse as sp

from lumora._chunks import _chunk_rows, stored_values, take_rows

__all__ = ["write_backed", "refuse_writing_over_the_open_file"]

try:
    from anndata import io as _anndata_io
except ImportError:  # anndata before 0.11
    from anndata import experimental as _anndata_io

_COPY_BYTES = 16 << 20


class BackedFileChanged(OSError):
    """The file a backed dataset was opened from cannot be read as it was opened."""


def _open_file(adata):
    """The h5py file the backed dataset reads its matrix from; refused when it is closed."""
    manager = adata.file
    if not manager.is_open:
        # anndata would reopen it by its path, which may by now name another file.
        raise BackedFileChanged(
            f"The file this backed dataset was opened from ({adata.filename}) has been closed, so the matrix "
            "saved could be another file's. Open the dataset again (anndata.read_h5ad(path, backed='r')), "
            "or load it into memory (adata.to_memory()), then save."
        )
    return manager._file


def _handle(h5file):
    """The operating-system descriptor of the open file, or None (another HDF5 driver)."""
    try:
        fd = h5file.id.get_vfd_handle()
    except Exception:  # a driver without a plain descriptor
        return None
    return fd if isinstance(fd, int) and fd >= 0 and hasattr(os, "pread") else None


def _stored_shape(node) -> tuple:
    """The shape of a matrix as stored, read from its attributes (a sparse group) or the dataset."""
    if "shape" in node.attrs:
        return tuple(int(n) for n in node.attrs["shape"])
    return tuple(int(n) for n in node.shape)


def _parent(adata):
    return adata._adata_ref if adata.is_view else adata


def _refuse_mismatch(where: str, stored: tuple, expected: tuple, filename) -> None:
    if stored != expected:
        raise BackedFileChanged(
            f"The matrix {where} holds {stored[0]} x {stored[1]} values, but the dataset has {expected[0]} cells x "
            f"{expected[1]} genes: the file ({filename}) is not the one this dataset was opened from. Nothing was "
            "saved. Open the dataset again from its file, or load it into memory (adata.to_memory()), then save."
        )


def _copy_through(h5file, path: str) -> None:
    """Copy the open file byte for byte into ``path``, reading through its own descriptor."""
    h5file.flush()  # a dataset opened for writing may hold changes not yet on disk
    fd = _handle(h5file)
    if fd is None:
        shutil.copyfile(h5file.filename, path)
        return
    size, offset = os.fstat(fd).st_size, 0
    with open(path, "wb") as out:
        while offset < size:
            # pread leaves the descriptor's position to HDF5, which shares it
            block = os.pread(fd, min(_COPY_BYTES, size - offset), offset)
            if not block:
                break
            out.write(block)
            offset += len(block)
    if offset != size:
        raise BackedFileChanged(
            f"The file this dataset was opened from ({h5file.filename}) shrank while it was "
            "being copied; nothing was saved."
        )


def refuse_writing_over_the_open_file(adata, target: str) -> None:
    """Refuse to copy a backed dataset's file over itself (a folder that takes no new file forces writing in place)."""
    fd = _handle(_open_file(_parent(adata)))
    if fd is None or not os.path.exists(target):
        return
    opened, there = os.fstat(fd), os.stat(target)
    if (opened.st_dev, opened.st_ino) == (there.st_dev, there.st_ino):
        raise PermissionError(
            f"{target} is the file this backed dataset reads its matrix from, and its folder does not let a new "
            "file be made beside it, so it cannot be replaced safely. Save to another file, or load the dataset "
            "into memory (adata.to_memory()) first."
        )


def _view_positions(adata):
    parent = adata._adata_ref
    rows = np.arange(parent.n_obs)[adata._oidx]
    cols = np.arange(parent.n_vars)[adata._vidx]
    return rows, (None if cols.size == parent.n_vars and np.array_equal(cols, np.arange(parent.n_vars)) else cols)


# The most stored values 32-bit row pointers can count, as anndata checks them on append.
_INT32_VALUES = np.iinfo(np.int32).max - 1


def _write_rows(f, key: str, source, rows, cols) -> None:
    """Replace ``f[key]`` by the rows ``rows`` (columns ``cols``) of the backed matrix ``source``, chunk by chunk."""
    n_cols = source.shape[1] if cols is None else cols.size
    step = _chunk_rows(source)
    del f[key]
    sparse = getattr(source, "format", None) in ("csr", "csc")
    if not sparse:
        out = f.create_dataset(key, shape=(rows.size, n_cols), dtype=source.dtype)
        out.attrs["encoding-type"], out.attrs["encoding-version"] = "array", "0.2.0"
    for k in range(0, rows.size, step) if rows.size else [0]:
        block = take_rows(source, rows[k : k + step], columns=cols)
        if not sparse:
            out[k : k + block.shape[0]] = block
        elif k == 0:
            # no rows at all come back dense; the stored matrix stays sparse
            first = sp.csr_matrix(block)
            if (stored_values(source) or 0) > _INT32_VALUES:
                # anndata appends only within the pointers' width as first written: past 2**31 - 1 stored values
                # a 32-bit start would fail half way through the save
                first.indptr = first.indptr.astype(np.int64)
            _anndata_io.write_elem(f, key, first)
        else:
            _anndata_io.sparse_dataset(f[key]).append(block)


def write_backed(adata, path: str) -> None:
    """Write a dataset opened in backed mode (or a view of one) to ``path`` without holding its matrix.

    The file the dataset was opened from is copied through its open handle;
    a view's rows (and columns) replace the whole matrix in the copy, read
    chunk by chunk.  Before and after the copy, the matrix's shape is
    checked against the dataset's, so a file that is not this dataset's is
    refused (``OSError`` naming the cause) instead of saved.
    """
    parent = _parent(adata)
    h5file = _open_file(parent)
    _refuse_mismatch(
        "of the file this dataset was opened from", _stored_shape(h5file["X"]), parent.shape, parent.filename
    )
    if not adata.is_view:
        adata.strings_to_categoricals()  # as anndata's own write does
    _copy_through(h5file, path)

    def stored(mapping):
        # newer anndata lists the matrix itself among the layers under the key None; it stays on disk
        return {k: v for k, v in mapping.items() if isinstance(k, str)}

    parts = {
        "obs": adata.obs,
        "var": adata.var,
        "uns": dict(adata.uns),
        "obsm": stored(adata.obsm),
        "varm": stored(adata.varm),
        "obsp": stored(adata.obsp),
        "varp": stored(adata.varp),
        "layers": stored(adata.layers),
    }
    import h5py

    with h5py.File(path, "r+") as f:
        if adata.is_view:
            rows, cols = _view_positions(adata)
            _write_rows(f, "X", parent.X, rows, cols)
            if "raw" in f and "X" in f["raw"]:
                _write_rows(f["raw"], "X", parent.raw.X, rows, None)
        for key, value in parts.items():
            if key in f:
                del f[key]
            _anndata_io.write_elem(f, key, value)
        _refuse_mismatch("written", _stored_shape(f["X"]), adata.shape, path)
