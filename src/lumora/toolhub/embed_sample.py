"""A subset of more cells than can be embedded at once: a seeded sample embedded, the other cells placed.

PCA, the neighbour graph, UMAP and Leiden hold every cell they embed, so
their memory grows with the cells.  For a subset of a dataset not in memory
that holds more cells than ``lumora.settings.max_subset_cells``,
:func:`embed_subset_sample` embeds a seeded sample of that many of its cells
with the pipeline every subset gets, then places each other cell of the
subset as ``scanpy.tl.ingest`` does: its counts go through the sample's
transformation into the sample's PCA space (same normalisation, the sample's
gene means and loadings), and it takes the mean coordinates of its
``n_neighbors`` nearest sample cells there and their majority cluster.  The
other cells are read a chunk at a time and keep only their coordinates, cluster
and drawn gene columns, so memory is bounded by the sample, not by the subset.
"""

from __future__ import annotations

from typing import Literal, Optional, Sequence

import anndata as ad
import numpy as np
import pandas as pd
import scipy.sparse as sp

from .._chunks import SubsetTooLarge, is_out_of_core, map_rows, settings, subset_in_memory
from .._draws import RANDOM_STATE, draw_positions, generator
from .._samples import _gene_positions
from .door import annotations_in_memory
from .records import UMAPEmbedConfig
from .select_embedding import _auto_tune_subset_params, _ensure_log1p_state
from .select_subsets import _umap_subset_rows
from .tool_umap import _MIN_SUBSET_CELLS, _embed_subset, _pipeline_names

__all__ = ["embed_subset_sample"]

#: The entry of the returned dataset's ``.uns`` that says what was sampled.
SAMPLE_KEY = "subset_sample"


@annotations_in_memory
def embed_subset_sample(
    adata_t,
    targets,
    *,
    n_cells: Optional[int] = None,
    random_state=RANDOM_STATE,
    embed_cfg: Optional[UMAPEmbedConfig] = None,
    auto_tune_subset: Literal["off", "safe", "aggressive"] = "off",
    genes: Sequence[str] = (),
):
    """Embed the cells ``targets`` selects through a seeded sample of them; place the others by their neighbours.

    This is what ``plot_umap`` does with ``targets`` on a dataset not in
    memory when the subset holds more than ``lumora.settings.max_subset_cells``
    cells; the same call gives the same coordinates again.

    Parameters
    ----------
    adata_t
        The dataset, in memory or not (backed, ``lumora.read``, dask arrays,
        ``anndata.experimental.read_lazy``).
    targets
        ``{"obs_col": column, "value": value}``: the cells whose column equals the value.
    n_cells
        How many of them are embedded; None: ``lumora.settings.max_subset_cells``.
        A subset of at most this many cells is embedded whole.
    random_state
        Seed of the sample (an int, or a ``numpy.random.Generator``).
    embed_cfg, auto_tune_subset
        The pipeline, as ``plot_umap`` takes them; the tuned counts follow the
        number of embedded cells.
    genes
        Genes whose log-normalised expression the result carries, for colouring.

    Returns
    -------
    anndata.AnnData
        Every cell of the subset in the dataset's order: ``.obs`` with the
        Leiden clusters under the cluster column ("cluster", or "cnv_cluster"
        for the copy-number embedding), the coordinates under ``.obsm["X_umap"]``
        (or ``"X_tsne"``, ``"X_cnv_umap"`` ...), ``genes`` as ``.X``, and
        ``.uns["subset_sample"]`` with ``n_cells``, ``n_embedded``, ``n_placed``,
        ``random_state``, ``n_pcs``, ``n_neighbors`` and ``embedded`` (a boolean per cell:
        embedded, or placed by its neighbours).

    Raises
    ------
    ValueError
        ``targets`` selects no cells, or fewer than an embedding needs.
    SubsetTooLarge
        The sample is smaller than an embedding needs, or takes more than
        ``lumora.settings.max_subset_bytes`` in memory.
    """
    embed_cfg = embed_cfg or UMAPEmbedConfig()
    keys, clustering_res = _pipeline_names(embed_cfg)
    rows = _umap_subset_rows(adata_t, targets)
    if rows is None or rows.size < _MIN_SUBSET_CELLS:
        raise ValueError(f"targets {targets} selects {0 if rows is None else rows.size} cells of adata.obs; an "
                         f"embedding needs at least {_MIN_SUBSET_CELLS} cells")
    limit = settings.max_subset_cells if n_cells is None else int(n_cells)
    return _embed_sampled(adata_t, rows, f"The {rows.size:,} cells with {targets['obs_col']} == "
                          f"{targets['value']!r}", keys, embed_cfg, clustering_res, auto_tune_subset=auto_tune_subset,
                          genes=genes, limit=limit, random_state=random_state)


def _embed_sampled(adata_t, rows, what, keys, embed_cfg, clustering_res, *, auto_tune_subset, genes, limit,
                   random_state):
    """The dataset :func:`embed_subset_sample` returns, for the subset at ``rows`` (ascending positions)."""
    if limit is not None and rows.size > limit and limit < _MIN_SUBSET_CELLS:
        raise SubsetTooLarge(
            f"{what} are to be embedded through a sample of {limit} cells (lumora.settings.max_subset_cells), "
            f"and an embedding needs at least {_MIN_SUBSET_CELLS}. Raise the limit: "
            "lumora.settings.max_subset_cells = 50_000"
        )
    embedded = np.ones(rows.size, dtype=bool)
    if limit is not None and rows.size > limit:
        embedded[:] = False
        embedded[draw_positions(rows.size, limit, generator(random_state))] = True
    picked, rest = rows[embedded], rows[~embedded]

    sample_what = f"{what}, {picked.size:,} of them sampled,"
    pca_key, embed_key, cluster_key = keys["pca_key"], keys["embed_key"], keys["cluster_key"]
    if is_out_of_core(adata_t.X):
        # The pipeline reads .X, and the copy-number graph its stored PCA: no other .obsm entry is read.
        sample = subset_in_memory(adata_t, picked, limit=settings.max_subset_bytes, what=sample_what,
                                  obsm_keys=[pca_key] if embed_cfg.cnv else [])
    else:
        sample = adata_t[picked].copy()
    log_done = "log1p" in sample.uns
    n_pcs, n_neighbors = _auto_tune_subset_params(sample.n_obs, n_pcs=int(embed_cfg.n_pcs),
                                                  n_neighbors=int(embed_cfg.n_neighbors), mode=auto_tune_subset)
    n_pcs, n_neighbors = _embed_subset(sample, keys, embed_cfg, clustering_res, n_pcs=n_pcs, n_neighbors=n_neighbors)

    gene_idx = _gene_positions(adata_t.var_names, list(genes))
    projection = None if embed_cfg.cnv else _projection(sample)
    sample_rep = np.asarray(sample.obsm[pca_key], dtype=np.float64)
    sample_coords = np.asarray(sample.obsm[embed_key])
    clusters = sample.obs[cluster_key]
    sample_codes = np.asarray(clusters.array.codes)
    gene_parts = [(np.flatnonzero(embedded), _drawn_columns(sample.X, gene_idx))] if gene_idx.size else []
    uns = {cluster_key: sample.uns.get(cluster_key), "log1p": dict(sample.uns["log1p"])}
    del sample  # the placement below holds the sample's PCA, coordinates and clusters only

    coords = np.empty((rows.size, sample_coords.shape[1]), dtype=sample_coords.dtype)
    codes = np.empty(rows.size, dtype=sample_codes.dtype)
    coords[embedded], codes[embedded] = sample_coords, sample_codes
    if rest.size:
        seed = int(random_state) if isinstance(random_state, (int, np.integer)) else random_state
        print(f"INFO: {what}: {picked.size:,} embedded (a sample drawn with random_state={seed}), the other "
              f"{rest.size:,} are placed by their {n_neighbors} nearest embedded neighbours.")
        gene_parts += _place(adata_t, rest, np.flatnonzero(~embedded), coords, codes, sample_rep, sample_coords,
                             sample_codes, n_clusters=len(clusters.cat.categories), k=n_neighbors,
                             projection=projection, pca_key=pca_key, gene_idx=gene_idx, log_done=log_done)

    return _drawn_dataset(adata_t, rows, gene_idx, gene_parts, coords, uns, keys,
                          pd.Categorical.from_codes(codes, categories=clusters.cat.categories),
                          {"n_cells": int(rows.size), "n_embedded": int(picked.size), "n_placed": int(rest.size),
                           "random_state": int(random_state) if isinstance(random_state, (int, np.integer)) else None,
                           "n_pcs": int(n_pcs), "n_neighbors": int(n_neighbors), "embedded": embedded})


def _projection(sample):
    """(gene positions, their means, their loadings) that map log-normalised counts to the sample's PCA.

    scanpy's PCA centres the selected genes on the sample's means and keeps
    zero loadings for the genes it did not select, so those genes are left out.
    """
    loadings = np.asarray(sample.varm["PCs"], dtype=np.float64)
    used = np.flatnonzero(np.any(loadings != 0, axis=1))
    mean = np.asarray(sample.X[:, used].mean(axis=0), dtype=np.float64).ravel()
    return used, mean, loadings[used]


def _drawn_columns(X, gene_idx):
    cols = X[:, gene_idx]
    return sp.csr_matrix(cols) if sp.issparse(cols) else np.asarray(cols)


def _transform_block(block, log_done, projection, gene_idx):
    """A chunk of counts log-normalised as the sample was: its PCA coordinates (with ``projection``) and the
    columns at ``gene_idx``.  Runs where the chunk is read (a dask worker, for a dask matrix)."""
    chunk = ad.AnnData(X=block, uns={"log1p": {"base": None}} if log_done else {})
    _ensure_log1p_state(chunk)
    X = chunk.X
    rep = None
    if projection is not None:
        used, mean, loadings = projection
        rep = np.asarray(X[:, used] @ loadings, dtype=np.float64) - mean @ loadings
    return rep, (_drawn_columns(X, gene_idx) if gene_idx.size else None)


def _as_rows(block):
    return np.asarray(block.toarray() if sp.issparse(block) else block, dtype=np.float64)


def _place(adata_t, rest, rest_pos, coords, codes, sample_rep, sample_coords, sample_codes, *, n_clusters, k,
           projection, pca_key, gene_idx, log_done):
    """Coordinates and clusters of the cells at ``rest`` from their ``k`` nearest sample cells, written into
    ``coords`` and ``codes`` at ``rest_pos``; returns the drawn gene columns of those cells, by position."""
    from sklearn.neighbors import NearestNeighbors

    index = NearestNeighbors(n_neighbors=k).fit(sample_rep)

    def place(positions, rep):
        nearest = index.kneighbors(rep, return_distance=False)
        coords[rest_pos[positions]] = sample_coords[nearest].mean(axis=1)
        votes = np.zeros((nearest.shape[0], max(n_clusters, 1)), dtype=np.int32)
        at = np.arange(nearest.shape[0])
        for j in range(nearest.shape[1]):
            votes[at, sample_codes[nearest[:, j]]] += 1
        codes[rest_pos[positions]] = votes.argmax(axis=1)  # a tie goes to the first cluster

    gene_parts = []
    if projection is not None or gene_idx.size:
        for positions, (rep, cols) in map_rows(adata_t.X, rest, _transform_block, log_done, projection, gene_idx):
            if rep is not None:
                place(positions, rep)
            if cols is not None:
                gene_parts.append((rest_pos[positions], cols))
    if projection is None:  # the copy-number embedding places cells by the dataset's own copy-number PCA
        for positions, rep in map_rows(adata_t.obsm[pca_key], rest, _as_rows):
            place(positions, rep)
    return gene_parts


def _drawn_dataset(adata_t, rows, gene_idx, gene_parts, coords, uns, keys, clusters, info):
    """The subset's cells with ``.obs`` as a subset copy gives it, the coordinates, clusters and gene columns."""
    colours = {k: v for k, v in adata_t.uns.items() if isinstance(k, str) and k.endswith("_colors")}
    # sliced as anndata slices a dataset, so unused categories and their colours go as they go in memory
    shell = ad.AnnData(obs=adata_t.obs, uns=colours)[rows].copy()
    X = None
    if gene_parts:
        order = np.concatenate([p for p, _ in gene_parts])
        blocks = [c for _, c in gene_parts]
        X = sp.vstack(blocks, format="csr") if sp.issparse(blocks[0]) else np.concatenate(blocks)
        X = X[np.argsort(order, kind="stable")]
    drawn = ad.AnnData(X=X, obs=shell.obs, var=adata_t.var.iloc[gene_idx].copy(),
                       obsm={keys["embed_key"]: coords}, uns={**shell.uns, **{k: v for k, v in uns.items() if v}})
    drawn.obs[keys["cluster_key"]] = clusters
    drawn.uns[SAMPLE_KEY] = info
    return drawn
