"""One conversation over all twelve tools, through the real model clients and the fake model
server, on the builder's dataset: one question per tool, then the code, a save, a re-run with a
change, a reuse and the report; the dataset written, read back with plain anndata and opened by a
new assistant. Checked by what the user sees and keeps, over both wires and in a notebook kernel."""

import base64
import io
import json
import sys
from pathlib import Path

import anndata
import numpy as np
import pytest
import scipy.sparse as sp
from docx import Document
from support.dataset import PLANTED_DE
from support.fake_llm import Reply
from support.guards import HANG_GUARD, KERNEL_START_GUARD
from test_scenarios import downloaded, notebook, patched, printed, routed, selected  # noqa: F401

from lumora import toolhub
from lumora.lumora_main import lumora

TESTS_DIR = Path(__file__).resolve().parent
UP = list(PLANTED_DE["up"])
CD8 = PLANTED_DE["celltype"]
T_NK = {"obs_col": "celltype_major", "value": "T/NK cell"}
STORE = "lumora_tx"

# tool -> (question, router fields, planner answer); English and Korean in turn.
ASKS = {
    "plot_umap": (
        "Show the UMAP of T/NK cells coloured by condition",
        {"target_analysis": "umap", "plot_type": "umap"},
        {"items_to_plot": ["condition"], "targets": T_NK},
    ),
    "plot_celltype_population": (
        "샘플별 세포 유형 구성을 보여줘",
        {"target_analysis": "population", "plot_type": "population_stackedbar"},
        {"compute_cfg": {"taxo_level": "minor"}},
    ),
    "plot_sankey": (
        "Sankey of the major, minor and subset cell types",
        {"target_analysis": "sankey", "plot_type": "sankey"},
        {"obs_columns": ["celltype_major", "celltype_minor", "celltype_subset"]},
    ),
    "plot_degs_gene_ranking": (
        "CD8+ T 세포의 DEG 순위를 그려줘",
        {"target_analysis": "deg", "plot_type": "degs_gene_ranking", "target_celltype": CD8},
        {"target_cells": [CD8]},
    ),
    "plot_gsea_go": (
        "Which gene sets are enriched in CD8+ T cells?",
        {"target_analysis": "gsea", "plot_type": "gsea_bar", "target_celltype": CD8},
        {"target_cells": [CD8]},
    ),
    "plot_cci_dots": (
        "대식세포와 CD8+ T 세포 사이의 상호작용을 점 그림으로 보여줘",
        {"target_analysis": "cci", "plot_type": "ccidot"},
        {"target_cells": ["Macrophage", CD8]},
    ),
    "plot_cnv_heatmap": (
        "Show the CNV heatmap",
        # the small dataset's groups hold fewer than the default 100 cells
        {"target_analysis": "cnv", "plot_type": "cnv_heatmap"},
        {"compute_cfg": {"n_cells_min_default": 20}},
    ),
    "plot_markers_and_expression_dot": (
        "T/NK 세포의 마커 발현을 점 그림으로 보여줘",
        {"target_analysis": "marker", "plot_type": "marker_expression_dot", "target_celltype": "T/NK cell"},
        {"target_cell": "T/NK cell"},
    ),
    "plot_violin_for_gene_expression_with_signif_difference": (
        "Violin plots of KRAS, SMAD4 and GATA6 by condition, tested",
        {"target_analysis": "violin", "plot_type": "violin"},
        {"target_genes": UP},
    ),
    "plot_box_for_gene_expression_with_signif_difference": (
        "KRAS, SMAD4, GATA6 발현이 조건 간에 다른지 박스 그림으로 보여줘",
        {"target_analysis": "deg", "plot_type": "box"},
        {"target_genes": UP, "test_cfg": {"ref_group": "Normal"}},
    ),
    "plot_box_for_cci_with_signif_difference": (
        "Which CSF1 interactions change between conditions?",
        {"target_analysis": "cci", "plot_type": "box"},
        {"target_genes": ["CSF1"]},
    ),
    "plot_box_for_celltype_population_with_signif_difference": (
        "조건 간에 비율이 달라지는 세포 유형은?",
        {"target_analysis": "population", "plot_type": "box"},
        {"taxo_level": "minor", "select_cfg": {"max_n_items_to_plot": 4}},
    ),
}
assert set(ASKS) == set(toolhub.TOOL_FUNCS)


def available(tool) -> bool:
    """False while a tool still answers "not available yet" (its issue not landed)."""
    import inspect

    return "is not available yet" not in inspect.getsource(toolhub.TOOL_FUNCS[tool])


TOOLS = [tool for tool in ASKS if available(tool)]


def figure_kind(result) -> str:
    """What the user gets: "png", "html" (the Sankey) or what is wrong."""
    if result.get("html_base64"):
        page = base64.b64decode(result["html_base64"]).decode("utf-8")
        return "html" if "Plotly.newPlot" in page else "broken html"
    images = result.get("img_base64")
    if isinstance(images, (dict, list)) and images:  # one figure per table, cell type or condition
        kinds = {figure_kind({"img_base64": img}) for img in (images.values() if isinstance(images, dict) else images)}
        return "png" if kinds == {"png"} else f"no figure: {sorted(kinds)}"
    png = base64.b64decode(images or "")
    return "png" if png.startswith(b"\x89PNG") else f"no figure: {result.get('error_message')}"


def report_sections(link_html):
    name, payload = downloaded(link_html)
    paragraphs = [p.text for p in Document(io.BytesIO(payload)).paragraphs]
    return name, [p for p in paragraphs if p.startswith("Section")], paragraphs


def assert_only_store_changed(adata, pristine):
    """Everything but the stored answers is as the builder made it."""
    assert adata.obs.equals(pristine.obs) and adata.var.equals(pristine.var)
    assert (adata.X != pristine.X).nnz == 0 if sp.issparse(adata.X) else np.array_equal(adata.X, pristine.X)
    assert set(adata.obsm) == set(pristine.obsm) and set(adata.obsp) == set(pristine.obsp)
    for key in pristine.obsm:
        a, b = adata.obsm[key], pristine.obsm[key]
        assert (a != b).nnz == 0 if sp.issparse(a) else np.array_equal(np.asarray(a), np.asarray(b)), key
    assert set(adata.uns) - {STORE} == set(pristine.uns)


def conversation(bot, fake_llm, notebook, capsys, pristine, tmp_path, model):
    asked = {}

    # One question per tool: a figure each, and code that runs on its own.
    for tool in TOOLS:
        question, fields, planner = ASKS[tool]
        fake_llm.push(
            routed(["plot"], tool, plot_type_to_draw=fields["plot_type"], query_item="plot", **fields),
            Reply.json(planner),
        )
        record = bot.ask(question)
        assert record is not None, (tool, printed(capsys))
        assert record["plot_func"] == tool and record["query"] == question
        kind = figure_kind(record["plot_result"])
        assert kind == ("html" if tool == "plot_sankey" else "png"), (tool, kind)
        shown = notebook.kinds()
        assert ("HTML" if tool == "plot_sankey" else "Image") in shown, (tool, shown)
        namespace = {"adata_t": pristine.copy()}
        exec(compile(record["plot_code"], f"<{tool} code>", "exec"), namespace)
        assert figure_kind(namespace["result"]) == kind, tool
        asked[tool] = record
        notebook.clear()
        capsys.readouterr()
    assert len(bot.t_hist) == len(TOOLS)
    newest_first = [e["plot_func"] for e in bot.t_hist.buf]
    assert newest_first == TOOLS[::-1]

    # "Show me the code" of the UMAP: placed in the next cell, exactly the answer's own code.
    umap_at = newest_first.index("plot_umap")
    fake_llm.push(
        routed(["code", "recurrent_query"], target_analysis="umap", query_item="code", reference_plot_type="umap"),
        selected(str(umap_at), render_code=True),
    )
    bot.ask("Show me the code of the UMAP")
    assert notebook.next_cells == [asked["plot_umap"]["plot_code"]]
    notebook.clear()

    # "Save this": the newest answer (the one just looked up moved to the front), explained on the way.
    newest = bot.t_hist.buf[0]["plot_func"]
    assert newest == "plot_umap"
    fake_llm.push(routed(["save", "recurrent_query"]), Reply(f"Explained: {newest}."))
    assert bot.ask("이거 저장해줘") == {"query": "이거 저장해줘"}
    saved = [newest]

    # A re-run with a change: the population plot at the major level, the tool run again.
    pop_at = [e["plot_func"] for e in bot.t_hist.buf].index("plot_celltype_population")
    fake_llm.push(
        routed(
            ["plot", "recurrent_query"],
            "plot_celltype_population",
            target_analysis="population",
            query_item="plot",
            reference_plot_type="population_stackedbar",
            plot_type_to_draw="population_stackedbar",
        ),
        selected(str(pop_at), need_new_compute=True, rerun_with_changes=True, render_plot=True),
        patched(compute_cfg={"taxo_level": "major"}),
        Reply.json({"compute_cfg": {"taxo_level": "minor"}}),
    )
    rerun = bot.ask("Redo the population plot at the major cell-type level")
    assert rerun["plot_params"]["compute_cfg"]["taxo_level"] == "major"
    assert figure_kind(rerun["plot_result"]) == "png"
    assert rerun["plot_result"]["img_base64"] != asked["plot_celltype_population"]["plot_result"]["img_base64"]
    counts = rerun["plot_result"]["table_summaries"]["counts"]
    assert set(counts.columns) - {"Group"} <= set(pristine.obs["celltype_major"])
    notebook.clear()
    fake_llm.push(routed(["save", "recurrent_query"]), Reply("Explained: the population at the major level."))
    bot.ask("Save that population plot")
    saved.append("plot_celltype_population")
    notebook.clear()

    # A reuse: the Sankey shown again from the history, no tool run and no planner call.
    sankey_at = [e["plot_func"] for e in bot.t_hist.buf].index("plot_sankey")
    n_requests = len(fake_llm.requests)
    fake_llm.push(
        routed(["plot", "recurrent_query"], target_analysis="sankey", query_item="plot", reference_plot_type="sankey"),
        selected(str(sankey_at), render_plot=True),
    )
    again = bot.ask("그 Sankey 그림 다시 보여줘")
    assert again["plot_result"]["html_base64"] == asked["plot_sankey"]["plot_result"]["html_base64"]
    assert "<iframe" in notebook.of("HTML")[0] and len(fake_llm.requests) == n_requests + 2
    notebook.clear()

    # "Make the report": one section per saved answer.
    fake_llm.push(routed(["reportgen"]))
    bot.ask("Make the report")
    name, sections, paragraphs = report_sections(notebook.of("HTML")[0])
    assert name == "lumora_report.docx" and len(sections) == len(saved)
    assert f"Explained: {newest}." in paragraphs and "Explained: the population at the major level." in paragraphs
    assert fake_llm.pending == 0
    assert_only_store_changed(bot.adata, pristine)

    # Written, read back with plain anndata, opened by a new assistant: the store lists the saved answers.
    path = tmp_path / "conversation.h5ad"
    bot.write_h5ad(str(path))
    back = anndata.read_h5ad(path)
    assert sorted(r["plot_func"] for r in back.uns[STORE].values()) == sorted(saved)
    # Compared with the builder's dataset after the same round trip, which changes some dtypes itself.
    pristine.write_h5ad(tmp_path / "pristine.h5ad")
    assert_only_store_changed(back, anndata.read_h5ad(tmp_path / "pristine.h5ad"))
    fresh = lumora("sk-test" if model.startswith("gpt") else "gm-test", model, back)
    capsys.readouterr()
    fresh.check_saved_queries()
    listing = printed(capsys)
    assert listing[0] == "ℹ️ INFO: saved queries" and len(listing) == 1 + len(saved)
    notebook.clear()
    fake_llm.push(routed(["reportgen"]))
    fresh.ask("보고서 만들어줘")
    name, sections, paragraphs = report_sections(notebook.of("HTML")[0])
    assert len(sections) == len(saved) and f"Explained: {newest}." in paragraphs
    assert fake_llm.pending == 0


@pytest.mark.parametrize("model", ["gpt-5", "gemini-2.5-flash"])
def test_one_conversation_over_every_tool(fake_llm, adata, notebook, capsys, tmp_path, model):
    pristine = adata.copy()
    bot = lumora("sk-test" if model.startswith("gpt") else "gm-test", model, adata)
    conversation(bot, fake_llm, notebook, capsys, pristine, tmp_path, model)
    wire = "/responses" if model.startswith("gpt") else ":generateContent"
    assert all(req.path.endswith(wire) for req in fake_llm.requests)


NOTEBOOK_CELLS = [
    """\
import os, sys
sys.path.insert(0, {tests!r})
os.environ["OPENAI_BASE_URL"] = {url!r}
from support.dataset import make_dataset
from lumora.lumora_main import lumora
bot = lumora("sk-test", "gpt-5", make_dataset())
""",
    "records = [bot.ask(q) for q in {questions!r}]",
    "print(json.dumps([(r['plot_func'], bool(r['plot_result'].get('img_base64') or r['plot_result'].get('html_base64'))) for r in records]))",
]


def test_every_tool_in_a_notebook_kernel(fake_llm, tmp_path):
    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    from jupyter_client import KernelManager
    from jupyter_client.kernelspec import KernelSpecManager

    spec_dir = tmp_path / "kernels" / "lumora-test"
    spec_dir.mkdir(parents=True)
    (spec_dir / "kernel.json").write_text(
        json.dumps(
            {
                "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
                "display_name": "lumora test",
                "language": "python",
            }
        )
    )
    km = KernelManager(
        kernel_name="lumora-test", kernel_spec_manager=KernelSpecManager(kernel_dirs=[str(tmp_path / "kernels")])
    )

    questions = []
    for tool in TOOLS:
        question, fields, planner = ASKS[tool]
        fake_llm.push(
            routed(["plot"], tool, plot_type_to_draw=fields["plot_type"], query_item="plot", **fields),
            Reply.json(planner),
        )
        questions.append(question)
    nb = nbformat.v4.new_notebook()
    nb.cells = [
        nbformat.v4.new_code_cell(NOTEBOOK_CELLS[0].format(tests=str(TESTS_DIR), url=fake_llm.openai_base_url)),
        nbformat.v4.new_code_cell(NOTEBOOK_CELLS[1].format(questions=questions)),
        nbformat.v4.new_code_cell("import json\n" + NOTEBOOK_CELLS[2]),
    ]
    nbclient.NotebookClient(nb, km=km, timeout=HANG_GUARD, startup_timeout=KERNEL_START_GUARD).execute(
        cwd=str(tmp_path)
    )

    outputs = nb.cells[1].outputs
    pngs = [o for o in outputs if o.output_type == "display_data" and "image/png" in o.data]
    frames = [o for o in outputs if o.output_type == "display_data" and "<iframe" in o.data.get("text/html", "")]
    # A gene-set bar answer may show one figure per table.
    assert len(pngs) >= len(TOOLS) - ("plot_sankey" in TOOLS) and len(frames) == ("plot_sankey" in TOOLS)
    assert all(base64.b64decode(o.data["image/png"]).startswith(b"\x89PNG") for o in pngs)
    assert json.loads(nb.cells[2].outputs[0].text) == [[tool, True] for tool in TOOLS]
    assert fake_llm.pending == 0
