"""The recurrent flow, the re-run with changes, the history summaries and the selector."""

from __future__ import annotations

import copy
import json
import re
from datetime import datetime, timedelta, timezone

import jsonschema
import pytest
from test_flows import DEMO_CONFIG, DEMO_DEFAULTS, Assistant, StyleCfg, Tool, registries  # noqa: F401

from lumora import lumora_supp
from lumora.lumora_main import flow_prompts as P
from lumora.lumora_main import reuse
from lumora.lumora_main.reuse import (
    _build_patch_payload,
    _default_user_request_for_reuse,
    _get_any,
    _get_tx_by_id,
    _normalize_user_request,
    _safe_int,
    _shorten,
    _to_iso,
    format_tx_summaries_for_llm,
    schema_dict_to_prompt_text,
    summarize_transactions,
)

# ------------------------------------------------------------------------ summaries


def tx(i, **router):
    router = {"plot_type_to_draw": "umap", "selected_tool": "plot_umap", **router}
    return {"query": f"q{i}", "router_res": router, "plot_result": {"img_base64": "png"}}


def test_summaries_skip_unusable_records_and_keep_positions():
    history = [
        tx(0),
        {"query": "no result", "router_res": {"a": 1}},
        tx(2),
        {"router_res": {}, "plot_result": {}},
        "not a record",
        {"router_res": None, "plot_result": {}},
        tx(6),
    ]
    assert [s["tx_id"] for s in summarize_transactions(history)] == [0, 2, 6]
    many = [tx(i) for i in range(35)]
    summaries = summarize_transactions(many)
    assert len(summaries) == 30 and summaries[0]["tx_id"] == 0 and summaries[-1]["tx_id"] == 29
    assert summarize_transactions([]) == []


def test_summary_members():
    record = tx(
        0,
        plot_type_to_draw="",
        reference_plot_type="none",
        target_celltype=None,
        user_query="  show\tthe\n umap ",
        target_analysis="x",
    )
    record["plot_result"] = {"img_base64": ""}
    (summary,) = summarize_transactions([record])
    assert list(summary.items()) == [
        ("tx_id", 0),
        ("reference_plot_type", "none"),
        ("selected_tool", "plot_umap"),
        ("user_query", "show the umap"),
        ("has_plot", False),
    ]
    record["plot_result"] = None
    assert summarize_transactions([record])[0]["has_plot"] is False
    record["plot_result"] = ["truthy", "not a map"]
    with pytest.raises(AttributeError):
        summarize_transactions([record])


@pytest.mark.parametrize("length, expected_len, cut", [(200, 200, False), (201, 200, True)])
def test_summary_query_shortening(length, expected_len, cut):
    query = "a " * 3 + "x" * (length - 6) + "\n"
    (summary,) = summarize_transactions([tx(0, user_query="  " + query)])
    assert len(summary["user_query"]) == expected_len
    assert summary["user_query"].endswith("…") is cut


def test_payload_layout():
    summaries = summarize_transactions([tx(i, target_celltype="T 세포") for i in range(12)])
    text = format_tx_summaries_for_llm(
        current_router_res={"target_celltype": "T 세포"},
        tx_summaries=summaries,
        selection_schema={"type": "object"},
        max_candidates=10,
    )
    payload = json.loads(text)
    assert list(payload) == ["task", "current_router", "candidates", "output_schema", "matching_guidance"]
    assert payload["task"] == "select_best_previous_transaction"
    assert [c["tx_id"] for c in payload["candidates"]] == list(range(10))
    assert len(payload["matching_guidance"]) == 5
    assert '"target_celltype": "T 세포"' in text and "\\u" not in text
    assert text.startswith('{\n  "task": ') and not text.endswith("\n")
    empty = format_tx_summaries_for_llm(current_router_res={}, tx_summaries=[], selection_schema={})
    assert '"candidates": [],' in empty


def test_schema_text_pretty_or_outline():
    schema = {"type": "object", "description": "x" * 10}
    pretty = json.dumps(schema, indent=2, ensure_ascii=False)
    schema["description"] += "x" * (2000 - len(pretty))
    assert len(schema_dict_to_prompt_text(schema)) == 2000
    schema["description"] += "x"
    assert schema_dict_to_prompt_text(schema) == '{\n  "type": "object",\n  "properties": {\n  }\n}'

    outline = schema_dict_to_prompt_text(
        {
            "type": "array",
            "required": ["a", "b"],
            "properties": {"a": {"type": ["string", "null"]}, "b": 3},
            "bad": {1, 2},
        }
    )
    assert outline == (
        '{\n  "type": "object",\n  "required": [\'a\', \'b\'],\n  "properties": {\n'
        '    "a": {"type": [\'string\', \'null\']},\n    "b": {"type": any},\n  }\n}'
    )
    wide = {"properties": {f"p{i}": {"type": "string"} for i in range(31)}, "required": []}
    lines = schema_dict_to_prompt_text(wide, max_len=10).split("\n")
    assert len([line for line in lines if line.startswith('    "p')]) == 30
    assert lines[-3] == '    "...": "(+1 more)"' and "required" not in "".join(lines)
    del wide["properties"]["p30"]
    assert "more)" not in schema_dict_to_prompt_text(wide, max_len=10)


@pytest.mark.parametrize(
    "value, expected",
    [
        ("  2024-03-05 anything after ", "2024-03-05 anything after"),
        ("20240305T141516", "2024-03-05T14:15:16"),
        ("20240305T14:15:16", "2024-03-05T14:15:16"),
        ("2024-3-5   4:05:06", "2024-03-05T04:05:06"),
        ("2024-02-30 10:00:00", "2024-02-30 10:00:00"),  # the date prefix alone decides
        ("2024-2-30 10:00:00", "2024-2-30 10:00:00"),  # impossible date: no format matches
        ("yesterday", "yesterday"),
        (["2024-03-05"], None),
        (None, None),
        (float("nan"), None),
        (1e300, None),
        (datetime(2024, 3, 5, 1, 2, 3), "2024-03-05T01:02:03"),
        (datetime(2024, 3, 5, 1, 2, 3, 7, tzinfo=timezone(timedelta(hours=9))), "2024-03-05T01:02:03.000007+09:00"),
    ],
)
def test_to_iso(value, expected):
    assert _to_iso(value) == expected


def test_to_iso_epoch_is_local_time():
    assert _to_iso(0) == datetime.fromtimestamp(0).isoformat()


def test_shorten_and_get_any():
    assert _shorten(" \t two \n\n words\t") == "two words"
    assert _shorten(123) == "123" and _shorten(None) is None
    assert _shorten("abcdef", max_len=4) == "abc…"
    assert _get_any({"a": None, "b": "", "c": 1}, ["a", "b", "c"]) == ""
    assert _get_any({}, ["a"], default=0) == 0


# ------------------------------------------------------------------------- selector


@pytest.mark.parametrize(
    "tx_id, expected",
    [
        ("0", "newest"),
        ("2", "oldest"),
        (" 1 ", "middle"),
        (1, "middle"),
        (True, "middle"),
        (1.9, "middle"),
        ("3", None),
        ("-1", None),
        (-1, None),
        ("1.5", None),
        ("one", None),
        (None, None),
        (object(), None),
    ],
)
def test_get_tx_by_id(tx_id, expected):
    history = ["newest", "middle", "oldest"]
    assert _get_tx_by_id(history, tx_id) == expected


def test_safe_int():
    assert [_safe_int(v) for v in (None, 7, " 7 ", 7.9, -7.9, False, "7.0", float("inf"))] == [
        None,
        7,
        7,
        7,
        -7,
        0,
        None,
        None,
    ]


def test_user_requests():
    all_false = dict.fromkeys(
        [
            "render_plot",
            "render_table",
            "render_code",
            "render_args",
            "explain",
            "save",
            "explain_more_detail",
            "rerun_with_changes",
        ],
        False,
    )
    assert _normalize_user_request(None) == all_false == _normalize_user_request({})
    got = _normalize_user_request({"save": 1, "render_plot": "yes", "ninth": True})
    assert list(got) == list(all_false) and got == {**all_false, "save": True, "render_plot": True}
    with pytest.raises(AttributeError):
        _normalize_user_request(["render_plot"])

    with_result = _default_user_request_for_reuse({"plot_result": None})
    assert list(with_result) == [
        "render_plot",
        "render_table",
        "render_code",
        "render_args",
        "explain",
        "explain_more_detail",
        "save",
        "rerun_with_changes",
    ]
    assert [k for k, v in with_result.items() if v] == ["render_plot", "render_args"]
    assert not any(_default_user_request_for_reuse({"query": "q"}).values())


def selector_answer(tx_id="0", need=False, warning="", **user_request):
    req = dict.fromkeys(
        [
            "rerun_with_changes",
            "render_plot",
            "render_table",
            "render_code",
            "render_args",
            "explain",
            "explain_more_detail",
            "save",
        ],
        False,
    )
    req.update(user_request)
    out = {"user_request": req, "selected_tx_id": tx_id, "confidence": 0.8, "need_new_compute": need}
    if warning is not None:
        out["user_warning"] = warning
    return out


def _drop(key):
    def change(answer):
        del answer["user_request"][key]

    return change


@pytest.mark.parametrize(
    "change",
    [
        _drop("save"),
        lambda a: a["user_request"].update(ninth=True),
        lambda a: a.update(selected_tx_id=1),
        lambda a: a.update(confidence=1.01),
        lambda a: a.update(extra="x"),
        lambda a: a.pop("user_request"),
    ],
)
def test_selector_schema_refuses(change):
    answer = selector_answer()
    jsonschema.validate(answer, P.PREV_TX_SELECTION_SCHEMA_DICT)
    change(answer)
    with pytest.raises(jsonschema.ValidationError):
        jsonschema.validate(answer, P.PREV_TX_SELECTION_SCHEMA_DICT)


def test_patch_schema():
    patch = {
        "needs_rerun": True,
        "gene_patch": {"add": [], "remove": [], "replace_all": None},
        "pathway_request": {"requested": False, "pathway_phrase": None, "replace_existing_target_genes": False},
        "param_patch": {"set": {"any": {"x": 1}}, "unset": []},
        "notes": "",
    }
    jsonschema.validate(patch, P.PATCH_SCHEMA)
    assert json.dumps(P.PATCH_SCHEMA).startswith('{"type": "object", "properties": {"needs_rerun"')
    for path in (("gene_patch",), ("pathway_request",), ("param_patch",), ()):
        broken = copy.deepcopy(patch)
        target = broken
        for key in path:
            target = target[key]
        target["extra"] = 1
        with pytest.raises(jsonschema.ValidationError):
            jsonschema.validate(broken, P.PATCH_SCHEMA)


# ------------------------------------------------------------------ re-run with changes


def patch_answer(
    needs=True, add=(), remove=(), replace_all=None, pathway=None, replace_existing=False, set_=None, unset=()
):
    return {
        "needs_rerun": needs,
        "gene_patch": {"add": list(add), "remove": list(remove), "replace_all": replace_all},
        "pathway_request": {
            "requested": pathway is not None,
            "pathway_phrase": pathway,
            "replace_existing_target_genes": replace_existing,
        },
        "param_patch": {"set": set_ or {}, "unset": list(unset)},
        "notes": "n",
    }


PATHWAY_DB = {"Checkpoint": ["GAPDH\n", "CD4"]}


def base_record(genes=("GAPDH", "CD3E"), query="기존 요청: 유전자 발현"):
    return {
        "query": query,
        "router_res": {"selected_tool": "plot_demo", "flags": {"plot": True}},
        "plot_func": "plot_demo",
        "plot_params": {"target_genes": list(genes), "cell": "T"},
        "plot_result": {"img_base64": "png"},
    }


def resolver(name="Checkpoint"):
    return {
        "kind": "pathway_resolver",
        "query_raw": "q",
        "selected_pathway": name,
        "confidence": 1,
        "needs_clarification": False,
        "clarifying_question": "",
    }


def rerun_assistant(*replies):
    return Assistant(
        *replies,
        tools={"plot_demo": Tool({"img_base64": "new"})},
        defaults=copy.deepcopy(DEMO_DEFAULTS),
        config_map=DEMO_CONFIG,
        pathways=PATHWAY_DB,
    )


@pytest.mark.parametrize(
    "base, patch, expected",
    [
        (["GAPDH", "CD3E"], patch_answer(add=["CD4", "GAPDH"], remove=["CD3E"]), ["GAPDH", "CD4"]),
        (["GAPDH", "CD3E"], patch_answer(pathway="checkpoint"), ["GAPDH", "CD3E", "CD4"]),
        (["GAPDH", "CD3E"], patch_answer(pathway="checkpoint", replace_existing=True), ["CD4", "GAPDH"]),
        (["GAPDH", "CD3E"], patch_answer(replace_all=[]), []),
        (["GAPDH", "CD3E"], patch_answer(pathway="checkpoint", replace_all=["MYC"]), ["MYC"]),
        (["GAPDH", "CD3E"], patch_answer(add=["X"], set_={"target_genes": ["CD4"]}), ["CD4"]),
        (["GAPDH"], patch_answer(remove=["GAPDH"]), "planner"),
        ([], patch_answer(), "planner"),
        (["GAPDH", "CD3E"], patch_answer(add=["CD4"], unset=["target_genes"]), "planner"),
    ],
)
def test_rerun_gene_algebra(registries, base, patch, expected):
    replies = [(patch, 10)]
    if patch["pathway_request"]["requested"]:
        replies.append((resolver(), 10))
    replies.append(({"target_genes": ["PLANNED"]}, 10))
    a = rerun_assistant(*replies)
    out = a.rerun_with_changes_flow(base_tx_full=base_record(base), new_user_query="change genes")
    assert out["final_args"]["target_genes"] == (["PLANNED"] if expected == "planner" else expected)
    assert list(out) == ["needs_rerun", "selected_tool", "final_args", "exec_args", "patch"]
    assert out["needs_rerun"] is True and out["exec_args"]["style"] == StyleCfg()


def test_rerun_planner_inputs(registries):
    a = rerun_assistant(
        (patch_answer(pathway="immune {checkpoint}", set_={"cell": "B"}), 1), (resolver(), 1), ({"cell": "NK"}, 1)
    )
    base = base_record()
    before = copy.deepcopy(base)
    out = a.rerun_with_changes_flow(base_tx_full=base, new_user_query="add checkpoint genes, B cells")
    patch_call, resolver_call, planner_call = a.calls
    assert patch_call["schema"] is P.PATCH_SCHEMA and patch_call["system_message"] is P.PATCH_PROMPT
    payload = json.loads(patch_call["user_query"])
    assert list(payload) == ["base_router", "base_user_query", "new_user_query", "selected_tool", "base_plot_params"]
    assert '"base_user_query": "기존 요청: 유전자 발현"' in patch_call["user_query"]
    assert resolver_call["user_query"] == "add checkpoint genes, B cells"
    assert planner_call["user_query"] == (
        "BASE_REQUEST (baseline context, keep unless explicitly changed):\n기존 요청: 유전자 발현"
        "\n\nCHANGE_REQUEST (apply modifications to the base):\nadd checkpoint genes, B cells\n"
    )
    assert '"immune {checkpoint}"' in planner_call["data_context"]
    assert "\n  ['CD4', 'GAPDH']\n" in planner_call["data_context"]
    assert out["final_args"]["cell"] == "B" and out["final_args"]["target_genes"] == ["GAPDH", "CD3E", "CD4"]
    assert base == before


def test_rerun_not_needed_returns_base_arguments(registries):
    a = rerun_assistant((patch_answer(needs=False), 1))
    base = base_record()
    out = a.rerun_with_changes_flow(base_tx_full=base, new_user_query="show it again")
    assert list(out) == ["needs_rerun", "selected_tool", "final_args", "patch"]
    assert out["final_args"] is base["plot_params"] and len(a.calls) == 1

    a = rerun_assistant((patch_answer(needs=False), 1))
    assert a.rerun_with_changes_flow(base_tx_full={"query": "q"}, new_user_query="x")["final_args"] == {}


def test_rerun_without_base_router_fails_in_planner(registries, capsys):
    a = rerun_assistant((patch_answer(), 1))
    with pytest.raises(RuntimeError, match="Failed to construct parameters for none"):
        a.rerun_with_changes_flow(base_tx_full={"query": "q"}, new_user_query="x")
    payload = json.loads(a.calls[0]["user_query"])
    assert payload["base_router"] == {} and payload["selected_tool"] == "none" and payload["base_plot_params"] == {}
    with pytest.raises(TypeError, match="new_user_query"):
        a.rerun_with_changes_flow(base_tx_full={}, new_user_query=None)


def test_patch_payload_replaces_empty_values():
    text = _build_patch_payload(base_router=None, base_user_query=None, new_user_query="새 요청", selected_tool="")
    assert text == (
        '{\n  "base_router": {},\n  "base_user_query": "",\n  "new_user_query": "새 요청",\n'
        '  "selected_tool": "none",\n  "base_plot_params": {}\n}'
    )


# -------------------------------------------------------------------- recurrent flow

ROUTER = {
    "flags": {"plot": True, "table_summary": False, "explain_data": True, "recurrent_query": True},
    "selected_tool": "plot_demo",
    "target_celltype": "T",
}


def recurrent(*replies, history=None):
    history = [base_record(query=f"old {i}") for i in range(3)] if history is None else history
    a = Assistant(
        *replies,
        tools={"plot_demo": Tool({"img_base64": "new", "data": "d", "warnings": ["a", "", "b"]})},
        defaults=copy.deepcopy(DEMO_DEFAULTS),
        config_map=DEMO_CONFIG,
        history=history,
    )
    res = {"query": "same plot but add CD4", "router_res": copy.deepcopy(ROUTER)}
    return a, res


@pytest.fixture
def warnings_shown(monkeypatch):
    shown = []
    monkeypatch.setattr(
        lumora_supp, "show_user_warning_big", lambda text, use_html=False: shown.append((text, use_html))
    )
    return shown


def test_router_only_path(capsys, monkeypatch):
    a, res = recurrent()
    a.valid_target = False
    shown = []
    monkeypatch.setattr(reuse, "display", shown.append)
    for select_only in (False, True):
        flow = a.processing_recurrent_request(ROUTER, res, total_usage=9, verbose=True, select_tx_only=select_only)
        assert list(flow) == ["error", "res", "total_usage", "selected_tx_id", "user_req"]
        assert flow["res"] is res and flow["total_usage"] == 9 and flow["selected_tx_id"] == 0
        assert flow["user_req"] == {
            "rerun_with_changes": False,
            "render_plot": True,
            "render_table": False,
            "render_code": False,
            "render_args": False,
            "explain": True,
            "explain_more_detail": False,
            "save": False,
        }
    assert not a.calls and capsys.readouterr().out == "" and shown[0] == flow["user_req"]


@pytest.mark.parametrize("tx_id, expected_id", [(None, None), ("7", 7), ("latest", None)])
def test_selector_finds_nothing(warnings_shown, tx_id, expected_id):
    a, res = recurrent((selector_answer(tx_id, warning="<b>어떤 플롯</b>인지 알려주세요."), 50))
    before = copy.deepcopy(res)
    flow = a.processing_recurrent_request(ROUTER, res, total_usage=1)
    assert list(flow) == ["error", "error_message", "res", "selected_tx_id", "user_req", "total_usage"]
    assert flow["error"] is True and flow["error_message"] == "<b>어떤 플롯</b>인지 알려주세요."
    assert flow["selected_tx_id"] == expected_id and flow["user_req"] is None and flow["total_usage"] == 51
    assert warnings_shown == [("<b>어떤 플롯</b>인지 알려주세요.", True)] and res == before


def test_selector_warning_is_escaped_in_the_notebook(monkeypatch):
    shown = []
    monkeypatch.setattr("IPython.display.display", shown.append)
    a, res = recurrent((selector_answer(None, warning="<script>x</script>"), 1))
    a.processing_recurrent_request(ROUTER, res)
    assert "&lt;script&gt;" in shown[0].data and "<script>" not in shown[0].data


def test_selector_call_and_select_only(capsys):
    history = [base_record(query=f"old {i}") for i in range(12)]
    a, res = recurrent((selector_answer("1"), 50), history=history)
    flow = a.processing_recurrent_request(ROUTER, res, total_usage=1, select_tx_only=True)
    assert flow == {"error": False, "res": res, "selected_tx_id": 1, "user_req": None, "total_usage": 51}
    assert "plot_result" not in res
    (call,) = a.calls
    assert call["schema"] is P.PREV_TX_SELECTION_SCHEMA_DICT and call["data_context"] == a.data_context
    assert call["system_message"].endswith(
        "JSON Schema:\n" + json.dumps(P.PREV_TX_SELECTION_SCHEMA_DICT, indent=2, ensure_ascii=False) + "\n"
    )
    payload = json.loads(call["user_query"])
    assert payload["current_router"] == ROUTER and len(payload["candidates"]) == 10
    assert re.fullmatch(r"✅ Looking up previous requests \.\. done \(\d+\.\d\d, 50\)\n", capsys.readouterr().out)


@pytest.mark.parametrize(
    "need, rerun, user_request, expected",
    [
        (True, False, None, {"render_plot": True}),
        (False, True, None, {"render_plot": True, "rerun_with_changes": True}),
        (True, True, "empty", {"render_plot": True, "render_args": True}),
    ],
)
def test_no_rerun_unless_both_ask(need, rerun, user_request, expected):
    answer = selector_answer("2", need=need, render_plot=True, rerun_with_changes=rerun)
    if user_request == "empty":
        answer["user_request"] = {}
    a, res = recurrent((answer, 5))
    flow = a.processing_recurrent_request(ROUTER, res)
    assert flow["error"] is False and flow["selected_tx_id"] == 2 and flow["total_usage"] == 5
    assert {k for k, v in flow["user_req"].items() if v} == set(expected)
    assert len(a.calls) == 1 and "plot_result" not in res


def test_rerun_path_updates_record(registries, capsys):
    a, res = recurrent(
        (selector_answer("1", need=True, rerun_with_changes=True), 50),
        (patch_answer(add=["CD4"]), 1000),
        ({"cell": "B"}, 1000),
    )
    flow = a.processing_recurrent_request(ROUTER, res, total_usage=2)
    assert list(flow) == ["error", "res", "selected_tx_id", "user_req", "total_usage"]
    assert flow["error"] is False and flow["res"] is res and flow["total_usage"] == 52
    assert list(res) == ["query", "router_res", "plot_func", "plot_params", "plot_result", "plot_code"]
    assert res["query"] == "old 1" and res["router_res"] == ROUTER
    assert res["plot_params"]["target_genes"] == ["GAPDH", "CD3E", "CD4"]
    assert res["plot_result"] == {"data": "d", "img_base64": "new", "warning_message": "a\nb"}
    assert registries[0][1]["show"] is True
    assert a.Tool_funcs["plot_demo"].calls[0]["show"] is False
    out = capsys.readouterr().out
    assert "🔁 RERUN: plot_demo\n🛠️ Generating plots .. done (" in out
    assert out.endswith("⚠️ WARNING: a\n⚠️ WARNING: b\n")


@pytest.mark.parametrize(
    "result, message",
    [
        ({"error_message": "no cells"}, "no cells in plot_demo"),
        ("bad targets", "bad targets in plot_demo"),
        (None, "Returned None from plot_demo"),
    ],
)
def test_rerun_tool_failures(registries, result, message):
    a, res = recurrent((selector_answer("0", need=True, rerun_with_changes=True), 5), (patch_answer(), 1), ({}, 1))
    a.Tool_funcs["plot_demo"] = Tool(result)
    before = copy.deepcopy(res)
    flow = a.processing_recurrent_request(ROUTER, res)
    assert flow["error"] is True and flow["error_message"] == message and res == before
    assert flow["selected_tx_id"] == 0 and flow["user_req"]["rerun_with_changes"] is True


def test_rerun_not_needed_and_raising_tool(registries, capsys):
    a, res = recurrent((selector_answer("0", need=True, rerun_with_changes=True), 5), (patch_answer(needs=False), 1))
    flow = a.processing_recurrent_request(ROUTER, res)
    assert flow["error"] is False and "plot_result" not in res and flow["total_usage"] == 5

    a, res = recurrent((selector_answer("0", need=True, rerun_with_changes=True), 5), (patch_answer(), 1), ({}, 1))
    a.Tool_funcs["plot_demo"] = Tool(raises=ValueError("boom"))
    capsys.readouterr()
    with pytest.raises(ValueError, match="boom"):
        a.processing_recurrent_request(ROUTER, res)
    assert capsys.readouterr().out.endswith("🛠️ Generating plots .. failed\n")


def test_rerun_of_a_rerun_keeps_the_tool_that_computed_the_entry(registries):
    # After a re-run the entry holds the change request's router result, which may name another tool.
    base = base_record()
    base["router_res"]["selected_tool"] = "plot_plain"
    a = rerun_assistant((patch_answer(add=["CD4"]), 1), ({}, 1))
    out = a.rerun_with_changes_flow(base_tx_full=base, new_user_query="again, with CD4")
    assert out["selected_tool"] == "plot_demo"
    patch_call, planner_call = a.calls
    assert json.loads(patch_call["user_query"])["selected_tool"] == "plot_demo"
    assert "def plot_demo(" in planner_call["system_message"]


@pytest.mark.parametrize(
    "changes, applied, refused",
    [
        ({"cell": ["B"]}, {}, ["'cell' was not applied: ['B'] is not of type 'string'"]),
        ({"style": {"colour": "blue"}}, {}, ["'style.colour' was not applied: StyleCfg has no such field"]),
        ({"style": "big"}, {}, ["'style' was not applied: expects a map of StyleCfg fields"]),
        ({"bogus": 1}, {}, ["'bogus' was not applied: plot_demo has no such parameter"]),
        (
            {"cell": "B", "style": {"size": 9, "shade": 1}, "group": {"by": "sample"}},
            {"cell": "B", "group": {"by": "sample", "order": []}},
            ["'style.shade'"],
        ),
    ],
)
def test_rerun_parameter_changes_are_checked_and_only_applied_ones_shown(registries, capsys, changes, applied, refused):
    a = rerun_assistant((patch_answer(set_=changes), 1), ({"cell": "NK"}, 1))
    out = a.rerun_with_changes_flow(base_tx_full=base_record(), new_user_query="change it")
    expected = {**DEMO_DEFAULTS["plot_demo"], "cell": "NK", "target_genes": ["GAPDH", "CD3E"], **applied}
    assert out["final_args"] == expected
    assert out["exec_args"]["style"] == StyleCfg() and "bogus" not in out["exec_args"]
    warnings = [line for line in capsys.readouterr().out.splitlines() if line.startswith("⚠️ WARNING: ")]
    assert len(warnings) == len(refused)
    assert all(part in line for part, line in zip(refused, warnings, strict=False))


def test_rerun_planner_naming_the_dataset_parameter_runs_the_tool_once(registries, capsys):
    a, res = recurrent(
        (selector_answer("0", need=True, rerun_with_changes=True), 5),
        (patch_answer(set_={"adata": "x"}), 1),
        ({"adata_t": "adata_t", "cell": "B"}, 1),
    )
    flow = a.processing_recurrent_request(ROUTER, res)
    assert flow["error"] is False and a.Tool_funcs["plot_demo"].calls[0]["cell"] == "B"
    assert not {"adata", "adata_t"} & set(res["plot_params"])
