"""Gene-set tables from gseapy's real prerank and enrichment runs on the DEG tables of scanpy's PBMC data."""

import numpy as np
import pandas as pd
import pytest
from support.upstream import N_PERMS, enrich_up, prerank, require

require("gseapy")

from support.pbmc import PLANTED_UP  # noqa: E402

import lumora.prepare as lp  # noqa: E402

GENE_SETS = {
    "Interferon response": list(PLANTED_UP) + ["MX1", "ISG15"],  # the planted genes (two absent from the data)
    "MHC class II": [
        "HLA-DRA",
        "HLA-DRB1",
        "HLA-DRB5",
        "HLA-DQA1",
        "HLA-DQB1",
        "HLA-DMA",
        "HLA-DMB",
        "HLA-DPA1",
        "HLA-DPB1",
    ],
    "Cytotoxicity": ["GZMB", "GZMA", "PRF1", "NKG7", "GNLY", "GZMH", "CST7", "CCL5"],
    "Monocyte": ["LYZ", "S100A8", "S100A9", "FCN1"],
    "B cell receptor": ["CD79A", "CD79B", "MS4A1"],
    "Not measured": ["NOTAGENE1", "NOTAGENE2", "NOTAGENE3"],
}
CELLTYPES = ("CD14+ Monocyte", "CD56+ NK")


@pytest.fixture(scope="module")
def gseapy_runs(_pbmc_prepared_session):
    """{stored key: {cell type: {comparison: gseapy object or res2d or None}}}, as a user collects them."""
    uns, genes = _pbmc_prepared_session.uns, _pbmc_prepared_session.var_names
    runs = {}
    for deg_key, gsea_key, gsa_key in (("DEG", "GSEA", "GSA_up"), ("DEG_vs_ref", "GSEA_vs_ref", "GSA_vs_ref_up")):
        for ct in CELLTYPES:
            for comp, table in uns[deg_key][ct].items():
                runs.setdefault(gsea_key, {}).setdefault(ct, {})[comp] = prerank(table, GENE_SETS)
                runs.setdefault(gsa_key, {}).setdefault(ct, {})[comp] = enrich_up(table, GENE_SETS, genes)
    return runs


def test_stored_tables_are_indexed_by_term_with_finite_minus_log_p(pbmc_prepared, gseapy_runs):
    lp.gsea_from_gseapy(pbmc_prepared, gseapy_runs, GENE_SETS)
    uns = pbmc_prepared.uns
    for key in ("GSEA", "GSEA_vs_ref"):
        for ct in CELLTYPES:
            assert set(uns[key][ct]) == set(uns["DEG" + key[4:]][ct])
            for comp, table in uns[key][ct].items():
                assert list(table.columns) == [
                    "Term",
                    "ES",
                    "NES",
                    "NOM p-val",
                    "FDR q-val",
                    "FWER p-val",
                    "Lead_genes",
                    "-log(p-val)",
                    "-log(q-val)",
                ]
                assert (table.index == table["Term"]).all() and table["NES"].is_monotonic_decreasing
                assert table["NES"].dtype == np.float64 and np.isfinite(table["-log(p-val)"]).all()
                source = gseapy_runs[key][ct][comp].res2d.set_index("Term")
                np.testing.assert_allclose(table["NES"], source.loc[table.index, "NES"].astype(float))
                # p = 0 means no permutation of the N_PERMS reached the score: below 1 / N_PERMS
                zero = table["NOM p-val"] == 0
                np.testing.assert_allclose(table.loc[zero, "-log(p-val)"], np.log10(N_PERMS))
                np.testing.assert_allclose(table.loc[~zero, "-log(p-val)"], -np.log10(table.loc[~zero, "NOM p-val"]))
    # the planted interferon genes, raised in "asthma", lead its ranking and its up genes
    for ct in CELLTYPES:
        assert uns["GSEA"][ct]["asthma_vs_rest"].index[0] == "Interferon response"
        assert uns["GSEA_vs_ref"][ct]["asthma_vs_healthy"].index[0] == "Interferon response"
    gsa = uns["GSA_up"][CELLTYPES[0]]["asthma_vs_rest"]  # the NK cells are too few for up genes to pass
    assert gsa.index[0] == "Interferon response" and gsa["P-value"].is_monotonic_increasing
    assert set(gsa.loc["Interferon response", "Genes"].split(";")) <= set(PLANTED_UP)
    assert uns["Pathways_DB"]["Interferon response"] == sorted(PLANTED_UP, key=GENE_SETS["Interferon response"].index)
    assert "Not measured" not in uns["Pathways_DB"]


def test_a_second_call_adds_its_cell_types_and_names_what_it_replaced(pbmc_prepared, gseapy_runs, capsys):
    mono, nk = CELLTYPES
    first = {key: {mono: per_type[mono]} for key, per_type in gseapy_runs.items()}
    second = {
        "GSEA": {nk: gseapy_runs["GSEA"][nk], mono: {"asthma_vs_rest": gseapy_runs["GSEA"][mono]["asthma_vs_rest"]}}
    }
    lp.gsea_from_gseapy(pbmc_prepared, first, GENE_SETS)
    assert "replaced" not in capsys.readouterr().out
    kept = pbmc_prepared.uns["GSEA"][mono]["healthy_vs_rest"].copy()
    more_sets = {**GENE_SETS, "Monocyte": ["LYZ", "S100A8"], "Myeloid and B": ["LYZ", "CD79A"]}
    lp.gsea_from_gseapy(pbmc_prepared, second, more_sets)
    uns = pbmc_prepared.uns
    # the monocytes converted first are kept, beside the NK cells converted now
    assert set(uns["GSEA"]) == set(CELLTYPES) and set(uns["GSA_up"]) == {mono}
    assert set(uns["GSEA"][mono]) == set(uns["DEG"][mono]) and set(uns["GSEA"][nk]) == set(uns["DEG"][nk])
    pd.testing.assert_frame_equal(uns["GSEA"][mono]["healthy_vs_rest"], kept)
    assert {"Myeloid and B", "Cytotoxicity"} <= set(uns["Pathways_DB"]) and uns["Pathways_DB"]["Monocyte"] == [
        "LYZ",
        "S100A8",
    ]
    out = capsys.readouterr().out
    assert out.startswith(
        "INFO: gsea_from_gseapy: replaced .uns['GSEA']['CD14+ Monocyte']['asthma_vs_rest'], "
        "the genes of 1 set(s) of .uns['Pathways_DB'] ('Monocyte'), stored before."
    )


def test_a_comparison_without_hits_is_an_empty_table_that_round_trips(pbmc_prepared, gseapy_runs, tmp_path):
    import anndata as ad
    import gseapy as gp

    no_hit = gp.enrich(
        gene_list=["NOTAGENE1"],
        gene_sets=GENE_SETS,
        background=list(pbmc_prepared.var_names),
        outdir=None,
        verbose=False,
    ).res2d
    assert no_hit is None
    ct = CELLTYPES[0]
    runs = {"GSEA": gseapy_runs["GSEA"], "GSA_up": {ct: {"healthy_vs_rest": no_hit, "asthma_vs_rest": pd.DataFrame()}}}
    lp.gsea_from_gseapy(pbmc_prepared, runs, GENE_SETS)
    for comp in ("healthy_vs_rest", "asthma_vs_rest"):
        empty = pbmc_prepared.uns["GSA_up"][ct][comp]
        assert empty.empty and list(empty.columns) == [
            "Term",
            "Overlap",
            "P-value",
            "Adjusted P-value",
            "Odds Ratio",
            "Genes",
            "-log(p-val)",
            "-log(q-val)",
        ]
    path = tmp_path / "gsea.h5ad"
    pbmc_prepared.write_h5ad(path)
    back = ad.read_h5ad(path)
    assert back.uns["GSA_up"][ct]["healthy_vs_rest"].empty
    # the values come back; on pandas 3 a text column comes back as its string type
    pd.testing.assert_frame_equal(
        back.uns["GSEA"][ct]["asthma_vs_rest"],
        pbmc_prepared.uns["GSEA"][ct]["asthma_vs_rest"],
        check_dtype=False,
        check_index_type=False,
    )


def test_gene_sets_from_a_gmt_file(pbmc_prepared, gseapy_runs, tmp_path):
    gmt = tmp_path / "sets.gmt"
    gmt.write_text("".join(f"{name}\tsource\t" + "\t".join(genes) + "\n" for name, genes in GENE_SETS.items()))
    lp.gsea_from_gseapy(pbmc_prepared, {"GSEA": gseapy_runs["GSEA"]}, str(gmt))
    from_gmt = pbmc_prepared.uns["Pathways_DB"]
    lp.gsea_from_gseapy(pbmc_prepared, {"GSEA": gseapy_runs["GSEA"]}, GENE_SETS)
    assert from_gmt == pbmc_prepared.uns["Pathways_DB"]


def _one(runs, key):
    return {CELLTYPES[0]: {"asthma_vs_rest": runs[key][CELLTYPES[0]]["asthma_vs_rest"]}}


@pytest.mark.parametrize(
    "make_tables, gene_sets, message",
    [
        (lambda r: {"GSEA_up": _one(r, "GSEA")}, GENE_SETS, r"stored keys not in the gene-set entries: 'GSEA_up'"),
        (lambda r: {"GSEA": {"Macrophage": _one(r, "GSEA")[CELLTYPES[0]]}}, GENE_SETS, r"cell types of .*'Macrophage'"),
        (
            lambda r: {"GSEA": {CELLTYPES[0]: {"asthma_vs_healthy": r["GSEA"][CELLTYPES[0]]["asthma_vs_rest"]}}},
            GENE_SETS,
            r"comparisons of .*'asthma_vs_healthy'.*'asthma_vs_rest'",
        ),
        (lambda r: {"GSEA": _one(r, "GSA_up")}, GENE_SETS, r"lacks ES, NES.*gseapy\.prerank"),
        (
            lambda r: {"GSEA": _one(r, "GSEA")},
            {k: v for k, v in GENE_SETS.items() if k != "Cytotoxicity"},
            r"terms of .*'Cytotoxicity'.*gene sets gseapy was run with",
        ),
        (lambda r: {"GSEA": _one(r, "GSEA")}, {"Not measured": GENE_SETS["Not measured"]}, r"no gene set holds a gene"),
    ],
)
def test_refuses_tables_that_do_not_fit(pbmc_prepared, gseapy_runs, make_tables, gene_sets, message):
    with pytest.raises(ValueError, match=message):
        lp.gsea_from_gseapy(pbmc_prepared, make_tables(gseapy_runs), gene_sets)
    assert "GSEA" not in pbmc_prepared.uns and "Pathways_DB" not in pbmc_prepared.uns


def test_refuses_a_dataset_not_made_ready(pbmc, gseapy_runs):
    with pytest.raises(KeyError, match=r"before lumora\.prepare\.gsea_from_gseapy"):
        lp.gsea_from_gseapy(pbmc, gseapy_runs, GENE_SETS)
