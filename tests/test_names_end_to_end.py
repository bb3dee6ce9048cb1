"""scanpy's bundled PBMC data, cell-type labels as shipped ('CD4+/CD25 T Reg'), with samples, conditions, other
levels and gene sets named as users and upstream tools write them, made ready by lumora.prepare and the real
upstream tools: every tool answers through the assistant (fake model server) in memory, after lumora's
write_h5ad, after a plain write_h5ad + scanpy.read_h5ad and after a plain write_zarr + anndata.read_zarr, and
names are shown as written, never escaped. The dataset reference's examples run as written on such labels."""

import base64
import contextlib
import io
import json

import anndata
import pandas as pd
import pytest
from support.upstream import enrich_up, infercnv, liana_by_condition_and_sample, prerank, pseudo_genome, require

require("liana", "gseapy", "infercnvpy")

from support.fake_llm import Reply  # noqa: E402
from support.pbmc import PLANTED_UP  # noqa: E402
from support.shared import write_zarr_store  # noqa: E402
from test_prepare_end_to_end import _more_expressing_cells  # noqa: E402
from test_prepare_gsea import GENE_SETS  # noqa: E402
from test_scenarios import routed  # noqa: E402

import lumora.prepare as lp  # noqa: E402
from lumora import toolhub  # noqa: E402
from lumora._names import named_entry, stored_name  # noqa: E402
from lumora.lumora_main import lumora  # noqa: E402

TREG, MEMORY, MONO, NK = "CD4+/CD25 T Reg", "CD4+/CD45RO+ Memory", "CD14+ Monocyte", "CD56+ NK"
LONG = "Dendritic " + "d" * 190
# a zarr store nests a key at "\\", cannot write "..", and keeps its own files under ".zattrs" and "zarr.json"
SUBSETS = {"CD34+": "CD34+ 조혈 전구세포", "Dendritic": LONG, "CD19+ B": "CD19+ B 100%", "CD56+ NK": "zarr.json"}
MAJORS = {"T cell": "T | NK--like cell", "Myeloid cell": "골수계 세포 / myeloid"}
HEALTHY, ASTHMA = "healthy", "asthma / COPD 50%"
DONORS = {"H1": "건강 1", "H2": "..", "H3": "H 3", "A1": "A1 %2F lot", "A2": "A/2", "A3": "A3+ \\ lot"}
KEGG, REACTOME = "Glycolysis / Gluconeogenesis", "R-HSA-909733: Interferon alpha/beta signaling"
SETS = {
    "Interferon response": KEGG,
    "Monocyte": REACTOME,
    "MHC class II": "MHC class II / 항원 제시",
    "B cell receptor": ".zattrs",
}
NAMED_SETS = {SETS.get(name, name): genes for name, genes in GENE_SETS.items()}
GENES = list(PLANTED_UP[:3])
WINDOW, STEP = 20, 5


def _renamed(values, names):
    return pd.Categorical(values.astype(str).replace(names))


@pytest.fixture(scope="module")
def named(_pbmc_session):
    """The PBMC data with the names above, made ready by lumora.prepare and the three converters, in memory."""
    adata = _pbmc_session.copy()
    _more_expressing_cells(adata)
    obs = adata.obs
    obs["minor"] = pd.Categorical(obs["bulk_labels"].astype(str))  # as scanpy ships them
    obs["subset"] = _renamed(obs["bulk_labels"], SUBSETS)
    obs["major"] = _renamed(obs["lineage"], MAJORS)
    obs["cond"] = _renamed(obs["disease"], {"asthma": ASTHMA})
    obs["donor_id"] = _renamed(obs["donor"], DONORS)
    lp.dataset(
        adata,
        sample="donor_id",
        condition="cond",
        celltype_major="major",
        celltype_minor="minor",
        celltype_subset="subset",
        reference=HEALTHY,
        tissue="blood",
    )
    lp.deg(adata)
    lp.markers(adata)
    positioned = adata.copy()
    positioned.var = pseudo_genome(adata.var_names)
    lp.cnv_from_infercnvpy(
        adata, infercnv(positioned, reference_cat=HEALTHY, window_size=WINDOW, step=STEP), window_size=WINDOW, step=STEP
    )
    lp.cci_from_liana(adata, *liana_by_condition_and_sample(adata))
    tables = {}
    for deg_key, gsea_key, gsa_key in (("DEG", "GSEA", "GSA_up"), ("DEG_vs_ref", "GSEA_vs_ref", "GSA_vs_ref_up")):
        for ct, comps in named_entry(adata.uns, deg_key).items():
            for comp, table in comps.items():
                tables.setdefault(gsea_key, {}).setdefault(ct, {})[comp] = prerank(table, NAMED_SETS)
                tables.setdefault(gsa_key, {}).setdefault(ct, {})[comp] = enrich_up(table, NAMED_SETS, adata.var_names)
    lp.gsea_from_gseapy(adata, tables, NAMED_SETS)
    return adata


def _saved(adata, how, folder):
    import scanpy as sc

    if how == "in memory":
        return adata
    if how == "plain write_zarr + anndata.read_zarr":
        # anndata's own writer, into memory and then out as the files it writes to a folder (quicker: see its doc)
        return anndata.read_zarr(write_zarr_store(adata, folder / "named.zarr"))
    path = folder / "named.h5ad"
    if how == "lumora write_h5ad":
        lumora("sk-test", "gpt-5", adata.copy()).write_h5ad(str(path))
        return anndata.read_h5ad(path)
    adata.write_h5ad(path)
    return sc.read_h5ad(path)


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
        "DEG ranking of the regulatory T cells",
        {"target_analysis": "deg", "plot_type": "degs_gene_ranking", "target_celltype": TREG},
        {"target_cells": [TREG, MONO]},
    ),
    "plot_gsea_go": (
        "Which gene sets are enriched in CD14+ monocytes?",
        {"target_analysis": "gsea", "plot_type": "gsea_bar", "target_celltype": MONO},
        {"target_cells": [MONO, TREG]},
    ),
    "plot_cci_dots": (
        "Interactions between monocytes, NK and regulatory T cells as dots",
        {"target_analysis": "cci", "plot_type": "ccidot"},
        {"target_cells": [MONO, NK, TREG]},
    ),
    "plot_cnv_heatmap": (
        "Show the CNV heatmap",
        {"target_analysis": "cnv", "plot_type": "cnv_heatmap"},
        {"compute_cfg": {"n_cells_min_default": 20}},
    ),
    "plot_markers_and_expression_dot": (
        "Markers of the myeloid cells as a dot plot",
        {"target_analysis": "marker", "plot_type": "marker_expression_dot", "target_celltype": MAJORS["Myeloid cell"]},
        {"target_cell": MAJORS["Myeloid cell"]},
    ),
    "plot_violin_for_gene_expression_with_signif_difference": (
        "Violin plots of IFITM1, IFITM3 and IRF7 by condition, tested",
        {"target_analysis": "violin", "plot_type": "violin"},
        {"target_genes": GENES},
    ),
    "plot_box_for_gene_expression_with_signif_difference": (
        "Do IFITM1, IFITM3 and IRF7 differ between conditions? Box plots",
        {"target_analysis": "deg", "plot_type": "box"},
        {"target_genes": GENES, "test_cfg": {"ref_group": HEALTHY}},
    ),
    "plot_box_for_cci_with_signif_difference": (
        "Which interactions change between conditions?",
        {"target_analysis": "cci", "plot_type": "box"},
        {"test_cfg": {"ref_group": HEALTHY}},
    ),
    "plot_box_for_celltype_population_with_signif_difference": (
        "Box plots of every cell type's proportion by condition, whatever the p-value",
        {"target_analysis": "population", "plot_type": "box"},
        {"taxo_level": "minor", "test_cfg": {"pval_cutoff": 1.0, "log2_FC_cutoff": 0.0}},
    ),
}
assert set(ASKS) == set(toolhub.TOOL_FUNCS)

# what a name with "/" or "%" would look like had its stored form leaked into what users see
ESCAPED = [
    stored_name(n)
    for n in (TREG, MEMORY, ASTHMA, KEGG, REACTOME, "A1 %2F lot", "A/2", "..", DONORS["A3"], ".zattrs", "zarr.json")
]


def _has_figure(result) -> bool:
    if result.get("html_base64"):
        return True
    images = result.get("img_base64")
    images = list(images.values()) if isinstance(images, dict) else images if isinstance(images, list) else [images]
    return bool(images) and all(base64.b64decode(i or "").startswith(b"\x89PNG") for i in images)


def _shown(record) -> str:
    """Everything of a record a user or the model sees, but its images."""
    result = {k: v for k, v in record["plot_result"].items() if k not in ("img_base64", "html_base64")}
    return json.dumps({**record, "plot_result": result}, ensure_ascii=False, default=str)


@pytest.mark.parametrize(
    "how",
    ["in memory", "lumora write_h5ad", "plain write_h5ad + scanpy.read_h5ad", "plain write_zarr + anndata.read_zarr"],
)
def test_every_tool_answers_with_names_as_written(fake_llm, named, how, tmp_path, capsys):
    adata = _saved(named, how, tmp_path)
    uns = adata.uns
    # stored whole: no name was split into nested groups by the writer
    assert TREG in named_entry(uns, "DEG") and ASTHMA + "_vs_rest" in named_entry(uns, "DEG")[TREG]
    assert {KEGG, REACTOME} <= set(named_entry(uns, "Pathways_DB"))
    assert set(named_entry(uns, "CCI_sample")) == set(DONORS.values())
    assert LONG in named_entry(uns, "Celltype_marker_DB")["subset_markers_dict"]
    pd.testing.assert_frame_equal(
        named_entry(uns, "DEG")[TREG][ASTHMA + "_vs_rest"], named_entry(named.uns, "DEG")[TREG][ASTHMA + "_vs_rest"]
    )
    assert (lp.check(adata)["status"] == "present").all()

    bot = lumora("sk-test", "gpt-5", adata)
    assert TREG in bot.data_context and ASTHMA in bot.data_context and MAJORS["T cell"] in bot.data_context
    seen = []
    for tool, (question, fields, planner) in ASKS.items():
        fake_llm.push(
            routed(["plot", "table_summary"], tool, plot_type_to_draw=fields["plot_type"], query_item="plot", **fields),
            Reply.json(planner),
        )
        record = bot.ask(question)
        out = capsys.readouterr().out
        assert record is not None and record["plot_func"] == tool, (tool, out[-2000:])
        assert "error" not in record["plot_result"], (tool, record["plot_result"].get("error_message"))
        assert _has_figure(record["plot_result"]), tool
        seen.append(out + _shown(record))
    sent = json.dumps([r.texts for r in fake_llm.requests], ensure_ascii=False)
    for text in seen + [sent]:
        assert not [e for e in ESCAPED if e in text], text[:3000]
    everything = "".join(seen)
    assert TREG in everything and ASTHMA in everything
    assert len(bot.t_hist) == len(ASKS) and fake_llm.pending == 0


def test_a_pathway_named_with_slash_gives_its_genes(fake_llm, named, tmp_path, capsys):
    adata = _saved(named, "plain write_h5ad + scanpy.read_h5ad", tmp_path)
    bot = lumora("sk-test", "gpt-5", adata)
    fake_llm.push(
        routed(
            ["plot", "specific_pathway"],
            "plot_violin_for_gene_expression_with_signif_difference",
            target_analysis="violin",
            plot_type="violin",
            plot_type_to_draw="violin",
            query_item="plot",
            pathway_phrase="glycolysis",
        ),
        Reply.json(
            {
                "kind": "pathway_resolver",
                "query_raw": "q",
                "selected_pathway": KEGG,
                "confidence": 0.9,
                "needs_clarification": False,
                "clarifying_question": "",
            }
        ),
        Reply.json({}),
    )
    record = bot.ask("Violin plots of the glycolysis genes by condition")
    out = capsys.readouterr().out
    assert "Selected PW: " + KEGG in out and "not in the pathways list" not in out, out
    assert record is not None, out
    wanted = sorted(g for g in NAMED_SETS[KEGG] if g in set(adata.var_names))
    assert sorted(record["plot_params"]["target_genes"]) == wanted


def test_the_dataset_reference_runs_as_written_on_labels_holding_slash(pbmc):
    """docs/dataset.md's lumora.prepare and converter examples, in order, on a user's cell_type column holding
    scanpy's labels as shipped ('CD4+/CD25 T Reg'): its loops hand the stored results back by name."""
    from test_readme import DATASET_DOC, python_blocks

    pbmc.obs["cell_type"] = pbmc.obs["bulk_labels"]
    blocks = [b for b in python_blocks(DATASET_DOC) if "lp." in b]
    assert any("gsea_from_gseapy" in b for b in blocks) and any("cci_from_liana" in b for b in blocks)
    namespace = {"adata": pbmc, "positions": pseudo_genome(pbmc.var_names)}
    with contextlib.redirect_stdout(io.StringIO()):
        for block in blocks:
            exec(compile(block, str(DATASET_DOC), "exec"), namespace)
    table = lp.check(pbmc)
    assert (table["status"] == "present").all(), table[table["status"] != "present"]
    deg = lp.stored_result(pbmc, "DEG")
    assert TREG in deg
    for key in ("GSEA", "GSA_up"):
        stored = lp.stored_result(pbmc, key)
        assert set(stored) == set(deg) and all(set(stored[ct]) == set(deg[ct]) for ct in deg)
    assert set(lp.stored_result(pbmc, "GSEA", TREG, "asthma_vs_rest").index) <= set(namespace["sets"])
