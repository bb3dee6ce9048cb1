"""Datasets opened the way atlases are opened: ``lumora.read`` (matrices left in the ``.h5ad`` file or the
``.zarr`` store, annotations in memory) and ``anndata.experimental.read_lazy`` (everything lazy).  Every tool
answers as on the same dataset in memory."""

import anndata as ad
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from support.dataset import CNV_READY
from test_large_datasets import (  # noqa
    LARGER_CALLS,
    MATRIX_CALLS,
    OBS_UNS_CALLS,
    UP,
    VIOLIN,
    _call,
    _expected,
    _same,
    cluster_client,
    small_chunks,
)

import lumora
from lumora import _chunks

pytest.importorskip("dask")
pytest.importorskip("xarray")
from anndata.experimental import read_lazy

KINDS = ["read-h5ad", "read-zarr", "lazy-h5ad", "lazy-zarr", "dask-zarr"]


@pytest.fixture(scope="module")
def stored(tool_stores):
    """The files and readings of a store with stored tables nested in its results."""
    return tool_stores("plot_cci_dots")


def _open(folder, kind):
    how, fmt = kind.split("-")
    path = folder / f"dataset.{fmt}"
    if how == "dask":  # several chunks even on the small dataset
        return lumora.read(path, dask=True, chunk_rows=97)
    return lumora.read(path) if how == "read" else read_lazy(path)


ALL_CALLS = OBS_UNS_CALLS + MATRIX_CALLS + LARGER_CALLS
# With the chunks of small_chunks (20 kB) the larger dataset's .obsm arrays are all left on disk (X_umap of 3,000
# cells: 24 kB), the small one's embedding is not (400 cells: 3.2 kB); with 3 kB chunks it is too, and the tools
# hand scanpy and matplotlib nothing but arrays on disk.
OBSM_ON_DISK = 3_000
# the whole dataset's embedding computed again, its neighbour graph built on the stored PCA
RECOMPUTED = (
    "plot_umap",
    {"items_to_plot": ["condition"], "force_recompute_full": True, "cache_full_to_parent": False},
)
CALLS = [(t, kw, None) for t, kw in ALL_CALLS] + [
    (t, kw, OBSM_ON_DISK) for t, kw in OBS_UNS_CALLS + MATRIX_CALLS + [RECOMPUTED]
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "tool, kwargs, chunk_bytes",
    CALLS,
    ids=[f"{t}-{i}{'-obsm-on-disk' if c else ''}" for i, (t, kw, c) in enumerate(CALLS)],
)
def test_every_tool_answers_as_in_memory(tool_stores, small_chunks, monkeypatch, kind, tool, kwargs, chunk_bytes):
    folder, memory = tool_stores(tool, **(CNV_READY if (tool, kwargs) in LARGER_CALLS else {}))
    expected = _expected(memory[kind.split("-")[1]], tool, kwargs)
    assert not (isinstance(expected, dict) and expected.get("error")), expected
    if chunk_bytes:
        monkeypatch.setattr(_chunks.settings, "chunk_bytes", chunk_bytes)
    dataset = _open(folder, kind)
    if chunk_bytes and not kind.startswith("lazy"):  # a lazily read dataset leaves everything on disk
        assert all(_chunks.is_out_of_core(m) for m in dataset.obsm.values()), dict(dataset.obsm)
    _same(expected, _call(tool, dataset, kwargs))


@pytest.mark.parametrize("fmt", ["h5ad", "zarr"])
def test_read_leaves_the_matrices_on_disk(stored, monkeypatch, fmt):
    folder, memory = stored
    memory = memory[fmt]
    monkeypatch.setattr(_chunks.settings, "chunk_bytes", 4_000)  # X_pca (400 x 30 values) counts as large
    adata = lumora.read(folder / f"dataset.{fmt}")
    assert _chunks.is_out_of_core(adata.X) and _chunks.is_out_of_core(adata.obsm["X_cnv"])
    assert _chunks.is_out_of_core(adata.obsm["X_pca"]) and isinstance(adata.obsm["X_umap"], np.ndarray)
    assert adata.obs.equals(memory.obs) and adata.var.equals(memory.var)
    assert set(adata.uns) == set(memory.uns)
    np.testing.assert_array_equal(np.asarray(adata.obsm["X_pca"][:]), memory.obsm["X_pca"])


def test_read_refuses_a_path_that_is_not_there(tmp_path):
    with pytest.raises(FileNotFoundError, match="No file or zarr store at"):
        lumora.read(tmp_path / "missing.h5ad")


def test_the_assistant_reads_a_lazy_datasets_annotations_once(stored, fake_llm):
    from test_end_to_end import QUESTION, script

    from lumora.lumora_main import lumora as assistant

    folder, memory = stored
    memory = memory["zarr"]
    fake_llm.push(*script())
    bot = assistant("sk-test", "gpt-5", read_lazy(folder / "dataset.zarr"))
    assert _chunks.is_dask(bot.adata.X)
    # anndata's lazy categories drop the unused ones; the values are the same
    pd.testing.assert_frame_equal(bot.adata.obs, memory.obs, check_categorical=False)
    record = bot.ask(QUESTION)
    assert record["plot_func"] == "plot_umap" and not record["plot_result"].get("error")


@pytest.mark.cluster
def test_a_tool_runs_on_a_cluster_whose_workers_open_the_file(stored, cluster_client):
    """The client sends the workers where to read, not what: each worker opens the store itself."""
    import pickle

    folder, memory = stored
    adata = lumora.read(folder / "dataset.zarr", dask=True, chunk_rows=97)
    graph = pickle.dumps(dict(adata.X.__dask_graph__()))
    stored_bytes = memory["zarr"].X.data.nbytes + memory["zarr"].X.indices.nbytes
    assert len(graph) < stored_bytes / 4

    def executed(dask_worker):
        return dask_worker.state.executed_count

    before = sum(cluster_client.run(executed).values())
    kwargs = {"target_genes": UP}
    _same(_expected(memory["zarr"], VIOLIN, kwargs), _call(VIOLIN, adata, kwargs))
    assert sum(cluster_client.run(executed).values()) > before


def test_read_refuses_chunks_of_no_rows(stored):
    with pytest.raises(ValueError, match="chunk_rows must be a positive number of rows"):
        lumora.read(stored[0] / "dataset.zarr", dask=True, chunk_rows=0)


@pytest.mark.parametrize("dask", [False, True])
@pytest.mark.parametrize("fmt", ["csr", "dense"])
def test_read_opens_sparse_and_dense_matrices(tmp_path, fmt, dask):
    from lumora._kernels import group_stats

    rng = np.random.default_rng(3)
    X = (rng.poisson(0.5, size=(123, 17)) * (rng.random((123, 17)) < 0.4)).astype(np.float32)
    X = sp.csr_matrix(X) if fmt == "csr" else X
    ad.AnnData(X=X).write_h5ad(tmp_path / "m.h5ad")
    Y = lumora.read(tmp_path / "m.h5ad", dask=dask, chunk_rows=50).X
    assert _chunks.is_out_of_core(Y) and _chunks.is_dask(Y) == dask
    codes = np.arange(123) % 4
    _same(group_stats(X, codes, 4)._asdict(), group_stats(Y, codes, 4)._asdict())


@pytest.mark.parametrize("fmt", ["h5ad", "zarr"])
def test_a_lazy_datasets_annotations_are_read_in_one_computation(stored, fmt):
    """Each table column and stored result read on its own cost a dask computation each, together longer
    than most tools take."""
    import dask
    from dask.callbacks import Callback

    from lumora._open import with_annotations_in_memory

    folder, memory = stored
    lazy = read_lazy(folder / f"dataset.{fmt}")
    started = []
    # the module's cluster client, once started, is the default scheduler; callbacks see only local ones
    with dask.config.set(scheduler="threads"), Callback(start=lambda dsk: started.append(len(dsk))):
        adata = with_annotations_in_memory(lazy)
    assert len(started) == 1
    pd.testing.assert_frame_equal(adata.obs, memory[fmt].obs, check_categorical=False)
    assert set(adata.uns) == set(memory[fmt].uns)
    frame = next(iter(memory[fmt].uns["CCI"].values()))  # a stored table nested in the results
    assert isinstance(frame, pd.DataFrame)
    pd.testing.assert_frame_equal(next(iter(adata.uns["CCI"].values())), frame, check_categorical=False)
    np.testing.assert_array_equal(adata.obsm["X_umap"], memory[fmt].obsm["X_umap"])
    assert _chunks.is_dask(adata.X) and _chunks.is_dask(adata.obsm["X_cnv"])
