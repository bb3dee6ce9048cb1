"""The transaction store inside the dataset and the Word report of what it holds.

Chosen history entries are kept in ``adata.uns["lumora_tx"]``, a map from
query text to stored record, so they are written to disk with the dataset.
A stored record is the storage-safe form (``to_h5_safe``) of a deep copy of
the entry, further encoded where the .h5ad writer would refuse it or would change it:
map keys and table column names are escaped ("%", "/" and NUL as "%25",
"%2F" and "%00"; "" and "." as "%" and "%2E"), so that no "/" becomes an HDF5
group separator; values the writer cannot hold become one-entry maps under a
key that no escaped key can be (a text holding NUL, an integer beyond 64 bits,
a datetime64 array); a list with missing entries becomes one nullable array;
other lists the writer cannot hold become maps of their positions.  Tables are
stored as tables with text labels and numeric columns, so they read back with
their rows, columns and numbers; a table whose text (cells, row labels) holds NUL
has that text escaped as keys are, and the column (or the row labels' name) marked
with a prefix no escaped name can carry.  Each record also keeps its place in the
store under ``"%order"``, since the .h5ad reader gives map keys back sorted.
``decode_stored`` reverses the encoding.
"""

from __future__ import annotations

import copy
from collections.abc import Mapping, MutableMapping
from typing import TYPE_CHECKING

import numpy as np
import pandas as pd
from IPython.display import HTML, display

from lumora._names import given_name, stored_name
from lumora._typecheck import as_int, strict_types
from lumora.lumora_supp import creat_download_link, create_doc_with_style, merge_docx_buffers_docxcompose
from lumora.lumora_supp._text import whole_text

from .reuse import _get_tx_by_id

if TYPE_CHECKING:
    from typing import Any

    from anndata import AnnData

__all__ = [
    "to_h5_safe",
    "save_transaction",
    "check_saved_queries",
    "check_saved",
    "generate_lumora_report",
    "decode_stored",
]

STORE_KEY = "lumora_tx"


# ---------------------------------------------------------------------------
# storage-safe conversion
# ---------------------------------------------------------------------------


def _text_labels(labels):
    """Labels as text; a multi-level label is joined with "|"."""
    if isinstance(labels, pd.MultiIndex):
        return ["|".join(str(part) for part in label) for label in labels]
    return [str(label) for label in labels]


def _column_name(name: str) -> str:
    """A table column name the .h5ad writer keeps.

    It is escaped as a map key, and "_index" (reserved by anndata) becomes "%5Findex".
    """
    return "%5Findex" if name == "_index" else _escape_key(name)


def _unique(names):
    seen, out = {}, []
    for name in names:
        if name in seen:
            seen[name] += 1
            candidate = f"{name}_{seen[name]}"
            while candidate in seen:
                seen[name] += 1
                candidate = f"{name}_{seen[name]}"
            name = candidate
        seen.setdefault(name, 0)
        out.append(name)
    return out


def _writer_keeps(dtype) -> bool:
    """Whether the .h5ad writer stores a column of this type as it is."""
    if isinstance(dtype, np.dtype):
        return dtype.kind in "biufc"
    # Categoricals and the nullable integers and booleans; not the nullable
    # floats, nullable text, dates or other extension types.
    return isinstance(dtype, (pd.CategoricalDtype, pd.BooleanDtype)) or dtype.kind in "iu"


_INT64 = np.iinfo(np.int64)


def _is_int(v) -> bool:
    return isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_))


def _as_numbers(values: list, missing: list):
    """Numbers held as generic objects (a table filled cell by cell) as a number array, or None.

    Whole numbers within 64 bits stay whole (nullable when some are missing),
    truth values stay truth values, any other mix of numbers becomes float.
    """
    present = [v for v, m in zip(values, missing, strict=False) if not m]
    if not present:
        return None
    if all(isinstance(v, (bool, np.bool_)) for v in present):
        return pd.array([None if m else bool(v) for v, m in zip(values, missing, strict=False)], dtype="boolean")
    if all(_is_int(v) and _INT64.min <= v <= _INT64.max for v in present):
        if any(missing):
            return pd.array([None if m else int(v) for v, m in zip(values, missing, strict=False)], dtype="Int64")
        return np.asarray(values, dtype=np.int64)
    if all(
        isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, (bool, np.bool_)) for v in present
    ):
        return np.asarray([np.nan if m else float(v) for v, m in zip(values, missing, strict=False)], dtype=np.float64)
    return None


def _storable_column(col):
    """A column the .h5ad writer accepts, with the same values.

    Nullable floats become floats, and any other column it refuses becomes text
    (categorical where values are missing).
    """
    if _writer_keeps(col.dtype):
        return col
    if isinstance(col.dtype, (pd.Float32Dtype, pd.Float64Dtype)):
        return col.astype("float64")
    values = col.tolist()
    missing = [v is None or v is pd.NA or v is pd.NaT or (isinstance(v, float) and np.isnan(v)) for v in values]
    if col.dtype == object and not any(missing) and all(isinstance(v, str) for v in values):
        return col
    numbers = _as_numbers(values, missing) if col.dtype == object else None
    if numbers is not None:
        return pd.Series(numbers, index=col.index, name=col.name)
    texts = [None if m else (v if isinstance(v, str) else str(v)) for v, m in zip(values, missing, strict=False)]
    if any(missing):
        return pd.Series(pd.Categorical(texts), index=col.index, name=col.name)
    return pd.Series(texts, index=col.index, name=col.name, dtype=object)


def _has_nul(texts) -> bool:
    return any(isinstance(text, str) and "\x00" in text for text in texts)


def _map_texts(col, convert):
    """A text column (or categorical) with ``convert`` applied to each text; other values kept."""
    one = lambda v: convert(v) if isinstance(v, str) else v
    if isinstance(col.dtype, pd.CategoricalDtype):
        return col.cat.rename_categories([one(c) for c in col.cat.categories])
    return col.map(one)


def _table_for_store(table):
    """A copy of a table (or a series, as a one-column table) with text labels and storable columns."""
    if isinstance(table, pd.Series):
        table = table.to_frame(name="value" if table.name is None else str(table.name))
    frame = table.copy()
    frame.columns = _unique([_column_name(name) for name in _text_labels(frame.columns)])
    index_name = None if isinstance(frame.index, pd.MultiIndex) else frame.index.name
    labels = _text_labels(frame.index)
    # The writer refuses an empty index name and one that is also a column name.
    index_name = None if index_name is None else str(index_name)
    index_name = None if index_name in ("", None) or index_name in frame.columns else index_name
    if _has_nul(labels) or _has_nul([index_name]):
        # The writer refuses text holding NUL: the labels are escaped and their name says so.
        labels = [_escape_key(label) for label in labels]
        index_name = _NUL_INDEX + ("" if index_name is None else _escape_key(index_name))
    frame.index = pd.Index(labels, dtype=object, name=index_name)
    names = list(frame.columns)
    for position, name in enumerate(names):
        col = _storable_column(frame[name])
        texts = col.cat.categories if isinstance(col.dtype, pd.CategoricalDtype) else col
        if col.dtype.kind == "O" and _has_nul(texts):
            # The writer refuses text holding NUL; the marked name says the texts are escaped.
            col, names[position] = _map_texts(col, _escape_key), _NUL_COLUMN + name
        frame.isetitem(position, col)
    frame.columns = names
    return frame


def _convert(x, active: set):
    if isinstance(x, str):
        # Half a surrogate pair cannot be written to an .h5ad file, and would fail every later write.
        return whole_text(x)
    if x is None or isinstance(x, (bool, int, float)):
        return x
    if isinstance(x, np.generic):
        return x.item()
    if isinstance(x, np.ndarray):
        return x
    if id(x) in active:
        # A value that contains itself: store where the loop closes, not an endless walk.
        return f"<cycle: {type(x).__name__}>"
    active.add(id(x))
    try:
        if isinstance(x, (tuple, set, list)):
            return [_convert(item, active) for item in x]
        if isinstance(x, dict):
            return {
                whole_text(key if type(key) is str else str(key)): _convert(value, active) for key, value in x.items()
            }
        if isinstance(x, (pd.DataFrame, pd.Series)):
            return _table_for_store(x)
        if hasattr(x, "__dict__"):
            return _convert(vars(x), active)
        return str(x)
    finally:
        active.discard(id(x))


def to_h5_safe(x: object) -> object:
    """A tree of plain values for ``.uns``: text, numbers, booleans, None, arrays, lists, maps, tables.

    Numpy scalars are unwrapped (unless they already are plain numbers or
    text), numpy arrays are kept as they are, tuples, sets and lists become
    lists, maps get text keys, tables (data frames, series) become tables
    with text labels, other objects with attributes become maps of their
    attributes, anything else its text.  A value met again inside itself is
    stored as a short text marker.  The input is not changed.

    Parameters
    ----------
    x
        A transaction record, or any value inside one.

    Returns
    -------
    object
        The converted copy.
    """
    return _convert(x, set())


# ---------------------------------------------------------------------------
# encoding for the .h5ad writer
# ---------------------------------------------------------------------------

# One escaping for the store's keys and for the names the prepared results are keyed by.
_escape_key, _unescape_key = stored_name, given_name


# Every "%" of an escaped key starts "%25", "%2F", "%5C", "%00" or "%2E" (or is the
# whole key), so no escaped key is any of these names, nor starts with one of the prefixes.
# Keys of the one-entry maps that stand for a value the writer cannot hold:
_NUL_TEXT = "%nul"
_BIG_INT = "%int"
_DATETIME64 = "%datetime64"
# Prefixes of a table column, and of a table's row-label name, whose texts are escaped:
_NUL_COLUMN = "%nul:"
_NUL_INDEX = "%nul-index:"
# The key under which a stored record keeps its place in the store:
_ORDINAL = "%order"


def _list_is_writable(items: list) -> bool:
    if all(isinstance(item, str) for item in items):
        return not any("\x00" in item for item in items)
    if all(isinstance(item, bool) for item in items):
        return True
    if all(isinstance(item, (int, float)) and not isinstance(item, bool) for item in items):
        return all(_INT64.min <= item <= _INT64.max for item in items if isinstance(item, int))
    if all(isinstance(item, list) for item in items):
        try:
            arr = np.asarray(items)
        except ValueError:
            return False
        return arr.dtype.kind in "biuf"
    return False


def _with_missing(items: list):
    """A list of texts, whole numbers or truth values with missing (None) entries as one nullable array.

    None when the list is of another kind.
    """
    present = [item for item in items if item is not None]
    if len(present) == len(items):
        return None
    if all(isinstance(item, str) and "\x00" not in item for item in present):
        return pd.Categorical(items)
    if present and all(isinstance(item, bool) for item in present):
        return pd.array(items, dtype="boolean")
    if present and all(_is_int(item) and _INT64.min <= item <= _INT64.max for item in present):
        return pd.array(items, dtype="Int64")
    return None


def _encode_for_h5ad(x):
    """The stored tree in a form that ``write_h5ad`` accepts and ``read_h5ad`` gives back meaningfully."""
    if isinstance(x, dict):
        return {_escape_key(key): _encode_for_h5ad(value) for key, value in x.items()}
    if isinstance(x, str):
        return {_NUL_TEXT: x.split("\x00")} if "\x00" in x else x
    if _is_int(x) and not _INT64.min <= x <= _INT64.max:
        return {_BIG_INT: str(x)}
    if isinstance(x, list):
        if not x or _list_is_writable(x):
            return x
        nullable = _with_missing(x)
        if nullable is not None:
            return nullable
        return {str(i): _encode_for_h5ad(item) for i, item in enumerate(x)}
    if isinstance(x, np.ndarray) and x.dtype.kind == "M":
        return {_DATETIME64: np.datetime_as_string(x)}
    if isinstance(x, np.ndarray) and x.dtype == object:
        if all(isinstance(item, str) and "\x00" not in item for item in x.ravel().tolist()):
            return x
        return _encode_for_h5ad(x.tolist())
    if isinstance(x, np.ndarray) and x.dtype.kind == "U" and _has_nul(x.ravel().tolist()):
        return _encode_for_h5ad(x.tolist())
    return x


def _decoded_column_name(name: str) -> str:
    return "_index" if name == "%5Findex" else _unescape_key(name)


def _decoded_table(frame: pd.DataFrame) -> pd.DataFrame:
    frame = frame.copy()
    names = [str(name) for name in frame.columns]
    for position, name in enumerate(names):
        if name.startswith(_NUL_COLUMN):
            frame.isetitem(position, _map_texts(frame.iloc[:, position], _unescape_key))
            name = name[len(_NUL_COLUMN) :]
        names[position] = _decoded_column_name(name)
    frame.columns = names
    index_name = frame.index.name
    if isinstance(index_name, str) and index_name.startswith(_NUL_INDEX):
        index_name = index_name[len(_NUL_INDEX) :]
        frame.index = pd.Index(
            [_unescape_key(label) if isinstance(label, str) else label for label in frame.index],
            dtype=object,
            name=_unescape_key(index_name) if index_name else None,
        )
    return frame


def decode_stored(x):
    """A stored record (as kept in ``.uns`` or read back from an .h5ad file) with its encoding reversed.

    Keys and table column names are unescaped, the one-entry maps of texts
    holding NUL, integers beyond 64 bits and datetime64 arrays become those
    values again, nullable arrays become lists with None, maps of positions
    stay maps (the reader cannot tell them from maps with numeric keys), and
    the record's place in the store is left out.
    """
    if isinstance(x, Mapping):
        if len(x) == 1:
            ((key, value),) = x.items()
            if key == _NUL_TEXT:
                return "\x00".join(str(part) for part in np.asarray(value, dtype=object).ravel())
            if key == _BIG_INT:
                return int(value)
            if key == _DATETIME64:
                return np.asarray(np.asarray(value, dtype=object).astype(str), dtype="datetime64")
        return {_unescape_key(str(key)): decode_stored(value) for key, value in x.items() if key != _ORDINAL}
    if isinstance(x, pd.DataFrame):
        return _decoded_table(x)
    if isinstance(x, (pd.Categorical, pd.api.extensions.ExtensionArray)):
        return [
            None if pd.isna(item) else (item.item() if isinstance(item, np.generic) else item)
            for item in np.asarray(x, dtype=object)
        ]
    return x


# ---------------------------------------------------------------------------
# the store
# ---------------------------------------------------------------------------


@strict_types
def save_transaction(
    self, spec: Mapping[str, Any], res_to_save: Mapping[str, Any], verbose: bool = False, selected_tx_id: int = None
) -> None:
    """Store a history entry in the dataset (``.uns["lumora_tx"]``) under its query text.

    ``selected_tx_id`` is the entry's position in the history (0 = newest);
    with None the history selector chooses it.  An entry without an
    explanation is explained first (one model call, nothing rendered) and
    keeps that explanation in the history too.  Saving a query stored before
    replaces its record in its place, and says so; a ``.uns`` entry under the
    store's name that is not a map is left alone and nothing is saved.
    """
    if len(self.t_hist) == 0:
        print("ℹ️ INFO: No transaction(s) to store.")
        return None
    if selected_tx_id is None:
        try:
            flow = self.processing_recurrent_request(
                spec, res_to_save, total_usage=0, verbose=not self.rem_router, select_tx_only=True
            )
            if flow["error"]:
                print(flow["error_message"])
                return None
            selected_tx_id = as_int("selected_tx_id", flow["selected_tx_id"], allow_none=True)
        except Exception:
            print("❌ ERROR: Failed to produce valid response while saving. Please try again.")
            return None

    entry = _get_tx_by_id(self.t_hist.buf, selected_tx_id)
    if entry is None:
        print("❌ ERROR: Failed to produce valid response while saving.")
        return None

    uns = self.adata.uns
    if STORE_KEY in uns.keys() and not isinstance(uns[STORE_KEY], MutableMapping):
        # Something else lives under the store's name: leave it, and say why nothing was saved.
        print(_not_a_store(uns[STORE_KEY]) + " Nothing was saved.")
        return None

    if "explanation" not in entry and isinstance(entry.get("plot_result"), dict):
        explanation, report, _ = self.generate_and_display_explanation(
            entry["query"],
            entry.get("plot_func"),
            entry.get("plot_params"),
            entry["plot_result"],
            0,
            show=False,
            outlines=entry.get("figure_outlines"),
        )
        entry["explanation"] = explanation
        entry["report"] = report

    record = copy.deepcopy(entry)
    if self.rem_router and "router_res" in record:
        del record["router_res"]
    # An entry with nothing to explain is stored without an explanation; the report needs the key.
    record.setdefault("explanation", None)
    stored = _encode_for_h5ad(to_h5_safe(record))
    key = _escape_key(whole_text(str(record["query"])))
    if STORE_KEY not in uns.keys():
        uns[STORE_KEY] = {}
    store = uns[STORE_KEY]
    order = _saved_order(store)
    if key in store:
        print("ℹ️ INFO: This query was saved before; its earlier stored answer was replaced.")
    else:
        order.append(key)
    store[key] = stored
    _number_records(store, order)
    self.check_saved()
    return None


def _not_a_store(value) -> str:
    return f"⚠️ WARNING: adata.uns['{STORE_KEY}'] holds a {type(value).__name__}, not the map of saved transactions."


def _store_or_none(uns):
    """The store of ``uns``, or None (with a warning line) when its entry is not a map."""
    store = uns[STORE_KEY]
    if isinstance(store, Mapping):
        return store
    print(_not_a_store(store))
    return None


def _ordinal(record):
    value = record.get(_ORDINAL) if isinstance(record, Mapping) else None
    return int(value) if _is_int(value) else None


def _saved_order(store) -> list:
    """The store's keys in the order they were first saved.

    The .h5ad reader gives map keys back sorted, so each record carries its
    place; records without one (stores written before it was kept, entries
    put in by other means) keep the order the map gives them.
    """
    keys = list(store)
    ranks = [_ordinal(store[key]) for key in keys]
    return [
        key
        for _, _, key in sorted(
            (position if rank is None else rank, position, key)
            for position, (rank, key) in enumerate(zip(ranks, keys, strict=False))
        )
    ]


def _number_records(store, order) -> None:
    """Write each record's place into it, so the order outlives writing and reading the dataset."""
    for place, key in enumerate(order):
        if isinstance(store[key], MutableMapping):
            store[key][_ORDINAL] = place


def _records_in_order(store, needed):
    """(key, record) for every stored record that holds the keys ``needed``, in saved order.

    An entry that is not such a record (not written by this system) is
    skipped with one warning line naming it and what it lacks.
    """
    kept = []
    for key in _saved_order(store):
        record = store[key]
        if not isinstance(record, Mapping):
            lacks = f"it is a {type(record).__name__}, not a record"
        else:
            missing = [name for name in needed if name not in record]
            lacks = None if not missing else "it has no " + " and no ".join(f"'{name}'" for name in missing)
        if lacks is None:
            kept.append((key, record))
        else:
            print(f"⚠️ WARNING: Skipped the stored entry {_unescape_key(str(key))!r}: {lacks}.")
    return kept


def check_saved_queries(self) -> None:
    """Print a numbered list of the stored transactions: tool name and the start of the query.

    Returns
    -------
    None
        The list is printed; "No saved queries found" when the dataset holds none.
    """
    uns = self.adata.uns
    if STORE_KEY not in uns.keys():
        print("ℹ️ INFO: No saved queries found")
        return None
    store = _store_or_none(uns)
    if store is None:
        return None
    print("ℹ️ INFO: saved queries")
    for position, (_, record) in enumerate(_records_in_order(store, ("query", "plot_func"))):
        # a query holding NUL is stored in its escaped form; list the text itself
        print(
            "   "
            + format(position + 1)
            + ": "
            + format(record["plot_func"])
            + ", "
            + format(str(decode_stored(record["query"]))[:50])
            + " .. "
        )
    return None


def check_saved(self) -> None:
    """Print the list of stored transactions, numbered (as :meth:`check_saved_queries`).

    Returns
    -------
    None
    """
    self.check_saved_queries()
    return None


def generate_lumora_report(adata: AnnData) -> None:
    """Offer one Word document of every stored transaction, a section each, as "lumora_report.docx".

    Parameters
    ----------
    adata
        The dataset holding the store (``.uns["lumora_tx"]``); not changed.

    Returns
    -------
    None
        The document is offered as a download link in the notebook; with no stored
        transaction an "INFO" line says so.
    """
    uns = adata.uns
    store = _store_or_none(uns) if STORE_KEY in uns.keys() else {}
    if store is None:
        return None
    records = _records_in_order(store, ("explanation",))
    if not records:
        print("ℹ️ INFO: No transaction(s) found.")
        return None
    sections = []
    for position, (_, stored) in enumerate(records):
        # the report shows what was said, not the store's escaped form of it
        record = decode_stored(stored)
        plot_result = record.get("plot_result")
        image = warnings = None
        if isinstance(plot_result, Mapping):
            image, warnings = plot_result.get("img_base64"), plot_result.get("warning_message")
        sections.append(
            create_doc_with_style(record["explanation"], image, title="Section " + str(position + 1), warnings=warnings)
        )
    merged = merge_docx_buffers_docxcompose(sections, add_page_break=True)
    display(HTML(creat_download_link(merged, "lumora_report.docx")))
    return None
