"""The marker database of the finest cell-type level."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
import pandas as pd

from lumora._kernels import category_codes, count_code_pairs, encode_groups
from lumora._names import storable_entry
from lumora._text import as_text, category_texts

from ._moments import log_moments, welch_ranking
from ._require import fewest_cells, require_prepared

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["markers"]


def _sorted_texts(column: pd.Series) -> tuple:
    """A column's category codes, its labels as sorted distinct texts, and the position of each code's text among them.

    A missing label reads "nan"; code -1 picks the last entry.
    """
    if not isinstance(column.dtype, pd.CategoricalDtype):  # not one lumora.prepare.dataset wrote
        column = as_text(column).astype("category")
    texts, position = np.unique(category_texts(column), return_inverse=True)
    return category_codes(column), texts, position.astype(np.int64).ravel()


def _majority(fine: pd.Series, coarse: pd.Series) -> dict:
    """``{fine label: its most frequent coarse label}`` as texts, counted on the category codes.

    Ties go to the first coarse label in sorted order.  A text per cell would cost gigabytes at ten million
    cells.
    """
    fine_codes, fine_texts, fine_map = _sorted_texts(fine)
    coarse_codes, coarse_texts, coarse_map = _sorted_texts(coarse)
    table = count_code_pairs(
        fine_codes, coarse_codes, len(fine_texts), len(coarse_texts), first_map=fine_map, second_map=coarse_map
    )
    return {str(fine_texts[i]): str(coarse_texts[int(np.argmax(row))]) for i, row in enumerate(table) if row.any()}


def markers(
    adata: AnnData, *, n_genes: int = 10, min_cells: int = 10, pval_cutoff: float = 0.05, log2fc_cutoff: float = 0.25
) -> None:
    """Compute and store ``Celltype_marker_DB``: the markers of every cell-type subset.

    The counts are normalised to 10,000 per cell and log1p-transformed and
    each subset of ``.obs["celltype_subset"]`` is ranked against all other
    cells as scanpy's ``rank_genes_groups`` (method "t-test", Welch,
    Benjamini-Hochberg) ranks it, from per-subset moments gathered in one
    chunked pass.
    A subset's markers are its best-scoring genes with ``pval_adj <=
    pval_cutoff`` and ``log2_FC > log2fc_cutoff``, at most ``n_genes``. Each
    subset is mapped to the major and minor type most of its cells carry.

    Parameters
    ----------
    adata
        A dataset prepared by :func:`lumora.prepare.dataset`, with counts in ``.X``; changed in place.
    n_genes
        Most markers kept per subset.
    min_cells
        A subset with fewer cells (or with one, which the t-test cannot
        rank) is left out and named in a "WARNING: " line.
    pval_cutoff, log2fc_cutoff
        What a marker must pass.

    Writes
    ------
    ``.uns["Celltype_marker_DB"]`` = ``{"subset_markers_dict": {subset:
    [genes]}, "subset_to_major_map": {subset: major type},
    "subset_to_minor_map": {subset: minor type}}``.

    Returns
    -------
    None
        ``adata`` is changed in place (what it writes is listed under Writes).

    Raises
    ------
    KeyError
        The dataset lacks what :func:`lumora.prepare.dataset` writes.
    ValueError
        ``.X`` does not hold counts, the gene names are not unique, or fewer
        than two subsets have ``min_cells`` cells.

    Examples
    --------
    >>> lp.markers(adata, n_genes=8)
    >>> adata.uns["Celltype_marker_DB"]["subset_markers_dict"]["CD14+ Monocyte"]
    """
    require_prepared(adata, "markers")
    for name, value in (("n_genes", n_genes), ("min_cells", min_cells)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
            raise ValueError(f"{name} must be a whole number of at least 1, got {value!r}")
    obs = adata.obs
    codes, labels = encode_groups(obs["celltype_subset"])
    labels = [str(label) for label in labels]
    sizes = np.bincount(codes[codes >= 0], minlength=len(labels))
    fewest, too_few = fewest_cells(min_cells)
    kept = [label for label, size in zip(labels, sizes, strict=False) if size >= fewest]
    small = [f"{label} ({size} cells)" for label, size in zip(labels, sizes, strict=False) if 0 < size < fewest]
    if small:
        print(f"WARNING: markers: skipped {', '.join(small)}, {too_few}.")
    if len(kept) < 2:
        raise ValueError(
            f"markers need at least two subsets of .obs['celltype_subset'] with {fewest} cells "
            f"(min_cells); {len(kept)} have. Lower min_cells or annotate a finer level."
        )

    # every subset's moments in one chunked pass; "rest" is every other labelled cell, small subsets included
    moments = log_moments(adata.X, codes, len(labels))
    var_names = adata.var_names.astype(str)
    n_labelled = int(moments.rows.sum())
    all_sums, all_sumsq = moments.sums.sum(axis=0), moments.sumsq.sum(axis=0)
    ranked = {}
    for subset in kept:
        g = labels.index(subset)
        n = int(moments.rows[g])
        ranked[subset] = welch_ranking(
            n,
            moments.sums[g],
            moments.sumsq[g],
            n_labelled - n,
            all_sums - moments.sums[g],
            all_sumsq - moments.sumsq[g],
            var_names,
        )
    found = {}
    for subset in kept:
        names = ranked[subset]["names"].astype(str)
        passes = (ranked[subset]["pvals_adj"] <= pval_cutoff) & (ranked[subset]["logfoldchanges"] > log2fc_cutoff)
        found[subset] = [str(g) for g in names[passes][:n_genes]]
        if not found[subset]:
            print(
                f"WARNING: markers: no gene of {subset} passes pval_adj <= {pval_cutoff} and "
                f"log2_FC > {log2fc_cutoff}; its marker list is empty."
            )
    subset_obs = obs["celltype_subset"]
    adata.uns["Celltype_marker_DB"] = storable_entry(
        "Celltype_marker_DB",
        {
            "subset_markers_dict": dict(sorted(found.items())),
            "subset_to_major_map": {
                s: m for s, m in sorted(_majority(subset_obs, obs["celltype_major"]).items()) if s in found
            },
            "subset_to_minor_map": {
                s: m for s, m in sorted(_majority(subset_obs, obs["celltype_minor"]).items()) if s in found
            },
        },
    )
