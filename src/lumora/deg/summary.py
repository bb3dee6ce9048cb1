"""Genes x comparisons matrix of one column of several DEG tables."""

from __future__ import annotations

from collections.abc import Mapping

import numpy as np
import pandas as pd

__all__ = ["get_deg_summary"]


def get_deg_summary(dct_deg: Mapping[str, pd.DataFrame], col: str = "pval_adj") -> pd.DataFrame:
    """Gather column ``col`` of several DEG tables into one genes x keys table.

    Parameters
    ----------
    dct_deg
        Map of comparison key to a table indexed by gene label.
    col
        The column of each table that fills the matrix.

    Returns
    -------
    pandas.DataFrame
        One row per gene found in any table (in order of first appearance over
        the tables in key order), one float column per key; 1.0 where a gene
        is not in that key's table.
    """
    keys = list(dct_deg.keys())
    tables = [dct_deg[key] for key in keys]
    genes = list(dict.fromkeys(label for table in tables for label in table.index))
    matrix = pd.DataFrame(1.0, index=pd.Index(genes), columns=keys)
    rows = matrix.index
    for position, table in enumerate(tables):
        values = table[col].astype(np.float64).to_numpy()
        matrix.iloc[rows.get_indexer(table.index), position] = values
    return matrix
