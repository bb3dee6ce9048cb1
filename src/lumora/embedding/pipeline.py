"""The embedding pipeline: log-normalisation, variable genes, PCA, neighbour graph, UMAP or t-SNE, Leiden.

Two kinds of cells go through it.  The whole dataset (:func:`embed_whole`)
reuses what the dataset stores and caches what it computes; a subset
(:func:`embed_cells`) is always computed anew, whether it is embedded whole
or through a sample of its cells (:func:`sample_embedding` keeps what placing
the others reads).  Cells left out of a
sample are brought into the sample's PCA space by :func:`pca_projection` and
:func:`project_block`, so they are normalised and projected exactly as the
sample was, and placed by their nearest sample cells (:func:`place_others`):
each at the mean position of its ``n_neighbors`` nearest sample cells in that
PCA space, in their majority cluster.  The other cells are read a chunk at a
time and keep only their coordinates, cluster and drawn gene columns.

The working datasets are kept lean: the expression matrix is copied only when
a PCA has to be computed, everything else the pipeline reads (stored PCA,
graph) is shared read-only with the caller's dataset.  The scanpy calls run
with threads sized by the usable CPUs (:func:`lumora._cpus.library_threads`).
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

from lumora._chunks import is_out_of_core, map_rows, obsm_in_memory, refuse_values_not_counts, settings, take_rows
from lumora._cpus import library_threads, usable_cpus
from lumora._kernels import group_stats
from lumora._text import anndata_name_checks
from lumora._typecheck import check_exact

__all__ = [
    "MIN_SUBSET_CELLS",
    "scanpy_renames_quiet",
    "pipeline_names",
    "embed_whole",
    "embed_cells",
    "sample_embedding",
    "place_others",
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
    _ensure_log1p_state(adata)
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


def _has_graph(adata, neighbors_key: str) -> bool:
    """True when ``.uns[neighbors_key]`` names two ``.obsp`` entries that exist."""
    info = adata.uns.get(neighbors_key)
    if not isinstance(info, dict):
        return False
    ck, dk = info.get("connectivities_key"), info.get("distances_key")
    return ck in adata.obsp and dk in adata.obsp


def _pipeline_dataset(adata_t, neighbors_key: str, pca_key: str, *, with_expression: bool, with_graph: bool):
    """A working dataset on the caller's cells.

    Stored embeddings and the stored graph are shared (the pipeline only reads
    them and adds entries of its own).  The expression matrix is shared too,
    unless the PCA step will normalise it; then the working dataset owns a copy.
    """
    # scanpy reads the representation the graph is built on (and the one a stored graph was built on) as an
    # array in memory: one left on disk is read for it.
    params = adata_t.uns.get(neighbors_key, {}).get("params", {}) if with_graph else {}
    reads = {pca_key, params.get("use_rep")} if isinstance(params, dict) else {pca_key}
    if with_expression and is_out_of_core(adata_t.X):
        # the PCA normalises its own copy: one left on disk is read for it, as a subset is
        X = take_rows(
            adata_t.X,
            np.arange(adata_t.n_obs),
            limit=settings.max_subset_bytes,
            what=f"The {adata_t.n_obs:,} cells of the whole dataset, embedded without a stored PCA,",
        )
        var = adata_t.var.copy()
    elif with_expression:
        X, var = adata_t.X.copy(), adata_t.var.copy()
    else:
        X, var = adata_t.X, pd.DataFrame(index=adata_t.var_names.copy())
    uns, obsp = {}, {}
    if "log1p" in adata_t.uns:
        uns["log1p"] = dict(adata_t.uns["log1p"])
    if with_graph:
        info = adata_t.uns[neighbors_key]
        uns[neighbors_key] = dict(info)
        for entry in ("distances_key", "connectivities_key"):
            obsp[info[entry]] = adata_t.obsp[info[entry]]
    with anndata_name_checks(adata_t.obs_names):
        return ad.AnnData(
            X=X,
            obs=pd.DataFrame(index=adata_t.obs_names.copy()),
            var=var,
            obsm={k: obsm_in_memory(v) if k in reads else v for k, v in adata_t.obsm.items()},
            obsp=obsp,
            uns=uns,
        )


def _require_rep(adata, pca_key: str) -> None:
    # A copy-number name space reads a copy-number PCA that only the caller can provide.
    if pca_key not in adata.obsm:
        raise KeyError(f"{pca_key!r} not in adata.obsm: the copy-number embedding needs a copy-number PCA")


# ---------------------------------------------------------------------------
# The two pipelines
# ---------------------------------------------------------------------------


@scanpy_renames_quiet()
@library_threads()
def embed_whole(adata_t, keys, embed_cfg, clustering_res, *, cache: bool, force: bool) -> np.ndarray | None:
    """Whole-dataset path: reuse or compute PCA, graph and embedding; cluster the caller's cells.

    Returns the coordinates when they were computed but not cached (the caller's
    dataset then lacks them), otherwise None.
    """
    pca_key, embed_key = keys["pca_key"], keys["embed_key"]
    neighbors_key, cluster_key = keys["neighbors_key"], keys["cluster_key"]
    reuse = embed_key in adata_t.obsm and not force
    need_cluster = cluster_key not in adata_t.obs.columns
    b_pass = _has_graph(adata_t, neighbors_key)
    # A reused embedding still needs a graph when its cells are to be clustered.
    need_graph = not b_pass and (not reuse or need_cluster)
    need_pca = pca_key not in adata_t.obsm and (not reuse or need_graph)
    if not (need_pca or need_graph or not reuse):
        if need_cluster:
            sc.tl.leiden(adata_t, resolution=clustering_res, key_added=cluster_key, neighbors_key=neighbors_key)
        return None

    if need_pca and embed_cfg.cnv:
        _require_rep(adata_t, pca_key)
    work = _pipeline_dataset(adata_t, neighbors_key, pca_key, with_expression=need_pca, with_graph=b_pass)
    if need_pca:
        _pca_step(work, n_comps=int(embed_cfg.n_pcs), n_top_genes=int(embed_cfg.n_top_genes))
        # The expression copy has served its purpose; the steps below read the PCA only.
        work.X = None
        if cache:
            adata_t.obsm[pca_key] = work.obsm[pca_key]
    if need_graph:
        _graph_step(work, keys, n_neighbors=int(embed_cfg.n_neighbors))
        if cache:
            adata_t.obsp[keys["distances_key"]] = work.obsp[keys["distances_key"]]
            adata_t.obsp[keys["connectivities_key"]] = work.obsp[keys["connectivities_key"]]
            adata_t.uns[neighbors_key] = work.uns[neighbors_key]

    coords = None
    if not reuse:
        coords = _embedding_step(work, keys, embed_cfg.use_coord)
        if cache:
            adata_t.obsm[embed_key] = coords
            coords = None

    if need_cluster:
        if b_pass or cache:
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
    embedded through).  Returns the (components, neighbours) used: the
    configured counts, or those ``auto_tune_subset`` derives from the number
    of cells, lowered to what the cells and genes allow.  ``say`` takes a
    line of progress after the PCA and after the graph, the steps before the
    layout, which takes longest.
    """
    say = say or (lambda line: None)
    n_pcs, n_neighbors = _tuned_counts(adata.n_obs, int(embed_cfg.n_pcs), int(embed_cfg.n_neighbors), auto_tune_subset)
    if embed_cfg.cnv:
        _require_rep(adata, keys["pca_key"])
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
    projection: tuple | None  # pca_projection's; None: the copy-number embedding places by the stored PCA
    log_done: bool  # the sample was log-normalised before it was read
    uns: dict  # the entries the drawn dataset carries: the clusters' and "log1p"
    columns: object  # the sample's drawn gene columns, or None


def sample_embedding(sample, keys, embed_cfg, n_pcs, n_neighbors, *, log_done, gene_idx, say):
    """What placing the cells left out of ``sample`` reads of it, once :func:`embed_cells` has embedded it.

    ``n_pcs``, ``n_neighbors``: the counts :func:`embed_cells` used; ``log_done``: the sample was
    log-normalised before it was embedded; ``gene_idx``: the positions of the drawn genes, whose columns
    are kept.  ``say`` takes a line saying what was embedded.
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
        projection=None if embed_cfg.cnv else pca_projection(sample),
        log_done=log_done,
        uns=uns,
    )


def place_others(adata_t, rows, embedded, sample, *, pca_key, gene_idx, say):
    """Coordinates, cluster codes and drawn gene columns of every cell at ``rows`` (None: no gene drawn).

    The cells ``embedded`` marks take the sample's (:func:`sample_embedding`); the others are read from
    ``adata_t`` a chunk at a time and placed by their ``n_neighbors`` nearest sample cells.
    """
    coords = np.empty((rows.size, sample.coords.shape[1]), dtype=sample.coords.dtype)
    codes = np.empty(rows.size, dtype=sample.codes.dtype)
    coords[embedded], codes[embedded] = sample.coords, sample.codes
    gene_parts = [(np.flatnonzero(embedded), sample.columns)] if gene_idx.size else []
    rest = rows[~embedded]
    if rest.size:
        gene_parts += _place(
            adata_t,
            rest,
            np.flatnonzero(~embedded),
            coords,
            codes,
            sample.rep,
            sample.coords,
            sample.codes,
            n_clusters=len(sample.categories),
            k=sample.n_neighbors,
            projection=sample.projection,
            pca_key=pca_key,
            gene_idx=gene_idx,
            log_done=sample.log_done,
            say=say,
        )
    X = None
    if gene_parts:
        order = np.concatenate([p for p, _ in gene_parts])
        blocks = [c for _, c in gene_parts]
        X = sp.vstack(blocks, format="csr") if sp.issparse(blocks[0]) else np.concatenate(blocks)
        X = X[np.argsort(order, kind="stable")]
    return coords, codes, X


def _as_rows(block):
    return np.asarray(block.toarray() if sp.issparse(block) else block, dtype=np.float64)


def _place(
    adata_t,
    rest,
    rest_pos,
    coords,
    codes,
    sample_rep,
    sample_coords,
    sample_codes,
    *,
    n_clusters,
    k,
    projection,
    pca_key,
    gene_idx,
    log_done,
    say,
):
    """Coordinates and clusters of the cells at ``rest`` from their ``k`` nearest sample cells.

    They are written into ``coords`` and ``codes`` at ``rest_pos``; returns the drawn gene columns of those
    cells, by position.

    ``say`` takes a line of progress: at each quarter of the cells placed, and when all are.
    """
    from sklearn.neighbors import NearestNeighbors

    index = NearestNeighbors(n_neighbors=k).fit(sample_rep)
    cpus = usable_cpus()
    placed = [0, 0]  # cells placed, progress steps reported

    def place(positions, rep):
        # The query is split over the usable CPUs, each part searching the same tree (or the same distances):
        # the neighbours found are those one thread finds.  A small chunk stays on one thread, which it keeps
        # busy for less time than starting the others takes.
        index.n_jobs = max(1, min(cpus, rep.shape[0] // _CELLS_PER_THREAD))
        nearest = index.kneighbors(rep, return_distance=False)
        coords[rest_pos[positions]] = sample_coords[nearest].mean(axis=1)
        votes = np.zeros((nearest.shape[0], max(n_clusters, 1)), dtype=np.int32)
        at = np.arange(nearest.shape[0])
        for j in range(nearest.shape[1]):
            votes[at, sample_codes[nearest[:, j]]] += 1
        codes[rest_pos[positions]] = votes.argmax(axis=1)  # a tie goes to the first cluster
        placed[0] += positions.size
        step = placed[0] * _PROGRESS_STEPS // rest.size
        # a chunk may pass several steps, or the last one: one line for it, and none before the closing line
        if placed[1] < step < _PROGRESS_STEPS:
            placed[1] = step
            say(f"placed {placed[0]:,} of {rest.size:,} cells ({100 * placed[0] // rest.size}%).")

    gene_parts = []
    if projection is not None or gene_idx.size:
        for positions, (rep, cols) in map_rows(adata_t.X, rest, project_block, log_done, projection, gene_idx):
            if rep is not None:
                place(positions, rep)
            if cols is not None:
                gene_parts.append((rest_pos[positions], cols))
    if projection is None:  # the copy-number embedding places cells by the dataset's own copy-number PCA
        for positions, rep in map_rows(adata_t.obsm[pca_key], rest, _as_rows):
            place(positions, rep)
    say(f"placed all {rest.size:,} other cells.")
    return gene_parts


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
