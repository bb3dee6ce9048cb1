"""Each tested box and violin tool asked for through the real model client and the fake server:
a figure, reproducible code that runs as written, and one history entry."""

import ast
import base64
import io

import pytest
from PIL import Image
from support.dataset import PLANTED_CCI_COUNTERPART, PLANTED_DE
from support.fake_llm import Reply

from lumora.lumora_main import ROUTER_SCHEMA, lumora

UP = list(PLANTED_DE["up"])
CASES = {
    "plot_box_for_gene_expression_with_signif_difference": (
        "Do KRAS, SMAD4 and GATA6 differ between conditions? Box plots please.",
        "deg",
        {"target_genes": UP, "test_cfg": {"ref_group": "Normal"}},
        "features_plotted",
        UP,
    ),
    "plot_box_for_cci_with_signif_difference": (
        "Which CSF1 interactions change between conditions?",
        "cci",
        {"target_genes": ["CSF1"]},
        "features_plotted",
        [i for i in PLANTED_CCI_COUNTERPART if i.startswith("CSF1_")],
    ),
    "plot_box_for_celltype_population_with_signif_difference": (
        "Which cell types change in proportion between conditions?",
        "population",
        {"taxo_level": "minor", "select_cfg": {"max_n_items_to_plot": 4}},
        "features_plotted",
        [],
    ),
    "plot_violin_for_gene_expression_with_signif_difference": (
        "Violin plots of KRAS, SMAD4 and GATA6 by condition, tested",
        "deg",
        {"target_genes": UP},
        "genes_plotted",
        UP,
    ),
}


def router_answer(tool, analysis):
    flags = dict.fromkeys(ROUTER_SCHEMA["properties"]["flags"]["properties"], False)
    flags["plot"] = True
    return {
        "kind": "plan",
        "flags": flags,
        "selected_tool": tool,
        "confidence": 9,
        "target_analysis": analysis,
        "target_celltype": "all",
        "query_item": "plot",
        "plot_type": "box",
        "plot_type_to_draw": "box",
        "reference_plot_type": "none",
        "questions": [],
    }


@pytest.mark.parametrize("tool", list(CASES))
def test_ask_runs_the_tool(fake_llm, adata, tool):
    question, analysis, planner, drawn_key, must_draw = CASES[tool]
    fake_llm.push(Reply.json(router_answer(tool, analysis)), Reply.json(planner))
    bot = lumora("sk-test", "gpt-5", adata)
    before = adata.obs.copy()
    record = bot.ask(question)

    assert record["plot_func"] == tool and len(bot.t_hist) == 1
    image = Image.open(io.BytesIO(base64.b64decode(record["plot_result"]["img_base64"])))
    assert image.format == "PNG" and image.width > 200
    assert fake_llm.pending == 0 and len(fake_llm.requests) == 2

    # The code shown to the user runs as written and draws the same choice.
    code = record["plot_code"]
    ast.parse(code)
    namespace = {"adata_t": adata}
    exec(compile(code, "<plot_code>", "exec"), namespace)
    again = namespace["result"]
    assert "error" not in again
    assert set(must_draw) <= set(again[drawn_key]) and again[drawn_key]
    assert adata.obs.equals(before)
