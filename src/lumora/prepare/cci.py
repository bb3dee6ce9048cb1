"""Cell-cell interaction tables from liana's CellPhoneDB-method results."""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING

import numpy as np
import pandas as pd

from lumora._names import refuse_unstorable, storable_entry

from ._inputs import note_replaced, obs_labels, unknown_names, written_keys
from ._require import require_prepared

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["cci_from_liana"]

_CALLER = "cci_from_liana"
_LIANA_COLUMNS = ("source", "target", "ligand_complex", "receptor_complex", "lr_means", "cellphone_pvals")
CCI_COLUMNS = ("cell_A", "cell_B", "gene_A", "gene_B", "gene_pair", "cell_pair", "mean", "pval")


def cci_from_liana(
    adata: AnnData,
    by_condition: pd.DataFrame | Mapping[str, pd.DataFrame],
    by_sample: pd.DataFrame | Mapping[str, pd.DataFrame],
    *,
    pval_cutoff: float = 0.05,
    condition_key: str = "condition",
    sample_key: str = "sample",
    celltype_col: str = "celltype_for_cci",
) -> None:
    """Store liana's CellPhoneDB-method results as ``.uns["CCI"]`` and ``.uns["CCI_sample"]``.

    Each stored table keeps the interactions detected in its condition or sample
    (``cellphone_pvals`` at or below ``pval_cutoff``), one row each, indexed by
    ``gene_A + "_" + gene_B + "--" + cell_A + "|" + cell_B``. liana joins the members
    of a complex by "_"; the stored names join them by "+" (``CD74+CXCR4``).

    Parameters
    ----------
    adata
        The dataset, made ready by :func:`lumora.prepare.dataset`; written in place.
    by_condition, by_sample
        liana's results per condition and per sample: either a mapping from the
        condition (sample) to the table ``li.mt.cellphonedb`` leaves in
        ``.uns["liana_res"]`` for those cells, or the one table of
        ``li.mt.cellphonedb.by_sample`` run with ``sample_key=condition_key``
        (``sample_key``). Every condition (sample) of the dataset needs its results;
        a mapping's keys may be the names as written or their stored form.
    pval_cutoff
        The p-value at or below which an interaction counts as detected.
    condition_key, sample_key
        The ``.obs`` columns of conditions and samples, and the group column of a
        ``by_sample`` table.
    celltype_col
        The ``.obs`` column liana grouped the cells by (its ``groupby``); the tools
        name interaction cell types by ``celltype_for_cci``.

    Returns
    -------
    None
        ``adata`` is changed in place.

    Raises
    ------
    KeyError
        The dataset was not made ready by :func:`lumora.prepare.dataset`.
    ValueError
        A table lacking liana's CellPhoneDB columns, a condition or sample missing
        from the results or unknown to the dataset, or a sender or receiver that is
        not a label of ``celltype_col``.

    Examples
    --------
    >>> import liana as li
    >>> per_condition = {}
    >>> for cond in adata.obs["condition"].cat.categories:
    ...     cells = adata[adata.obs["condition"] == cond].copy()
    ...     li.mt.cellphonedb(cells, groupby="celltype_for_cci", use_raw=False)
    ...     per_condition[cond] = cells.uns["liana_res"]
    >>> li.mt.cellphonedb.by_sample(adata, sample_key="sample", groupby="celltype_for_cci", use_raw=False)
    >>> cci_from_liana(adata, per_condition, adata.uns["liana_res"])
    """
    if not 0 <= float(pval_cutoff) <= 1:
        raise ValueError(f"{_CALLER}: pval_cutoff must lie in [0, 1], got {pval_cutoff!r}")
    require_prepared(adata, _CALLER)
    cell_labels = obs_labels(adata, celltype_col, _CALLER)
    _refuse_id_separators(cell_labels, f"labels of adata.obs[{celltype_col!r}]", celltype_col)
    stored = {}
    for out_key, arg, results, key in (
        ("CCI", "by_condition", by_condition, condition_key),
        ("CCI_sample", "by_sample", by_sample, sample_key),
    ):
        groups = obs_labels(adata, key, _CALLER)
        per_group = written_keys(_split(results, key, arg), groups, f"{arg} names", _CALLER)
        unknown_names(
            list(per_group), groups, f"{arg} names", _CALLER, f"the keys are the labels of adata.obs[{key!r}]"
        )
        absent = [g for g in groups if g not in per_group]
        if absent:
            raise ValueError(
                f"{_CALLER}: {arg} has no results for {', '.join(map(repr, absent))}; run liana on the "
                f"cells of each label of adata.obs[{key!r}]"
            )
        stored[out_key] = storable_entry(
            out_key,
            {
                g: _table(per_group[g], f"{arg}[{g!r}]", cell_labels, celltype_col, float(pval_cutoff))
                for g in sorted(per_group)
            },
        )
    # every condition and sample is converted at once, so the tables stored before are replaced whole
    replaced = [f".uns[{key!r}]" for key in stored if key in adata.uns]
    adata.uns.update(stored)
    note_replaced(_CALLER, replaced)


# An interaction id is gene_A + "_" + gene_B + "--" + cell_A + "|" + cell_B, split at these separators
# by every reader: a name holding one would be cut in the wrong place.
_CELL_SEPARATORS = ("|", "--")


def _refuse_id_separators(names, what: str, column: str | None, separators=_CELL_SEPARATORS) -> None:
    refuse_unstorable(
        names,
        f"{_CALLER}: {what}",
        "Rename them." if column is None else f"Rename them in adata.obs[{column!r}] and run liana again.",
    )
    held = [n for n in names if any(sep in n for sep in separators)]
    if held:
        shown = ", ".join(map(repr, held[:5])) + (", ..." if len(held) > 5 else "")
        example = held[0]
        for sep in separators:
            example = example.replace(sep, " ")
        where = (
            f"adata.obs[{column!r}] = adata.obs[{column!r}].astype(str).replace({{{held[0]!r}: {example!r}}})"
            if column is not None
            else "rename them in liana's resource"
        )
        raise ValueError(
            f"{_CALLER}: {what} hold {' or '.join(map(repr, separators))} ({shown}); interaction ids "
            "join genes to cell types with '--' and the two cell types with '|', so such a name would "
            f"be split in the wrong place. Rename them, for example {where}, and run liana again."
        )


def _split(results, key: str, arg: str) -> dict:
    """Name -> liana table, from a mapping or from one table with a group column."""
    if isinstance(results, pd.DataFrame):
        if key not in results.columns:
            keyword = "sample_key" if arg == "by_sample" else "condition_key"
            # liana's by_sample puts the column it grouped by first
            first = str(results.columns[0]) if len(results.columns) else None
            hint = (
                f"; its first column, where liana's by_sample puts the groups, is {first!r}: when that column "
                f"names the {keyword[:-4]}s, pass {keyword}={first!r} (lumora.prepare.cci_from_liana(adata, ..., "
                f"{keyword}={first!r}))"
                if first is not None and first not in _LIANA_COLUMNS
                else ""
            )
            raise ValueError(
                f"{_CALLER}: the {arg} table has no column {key!r}{hint}; otherwise pass liana's "
                f"by_sample result run with sample_key={key!r}, or a mapping from each label to its "
                "liana table"
            )
        return {str(name): part.drop(columns=key) for name, part in results.groupby(key, observed=True, sort=False)}
    if isinstance(results, Mapping):
        return {str(name): table for name, table in results.items()}
    raise TypeError(
        f"{_CALLER}: {arg} must be a mapping of liana tables or one liana by_sample table, not {type(results).__name__}"
    )


def _table(res, where: str, cell_labels: list, celltype_col: str, cutoff: float) -> pd.DataFrame:
    if not isinstance(res, pd.DataFrame):
        raise TypeError(f"{_CALLER}: {where} must be a liana result table (DataFrame), not {type(res).__name__}")
    lacking = [c for c in _LIANA_COLUMNS if c not in res.columns]
    if lacking:
        raise ValueError(
            f"{_CALLER}: {where} lacks {', '.join(lacking)}; pass the table liana's CellPhoneDB method "
            "(li.mt.cellphonedb) leaves in .uns['liana_res']"
        )
    unknown_names(
        sorted(set(res["source"].astype(str)) | set(res["target"].astype(str))),
        cell_labels,
        f"cell types of {where}",
        _CALLER,
        f"run liana with groupby={celltype_col!r}",
    )
    pval = pd.to_numeric(res["cellphone_pvals"], errors="coerce").to_numpy(dtype=np.float64)
    kept = res.loc[pval <= cutoff]
    gene_a = kept["ligand_complex"].astype(str).str.replace("_", "+", regex=False).to_numpy(dtype=object)
    gene_b = kept["receptor_complex"].astype(str).str.replace("_", "+", regex=False).to_numpy(dtype=object)
    _refuse_id_separators(sorted(set(gene_a) | set(gene_b)), f"ligands and receptors of {where}", None, ("--",))
    cell_a = kept["source"].astype(str).to_numpy(dtype=object)
    cell_b = kept["target"].astype(str).to_numpy(dtype=object)
    gene_pair, cell_pair = gene_a + "_" + gene_b, cell_a + "|" + cell_b
    table = pd.DataFrame(
        {
            "cell_A": cell_a,
            "cell_B": cell_b,
            "gene_A": gene_a,
            "gene_B": gene_b,
            "gene_pair": gene_pair,
            "cell_pair": cell_pair,
            "mean": kept["lr_means"].to_numpy(dtype=np.float64),
            "pval": pval[pval <= cutoff],
        },
        index=pd.Index(gene_pair + "--" + cell_pair, dtype=object),
        columns=CCI_COLUMNS,
    )
    # A resource may list one interaction twice (two sources): the id must name one row.
    table = table.sort_values(["pval", "mean"], ascending=[True, False], kind="stable")
    return table[~table.index.duplicated(keep="first")]
