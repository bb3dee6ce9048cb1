"""What identifies a dataset's stored matrix, recorded when it is opened, and the check that it still does.

A dataset whose matrix stays on disk is read long after it was opened.  In
the meantime its file may be written over in place (anndata's own writer
truncates and rewrites the same file, which HDF5 lets happen when its file
locking is off, as it often is on cluster file systems), or its zarr store
rewritten, deleted or left with chunks missing.  Read through the old handle
or path, such a matrix gives another dataset's values, or zarr's fill value
(zeros) where a chunk is gone, with no error.  So at opening a record is kept
of what identifies the matrix: the size and modification time of the file
(of each directory and each chunk file of a zarr matrix) and a checksum of
the first and last blocks of its arrays; a tool and a save compare the record
with the disk first and refuse, naming the cause, when they differ.  The
check costs a stat (for zarr, a listing of the matrix's directories and a
stat per chunk file) and four small reads, never the matrix.

An ``.h5ad`` read through the descriptor it was opened with (anndata's
backed mode, :func:`lumora.read` without dask) is checked through that
descriptor: a file replaced under its name since then is not the one read,
and is no change to this dataset.  Read by its path (dask tasks open the
file themselves), the path is what must still name the file opened.
"""

from __future__ import annotations

import datetime
import hashlib
import os
import weakref
from dataclasses import dataclass, field

import numpy as np

__all__ = [
    "StoreChanged",
    "DamagedStore",
    "Identity",
    "identify",
    "remember",
    "identity_of",
    "check_unchanged",
    "adopt_saved",
    "one_line",
]

# Elements of each array read for the checksum, at its start and at its end.
_DIGEST_ITEMS = 4096


class StoreChanged(OSError):
    """The file or store a dataset was opened from is no longer the one opened."""


class DamagedStore(OSError):
    """A file or store that cannot be read as a dataset: damaged, incomplete or truncated."""


@dataclass
class Identity:
    """What identified a dataset's stored matrix when it was opened."""

    path: str
    reopen: str  # the call that opens the file again, for the message
    zarr: bool
    fd: int | None  # read through this descriptor (h5py), else by path
    handle: object = None  # the open h5py file behind ``fd``
    stamps: dict = field(default_factory=dict)
    digest: dict = field(default_factory=dict)


def one_line(exc: BaseException) -> str:
    """The innermost cause of ``exc`` as ``Type: message`` on one line.

    anndata wraps a storage library's error in its own, over several lines;
    the storage library's is the one that says what is wrong.
    """
    inner = exc
    while inner.__cause__ is not None or (inner.__context__ is not None and not inner.__suppress_context__):
        inner = inner.__cause__ if inner.__cause__ is not None else inner.__context__
    text = " ".join(str(inner).split()) or "no message"
    return f"{type(inner).__name__}: {text}"


def _when(ns: int) -> str:
    moment = datetime.datetime.fromtimestamp(ns // 10**9)
    return f"{moment:%Y-%m-%d %H:%M:%S}.{ns % 10**9:09d}"


# ---------------------------------------------------------------------------
# stamps: what the file system says of the file or store
# ---------------------------------------------------------------------------


def _file_stamp(st, by_path: bool) -> tuple:
    # Through a descriptor the inode is the one opened by construction; by path it is what must not change.
    inode = (st.st_dev, st.st_ino) if by_path else ()
    return (*inode, st.st_size, st.st_mtime_ns)


def _zarr_stamps(path: str) -> dict:
    """``{element: stamp}`` for every directory and file of the store's matrix ``X``.

    A directory's stamp is its modification time (removing, adding or renaming a chunk, and anndata's
    clearing of a store it rewrites, change it); a chunk file's is its size and modification time (a chunk
    written over in place, which leaves its directory as it was).  A stat per file, cheap next to reading
    the file.  The rest of the store may change (annotations written back) without changing the matrix.
    """
    out = {}
    pending = ["X"]
    while pending:
        rel = pending.pop()
        try:
            out[rel] = (os.stat(os.path.join(path, rel)).st_mtime_ns,)
            entries = list(os.scandir(os.path.join(path, rel)))
        except (FileNotFoundError, NotADirectoryError):
            out[rel] = None
            continue
        for entry in entries:
            name = f"{rel}/{entry.name}"
            try:
                if entry.is_dir(follow_symlinks=False):
                    pending.append(name)
                else:
                    st = entry.stat()
                    out[name] = (st.st_size, st.st_mtime_ns)
            except FileNotFoundError:  # removed while listed: the directory's time tells it
                continue
    return out


def _stamps(ident: Identity) -> dict:
    """``{element: stamp}``, None for an element no longer there."""
    if ident.zarr:
        return _zarr_stamps(ident.path)
    try:
        st = os.fstat(ident.fd) if ident.fd is not None else os.stat(ident.path)
    except (FileNotFoundError, OSError):
        return {"": None}
    return {"": _file_stamp(st, ident.fd is None)}


# ---------------------------------------------------------------------------
# the checksum of the first and last blocks of the matrix's arrays
# ---------------------------------------------------------------------------


def _ends(array) -> bytes:
    n = int(array.shape[0]) if array.shape else 0
    if array.ndim == 1:
        head, tail = array[: min(n, _DIGEST_ITEMS)], array[max(0, n - _DIGEST_ITEMS) :]
    else:
        rows = max(1, _DIGEST_ITEMS // max(1, int(np.prod(array.shape[1:]))))
        head, tail = array[: min(n, rows)], array[max(0, n - rows) :]
    h = hashlib.blake2b(digest_size=16)
    h.update(repr(tuple(array.shape)).encode())
    h.update(np.ascontiguousarray(head).tobytes())
    h.update(np.ascontiguousarray(tail).tobytes())
    return h.digest()


def _matrix_digest(X) -> dict:
    """``{element: checksum}`` of the matrix ``X`` (a group of a sparse matrix, or a dense array)."""
    if hasattr(X, "keys"):  # a sparse matrix: its shape, and the ends of the arrays that place and hold its values
        out = {"X": repr(tuple(int(n) for n in X.attrs.get("shape", ()))).encode()}
        for name in ("indptr", "data"):
            if name in X:
                out[f"X/{name}"] = _ends(X[name])
        return out
    return {"X": _ends(X)}


def _digest(ident: Identity) -> dict:
    if ident.handle is not None:
        return _matrix_digest(ident.handle["X"])
    if ident.zarr:
        import zarr

        return _matrix_digest(zarr.open_group(ident.path, mode="r")["X"])
    import h5py

    with h5py.File(ident.path, "r") as f:
        return _matrix_digest(f["X"])


def _descriptor(h5file) -> int | None:
    try:
        fd = h5file.id.get_vfd_handle()
    except Exception:  # noqa: BLE001  (None)
        return None
    return fd if isinstance(fd, int) and fd >= 0 else None


def identify(root, path: str, *, reopen: str, by_path: bool = False) -> Identity:
    """The record of the matrix ``root["X"]`` of the file or store at ``path``, opened as ``root``.

    ``by_path``: the matrix is read by opening ``path`` again (dask tasks),
    not through ``root``'s descriptor.
    """
    is_zarr = os.path.isdir(path)
    fd = None if is_zarr or by_path else _descriptor(root)
    ident = Identity(path=path, reopen=reopen, zarr=is_zarr, fd=fd, handle=None if fd is None else root)
    ident.stamps = _stamps(ident)
    ident.digest = _matrix_digest(root["X"]) if fd is not None or is_zarr else _digest(ident)
    return ident


def adopt_saved(adata, target: str) -> None:
    """After the dataset was saved over the very file it reads by path, take that file as the one opened.

    The save copied this dataset's matrix into it, so its values are the
    ones opened, but it is another file under the name.  A dataset read
    through its descriptor keeps reading the file it opened, and needs no
    new record.
    """
    ident = identity_of(adata)
    if ident is None or ident.fd is not None or ident.zarr or os.path.realpath(ident.path) != target:
        return
    remember(_base(adata), identify(None, ident.path, reopen=ident.reopen, by_path=True))


# ---------------------------------------------------------------------------
# datasets and their records
# ---------------------------------------------------------------------------

# Kept by the dataset's id and dropped with the dataset: AnnData refuses ==, which a weak-keyed map needs.
_RECORDS: dict = {}


def remember(adata, ident: Identity) -> None:
    """Keep ``ident`` as the record of ``adata``'s matrix for as long as ``adata`` lives."""
    key = id(adata)
    _RECORDS[key] = ident
    weakref.finalize(adata, _RECORDS.pop, key, None)


def _base(adata):
    return adata._adata_ref if getattr(adata, "is_view", False) else adata


def identity_of(adata) -> Identity | None:
    """The record of ``adata``'s stored matrix, or None for a dataset lumora did not see opened.

    A dataset opened in anndata's backed mode is recorded the first time it is
    given here (when the assistant takes it, or a tool), the earliest lumora
    sees it.
    """
    base = _base(adata)
    ident = _RECORDS.get(id(base))
    if ident is not None:
        return ident
    manager = getattr(base, "file", None) if getattr(base, "isbacked", False) else None
    if manager is None or not manager.is_open or "X" not in manager._file:
        return None
    path = os.fspath(base.filename)
    ident = identify(manager._file, path, reopen=f"anndata.read_h5ad({path!r}, backed='r')")
    remember(base, ident)
    return ident


def _cause(element: str, before, after, zarr: bool) -> str:
    kind = "file" if before is not None and len(before) == 2 else "directory"
    name = "its" if not element else f"the {element} {kind}'s" if zarr else element
    if after is None:
        return "it is no longer there" if not element else f"{element} is no longer there"
    if before is None:
        return f"{element} was added"
    if len(before) != len(after):
        return f"{element} was replaced"
    if len(before) == 4 and before[:2] != after[:2]:
        return "another file has taken its name"
    if before[-2:-1] != after[-2:-1]:
        return f"{name} size went from {before[-2]} to {after[-2]} bytes"
    return f"{name} modification time went from {_when(before[-1])} to {_when(after[-1])}"


def check_unchanged(adata, *, doing: str = "read") -> None:
    """Refuse (:class:`StoreChanged`, naming the cause) a dataset whose stored matrix changed since opening.

    ``doing`` completes "nothing was ...": what the refusal left undone
    ("read", "saved").  Datasets in memory, and those whose opening lumora
    did not see, pass.
    """
    ident = identity_of(adata)
    if ident is None:
        return
    if ident.handle is not None and not ident.handle:
        # A closed descriptor may by now be another file's.  anndata's backed mode (and its save) refuses a
        # closed file with its own remedy; a file lumora opened is closed only by hand.
        if ident.reopen.startswith("lumora.read"):
            raise StoreChanged(
                f"{ident.path} was closed after it was opened, so its matrix X can no longer be "
                f"read; nothing was {doing}. Open it again: {ident.reopen}"
            )
        return
    cause = None if os.path.exists(ident.path) or ident.fd is not None else "it is no longer there"
    now = _stamps(ident) if cause is None else {}
    for element in sorted(set(ident.stamps) | set(now), key=lambda e: (e.count("/"), e)):
        before, after = ident.stamps.get(element), now.get(element)
        if cause is None and before != after:
            cause = _cause(element, before, after, ident.zarr)
            break
    if cause is None:
        try:
            digest = _digest(ident)
        except Exception as exc:  # noqa: BLE001  (any failure to read the matrix again is the change reported)
            cause = f"X can no longer be read as opened ({one_line(exc)})"
        else:
            for element, before in ident.digest.items():
                if digest.get(element) != before:
                    cause = f"the stored values of {element} differ"
                    break
    if cause is not None:
        raise StoreChanged(
            f"{ident.path} changed since it was opened ({cause}), so its matrix X may now be another dataset's; "
            f"nothing was {doing}. Open it again: {ident.reopen}"
        )
