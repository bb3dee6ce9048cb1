"""The embedding tool's path below its selection of cells, each stage once and in order.

The tool selects the cells (its rows) and hands them down: here they are read into memory, a seeded sample
of them when they are many on a dataset not in memory (:mod:`.sample`), embedded (:mod:`.pipeline`), and
made into the dataset the draw stage reads (:mod:`.draw`).  The whole dataset is embedded in place, reusing
what it stores.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from lumora._chunks import settings
from lumora._draws import RANDOM_STATE

from .draw import drawn_dataset
from .pipeline import embed_cells, embed_whole, place_others, sample_embedding
from .sample import SAMPLE_KEY, cells_in_memory, sampled_rows, subset_what

__all__ = ["embedded_for_drawing", "embedded_subset"]

# What the tool reports of a sample it embedded through.
_SAMPLE_FIELDS = ("n_cells", "n_embedded", "n_placed", "random_state")


def embedded_for_drawing(
    adata_t,
    rows,
    targets,
    keys,
    embed_cfg,
    clustering_res,
    *,
    genes,
    gene_idx,
    out_of_core,
    auto_tune_subset,
    cache,
    force,
):
    """The dataset to draw, the (components, neighbours) used, and what was sampled (None: no sample).

    ``rows`` None embeds the whole dataset (with ``cache`` and ``force`` as ``embed_whole`` takes them);
    otherwise the cells at ``rows``, those ``targets`` selects.  ``genes`` are the drawn genes, at
    positions ``gene_idx``; ``out_of_core``: the dataset's matrix is not in memory.  On a dataset not in
    memory a subset of more than ``lumora.settings.max_subset_cells`` cells goes through a sample
    (:func:`embedded_subset`); every other subset is embedded whole, in a copy that holds all of the
    subset's entries (``.raw`` too, for a dataset in memory), which is what is drawn.  Raises
    :class:`lumora._chunks.SubsetTooLarge` where the cells would take more memory than allowed.
    """
    if rows is None:
        n_pcs, n_neighbors = int(embed_cfg.n_pcs), int(embed_cfg.n_neighbors)
        coords = embed_whole(adata_t, keys, embed_cfg, clustering_res, cache=cache, force=force)
        return drawn_dataset(adata_t, keys, coords, genes, gene_idx), n_pcs, n_neighbors, None
    limit = settings.max_subset_cells
    if not (out_of_core and limit is not None and rows.size > limit):
        # embedded whole, and drawn as the copy that holds its entries
        what = f"The {rows.size} cells with {targets['obs_col']} == {targets['value']!r}"
        limit = None
    else:
        what = subset_what(rows, targets)
    drawn, n_pcs, n_neighbors = embedded_subset(
        adata_t,
        rows,
        what,
        keys,
        embed_cfg,
        clustering_res,
        auto_tune_subset=auto_tune_subset,
        gene_idx=gene_idx,
        limit=limit,
        random_state=RANDOM_STATE,
        drawn_as_copy=limit is None,
    )
    if limit is None:
        return drawn, n_pcs, n_neighbors, None
    info = drawn.uns[SAMPLE_KEY]
    sampled = {name: info[name] for name in _SAMPLE_FIELDS}
    sampled["max_subset_cells"] = settings.max_subset_cells
    return drawn, n_pcs, n_neighbors, sampled


def embedded_subset(
    adata_t,
    rows,
    what,
    keys,
    embed_cfg,
    clustering_res,
    *,
    auto_tune_subset,
    gene_idx,
    limit,
    random_state,
    drawn_as_copy,
):
    """The dataset to draw of the subset at ``rows`` (ascending), and the (components, neighbours) used.

    One pass: the cells read (a seeded sample of ``limit`` of them, all of them when they are no more),
    embedded, the others placed, the drawn dataset made; when there are other cells, an "INFO:" line at each
    stage says how far it got.  ``what`` names the cells in messages; ``gene_idx``: the positions in ``.var``
    of the genes the drawn dataset carries.  ``drawn_as_copy`` (every cell embedded, ``limit`` None): the
    cells are read with all of their entries and that copy, embedded, is what is drawn.  With it false, the
    drawn dataset is the one :func:`lumora.toolhub.embed_subset_sample` returns.
    """
    embedded = sampled_rows(rows, what, limit=limit, random_state=random_state)
    picked, rest = rows[embedded], rows[~embedded]
    quiet = not rest.size  # a subset embedded whole has nothing to report

    def say(line):
        if not quiet:
            print(f"INFO: {what}: {line}")

    # A sample's embedding reads .X, and the copy-number graph its stored PCA: no other .obsm entry is read.
    obsm_keys = None if drawn_as_copy else [keys["pca_key"]] if embed_cfg.cnv else []
    read_what = what if drawn_as_copy else f"{what}, {picked.size:,} of them sampled,"
    cells = cells_in_memory(adata_t, picked, what=read_what, obsm_keys=obsm_keys)
    say(f"sample read, {cells.n_obs:,} cells x {cells.n_vars:,} genes.")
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
        return cells, n_pcs, n_neighbors
    sample = sample_embedding(cells, keys, embed_cfg, n_pcs, n_neighbors, log_done=log_done, gene_idx=gene_idx, say=say)
    del cells  # the placement below holds the sample's PCA, coordinates and clusters only
    if rest.size:
        seed = int(random_state) if isinstance(random_state, (int, np.integer)) else random_state
        say(
            f"{picked.size:,} embedded (a sample drawn with random_state={seed}), the other "
            f"{rest.size:,} are placed by their {n_neighbors} nearest embedded neighbours."
        )
    coords, codes, X = place_others(
        adata_t, rows, embedded, sample, pca_key=keys["pca_key"], gene_idx=gene_idx, say=say
    )
    drawn = drawn_dataset(adata_t, keys, coords, None, gene_idx, rows=rows, X=X, uns=sample.uns)
    drawn.obs[keys["cluster_key"]] = pd.Categorical.from_codes(codes, categories=sample.categories)
    drawn.uns[SAMPLE_KEY] = {
        "n_cells": int(rows.size),
        "n_embedded": int(picked.size),
        "n_placed": int(rest.size),
        "random_state": int(random_state) if isinstance(random_state, (int, np.integer)) else None,
        "n_pcs": int(n_pcs),
        "n_neighbors": int(n_neighbors),
        "embedded": embedded,
    }
    return drawn, n_pcs, n_neighbors
