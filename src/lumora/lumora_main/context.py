"""The plain-text description of a processed dataset sent with every model request."""

from __future__ import annotations

from typing import TYPE_CHECKING

import pandas as pd

from lumora._tumor import flagged_cells, ranked_label_counts
from lumora.prepare.check import assistant_problem

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["get_data_description_str", "get_data_context"]

_RESULT_LINES = (
    ("DEG", "DEG results for each {} comparing one condition versus the rest."),
    ("DEG_vs_ref", "DEG results for each {} comparing one condition versus the reference condition."),
    ("GSEA", "GSEA results for each {} comparing one condition versus the rest."),
    ("GSEA_vs_ref", "GSEA results for each {} comparing one condition versus the reference condition."),
    ("GSA_up", "GO(GSA) results for each {} comparing one condition versus the rest."),
    ("GSA_vs_ref_up", "GO(GSA) results for each {} comparing one condition versus the reference condition."),
)


def _distinct(column: pd.Series) -> list:
    """Each label once, in order of first occurrence; missing labels are skipped."""
    return [v for v in column.unique() if not (v is None or (isinstance(v, float) and v != v) or v is pd.NA)]


def _first_value(mapping):
    """The value under the first key of a stored map, or None when the map is empty."""
    for key in mapping:
        return mapping[key]
    return None


def _first_table_columns(uns, key):
    """Columns of the first table of a one-level (``CCI``) or two-level (``DEG``...) map."""
    table = _first_value(uns[key])
    if key != "CCI":
        table = None if table is None else _first_value(table)
    return None if table is None else list(table.columns)


def _tumor_origin_label(adata):
    """Most frequent ``celltype_major`` among tumour-origin cells; None when there is none."""
    obs = adata.obs
    counts = ranked_label_counts(obs["celltype_major"], flagged_cells(obs["tumor_origin_ind"]))
    if counts.empty:
        return None
    labels = list(counts.index)
    if labels[0] != "unassigned":
        return labels[0]
    if len(labels) == 1:
        return labels[0]
    return "unassigned, %s" % labels[1]


def get_data_description_str(adata: AnnData) -> str:
    """Line-by-line summary of the dataset: sizes, annotations, parameters and stored results.

    Parameters
    ----------
    adata
        The processed dataset; not changed.

    Returns
    -------
    str
        The summary, one fact per line ("AnnData: 1200 cells × 800 genes", the ``.obs`` columns,
        the conditions, the cell types of each level, ...), then the stored results it holds.

    Raises
    ------
    KeyError
        An entry the assistant needs is missing from the dataset (named in the message).
    """
    obs, uns = adata.obs, adata.uns
    problem = assistant_problem(adata)
    if problem is not None:
        raise KeyError(problem)
    usr = uns["usr_param"]
    params = uns["analysis_parameters"]
    base = str(params["CCI_DEG_BASE"])
    conditions = _distinct(obs["condition"])

    text = "AnnData: " + str(obs.shape[0]) + " cells × " + str(adata.var.shape[0]) + " genes"
    text += "\n - obs columns: " + ", ".join(list(obs.columns))
    text += "\n - var columns: " + ", ".join(list(adata.var.columns))
    text += "\n - species: " + usr["species"]
    text += "\n - tissue: " + usr["tissue"]
    text += "\n - conditions: " + ", ".join(conditions)
    for level in ("celltype_major", "celltype_minor", "celltype_subset"):
        text += "\n - " + level + ": " + ", ".join(_distinct(obs[level]))
    if usr["tumor_id"]:
        label = _tumor_origin_label(adata)
        if label is not None:
            text += "\n - Tumor origin celltype: " + label
        text += "\n - ploidy_dec: Aneuploid, Diploid "
    ref = params["DEG_REF_GROUP"]
    if any(ref == c for c in conditions):
        text += "\n - Reference condition for DEG_vs_ref, GSEA_vs_ref, and GSA_vs_ref_up: " + ref
    for key, label in (("CCI", "CCI"), ("DEG", "DEG"), ("GSEA", "GSEA"), ("GSA_up", "GSA")):
        if key in uns:
            columns = _first_table_columns(uns, key)
            if columns is not None:
                text += "\n - " + label + " DataFrame columns: " + ", ".join(columns)

    text += "\n\nPrecomputed results include .. "
    if "CCI" in uns:
        text += "\n - uns['CCI']: Cell-cell interaction (CellPhoneDB) results per condition."
    if "CCI_sample" in uns:
        text += "\n - uns['CCI_sample']: Cell-cell interaction (CellPhoneDB) results per sample."
    for key, sentence in _RESULT_LINES:
        if key in uns:
            text += "\n - uns['" + key + "']: " + sentence.format(base)
    if usr["tumor_id"]:
        text += "\n - obs['ploidy_dec']: Ploidy inference label (Aneuploid/Diploid)."
        text += "\n - obsm['X_cnv']: CNV estimates."
    return text


def get_data_context(adata: AnnData) -> str:
    """The "[DATA CONTEXT]" block: a header, an introductory sentence and the summary.

    Parameters
    ----------
    adata
        The processed dataset; not changed.

    Returns
    -------
    str
        The block sent with every prompt: "[DATA CONTEXT]", a sentence, and
        :func:`get_data_description_str`'s summary.
    """
    return (
        "\n\n[DATA CONTEXT]\n"
        + "An AnnData (obtained from single-cell RNA-seq data) is given: \n"
        + get_data_description_str(adata)
    )
