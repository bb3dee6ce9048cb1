"""What the embedding plot draws, as the tools choose it: the genes requested and colour-limit casting.

The items drawn and the short cell-type names are the embedding's own work (:mod:`lumora.embedding.items`),
after the embedding; they are here under the names the tools' code imported them by.
"""

from __future__ import annotations

from lumora._text import replace_labels
from lumora.embedding.items import drawable_items, short_cell_type_names
from lumora.embedding.pipeline import _ensure_log1p_state

__all__ = ["requested_genes", "_final_items_to_plot", "_maybe_cast_numeric_str", "_abbrev_celltypes_inplace"]

# The label renaming and the short names, under the names the tools' code imported them by.
_replace_values = replace_labels
_abbrev_celltypes_inplace = short_cell_type_names


def _final_items_to_plot(adata, items_to_plot, *, short_names: bool = False):
    """The drawable items of ``adata`` (:func:`lumora.embedding.items.drawable_items`), log-normalised once for a gene.

    The embedding tool's drawn dataset holds its genes log-normalised already; a dataset of the caller's may not.
    """
    items = drawable_items(adata, items_to_plot, short_names=short_names)
    columns = set(map(str, adata.obs.columns))
    if any(item not in columns for item in items):
        _ensure_log1p_state(adata)
    return items


def requested_genes(adata_t, items_to_plot) -> list:
    """Requested names that will be drawn as genes (a name that is also a column draws the column)."""
    columns = set(map(str, adata_t.obs.columns))
    genes = set(map(str, adata_t.var_names))
    return list(dict.fromkeys(item for item in items_to_plot if item not in columns and item in genes))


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
