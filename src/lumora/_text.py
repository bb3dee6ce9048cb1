"""Labels as text, the same on every pandas."""

from __future__ import annotations

import numpy as np
import pandas as pd

__all__ = ["as_text", "category_texts"]


def category_texts(column, missing: str = "nan") -> np.ndarray:
    """The text of each category of a categorical column, then ``missing``: indexed by the codes, a
    missing label (code -1) picks the last entry.  Texts are made for the categories alone, never per cell."""
    return np.array([str(c) for c in column.cat.categories] + [missing], dtype=object)


def as_text(values: pd.Series) -> pd.Series:
    """``values`` with each label through ``str``, as an object column: a missing label becomes "nan".

    This is what ``astype(str)`` gave up to pandas 2. pandas 3 keeps missing labels
    missing there (and makes a string column), so cells labelled "nan" would drop out
    of the groupings, tables and stored columns built from the text.
    """
    if isinstance(values.dtype, pd.CategoricalDtype):
        text = category_texts(values)[values.cat.codes.to_numpy()]
    else:
        text = np.empty(len(values), dtype=object)
        text[:] = [str(v) for v in values.to_numpy(dtype=object)]
    return pd.Series(text, index=values.index, name=values.name, dtype=object)
