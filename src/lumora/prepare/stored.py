"""The stored results read under the names as users write them."""

from __future__ import annotations

from collections.abc import Mapping

from lumora._names import as_written, named_entry
from lumora._order import in_dataset_order

from .check import made_by_note

__all__ = ["stored_result"]


def stored_result(adata, key: str, *names):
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
        raise KeyError(f"adata.uns has no {key!r} entry." + made_by_note(key))
    value = in_dataset_order(None if uns is adata else adata, key, named_entry(uns, key))
    path = repr(key)
    for name in names:
        if not isinstance(value, Mapping):
            raise KeyError(
                f"adata.uns[{path}] holds a {type(value).__name__}, not a map of names; there is no {name!r} in it"
            )
        (written,) = as_written([name], value.keys())
        if written not in value:
            held = list(value)
            shown = ", ".join(map(repr, held[:8])) + (", ..." if len(held) > 8 else "")
            raise KeyError(f"adata.uns[{path}] has no {str(name)!r}; it holds {shown or 'nothing'}")
        value = value[written]
        path += f"][{written!r}"
    return value
