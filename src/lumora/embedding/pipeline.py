"""The embedding pipeline: log-normalisation, variable genes, PCA, neighbour graph, UMAP or t-SNE, Leiden.

The embedding stage, :func:`embedded`, takes the cells the read stage
(:func:`lumora.embedding.cells.cells_in_memory`) read, checked and made a
dataset of.  Two kinds of cells go through it.  The whole dataset
(:func:`embed_whole`) reuses what the dataset stores and caches what it
computes; a subset (:func:`embed_cells`) is always computed anew, whether it is
embedded whole or through a sample of its cells (:func:`sample_embedding` keeps
what placing the others reads).  Cells left out of a sample are brought into
the sample's PCA space by :func:`pca_projection` and :func:`project_block`, so
they are normalised and projected exactly as the sample was, and placed by their
nearest sample cells: each at the mean position of its ``n_neighbors`` nearest
sample cells in that PCA space, in their majority cluster.  The other cells are
read a chunk at a time and keep only their coordinates, cluster and drawn gene
columns.

The working datasets are kept lean (the read stage copies the expression
matrix only when a PCA has to be computed).  The scanpy calls run with threads
sized by the usable CPUs (:func:`lumora._cpus.library_threads`).
"""

from __future__ import annotations

import contextlib
import warnings
from typing import NamedTuple

import anndata as ad
import numpy as np
import pandas as pd
import scanpy as sc
import scipy.sparse as sp

from lumora._chunks import map_rows, refuse_values_not_counts
from lumora._cpus import library_threads, usable_cpus
from lumora._kernels import group_stats
from lumora._typecheck import check_exact

__all__ = [
    "MIN_SUBSET_CELLS",
    "scanpy_renames_quiet",
    "pipeline_names",
    "embed_whole",
    "embed_cells",
    "sample_embedding",
    "embedded",
    "Embedding",
    "pca_projection",
    "project_block",
    "drawn_columns",
]

_TSNE_PERPLEXITY = 30.0
#: The fewest cells a subset embedding is computed for: fewer leave the PCA,
#: the neighbour graph or the layout nothing to work with.
MIN_SUBSET_CELLS = 4
# Placement reports its progress when it passes each of these shares of the cells to place.
_PROGRESS_STEPS = 4
# The fewest cells whose neighbour search is worth a thread of its own.
_CELLS_PER_THREAD = 2_000


@contextlib.contextmanager
def scanpy_renames_quiet():
    """Keep scanpy 1.13's FutureWarnings about the pipeline's keywords and leiden backend from the user.

    Scanpy 1.13 renames the keywords the pipeline passes (``use_rep``, ``key_added``, ``neighbors_key``,
    ``mask_var``) and asks for another leiden backend, with a FutureWarning each. The new keywords do not exist
    in the scanpy of the pinned stack and write the graph under other ``.obsp`` names than the ones the cached
    embedding and the other tools read, and another backend gives other clusters: the calls stay as they are on
    every scanpy, and the user is not shown warnings about them.
    """
    with warnings.catch_warnings():
        warnings.filterwarnings(
            "ignore", r"The argument (use_rep|key_added|neighbors_key|mask_var) is deprecated", FutureWarning
        )
        # the leiden backend: scanpy 1.13's words, then those of the pinned scanpy
        warnings.filterwarnings("ignore", r"The `igraph` and `networkit` implementations of leiden", FutureWarning)
        warnings.filterwarnings("ignore", r"In the future, the default backend for leiden", FutureWarning)
        yield


# ---------------------------------------------------------------------------
# Names, expression state and counts
# ---------------------------------------------------------------------------


def _keys_for(cnv, use_coord):
    """The dataset entry names of the embedding pipeline, expression or copy-number name space.

    Keys, in order: pca_key, embed_key, neighbors_key, distances_key,
    connectivities_key, cluster_key, sdi_col.  A new map on every call.
    """
    cnv = bool(cnv)
    check_exact("use_coord", use_coord, str)
    if cnv:
        return {
            "pca_key": "X_cnv_pca",
            "embed_key": "X_cnv_" + use_coord,
            "neighbors_key": "cnv_neighbors_info",
            "distances_key": "cnv_neighbor_graph_distance",
            "connectivities_key": "cnv_neighbor_graph_connectivity",
            "cluster_key": "cnv_cluster",
            "sdi_col": "cnv_cluster_diversity_index",
        }
    return {
        "pca_key": "X_pca",
        "embed_key": "X_" + use_coord,
        "neighbors_key": "neighbors_info",
        "distances_key": "neighbor_graph_distance",
        "connectivities_key": "neighbor_graph_connectivity",
        "cluster_key": "cluster",
        "sdi_col": "cluster_diversity_index",
    }


def _ensure_log1p_state(adata):
    """Normalise ``adata`` to 10,000 counts per cell and log1p it in place, unless ``.uns`` has "log1p".

    scanpy records "log1p" itself, so a dataset is transformed once only.  Values
    that cannot be counts (a negative one) raise ``ValueError`` instead.
    """
    if "log1p" in adata.uns:
        return None
    refuse_values_not_counts(adata.X)
    _log_normalise(adata)
    return None


def _log_normalise(adata):
    """:func:`_ensure_log1p_state` for cells whose values were checked to be counts where they were read."""
    if "log1p" in adata.uns:
        return None
    sc.pp.normalize_total(adata, target_sum=10000.0)
    sc.pp.log1p(adata)
    return None


def _clip_int(x, lo, hi):
    """Round ``x`` half to even and clamp it into [lo, hi], as a plain int."""
    return int(np.clip(int(round(x)), lo, hi))


def _tuned_counts(n_obs: int, n_pcs: int, n_neighbors: int, mode) -> tuple[int, int]:
    """:func:`_auto_tune_subset_params` for counts that are ints already (a dataset's own cell count)."""
    if mode == "off":
        return n_pcs, n_neighbors
    if mode == "safe":
        neighbors = _clip_int(np.sqrt(n_obs), 6, 18)
        pcs = _clip_int(max(10, n_obs // 60), 10, 35)
    else:
        neighbors = _clip_int(np.sqrt(n_obs) * 0.8, 5, 15)
        pcs = _clip_int(max(12, n_obs // 80), 12, 30)
    return pcs, neighbors


def pipeline_names(embed_cfg):
    """The entry names of the pipeline's name space and its clustering resolution."""
    keys = _keys_for(embed_cfg.cnv, embed_cfg.use_coord)
    keys = {
        name: keys[name]
        for name in ("pca_key", "embed_key", "neighbors_key", "distances_key", "connectivities_key", "cluster_key")
    }
    return keys, float(embed_cfg.clustering_res * (4.0 if embed_cfg.cnv else 1.0))


# ---------------------------------------------------------------------------
# Steps
# ---------------------------------------------------------------------------


def _pca_count(adata, n_comps: int, mask_var: str) -> int:
    # The solver needs fewer components than cells and than selected genes.
    column = adata.var.get(mask_var)
    n_features = adata.n_vars if column is None else int(np.count_nonzero(column.to_numpy(dtype=bool)))
    return max(1, min(int(n_comps), adata.n_obs - 1, n_features - 1))


def _masked_pca(adata, n_comps: int, mask_var: str) -> int:
    n_comps = _pca_count(adata, n_comps, mask_var)
    sc.tl.pca(adata, n_comps=n_comps, mask_var=mask_var)
    return n_comps


def _pca_step(adata, *, n_comps: int, n_top_genes: int, compute: bool = True) -> int:
    """Log-normalise (once), select variable genes and store the PCA under "X_pca" of ``adata``.

    Returns the number of components computed: ``n_comps``, lowered to what
    the cells and the selected genes allow.  With ``compute`` false the PCA
    itself is left out and only that number is returned.
    """
    _log_normalise(adata)
    sc.pp.highly_variable_genes(adata, n_top_genes=n_top_genes)
    if not compute:
        # the selection the PCA would take: its own .var column when the dataset has one (as scanpy takes it)
        return _pca_count(adata, n_comps, "variable_genes" if "variable_genes" in adata.var else "highly_variable")
    try:
        return _masked_pca(adata, n_comps, "variable_genes")
    except Exception:
        # A dataset without that .var column lands here: use scanpy's own selection.
        return _masked_pca(adata, n_comps, "highly_variable")


def _graph_step(adata, keys: dict[str, str], *, n_neighbors: int) -> None:
    """Neighbour graph on ``.obsm[pca_key]``, stored under the name space's ``.obsp``/``.uns`` names."""
    pca_key, neighbors_key = keys["pca_key"], keys["neighbors_key"]
    n_pcs_eff = adata.obsm[pca_key].shape[1]
    sc.pp.neighbors(adata, n_neighbors=n_neighbors, n_pcs=n_pcs_eff, use_rep=pca_key, key_added=neighbors_key)
    info = adata.uns[neighbors_key]
    d_key, c_key = info["distances_key"], info["connectivities_key"]
    for wanted, chosen, entry in (
        (keys["distances_key"], d_key, "distances_key"),
        (keys["connectivities_key"], c_key, "connectivities_key"),
    ):
        if wanted != chosen:
            adata.obsp[wanted] = adata.obsp[chosen]
            info[entry] = wanted
            del adata.obsp[chosen]


def _embedding_step(adata, keys: dict[str, str], use_coord) -> np.ndarray:
    """Compute the embedding in place on the working dataset and return its coordinates."""
    if use_coord == "tsne":
        # The perplexity must stay below the number of cells.
        perplexity = min(_TSNE_PERPLEXITY, float(adata.n_obs - 1))
        sc.tl.tsne(adata, use_rep=keys["pca_key"], perplexity=perplexity)
        return adata.obsm["X_tsne"]
    # umap-learn trims the connectivities it is handed in place: give it a copy,
    # so the graph that is cached or clustered afterwards stays as built.
    connectivities_key = adata.uns[keys["neighbors_key"]]["connectivities_key"]
    graph = adata.obsp[connectivities_key]
    adata.obsp[connectivities_key] = graph.copy()
    try:
        sc.tl.umap(adata, neighbors_key=keys["neighbors_key"])
    finally:
        adata.obsp[connectivities_key] = graph
    return adata.obsm["X_umap"]


# ---------------------------------------------------------------------------
# The two pipelines
# ---------------------------------------------------------------------------


@scanpy_renames_quiet()
@library_threads()
def embed_whole(adata_t, work, plan, keys, embed_cfg, clustering_res, *, cache: bool) -> np.ndarray | None:
    """Whole-dataset path: compute what ``plan`` says on the working dataset ``work``; cluster the caller's cells.

    ``work`` and ``plan`` are :func:`lumora.embedding.cells.cells_in_memory`'s (``work`` None: nothing
    is computed but, where they lack them, the caller's clusters).  Returns the coordinates when they were
    computed but not cached (the caller's dataset then lacks them), otherwise None.
    """
    pca_key, embed_key = keys["pca_key"], keys["embed_key"]
    neighbors_key, cluster_key = keys["neighbors_key"], keys["cluster_key"]
    if not plan.computes:
        if plan.need_cluster:
            sc.tl.leiden(adata_t, resolution=clustering_res, key_added=cluster_key, neighbors_key=neighbors_key)
        return None

    if plan.need_pca:
        _pca_step(work, n_comps=int(embed_cfg.n_pcs), n_top_genes=int(embed_cfg.n_top_genes))
        # The expression copy has served its purpose; the steps below read the PCA only.
        work.X = None
        if cache:
            adata_t.obsm[pca_key] = work.obsm[pca_key]
    if plan.need_graph:
        _graph_step(work, keys, n_neighbors=int(embed_cfg.n_neighbors))
        if cache:
            adata_t.obsp[keys["distances_key"]] = work.obsp[keys["distances_key"]]
            adata_t.obsp[keys["connectivities_key"]] = work.obsp[keys["connectivities_key"]]
            adata_t.uns[neighbors_key] = work.uns[neighbors_key]

    coords = None
    if not plan.reuse:
        coords = _embedding_step(work, keys, embed_cfg.use_coord)
        if cache:
            adata_t.obsm[embed_key] = coords
            coords = None

    if plan.need_cluster:
        if plan.b_pass or cache:
            sc.tl.leiden(adata_t, resolution=clustering_res, key_added=cluster_key, neighbors_key=neighbors_key)
        else:
            # The graph lives in the working dataset only: cluster there, label the caller's cells.
            sc.tl.leiden(work, resolution=clustering_res, key_added=cluster_key, neighbors_key=neighbors_key)
            # The categorical as Leiden made it: its categories are in numeric order.
            adata_t.obs[cluster_key] = work.obs[cluster_key].array.copy()
            adata_t.uns[cluster_key] = work.uns[cluster_key]
    return coords


@scanpy_renames_quiet()
@library_threads()
def embed_cells(adata, keys, embed_cfg, clustering_res, *, auto_tune_subset, say=None) -> tuple:
    """Subset path: PCA, graph, embedding and Leiden clusters of the cells of ``adata``, written into it.

    ``adata`` holds the cells in memory (a subset, or the sample a subset is
    embedded through), read as :func:`lumora.embedding.cells.cells_in_memory`
    reads them: values to be log-normalised checked to be counts, and the
    copy-number PCA present for a copy-number embedding.  Returns the (components, neighbours) used: the
    configured counts, or those ``auto_tune_subset`` derives from the number
    of cells, lowered to what the cells and genes allow.  ``say`` takes a
    line of progress after the PCA and after the graph, the steps before the
    layout, which takes longest.
    """
    say = say or (lambda line: None)
    n_pcs, n_neighbors = _tuned_counts(adata.n_obs, int(embed_cfg.n_pcs), int(embed_cfg.n_neighbors), auto_tune_subset)
    # The copy-number graph is built on the stored copy-number PCA, so an expression PCA would go unread (a
    # quarter of a minute on a 50,000-cell sample); the cells are still log-normalised, for the genes drawn,
    # and the count of components reported is the one that PCA would have had.
    n_pcs = _pca_step(adata, n_comps=int(n_pcs), n_top_genes=int(embed_cfg.n_top_genes), compute=not embed_cfg.cnv)
    if not embed_cfg.cnv:
        say(f"{adata.obsm[keys['pca_key']].shape[1]} principal components computed.")
    # A cell counts among its own neighbours, so a subset has at most n_obs of them.
    n_neighbors = max(2, min(int(n_neighbors), adata.n_obs))
    _graph_step(adata, keys, n_neighbors=n_neighbors)
    say(
        f"neighbour graph built, {n_neighbors} neighbours of each of {adata.n_obs:,} cells; laying out the "
        f"{embed_cfg.use_coord}."
    )
    adata.obsm[keys["embed_key"]] = _embedding_step(adata, keys, embed_cfg.use_coord)
    sc.tl.leiden(
        adata,
        resolution=clustering_res,
        key_added=keys["cluster_key"],
        neighbors_key=keys["neighbors_key"],
        flavor="igraph",
        n_iterations=2,
    )
    return n_pcs, n_neighbors


# ---------------------------------------------------------------------------
# Other cells, in the space of cells embedded by embed_cells
# ---------------------------------------------------------------------------


def pca_projection(embedded):
    """(gene positions, their means, their loadings) that map log-normalised counts to the PCA of ``embedded``.

    scanpy's PCA centres the selected genes on the cells' means and keeps
    zero loadings for the genes it did not select, so those genes are left out.
    """
    loadings = np.asarray(embedded.varm["PCs"], dtype=np.float64)
    used = np.flatnonzero(np.any(loadings != 0, axis=1))
    # summed in float64 where the matrix is: scipy's mean copies the columns, twice, and sums in float32
    X = embedded.X
    mean = group_stats(X, np.zeros(X.shape[0], dtype=np.int64), 1, columns=used).means()[0]
    return used, mean, loadings[used]


class SampleEmbedding(NamedTuple):
    """What placing the cells left out of a sample reads of the embedded sample (the sample itself is let go)."""

    n_pcs: int
    n_neighbors: int
    rep: np.ndarray  # the sample's PCA (float64), which the others are placed by
    coords: np.ndarray
    codes: np.ndarray  # cluster codes
    categories: pd.Index  # of the clusters
    uns: dict  # the entries the drawn dataset carries: the clusters' and "log1p"
    columns: object  # the sample's drawn gene columns, or None


def sample_embedding(sample, keys, embed_cfg, n_pcs, n_neighbors, *, gene_idx, say):
    """What placing the cells left out of ``sample`` reads of it, once :func:`embed_cells` has embedded it.

    ``n_pcs``, ``n_neighbors``: the counts :func:`embed_cells` used; ``gene_idx``: the positions of the drawn
    genes, whose columns are kept.  The PCA's projection (:func:`pca_projection`) is taken apart, just before
    the sample is let go.  ``say`` takes a line saying what was embedded.
    """
    pca_key, embed_key, cluster_key = keys["pca_key"], keys["embed_key"], keys["cluster_key"]
    clusters = sample.obs[cluster_key]
    # the components the graph was built on: the copy-number graph reads the stored copy-number PCA
    say(
        f"sample embedded ({embed_cfg.use_coord}), {sample.n_obs:,} cells in "
        f"{len(clusters.cat.categories)} clusters, from {sample.obsm[pca_key].shape[1]} principal components and "
        f"{n_neighbors} neighbours."
    )
    uns = {cluster_key: sample.uns.get(cluster_key)} if sample.uns.get(cluster_key) else {}
    # kept even when empty: the drawn genes are log-normalised, and the marker says so to whoever draws them
    uns["log1p"] = dict(sample.uns["log1p"])
    return SampleEmbedding(
        n_pcs=n_pcs,
        n_neighbors=n_neighbors,
        rep=np.asarray(sample.obsm[pca_key], dtype=np.float64),
        coords=np.asarray(sample.obsm[embed_key]),
        codes=np.asarray(clusters.array.codes),
        categories=clusters.cat.categories,
        columns=drawn_columns(sample.X, gene_idx) if gene_idx.size else None,
        uns=uns,
    )


class Embedding(NamedTuple):
    """What :func:`embedded` computed: the counts used and what the drawn dataset is made of."""

    n_pcs: int
    n_neighbors: int
    coords: np.ndarray | None = None  # the whole dataset's when computed and not cached; a sampled subset's cells'
    cells: object = None  # a subset embedded whole: its cells, embedded, which are drawn as they are
    codes: np.ndarray | None = None  # a sampled subset's cells' cluster codes
    categories: pd.Index | None = None  # of those clusters
    X: object = None  # a sampled subset's cells' drawn gene columns (None: no gene drawn)
    uns: dict | None = None  # the entries the sample's embedding made that its drawn dataset carries


def embedded(
    adata_t,
    read,
    keys,
    embed_cfg,
    clustering_res,
    *,
    rows,
    in_sample,
    auto_tune_subset,
    gene_idx,
    cache,
    drawn_as_copy,
    random_state,
    say,
) -> Embedding:
    """Embed the cells :func:`lumora.embedding.cells.cells_in_memory` read (``read``, whose cells are taken).

    ``rows`` None: the whole dataset (:func:`embed_whole`, with ``cache``).  Otherwise the cells at ``rows``,
    those ``in_sample`` marks read into memory and embedded (:func:`embed_cells`, with ``auto_tune_subset``);
    with ``drawn_as_copy`` they are all of them, and drawn as embedded.  Otherwise the sample is let go once
    :func:`sample_embedding` has kept what placing the others reads, and each other cell is read from
    ``adata_t`` a chunk at a time and placed by its ``n_neighbors`` nearest sample cells: every cell's
    coordinates, cluster codes and drawn gene columns (at ``gene_idx``) come back.  ``random_state`` seeded
    the sample; ``say`` takes a line of progress at each stage when there are other cells.
    """
    cells = read.adata
    read.adata = None  # taken: the cells are let go here, once what the steps below keep of them is kept
    if rows is None:
        coords = embed_whole(adata_t, cells, read.plan, keys, embed_cfg, clustering_res, cache=cache)
        return Embedding(int(embed_cfg.n_pcs), int(embed_cfg.n_neighbors), coords)
    log_done = "log1p" in cells.uns
    n_pcs, n_neighbors = embed_cells(
        cells,
        keys,
        embed_cfg,
        clustering_res,
        auto_tune_subset=auto_tune_subset,
        say=lambda line: say(f"sample's {line}"),
    )
    if drawn_as_copy:
        return Embedding(n_pcs, n_neighbors, cells=cells)
    sample = sample_embedding(cells, keys, embed_cfg, n_pcs, n_neighbors, gene_idx=gene_idx, say=say)
    rest = rows[~in_sample]
    if rest.size:
        seed = int(random_state) if isinstance(random_state, (int, np.integer)) else random_state
        say(
            f"{int(in_sample.sum()):,} embedded (a sample drawn with random_state={seed}), the other "
            f"{rest.size:,} are placed by their {n_neighbors} nearest embedded neighbours."
        )
    # The embedded cells take the sample's coordinates, clusters and gene columns; the others are placed.
    coords = np.empty((rows.size, sample.coords.shape[1]), dtype=sample.coords.dtype)
    codes = np.empty(rows.size, dtype=sample.codes.dtype)
    coords[in_sample], codes[in_sample] = sample.coords, sample.codes
    gene_parts = [(np.flatnonzero(in_sample), sample.columns)] if gene_idx.size else []
    rest_pos = np.flatnonzero(~in_sample)
    place = _placer(sample, coords, codes, rest_pos, rest.size, say) if rest.size else None
    # the copy-number embedding places cells by the dataset's own copy-number PCA
    projection = None if embed_cfg.cnv or not rest.size else pca_projection(cells)
    del cells  # the placement below holds the sample's PCA, coordinates and clusters only
    if rest.size:
        if projection is not None or gene_idx.size:
            for positions, (rep, cols) in map_rows(adata_t.X, rest, project_block, log_done, projection, gene_idx):
                if rep is not None:
                    place(positions, rep)
                if cols is not None:
                    gene_parts.append((rest_pos[positions], cols))
        if projection is None:
            for positions, rep in map_rows(adata_t.obsm[keys["pca_key"]], rest, _as_rows):
                place(positions, rep)
        say(f"placed all {rest.size:,} other cells.")
    X = None
    if gene_parts:
        order = np.concatenate([p for p, _ in gene_parts])
        blocks = [c for _, c in gene_parts]
        X = sp.vstack(blocks, format="csr") if sp.issparse(blocks[0]) else np.concatenate(blocks)
        X = X[np.argsort(order, kind="stable")]
    return Embedding(n_pcs, n_neighbors, coords, codes=codes, categories=sample.categories, X=X, uns=sample.uns)


def _as_rows(block):
    return np.asarray(block.toarray() if sp.issparse(block) else block, dtype=np.float64)


def _placer(sample, coords, codes, rest_pos, n_rest, say):
    """A function placing a chunk of the cells left out of ``sample`` from their nearest sample cells.

    ``place(positions, rep)`` takes the chunk's positions among those cells and its PCA coordinates; it writes
    each cell's coordinates (the mean of its ``sample.n_neighbors`` nearest sample cells' in that space) and
    cluster code (their majority's; a tie goes to the first cluster) into ``coords`` and ``codes`` at
    ``rest_pos``.  ``say`` takes a line of progress at each quarter of the ``n_rest`` cells placed.
    """
    from sklearn.neighbors import NearestNeighbors

    index = NearestNeighbors(n_neighbors=sample.n_neighbors).fit(sample.rep)
    cpus = usable_cpus()
    n_clusters = len(sample.categories)
    placed = [0, 0]  # cells placed, progress steps reported

    def place(positions, rep):
        # The query is split over the usable CPUs, each part searching the same tree (or the same distances):
        # the neighbours found are those one thread finds.  A small chunk stays on one thread, which it keeps
        # busy for less time than starting the others takes.
        index.n_jobs = max(1, min(cpus, rep.shape[0] // _CELLS_PER_THREAD))
        nearest = index.kneighbors(rep, return_distance=False)
        coords[rest_pos[positions]] = sample.coords[nearest].mean(axis=1)
        votes = np.zeros((nearest.shape[0], max(n_clusters, 1)), dtype=np.int32)
        at = np.arange(nearest.shape[0])
        for j in range(nearest.shape[1]):
            votes[at, sample.codes[nearest[:, j]]] += 1
        codes[rest_pos[positions]] = votes.argmax(axis=1)  # a tie goes to the first cluster
        placed[0] += positions.size
        step = placed[0] * _PROGRESS_STEPS // n_rest
        # a chunk may pass several steps, or the last one: one line for it, and none before the closing line
        if placed[1] < step < _PROGRESS_STEPS:
            placed[1] = step
            say(f"placed {placed[0]:,} of {n_rest:,} cells ({100 * placed[0] // n_rest}%).")

    return place


def drawn_columns(X, gene_idx):
    """The columns at ``gene_idx`` of ``X``, as CSR or a numpy array."""
    cols = X[:, gene_idx]
    return sp.csr_matrix(cols) if sp.issparse(cols) else np.asarray(cols)


def project_block(block, log_done, projection, gene_idx):
    """A chunk of counts log-normalised as the embedded cells were: its PCA coordinates and its ``gene_idx`` columns.

    The coordinates are made with ``projection``, from :func:`pca_projection`.

    ``log_done``: the embedded cells' matrix was log-normalised already, so the
    chunk's is too.  Runs where the chunk is read (a dask worker, for a dask
    matrix).
    """
    chunk = ad.AnnData(X=block, uns={"log1p": {"base": None}} if log_done else {})
    _ensure_log1p_state(chunk)
    X = chunk.X
    rep = None
    if projection is not None:
        used, mean, loadings = projection
        rep = np.asarray(X[:, used] @ loadings, dtype=np.float64) - mean @ loadings
    return rep, (drawn_columns(X, gene_idx) if gene_idx.size else None)
