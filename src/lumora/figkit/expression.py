"""Per-group expressing fractions and mean expression of chosen genes."""

from __future__ import annotations

import numpy as np
import pandas as pd

from .. import _kernels
from .samples import get_sample_to_group_map

__all__ = ["get_gene_expression_mean"]


def _gene_positions(var_names: pd.Index, genes: list) -> np.ndarray:
    first = pd.Series(np.arange(len(var_names)), index=var_names)
    first = first[~first.index.duplicated()]  # a repeated name stands for its first column
    positions = first.reindex(genes)
    missing = positions.index[positions.isna()].tolist()
    if missing:
        raise KeyError(f"genes not in the dataset's var_names: {missing}")
    return positions.to_numpy(dtype=np.int64)


def get_gene_expression_mean(adata, genes=[], group_col="sample", nz_pct=True) -> pd.DataFrame:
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

    Raises
    ------
    KeyError
        When ``group_col`` or "condition" is missing from ``.obs``, or a gene
        is not in the dataset.
    """
    group_values = adata.obs[group_col]
    group_list = list(pd.unique(group_values.to_numpy()))
    group_list.sort()
    group_to_condition = get_sample_to_group_map(group_values, adata.obs["condition"])

    if genes is None or len(genes) == 0:
        gene_names = list(adata.var_names)
        columns = None
    else:
        gene_names = list(genes)
        positions = _gene_positions(adata.var_names, gene_names)
        # The kernel takes each column once; repeated genes are copied afterwards.
        columns, expand = np.unique(positions, return_inverse=True)

    if nz_pct:
        rows = group_list
    elif isinstance(group_values.dtype, pd.CategoricalDtype):
        # A group-by keeps category order; only groups with cells get a row.
        present = set(group_list)
        rows = [c for c in group_values.cat.categories if c in present]
    else:
        rows = group_list
    codes, _ = _kernels.encode_groups(group_values, categories=rows)
    stats = _kernels.group_stats(adata.X, codes, len(rows), threshold=0.0, columns=columns)
    values = stats.fractions() if nz_pct else stats.means()
    if columns is not None:
        values = values[:, expand]

    result = pd.DataFrame(values, index=pd.Index(rows, name=None if nz_pct else "Group"), columns=gene_names)
    result = result.astype(float)
    result.insert(0, "Group", [group_to_condition.get(g, g) for g in rows])
    return result
