"""Files written once per test session and shared by pytest-xdist's workers.

A prepared dataset's stored results are thousands of small arrays, and zarr writes each through its event loop: a
store of the builder's dataset takes 30 s or more to write to disk, whatever its number of cells (a third of that
into memory, see :func:`write_zarr_store`).  Each worker writing the
same stores again made writing them much of the suite's time on a machine of few cores.  The first worker to ask
for a folder writes it; the others wait for it on a file lock and read it as written.  A shared folder is only
read: a test that changes a store changes a copy of it.
"""

from __future__ import annotations

import fcntl
import os
import shutil
from collections.abc import Callable
from pathlib import Path


def shared_folder(tmp_path_factory, key: str, write: Callable[[Path], object]) -> Path:
    """The folder ``write(folder)`` fills, written once in this test session for ``key`` (a name for what it holds,
    distinct for each way of writing it)."""
    root = tmp_path_factory.getbasetemp()
    if os.environ.get("PYTEST_XDIST_WORKER"):
        root = root.parent  # the session's folder, which holds each worker's own
    root = root / "shared"
    root.mkdir(exist_ok=True)
    folder = root / key
    with open(root / f"{key}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # released when the lock file is closed, by an error too
        if not folder.is_dir():
            partial = root / f"{key}.partial"  # a write that failed half-way is never taken as written
            shutil.rmtree(partial, ignore_errors=True)
            partial.mkdir()
            write(partial)
            partial.rename(folder)
    return folder


def shared_dataset_files(tmp_path_factory, key: str, make: Callable[[], object]) -> Path:
    """A folder holding the dataset ``make()`` returns as ``dataset.h5ad`` and ``dataset.zarr``, written once in this
    test session for ``key``: ``make`` is called only by the worker that writes them."""

    def write(folder):
        adata = make()
        adata.write_h5ad(folder / "dataset.h5ad")
        write_zarr_store(adata, folder / "dataset.zarr")

    return shared_folder(tmp_path_factory, key, write)


def write_zarr_store(adata, path: Path) -> Path:
    """``adata.write_zarr(path)``, the same files written in a third of the time: zarr 3's local store waits on a
    thread for each of the thousands of small files a prepared dataset's results make, so the store is written into
    memory and its files then written out under their keys, which is the local store's layout."""
    import zarr

    if int(zarr.__version__.split(".")[0]) < 3:
        adata.write_zarr(path)
        return path
    files: dict = {}
    adata.write_zarr(zarr.storage.MemoryStore(files))
    for key, value in files.items():
        file = path.joinpath(*key.split("/"))
        file.parent.mkdir(parents=True, exist_ok=True)
        file.write_bytes(value.to_bytes())
    return path


# The stored results the UMAP and violin tools read, and the assistant's description of a dataset: a prepared
# dataset's other results are thousands of small arrays, slow to write to zarr, that tests of those tools never read.
READ_BY_UMAP_AND_VIOLIN = ("analysis_parameters", "cnv", "DEG_grouping_vars", "lut_sample_to_cond", "usr_param")


def what_umap_and_violin_read(adata):
    """``adata`` with only the stored results the UMAP and violin tools read (changed in place, and returned)."""
    adata.uns = {key: adata.uns[key] for key in READ_BY_UMAP_AND_VIOLIN}
    return adata
