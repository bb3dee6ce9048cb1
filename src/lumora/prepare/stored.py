"""The stored results read under the names as users write them."""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

from lumora._names import as_written, named_entry
from lumora._order import in_dataset_order
from lumora._shown import shown_name

from .check import made_by_note

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["stored_result"]


def stored_result(adata: AnnData, key: str, *names: str) -> Any:
    """A result stored in ``adata.uns``, keyed by the names as written.

    The results are stored with each name that keys a map in a form every
    ``.h5ad`` and ``.zarr`` writer keeps ('CD4+/CD25 T Reg' as
    'CD4+%2FCD25 T Reg', see :func:`lumora._names.stored_name`); this reads
    them back under the names themselves, as the assistant, the tools and the
    figures show them.

    Parameters
    ----------
    adata
        The dataset (or its ``.uns`` mapping); not changed.
    key
        The ``.uns`` entry: "DEG", "DEG_vs_ref", "DEG_stat", "GSEA", "GSA_up",
        "CCI", "CCI_sample", "Celltype_marker_DB", "Pathways_DB",
        "lut_sample_to_cond", ... An entry not keyed by names is returned as
        stored.
    *names
        The path into the entry, one name per level: a cell type, then a
        comparison (``"asthma_vs_rest"``); a condition or a sample; a gene set.
        Each may be written as it is or in its stored form.

    Returns
    -------
    object
        The entry, or the part of it that ``names`` lead to. Maps keyed by
        names are new maps keyed by the names as written; the tables in them
        are the stored tables themselves (copy one before changing it).
        The maps come in the order the tools show them, the same in memory,
        from an ``.h5ad`` file and from a zarr store: keys that are labels
        of the dataset's cells in the order of their categories, the rest
        sorted (given ``.uns`` alone, which holds no categories: sorted).

    Raises
    ------
    KeyError
        The dataset has no such entry (the message names the
        :mod:`lumora.prepare` call that makes it), or a name is not in the
        map at its level (the message lists what is there).

    Examples
    --------
    >>> import lumora.prepare as lp
    >>> lp.stored_result(adata, "DEG", "CD4+/CD25 T Reg", "asthma_vs_rest").head()
    >>> for celltype, comparisons in lp.stored_result(adata, "DEG").items():
    ...     print(celltype, list(comparisons))
    """
    uns = adata if isinstance(adata, Mapping) else adata.uns
    if key not in uns:
        raise KeyError(f"adata.uns has no {shown_name(key)} entry." + made_by_note(key))
    value = in_dataset_order(None if uns is adata else adata, key, named_entry(uns, key))
    path = repr(key)
    for name in names:
        if not isinstance(value, Mapping):
            raise KeyError(
                f"adata.uns[{path}] holds a {type(value).__name__}, not a map of names; "
                f"there is no {shown_name(name)} in it"
            )
        (written,) = as_written([name], value.keys())
        if written not in value:
            held = list(value)
            shown = ", ".join(map(shown_name, held[:8])) + (", ..." if len(held) > 8 else "")
            why = _why_no_celltype(adata, key, written) if path == repr(key) else ""
            raise KeyError(f"adata.uns[{path}] has no {shown_name(name)}{why}; it holds {shown or 'nothing'}")
        value = value[written]
        path += f"][{shown_name(written)}"
    return value


# the entries keyed first by the cell types of .obs["celltype_for_deg"], made from the DEG of each
_PER_CELLTYPE = ("DEG", "DEG_vs_ref", "DEG_stat", "DEG_vs_ref_stat", "GSEA", "GSEA_vs_ref", "GSA_up", "GSA_vs_ref_up")


def _why_no_celltype(adata, key: str, name: str) -> str:
    """Why a cell type of the dataset has no entry under ``key``, as the end of a message.

    The cells it has in each condition, which :func:`lumora.prepare.deg` found too few; "" for a
    name that is no cell type of the dataset.
    """
    obs = getattr(adata, "obs", None)
    if key not in _PER_CELLTYPE or obs is None or "celltype_for_deg" not in obs.columns:
        return ""
    cells = (obs["celltype_for_deg"].astype(str) == name).to_numpy()
    if not cells.any():
        return ""
    if "condition_for_deg" not in obs.columns:
        return " (a cell type of the dataset: no DEG was computed for it)"
    counts = obs["condition_for_deg"][cells].value_counts(sort=False)
    held = ", ".join(f"{n} {c}" for c, n in counts.items() if n) or "none with a condition"
    return (
        f" (a cell type of the dataset, with no DEG computed for it: its cells are {held}; lumora.prepare.deg "
        "skips a cell type whose conditions hold fewer than min_cells cells on each side, and one its "
        "celltypes leave out)"
    )
