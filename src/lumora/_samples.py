"""Cells grouped by sample: the sample-to-group map and per-group gene statistics.

Shared by the analysis library and the differential-expression module, which
each offer their own public functions on top of these.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from ._kernels import category_codes, encode_groups, group_stats
from ._names import _as_list, gene_positions

__all__ = ["sample_to_group_dict", "per_group_gene_values"]


def sample_to_group_dict(samples, conditions) -> dict:
    """``{sample: condition of its first cell}``, samples inserted in ascending order.

    Cells without a sample or condition label are skipped: a sample whose
    first cell has no condition takes that of its first cell that has one, and
    a sample none of whose cells has one is not in the map.

    Raises ``IndexError`` when the two sequences differ in length and
    ``TypeError`` when the sample labels cannot be ordered against each other.
    """
    if _categorical(samples) and len(samples) == len(conditions):
        return _sample_to_group_by_codes(samples, conditions)
    samples = np.asarray(samples)
    conditions = np.asarray(conditions)
    if samples.shape[:1] != conditions.shape[:1]:
        raise IndexError(
            f"samples and conditions must have one entry per cell (got {samples.shape[0]} and {conditions.shape[0]})"
        )
    labelled = ~(pd.isna(samples) | pd.isna(conditions))
    if not labelled.all():
        samples, conditions = samples[labelled], conditions[labelled]
    # Hash the labels once and sort only the distinct ones.  Codes follow first
    # appearance, so the first cell of each sample comes from a sort of small
    # integers, not of the labels; no per-sample comparison over all cells.
    codes, distinct = pd.factorize(samples, use_na_sentinel=False)
    _, first = np.unique(codes, return_index=True)
    distinct = np.asarray(distinct)
    order = np.argsort(distinct, kind="stable")
    return dict(zip(distinct[order].tolist(), conditions[first[order]].tolist(), strict=False))


def _categorical(values) -> bool:
    return isinstance(getattr(values, "dtype", None), pd.CategoricalDtype)


def _sample_to_group_by_codes(samples, conditions) -> dict:
    """:func:`sample_to_group_dict` of a categorical sample column, from its integer codes.

    Per cell only the small integer codes are touched; labels are looked up
    for the distinct samples alone, so an atlas's millions of cells cost no
    per-cell objects.  Conditions that are not categorical are tested for a
    missing label at each sample's first cell, and in every cell only when one
    of those is missing.
    """
    s_codes = category_codes(samples)
    s_categories = np.asarray(samples.dtype.categories)
    none = len(s_codes)

    def first_cells(labelled):
        first = np.full(s_categories.size, none, dtype=np.int64)
        np.minimum.at(first, s_codes[labelled], labelled)  # each sample's earliest labelled cell
        return first

    if _categorical(conditions):
        c_codes = category_codes(conditions)
        first = first_cells(np.flatnonzero((s_codes >= 0) & (c_codes >= 0)))
        c_categories = np.asarray(conditions.dtype.categories)
        condition_of = lambda cells: c_categories[c_codes[cells]]
    else:
        values = np.asarray(conditions)
        first = first_cells(np.flatnonzero(s_codes >= 0))
        if pd.isna(values[first[first < none]]).any():
            first = first_cells(np.flatnonzero((s_codes >= 0) & ~pd.isna(values)))
        condition_of = values.__getitem__
    present = np.flatnonzero(first < none)
    distinct = s_categories[present]
    order = np.argsort(distinct, kind="stable")
    return dict(zip(distinct[order].tolist(), condition_of(first[present[order]]).tolist(), strict=False))


def per_group_gene_values(adata, group_values, rows: list, genes, nz_pct) -> tuple[np.ndarray, list]:
    """Expressing fraction (``nz_pct`` true) or mean of ``.X`` per group of cells.

    ``rows`` lists the groups in output order; cells whose value in
    ``group_values`` is not among them are left out.  ``genes`` None or empty
    takes every gene in ``.var`` order, otherwise these genes in this order
    (repeats allowed); a gene the dataset lacks raises ``KeyError`` naming it,
    one whose name several columns share ``ValueError``.  The matrix is read
    as stored and never densified.

    Returns the (rows x genes) float array and the gene labels of its columns.
    """
    gene_names = _as_list(genes)
    if not gene_names:
        gene_names = list(adata.var_names)
        columns = expand = None
    else:
        positions = gene_positions(adata.var_names, gene_names)
        # The kernel takes each column once; repeated genes are copied afterwards.
        columns, expand = np.unique(positions, return_inverse=True)

    codes, _ = encode_groups(group_values, categories=rows, narrow=True)
    stats = group_stats(adata.X, codes, len(rows), threshold=0.0, columns=columns)
    values = stats.fractions() if nz_pct else stats.means()
    if expand is not None:
        values = values[:, expand]
    return values, gene_names
