"""The tumour-origin cell type and the widening of cell lists by ploidy labels."""

from __future__ import annotations

from typing import TYPE_CHECKING

from lumora._names import _as_list
from lumora._tumor import flagged_cells, ranked_label_counts

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["find_tumor_origin_celltype", "_expand_target_cells_with_ploidy"]

_UNASSIGNED = "unassigned"


def find_tumor_origin_celltype(adata: AnnData) -> str | None:
    """Name the major cell type the tumour arose from, or None for a non-tumour dataset.

    Counts ``celltype_major`` over the cells whose ``tumor_origin_ind`` equals
    True.  When the most frequent label is "unassigned" the result is
    "unassigned, <second most frequent>".  Ties keep the column's own order
    (category order for a categorical column, first appearance otherwise).

    Parameters
    ----------
    adata
        The processed dataset; not changed.

    Returns
    -------
    str or None
        The cell type (as written in ``celltype_major``), or None when ``usr_param``'s
        ``tumor_id`` is unset.

    Raises
    ------
    KeyError
        ``usr_param``/``tumor_id`` or a needed ``.obs`` column is missing.
    IndexError
        No labelled tumour-origin cell, or "unassigned" is the only label.
    """
    if not adata.uns["usr_param"]["tumor_id"]:
        return None
    obs = adata.obs
    # unused categories stay in the ranking (count 0), as pandas' value_counts keeps them
    counts = ranked_label_counts(obs["celltype_major"], flagged_cells(obs["tumor_origin_ind"]), keep_empty=True)
    labels = counts.index
    first = labels[0]
    if first != _UNASSIGNED:
        return first
    return "unassigned, %s" % (labels[1],)


def _expand_target_cells_with_ploidy(adata, target_cells, *, enabled):
    """Return ``target_cells`` as a new list, plus "Aneuploid X"/"Diploid X" for tumour-origin names.

    A name X is widened when it occurs inside the tumour-origin text (containment,
    so "unassigned, E" widens E too).  Any ordinary failure to find the tumour
    origin widens nothing.
    """
    enabled = bool(enabled)
    target_cells = _as_list(target_cells)
    out = list(target_cells)
    if not enabled:
        return out
    try:
        origin = find_tumor_origin_celltype(adata)
    except Exception:
        return out
    if origin is None:
        return out
    for name in target_cells:
        if name in origin:
            out.append("Aneuploid " + str(name))
            out.append("Diploid " + str(name))
    return out
