"""The cells a subset's embedding takes, read into memory: all of the subset's, or a seeded sample of them.

PCA, the neighbour graph, UMAP and Leiden hold every cell they embed, so
their memory grows with the cells.  For a subset of a dataset not in memory
that holds more cells than ``lumora.settings.max_subset_cells``, a seeded
sample of that many of its cells is embedded (:func:`sampled_rows` draws it)
and each other cell is placed by its nearest sample cells afterwards
(:func:`lumora.embedding.pipeline.place_others`), so memory is bounded by the
sample, not by the subset.  Every subset's cells are read here, through one
door (:func:`cells_in_memory`).
"""

from __future__ import annotations

import numpy as np

from lumora._chunks import SubsetTooLarge, is_out_of_core, settings, subset_in_memory
from lumora._draws import draw_positions, generator

from .pipeline import MIN_SUBSET_CELLS

__all__ = ["SAMPLE_KEY", "cells_in_memory", "sampled_rows", "subset_what"]

#: The entry of the drawn dataset's ``.uns`` that says what was sampled.
SAMPLE_KEY = "subset_sample"


def subset_what(rows, targets) -> str:
    """How messages name the cells at ``rows``, those ``targets`` selects."""
    return f"The {rows.size:,} cells with {targets['obs_col']} == {targets['value']!r}"


def sampled_rows(rows, what, *, limit, random_state) -> np.ndarray:
    """Which of the cells at ``rows`` are embedded, a boolean per cell: a seeded sample of ``limit`` of them.

    Every cell is embedded when ``limit`` is None or they are no more.  A
    sample too small to embed raises :class:`SubsetTooLarge`, naming ``what``.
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
    return embedded


def cells_in_memory(adata_t, rows, *, what, obsm_keys=None):
    """The cells at ``rows`` as an independent dataset in memory.

    A matrix not in memory is read for their rows only, up to ``lumora.settings.max_subset_bytes``
    (:class:`SubsetTooLarge` past it, naming ``what``), with only the ``.obsm`` entries ``obsm_keys``
    (default: all); a dataset in memory is copied whole for them, ``.raw`` too.
    """
    if is_out_of_core(adata_t.X):
        return subset_in_memory(adata_t, rows, limit=settings.max_subset_bytes, what=what, obsm_keys=obsm_keys)
    return adata_t[rows].copy()
