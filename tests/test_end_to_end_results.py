"""Questions about stored results go through the real model clients to the fake server, run the
gene-set or the marker tool on the builder's dataset and come back as a record with the figure,
runnable code and one history entry."""

import ast
import base64
import io
import pickle

import pytest
from PIL import Image
from support.dataset import make_dataset
from support.fake_llm import Reply
from support.planted import CNV_READY, PLANTED_DE

from lumora.lumora_main import ROUTER_SCHEMA, lumora

CELL = PLANTED_DE["celltype"]


def routed(tool, analysis, plot_type):
    flags = dict.fromkeys(ROUTER_SCHEMA["properties"]["flags"]["properties"], False)
    flags["plot"] = True
    return Reply.json(
        {
            "kind": "plan",
            "flags": flags,
            "selected_tool": tool,
            "confidence": 9,
            "target_analysis": analysis,
            "target_celltype": CELL,
            "query_item": "plot",
            "plot_type": plot_type,
            "plot_type_to_draw": plot_type,
            "reference_plot_type": "none",
            "questions": [],
        }
    )


CASES = [
    (
        "plot_gsea_go",
        "gsea",
        "gsea_dot",
        "Show the GSEA results of CD8+ T cells and macrophages as a dot plot",
        {"target_cells": [CELL, "Macrophage"], "plot_type": "dot", "compute_cfg": {"gsa_mode": "gsea"}},
    ),
    (
        "plot_markers_and_expression_dot",
        "marker",
        "marker_expression_dot",
        "Which markers set tumour CD8+ T cells apart?",
        {"target_cell": CELL, "deg_key": "DEG", "targets": None, "find_cfg": {"surfaceome_only": False}},
    ),
]


@pytest.fixture(scope="module")
def big():
    return make_dataset(**CNV_READY)


@pytest.mark.parametrize("tool, analysis, plot_type, question, plan", CASES, ids=[c[0] for c in CASES])
def test_stored_result_question_end_to_end(fake_llm, big, tool, analysis, plot_type, question, plan):
    stored = pickle.dumps(big.uns)
    fake_llm.push(routed(tool, analysis, plot_type), Reply.json(plan))
    bot = lumora("sk-test", "gpt-5", big)
    record = bot.ask(question)

    assert record["plot_func"] == tool
    result = record["plot_result"]
    assert "error" not in result and result["images"] is result["img_base64"]
    image = Image.open(io.BytesIO(base64.b64decode(result["img_base64"])))
    assert image.format == "PNG" and image.width > 200 and image.height > 200
    code = record["plot_code"]
    ast.parse(code)
    assert tool in code
    assert len(bot.t_hist) == 1
    assert pickle.dumps(big.uns) == stored
    tables = result["table_summaries"]
    if tool == "plot_markers_and_expression_dot":
        # the record keeps the filtered DEG tables: the planted genes pass in the tumour comparison
        tumour = [k for k in tables if not k.startswith(big.uns["analysis_parameters"]["DEG_REF_GROUP"])]
        assert tumour and all(set(PLANTED_DE["up"]) <= set(tables[k].index) for k in tumour)
    else:
        assert list(tables) == plan["target_cells"]
