"""Questions about stored results, end to end: each goes through the real model client to the fake
server, runs its tool on the builder's dataset and comes back as one history entry with the
figure and the code that repeats it."""

import ast
import base64
import io

import pytest
from PIL import Image
from support.fake_llm import Reply

from lumora.lumora_main import ROUTER_SCHEMA, lumora
from lumora.toolhub import FUNCTION_DEF_REGISTRY

FLAG_NAMES = list(ROUTER_SCHEMA["properties"]["flags"]["properties"])


def routed(tool, analysis, plot_type):
    answer = {
        "kind": "plan",
        "flags": {name: name == "plot" for name in FLAG_NAMES},
        "selected_tool": tool,
        "confidence": 9,
        "target_analysis": analysis,
        "target_celltype": "none",
        "query_item": "plot",
        "plot_type": plot_type,
        "plot_type_to_draw": plot_type,
        "reference_plot_type": "none",
        "questions": [],
    }
    return Reply.json(answer)


def png(b64):
    image = Image.open(io.BytesIO(base64.b64decode(b64)))
    assert image.format == "PNG" and image.width > 100 and image.height > 100
    return image


CASES = [
    pytest.param(
        "Show the CNV heatmap by major cell type",
        "plot_cnv_heatmap",
        "cnv",
        "cnv_heatmap",
        {"compute_cfg": {"n_cells_min_default": 20}},
        lambda result: [result["img_base64"]],
        id="cnv",
    ),
    pytest.param(
        "Rank the DEGs of CD8+ T cells",
        "plot_degs_gene_ranking",
        "deg",
        "degs_gene_ranking",
        {"target_cells": ["CD8+ T cell"]},
        lambda result: list(result["img_base64"].values()),
        id="deg",
    ),
    pytest.param(
        "Show the interactions of macrophages with CD8+ T cells in the tumour",
        "plot_cci_dots",
        "cci",
        "ccidot",
        {"target_cells": ["Macrophage", "CD8+ T cell"], "compute_cfg": {"condition": "Tumor"}},
        lambda result: [result["img_base64"]],
        id="cci",
    ),
]


@pytest.mark.parametrize("question, tool, analysis, plot_type, planned, figures", CASES)
def test_stored_result_question_end_to_end(fake_llm, adata, question, tool, analysis, plot_type, planned, figures):
    pristine = adata.copy()
    fake_llm.push(routed(tool, analysis, plot_type), Reply.json(planned))
    bot = lumora("sk-test", "gpt-5", adata)
    record = bot.ask(question)

    assert record["query"] == question and record["plot_func"] == tool
    drawn = figures(record["plot_result"])
    assert drawn and all(png(b64) for b64 in drawn)
    code = record["plot_code"]
    ast.parse(code)
    assert tool in code
    assert len(bot.t_hist) == 1
    _, planner_req = fake_llm.requests
    assert FUNCTION_DEF_REGISTRY[tool].strip()[:60] in planner_req.text
    assert list(adata.obs.columns) == list(pristine.obs.columns)
    assert list(adata.uns) == list(pristine.uns)
