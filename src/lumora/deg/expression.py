"""Per-group tables of gene expression (expressing fraction or mean)."""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING

import numpy as np
import pandas as pd

from lumora._samples import per_group_gene_values

from .samples import get_sample_to_group_map

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["get_gene_expression_mean"]


def get_gene_expression_mean(
    adata: AnnData,
    genes: Sequence[str] | None = [],
    group_col: str = "sample",
    nz_pct: bool = True,
    min_nz_pct: float = 0.2,
) -> pd.DataFrame:
    """Per-group table of expressing fractions or mean values of genes.

    Parameters
    ----------
    adata
        The processed dataset; ``.X`` is read as stored (counts or log values).
    genes
        Genes to report, in this order; None or empty for every gene in
        ``.var`` order.
    group_col
        ``.obs`` column whose values make the rows (sorted ascending).
    nz_pct
        True: fraction of the group's cells with a value above 0, keeping only
        genes whose best per-condition mean fraction is at least
        ``min_nz_pct``. False: mean value over the group's cells, every gene.
    min_nz_pct
        Inclusive lower bound of the gene filter of the fraction table.

    Returns
    -------
    pandas.DataFrame
        Rows are grouping values; a first column ``Group`` holds each row's
        condition (that of its first cell in ``.obs["condition"]``), then one
        float column per gene.
    """
    obs = adata.obs
    grouping = obs[group_col]
    sg_map = get_sample_to_group_map(grouping, obs["condition"])
    # Values actually present, sorted by value: a categorical column contributes
    # no rows for its unused categories.
    # From the column's array: dropping missing values from the series would look a label up among the
    # cell names on the way, which hashes (and keeps) every one of them.
    present = pd.unique(grouping.values)
    slst = sorted(present[~pd.isna(present)].tolist())

    values, columns = per_group_gene_values(adata, grouping, slst, genes, nz_pct)

    df = pd.DataFrame(values, index=pd.Index(slst), columns=columns, copy=False)
    conditions = [sg_map.get(s, s) for s in slst]
    df.insert(0, "Group", conditions)

    if nz_pct:
        gene_part = df.iloc[:, 1:]
        best = gene_part.groupby(df["Group"].to_numpy(), sort=False).mean().max(axis=0)
        keep = np.flatnonzero(best.to_numpy() >= min_nz_pct)
        df = df.iloc[:, np.concatenate(([0], keep + 1))]
    return df
