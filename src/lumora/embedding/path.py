"""The embedding tool's path below its selection of cells, each stage once and in order.

The tool selects the cells (its rows) and hands them down: here a seeded sample of them is drawn when they
are many on a dataset not in memory, they are read into memory (:mod:`.cells`), embedded and the others
placed (:mod:`.pipeline`), and made into the dataset the draw stage reads (:mod:`.draw`).  The whole dataset
goes the same way, embedded in place, reusing what it stores.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from lumora._chunks import settings
from lumora._draws import RANDOM_STATE

from .cells import SAMPLE_KEY, cells_in_memory, sampled_rows, subset_what
from .draw import drawn_dataset
from .pipeline import embedded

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
    limit = settings.max_subset_cells
    sampled = rows is not None and out_of_core and limit is not None and rows.size > limit
    if rows is None:
        what, limit = None, None
    elif not sampled:
        # embedded whole, and drawn as the copy that holds its entries
        what, limit = f"The {rows.size} cells with {targets['obs_col']} == {targets['value']!r}", None
    else:
        what = subset_what(rows, targets)
    drawn, n_pcs, n_neighbors = _drawn(
        adata_t,
        rows,
        what,
        keys,
        embed_cfg,
        clustering_res,
        genes=genes,
        gene_idx=gene_idx,
        auto_tune_subset=auto_tune_subset,
        limit=limit,
        random_state=RANDOM_STATE,
        drawn_as_copy=rows is not None and not sampled,
        cache=cache,
        force=force,
    )
    if not sampled:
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
    return _drawn(
        adata_t,
        rows,
        what,
        keys,
        embed_cfg,
        clustering_res,
        genes=None,
        gene_idx=gene_idx,
        auto_tune_subset=auto_tune_subset,
        limit=limit,
        random_state=random_state,
        drawn_as_copy=drawn_as_copy,
        cache=False,
        force=False,
    )


def _drawn(
    adata_t,
    rows,
    what,
    keys,
    embed_cfg,
    clustering_res,
    *,
    genes,
    gene_idx,
    auto_tune_subset,
    limit,
    random_state,
    drawn_as_copy,
    cache,
    force,
):
    """The drawn dataset and the (components, neighbours) used: the stages in order, each once.

    ``rows`` None: the whole dataset, whose drawn ``genes`` are at ``gene_idx``.  Otherwise the subset at
    ``rows``, as :func:`embedded_subset` takes it.
    """
    if rows is None:
        in_sample = picked = rest = None
    else:
        in_sample = sampled_rows(rows, what, limit=limit, random_state=random_state)
        picked, rest = rows[in_sample], rows[~in_sample]
    quiet = rest is None or not rest.size  # a dataset embedded whole has nothing to report

    def say(line):
        if not quiet:
            print(f"INFO: {what}: {line}")

    # A sample's embedding reads .X, and the copy-number graph its stored PCA: no other .obsm entry is read.
    obsm_keys = None if drawn_as_copy else [keys["pca_key"]] if embed_cfg.cnv else []
    read = cells_in_memory(
        adata_t,
        picked,
        keys,
        embed_cfg,
        force=force,
        what=what if drawn_as_copy or rows is None else f"{what}, {picked.size:,} of them sampled,",
        obsm_keys=obsm_keys,
        say=say,
    )
    embedding = embedded(
        adata_t,
        read,
        keys,
        embed_cfg,
        clustering_res,
        rows=rows,
        in_sample=in_sample,
        auto_tune_subset=auto_tune_subset,
        gene_idx=gene_idx,
        cache=cache,
        drawn_as_copy=drawn_as_copy,
        random_state=random_state,
        say=say,
    )
    n_pcs, n_neighbors = embedding.n_pcs, embedding.n_neighbors
    if drawn_as_copy:
        return embedding.cells, n_pcs, n_neighbors
    drawn = drawn_dataset(
        adata_t,
        keys,
        embedding.coords,
        genes,
        gene_idx,
        rows=rows,
        X=embedding.X,
        uns=embedding.uns,
    )
    if rows is None:
        return drawn, n_pcs, n_neighbors
    drawn.obs[keys["cluster_key"]] = pd.Categorical.from_codes(embedding.codes, categories=embedding.categories)
    drawn.uns[SAMPLE_KEY] = {
        "n_cells": int(rows.size),
        "n_embedded": int(picked.size),
        "n_placed": int(rest.size),
        "random_state": int(random_state) if isinstance(random_state, (int, np.integer)) else None,
        "n_pcs": int(n_pcs),
        "n_neighbors": int(n_neighbors),
        "embedded": in_sample,
    }
    return drawn, n_pcs, n_neighbors
