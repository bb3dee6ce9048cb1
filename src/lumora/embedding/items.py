"""What the embedding draws of its dataset: the items that can be drawn and the short cell-type names.

Both work on the drawn copy the path made (:mod:`.path`), after the embedding: the short names come from the
categories present among the drawn cells, and an item may name the cluster column the embedding added.
The columns drawn as text are made so in one pass, the short names first.
"""

from __future__ import annotations

import pandas as pd

from lumora import supp
from lumora._kernels import category_codes, codes_present
from lumora._names import _as_list
from lumora._text import as_text, renamed_categories, replace_labels

__all__ = ["drawable_items", "short_cell_type_names"]

_TAXONOMY_COLUMNS = ("celltype_major", "celltype_minor", "celltype_subset")


def drawable_items(adata, items_to_plot, *, short_names: bool = False):
    """The drawable items: genes first, then ``.obs`` columns, each in request order (repeats kept).

    A name that is both a column and a gene counts as a column; unknown items
    are dropped.  Boolean columns taken are turned into text in ``adata.obs``
    so they draw as categories.  The expression is left as it is: the dataset
    the embedding draws holds its genes log-normalised already.  With
    ``short_names`` the cell-type names are shortened first, as
    :func:`short_cell_type_names` shortens them.
    """
    gene_names = set(map(str, adata.var_names))
    column_names = set(map(str, adata.obs.columns))
    genes, columns = [], []
    for item in _as_list(items_to_plot):
        if item in column_names:
            columns.append(item)
        elif item in gene_names:
            genes.append(item)
    flags = [column for column in dict.fromkeys(columns) if pd.api.types.is_bool_dtype(adata.obs[column])]
    _drawn_as_text(adata.obs, flags, _TAXONOMY_COLUMNS if short_names else ())
    return genes + columns


def short_cell_type_names(adata, full_name):
    """Replace full cell-type names by short names in the three taxonomy columns, unless ``full_name``.

    The columns become text (a missing label becomes "nan"; a categorical
    column a categorical of the texts present) and are renamed with the flat
    abbreviation map.
    """
    if not full_name:
        _drawn_as_text(adata.obs, (), _TAXONOMY_COLUMNS)
    return None


def _drawn_as_text(obs, flags, taxonomy):
    """The ``taxonomy`` columns present by their short names, then the boolean columns ``flags`` as text.

    A boolean column among the taxonomy columns is text once shortened.
    """
    rename = supp.get_abbreviations_uni() if taxonomy else None
    for column in taxonomy:
        if column in obs.columns:
            short = _short_categories(obs[column], rename)
            obs[column] = replace_labels(as_text(obs[column]), rename) if short is None else short
    for column in flags:
        if column not in taxonomy:
            obs[column] = as_text(obs[column])


def _short_categories(column, rename):
    """The renamed text of a categorical column as a categorical of the names present, in sorted order.

    That is the column the plot makes of the renamed text, made once per category
    (:func:`lumora._text.renamed_categories`).  None when the column is not
    categorical or a renamed label is not text.
    """
    if not isinstance(column.dtype, pd.CategoricalDtype):
        return None
    codes = category_codes(column)  # -1 (missing) picks the last name, "nan"
    present = codes_present(codes, len(column.cat.categories) + 1)
    return renamed_categories(column, codes, present, rename)
