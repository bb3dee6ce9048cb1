"""What the embedding plot draws: drawable items, colour-limit casting and short cell-type names."""

from __future__ import annotations

import numpy as np
import pandas as pd

from lumora import supp
from lumora._kernels import category_codes, codes_present, take_codes
from lumora._names import _as_list
from lumora._text import as_text, category_texts, replace_labels
from lumora.embedding.params import _ensure_log1p_state

__all__ = ["requested_genes", "_final_items_to_plot", "_maybe_cast_numeric_str", "_abbrev_celltypes_inplace"]

# The label renaming, under the name the tools' code imported it by.
_replace_values = replace_labels

_TAXONOMY_COLUMNS = ("celltype_major", "celltype_minor", "celltype_subset")


def requested_genes(adata_t, items_to_plot) -> list:
    """Requested names that will be drawn as genes (a name that is also a column draws the column)."""
    columns = set(map(str, adata_t.obs.columns))
    genes = set(map(str, adata_t.var_names))
    return list(dict.fromkeys(item for item in items_to_plot if item not in columns and item in genes))


def _final_items_to_plot(adata, items_to_plot):
    """The drawable items: genes first, then ``.obs`` columns, each in request order (repeats kept).

    A name that is both a column and a gene counts as a column; unknown items
    are dropped.  Boolean columns taken are turned into text in ``adata.obs``
    so they draw as categories, and ``adata`` is log-normalised once when a
    gene is drawn.
    """
    gene_names = set(map(str, adata.var_names))
    column_names = set(map(str, adata.obs.columns))
    genes, columns = [], []
    for item in _as_list(items_to_plot):
        if item in column_names:
            columns.append(item)
            if pd.api.types.is_bool_dtype(adata.obs[item]):
                adata.obs[item] = as_text(adata.obs[item])
        elif item in gene_names:
            genes.append(item)
    if genes:
        _ensure_log1p_state(adata)
    return genes + columns


def _maybe_cast_numeric_str(x):
    """A colour limit written as a number in text becomes that float; other text is stripped; the rest passes."""
    if x is None:
        return None
    if isinstance(x, str):
        text = x.strip()
        try:
            return float(text)
        except ValueError:
            return text
    return x


def _abbrev_celltypes_inplace(adata, full_name):
    """Replace full cell-type names by short names in the three taxonomy columns, unless ``full_name``.

    The columns become text (a missing label becomes "nan"; a categorical
    column a categorical of the texts present) and are renamed with the flat
    abbreviation map.
    """
    if full_name:
        return None
    rename = supp.get_abbreviations_uni()
    obs = adata.obs
    for column in _TAXONOMY_COLUMNS:
        if column in obs.columns:
            short = _short_categories(obs[column], rename)
            obs[column] = replace_labels(as_text(obs[column]), rename) if short is None else short
    return None


def _short_categories(column, rename):
    """The renamed text of a categorical column as a categorical of the names present, in sorted order.

    That is the column the plot makes of the renamed text (a text column is
    drawn as a categorical of its sorted distinct values), made once per
    category instead of a text object per cell.  None when the column is not
    categorical or a renamed label is not text.
    """
    if not isinstance(column.dtype, pd.CategoricalDtype):
        return None
    names = category_texts(column)  # as_text's texts: a missing label reads "nan"
    renamed = replace_labels(pd.Series(names, dtype=object), rename).to_numpy()
    if not all(isinstance(name, str) for name in renamed):
        return None
    codes = category_codes(column)  # -1 (missing) picks the last name, "nan"
    present = codes_present(codes, len(column.cat.categories) + 1)
    shown = sorted(set(renamed[present].tolist()))
    position = {name: k for k, name in enumerate(shown)}
    entry_code = np.array([position.get(name, -1) for name in renamed], dtype=codes.dtype)
    return pd.Series(
        pd.Categorical.from_codes(take_codes(entry_code, codes), categories=shown), index=column.index, name=column.name
    )
