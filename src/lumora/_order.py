"""One order for the maps stored in ``.uns``, whatever kept the dataset.

A map read from memory has the order it was built in; the ``.h5ad`` reader
gives the keys of an HDF5 group sorted by their stored form, and a zarr store
lists a group's members in no fixed order, which may change from one opening
to the next.  A figure, table or prompt drawn in the order of such a map would
then change with the file.  So every reader that walks one of these maps takes
it from :func:`ordered_entry`, whose order depends on the dataset's labels only:

- keys that are labels of the ``.obs`` column the map is keyed by come in the
  order of that column's categories (the order the user set, reference
  condition first where the pipeline put it there), a comparison
  ("<condition>_vs_rest", "<condition>_vs_<reference>") by its condition;
- every other key follows, sorted, as do the keys of maps whose keys are no
  labels (gene sets, statistics).

An ``.obs`` column that is not categorical is ordered by its sorted labels,
since the writers turn such a column into a categorical of sorted categories.
"""

from __future__ import annotations

from collections.abc import Mapping

import pandas as pd

from ._names import _MARKER_MAPS, _REQUIRED, named_entry

__all__ = ["ordered_entry", "in_dataset_order", "label_order"]

# what the keys of each level of a stored map are
_CELLTYPE, _COMPARISON, _CONDITION, _SAMPLE, _SUBSET, _SORTED = (
    "celltype",
    "comparison",
    "condition",
    "sample",
    "subset",
    "sorted",
)
_PER_CELLTYPE_COMPARISON = (_CELLTYPE, _COMPARISON)
_LEVELS = {
    "DEG": _PER_CELLTYPE_COMPARISON,
    "DEG_vs_ref": _PER_CELLTYPE_COMPARISON,
    "DEG_stat": _PER_CELLTYPE_COMPARISON + (_SORTED,),
    "DEG_vs_ref_stat": _PER_CELLTYPE_COMPARISON + (_SORTED,),
    "GSEA": _PER_CELLTYPE_COMPARISON,
    "GSEA_vs_ref": _PER_CELLTYPE_COMPARISON,
    "GSA_up": _PER_CELLTYPE_COMPARISON,
    "GSA_vs_ref_up": _PER_CELLTYPE_COMPARISON,
    "DEG_grouping_vars": (_CELLTYPE,),
    "CCI": (_CONDITION,),
    "CCI_sample": (_SAMPLE,),
    "lut_sample_to_cond": (_SAMPLE,),
    "Pathways_DB": (_SORTED,),
}
# the .obs columns whose labels key a level, the first one present counting
_COLUMNS = {
    _CONDITION: ("condition", "condition_for_deg"),
    _COMPARISON: ("condition_for_deg", "condition"),
    _SAMPLE: ("sample", "sample_for_deg"),
    _SUBSET: ("celltype_subset",),
}


def label_order(adata, kind: str) -> list:
    """The labels keying a level of ``kind`` ("celltype", "condition", ...), in the dataset's order.

    None for ``adata`` None (``.uns`` given without its dataset), whose maps then come sorted.
    """
    if adata is None:
        return []
    if kind == _CELLTYPE:
        base = adata.uns.get("analysis_parameters", {}).get("CCI_DEG_BASE")
        columns = ("celltype_for_deg",) + ((str(base),) if base is not None else ())
    else:
        columns = _COLUMNS.get(kind, ())
    obs = adata.obs
    for column in columns:
        if column in obs.columns:
            values = obs[column]
            if isinstance(values.dtype, pd.CategoricalDtype):
                return [str(c) for c in values.cat.categories]
            # the distinct values of the array: no Python object per cell, no table of the cell names
            values = values.to_numpy()
            return sorted({str(v) for v in pd.unique(values[pd.notna(values)])})
    return []


def _ordered_keys(keys, labels: list, comparisons: bool) -> list:
    rank = {label: i for i, label in enumerate(labels)}
    # the longest label first, so that "A_vs_B_vs_rest" of a condition "A_vs_B" is not taken for "A"'s
    by_length = sorted(labels, key=len, reverse=True)

    def position(key):
        label = key
        if comparisons:
            label = next((c for c in by_length if key.startswith(c + "_vs_")), None)
        return (0, rank[label], key) if label in rank else (1, 0, key)

    return sorted(keys, key=position)


def _reordered(adata, value, kinds: tuple, labels_of: dict):
    if not kinds or not isinstance(value, Mapping):
        return value
    kind, rest = kinds[0], kinds[1:]
    if kind not in labels_of:
        labels_of[kind] = [] if kind == _SORTED else label_order(adata, kind)
    keys = _ordered_keys([str(k) for k in value.keys()], labels_of[kind], kind == _COMPARISON)
    by_text = {str(k): v for k, v in value.items()}
    return {k: _reordered(adata, by_text[k], rest, labels_of) for k in keys}


def in_dataset_order(adata, entry: str, value):
    """``value``, the ``.uns`` entry ``entry`` read by name, with its maps in the dataset's one order.

    The maps are new; tables and other values are the objects given.
    """
    labels_of: dict = {}
    if entry == "Celltype_marker_DB" and isinstance(value, Mapping):
        return {k: (_reordered(adata, v, (_SUBSET,), labels_of) if k in _MARKER_MAPS else v) for k, v in value.items()}
    return _reordered(adata, value, _LEVELS.get(entry, ()), labels_of)


def ordered_entry(adata, entry: str, default=_REQUIRED):
    """The ``.uns`` entry ``entry`` of ``adata`` under its names, every map keyed by names in the dataset's one order.

    The names are as :func:`lumora._names.named_entry` gives them.

    ``default`` when the entry is missing; without one, a missing entry raises ``KeyError``.
    """
    if entry not in adata.uns and default is not _REQUIRED:
        return default
    return in_dataset_order(adata, entry, named_entry(adata.uns, entry))
