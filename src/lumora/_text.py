"""Labels as text, the same on every pandas."""

from __future__ import annotations

import contextlib

import numpy as np
import pandas as pd

__all__ = [
    "anndata_name_checks",
    "as_text",
    "category_texts",
    "compact_text",
    "dataset_on_callers_cells",
    "names_unique",
    "present_labels",
    "renamed_categories",
    "replace_labels",
    "take_codes",
    "text_held_in_arrow",
]


def category_texts(column, missing: str = "nan") -> np.ndarray:
    """The text of each category of a categorical column, then ``missing``.

    Indexed by the codes, a missing label (code -1) picks the last entry.  Texts are made for the
    categories alone, never per cell.
    """
    return np.array([str(c) for c in column.cat.categories] + [missing], dtype=object)


def replace_labels(series, mapping):
    """``series.replace(mapping)`` for a plain map, looked up once per distinct label.

    Series.replace walks the whole column once per map entry; an abbreviation
    map has hundreds of entries and a dataset millions of cells.  Each label
    equal to a key becomes that key's value (all at once, as replace does);
    the index and name are kept and the result holds Python objects.
    """
    if type(mapping) is not dict:
        return series.replace(mapping)
    codes, uniques = pd.factorize(series, use_na_sentinel=False)
    uniques = np.asarray(uniques, dtype=object)
    renamed = np.empty(len(uniques), dtype=object)
    for i, label in enumerate(uniques):
        try:
            renamed[i] = mapping.get(label, label)
        except TypeError:  # an unhashable label matches no key
            renamed[i] = label
    return pd.Series(renamed[codes], index=series.index, name=series.name, dtype=object)


#: Cells taken at once by :func:`take_codes`.
_TAKE_BLOCK = 1 << 18


def take_codes(table: np.ndarray, codes: np.ndarray) -> np.ndarray:
    """``table[codes]`` (code -1 picks the last entry) in ``table``'s type, a block of cells at a time.

    numpy would first widen every cell's code to a 64-bit position: 8 bytes a
    cell for codes that take one.
    """
    table = np.asarray(table)
    out = np.empty(len(codes), dtype=table.dtype)
    for start in range(0, len(codes), _TAKE_BLOCK):
        cut = slice(start, start + _TAKE_BLOCK)
        np.take(table, codes[cut], out=out[cut])
    return out


def renamed_categories(column, codes, present, mapping):
    """A categorical column's labels renamed by ``mapping``, as a categorical of the names present, in sorted order.

    That is the column a plot makes of the renamed text (a text column is drawn as a categorical of its
    sorted distinct values), made once per category instead of a text object per cell.  ``codes`` are the
    column's codes and ``present`` which of its categories (then the missing label, "nan") occur.  None
    when a renamed label is not text.
    """
    names = category_texts(column)  # as_text's texts: a missing label reads "nan"
    renamed = replace_labels(pd.Series(names, dtype=object), mapping).to_numpy()
    if not all(isinstance(name, str) for name in renamed):
        return None
    shown = sorted(set(renamed[present].tolist()))
    position = {name: k for k, name in enumerate(shown)}
    entry_code = np.array([position.get(name, -1) for name in renamed], dtype=codes.dtype)
    return pd.Series(
        pd.Categorical.from_codes(take_codes(entry_code, codes), categories=shown), index=column.index, name=column.name
    )


def present_labels(values: pd.Series):
    """``values.dropna().unique()``, taken by position.

    A series' own selection aligns on its index, which for an index of cell names builds (and keeps with
    it) pandas' hash table of every name.
    """
    labels = values.array
    if isinstance(labels, pd.arrays.NumpyExtensionArray):
        labels = labels.to_numpy()
    return pd.unique(labels[~pd.isna(labels)])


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


def text_held_in_arrow() -> bool:
    """Whether pandas holds text in Arrow arrays by default.

    That is pandas 3 with pyarrow installed (its ``str`` type), or pandas 2.3 told to with
    ``pd.options.future.infer_string``.  Where it does, a dataset's cell names and text columns are read
    straight into Arrow strings; elsewhere they stay Python objects, as anndata reads them and as its
    writer expects them.
    """
    dtype = pd.Index(["text"]).dtype
    return isinstance(dtype, pd.StringDtype) and dtype.storage == "pyarrow"


def compact_text(chunks, *, na_value=np.nan):
    """Arrow string arrays (a list of them) as pandas' Arrow-backed text, without copying them into Python objects.

    A missing label is ``na_value``: NaN (pandas 3's ``str``), or ``pd.NA`` (its nullable ``string``).
    """
    import pyarrow as pa

    values = pa.chunked_array(chunks, type=pa.large_string())
    dtype = pd.StringDtype("pyarrow", na_value=na_value)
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
        isinstance(dtype, pd.ArrowDtype) and str(dtype.pyarrow_dtype) in ("string", "large_string")
    )
    return array.__arrow_array__() if arrow else None


def is_text_without_missing(index: pd.Index) -> bool:
    """An index of Arrow-backed text with no missing label.

    ``astype(str)`` would give each label back as it is, only as a Python object each.
    """
    return arrow_text(index) is not None and not index.hasnans


#: Labels hashed at once: the bytes of a slice are widened to 8 bytes each while it is hashed.
_HASH_ROWS = 1 << 16
_HASH_BASE = 0x9E3779B97F4A7C15  # odd, so its powers have inverses modulo 2**64
_HASH_BASE_INVERSE = pow(_HASH_BASE, -1, 1 << 64)


def _powers(base: int, n: int) -> np.ndarray:
    out = np.full(n, base, dtype=np.uint64)
    out[:1] = 1
    return np.cumprod(out, out=out)  # wraps modulo 2**64, as the hash wants


def _label_hashes(values) -> np.ndarray:
    """A 64-bit hash of each label of an Arrow string array, computed on the array's buffers a slice at a time.

    The hash is a polynomial in the label's bytes, modulo 2**64, then its length: 8 bytes a label, no
    Python object and no hash table.  Missing labels hash as the empty text.
    """
    import pyarrow as pa

    out = np.empty(len(values), dtype=np.uint64)
    at = 0
    for chunk in values.chunks:
        chunk = chunk.cast(pa.large_string()) if chunk.type != pa.large_string() else chunk
        _, offsets_buf, data_buf = chunk.buffers()
        offsets = np.frombuffer(offsets_buf, dtype=np.int64, count=len(chunk) + 1, offset=chunk.offset * 8)
        data = np.frombuffer(data_buf, dtype=np.uint8) if data_buf is not None else np.zeros(0, np.uint8)
        for a in range(0, len(chunk), _HASH_ROWS):
            bounds = offsets[a : a + _HASH_ROWS + 1]
            first, rel = int(bounds[0]), bounds - bounds[0]
            n_bytes = int(rel[-1])
            with np.errstate(over="ignore"):
                sums = np.zeros(n_bytes + 1, dtype=np.uint64)
                np.cumsum(data[first : first + n_bytes].astype(np.uint64) * _powers(_HASH_BASE, n_bytes), out=sums[1:])
                # each label's bytes weighted from its own start: the prefix difference times base**-start
                inverse = _powers(_HASH_BASE_INVERSE, max(n_bytes, 1))[np.minimum(rel[:-1], max(n_bytes - 1, 0))]
                lengths = np.diff(rel).astype(np.uint64)
                out[at : at + len(rel) - 1] = (sums[rel[1:]] - sums[rel[:-1]]) * inverse ^ (
                    lengths * np.uint64(0xC2B2AE3D27D4EB4F)
                )
            at += len(rel) - 1
    return out


def _repeats(values) -> bool:
    """Whether a label other than a missing one occurs twice in an Arrow string array.

    Equal hashes are found by sorting the hashes; only labels whose hash repeats are compared as text,
    so that a collision of two different labels is never taken for a repeat.
    """
    import pyarrow as pa
    import pyarrow.compute as pc

    hashes = _label_hashes(values)
    valid = None
    if values.null_count:
        valid = np.asarray(values.is_valid())
        ordered = np.sort(hashes[valid])
    else:
        ordered = np.sort(hashes)
    twice = ordered[1:][ordered[1:] == ordered[:-1]]
    del ordered
    if not len(twice):
        return False
    suspects = np.isin(hashes, np.unique(twice))
    if valid is not None:
        suspects &= valid
    labels = pc.take(values, pa.array(np.flatnonzero(suspects)), memory_pool=pa.system_memory_pool())
    return int(pc.count_distinct(labels, memory_pool=pa.system_memory_pool()).as_py()) < len(labels)


def names_unique(index: pd.Index, *, repeats: bool | None = None) -> bool:
    """``index.is_unique``, for Arrow-backed text counted on the Arrow array, or the answer kept with it.

    The count may be taken from ``repeats``, which :func:`duplicated_names` counted already; the answer
    kept is the one :func:`remember_unique` gave it.

    pandas answers ``is_unique`` (and every lookup by label) from a hash table over a Python object per
    label, which it keeps with the index: for the names of ten million cells a gigabyte more than the
    names themselves.  Missing labels count as one value, as pandas counts them.
    """
    values = arrow_text(index)
    if values is None:
        return bool(index.is_unique)
    kept = getattr(index, "_cache", {}).get("is_unique")
    if kept is not None:
        return bool(kept)
    return values.null_count <= 1 and not (_repeats(values) if repeats is None else repeats)


def duplicated_names(index: pd.Index) -> bool:
    """Whether labels other than missing ones repeat: what anndata warns about on a new dataset."""
    values = arrow_text(index)
    if values is None:
        return bool(index[~index.isna()].has_duplicates)
    return _repeats(values)


def anndata_name_checks(index, *, count_repeats: bool = True):
    """Anndata's checks of the names of a dataset it makes on ``index``, made as anndata makes them, except:

    - for names held as Arrow text, its check that they are text (made on a copy of them all, some 35 bytes
      a name) is off, and with it in anndata 0.14 its count of repeats (made when the names were read);
    - ``count_repeats=False`` leaves the count out for any names (the caller's, counted when its dataset
      was made).

    A setting this anndata lacks is left as it is.
    """
    import anndata

    settings = getattr(anndata, "settings", None)
    off = {}
    if not count_repeats:
        off["check_uniqueness"] = False
    if index is not None and arrow_text(index) is not None:
        off["restrict_index_types"] = False
    off = {name: value for name, value in off.items() if hasattr(settings, name)}
    if not off or not hasattr(settings, "override"):
        return contextlib.nullcontext()
    return settings.override(**off)


def dataset_on_callers_cells(**parts):
    """``anndata.AnnData(**parts)`` for a working dataset whose cell names are the caller's (or some of them).

    anndata does not count their repeats again: the caller's dataset counted them when it was made, and
    counting hashes every name, tens of bytes a cell on each call, and would repeat the caller's warning
    about repeated names on every call.
    """
    import anndata

    obs = parts.get("obs")
    with anndata_name_checks(getattr(obs, "index", None), count_repeats=False):
        return anndata.AnnData(**parts)


def remember_unique(index: pd.Index, unique: bool) -> None:
    """Give ``index.is_unique`` its answer, counted already.

    Code outside lumora asking it (anndata, scanpy) then does not build pandas' hash table of
    Python objects for it.

    pandas keeps the answers of its read-only properties in the index's ``_cache`` (shared with
    its views); an index without one is left to count itself.
    """
    cache = getattr(index, "_cache", None)
    if isinstance(cache, dict) and arrow_text(index) is not None:
        cache["is_unique"] = bool(unique)


def _is_default_text(dtype) -> bool:
    # pandas 3's default text type (and pandas 2's with future.infer_string); a user's "string" (pd.NA) is kept
    return isinstance(dtype, pd.StringDtype) and dtype.na_value is not pd.NA


def text_as_objects(value):
    """``value`` (a table, or maps and lists of tables) with its text columns and index held as Python objects.

    Only the text pandas holds in its default text type is turned into objects.

    Read from ``.h5ad`` or zarr with pandas 3, a table's text comes in pandas' text type, and built in memory it
    often comes as objects: an answer's column types would then depend on how the dataset was opened.  Objects
    are what every opening gives with pandas 2.  Tables, maps and lists already so are returned as they are.
    """
    if isinstance(value, dict):
        converted = {k: text_as_objects(v) for k, v in value.items()}
        # The caller's own map where nothing changed: what was drawn is what is returned.
        return value if all(converted[k] is v for k, v in value.items()) else converted
    if isinstance(value, (list, tuple)):
        converted = [text_as_objects(v) for v in value]
        return value if all(c is v for c, v in zip(converted, value, strict=True)) else type(value)(converted)
    if isinstance(value, pd.DataFrame):
        columns = [c for c, dtype in value.dtypes.items() if _is_default_text(dtype)]
        index = _is_default_text(value.index.dtype)
        if not columns and not index:
            return value
        value = value.astype(dict.fromkeys(columns, object)) if columns else value.copy(deep=False)
        if index:
            value.index = value.index.astype(object)
        return value
    if isinstance(value, pd.Series):
        if _is_default_text(value.dtype) or _is_default_text(value.index.dtype):
            value = value.astype(object) if _is_default_text(value.dtype) else value.copy(deep=False)
            value.index = value.index.astype(object)
        return value
    return value
