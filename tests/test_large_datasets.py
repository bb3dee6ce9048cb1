"""Datasets whose matrices are not in memory: opened in backed mode, or with dask arrays for ``.X`` and
``obsm["X_cnv"]``.  Every tool and the library functions beneath them give the answers they give on the same
dataset in memory, reading the matrices in chunks; the dask case also on a ``dask.distributed`` cluster."""

import base64
import random
import re
import shutil
import subprocess
import sys
from types import SimpleNamespace

import anndata
import anndata as ad
import h5py
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from support.dataset import CNV_READY, make_dataset
from support.planted import PLANTED_DE

from lumora import _chunks, deg, figkit
from lumora._kernels import column_quantiles, group_stats
from lumora.toolhub import TOOL_FUNCS, CNVComputeConfig, MarkerFindConfig, tool_markers, tool_umap

dask = pytest.importorskip("dask")
from anndata.experimental import read_elem_lazy  # noqa: E402

CELL = PLANTED_DE["celltype"]
UP = PLANTED_DE["up"][:2]
GENE_BOX = "plot_box_for_gene_expression_with_signif_difference"
POP_BOX = "plot_box_for_celltype_population_with_signif_difference"
VIOLIN = "plot_violin_for_gene_expression_with_signif_difference"
# The seven tools that read only .obs and .uns, and the calls of the tools that read the matrices.
ALL_GENES = MarkerFindConfig(surfaceome_only=False)
OBS_UNS_CALLS = [
    ("plot_sankey", {"obs_columns": ["celltype_major", "celltype_minor"]}),
    ("plot_celltype_population", {}),
    ("plot_degs_gene_ranking", {"target_cells": [CELL]}),
    ("plot_gsea_go", {"target_cells": [CELL]}),
    ("plot_cci_dots", {}),
    ("plot_box_for_cci_with_signif_difference", {}),
    (POP_BOX, {}),
]
MATRIX_CALLS = [
    ("plot_umap", {"items_to_plot": ["condition", *UP]}),
    ("plot_umap", {"targets": {"obs_col": "condition", "value": "Tumor"}}),
    (VIOLIN, {"target_genes": UP}),
    (VIOLIN, {"target_genes": UP, "targets": {"obs_col": "celltype_major", "value": "T/NK cell"}}),
    (GENE_BOX, {"target_genes": UP}),
    (GENE_BOX, {"target_genes": UP, "targets": {"obs_col": "celltype_minor", "value": CELL}}),
]
# Calls that need the larger dataset: enough cells per sample of each type, and for the gain detection.
LARGER_CALLS = [
    ("plot_markers_and_expression_dot", {"target_cell": CELL, "deg_key": "DEG", "find_cfg": ALL_GENES}),
    (
        "plot_markers_and_expression_dot",
        {
            "target_cell": CELL,
            "deg_key": "DEG",
            "find_cfg": ALL_GENES,
            "targets": {"obs_col": "condition", "value": "Tumor"},
        },
    ),
    ("plot_cnv_heatmap", {}),
    ("plot_cnv_heatmap", {"compute_cfg": CNVComputeConfig(groupby="sample")}),
]
KINDS = ["backed", "dask"]
UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"


def _stored(tool_stores, **size):
    # the stored results the marker tool reads beside those every tool does: the library's marker search reads them
    folder, memory = tool_stores("plot_markers_and_expression_dot", **size)
    return folder / "dataset.h5ad", memory["h5ad"]


@pytest.fixture(scope="module")
def stored(tool_stores):
    """The builder's small dataset on disk, and as read into memory."""
    return _stored(tool_stores)


@pytest.fixture(scope="module")
def stored_cnv(tool_stores):
    """The builder's dataset large enough for the gain detection, on disk and in memory."""
    return _stored(tool_stores, **CNV_READY)


def _open(path, kind):
    if kind == "backed":
        return ad.read_h5ad(path, backed="r")
    adata = ad.read_h5ad(path)
    f = h5py.File(path, "r")
    # Several row chunks even on the small dataset, so partial results are combined.
    adata.X = read_elem_lazy(f["X"], chunks=(97, -1))
    adata.obsm["X_cnv"] = read_elem_lazy(f["obsm/X_cnv"], chunks=(97, -1))
    return adata


@pytest.fixture
def small_chunks(monkeypatch):
    # A backed matrix is read in many chunks on the small dataset too.
    monkeypatch.setattr(_chunks.settings, "chunk_bytes", 20_000)


def _same(a, b, where="result"):
    """Equal tool results: maps, lists, tables and arrays compared by value, floats to rounding."""
    if isinstance(a, dict):
        assert isinstance(b, dict) and list(a) == list(b), where
        for key in a:
            _same(a[key], b[key], f"{where}[{key!r}]")
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b), where
        for i, (x, y) in enumerate(zip(a, b, strict=False)):
            _same(x, y, f"{where}[{i}]")
    elif isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b, check_exact=False, rtol=1e-9, obj=where)
    elif isinstance(a, pd.Series):
        pd.testing.assert_series_equal(a, b, check_exact=False, rtol=1e-9, obj=where)
    elif isinstance(a, np.ndarray) or sp.issparse(a):
        a = a.toarray() if sp.issparse(a) else a
        b = b.toarray() if sp.issparse(b) else np.asarray(b)
        if a.dtype.kind in "fc":
            np.testing.assert_allclose(a, b, rtol=1e-9, err_msg=where)
        else:
            np.testing.assert_array_equal(a, b, err_msg=where)
    elif hasattr(a, "means_"):  # a fitted mixture
        _same([a.weights_, a.means_, a.covariances_], [b.weights_, b.means_, b.covariances_], where)
    elif isinstance(a, float):
        assert b == pytest.approx(a, rel=1e-9, nan_ok=True), where
    elif isinstance(a, str) and a != b and where.endswith("html_base64']"):
        # an interactive figure names its element by a fresh random identifier
        _same(*(re.sub(UUID, "-", base64.b64decode(t).decode()) for t in (a, b)), where)
    else:
        assert a == b, where


_EXPECTED = {}


def _expected(memory, tool, kwargs):
    """The in-memory answer of a call, computed once for both kinds of dataset."""
    key = (id(memory), tool, repr(kwargs))
    # the dataset is kept with its answer: once a module's datasets are freed, a new one can take the same id
    if key not in _EXPECTED or _EXPECTED[key][0] is not memory:
        _EXPECTED[key] = memory, _call(tool, memory.copy(), kwargs)
    return _EXPECTED[key][1]


def _call(tool, adata, kwargs):
    random.seed(0)  # the gain detection draws cells at random
    np.random.seed(0)  # and the box plots jitter their dots
    return TOOL_FUNCS[tool](adata, show=False, **kwargs)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "tool, kwargs",
    OBS_UNS_CALLS + MATRIX_CALLS,
    ids=[f"{t}-{i}" for i, (t, _) in enumerate(OBS_UNS_CALLS + MATRIX_CALLS)],
)
def test_every_tool_answers_as_in_memory(tool_stores, small_chunks, kind, tool, kwargs):
    folder, memory = tool_stores(tool)
    path, memory = folder / "dataset.h5ad", memory["h5ad"]
    expected = _expected(memory, tool, kwargs)
    assert not (isinstance(expected, dict) and expected.get("error")), expected
    dataset = _open(path, kind)
    _same(expected, _call(tool, dataset, kwargs))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("tool, kwargs", LARGER_CALLS, ids=[f"{t}-{i}" for i, (t, _) in enumerate(LARGER_CALLS)])
def test_tools_on_the_larger_dataset_answer_as_in_memory(tool_stores, small_chunks, kind, tool, kwargs):
    folder, memory = tool_stores(tool, **CNV_READY)
    path, memory = folder / "dataset.h5ad", memory["h5ad"]
    expected = _expected(memory, tool, kwargs)
    assert not (isinstance(expected, dict) and expected.get("error")), expected
    _same(expected, _call(tool, _open(path, kind), kwargs))


@pytest.mark.parametrize(
    "call, column, value",
    [(LARGER_CALLS[0], None, CELL), (LARGER_CALLS[1], "condition", "Tumor")],
    ids=["cell type", "filter"],
)
def test_marker_dot_reads_only_the_cells_it_can_draw(stored_cnv, small_chunks, monkeypatch, call, column, value):
    # On an atlas the plot's cells are one type of many: a matrix on disk is read for them alone, and the
    # figure they give is the in-memory one (above).
    path, memory = stored_cnv
    column = column or memory.uns["analysis_parameters"]["CCI_DEG_BASE"]
    handed = []
    monkeypatch.setattr(tool_markers, "plot_marker_exp", lambda adata, **kw: handed.append(adata) or (None, None))
    _call(call[0], _open(path, "backed"), call[1])
    assert handed[0].obs_names.tolist() == memory.obs_names[memory.obs[column] == value].tolist()
    assert handed[0].X.shape[0] == handed[0].n_obs


@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_marker_dot_reads_the_raw_matrix_of_its_cells(stored_cnv, tmp_path, small_chunks, fmt):
    # scanpy's dot plot draws .raw where there is one: on disk it is read for the plot's cells alone too, by
    # rows, or (stored by columns) by the marker columns.
    memory = stored_cnv[1].copy()
    raw = memory.copy()
    raw.X = (raw.X * 2).asformat(fmt)
    memory.raw = raw
    path = tmp_path / "raw.h5ad"
    memory.write_h5ad(path)
    tool, kwargs = LARGER_CALLS[0]
    _same(_call(tool, ad.read_h5ad(path), kwargs), _call(tool, ad.read_h5ad(path, backed="r"), kwargs))


@pytest.mark.parametrize("tool, kwargs", [MATRIX_CALLS[4], LARGER_CALLS[0]], ids=["gene box", "marker dot"])
def test_tools_leave_the_cell_names_unhashed(stored_cnv, small_chunks, tool, kwargs):
    # pandas keeps a hash table of an index's labels (some 30 bytes a cell) once it looks one up: the tools
    # select cells by positions and codes, so a dataset of millions of cells does not grow by it.
    dataset = _open(stored_cnv[0], "dask")
    dataset.obs.index = pd.Index(dataset.obs_names.to_numpy(), dtype=object)  # fresh: no table built yet
    res = _call(tool, dataset, kwargs)
    assert not (isinstance(res, dict) and res.get("error")), res
    assert "_engine" not in dataset.obs_names._cache


def _library_calls(adata):
    """The library functions that read ``.X`` or ``obsm["X_cnv"]``, each called once; their answers by name."""
    random.seed(0)
    markers, subset, column = figkit.get_best_markers(adata, N_cells_min=5)
    return {
        "deg_means": deg.get_gene_expression_mean(adata, genes=[], nz_pct=False),
        "figkit_fractions": figkit.get_gene_expression_mean(
            adata, genes=list(UP) + [UP[0]], group_col="celltype_minor", nz_pct=True
        ),
        "best_markers": (markers, subset.obs, subset.X, subset.var_names.tolist(), column),
        "peaks_mean": figkit.find_genomic_spots_of_cnv_peaks(adata, group_col="condition"),
        "peaks_quantile": figkit.find_genomic_spots_of_cnv_peaks(adata, q=0.9),
    }


@pytest.mark.parametrize("kind", KINDS)
def test_library_functions_answer_as_in_memory(stored, small_chunks, kind):
    path, memory = stored
    _same(_library_calls(memory.copy()), _library_calls(_open(path, kind)))


@pytest.mark.parametrize("kind", KINDS)
def test_gain_regions_read_only_the_drawn_rows(stored_cnv, small_chunks, monkeypatch, kind):
    path, memory = stored_cnv
    kwargs = {"groupby": "sample", "N_cells_max": 150}
    random.seed(0)
    expected = figkit.find_signif_CNV_gain_regions(memory, **kwargs)
    read = []
    real = _chunks.take_rows
    monkeypatch.setattr(_chunks, "take_rows", lambda X, rows, **kw: read.append(len(rows)) or real(X, rows, **kw))
    monkeypatch.setattr(figkit.cnv_regions, "take_rows", _chunks.take_rows)
    dataset = _open(path, kind)
    random.seed(0)
    _same(expected, figkit.find_signif_CNV_gain_regions(dataset, **kwargs))
    if kind == "dask":  # a backed dataset keeps obsm in memory
        assert read and max(read) <= 150 * memory.obs["sample"].nunique()


def test_subset_recompute_refuses_a_subset_over_the_memory_setting(stored, monkeypatch):
    path, memory = stored
    monkeypatch.setattr(_chunks.settings, "max_subset_bytes", 1000)
    targets = {"obs_col": "condition", "value": "Tumor"}
    res = TOOL_FUNCS["plot_umap"](_open(path, "backed"), targets=targets, show=False)
    n = int((memory.obs["condition"] == "Tumor").sum())
    assert res["error"] is True
    assert res["error_message"].startswith(f"The {n} cells with condition == 'Tumor' take more than")
    assert "lumora.settings.max_subset_bytes = " in res["error_message"]


@pytest.fixture(scope="module")
def stored_without_embedding(tmp_path_factory):
    """The builder's small dataset with no stored PCA, graph, embedding or clusters: the whole-dataset UMAP
    computes them from the matrix."""
    memory = make_dataset()
    for key in ("X_pca", "X_umap"):
        memory.obsm.pop(key, None)
    for key in list(memory.obsp.keys()):
        del memory.obsp[key]
    memory.uns.pop("neighbors", None)
    memory.obs = memory.obs.drop(columns=[c for c in ("cluster", "leiden") if c in memory.obs.columns])
    path = tmp_path_factory.mktemp("large") / "unembedded.h5ad"
    memory.write_h5ad(path)
    return path


@pytest.mark.parametrize("kind", KINDS)
def test_the_whole_embedding_without_a_stored_pca_reads_the_matrix(stored_without_embedding, small_chunks, kind):
    path = stored_without_embedding
    kwargs = {"items_to_plot": ["condition", "CD3E"]}
    _same(_call("plot_umap", ad.read_h5ad(path), kwargs), _call("plot_umap", _open(path, kind), kwargs))


def test_the_whole_embedding_refuses_a_matrix_over_the_memory_setting(stored_without_embedding, monkeypatch):
    monkeypatch.setattr(_chunks.settings, "max_subset_bytes", 1000)
    adata = _open(stored_without_embedding, "backed")
    res = TOOL_FUNCS["plot_umap"](adata, items_to_plot=["condition"], show=False)
    assert res["error"] is True
    assert res["error_message"].startswith(
        f"The {adata.n_obs:,} cells of the whole dataset, embedded without a stored PCA, take more than"
    )


def test_backed_datasets_need_no_dask(stored):
    """Without the optional extra installed, a backed dataset is read all the same."""
    path, _ = stored
    code = (
        "import sys\n"
        "sys.modules['dask'] = sys.modules['distributed'] = None  # as if not installed\n"
        "import anndata as ad\n"
        "from lumora.toolhub import TOOL_FUNCS\n"
        f"backed = ad.read_h5ad({str(path)!r}, backed='r')\n"
        "res = TOOL_FUNCS['plot_box_for_gene_expression_with_signif_difference'](backed, target_genes=['KRAS'],"
        " show=False)\n"
        "assert 'img_base64' in res, res\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.fixture(autouse=True)
def _local_scheduler_unless_on_the_cluster(request):
    """Once started, the module's cluster client is dask's default for every later test of the worker
    process: a test that did not ask for the cluster computes here, where it counts and patches."""
    if "cluster_client" in request.fixturenames:
        yield
        return
    with dask.config.set(scheduler="threads"):
        yield


@pytest.fixture(scope="module")
def cluster_client():
    """A dask.distributed client of a local cluster of two worker processes, started once for the module."""
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cl:
        with distributed.Client(cl) as client:
            yield client


@pytest.mark.cluster
def test_dask_matrices_are_computed_on_the_users_cluster(stored, stored_cnv, cluster_client):
    path, memory = stored
    cnv_path, cnv_memory = stored_cnv
    dataset = _open(path, "dask")
    cnv_dataset = _open(cnv_path, "dask")
    before = sum(
        cluster_client.run(lambda dask_worker: len(dask_worker.data) + dask_worker.state.executed_count).values()
    )

    _same(_library_calls(memory), _library_calls(dataset))
    for tool, kwargs in [
        ("plot_umap", {"items_to_plot": ["condition", *UP]}),
        (VIOLIN, {"target_genes": UP}),
        (GENE_BOX, {"target_genes": UP}),
    ]:
        _same(_call(tool, memory.copy(), kwargs), _call(tool, dataset, kwargs))
    kwargs = {"compute_cfg": CNVComputeConfig(groupby="sample")}
    _same(_call("plot_cnv_heatmap", cnv_memory.copy(), kwargs), _call("plot_cnv_heatmap", cnv_dataset, kwargs))

    after = sum(
        cluster_client.run(lambda dask_worker: len(dask_worker.data) + dask_worker.state.executed_count).values()
    )
    assert after > before  # the chunks ran on the workers, not in this process


def test_the_assistant_answers_and_saves_on_a_backed_dataset(fake_llm, stored, tmp_path, monkeypatch):
    from test_end_to_end import QUESTION, script

    from lumora.lumora_main import lumora

    source, memory = stored
    path = tmp_path / "data.h5ad"
    shutil.copyfile(source, path)
    fake_llm.push(*script())  # a subset embedding: the subset's rows are read from disk
    bot = lumora("sk-test", "gpt-5", ad.read_h5ad(path, backed="r"))
    record = bot.ask(QUESTION)
    assert record["plot_func"] == "plot_umap" and not record["plot_result"].get("error")
    record["explanation"] = "Explained."
    bot.save_transaction({}, {}, selected_tx_id=0)

    def guarded(read):
        def read_unless_matrix(dataset, *args, **kwargs):
            # the check that the file is still the one opened reads a few values at the ends of the matrix's arrays
            checksum = sys._getframe(1).f_code.co_filename.endswith("_identity.py")
            assert checksum or not dataset.name.startswith("/X"), "the matrix was read while saving"
            return read(dataset, *args, **kwargs)

        return read_unless_matrix

    for method in ("__getitem__", "__array__", "read_direct"):
        monkeypatch.setattr(h5py.Dataset, method, guarded(getattr(h5py.Dataset, method)))
    real_write_elem = anndata.io.write_elem

    def full_disk(group, key, *args, **kwargs):
        if key == "uns":
            raise OSError("No space left on device")
        return real_write_elem(group, key, *args, **kwargs)

    before = path.read_bytes()
    monkeypatch.setattr(anndata.io, "write_elem", full_disk)
    with pytest.raises(OSError):
        bot.write_h5ad(str(path))
    assert path.read_bytes() == before and [p.name for p in tmp_path.iterdir()] == ["data.h5ad"]

    monkeypatch.setattr(anndata.io, "write_elem", real_write_elem)
    bot.write_h5ad(str(path))  # into the very file the dataset is opened from
    monkeypatch.undo()
    saved = ad.read_h5ad(path)
    assert list(saved.uns["lumora_tx"]) == [QUESTION] and "lumora_tx" not in memory.uns
    assert (saved.X != memory.X).nnz == 0
    pd.testing.assert_frame_equal(saved.obs, memory.obs)


@pytest.fixture(scope="module")
def matrices(tmp_path_factory):
    """A small count matrix, sparse and dense, written to disk: {format: (in memory, path)}."""
    rng = np.random.default_rng(1)
    dense = (rng.poisson(0.4, size=(257, 31)) * (rng.random((257, 31)) < 0.5)).astype(np.float32)
    dense[10:20] = 0  # empty rows
    out = {}
    for fmt, X in (("csr", sp.csr_matrix(dense)), ("csc", sp.csc_matrix(dense)), ("dense", dense)):
        path = tmp_path_factory.mktemp("matrix") / f"{fmt}.h5ad"
        ad.AnnData(X=X).write_h5ad(path)
        out[fmt] = (X, path)
    return out


def _matrix(path, kind):
    if kind == "backed":
        return ad.read_h5ad(path, backed="r").X
    # a matrix stored by columns is chunked by columns only
    return read_elem_lazy(h5py.File(path, "r")["X"], chunks=(-1, 10) if path.stem == "csc" else (50, -1))


# a backed matrix stored by columns is refused instead (the test after this one)
@pytest.mark.parametrize(
    "fmt, kind", [(f, k) for f in ("csr", "csc", "dense") for k in KINDS if (f, k) != ("csc", "backed")]
)
def test_kernels_and_row_reads_equal_the_in_memory_ones(matrices, small_chunks, monkeypatch, fmt, kind):
    monkeypatch.setattr(_chunks, "_RUN_READ_BYTES", 100)  # a run of columns of a stored array read 8 rows at a time
    X, path = matrices[fmt]
    Y = _matrix(path, kind)
    assert _chunks.is_out_of_core(Y) and not _chunks.is_out_of_core(X)
    codes = np.random.default_rng(2).integers(-1, 3, X.shape[0])
    options = {"row_scale": np.linspace(0.5, 2.0, X.shape[0]), "log1p": True, "threshold": 0.5, "columns": [7, 0, 3]}
    for kwargs in ({}, options, {**options, "columns": [30]}):  # a column list short enough to read in batches
        _same(group_stats(X, codes, 3, **kwargs)._asdict(), group_stats(Y, codes, 3, **kwargs)._asdict())
    rows = np.array([200, 3, 3, 15, 0])  # any order, a repeat, an empty row
    _same(column_quantiles(X, [0.1, 0.5, 0.99], rows=rows), column_quantiles(Y, [0.1, 0.5, 0.99], rows=rows))
    _same(column_quantiles(X, 0.9, absolute=True), column_quantiles(Y, 0.9, absolute=True))
    _same(X[rows][:, [4, 1]], _chunks.take_rows(Y, rows, columns=[4, 1]))
    _same(np.asarray(X.sum(axis=1)).ravel(), _chunks.row_sums(Y))
    _same(X[:, [4, 1]], _chunks.take_columns(Y, [4, 1]))
    _same(X[:, 3:6], _chunks.take_columns(Y, [3, 4, 5]))
    # the embedding's gene colours, normalised a chunk at a time (empty rows included)
    _same(
        tool_umap._log_normalised_columns(ad.AnnData(X=X), [4, 1]),
        tool_umap._log_normalised_columns(SimpleNamespace(X=Y), [4, 1]),
    )


def _identity(block):
    return block


@pytest.mark.parametrize("fmt", ["csr", "dense"])
@pytest.mark.parametrize("source", ["h5ad", "zarr", "made"])
def test_a_large_dask_chunk_is_reduced_in_slices_of_bounded_bytes(matrices, monkeypatch, tmp_path, fmt, source):
    """A stored block is read a window at a time; a block made by another task is cut into views of itself."""
    from lumora.prepare._moments import log_moments

    X, path = matrices[fmt]
    if source == "zarr":
        store = tmp_path / "m.zarr"
        ad.AnnData(X=X).write_zarr(store)
        import zarr

        elem = zarr.open_group(store, mode="r")["X"]
    else:
        elem = h5py.File(path, "r")["X"]
    Y = read_elem_lazy(elem, chunks=(200, -1))  # a user's large chunk, and the remainder
    if source == "made":
        Y = Y.map_blocks(_identity, dtype=Y.dtype, meta=Y._meta)
    stored = source != "made"  # a dense zarr array is dask's own from_zarr array: read in windows too
    assert (_chunks._stored_rows(Y) is not None) == stored
    bound = 1_000
    monkeypatch.setattr(_chunks.settings, "chunk_bytes", bound)
    cut, held = [], []
    real = _chunks._slice_bounds

    def recorded(block, max_bytes):
        bounds = real(block, max_bytes)
        views = [_chunks._rows_view(block, a, b) for a, b in zip(bounds[:-1], bounds[1:], strict=False)]
        cut.append([_chunks._nbytes(v) if v.shape[0] > 1 else 0 for v in views])
        # slices of a block are views of it, not copies
        assert all(np.shares_memory(v.data, block.data) for v in views if v.size), "a slice was copied"
        return bounds

    real_in_memory = _chunks._in_memory

    def in_memory(block):
        held.append(_chunks._nbytes(block) if block.shape[0] > 1 else 0)
        return real_in_memory(block)

    monkeypatch.setattr(_chunks, "_slice_bounds", recorded)
    monkeypatch.setattr(_chunks, "_in_memory", in_memory)
    codes = np.random.default_rng(2).integers(-1, 3, X.shape[0])
    options = {"row_scale": np.linspace(0.5, 2.0, X.shape[0]), "log1p": True, "squares": True}
    for reduce in (lambda M: group_stats(M, codes, 3, **options), lambda M: log_moments(M, codes, 3)):
        expected = reduce(X)._asdict()
        cut.clear(), held.clear()
        _same(expected, reduce(Y)._asdict())
        if stored:
            # nothing read beyond a window: the blocks are never whole in memory
            assert not cut and len(held) > 2 and max(held) <= bound, held
        else:
            # each of the two blocks in several slices, none over the bound but for a single row
            assert len(cut) == 2 and all(len(sizes) > 1 for sizes in cut), cut
            assert max(max(sizes) for sizes in cut) <= bound


def test_a_stored_dask_matrix_gives_the_same_reduction_read_in_windows_or_whole(matrices, monkeypatch):
    """Windows of a stored block are the slices its whole block would be cut into: the same sums, bit for bit."""
    X, path = matrices["csr"]
    Y = read_elem_lazy(h5py.File(path, "r")["X"], chunks=(90, -1))
    monkeypatch.setattr(_chunks.settings, "chunk_bytes", 700)
    codes = np.random.default_rng(5).integers(-1, 4, X.shape[0])
    options = {"row_scale": np.linspace(0.5, 2.0, X.shape[0]), "log1p": True, "squares": True}
    windowed = group_stats(Y, codes, 4, **options)._asdict()
    monkeypatch.setattr(_chunks, "_stored_rows", lambda _: None)
    whole = group_stats(Y, codes, 4, **options)._asdict()
    for key, value in whole.items():
        assert np.array_equal(value, windowed[key]), key


def _other_dataset(memory, path):
    """A dataset of the same shape with other counts, written to ``path`` (os.replace, as a download or a sync does)."""
    other = memory.copy()
    other.X = other.X * 3
    partial = path.parent / ("." + path.name)
    other.write_h5ad(partial)
    partial.replace(path)


@pytest.mark.parametrize("change", ["replaced while open", "relative path, folder changed"])
def test_a_backed_save_copies_the_very_file_that_was_opened(fake_llm, stored, tmp_path, monkeypatch, change):
    from lumora.lumora_main import lumora

    source, memory = stored
    (tmp_path / "elsewhere").mkdir()
    shutil.copyfile(source, tmp_path / "data.h5ad")
    monkeypatch.chdir(tmp_path)
    bot = lumora("sk-test", "gpt-5", ad.read_h5ad("data.h5ad", backed="r"))
    if change == "replaced while open":
        _other_dataset(memory, tmp_path / "data.h5ad")
    else:
        _other_dataset(memory, tmp_path / "elsewhere" / "data.h5ad")
        monkeypatch.chdir(tmp_path / "elsewhere")
    bot.write_h5ad(str(tmp_path / "saved.h5ad"))
    saved = ad.read_h5ad(tmp_path / "saved.h5ad")
    assert (saved.X != memory.X).nnz == 0


def test_a_backed_save_refuses_a_file_it_cannot_tell_is_the_opened_one(fake_llm, stored, tmp_path, monkeypatch):
    from lumora.lumora_main import backed_save, lumora

    source, memory = stored
    path, target = tmp_path / "data.h5ad", tmp_path / "saved.h5ad"
    shutil.copyfile(source, path)
    target.write_bytes(b"the user's earlier file")
    bot = lumora("sk-test", "gpt-5", ad.read_h5ad(path, backed="r"))
    # Without a descriptor to read through, the path is read: a file of another shape there is refused.
    monkeypatch.setattr(backed_save, "_handle", lambda h5file: None)
    memory[:10].write_h5ad(tmp_path / "few.h5ad")
    (tmp_path / "few.h5ad").replace(path)
    with pytest.raises(OSError, match=r"holds 10 x \d+ values, but the dataset has \d+ cells"):
        bot.write_h5ad(str(target))
    bot.adata.file.close()  # anndata would reopen whatever file the path names now
    with pytest.raises(OSError, match="has been closed"):
        bot.write_h5ad(str(target))
    assert target.read_bytes() == b"the user's earlier file"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data.h5ad", "saved.h5ad"]


@pytest.mark.parametrize(
    "folder, genes, wide",
    [
        ("writable", False, False),
        ("writable", True, False),
        ("takes no new file", False, False),
        ("takes no new file", True, False),
        ("writable", False, True),  # a source past 32-bit row pointers (its limit lowered here)
    ],
    ids=["rows", "rows and genes", "no new file: rows", "no new file: rows and genes", "64-bit pointers"],
)
def test_a_view_of_a_backed_dataset_saves_its_own_rows(fake_llm, stored, tmp_path, monkeypatch, folder, genes, wide):
    from lumora.lumora_main import backed_save, lumora

    if wide:
        monkeypatch.setattr(backed_save, "_INT32_VALUES", 10)
        monkeypatch.setattr(_chunks.settings, "chunk_bytes", 20_000)  # appended a chunk at a time

    source, memory = stored
    path, target = tmp_path / "data.h5ad", tmp_path / "saved.h5ad"
    shutil.copyfile(source, path)
    memory.write_h5ad(target)  # a file the save replaces
    rows = np.flatnonzero(memory.obs["condition"] == "Tumor")[::-1]
    cols = slice(None) if not genes else np.arange(0, memory.n_vars, 2)
    bot = lumora("sk-test", "gpt-5", ad.read_h5ad(path, backed="r"))
    bot.adata = bot.adata[rows, cols]
    if folder == "takes no new file":

        def no_new_file(*args, **kwargs):
            raise PermissionError("read-only folder")

        monkeypatch.setattr("tempfile.mkdtemp", no_new_file)
    bot.write_h5ad(str(target))
    saved, expected = ad.read_h5ad(target), memory[rows, cols].copy()
    assert saved.shape == expected.shape
    _same(expected.X, saved.X)
    pd.testing.assert_frame_equal(saved.obs, expected.obs)
    _same(expected.obsm["X_cnv"], saved.obsm["X_cnv"])
    with h5py.File(target, "r") as f:
        assert f["X/indptr"].dtype == (np.int64 if wide else np.int32)


def test_a_folder_that_takes_no_new_file_refuses_saving_over_the_open_file(fake_llm, stored, tmp_path, monkeypatch):
    from lumora.lumora_main import lumora

    source, _ = stored
    path = tmp_path / "data.h5ad"
    shutil.copyfile(source, path)
    before = path.read_bytes()
    bot = lumora("sk-test", "gpt-5", ad.read_h5ad(path, backed="r"))

    def no_new_file(*args, **kwargs):
        raise PermissionError("read-only folder")

    monkeypatch.setattr("tempfile.mkdtemp", no_new_file)
    with pytest.raises(PermissionError, match="the file this backed dataset reads its matrix from"):
        bot.write_h5ad(str(path))
    assert path.read_bytes() == before


def test_a_backed_matrix_stored_by_columns_is_refused_with_the_remedy(matrices, small_chunks):
    X, path = matrices["csc"]
    Y = _matrix(path, "backed")
    assert _chunks.is_out_of_core(Y)
    codes = np.zeros(X.shape[0], dtype=np.int64)
    for read in (
        lambda: group_stats(Y, codes, 1),
        lambda: column_quantiles(Y, 0.5),
        lambda: _chunks.row_sums(Y),
        lambda: _chunks.take_rows(Y, [3, 1]),
        lambda: _chunks.columns_and_totals(Y, [0]),
        lambda: _chunks.backed_rows(Y, [1, 3]),
    ):
        with pytest.raises(_chunks.StoredByColumns, match=r"stored by columns \(CSC\).*adata\.X\.tocsr\(\)"):
            read()
    # a check of what it holds reads a few columns, which a matrix stored by columns gives cheaply
    assert sum(block.shape[1] for block in _chunks.sample_blocks(Y)) < X.shape[1]


@pytest.mark.parametrize("fmt", ["csr", "dense"])
def test_dask_blocks_are_reduced_in_the_task_that_reads_them(matrices, fmt):
    """No block of the matrix is a task result of its own, to be held on a worker or moved to another."""
    from dask.callbacks import Callback

    X, path = matrices[fmt]
    Y = _matrix(path, "dask")
    mask = np.arange(X.shape[0]) % 5 != 1  # cells selected by a label, as the tools select them
    picked = _chunks.rows_where(Y, mask)
    block_shapes = {(n, X.shape[1]) for n in Y.chunks[0] + picked.chunks[0]}
    results = []
    with Callback(posttask=lambda key, result, *_: results.append(result)), dask.config.set(scheduler="threads"):
        codes = np.arange(X.shape[0]) % 3
        _same(group_stats(X, codes, 3)._asdict(), group_stats(Y, codes, 3)._asdict())
        _same(X[[3, 200]][:, [4]], _chunks.take_rows(Y, [3, 200], columns=[4]))
        _same(X[:, [1, 2]], _chunks.columns_and_totals(Y, [1, 2])[0])
        _same(X[mask][:, [1, 2]], _chunks.columns_and_totals(picked, [1, 2])[0])
    assert results and not [r for r in results if getattr(r, "shape", None) in block_shapes]


@pytest.mark.parametrize("rows_per_block", [257, 33, 29, 4])  # 1, 8, 9 and 65 blocks: one fold, one full, two levels
def test_dask_reductions_fold_every_block_once(matrices, rows_per_block):
    X, path = matrices["csr"]
    Y = read_elem_lazy(h5py.File(path, "r")["X"], chunks=(rows_per_block, -1))
    codes = np.random.default_rng(3).integers(-1, 4, X.shape[0])
    _same(group_stats(X, codes, 4)._asdict(), group_stats(Y, codes, 4)._asdict())
    _same(np.asarray(X.sum(axis=1)).ravel(), _chunks.row_sums(Y))


@pytest.mark.parametrize("n_groups", [128, 129, 40_000])  # the codes' narrowest types: int8 to its end, int16, int32
def test_dask_group_codes_keep_every_group(matrices, n_groups):
    X, path = matrices["csr"]
    codes = np.random.default_rng(4).integers(-1, n_groups, X.shape[0])
    codes[:2] = n_groups - 1, -1
    _same(group_stats(X, codes, n_groups)._asdict(), group_stats(_matrix(path, "dask"), codes, n_groups)._asdict())


def test_a_killed_dask_worker_is_reported_with_the_remedy(matrices, monkeypatch):
    from distributed.scheduler import KilledWorker

    def killed(*_, **__):
        raise KilledWorker("('blockwise-1', 0)", "tcp://127.0.0.1:1", 3)

    monkeypatch.setattr(dask, "compute", killed)
    with pytest.raises(MemoryError, match=r"smaller chunks .* more memory"):
        group_stats(_matrix(matrices["csr"][1], "dask"), np.zeros(257, dtype=int), 1)


@pytest.mark.parametrize(
    "samples, conditions",
    [
        (["b", "a", None, "b", "c", "a"], ["y", None, "x", "z", None, "w"]),  # a first cell without a condition
        (["S/1", "S/2", "S/1"], ["T", "N", "T"]),
        ([], []),
    ],
)
def test_the_sample_map_of_categorical_columns_reads_their_codes(samples, conditions):
    """Categorical columns (an atlas's .obs) give the map the labels give, with unused categories left out."""
    from lumora._samples import sample_to_group_dict

    as_objects = sample_to_group_dict(np.array(samples, dtype=object), np.array(conditions, dtype=object))
    s = pd.Series(pd.Categorical(samples, categories=sorted({x for x in samples if x} | {"unused"})))
    c = pd.Series(pd.Categorical(conditions))
    assert sample_to_group_dict(s, c) == as_objects
    assert sample_to_group_dict(s.array, c) == as_objects
    assert sample_to_group_dict(s, pd.Series(conditions, dtype=object)) == as_objects  # text conditions


@pytest.mark.parametrize("categories", [None, ["c", "a"], ["z/1", "b", "zz"]])
def test_group_codes_of_a_categorical_column_come_from_its_codes(categories):
    from lumora._kernels import encode_groups

    labels = ["b", None, "a", "z/1", "b", "c"]
    column = pd.Series(pd.Categorical(labels, categories=["a", "b", "c", "z/1", "unused"]))
    codes, cats = encode_groups(column, categories=categories)
    expected_cats = ["a", "b", "c", "z/1"] if categories is None else categories
    assert cats == expected_cats
    np.testing.assert_array_equal(codes, [expected_cats.index(x) if x in expected_cats else -1 for x in labels])


def test_subset_recompute_of_more_cells_than_the_setting_embeds_a_sample(stored, monkeypatch):
    path, memory = stored
    n = int((memory.obs["condition"] == "Tumor").sum())
    monkeypatch.setattr(_chunks.settings, "max_subset_cells", n - 1)
    targets = {"obs_col": "condition", "value": "Tumor"}
    res = TOOL_FUNCS["plot_umap"](_open(path, "backed"), targets=targets, show=False)
    assert "error" not in res
    assert (res["subset_sample"]["n_embedded"], res["subset_sample"]["n_placed"]) == (n - 1, 1)
    monkeypatch.setattr(_chunks.settings, "max_subset_cells", n)
    assert "subset_sample" not in TOOL_FUNCS["plot_umap"](_open(path, "backed"), targets=targets, show=False)


@pytest.mark.parametrize("fmt", ["csr", "dense"])
@pytest.mark.parametrize(
    "rows",
    [np.arange(0, 257, 2), np.r_[3:40, 60:61, 100:180:3], np.array([5, 250]), np.arange(0, 257, 9)],
    ids=["every other row", "runs and gaps", "two far apart", "thin"],
)
def test_selected_rows_of_a_backed_matrix_are_read_as_runs(matrices, small_chunks, monkeypatch, fmt, rows):
    """A selection filling much of its span is read by slices (a list of rows costs a read per row, or per
    stored value in a zarr store); a thin one by its rows, a part of a chunk at a time (anndata and zarr hold
    several positions per value of a list read)."""
    X, path = matrices[fmt]
    Y = ad.read_h5ad(path, backed="r").X
    asked = []
    real = type(Y).__getitem__

    def recording(self, index):
        asked.append(index)
        return real(self, index)

    monkeypatch.setattr(type(Y), "__getitem__", recording)
    _same(X[rows], _chunks.take_rows(Y, rows[::-1])[::-1])
    lists = [i for i in asked if not isinstance(i, slice)]
    assert bool(lists) == (rows.size in (2, 29)), asked
    if rows.size == 29:
        assert len(lists) == _chunks._LIST_READ_SHARE and sorted(np.concatenate(lists)) == rows.tolist()


@pytest.mark.parametrize("store", ["h5ad", "zarr"])
def test_rows_of_a_backed_matrix_are_read_without_the_whole_row_pointer_array(
    matrices, small_chunks, tmp_path, monkeypatch, store
):
    """Chunks, runs and (zarr) scattered rows read only their own row pointers: anndata's reader would keep all of
    them, 8 bytes a cell, with the dataset for as long as it is open."""
    import zarr

    X, path = matrices["csr"]
    if store == "zarr":
        ad.read_h5ad(path).write_zarr(tmp_path / "m.zarr")
        Y = ad.io.sparse_dataset(zarr.open(tmp_path / "m.zarr", mode="r")["X"])
    else:
        Y = ad.read_h5ad(path, backed="r").X
        # row chunks of 40 rows against pointers held 50 at a time: within, across and at a window's edge
        monkeypatch.setattr(_chunks.settings, "chunk_bytes", 2_000)
        monkeypatch.setattr(_chunks, "_POINTER_WINDOW", 50)
    _same(X, _chunks.take_columns(Y, np.arange(X.shape[1])))
    _same(X[::2], _chunks.take_rows(Y, np.arange(0, 257, 2)))
    _same(_chunks.sample_blocks(Y)[0], X[: _chunks.sample_blocks(Y)[0].shape[0]])
    if store == "zarr":  # h5py gives no read by a list of positions: anndata reads those
        _same(X[[0, 5, 11, 250]], _chunks.take_rows(Y, np.array([250, 0, 11, 5]))[[1, 3, 2, 0]])
    assert "_indptr" not in vars(Y)


def test_rows_of_a_dask_matrix_are_read_from_their_blocks_only():
    """Rows picked from a few of many blocks: only those blocks are read, in one computation."""
    import dask
    import dask.array as da

    dense = np.arange(400 * 3, dtype=np.float32).reshape(400, 3)
    read = []

    def reading(block, block_info=None):
        read.append(block_info[0]["chunk-location"][0])
        return block

    X = da.from_array(dense, chunks=(10, 3)).map_blocks(reading, dtype=dense.dtype)
    rows = np.array([395, 12, 12, 17, 391])
    with dask.config.set(scheduler="threads"):  # blocks read here, not on the module's cluster if it started
        _same(dense[rows], _chunks.take_rows(X, rows))
    assert sorted(read) == [1, 39]
