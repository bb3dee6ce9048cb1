"""scanpy's PBMC data made ready with lumora.prepare and the real upstream tools, saved and read back: every
tool answers through the assistant against the fake model server, and the stored DEG numbers are scanpy's own."""

import base64

import anndata
import numpy as np
import pytest
from support.upstream import enrich_up, infercnv, liana_by_condition_and_sample, prerank, pseudo_genome, require

require("liana", "gseapy", "infercnvpy")

from support.fake_llm import Reply  # noqa: E402
from support.pbmc import PLANTED_UP, REFERENCE  # noqa: E402
from test_prepare_gsea import GENE_SETS  # noqa: E402
from test_scenarios import routed  # noqa: E402

import lumora.prepare as lp  # noqa: E402
from lumora import toolhub  # noqa: E402
from lumora.lumora_main import lumora  # noqa: E402

MONO, NK = "CD14+ Monocyte", "CD56+ NK"
GENES = list(PLANTED_UP[:3])
WINDOW, STEP = 20, 5
TUMOUR_ONLY = set()


def _more_expressing_cells(adata, seed=0):
    """In the asthma cells, half the cells not expressing a planted gene get one count of it: the per-sample
    tests of the violin and box tools compare expressing fractions, which multiplied counts leave unchanged."""
    rng = np.random.default_rng(seed)
    X = adata.X.tolil()
    rows = np.flatnonzero((adata.obs["disease"] == "asthma").to_numpy())
    for j in adata.var_names.get_indexer(list(PLANTED_UP)):
        column = X[rows, j].toarray().ravel()
        raised = rows[(column == 0) & (rng.random(rows.size) < 0.5)]
        X[raised, j] = 1
    adata.X = X.tocsr()


@pytest.fixture(scope="module")
def ready(_pbmc_session, tmp_path_factory):
    """The PBMC data made ready by dataset, deg and markers, then the three converters, written and read back."""
    adata = _pbmc_session.copy()
    _more_expressing_cells(adata)
    lp.dataset(
        adata,
        sample="donor",
        condition="disease",
        celltype_major="lineage",
        celltype_minor="cell_type",
        reference=REFERENCE,
        tissue="blood",
    )
    lp.deg(adata)
    lp.markers(adata)
    positioned = adata.copy()
    positioned.var = pseudo_genome(adata.var_names)
    lp.cnv_from_infercnvpy(
        adata,
        infercnv(positioned, reference_cat=REFERENCE, window_size=WINDOW, step=STEP),
        window_size=WINDOW,
        step=STEP,
    )
    lp.cci_from_liana(adata, *liana_by_condition_and_sample(adata))
    tables = {}
    for deg_key, gsea_key, gsa_key in (("DEG", "GSEA", "GSA_up"), ("DEG_vs_ref", "GSEA_vs_ref", "GSA_vs_ref_up")):
        for ct, comps in adata.uns[deg_key].items():
            for comp, table in comps.items():
                tables.setdefault(gsea_key, {}).setdefault(ct, {})[comp] = prerank(table, GENE_SETS)
                tables.setdefault(gsa_key, {}).setdefault(ct, {})[comp] = enrich_up(table, GENE_SETS, adata.var_names)
    lp.gsea_from_gseapy(adata, tables, GENE_SETS)
    path = tmp_path_factory.mktemp("pbmc") / "pbmc_ready.h5ad"
    adata.write_h5ad(path)
    return anndata.read_h5ad(path)


ASKS = {
    "plot_umap": (
        "Show the UMAP coloured by condition",
        {"target_analysis": "umap", "plot_type": "umap"},
        {"items_to_plot": ["condition"]},
    ),
    "plot_celltype_population": (
        "Cell-type composition per sample",
        {"target_analysis": "population", "plot_type": "population_stackedbar"},
        {"compute_cfg": {"taxo_level": "minor"}},
    ),
    "plot_sankey": (
        "Sankey of the major and minor cell types",
        {"target_analysis": "sankey", "plot_type": "sankey"},
        {"obs_columns": ["celltype_major", "celltype_minor"]},
    ),
    "plot_degs_gene_ranking": (
        "DEG ranking of CD14+ monocytes",
        {"target_analysis": "deg", "plot_type": "degs_gene_ranking", "target_celltype": MONO},
        {"target_cells": [MONO]},
    ),
    "plot_gsea_go": (
        "Which gene sets are enriched in CD14+ monocytes?",
        {"target_analysis": "gsea", "plot_type": "gsea_bar", "target_celltype": MONO},
        {"target_cells": [MONO]},
    ),
    "plot_cci_dots": (
        "Interactions between monocytes and NK cells as dots",
        {"target_analysis": "cci", "plot_type": "ccidot"},
        {"target_cells": [MONO, NK]},
    ),
    "plot_cnv_heatmap": (
        "Show the CNV heatmap",
        {"target_analysis": "cnv", "plot_type": "cnv_heatmap"},
        {"compute_cfg": {"n_cells_min_default": 20}},
    ),
    "plot_markers_and_expression_dot": (
        "Markers of the myeloid cells as a dot plot",
        {"target_analysis": "marker", "plot_type": "marker_expression_dot", "target_celltype": "Myeloid cell"},
        {"target_cell": "Myeloid cell"},
    ),
    "plot_violin_for_gene_expression_with_signif_difference": (
        "Violin plots of IFITM1, IFITM3 and IRF7 by condition, tested",
        {"target_analysis": "violin", "plot_type": "violin"},
        {"target_genes": GENES},
    ),
    "plot_box_for_gene_expression_with_signif_difference": (
        "Do IFITM1, IFITM3 and IRF7 differ between conditions? Box plots",
        {"target_analysis": "deg", "plot_type": "box"},
        {"target_genes": GENES, "test_cfg": {"ref_group": REFERENCE}},
    ),
    "plot_box_for_cci_with_signif_difference": (
        "Which interactions change between conditions?",
        {"target_analysis": "cci", "plot_type": "box"},
        {"test_cfg": {"ref_group": REFERENCE}},
    ),
    "plot_box_for_celltype_population_with_signif_difference": (
        # the donors are drawn at random, so no proportion differs: the user asks to see them all
        "Box plots of every cell type's proportion by condition, whatever the p-value",
        {"target_analysis": "population", "plot_type": "box"},
        {"taxo_level": "minor", "test_cfg": {"pval_cutoff": 1.0, "log2_FC_cutoff": 0.0}},
    ),
}
assert set(ASKS) == set(toolhub.TOOL_FUNCS)


def _has_figure(result) -> bool:
    if result.get("html_base64"):
        return True
    images = result.get("img_base64")
    images = list(images.values()) if isinstance(images, dict) else images if isinstance(images, list) else [images]
    return bool(images) and all(base64.b64decode(i or "").startswith(b"\x89PNG") for i in images)


def test_every_tool_answers_on_the_prepared_pbmc_data(fake_llm, ready, capsys):
    table = lp.check(ready)
    assert table["status"].isin(["present"]).all() or set(table.index[table["status"] != "present"]) <= TUMOUR_ONLY, (
        table[table["status"] != "present"]
    )
    bot = lumora("sk-test", "gpt-5", ready)
    for tool, (question, fields, planner) in ASKS.items():
        fake_llm.push(
            routed(["plot"], tool, plot_type_to_draw=fields["plot_type"], query_item="plot", **fields),
            Reply.json(planner),
        )
        record = bot.ask(question)
        out = capsys.readouterr().out
        assert record is not None and record["plot_func"] == tool, (tool, out[-2000:])
        assert "error" not in record["plot_result"], (tool, record["plot_result"].get("error_message"))
        assert _has_figure(record["plot_result"]), tool
    assert len(bot.t_hist) == len(ASKS) and fake_llm.pending == 0


def test_stored_deg_numbers_are_scanpys_rank_genes_groups(ready):
    """Every cell type and comparison, as read back after the conversions and the .h5ad round trip."""
    import scanpy as sc
    from support.ranking import assert_same_ranking
    from test_prepare import _scanpy_own

    for key, reference in (("DEG", "rest"), ("DEG_vs_ref", REFERENCE)):
        for ct, comps in ready.uns[key].items():
            cells = _scanpy_own(ready, ct, reference)
            for comp, table in comps.items():
                ranked = sc.get.rank_genes_groups_df(cells, group=comp.split("_vs_")[0]).set_index("names")
                assert_same_ranking(table, ranked, f"{ct} {comp}")
    # the planted interferon genes come out on top in the asthma cells
    assert set(PLANTED_UP[:3]) <= set(ready.uns["DEG"][MONO]["asthma_vs_rest"].index[:20])


def test_dataset_reference_converter_examples_run_on_the_pbmc_data(pbmc_prepared):
    from test_readme import DATASET_DOC, python_blocks

    blocks = [b for b in python_blocks(DATASET_DOC) if "_from_" in b]
    assert len(blocks) == 3
    namespace = {"adata": pbmc_prepared, "lp": lp, "positions": pseudo_genome(pbmc_prepared.var_names)}
    for block in blocks:
        exec(compile(block, str(DATASET_DOC), "exec"), namespace)
    table = lp.check(pbmc_prepared)
    assert (table["status"] == "present").all(), table[table["status"] != "present"]
    assert pbmc_prepared.uns["GSEA"]["CD14+ Monocyte"]["asthma_vs_rest"].index[0] == "Interferon response"
