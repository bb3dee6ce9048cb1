"""Whole sessions: several questions in a row through the real assistant, the real model clients
and the fake model server, on the builder's dataset, checked by what the user sees and keeps."""

import base64
import io
import json
import re
import sys

import anndata
import IPython
import IPython.display
import pandas as pd
import pytest
from docx import Document
from support.fake_llm import Reply

from lumora.lumora_main import ROUTER_SCHEMA, lumora
from lumora.lumora_main import assistant as A
from lumora.lumora_main import results as R
from lumora.lumora_main import reuse as U
from lumora.lumora_main import store as S
from lumora.lumora_main.store import decode_stored
from lumora.supp import show_tree
from lumora.toolhub import FUNCTION_DEF_REGISTRY

FLAG_NAMES = list(ROUTER_SCHEMA["properties"]["flags"]["properties"])
USER_REQUEST_KEYS = (
    "rerun_with_changes",
    "render_plot",
    "render_table",
    "render_code",
    "render_args",
    "explain",
    "explain_more_detail",
    "save",
)


# --------------------------------------------------------------------------- model answers


def routed(flags=(), tool="none", **fields):
    """A router answer as the model sends it: the named flags true, every flag present."""
    answer = {
        "kind": "plan",
        "flags": {name: name in flags for name in FLAG_NAMES},
        "selected_tool": tool,
        "confidence": 9,
        "target_analysis": "none",
        "target_celltype": "none",
        "query_item": "none",
        "plot_type": "none",
        "plot_type_to_draw": "none",
        "reference_plot_type": "none",
        "tree_target": "not_specified",
        "questions": [],
        "user_warning": "",
    }
    answer.update(fields)
    return Reply.json(answer)


def umap_routed(flags, **fields):
    return routed(flags, "plot_umap", target_analysis="umap", plot_type="umap", plot_type_to_draw="umap", **fields)


def population_routed(flags, **fields):
    return routed(
        flags,
        "plot_celltype_population",
        target_analysis="population",
        plot_type="population_stackedbar",
        plot_type_to_draw="population_stackedbar",
        **fields,
    )


def selected(tx_id, need_new_compute=False, **wanted):
    """The previous-transaction selector's answer: an id (as text) and what to do with the entry."""
    request = {key: bool(wanted.get(key)) for key in USER_REQUEST_KEYS}
    return Reply.json(
        {
            "user_request": request,
            "selected_tx_id": tx_id,
            "confidence": 0.9,
            "need_new_compute": need_new_compute,
            "user_warning": "",
        }
    )


def patched(**param_set):
    """The re-run patch extractor's answer: a re-run that sets these parameters."""
    return Reply.json(
        {
            "needs_rerun": True,
            "gene_patch": {"add": [], "remove": [], "replace_all": None},
            "pathway_request": {"requested": False, "pathway_phrase": None, "replace_existing_target_genes": False},
            "param_patch": {"set": param_set, "unset": []},
            "notes": "",
        }
    )


# --------------------------------------------------------------------------- what the user sees


class Notebook:
    """What reached the notebook: rich displays, and code placed into the next input cell."""

    def __init__(self):
        self.shown = []
        self.next_cells = []

    def kinds(self):
        return [type(obj).__name__ for obj in self.shown]

    def of(self, kind):
        return [obj.data for obj in self.shown if type(obj).__name__ == kind]

    def clear(self):
        self.shown.clear()
        self.next_cells.clear()


@pytest.fixture
def notebook(monkeypatch):
    nb = Notebook()

    def display(*objs, **kwargs):
        nb.shown.extend(objs)

    class Shell:
        def set_next_input(self, code, replace=False):
            nb.next_cells.append(code)

    real_get_ipython = IPython.get_ipython

    def get_ipython():
        # Only the code placement sees a shell; the plotting libraries keep seeing none.
        if sys._getframe(1).f_code is R.show_code_snippet.__code__:
            return Shell()
        return real_get_ipython()

    monkeypatch.setattr(IPython.display, "display", display)
    for module in (A, R, S, U):
        monkeypatch.setattr(module, "display", display)
    monkeypatch.setattr(IPython, "get_ipython", get_ipython)
    return nb


def printed(capsys):
    """The printed lines since the last call, with every time in seconds replaced by T."""
    return [re.sub(r"\d+\.\d\d", "T", line) for line in capsys.readouterr().out.splitlines()]


def downloaded(link_html):
    """(file name, bytes) offered by a download link."""
    name = re.search(r'download="([^"]*)"', link_html).group(1)
    payload = re.search(r'href="data:[^;]*;base64,([^"]*)"', link_html).group(1)
    return name, base64.b64decode(payload)


def user_text(request):
    """The user's part of a request as the OpenAI adapter sends it (the JSON payload of a flow step)."""
    return request.text.split("[USER]\n", 1)[1]


def png_url(b64):
    return "data:image/png;base64," + b64


ANALYZING = "✅ Analyzing query .. done (T, 18)"
PLANNING = "✅ Constructing parameters .. done (T, 18)"
RUNNING = "🛠️ Generating plots .. done (T)"
EXPLAINING = "✅ Generating an explanation .. done (T, 18)"
LOOKING_UP = "✅ Looking up previous requests .. done (T, 18)"
TIMING = "Processing time: T "

UMAP_Q = "Show the UMAP of T/NK cells coloured by condition and explain it"
POP_Q = "Plot the cell-type population of each sample"
CODE_Q = "Show me the code of the previous UMAP"
REDO_Q = "Redo that UMAP coloured by sample"
KO_Q = "Sankey 그림으로 세포 유형 흐름을 보여주고 저장한 다음 보고서도 만들어줘"
T_NK = {"obs_col": "celltype_major", "value": "T/NK cell"}


# --------------------------------------------------------------------------- sessions


def test_a_working_session_from_first_question_to_the_reloaded_store(fake_llm, adata, notebook, capsys, tmp_path):
    bot = lumora("sk-test", "gpt-5", adata)
    pristine = adata.copy()

    # A new UMAP of a subset, explained: the figure, the explanation and its Word download.
    fake_llm.push(
        umap_routed(["plot", "explain_data"], target_celltype="T/NK cell"),
        Reply.json({"items_to_plot": ["condition"], "targets": T_NK}),
        Reply("# **T/NK cells by condition**\n\nTumour and normal cells mix."),
    )
    first = bot.ask(UMAP_Q)
    assert printed(capsys) == [ANALYZING, PLANNING, RUNNING, EXPLAINING, " ", TIMING]
    figure = first["plot_result"]["img_base64"]
    assert notebook.kinds() == ["Image", "ModelText", "HTML"]
    assert notebook.of("Image") == [base64.b64decode(figure)]
    assert "Tumour and normal cells mix." in notebook.of("ModelText")[0]
    name, word = downloaded(notebook.of("HTML")[0])
    assert name == UMAP_Q.replace("/", "_") + ".docx"
    assert len(Document(io.BytesIO(word)).inline_shapes) == 1
    assert first["explanation"].startswith("# **T/NK") and first["total_usage"] == 3 * 18
    assert first["plot_params"]["targets"] == T_NK and "router_res" not in first
    router_req, planner_req, explain_req = fake_llm.requests
    assert UMAP_Q in router_req.text and FUNCTION_DEF_REGISTRY["plot_umap"].strip()[:60] in planner_req.text
    assert explain_req.images == [png_url(figure)] and UMAP_Q in explain_req.text
    notebook.clear()

    # A population plot with its tables: shown under headings and offered as one workbook.
    fake_llm.push(population_routed(["plot", "table_summary"]), Reply.json({"compute_cfg": {"taxo_level": "minor"}}))
    second = bot.ask(POP_Q)
    assert printed(capsys) == [
        ANALYZING,
        PLANNING,
        RUNNING,
        "=== Selected populations for counts ===",
        "=== Selected populations for percentile ===",
        TIMING,
    ]
    assert notebook.kinds() == ["DataFrame", "DataFrame", "HTML", "Image"]
    name, workbook = downloaded(notebook.of("HTML")[0])
    sheets = pd.read_excel(io.BytesIO(workbook), sheet_name=None, index_col=0)
    assert name == "table.xlsx" and list(sheets) == ["counts", "percentile"]
    assert sheets["counts"].shape == second["plot_result"]["table_summaries"]["counts"].shape
    assert "explanation" not in second
    assert [e["query"] for e in bot.t_hist.buf] == [POP_Q, UMAP_Q]
    notebook.clear()

    # The code of the earlier UMAP: the selector picks it, the code goes to the next cell, and it runs.
    fake_llm.push(
        routed(["code", "recurrent_query"], target_analysis="umap", query_item="code", reference_plot_type="umap"),
        selected("1", render_code=True),
    )
    third = bot.ask(CODE_Q)
    assert printed(capsys) == [ANALYZING, LOOKING_UP, TIMING]
    assert notebook.shown == [] and notebook.next_cells == [first["plot_code"]]
    candidates = json.loads(user_text(fake_llm.requests[-1]))["candidates"]
    assert [(c["tx_id"], c["selected_tool"]) for c in candidates] == [(0, "plot_celltype_population"), (1, "plot_umap")]
    assert {k: third[k] for k in first if k != "report"} == {k: v for k, v in first.items() if k != "report"}
    assert third["report"].getvalue() == first["report"].getvalue()
    assert [e["query"] for e in bot.t_hist.buf] == [UMAP_Q, POP_Q]
    # The moved entry still tells what computed it, so a later re-run knows its tool.
    assert bot.t_hist.buf[0]["router_res"]["selected_tool"] == "plot_umap"
    namespace = {"adata_t": pristine}
    exec(notebook.next_cells[0], namespace)
    assert namespace["result"]["items_plotted"] == ["condition"] and namespace["result"]["img_base64"]
    notebook.clear()

    # Redo the UMAP coloured by sample: patch, a fresh plan, the tool runs again on the same cells.
    fake_llm.push(
        routed(
            ["plot", "recurrent_query"],
            "plot_umap",
            target_analysis="umap",
            query_item="plot",
            reference_plot_type="umap",
            plot_type_to_draw="umap",
        ),
        selected("0", need_new_compute=True, rerun_with_changes=True, render_plot=True),
        patched(items_to_plot=["sample"]),
        Reply.json({"items_to_plot": ["condition"], "targets": T_NK}),
    )
    fourth = bot.ask(REDO_Q)
    assert printed(capsys) == [ANALYZING, LOOKING_UP, PLANNING, "🔁 RERUN: plot_umap", RUNNING, TIMING]
    patch_req, planner_req = fake_llm.requests[-2:]
    payload = json.loads(user_text(patch_req))
    assert payload["base_router"]["selected_tool"] == "plot_umap" and payload["selected_tool"] == "plot_umap"
    assert (payload["base_user_query"], payload["new_user_query"]) == (UMAP_Q, REDO_Q)
    assert payload["base_plot_params"]["items_to_plot"] == ["condition"]
    assert "BASE_REQUEST" in planner_req.text and REDO_Q in planner_req.text
    fresh = fourth["plot_result"]["img_base64"]
    assert fresh != figure and notebook.of("Image") == [base64.b64decode(fresh)]
    assert fourth["query"] == UMAP_Q and fourth["plot_params"]["items_to_plot"] == ["sample"]
    assert fourth["plot_params"]["targets"] == T_NK and "items_to_plot=['sample']" in fourth["plot_code"]
    assert "explanation" not in fourth
    assert [e["query"] for e in bot.t_hist.buf] == [UMAP_Q, POP_Q]
    assert bot.t_hist.buf[0]["plot_result"]["img_base64"] == fresh
    notebook.clear()

    # Save: the newest entry is explained without showing anything, then stored and listed.
    fake_llm.push(routed(["save", "recurrent_query"]), Reply("The re-run UMAP, explained."))
    assert bot.ask("Save it") == {"query": "Save it"}
    umap_line = f"   1: plot_umap, {UMAP_Q[:50]} .. "
    assert printed(capsys) == [ANALYZING, EXPLAINING, "ℹ️ INFO: saved queries", umap_line, TIMING]
    assert notebook.shown == [] and fake_llm.requests[-1].images == [png_url(fresh)]
    assert bot.t_hist.buf[0]["explanation"] == "The re-run UMAP, explained."

    # A Korean Sankey request that also saves and asks for the report of everything stored.
    fake_llm.push(
        routed(
            ["plot", "save", "reportgen"],
            "plot_sankey",
            target_analysis="sankey",
            plot_type="sankey",
            plot_type_to_draw="sankey",
        ),
        Reply.json({"obs_columns": ["celltype_major", "celltype_minor"]}),
    )
    sixth = bot.ask(KO_Q)
    ko_line = f"   2: plot_sankey, {KO_Q[:50]} .. "
    assert printed(capsys) == [ANALYZING, PLANNING, RUNNING, "ℹ️ INFO: saved queries", umap_line, ko_line, TIMING]
    frame, link = notebook.of("HTML")
    assert "<iframe" in frame and sixth["plot_func"] == "plot_sankey"
    name, report = downloaded(link)
    paragraphs = [p.text for p in Document(io.BytesIO(report)).paragraphs]
    assert name == "lumora_report.docx" and "The re-run UMAP, explained." in paragraphs
    assert [p for p in paragraphs if p.startswith("Section")] == ["Section 1", "Section 2"]
    assert len(bot.t_hist) == 3 and len(fake_llm.requests) == 15 and fake_llm.pending == 0

    # Written, read back by a new assistant on the file path: the store lists both, "/" and Korean intact.
    path = tmp_path / "session.h5ad"
    bot.write_h5ad(str(path))
    again = lumora("sk-test", "gpt-5", str(path))
    again.check_saved_queries()
    listing = printed(capsys)
    again.check_saved()
    assert printed(capsys) == listing and listing[0] == "ℹ️ INFO: saved queries"
    assert {line.split(": ", 1)[1] for line in listing[1:]} == {umap_line.split(": ", 1)[1], ko_line.split(": ", 1)[1]}
    stored = {record["query"]: record for record in again.adata.uns["lumora_tx"].values()}
    assert set(stored) == {UMAP_Q, KO_Q}
    assert stored[UMAP_Q]["explanation"] == "The re-run UMAP, explained." and stored[UMAP_Q]["plot_func"] == "plot_umap"

    # The new assistant has no history, yet the report of what the file stores can be asked for.
    notebook.clear()
    fake_llm.push(routed(["reportgen"]))
    assert again.ask("Make the report of the saved analyses") == {"query": "Make the report of the saved analyses"}
    assert printed(capsys) == [ANALYZING, TIMING]
    name, report = downloaded(notebook.of("HTML")[0])
    paragraphs = [p.text for p in Document(io.BytesIO(report)).paragraphs]
    assert name == "lumora_report.docx" and "The re-run UMAP, explained." in paragraphs
    assert [p for p in paragraphs if p.startswith("Section")] == ["Section 1", "Section 2"]


def test_failures_mid_session_leave_the_history_and_the_next_request_works(fake_llm, adata, notebook, capsys):
    bot = lumora("gm-test", "gemini-2.5-flash", adata)

    def fails(question, script, lines):
        fake_llm.push(*script)
        before = list(bot.t_hist.buf)
        assert bot.ask(question) is None
        assert printed(capsys) == lines
        assert len(bot.t_hist) == len(before) and all(a is b for a, b in zip(bot.t_hist.buf, before, strict=False))
        assert notebook.shown == []

    # A gene the dataset lacks, and a target that selects no cells: one warning line each.
    box = "plot_box_for_gene_expression_with_signif_difference"
    fails(
        "Box plot of XIST1 between conditions",
        [
            routed(["plot"], box, target_analysis="deg", plot_type="box", plot_type_to_draw="box"),
            Reply.json({"target_genes": ["XIST1"]}),
        ],
        [ANALYZING, PLANNING, RUNNING, f"⚠️ WARNING: No target_genes found in adata.var_names: ['XIST1'] in {box}"],
    )
    z_cells = {"obs_col": "celltype_major", "value": "Z cell"}
    fails(
        "UMAP of the Z cells",
        [
            umap_routed(["plot"], target_celltype="Z cell", user_warning="Z cell is not in this dataset."),
            Reply.json({"items_to_plot": ["condition"], "targets": z_cells}),
        ],
        [
            ANALYZING,
            "⁉️ WARNING: Z cell is not in this dataset.",
            PLANNING,
            RUNNING,
            f"⚠️ WARNING: targets {z_cells} seems not properly defined. in plot_umap",
        ],
    )

    # The next request works, and its explanation carries the figure over the Gemini wire.
    fake_llm.push(
        population_routed(["plot", "explain_data"]),
        Reply.json({"compute_cfg": {"taxo_level": "major"}}),
        Reply("Epithelial cells dominate the tumour samples."),
    )
    kept = bot.ask("Show the major cell-type population per sample and explain it")
    assert printed(capsys) == [ANALYZING, PLANNING, RUNNING, EXPLAINING, " ", TIMING]
    assert notebook.kinds() == ["Image", "ModelText", "HTML"]
    # The Gemini client sends inline data in the URL-safe alphabet.
    sent = [base64.urlsafe_b64decode(image) for image in fake_llm.requests[-1].images]
    assert sent == [base64.b64decode(kept["plot_result"]["img_base64"])]
    assert all(req.path.endswith(":generateContent") for req in fake_llm.requests)
    notebook.clear()

    # A re-run whose tool refuses its new target: the chosen entry stays as it was.
    metastasis = {"obs_col": "condition", "value": "Metastasis"}
    fails(
        "Redo that population plot for the metastasis samples only",
        [
            population_routed(["plot", "recurrent_query"], reference_plot_type="population_stackedbar"),
            selected("0", need_new_compute=True, rerun_with_changes=True, render_plot=True),
            patched(targets=metastasis),
            Reply.json({"compute_cfg": {"taxo_level": "major"}}),
        ],
        [
            ANALYZING,
            LOOKING_UP,
            PLANNING,
            "🔁 RERUN: plot_celltype_population",
            RUNNING,
            f"⚠️ WARNING: targets {metastasis} seems not properly defined in plot_celltype_population",
        ],
    )
    assert bot.t_hist.buf[0]["plot_result"]["img_base64"] == kept["plot_result"]["img_base64"]

    # Showing it again works.
    fake_llm.push(
        population_routed(["plot", "recurrent_query"], reference_plot_type="population_stackedbar"),
        selected("0", render_plot=True),
    )
    again = bot.ask("Show that population plot again")
    assert printed(capsys) == [ANALYZING, LOOKING_UP, TIMING]
    assert notebook.of("Image") == [base64.b64decode(kept["plot_result"]["img_base64"])]
    assert (again["query"], again["explanation"]) == (kept["query"], kept["explanation"])
    assert len(bot.t_hist) == 1
    notebook.clear()

    # Two changes in a row, asked as tables: the router names no tool for them, the entry's tool is re-run.
    tables = ["=== Selected populations for counts ===", "=== Selected populations for percentile ==="]
    changes = [
        ({"compute_cfg": {"taxo_level": "minor"}}, "Give me that population table at the minor level"),
        ({"targets": {"obs_col": "condition", "value": "Tumor"}}, "Now only for the tumour samples"),
    ]
    for change, question in changes:
        fake_llm.push(
            routed(["table_summary", "recurrent_query"], target_analysis="population", query_item="table"),
            selected("0", need_new_compute=True, rerun_with_changes=True, render_table=True),
            patched(**change),
            Reply.json({"compute_cfg": {"taxo_level": "minor"}}),
        )
        changed = bot.ask(question)
        assert printed(capsys) == [
            ANALYZING,
            LOOKING_UP,
            PLANNING,
            "🔁 RERUN: plot_celltype_population",
            RUNNING,
            *tables,
            TIMING,
        ]
        assert notebook.kinds() == ["DataFrame", "DataFrame", "HTML"]
        notebook.clear()
    assert changed["plot_params"]["targets"] == changes[1][0]["targets"]
    assert changed["plot_params"]["compute_cfg"]["taxo_level"] == "minor"
    tumour_samples = set(adata.obs.loc[adata.obs["condition"] == "Tumor", "sample"])
    assert set(changed["plot_result"]["table_summaries"]["counts"].index) == tumour_samples
    assert len(bot.t_hist) == 1 and len(fake_llm.requests) == 21 and fake_llm.pending == 0


def test_half_a_surrogate_pair_in_model_replies_is_shown_kept_and_written(fake_llm, adata, notebook, capsys, tmp_path):
    """A reply cut inside an emoji: the half is U+FFFD wherever the text goes, and the dataset still writes."""
    bot = lumora("sk-test", "gpt-5", adata)
    # In a structured answer the half pair is spelled by a JSON escape.
    fake_llm.push(routed(["info"], info_answer="Six samples \ud83d"))
    assert bot.ask("Tell me about this dataset") is None
    (overview,) = notebook.of("ModelText")
    assert "Six samples \ufffd" in overview
    notebook.clear()

    fake_llm.push(
        umap_routed(["plot", "explain_data", "save"]),
        Reply.json({"items_to_plot": ["condition"]}),
        Reply("Tumour and normal cells mix. \ud83d"),
    )
    record = bot.ask(UMAP_Q)
    assert record["explanation"] == "Tumour and normal cells mix. \ufffd"
    assert "cells mix. \ufffd" in notebook.of("ModelText")[0]
    path = tmp_path / "saved.h5ad"
    bot.write_h5ad(str(path))
    (stored,) = anndata.read_h5ad(path).uns["lumora_tx"].values()
    assert decode_stored(stored)["explanation"] == "Tumour and normal cells mix. \ufffd"


def test_short_cuts_and_general_questions(fake_llm, adata, notebook, capsys):
    bot = lumora("sk-test", "gpt-5", adata)

    # A general question, even the first one of a session, gets the general answer and its download.
    question = "What are regulatory T cells?"
    fake_llm.push(routed(["explain_general"]), Reply("Regulatory T cells keep immune responses in check."))
    assert bot.ask(question) == {"query": question}
    assert printed(capsys) == [ANALYZING, EXPLAINING, " ", TIMING]
    assert notebook.kinds() == ["ModelText", "HTML"]
    assert "keep immune responses in check" in notebook.of("ModelText")[0]
    assert downloaded(notebook.of("HTML")[0])[0] == question + ".docx"
    general_req = fake_llm.requests[-1]
    assert question in general_req.text and "senior expert in biology" in general_req.text
    assert general_req.images == [] and len(bot.t_hist) == 0
    notebook.clear()

    # The structure of the stored DEG results: printed, no timing line, nothing kept.
    fake_llm.push(routed(["tree"], tree_target="deg"))
    assert bot.ask("Show me the tree of the DEG results") is None
    out = capsys.readouterr().out
    assert out.startswith("✅ Analyzing query .. done (") and "Processing time" not in out
    assert out.split(")\n", 1)[1] == (
        "DEG:\n" + show_tree(adata.uns["DEG"]) + "\n" + "DEG_vs_ref:\n" + show_tree(adata.uns["DEG_vs_ref"]) + "\n"
    )

    # The dataset overview in Korean: the router's own answer under a Korean heading.
    fake_llm.push(routed(["info"], info_answer="이 데이터셋은 6개 샘플의 세포로 이루어져 있습니다."))
    assert bot.ask("이 데이터셋에 대해 알려줘") is None
    assert printed(capsys) == [ANALYZING]
    (overview,) = notebook.of("ModelText")
    assert "데이터셋 개요" in overview and "6개 샘플" in overview
    notebook.clear()

    # A question about an earlier result when there is none.
    fake_llm.push(routed(["explain_data", "recurrent_query"]))
    assert bot.ask("그 결과 해석해줘") is None
    assert printed(capsys) == [ANALYZING, "⚠️ WARNING: No transaction history found."]
    assert notebook.shown == [] and len(bot.t_hist) == 0
    assert len(fake_llm.requests) == 5 and fake_llm.pending == 0
