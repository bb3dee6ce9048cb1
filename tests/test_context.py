"""The dataset description sent with every model request."""

import numpy as np
import pandas as pd
import pytest

from lumora.lumora_main import get_data_context, get_data_description_str

GOLDEN_TUMOR = (
    "AnnData: 400 cells × 300 genes\n"
    " - obs columns: sample, condition, celltype_major, celltype_minor, celltype_subset, ploidy_dec, tumor_origin_ind, celltype_for_cci, celltype_for_deg, sample_for_deg, condition_for_deg, sample_ext_for_deg, cluster\n"
    " - var columns: spot_no, chr, cytogenetic_band\n"
    " - species: human\n"
    " - tissue: breast\n"
    " - conditions: Normal, Tumor\n"
    " - celltype_major: Fibroblast, T/NK cell, Epithelial cell, B cell, Endothelial cell, Myeloid cell\n"
    " - celltype_minor: Fibroblast, CD4+ T cell, CD8+ T cell, Epithelial cell, Plasma cell, Endothelial cell, B cell, Macrophage, NK cell, Monocyte, Dendritic cell\n"
    " - celltype_subset: Myofibroblast, CD4+ T naive, CD8+ T effector, Luminal HR+, Plasma cell, Inflammatory fibroblast, CD4+ Treg, Lymphatic EC, Naive B, Luminal progenitor, C1QC+ Macrophage, Basal epithelial, NK cell, Classical monocyte, Vascular EC, unassigned, CD8+ T exhausted, Memory B, Cycling epithelial, SPP1+ Macrophage, cDC2\n"
    " - Tumor origin celltype: Epithelial cell\n"
    " - ploidy_dec: Aneuploid, Diploid \n"
    " - Reference condition for DEG_vs_ref, GSEA_vs_ref, and GSA_vs_ref_up: Normal\n"
    " - CCI DataFrame columns: cell_A, cell_B, gene_A, gene_B, gene_pair, cell_pair, mean, pval\n"
    " - DEG DataFrame columns: log2_FC, pval, pval_adj, score, nz_pct_score, nz_pct_pval, nz_pct_test, nz_pct_ref, Rp, gene\n"
    " - GSEA DataFrame columns: Term, ES, NES, NOM p-val, FDR q-val, FWER p-val, Lead_genes, -log(p-val), -log(q-val)\n"
    " - GSA DataFrame columns: Term, Overlap, P-value, Adjusted P-value, Odds Ratio, Genes, -log(p-val), -log(q-val)\n"
    "\n"
    "Precomputed results include .. \n"
    " - uns['CCI']: Cell-cell interaction (CellPhoneDB) results per condition.\n"
    " - uns['CCI_sample']: Cell-cell interaction (CellPhoneDB) results per sample.\n"
    " - uns['DEG']: DEG results for each celltype_minor comparing one condition versus the rest.\n"
    " - uns['DEG_vs_ref']: DEG results for each celltype_minor comparing one condition versus the reference condition.\n"
    " - uns['GSEA']: GSEA results for each celltype_minor comparing one condition versus the rest.\n"
    " - uns['GSEA_vs_ref']: GSEA results for each celltype_minor comparing one condition versus the reference condition.\n"
    " - uns['GSA_up']: GO(GSA) results for each celltype_minor comparing one condition versus the rest.\n"
    " - uns['GSA_vs_ref_up']: GO(GSA) results for each celltype_minor comparing one condition versus the reference condition.\n"
    " - obs['ploidy_dec']: Ploidy inference label (Aneuploid/Diploid).\n"
    " - obsm['X_cnv']: CNV estimates."
)
GOLDEN_NORMAL = (
    "AnnData: 400 cells × 300 genes\n"
    " - obs columns: sample, condition, celltype_major, celltype_minor, celltype_subset, ploidy_dec, tumor_origin_ind, celltype_for_cci, celltype_for_deg, sample_for_deg, condition_for_deg, sample_ext_for_deg, cluster\n"
    " - var columns: spot_no, chr, cytogenetic_band\n"
    " - species: human\n"
    " - tissue: breast\n"
    " - conditions: Normal, Tumor\n"
    " - celltype_major: Fibroblast, T/NK cell, Epithelial cell, B cell, Endothelial cell, Myeloid cell\n"
    " - celltype_minor: Fibroblast, CD4+ T cell, CD8+ T cell, Epithelial cell, Plasma cell, Endothelial cell, B cell, Macrophage, NK cell, Monocyte, Dendritic cell\n"
    " - celltype_subset: Myofibroblast, CD4+ T naive, CD8+ T effector, Luminal HR+, Plasma cell, Inflammatory fibroblast, CD4+ Treg, Lymphatic EC, Naive B, Luminal progenitor, C1QC+ Macrophage, Basal epithelial, NK cell, Classical monocyte, unassigned, Vascular EC, CD8+ T exhausted, Memory B, Cycling epithelial, SPP1+ Macrophage, cDC2\n"
    " - Reference condition for DEG_vs_ref, GSEA_vs_ref, and GSA_vs_ref_up: Normal\n"
    " - CCI DataFrame columns: cell_A, cell_B, gene_A, gene_B, gene_pair, cell_pair, mean, pval\n"
    " - DEG DataFrame columns: log2_FC, pval, pval_adj, score, nz_pct_score, nz_pct_pval, nz_pct_test, nz_pct_ref, Rp, gene\n"
    " - GSEA DataFrame columns: Term, ES, NES, NOM p-val, FDR q-val, FWER p-val, Lead_genes, -log(p-val), -log(q-val)\n"
    " - GSA DataFrame columns: Term, Overlap, P-value, Adjusted P-value, Odds Ratio, Genes, -log(p-val), -log(q-val)\n"
    "\n"
    "Precomputed results include .. \n"
    " - uns['CCI']: Cell-cell interaction (CellPhoneDB) results per condition.\n"
    " - uns['CCI_sample']: Cell-cell interaction (CellPhoneDB) results per sample.\n"
    " - uns['DEG']: DEG results for each celltype_minor comparing one condition versus the rest.\n"
    " - uns['DEG_vs_ref']: DEG results for each celltype_minor comparing one condition versus the reference condition.\n"
    " - uns['GSEA']: GSEA results for each celltype_minor comparing one condition versus the rest.\n"
    " - uns['GSEA_vs_ref']: GSEA results for each celltype_minor comparing one condition versus the reference condition.\n"
    " - uns['GSA_up']: GO(GSA) results for each celltype_minor comparing one condition versus the rest.\n"
    " - uns['GSA_vs_ref_up']: GO(GSA) results for each celltype_minor comparing one condition versus the reference condition."
)

_RESULT_KEYS = ("CCI", "CCI_sample", "DEG", "DEG_vs_ref", "GSEA", "GSEA_vs_ref", "GSA_up", "GSA_vs_ref_up")


def test_golden_descriptions(adata, adata_normal):
    assert get_data_description_str(adata) == GOLDEN_TUMOR
    assert get_data_description_str(adata=adata_normal) == GOLDEN_NORMAL
    assert get_data_context(adata_normal) == (
        "\n\n[DATA CONTEXT]\nAn AnnData (obtained from single-cell RNA-seq data) is given: \n" + GOLDEN_NORMAL
    )


def test_no_stored_results_and_no_reference(adata_normal):
    for key in _RESULT_KEYS:
        del adata_normal.uns[key]
    adata_normal.uns["analysis_parameters"]["DEG_REF_GROUP"] = "Healthy"
    lines = get_data_description_str(adata_normal).split("\n")
    assert len(lines) == 11 and lines[9] == "" and lines[10] == "Precomputed results include .. "
    assert lines[8].startswith(" - celltype_subset: ")


def test_empty_result_maps_keep_their_result_lines(adata_normal):
    uns = adata_normal.uns
    uns["CCI"], uns["GSEA"], uns["GSA_up"] = {}, {}, {}
    uns["DEG"] = {"No comparisons": {}, **uns["DEG"]}  # an empty first cell-type map
    uns["analysis_parameters"]["CCI_DEG_BASE"] = None
    text = get_data_description_str(adata_normal)
    assert "DataFrame columns" not in text
    for key in _RESULT_KEYS:
        assert f"\n - uns['{key}']: " in text
    assert "DEG results for each None comparing one condition versus the rest." in text
    assert "GO(GSA) results for each None comparing one condition versus the reference condition." in text


def test_result_lines_without_columns_lines(adata_normal):
    uns = adata_normal.uns
    for key in ("CCI", "DEG", "GSEA", "GSA_up"):
        del uns[key]
    text = get_data_description_str(adata_normal)
    assert "DataFrame columns" not in text
    assert "\n - uns['CCI_sample']: " in text and "\n - uns['DEG_vs_ref']: " in text


def _origin_line(adata, labels):
    """Mark the first len(labels) cells as tumour origin with these celltype_major labels."""
    adata.uns["usr_param"]["tumor_id"] = "yes"
    obs = adata.obs
    obs["celltype_major"] = obs["celltype_major"].astype(object)
    obs["tumor_origin_ind"] = False
    obs.iloc[: len(labels), obs.columns.get_loc("celltype_major")] = labels
    obs.iloc[: len(labels), obs.columns.get_loc("tumor_origin_ind")] = True
    lines = get_data_description_str(adata).split("\n")
    assert " - ploidy_dec: Aneuploid, Diploid " in lines and lines[-1] == " - obsm['X_cnv']: CNV estimates."
    return [line for line in lines if line.startswith(" - Tumor origin celltype: ")]


@pytest.mark.parametrize(
    "labels, expected",
    [
        (["unassigned"] * 3 + ["B cell"] * 2 + ["Fibroblast"], ["unassigned, B cell"]),
        (["unassigned"] * 2, ["unassigned"]),
        (["Fibroblast", "unassigned", "Fibroblast"], ["Fibroblast"]),
        ([], []),
    ],
)
def test_tumor_origin_line(adata_normal, labels, expected):
    assert [line[len(" - Tumor origin celltype: ") :] for line in _origin_line(adata_normal, labels)] == expected


def test_missing_labels_are_skipped_and_order_is_first_seen(adata_normal):
    obs = adata_normal.obs
    minor = obs["celltype_minor"].to_numpy(dtype=object, copy=True)
    minor[0], minor[1:] = np.nan, "Late, with comma"
    minor[5] = "First"
    obs["celltype_minor"] = pd.Categorical(minor, categories=["Unused", "Late, with comma", "First"])
    text = get_data_description_str(adata_normal)
    assert "\n - celltype_minor: Late, with comma, First\n" in text


@pytest.mark.parametrize(
    "break_it, error",
    [
        (lambda a: a.uns.pop("usr_param"), KeyError),
        (lambda a: a.uns.pop("analysis_parameters"), KeyError),
        (lambda a: a.obs.pop("celltype_subset"), KeyError),
        (lambda a: a.uns["usr_param"].__setitem__("species", 9606), TypeError),
    ],
)
def test_broken_dataset_contract(adata_normal, break_it, error):
    break_it(adata_normal)
    with pytest.raises(error):
        get_data_description_str(adata_normal)


@pytest.mark.parametrize(
    "tumor, drop, named, maker",
    [
        (False, ["obs:condition"], ".obs['condition']", "lumora.prepare.dataset(adata, ...) makes it"),
        (
            False,
            ["obs:condition", "obs:celltype_minor"],
            ".obs['condition'], .obs['celltype_minor']",
            "lumora.prepare.dataset(adata, ...) makes them",
        ),
        (
            False,
            ["uns:usr_param", "obs:celltype_subset"],
            ".obs['celltype_subset'], .uns['usr_param']",
            "lumora.prepare.dataset(adata, ...) makes them",
        ),
        (
            True,
            ["obs:tumor_origin_ind"],
            ".obs['tumor_origin_ind']",
            "lumora.prepare.cnv_from_infercnvpy(adata, ...) makes it",
        ),
        (
            True,
            ["obs:tumor_origin_ind", "uns:analysis_parameters"],
            ".obs['tumor_origin_ind'], .uns['analysis_parameters']",
            "lumora.prepare.cnv_from_infercnvpy(adata, ...) and lumora.prepare.dataset(adata, ...) make them",
        ),
    ],
)
def test_missing_entries_are_named_with_the_function_that_makes_them(adata, adata_normal, tumor, drop, named, maker):
    data = adata if tumor else adata_normal
    for place_key in drop:
        place, key = place_key.split(":")
        del getattr(data, place)[key]
    with pytest.raises(KeyError) as raised:
        get_data_description_str(data)
    assert raised.value.args[0] == (
        "the dataset has no "
        + named
        + ", which the assistant reads; "
        + maker
        + " (lumora.prepare.check(adata) lists every entry)"
    )
