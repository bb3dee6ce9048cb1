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


# What each tool reads of a prepared dataset's stored results beyond READ_BY_UMAP_AND_VIOLIN (found by running each
# call on a dataset whose .uns records its lookups); the other tools read nothing more.  The differential tables
# and the gene sets alone are some 400 small arrays: a lazy opening makes a dask array of each one and
# ``lumora.read`` reads each into memory, for calls that never look at them.
READ_BY_TOOL = {
    "plot_degs_gene_ranking": ("DEG", "DEG_stat"),
    "plot_gsea_go": ("GSEA",),
    "plot_cci_dots": ("CCI",),
    "plot_box_for_cci_with_signif_difference": ("CCI_sample",),
    "plot_markers_and_expression_dot": ("Celltype_marker_DB", "DEG"),
}


class ToolStores:
    """The builder's dataset as files holding only what one tool reads, written once per test session for each
    tool and size (:func:`shared_dataset_files`), with their in-memory readings.

    ``stores(tool, **size)`` gives the folder (``dataset.h5ad`` and ``dataset.zarr``) and a map of each format to
    its reading into memory, the reference the tool's answers on the opened files are compared with: a zarr store
    lists a mapping's keys sorted, so each format is its own reference.  The same objects come back for the same
    store, so answers cached by dataset are computed once.
    """

    def __init__(self, tmp_path_factory):
        self._factory = tmp_path_factory
        self._read: dict = {}

    def __call__(self, tool: str | None = None, **size):
        import anndata as ad

        from support.dataset import make_dataset

        kept = (*READ_BY_UMAP_AND_VIOLIN, *READ_BY_TOOL.get(tool, ()))
        key = "atlas-" + "-".join(kept) + "".join(f"-{k}-{v}" for k, v in sorted(size.items()))
        if key not in self._read:

            def make():
                adata = make_dataset(**size)
                adata.uns = {name: adata.uns[name] for name in kept}
                return adata

            folder = shared_dataset_files(self._factory, key, make)
            memory = {"h5ad": ad.read_h5ad(folder / "dataset.h5ad"), "zarr": ad.read_zarr(folder / "dataset.zarr")}
            self._read[key] = folder, memory
        return self._read[key]
