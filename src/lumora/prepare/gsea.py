"""Gene-set tables from gseapy's prerank and enrichment results, and the pathway database."""

from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np
import pandas as pd

from lumora._names import named_entry, refuse_unstorable, storable_entry
from lumora._pvalues import _MIN_PVAL, _neg_log10

from ._inputs import note_replaced, obs_labels, unknown_names, written_keys
from ._require import require_prepared

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["gsea_from_gseapy"]

_CALLER = "gsea_from_gseapy"
_PRERANK = ("Term", "ES", "NES", "NOM p-val", "FDR q-val", "FWER p-val", "Lead_genes")
_ENRICH = ("Term", "Overlap", "P-value", "Adjusted P-value", "Odds Ratio", "Genes")
# stored key -> (gseapy columns, numeric ones, p and q columns, the gseapy call that makes them)
_KINDS = {
    "GSEA": (
        _PRERANK,
        ("ES", "NES", "NOM p-val", "FDR q-val", "FWER p-val"),
        ("NOM p-val", "FDR q-val"),
        "gseapy.prerank",
    ),
    "GSA_up": (
        _ENRICH,
        ("P-value", "Adjusted P-value", "Odds Ratio"),
        ("P-value", "Adjusted P-value"),
        "gseapy.enrich",
    ),
}
_KINDS["GSEA_vs_ref"], _KINDS["GSA_vs_ref_up"] = _KINDS["GSEA"], _KINDS["GSA_up"]


def gsea_from_gseapy(
    adata: AnnData,
    tables: Mapping[str, Mapping[str, Mapping[str, pd.DataFrame]]],
    gene_sets: Mapping[str, Sequence[str]] | str | os.PathLike,
    *,
    permutation_num: int = 1000,
) -> None:
    """Store gseapy's results as ``GSEA``, ``GSEA_vs_ref``, ``GSA_up``, ``GSA_vs_ref_up`` and ``Pathways_DB``.

    A call adds the tables it is given to those stored before, replacing only
    the same cell type and comparison (named in an "INFO: " line); the gene sets
    are added to ``Pathways_DB`` likewise.

    Each stored table is indexed by ``Term`` and gains ``-log(p-val)`` and
    ``-log(q-val)`` (-log10 of the nominal and adjusted p-values). A permutation
    p-value of 0 means no permutation reached the observed score, that is a p-value
    below ``1 / permutation_num``: it counts as that bound, so the column stays
    finite. Prerank tables are sorted by ``NES`` (highest first), enrichment
    tables by ``P-value``. A comparison where gseapy found no hit (``None``, as
    ``gseapy.enrich`` returns then, or an empty table) is stored as an empty table.

    Parameters
    ----------
    adata
        The dataset, made ready by :func:`lumora.prepare.dataset`; written in place.
    tables
        ``{stored key: {cell type: {comparison: result}}}``. The stored keys are
        "GSEA" and "GSEA_vs_ref" (results of ``gseapy.prerank``, ranked by the DEG
        ``score``) and "GSA_up" and "GSA_vs_ref_up" (``gseapy.enrich`` of the up
        genes); cell types are labels of the DEG level
        (``analysis_parameters["CCI_DEG_BASE"]``); comparisons are named as in
        ``DEG``: ``condition + "_vs_rest"``, or ``condition + "_vs_" + reference``
        for the ``_vs_ref`` keys. Names may be given as written or in their stored
        form (the keys of ``adata.uns["DEG"]``). A result is gseapy's ``res2d``
        table, the gseapy object itself, or ``None``.
    gene_sets
        The gene sets gseapy was given: a mapping ``{name: genes}`` or the path of a
        GMT file. Stored as ``Pathways_DB`` with the genes the dataset has.
    permutation_num
        The permutations of ``gseapy.prerank`` (its default, 1000); read from a
        gseapy object when one is passed.

    Returns
    -------
    None
        ``adata`` is changed in place.

    Raises
    ------
    KeyError
        The dataset was not made ready by :func:`lumora.prepare.dataset`.
    ValueError
        An unknown stored key, cell type or comparison, a table lacking gseapy's
        columns (or an enrichment table where a prerank one belongs), a term not
        in ``gene_sets``.

    Examples
    --------
    >>> import gseapy as gp
    >>> deg = adata.uns["DEG"]["CD8+ T cell"]["Tumor_vs_rest"]
    >>> pre = gp.prerank(rnk=deg["score"], gene_sets=sets, permutation_num=1000, outdir=None)
    >>> up = deg.index[(deg["pval_adj"] <= 0.05) & (deg["log2_FC"] > 0.25)].tolist()
    >>> enr = gp.enrich(gene_list=up, gene_sets=sets, background=adata.var_names.tolist(), outdir=None)
    >>> gsea_from_gseapy(
    ...     adata,
    ...     {"GSEA": {"CD8+ T cell": {"Tumor_vs_rest": pre}}, "GSA_up": {"CD8+ T cell": {"Tumor_vs_rest": enr}}},
    ...     sets,
    ... )
    """
    require_prepared(adata, _CALLER)
    params = dict(adata.uns["analysis_parameters"])
    pathways = _pathways(gene_sets, set(adata.var_names))
    if not isinstance(tables, Mapping):
        raise TypeError(f"{_CALLER}: tables must be a mapping {{stored key: {{cell type: {{comparison: result}}}}}}")
    unknown_names(
        list(tables),
        list(_KINDS),
        "stored keys",
        _CALLER,
        "use GSEA, GSEA_vs_ref, GSA_up or GSA_vs_ref_up",
        among="the gene-set entries",
    )
    celltypes = obs_labels(adata, params["CCI_DEG_BASE"], _CALLER)
    conditions = obs_labels(adata, "condition", _CALLER)
    reference = str(params.get("DEG_REF_GROUP"))
    stored = {}
    for key, per_type in tables.items():
        suffix = "_vs_" + reference if "_vs_ref" in key else "_vs_rest"
        comparisons = [c + suffix for c in conditions if not (suffix != "_vs_rest" and c == reference)]
        # names as written or as stored: a loop over adata.uns["DEG"] hands over the stored keys
        per_type = written_keys(per_type, celltypes, f"cell types of tables[{key!r}]", _CALLER)
        unknown_names(
            list(per_type),
            celltypes,
            f"cell types of tables[{key!r}]",
            _CALLER,
            f"name them by the labels of adata.obs[{params['CCI_DEG_BASE']!r}]",
        )
        stored[key] = {}
        for celltype, per_comparison in per_type.items():
            per_comparison = written_keys(
                per_comparison, comparisons, f"comparisons of tables[{key!r}][{celltype!r}]", _CALLER
            )
            unknown_names(
                list(per_comparison),
                comparisons,
                f"comparisons of tables[{key!r}][{celltype!r}]",
                _CALLER,
                "name them as the DEG entries do",
                among=f"the comparisons of {key}",
            )
            stored[key][str(celltype)] = {
                str(comp): _table(res, key, f"tables[{key!r}][{celltype!r}][{comp!r}]", pathways, permutation_num)
                for comp, res in per_comparison.items()
            }
    _merge(adata, stored, pathways)


def _merge(adata, stored: dict, pathways: dict) -> None:
    """Add the converted tables and gene sets to those already stored, replacing only the ones given.

    Converting some cell types (or comparisons, or gene-set libraries) at a time is how results are
    gathered, so a call keeps what earlier calls stored and names what it replaced.
    """
    replaced = []
    merged = {}
    for key, per_type in stored.items():
        held = named_entry(adata.uns, key, None)
        out = {str(c): dict(v) for c, v in held.items()} if hasattr(held, "items") else {}
        for celltype, per_comparison in per_type.items():
            before = out.setdefault(celltype, {})
            replaced += [f".uns[{key!r}][{celltype!r}][{comp!r}]" for comp in per_comparison if comp in before]
            before.update(per_comparison)
        merged[key] = dict(sorted(out.items()))
    held = named_entry(adata.uns, "Pathways_DB", None)
    sets = {str(k): list(v) for k, v in held.items()} if hasattr(held, "items") else {}
    changed = [name for name, genes in pathways.items() if name in sets and list(sets[name]) != list(genes)]
    if changed:
        replaced.append(
            f"the genes of {len(changed)} set(s) of .uns['Pathways_DB'] ("
            + ", ".join(map(repr, changed[:3]))
            + (", ..." if len(changed) > 3 else "")
            + ")"
        )
    sets.update(pathways)
    adata.uns.update({key: storable_entry(key, value) for key, value in merged.items()})
    adata.uns["Pathways_DB"] = storable_entry("Pathways_DB", dict(sorted(sets.items())))
    note_replaced(_CALLER, replaced)


def _pathways(gene_sets, genes: set) -> dict:
    """``{name: genes in the dataset}`` from a mapping or a GMT file; sets with no such gene are left out."""
    if isinstance(gene_sets, (str, Path)):
        sets = {}
        for line in Path(gene_sets).read_text().splitlines():
            fields = line.rstrip("\n").split("\t")
            if len(fields) >= 3:
                sets[fields[0]] = fields[2:]
    elif isinstance(gene_sets, Mapping):
        sets = {str(name): [str(g) for g in members] for name, members in gene_sets.items()}
    else:
        raise TypeError(f"{_CALLER}: gene_sets must be a mapping {{name: genes}} or the path of a GMT file")
    refuse_unstorable(list(sets), f"{_CALLER}: gene-set names", "Rename them in gene_sets (and in gseapy's results).")
    out = {name: [g for g in members if g in genes] for name, members in sorted(sets.items())}
    out = {name: members for name, members in out.items() if members}
    if not out:
        raise ValueError(
            f"{_CALLER}: no gene set holds a gene of the dataset; are the gene symbols those of adata.var_names?"
        )
    return out


def _table(res, key: str, where: str, pathways: dict, permutation_num: int) -> pd.DataFrame:
    columns, numeric, (p_col, q_col), maker = _KINDS[key]
    if res is not None and hasattr(res, "res2d") and not isinstance(res, pd.DataFrame):
        permutation_num = getattr(res, "permutation_num", permutation_num) or permutation_num
        res = res.res2d
    if res is None:
        res = pd.DataFrame(columns=list(columns))
    if not isinstance(res, pd.DataFrame):
        raise TypeError(f"{_CALLER}: {where} must be a gseapy result or its res2d table, not {type(res).__name__}")
    lacking = [c for c in columns if c not in res.columns]
    if lacking and len(res):
        raise ValueError(f"{_CALLER}: {where} lacks {', '.join(lacking)}; {key} holds the res2d table of {maker}")
    table = pd.DataFrame({c: (res[c] if c in res.columns else []) for c in columns})
    for c in numeric:
        table[c] = pd.to_numeric(table[c], errors="coerce").astype(np.float64)
    for c in columns:
        if c not in numeric:
            table[c] = table[c].astype(str).astype(object)
    unknown_names(
        list(table["Term"]),
        list(pathways),
        f"terms of {where}",
        _CALLER,
        "pass the gene sets gseapy was run with",
        among="gene_sets",
    )
    # an analytic p-value (the hypergeometric test) that underflows to 0 takes the plots' floor
    floor = 1.0 / permutation_num if maker == "gseapy.prerank" else _MIN_PVAL
    table["-log(p-val)"] = _neg_log10(table[p_col], floor)
    table["-log(q-val)"] = _neg_log10(table[q_col], floor)
    if maker == "gseapy.prerank":
        table = table.sort_values("NES", ascending=False, kind="stable")
    else:
        table = table.sort_values("P-value", kind="stable")
    table.index = pd.Index(table["Term"].to_numpy(dtype=object))
    return table
