"""Working copies of the dataset restricted to the cells a request is about.

Every function returns a new, independent dataset (all genes, the selected
cells in the input's order) or None for an unusable selector; the input is
never changed.  Selectors are checked against ``.obs`` before anything is
copied, and a subset copies only the selected rows.
"""

from __future__ import annotations

import numpy as np

from lumora._chunks import is_out_of_core, settings, subset_in_memory
from lumora._kernels import true_rows
from lumora._names import _as_list, gene_positions
from lumora._typecheck import check_exact

from .select_celltypes import TAXO_LEVEL_COLUMNS, _normalize_targets

__all__ = [
    "_subset_adata",
    "_subset_adata_mkr_exp",
    "_subset_by_obs_filter",
    "_subset_adata_umap",
    "umap_subset_rows",
    "umap_cells",
    "_subset_adata_pop",
    "_subset_by_celltype",
]


def _equal_cells_mask(obs, col, value, *, plain_values):
    """Boolean mask of the cells whose ``obs[col]`` equals ``value``; None when ``col`` or ``value`` is unknown.

    Membership is plain equality against the column's distinct values, so the
    number 1 does not select the text "1".  ``plain_values`` compares against
    the values converted to Python scalars (``tolist``) rather than the
    array's own elements.
    """
    if col not in obs.columns:
        return None
    distinct = obs[col].unique()
    distinct = distinct.tolist() if plain_values else list(distinct)
    if value not in distinct:
        return None
    return true_rows(obs[col] == value)


def _equal_cells_copy(adata_t, col, value, *, plain_values):
    """Copy of the cells whose ``.obs[col]`` equals ``value``; None when ``col`` or ``value`` is unknown."""
    mask = _equal_cells_mask(adata_t.obs, col, value, plain_values=plain_values)
    if mask is None:
        return None
    if is_out_of_core(adata_t.X):
        what = f"The {int(mask.sum())} cells with {col} == {value!r}"
        return subset_in_memory(adata_t, np.flatnonzero(mask), limit=settings.max_subset_bytes, what=what)
    return adata_t[mask].copy()


def _record_subset(adata_t, record, *, plain_values):
    """Equality subset selected by a record's ``obs_col`` and ``value`` attributes; None gives a whole copy."""
    if record is None:
        return adata_t.copy()
    return _equal_cells_copy(adata_t, record.obs_col, record.value, plain_values=plain_values)


def _subset_adata(adata_t, targets):
    """Subset of the box tools; ``targets`` is an ``ObsFilter`` (``obs_col``, ``value``) or None."""
    return _record_subset(adata_t, targets, plain_values=False)


def _subset_adata_mkr_exp(adata_t, targets):
    """Subset of the marker dot-plot tool; ``targets`` is an ``ObsFilter`` or None."""
    return _record_subset(adata_t, targets, plain_values=False)


def _subset_by_obs_filter(adata_t, obs_filter):
    """Subset of the tested violin tool; ``obs_filter`` is an ``ObsFilter`` or None."""
    return _record_subset(adata_t, obs_filter, plain_values=True)


def _subset_adata_umap(adata_t, targets):
    """Subset of the UMAP tool; ``targets`` must be a map with "obs_col" and "value", or None."""
    if targets is None:
        return adata_t.copy()
    if not isinstance(targets, dict) or "obs_col" not in targets or "value" not in targets:
        return None
    return _equal_cells_copy(adata_t, str(targets["obs_col"]), targets["value"], plain_values=False)


def umap_subset_rows(adata_t, targets):
    """Positions of the cells ``targets`` selects as :func:`_subset_adata_umap` selects them.

    None where it gives None (``targets`` None included).
    """
    if not isinstance(targets, dict) or "obs_col" not in targets or "value" not in targets:
        return None
    mask = _equal_cells_mask(adata_t.obs, str(targets["obs_col"]), targets["value"], plain_values=False)
    return None if mask is None else np.flatnonzero(mask)


def umap_cells(adata_t, targets, genes):
    """What the embedding tool reads of ``adata_t``: (rows, gene positions, whether the matrix is not in memory).

    ``rows`` are the positions of the cells ``targets`` selects (:func:`umap_subset_rows`; None for the whole
    dataset, ``targets`` None, or an unusable selector); the gene positions are those of ``genes`` in
    ``.var``.  Found once, here, so the stages below read the cells and genes they are handed.  A repeated
    requested gene is a ``ValueError``: the tool reports it before it selects.
    """
    rows = None if targets is None else umap_subset_rows(adata_t, targets)
    out_of_core = is_out_of_core(adata_t.X)
    return rows, gene_positions(adata_t.var_names, genes), out_of_core


def _subset_adata_pop(adata_t, targets):
    """Subset of the population tool; ``targets`` in any shape ``_normalize_targets`` accepts."""
    canonical = _normalize_targets(targets)
    if canonical is None:
        return adata_t.copy()
    if "__invalid__" in canonical:
        return None
    return _equal_cells_copy(adata_t, canonical["obs_col"], canonical["value"], plain_values=False)


def _subset_by_celltype(adata, *, taxo_level, target_cells):
    """Keep the cells whose label at ``taxo_level`` is one of ``target_cells``.

    Returns (dataset copy, ``b_sel``).  ``b_sel`` is None when the level or its
    column does not apply (whole copy); an all-false mask when nothing matched
    (whole copy); otherwise the mask, and the copy holds the selected cells.
    """
    check_exact("taxo_level", taxo_level, str)
    if target_cells is None:
        raise TypeError("target_cells must be a sequence of cell-type names, not None")
    wanted = _as_list(target_cells)
    column = TAXO_LEVEL_COLUMNS.get(taxo_level)
    if column is None or column not in adata.obs.columns:
        return adata.copy(), None
    b_sel = adata.obs[column].isin(wanted)
    mask = true_rows(b_sel)
    if np.count_nonzero(mask) > 0:
        return adata[mask].copy(), b_sel
    return adata.copy(), b_sel
