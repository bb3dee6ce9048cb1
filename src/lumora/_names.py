"""Names given in any common shape, read as one plain list.

Every parameter of the library and the tools that takes names (cell types,
genes, columns, groups) reads its value through :func:`_as_list`, so a bare
text is one name everywhere and never the sequence of its letters.
"""

from __future__ import annotations

from collections.abc import Iterable

import numpy as np
import pandas as pd

__all__ = ["_as_list", "_as_list_or_none"]


def _as_list(values) -> list:
    """Names given in any common shape as a new plain list.

    None gives []; a text is one name (never its letters); a numpy array,
    pandas Index or Series, tuple, set or other iterable gives its elements (numpy
    scalars as plain Python values); any other single value is one name.  Arrays
    and pandas objects have no single truth value, so callers test the list.
    """
    if values is None:
        return []
    if isinstance(values, (str, bytes)):
        return [values]
    if isinstance(values, (np.ndarray, pd.Index, pd.Series)):
        return values.tolist() if values.ndim == 1 else np.asarray(values).ravel().tolist()
    if isinstance(values, Iterable):
        return [v.item() if isinstance(v, np.generic) else v for v in values]
    return [values.item() if isinstance(values, np.generic) else values]


def _as_list_or_none(values):
    """:func:`_as_list`, except that None stays None (for parameters where None means "no filter")."""
    return None if values is None else _as_list(values)
