"""A subset embedded anew on a dataset not in memory, larger than ``lumora.settings.max_subset_cells``: a seeded
sample is embedded and every other cell of the subset placed by its nearest embedded neighbours.  Placed cells
land among the cells of their own planted type, the answer is the same on every way of opening a file and on a
second call, and the tool says what it did and gives code that does it again."""

import re

import anndata as ad
import numpy as np
import pytest
from sklearn.neighbors import NearestNeighbors
from support.dataset import make_dataset
from support.shared import shared_dataset_files, what_umap_and_violin_read

import lumora
from lumora import _chunks
from lumora.toolhub import UMAPEmbedConfig, embed_subset_sample, plot_umap

pytest.importorskip("dask")
pytest.importorskip("xarray")
from anndata.experimental import read_lazy

TUMOR = {"obs_col": "condition", "value": "Tumor"}
SAMPLE = 300
KINDS = ["backed", "read-h5ad", "read-zarr", "dask-h5ad", "lazy-h5ad"]


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    memory = what_umap_and_violin_read(make_dataset(n_cells=1200, n_genes=300))
    # a stored copy-number PCA, so the copy-number embedding has its own space to place cells in
    memory.obsm["X_cnv_pca"] = np.asarray(memory.obsm["X_cnv"][:, :40].toarray(), dtype=np.float32)
    return shared_dataset_files(tmp_path_factory, "sampled", lambda: memory), memory


def _open(folder, kind):
    if kind == "backed":
        return ad.read_h5ad(folder / "dataset.h5ad", backed="r")
    how, fmt = kind.split("-")
    path = folder / f"dataset.{fmt}"
    if how == "dask":
        return lumora.read(path, dask=True, chunk_rows=97)  # several blocks, each holding sampled and placed cells
    return lumora.read(path) if how == "read" else read_lazy(path)


@pytest.fixture
def small_sample(monkeypatch):
    monkeypatch.setattr(_chunks.settings, "max_subset_cells", SAMPLE)
    monkeypatch.setattr(_chunks.settings, "chunk_bytes", 20_000)  # the other cells are read in many chunks


def _purity(drawn, column, k=10):
    """Share of each placed cell's k nearest embedded cells (on the drawing) that carry its own label, and the
    share a random layout gives."""
    embedded = drawn.uns["subset_sample"]["embedded"]
    xy, labels = drawn.obsm["X_umap"], drawn.obs[column].to_numpy()
    nearest = NearestNeighbors(n_neighbors=k).fit(xy[embedded]).kneighbors(xy[~embedded], return_distance=False)
    purity = float((labels[embedded][nearest] == labels[~embedded][:, None]).mean())
    chance = float((drawn.obs[column].value_counts(normalize=True) ** 2).sum())
    return purity, chance


def test_placed_cells_land_among_their_own_type_alike_on_every_way_of_opening(stored, small_sample, capsys):
    folder, memory = stored
    n_tumour = int((memory.obs["condition"] == "Tumor").sum())
    answers = {kind: embed_subset_sample(_open(folder, kind), TUMOR, genes=["CD3E"]) for kind in KINDS}
    drawn = answers["backed"]
    info = drawn.uns["subset_sample"]
    assert (info["n_cells"], info["n_embedded"], info["n_placed"]) == (n_tumour, SAMPLE, n_tumour - SAMPLE)
    assert list(drawn.obs_names) == list(memory.obs_names[memory.obs["condition"] == "Tumor"])
    assert drawn.obs["cluster"].notna().all() and np.isfinite(drawn.obsm["X_umap"]).all()
    purity, chance = _purity(drawn, "celltype_minor")
    assert purity > 0.7 and purity > 3 * chance, (purity, chance)
    # placed cells take their neighbours' clusters: each cluster's placed cells sit in its embedded cells' region
    embedded = info["embedded"]
    same_cluster = (
        drawn.obs["cluster"].to_numpy()[~embedded][:, None]
        == drawn.obs["cluster"].to_numpy()[embedded][
            NearestNeighbors(n_neighbors=5)
            .fit(drawn.obsm["X_umap"][embedded])
            .kneighbors(drawn.obsm["X_umap"][~embedded], return_distance=False)
        ]
    ).mean()
    assert same_cluster > 0.7
    for kind, other in answers.items():
        np.testing.assert_allclose(other.obsm["X_umap"], drawn.obsm["X_umap"], atol=1e-4, err_msg=kind)
        assert list(other.obs["cluster"]) == list(drawn.obs["cluster"]), kind
        np.testing.assert_allclose(other.X.toarray(), drawn.X.toarray(), rtol=1e-5, err_msg=kind)
    # the drawn gene is the log-normalised expression, as the in-memory subset draws it
    log = memory[memory.obs["condition"] == "Tumor"].copy()
    import scanpy as sc

    sc.pp.normalize_total(log, target_sum=1e4)
    sc.pp.log1p(log)
    np.testing.assert_allclose(drawn.X.toarray()[:, 0], log[:, "CD3E"].X.toarray()[:, 0], rtol=1e-5)
    out = capsys.readouterr().out
    assert out.count(
        f"INFO: The {n_tumour:,} cells with condition == 'Tumor': {SAMPLE} embedded (a sample drawn "
        f"with random_state=0), the other {n_tumour - SAMPLE:,} are placed by their 11 nearest embedded "
        "neighbours."
    ) == len(KINDS)


@pytest.mark.parametrize("chunk_bytes, n_progress", [(20_000, 3), (1 << 30, 0)])  # many chunks; one chunk
def test_each_stage_of_a_sampled_embedding_is_reported_as_it_goes(
    stored, small_sample, capsys, monkeypatch, chunk_bytes, n_progress
):
    folder, memory = stored
    monkeypatch.setattr(_chunks.settings, "chunk_bytes", chunk_bytes)
    drawn = embed_subset_sample(_open(folder, "backed"), TUMOR)
    info = drawn.uns["subset_sample"]
    n_cells, n_placed = info["n_cells"], info["n_placed"]
    lines = capsys.readouterr().out.splitlines()
    head = f"INFO: The {n_cells:,} cells with condition == 'Tumor': "
    assert lines and all(line.startswith(head) for line in lines), lines
    stages = [line[len(head) :] for line in lines]
    assert stages[:5] == [
        f"sample read, {SAMPLE} cells x {memory.n_vars} genes.",
        # the steps before the layout, which takes longest, each say they are done
        f"sample's {info['n_pcs']} principal components computed.",
        f"sample's neighbour graph built, {info['n_neighbors']} neighbours of each of {SAMPLE} cells; laying out "
        "the umap.",
        f"sample embedded (umap), {SAMPLE} cells in {len(drawn.obs['cluster'].cat.categories)} clusters, from "
        f"{info['n_pcs']} principal components and {info['n_neighbors']} neighbours.",
        f"{SAMPLE} embedded (a sample drawn with random_state=0), the other {n_placed:,} are placed by their "
        f"{info['n_neighbors']} nearest embedded neighbours.",
    ]
    assert stages[-1] == f"placed all {n_placed:,} other cells."
    progress = [re.fullmatch(r"placed (\d+) of (\d+) cells \((\d+)%\)\.", stage) for stage in stages[5:-1]]
    assert len(progress) == n_progress and all(progress), stages
    # one line at each quarter passed, never the whole (the closing line says that)
    for quarter, match in enumerate(progress, start=1):
        done, total, percent = map(int, match.groups())
        assert total == n_placed and percent == 100 * done // n_placed
        assert 25 * quarter <= percent < min(100, 25 * (quarter + 1)), stages


def test_the_seed_chooses_the_sample(stored, small_sample):
    folder, _ = stored
    first = embed_subset_sample(_open(folder, "read-h5ad"), TUMOR, random_state=1)
    again = embed_subset_sample(_open(folder, "read-h5ad"), TUMOR, random_state=1)
    other = embed_subset_sample(_open(folder, "read-h5ad"), TUMOR, random_state=2)
    np.testing.assert_array_equal(first.uns["subset_sample"]["embedded"], again.uns["subset_sample"]["embedded"])
    np.testing.assert_array_equal(first.obsm["X_umap"], again.obsm["X_umap"])
    assert (first.uns["subset_sample"]["embedded"] != other.uns["subset_sample"]["embedded"]).any()
    assert other.uns["subset_sample"]["random_state"] == 2


def test_the_copy_number_embedding_places_cells_by_the_stored_copy_number_pca(stored, small_sample):
    """Each placed cell sits at the mean of its k nearest embedded cells in the stored PCA, in their majority
    cluster."""
    folder, memory = stored
    drawn = embed_subset_sample(_open(folder, "dask-h5ad"), TUMOR, embed_cfg=UMAPEmbedConfig(cnv=True))
    info = drawn.uns["subset_sample"]
    embedded, k = info["embedded"], info["n_neighbors"]
    rep = memory.obsm["X_cnv_pca"][(memory.obs["condition"] == "Tumor").to_numpy()]
    nearest = NearestNeighbors(n_neighbors=k).fit(rep[embedded]).kneighbors(rep[~embedded], return_distance=False)
    xy = drawn.obsm["X_cnv_umap"]
    np.testing.assert_allclose(xy[~embedded], xy[embedded][nearest].mean(axis=1), rtol=1e-5)
    clusters = drawn.obs["cnv_cluster"].array.codes
    votes = np.array([np.bincount(row, minlength=clusters.max() + 1) for row in clusters[embedded][nearest]])
    np.testing.assert_array_equal(clusters[~embedded], votes.argmax(axis=1))


@pytest.mark.parametrize("kind", ["backed", "lazy-h5ad"])
def test_the_tool_says_what_it_sampled_and_its_code_does_it_again(stored, small_sample, capsys, kind):
    from lumora.lumora_main.flows import _repro_code

    folder, _ = stored
    kwargs = {"items_to_plot": ["celltype_minor", "CD3E"], "targets": TUMOR, "show": False}
    first = plot_umap(_open(folder, kind), **kwargs)
    assert "error" not in first, first
    assert first["subset_sample"] == {
        "n_cells": first["subset_sample"]["n_cells"],
        "n_embedded": SAMPLE,
        "n_placed": first["subset_sample"]["n_cells"] - SAMPLE,
        "random_state": 0,
        "max_subset_cells": SAMPLE,
    }
    assert first["items_plotted"] == ["CD3E", "celltype_minor"]
    assert "are placed by their 11 nearest embedded neighbours" in capsys.readouterr().out
    assert plot_umap(_open(folder, kind), **kwargs)["img_base64"] == first["img_base64"]  # a second call

    code = _repro_code("plot_umap", dict(kwargs), first)
    assert "lumora.settings.max_subset_cells = 300\n" in code
    _chunks.settings.max_subset_cells = 50_000  # the code sets what the run used
    namespace = {"adata_t": _open(folder, kind)}
    exec(compile(code, "<code>", "exec"), namespace)
    assert _chunks.settings.max_subset_cells == SAMPLE
    assert namespace["result"]["img_base64"] == first["img_base64"]


def test_a_subset_in_memory_or_within_the_limit_is_embedded_whole(stored, small_sample, capsys):
    folder, memory = stored
    in_memory = plot_umap(memory.copy(), targets=TUMOR, show=False)
    assert "subset_sample" not in in_memory
    _chunks.settings.max_subset_cells = None
    assert plot_umap(_open(folder, "backed"), targets=TUMOR, show=False)["img_base64"] == in_memory["img_base64"]
    assert "INFO" not in capsys.readouterr().out


def test_a_sampled_subset_log_normalised_already_draws_its_genes_as_stored(stored, small_sample, tmp_path, monkeypatch):
    """A "log1p" marker without entries still says the expression is log-normalised: the drawn gene is not
    normalised a second time."""
    import scanpy as sc

    from lumora.toolhub import tool_umap

    _, memory = stored
    logged = memory.copy()
    sc.pp.normalize_total(logged, target_sum=1e4)
    sc.pp.log1p(logged)
    logged.uns["log1p"] = {}
    logged.write_h5ad(tmp_path / "logged.h5ad")
    drawn = []
    real = tool_umap.draw_embedding
    monkeypatch.setattr(tool_umap, "draw_embedding", lambda adata, **kw: drawn.append(adata) or real(adata, **kw))
    res = plot_umap(
        ad.read_h5ad(tmp_path / "logged.h5ad", backed="r"), targets=TUMOR, items_to_plot=["CD3E"], show=False
    )
    assert res["subset_sample"]["n_placed"] > 0
    tumour = logged[logged.obs["condition"] == "Tumor"]
    np.testing.assert_allclose(
        drawn[0][:, "CD3E"].X.toarray().ravel(), tumour[:, "CD3E"].X.toarray().ravel(), rtol=1e-5
    )


def test_the_sample_is_let_go_before_the_other_cells_are_read(stored, small_sample, monkeypatch):
    """Placing the other cells reads them a chunk at a time; by then the sample's matrix is no longer held, so the
    memory of the request is the sample's or the placement's, not both."""
    import gc
    import weakref

    from lumora.embedding import path, pipeline

    folder, _ = stored
    sample_matrix, held_while_placing = [], []
    real_read, real_map_rows = path.cells_in_memory, pipeline.map_rows

    def read(*args, **kwargs):
        read = real_read(*args, **kwargs)
        sample_matrix.append(weakref.ref(read.adata.X))
        return read

    def map_rows(*args, **kwargs):
        gc.collect()
        held_while_placing.append(sample_matrix[0]() is not None)
        return real_map_rows(*args, **kwargs)

    monkeypatch.setattr(path, "cells_in_memory", read)
    monkeypatch.setattr(pipeline, "map_rows", map_rows)
    drawn = embed_subset_sample(_open(folder, "backed"), TUMOR, genes=["CD3E"])
    assert drawn.uns["subset_sample"]["n_placed"] > 0
    assert held_while_placing == [False]


def test_a_sample_too_small_to_embed_is_refused_with_the_remedy(stored, monkeypatch):
    folder, _ = stored
    monkeypatch.setattr(_chunks.settings, "max_subset_cells", 3)
    res = plot_umap(_open(folder, "backed"), targets=TUMOR, show=False)
    assert res["error"] is True
    assert "a sample of 3 cells (lumora.settings.max_subset_cells)" in res["error_message"]
    assert "lumora.settings.max_subset_cells = 50_000" in res["error_message"]
    with pytest.raises(ValueError, match="selects 0 cells"):
        embed_subset_sample(_open(folder, "backed"), {"obs_col": "condition", "value": "Nowhere"})


@pytest.mark.realsize
def test_a_real_size_subset_is_placed_by_its_type(adata_realsize, tmp_path, monkeypatch):
    """Past scanpy's switch to approximate neighbours (8,192 cells) in the sample, and over 10,000 cells in the
    subset."""
    adata_realsize.write_h5ad(tmp_path / "dataset.h5ad")
    diploid = {"obs_col": "ploidy_dec", "value": "Diploid"}
    n = int((adata_realsize.obs["ploidy_dec"] == "Diploid").sum())
    monkeypatch.setattr(_chunks.settings, "max_subset_cells", 9_000)
    drawn = embed_subset_sample(lumora.read(tmp_path / "dataset.h5ad"), diploid)
    assert n >= 10_000 and drawn.uns["subset_sample"]["n_placed"] == n - 9_000
    purity, chance = _purity(drawn, "celltype_minor")
    assert purity > 0.7 and purity > 3 * chance, (purity, chance)


@pytest.mark.cluster
def test_the_other_cells_are_placed_by_the_workers_of_a_cluster(stored, small_sample):
    """Each chunk is read and projected on a worker of a dask.distributed cluster: the same answer as backed."""
    distributed = pytest.importorskip("distributed")
    folder, _ = stored
    with (
        distributed.LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster,
        distributed.Client(cluster),
    ):
        on_cluster = embed_subset_sample(_open(folder, "dask-h5ad"), TUMOR, genes=["CD3E"])
    backed = embed_subset_sample(_open(folder, "backed"), TUMOR, genes=["CD3E"])
    np.testing.assert_allclose(on_cluster.obsm["X_umap"], backed.obsm["X_umap"], atol=1e-4)
    assert list(on_cluster.obs["cluster"]) == list(backed.obs["cluster"])


def test_an_embedded_cell_projected_as_a_placed_one_lands_on_its_own_components(stored):
    """The placement normalises and projects a cell as the sample's PCA took it: the sample's own cells, put
    through the projection, come out at their principal components."""
    from lumora.toolhub.embed_pipeline import embed_cells, pca_projection, pipeline_names, project_block

    _, memory = stored
    cells = memory[:SAMPLE].copy()
    counts = cells.X.copy()
    keys, resolution = pipeline_names(UMAPEmbedConfig())
    embed_cells(cells, keys, UMAPEmbedConfig(), resolution, auto_tune_subset="off")
    rep, _ = project_block(counts, False, pca_projection(cells), np.array([], dtype=np.int64))
    pcs = cells.obsm[keys["pca_key"]]
    np.testing.assert_allclose(rep, pcs, atol=1e-4 * np.abs(pcs).max())
