"""Per-group expressing fractions and mean expression of chosen genes."""

from __future__ import annotations

from typing import TYPE_CHECKING

import pandas as pd

from lumora._samples import per_group_gene_values

from .samples import get_sample_to_group_map

if TYPE_CHECKING:
    from collections.abc import Sequence

    from anndata import AnnData

__all__ = ["get_gene_expression_mean"]


def get_gene_expression_mean(
    adata: AnnData, genes: Sequence[str] | None = [], group_col: str = "sample", nz_pct: bool = True
) -> pd.DataFrame:
    """Fraction of expressing cells, or mean expression, of genes per group of cells.

    ``.X`` is used as it is (no normalisation or log transform) and is never
    densified: the statistics come from one pass of the group-statistics kernel.

    Parameters
    ----------
    adata
        The processed dataset.
    genes
        Gene names, in output order; None or empty selects every gene of ``.var``.
    group_col
        The ``.obs`` column defining the groups (rows of the result).
    nz_pct
        True: the fraction (0 to 1) of the group's cells with a value above 0.
        False: the mean of the group's values.

    Returns
    -------
    DataFrame
        One row per group value in ascending order (index unnamed in fraction
        mode, named "Group" in mean mode); a first column ``Group`` holding the
        condition of the group's first cell, then one float column per gene.
        Cells without a group label are left out, as a grouping leaves them out.

    Raises
    ------
    KeyError
        When ``group_col`` or "condition" is missing from ``.obs``, or a gene
        is not in the dataset.
    """
    group_values = adata.obs[group_col]
    conditions = adata.obs["condition"]
    categorical = isinstance(group_values.dtype, pd.CategoricalDtype)
    labels = group_values
    if not categorical and (group_values.dtype == object or isinstance(group_values.dtype, pd.StringDtype)):
        # Text labels are hashed once into codes; every per-cell step after that
        # (distinct groups, first cells, row codes) runs on small integers, and the
        # conditions are read at the groups' first cells only.
        labels = pd.Series(pd.Categorical(group_values), index=group_values.index)
        # Cells without a group label belong to no row, as in a pandas grouping.
        group_list = list(labels.cat.categories)
    else:
        group_list = list(pd.unique(group_values.dropna().to_numpy()))
    group_list.sort()
    group_to_condition = get_sample_to_group_map(labels, conditions)

    if nz_pct:
        rows = group_list
    elif categorical:
        # A group-by keeps category order; only groups with cells get a row.
        present = set(group_list)
        rows = [c for c in group_values.cat.categories if c in present]
    else:
        rows = group_list
    values, gene_names = per_group_gene_values(adata, labels, rows, genes, nz_pct)

    result = pd.DataFrame(values, index=pd.Index(rows, name=None if nz_pct else "Group"), columns=gene_names)
    result = result.astype(float)
    result.insert(0, "Group", [group_to_condition.get(g, g) for g in rows])
    return result
