"""Counting the cell-type labels of tumour cells, shared by every tumour-origin rule.

The rules that name a tumour's cell of origin (the dataset description, the
tool layer's selection helper, the library's marker functions) differ in which
cells they select and in what they do with the ranking, but they rank labels
the same way; this module is that ranking.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

__all__ = ["flagged_cells", "ranked_label_counts"]


def flagged_cells(column) -> np.ndarray:
    """Boolean mask of the cells whose value equals True.

    An element-wise equality, not a truth test: the text "True", 1.5 or a
    missing value do not flag a cell.
    """
    flags = pd.Series(column, copy=False) == True  # noqa: E712
    if flags.dtype == np.bool_:
        # No missing value to fill: filling one goes through an object array of every cell.
        return flags.to_numpy()
    return flags.to_numpy(dtype=bool, na_value=False)


def ranked_label_counts(labels, selected, *, keep_empty: bool = False) -> pd.Series:
    """Counts of the labels of the selected cells, most frequent first.

    Missing labels are not counted.  Equal counts keep the column's own order
    (category order for a categorical column, first appearance otherwise).
    Labels without a selected cell are left out unless ``keep_empty``, which
    keeps a categorical column's unused categories at the end with count 0.
    """
    labels = pd.Series(labels, copy=False)
    # The selected labels without their cells' names: only the labels are counted.
    chosen = pd.Series(labels.array[np.asarray(selected, dtype=bool)], name=labels.name, copy=False)
    counts = chosen.value_counts(sort=False)
    counts = counts.sort_values(ascending=False, kind="stable")
    if not keep_empty:
        counts = counts[counts > 0]
    return counts
