"""Labels as text, the same on every pandas."""

from __future__ import annotations

import numpy as np
import pandas as pd

__all__ = ["as_text", "category_texts", "compact_text", "compact_text_dtype", "names_unique"]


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


# ------------------------------------------------------------------ names held as Arrow strings

def compact_text_dtype():
    """pandas' text type kept in an Arrow array, with NaN for a missing label: pandas 3's default
    ``str`` type, which pandas 2.3 offers as well.  A cell name costs its bytes and an offset, not a
    Python object (about 80 bytes for a name of 20-odd characters)."""
    try:
        return pd.StringDtype("pyarrow", na_value=np.nan)
    except TypeError:  # pandas 2.2 names the same type differently
        return pd.StringDtype("pyarrow_numpy")


def compact_text(chunks):
    """Arrow string arrays (a list of them, or a chunked array) as an array of :func:`compact_text_dtype`,
    without copying them into Python objects."""
    import pyarrow as pa

    values = chunks if isinstance(chunks, pa.ChunkedArray) else pa.chunked_array(chunks, type=pa.large_string())
    if values.type != pa.large_string():
        values = values.cast(pa.large_string())
    dtype = compact_text_dtype()
    cls = dtype.construct_array_type()
    try:
        return cls(values, dtype=dtype)
    except TypeError:  # pandas 2 gives each missing-value kind a class of its own
        return cls(values)


def arrow_text(values):
    """The Arrow array behind an index or column of Arrow-backed text, else None."""
    array = getattr(values, "array", values)
    dtype = getattr(array, "dtype", None)
    arrow = isinstance(array, pd.arrays.ArrowStringArray) or (
        isinstance(dtype, pd.ArrowDtype) and str(dtype.pyarrow_dtype) in ("string", "large_string"))
    return array.__arrow_array__() if arrow else None


def is_text_without_missing(index: pd.Index) -> bool:
    """An index of Arrow-backed text with no missing label: ``astype(str)`` would give each label
    back as it is, only as a Python object each."""
    return arrow_text(index) is not None and not index.hasnans


def names_unique(index: pd.Index) -> bool:
    """``index.is_unique``, for Arrow-backed text counted on the Arrow array.

    pandas answers ``is_unique`` (and every lookup by label) from a hash table over a Python object per
    label, which it keeps with the index: for the names of ten million cells a gigabyte more than the
    names themselves.  Missing labels count as one value, as pandas counts them.
    """
    values = arrow_text(index)
    if values is None:
        return bool(index.is_unique)
    import pyarrow as pa
    import pyarrow.compute as pc

    # the system's allocator: Arrow's own keeps the hash table's memory after counting
    return int(pc.count_distinct(values, mode="all", memory_pool=pa.system_memory_pool()).as_py()) == len(values)


def duplicated_names(index: pd.Index) -> bool:
    """Whether labels other than missing ones repeat: what anndata warns about on a new dataset."""
    values = arrow_text(index)
    if values is None:
        return bool(index[~index.isna()].has_duplicates)
    import pyarrow as pa
    import pyarrow.compute as pc

    valid = len(values) - values.null_count
    return int(pc.count_distinct(values, mode="only_valid", memory_pool=pa.system_memory_pool()).as_py()) != valid


def remember_unique(index: pd.Index, unique: bool) -> None:
    """Give ``index.is_unique`` its answer, counted already, so that code outside lumora asking it
    (anndata, scanpy) does not build pandas' hash table of Python objects for it.

    pandas keeps the answers of its read-only properties in the index's ``_cache`` (shared with
    its views); an index without one is left to count itself.
    """
    cache = getattr(index, "_cache", None)
    if isinstance(cache, dict) and arrow_text(index) is not None:
        cache["is_unique"] = bool(unique)
