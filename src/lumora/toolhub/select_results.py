"""Selection and filtering of the stored CCI, gene-set and DEG results."""

from __future__ import annotations

import copy
import numbers

import numpy as np

from lumora import figkit, supp
from lumora._names import _as_list
from lumora._order import ordered_entry
from lumora.figkit.cci import top_gene_pair_rows

__all__ = [
    "_select_cci_object",
    "_filter_cci_df",
    "_get_cell_rename_map",
    "_select_gsa_item",
    "_safe_get_nested",
    "_filter_gsea",
    "_infer_taxo_level",
]


# --------------------------------------------------------------------------- CCI


def _select_cci_object(adata, condition, aggregation_level):
    """Pick the stored CCI result for a condition, or for the samples of a condition.

    ``aggregation_level == "condition"`` reads ``.uns["CCI"]``: the table of
    ``condition`` when it is a key of that map, else the whole entry.  Any other
    level reads ``.uns["lut_sample_to_cond"]`` (required) and ``.uns["CCI_sample"]``
    and returns {"<sample> (<condition>)": table} for the samples of ``condition``
    (all samples when it is None), in the lookup table's order.

    Only what is returned is copied, and always deeply: the result never shares
    data with the dataset.  None when the stored entry is missing.
    """
    # conditions and samples in the dataset's one order, whatever file it was read from
    if aggregation_level == "condition":
        cci = ordered_entry(adata, "CCI", None)
        if cci is None:
            return None
        if condition is not None and isinstance(cci, dict) and condition in cci:
            return copy.deepcopy(cci[condition])
        return copy.deepcopy(cci)

    s2c_map = ordered_entry(adata, "lut_sample_to_cond")  # read first: its absence is an error at this level
    cci = ordered_entry(adata, "CCI_sample", None)
    if cci is None:
        return None
    if not isinstance(cci, dict):
        return copy.deepcopy(cci)
    cci_sel = {}
    for sample in s2c_map:
        cond = s2c_map[sample]
        if condition is not None and not (cond == condition):
            continue
        label = condition if condition is not None else cond
        cci_sel[str(sample) + " (" + str(label) + ")"] = copy.deepcopy(cci[sample])
    return cci_sel


def _no_rows(message: str, warnings) -> None:
    print("WARNING: " + message)
    if warnings is not None:
        warnings.append(message)
    return None


def _filter_cci_df(
    cci_df,
    n_gene_pairs=None,
    target_cells=None,
    target_genes=None,
    pval_cutoff=0.05,
    mean_cutoff=0.1,
    *,
    warnings=None,
):
    """Restrict one CCI table to target cells, target genes and strong, significant rows.

    A "WARNING: " line printed on the way is also appended, without its prefix,
    to the list ``warnings`` when one is given, so a tool can return it.

    Steps: both ``cell_A`` and ``cell_B`` among ``target_cells`` (a non-empty list);
    a target gene as a whole symbol or whole "+"-joined member of ``gene_A`` or
    ``gene_B`` (a non-empty list); sort by ``gene_pair``, ``cell_pair``;
    ``pval <= pval_cutoff`` and ``mean >= mean_cutoff``.  When ``n_gene_pairs``
    is an integer below the row count, the rows are ranked by ascending ``pval``
    then descending ``mean`` and the longest prefix holding at most
    ``n_gene_pairs`` distinct gene pairs is kept (none for 0 or less).

    Returns a new table with at least one row, or None.  ``cci_df`` is not changed.
    """
    # Work on row positions and copy once at the end: the intermediate tables
    # of a straightforward filter chain would each copy every column.
    pos = np.arange(len(cci_df))

    target_cells, target_genes = _as_list(target_cells), _as_list(target_genes)
    if len(target_cells) > 0:
        keep = cci_df["cell_A"].isin(target_cells).to_numpy() & cci_df["cell_B"].isin(target_cells).to_numpy()
        pos = pos[keep]
        if pos.size == 0:
            return _no_rows(f"no CCIs found for target cells: {target_cells}", warnings)

    if len(target_genes) > 0:
        genes = cci_df[["gene_A", "gene_B"]].iloc[pos]
        genes.index = pos  # positions survive the library's row selection, duplicate labels or not
        hit = figkit.get_subset_from_cci_result_df(genes, target_genes, colA="gene_A", colB="gene_B")
        pos = hit.index.to_numpy(dtype=np.intp)
        if pos.size == 0:
            return _no_rows(f"no CCIs found for target genes: {target_genes}", warnings)

    # pandas' multi-key sort is stable, so rows equal in both keys keep their order
    keys = cci_df[["gene_pair", "cell_pair"]].iloc[pos]
    keys.index = pos
    pos = keys.sort_values(["gene_pair", "cell_pair"], kind="stable").index.to_numpy(dtype=np.intp)

    pval = cci_df["pval"].to_numpy(dtype=float, na_value=np.nan)[pos]
    mean = cci_df["mean"].to_numpy(dtype=float, na_value=np.nan)[pos]
    strong = (pval <= pval_cutoff) & (mean >= mean_cutoff)  # NaN fails both tests
    pos, pval, mean = pos[strong], pval[strong], mean[strong]

    if isinstance(n_gene_pairs, numbers.Integral) and pos.size > n_gene_pairs:
        pos = pos[top_gene_pair_rows(cci_df["gene_pair"].to_numpy()[pos], pval, mean, int(n_gene_pairs))]

    if pos.size == 0:
        return None
    return cci_df.iloc[pos].copy(deep=True)


def _get_cell_rename_map(rename_dict):
    """The full-name -> short-name map of minor cell types, or None.

    Taken from ``rename_dict["celltype_minor"]`` when that is a map, else from
    the ``celltype_minor`` entry of the abbreviation maps; any failure of the
    latter gives None.
    """
    if isinstance(rename_dict, dict) and "celltype_minor" in rename_dict:
        inner = rename_dict["celltype_minor"]
        if isinstance(inner, dict):
            return inner
    try:
        abbrev = supp.get_abbreviations()
        if isinstance(abbrev, dict):
            inner = abbrev.get("celltype_minor", None)
            if isinstance(inner, dict):
                return inner
    except Exception:
        pass
    return None


# ------------------------------------------------------------------ gene sets, DEG


def _select_gsa_item(adata, *, gsa_mode, use_ref):
    """The ``.uns`` key of the gene-set result to read: "GSEA[_vs_ref]" or "GSA[_vs_ref]_up".

    The reference variant is chosen only when ``use_ref`` is true and the key
    exists; the plain key is returned whether it exists or not.
    """
    use_ref = bool(use_ref)
    if gsa_mode == "gsea":
        return "GSEA_vs_ref" if use_ref and "GSEA_vs_ref" in adata.uns else "GSEA"
    return "GSA_vs_ref_up" if use_ref and "GSA_vs_ref_up" in adata.uns else "GSA_up"


def _safe_get_nested(obj, comp_item):
    """``obj[comp_item]``; ``obj`` itself when ``comp_item`` is None or the lookup fails."""
    if comp_item is None:
        return obj
    try:
        return obj[comp_item]
    except Exception:
        return obj


# Columns in which a smaller value is the stronger result: they are ranked ascending.
_PVALUE_COLUMNS = frozenset({"pval", "pval_adj", "NOM p-val", "FDR q-val", "FWER p-val"})
_DEFAULT_GSEA_SORT = "-log(p-val)"


def _gsea_sort_keys(gsea_df, sort_by):
    """(keys, ascending flags) of ``sort_by`` that name columns of the table.

    A key written for GSEA tables (such as "NES") may reach a GO table that lacks
    it; such keys are dropped, and with none left the table ranks by
    "-log(p-val)", which every gene-set table carries.
    """
    keys = [sort_by] if isinstance(sort_by, str) else list(sort_by)
    keys = [k for k in keys if k in gsea_df.columns]
    if not keys:
        keys = [_DEFAULT_GSEA_SORT]
    return keys, [k in _PVALUE_COLUMNS for k in keys]


def _filter_gsea(gsea_df, N_max_to_show=30, pval_cutoff=0.05, nes_cutoff=0, sort_by="-log(p-val)"):
    """The significant gene sets of one table, strongest ``sort_by`` first, at most ``N_max_to_show``.

    Keeps rows with ``-log(p-val) >= -log10(pval_cutoff)`` and, for tables with
    an "NES" column, ``|NES| >= nes_cutoff``.  ``sort_by`` (a column or a list of
    columns) ranks descending, p-value columns ascending; keys the table lacks
    are ignored.  Returns a new table (possibly empty); ``gsea_df`` is not
    changed.
    """
    with np.errstate(divide="ignore"):
        neg_log_p_cutoff = -np.log10(pval_cutoff)
    keep = (gsea_df["-log(p-val)"] >= neg_log_p_cutoff).to_numpy(dtype=bool, na_value=False)
    if "NES" in gsea_df.columns:
        # not in place: under copy-on-write (pandas 3) to_numpy hands out read-only views
        keep = keep & (gsea_df["NES"].abs() >= nes_cutoff).to_numpy(dtype=bool, na_value=False)
    df = gsea_df[keep]
    n_rows = N_max_to_show if N_max_to_show < len(df) else len(df)
    keys, ascending = _gsea_sort_keys(df, sort_by)
    # stable, so equal values keep the table's order across the row limit
    df = df.sort_values(by=keys, ascending=ascending, kind="stable")
    return df.iloc[:n_rows].copy(deep=True)


def _infer_taxo_level(adata, taxo_level):
    """``taxo_level`` when given, else the stored ``analysis_parameters["CCI_DEG_BASE"]`` (None if absent)."""
    if taxo_level is not None:
        return taxo_level
    try:
        return adata.uns["analysis_parameters"]["CCI_DEG_BASE"]
    except Exception:
        return None
