"""A subset embedded anew: whole, or through a seeded sample of its cells with the other cells placed.

PCA, the neighbour graph, UMAP and Leiden hold every cell they embed, so
their memory grows with the cells.  For a subset of a dataset not in memory
that holds more cells than ``lumora.settings.max_subset_cells``,
:func:`lumora.toolhub.embed_subset_sample` embeds a seeded sample of that many of its cells
with the pipeline every subset gets (:mod:`.pipeline`), then places each
other cell of the subset by its nearest sample cells: its counts are
normalised as the sample's were and projected onto the sample's principal
components (the sample's gene means and loadings), and the cell is put at the
mean position of its ``n_neighbors`` nearest sample cells in that PCA space,
in their majority cluster.  The other cells are read a chunk at a time and
keep only their coordinates, cluster and drawn gene columns, so memory is
bounded by the sample, not by the subset.
"""

from __future__ import annotations

import anndata as ad
import numpy as np
import pandas as pd
import scipy.sparse as sp

from lumora._chunks import SubsetTooLarge, is_out_of_core, map_rows, settings, subset_in_memory
from lumora._cpus import usable_cpus
from lumora._draws import RANDOM_STATE, draw_positions, generator
from lumora._text import anndata_name_checks

from .pipeline import MIN_SUBSET_CELLS, drawn_columns, embed_cells, pca_projection, project_block

__all__ = ["embed_sampled", "embed_subset_rows", "SAMPLE_KEY"]

#: The entry of the returned dataset's ``.uns`` that says what was sampled.
SAMPLE_KEY = "subset_sample"

# Placement reports its progress when it passes each of these shares of the cells to place.
_PROGRESS_STEPS = 4
# The fewest cells whose neighbour search is worth a thread of its own.
_CELLS_PER_THREAD = 2_000


def embed_subset_rows(
    adata_t, rows, targets, keys, embed_cfg, clustering_res, *, auto_tune_subset, gene_idx, out_of_core
):
    """The UMAP tool's embedding of the subset at ``rows`` (the cells ``targets`` selects, ascending positions).

    Returns the dataset to draw, the (components, neighbours) used, and
    whether a sample was embedded.  ``gene_idx``: the positions of the genes
    drawn; ``out_of_core``: the dataset's matrix is not in memory (as the
    caller found it once).  On a dataset not in memory a subset of
    more than ``lumora.settings.max_subset_cells`` cells goes through a sample
    (:func:`embed_sampled`, the result :func:`embed_subset_sample` gives);
    every other subset is embedded whole, in a copy that holds all of the
    subset's entries (``.raw`` too, for a dataset in memory), which is what is
    drawn.
    """
    limit = settings.max_subset_cells
    if out_of_core and limit is not None and rows.size > limit:
        drawn = embed_sampled(
            adata_t,
            rows,
            _sampled_what(rows, targets),
            keys,
            embed_cfg,
            clustering_res,
            auto_tune_subset=auto_tune_subset,
            gene_idx=gene_idx,
            limit=limit,
            random_state=RANDOM_STATE,
        )
        info = drawn.uns[SAMPLE_KEY]
        return drawn, info["n_pcs"], info["n_neighbors"], True
    cells = _cells_in_memory(
        adata_t, rows, what=f"The {rows.size} cells with {targets['obs_col']} == {targets['value']!r}"
    )
    n_pcs, n_neighbors = embed_cells(cells, keys, embed_cfg, clustering_res, auto_tune_subset=auto_tune_subset)
    return cells, n_pcs, n_neighbors, False


def _sampled_what(rows, targets) -> str:
    return f"The {rows.size:,} cells with {targets['obs_col']} == {targets['value']!r}"


def _cells_in_memory(adata_t, rows, *, what, obsm_keys=None):
    """The cells at ``rows`` as an independent dataset in memory.

    A matrix not in memory is read for their rows only, up to ``lumora.settings.max_subset_bytes``
    (:class:`SubsetTooLarge` past it, naming ``what``).
    """
    if is_out_of_core(adata_t.X):
        return subset_in_memory(adata_t, rows, limit=settings.max_subset_bytes, what=what, obsm_keys=obsm_keys)
    return adata_t[rows].copy()


def embed_sampled(
    adata_t, rows, what, keys, embed_cfg, clustering_res, *, auto_tune_subset, gene_idx, limit, random_state
):
    """The dataset :func:`embed_subset_sample` returns, for the subset at ``rows`` (ascending positions).

    ``gene_idx``: the positions in ``.var`` of the genes the result carries.

    Samples, embeds the sample, then places the other cells; when there are
    other cells, an "INFO:" line at each stage says how far it got.
    """
    if limit is not None and rows.size > limit and limit < MIN_SUBSET_CELLS:
        raise SubsetTooLarge(
            f"{what} are to be embedded through a sample of {limit} cells (lumora.settings.max_subset_cells), "
            f"and an embedding needs at least {MIN_SUBSET_CELLS}. Raise the limit: "
            "lumora.settings.max_subset_cells = 50_000"
        )
    embedded = np.ones(rows.size, dtype=bool)
    if limit is not None and rows.size > limit:
        embedded[:] = False
        embedded[draw_positions(rows.size, limit, generator(random_state))] = True
    picked, rest = rows[embedded], rows[~embedded]
    seed = int(random_state) if isinstance(random_state, (int, np.integer)) else random_state
    say = print if rest.size else (lambda line: None)  # a subset embedded whole has nothing to report

    pca_key, embed_key, cluster_key = keys["pca_key"], keys["embed_key"], keys["cluster_key"]
    # The pipeline reads .X, and the copy-number graph its stored PCA: no other .obsm entry is read.
    sample = _cells_in_memory(
        adata_t, picked, what=f"{what}, {picked.size:,} of them sampled,", obsm_keys=[pca_key] if embed_cfg.cnv else []
    )
    say(f"INFO: {what}: sample read, {sample.n_obs:,} cells x {sample.n_vars:,} genes.")
    log_done = "log1p" in sample.uns
    n_pcs, n_neighbors = embed_cells(
        sample,
        keys,
        embed_cfg,
        clustering_res,
        auto_tune_subset=auto_tune_subset,
        say=lambda line: say(f"INFO: {what}: sample's {line}"),
    )
    clusters = sample.obs[cluster_key]
    # the components the graph was built on: the copy-number graph reads the stored copy-number PCA
    say(
        f"INFO: {what}: sample embedded ({embed_cfg.use_coord}), {sample.n_obs:,} cells in "
        f"{len(clusters.cat.categories)} clusters, from {sample.obsm[pca_key].shape[1]} principal components and "
        f"{n_neighbors} neighbours."
    )

    gene_parts = [(np.flatnonzero(embedded), drawn_columns(sample.X, gene_idx))] if gene_idx.size else []
    projection = None if embed_cfg.cnv else pca_projection(sample)
    sample_rep = np.asarray(sample.obsm[pca_key], dtype=np.float64)
    sample_coords = np.asarray(sample.obsm[embed_key])
    sample_codes = np.asarray(clusters.array.codes)
    uns = {cluster_key: sample.uns.get(cluster_key), "log1p": dict(sample.uns["log1p"])}
    del sample  # the placement below holds the sample's PCA, coordinates and clusters only

    coords = np.empty((rows.size, sample_coords.shape[1]), dtype=sample_coords.dtype)
    codes = np.empty(rows.size, dtype=sample_codes.dtype)
    coords[embedded], codes[embedded] = sample_coords, sample_codes
    if rest.size:
        say(
            f"INFO: {what}: {picked.size:,} embedded (a sample drawn with random_state={seed}), the other "
            f"{rest.size:,} are placed by their {n_neighbors} nearest embedded neighbours."
        )
        gene_parts += _place(
            adata_t,
            rest,
            np.flatnonzero(~embedded),
            coords,
            codes,
            sample_rep,
            sample_coords,
            sample_codes,
            n_clusters=len(clusters.cat.categories),
            k=n_neighbors,
            projection=projection,
            pca_key=pca_key,
            gene_idx=gene_idx,
            log_done=log_done,
            say=lambda line: say(f"INFO: {what}: {line}"),
        )

    return _drawn_dataset(
        adata_t,
        rows,
        gene_idx,
        gene_parts,
        coords,
        uns,
        keys,
        pd.Categorical.from_codes(codes, categories=clusters.cat.categories),
        {
            "n_cells": int(rows.size),
            "n_embedded": int(picked.size),
            "n_placed": int(rest.size),
            "random_state": int(random_state) if isinstance(random_state, (int, np.integer)) else None,
            "n_pcs": int(n_pcs),
            "n_neighbors": int(n_neighbors),
            "embedded": embedded,
        },
    )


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


def _drawn_dataset(adata_t, rows, gene_idx, gene_parts, coords, uns, keys, clusters, info):
    """The subset's cells with ``.obs`` as a subset copy gives it, the coordinates, clusters and gene columns."""
    colours = {k: v for k, v in adata_t.uns.items() if isinstance(k, str) and k.endswith("_colors")}
    # sliced as anndata slices a dataset, so unused categories and their colours go as they go in memory
    with anndata_name_checks(adata_t.obs.index):
        shell = ad.AnnData(obs=adata_t.obs, uns=colours)[rows].copy()
    X = None
    if gene_parts:
        order = np.concatenate([p for p, _ in gene_parts])
        blocks = [c for _, c in gene_parts]
        X = sp.vstack(blocks, format="csr") if sp.issparse(blocks[0]) else np.concatenate(blocks)
        X = X[np.argsort(order, kind="stable")]
    with anndata_name_checks(shell.obs.index):
        drawn = ad.AnnData(
            X=X,
            obs=shell.obs,
            var=adata_t.var.iloc[gene_idx].copy(),
            obsm={keys["embed_key"]: coords},
            # "log1p" even when empty: the drawn genes are log-normalised, and the marker says so
            uns={**shell.uns, **{k: v for k, v in uns.items() if v or k == "log1p"}},
        )
    drawn.obs[keys["cluster_key"]] = clusters
    drawn.uns[SAMPLE_KEY] = info
    return drawn
