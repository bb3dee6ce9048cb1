"""Names given in any common shape, read as one plain list; names as stored and back; genes found by name.

Every parameter of the library and the tools that takes names (cell types,
genes, columns, groups) reads its value through :func:`_as_list`, so a bare
text is one name everywhere and never the sequence of its letters.
"""

from __future__ import annotations

import re
from collections.abc import Iterable, Mapping

import numpy as np
import pandas as pd

__all__ = [
    "_as_list",
    "_as_list_or_none",
    "stored_name",
    "given_name",
    "as_written",
    "named_entry",
    "storable_entry",
    "name_problem",
    "refuse_unstorable",
    "NAMED_LEVELS",
    "repeated_genes_problem",
    "gene_positions",
]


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


# ---------------------------------------------------------------------------
# Names as stored: .uns keys and table columns
# ---------------------------------------------------------------------------
# A name a user or an upstream tool gives (a sample, condition, cell type, gene
# set, comparison) is kept whole everywhere, but where it becomes a key of an
# .uns map or a table column it must survive the .h5ad and .zarr writers.  h5py
# nests a key at "/" and refuses NUL, "" and "."; a zarr store makes each key a
# file or folder name, so it nests a key at "\\" too, refuses "." and "..", and
# keeps its own metadata under ".zattrs", ".zgroup", ".zarray", ".zmetadata"
# (format 2) and "zarr.json" (format 3).  So such a key is stored with "%", "/",
# "\\" and NUL written as "%25", "%2F", "%5C" and "%00", "" as "%", and the dots
# of a key that is one of zarr's names (in any case: some file systems ignore
# it) or "." or ".." written as "%2E"; every other character (spaces, "+",
# Hangul, any length) is kept.  The form is written into the dataset itself,
# not only by lumora's writer, so a plain ``adata.write_h5ad`` or
# ``write_zarr`` keeps the names too.  The escapes only ever grow: a key stored
# by an earlier release reads back as the same name, and keys stored before any
# escaping (no "%" escape in them) read back unchanged.

_ESCAPES = re.compile("%(25|2F|5C|00|2E)")
_UNESCAPED = {"25": "%", "2F": "/", "5C": "\\", "00": "\x00", "2E": "."}
_DOTTED = frozenset({".", "..", ".zattrs", ".zgroup", ".zarray", ".zmetadata", "zarr.json"})


def stored_name(name: str) -> str:
    """The form in which ``name`` is stored as an ``.uns`` key or table column (see :func:`given_name`)."""
    escaped = name.replace("%", "%25").replace("/", "%2F").replace("\\", "%5C").replace("\x00", "%00")
    if escaped == "":
        # a lone "%" is no escape of anything else, since "%" itself becomes "%25"
        return "%"
    if escaped.lower() in _DOTTED:
        escaped = escaped.replace(".", "%2E")
    return escaped


def given_name(key: str) -> str:
    """The name a stored key stands for: the inverse of :func:`stored_name`."""
    if key == "%":
        return ""
    return _ESCAPES.sub(lambda m: _UNESCAPED[m.group(1)], key)


def as_written(names, known) -> list:
    """``names`` as written: a name given in its stored form stands for the name of ``known`` it stores.

    A name found in ``known`` as it is stays as it is, so a label that itself
    holds "%2F" is never read as an escape; a name found neither way stays as
    given, for the caller to refuse by the name the user wrote.
    """
    known = set(known)
    out = []
    for name in names:
        name = str(name)
        if name not in known and given_name(name) in known:
            name = given_name(name)
        out.append(name)
    return out


# The .uns entries whose map keys are names, and how many levels of them each has
# (DEG: cell type, then comparison).  Celltype_marker_DB holds three such maps.
NAMED_LEVELS = {
    "DEG": 2,
    "DEG_vs_ref": 2,
    "DEG_stat": 2,
    "DEG_vs_ref_stat": 2,
    "DEG_grouping_vars": 1,
    "GSEA": 2,
    "GSEA_vs_ref": 2,
    "GSA_up": 2,
    "GSA_vs_ref_up": 2,
    "CCI": 1,
    "CCI_sample": 1,
    "lut_sample_to_cond": 1,
    "Pathways_DB": 1,
}
_MARKER_MAPS = ("subset_markers_dict", "subset_to_major_map", "subset_to_minor_map")


def _rekeyed(value, levels: int, convert):
    if levels <= 0 or not isinstance(value, Mapping):
        return value
    return {convert(str(k)): _rekeyed(v, levels - 1, convert) for k, v in value.items()}


def _entry_levels(entry: str, value, convert):
    if entry == "Celltype_marker_DB" and isinstance(value, Mapping):
        return {k: _rekeyed(v, 1, convert) if k in _MARKER_MAPS else v for k, v in value.items()}
    return _rekeyed(value, NAMED_LEVELS.get(entry, 0), convert)


def _unnested(pathways: Mapping) -> dict:
    """Gene sets whose names an earlier writer split into nested maps at "/", joined again.

    A gene set is a list of genes, never a map, so a map found in its place is
    the rest of a name that held "/" ("Glycolysis " -> " Gluconeogenesis").
    """
    out = {}
    for name, value in pathways.items():
        if isinstance(value, Mapping):
            for rest, genes in _unnested(value).items():
                out[str(name) + "/" + rest] = genes
        else:
            out[str(name)] = value
    return out


_REQUIRED = object()


def named_entry(uns, entry: str, default=_REQUIRED):
    """The ``.uns`` entry ``entry`` with its name keys as the names they stand for.

    The levels of maps keyed by names (``NAMED_LEVELS``) are new maps whose keys
    are given by :func:`given_name`; tables and other values are the stored
    objects themselves.  ``default`` when the entry is missing; without one, a
    missing entry raises ``KeyError`` as ``uns[entry]`` does.
    """
    if entry not in uns and default is not _REQUIRED:
        return default
    value = uns[entry]
    if entry == "Pathways_DB" and isinstance(value, Mapping):
        value = _unnested(value)
    return _entry_levels(entry, value, given_name)


def storable_entry(entry: str, value):
    """``value`` with the name keys of the ``.uns`` entry ``entry`` in their stored form."""
    return _entry_levels(entry, value, stored_name)


def name_problem(name) -> str | None:
    """Why ``name`` cannot be stored or shown ("is empty", "holds NUL", ...), or None when it can."""
    if not isinstance(name, str):
        name = str(name)
    if name == "":
        return "is empty"
    if name.strip() == "":
        return "is only spaces"
    if name == ".":
        return 'is "."'
    if "\x00" in name:
        return "holds NUL"
    if _SURROGATE.search(name):
        return "holds half of a surrogate pair"
    return None


_SURROGATE = re.compile("[\ud800-\udfff]")


def refuse_unstorable(names, what: str, remedy: str) -> None:
    """Refuse names that cannot be stored or shown, naming them, ``what`` they are and the remedy."""
    bad = [(n, why) for n in names if (why := name_problem(n)) is not None]
    if bad:
        shown = ", ".join(f"{n!r} ({why})" for n, why in bad[:5]) + (", ..." if len(bad) > 5 else "")
        raise ValueError(f"{what} cannot be stored or shown: {shown}. {remedy}")


def repeated_genes_problem(var_names: pd.Index, genes) -> str | None:
    """Why ``genes`` cannot be read from ``var_names`` when some name more than one column; None otherwise.

    A repeated name does not say which column is meant, and reading any one of
    them (pandas takes the first) gives another gene's numbers without a word.
    """
    if var_names.is_unique:
        return None
    wanted = pd.Index(_as_list(genes), dtype=object)
    repeated = wanted[wanted.isin(var_names[var_names.duplicated()])].unique().tolist()
    if not repeated:
        return None
    return (
        "These genes name more than one column of adata.var_names, so which one to read is unknown: "
        + str(repeated)
        + ". Make the names unique with adata.var_names_make_unique() and ask again."
    )


def gene_positions(var_names: pd.Index, genes: list) -> np.ndarray:
    """Positions of ``genes`` in ``var_names``, in the order given.

    Names repeated among other genes are no obstacle; a requested name that
    repeats is a ``ValueError`` (:func:`repeated_genes_problem`), one that is
    missing a ``KeyError``.
    """
    if var_names.is_unique:
        # The index's own hash table, built once per index, instead of one per call.
        positions = var_names.get_indexer(genes)
        missing = [gene for gene, at in zip(genes, positions, strict=False) if at < 0]
        if missing:
            raise KeyError(f"genes not in the dataset's var_names: {missing}")
        return positions.astype(np.int64, copy=False)
    problem = repeated_genes_problem(var_names, genes)
    if problem is not None:
        raise ValueError(problem)
    first = pd.Series(np.arange(len(var_names)), index=var_names)
    first = first[~first.index.duplicated()]  # only unrequested names repeat here
    positions = first.reindex(genes)
    missing = positions.index[positions.isna()].tolist()
    if missing:
        raise KeyError(f"genes not in the dataset's var_names: {missing}")
    return positions.to_numpy(dtype=np.int64)
