"""The initial request flow, the argument planner, the pathway resolver and the argument plumbing."""

from __future__ import annotations

import copy
import functools
import inspect
import re
from dataclasses import dataclass, field
from types import SimpleNamespace
from typing import Any

import jsonschema
import pytest

from lumora import lumora_supp, toolhub
from lumora.lumora_hist import transaction_history
from lumora.lumora_main import flow_prompts as P
from lumora.lumora_main import flows, reuse
from lumora.lumora_main.flows import (
    PlannerFailed,
    _asdict_safe,
    _coerce_tool_configs,
    _deep_merge,
    _drop_nones,
    _fill_template,
    _filter_kwargs_for_fn,
    _materialize_tool_args,
    pick_keys,
)
from lumora.lumora_main.gateway import ModelReplyError

# --------------------------------------------------------------------------- harness


@dataclass
class Answer:
    """Shaped like the gateway's ``LLMResult``."""

    content: Any
    usage: dict
    raw: Any = None
    provider: str = "fake"
    model: str = "fake-model"


def usage(total):
    return {"input_tokens": total // 2, "output_tokens": total - total // 2, "total_tokens": total}


class Script:
    """Stands in for ``_json_enforced_call``: answers in order, records every call."""

    def __init__(self, replies):
        self.replies = list(replies)
        self.calls = []

    def __call__(self, user_query, *, schema, system_message="", data_context="", max_retries=2):
        self.calls.append(
            {
                "user_query": user_query,
                "schema": schema,
                "system_message": system_message,
                "data_context": data_context,
                "max_retries": max_retries,
            }
        )
        reply = self.replies.pop(0)
        if isinstance(reply, BaseException):
            raise reply
        content, tokens = reply
        return Answer(copy.deepcopy(content), usage(tokens), raw={"attempts": 1})


class Assistant:
    """The attributes and methods the flows use of the assistant, and nothing else."""

    generate_parameters = flows.generate_parameters
    gene_selection_from_pathway_db = flows.gene_selection_from_pathway_db
    processing_initial_request = flows.processing_initial_request
    rerun_with_changes_flow = reuse.rerun_with_changes_flow
    processing_recurrent_request = reuse.processing_recurrent_request

    def __init__(self, *replies, tools=None, defaults=None, config_map=None, pathways=None, history=()):
        self._json_enforced_call = Script(replies)
        self.data_context = "[DATA CONTEXT] demo"
        self.max_retries = 1
        self.Tool_funcs = tools if tools is not None else {}
        self.Tool_defaults = defaults if defaults is not None else {}
        self.Tool_config_map = config_map if config_map is not None else {}
        uns = {} if pathways is None else {"Pathways_DB": pathways}
        self.adata = SimpleNamespace(uns=uns)
        self.t_hist = transaction_history(max_buf_len=40)
        for record in reversed(list(history)):
            self.t_hist.add(record)
        self.valid_target = True

    def check_router_res_validity(self, router_res):
        return self.valid_target

    @property
    def calls(self):
        return self._json_enforced_call.calls


@dataclass
class StyleCfg:
    color: str = "red"
    size: int = 3


@dataclass
class GroupCfg:
    by: str = "condition"
    order: list = field(default_factory=list)


class Tool:
    """A registered tool that records how it was called and answers with ``result``."""

    def __init__(self, result=None, raises=None):
        self.result = result
        self.raises = raises
        self.calls = []

    def __call__(self, adata_t, *, target_genes=(), cell="T", style=None, group=None, show=True):
        self.calls.append(
            {"adata": adata_t, "target_genes": target_genes, "cell": cell, "style": style, "group": group, "show": show}
        )
        if self.raises is not None:
            raise self.raises
        return copy.deepcopy(self.result) if not callable(self.result) else self.result()


DEMO_CONFIG = {"plot_demo": {"style": StyleCfg, "group": GroupCfg}}
DEMO_DEFAULTS = {
    "plot_demo": {
        "target_genes": (),
        "cell": "T",
        "style": {"color": "red", "size": 3},
        "group": {"by": "condition", "order": []},
        "show": True,
    }
}
DEMO_SCHEMA = {"type": "object", "properties": {"cell": {"type": "string"}}}
IMG_RESULT = {"img_base64": "iVBOR", "data": "demo", "warnings": [], "meta": {"n": 1}, "table_summaries": {"t": 1}}


@pytest.fixture
def registries(monkeypatch):
    """Registers ``plot_demo`` (with records) and ``plot_plain`` (without) in the tool registries."""
    monkeypatch.setattr(
        toolhub,
        "FUNC_ARGS_SCHEMA_REGISTRY",
        {"plot_demo": DEMO_SCHEMA, "plot_plain": DEMO_SCHEMA, "plot_noschema": None},
        raising=False,
    )
    monkeypatch.setattr(
        toolhub,
        "FUNCTION_DEF_REGISTRY",
        {
            "plot_demo": "def plot_demo(adata, *, cell='T'): {...}",
            "plot_plain": "def plot_plain()",
            "plot_noschema": "def plot_noschema()",
        },
        raising=False,
    )
    monkeypatch.setattr(
        toolhub, "Config_Name_to_Class_map", {"plot_demo": {"StyleCfg": StyleCfg, "GroupCfg": GroupCfg}}, raising=False
    )
    code_calls = []

    def fake_builder(tool_name, kwargs, **kw):
        code_calls.append((tool_name, dict(kwargs), kw))
        return f"result = {tool_name}(adata_t)"

    monkeypatch.setattr(lumora_supp, "build_repro_code_snippet_clean", fake_builder)
    return code_calls


def demo_assistant(*replies, result=IMG_RESULT, raises=None, pathways=None):
    tool = Tool(result, raises)
    a = Assistant(
        *replies,
        tools={"plot_demo": tool, "plot_plain": Tool(result)},
        defaults=copy.deepcopy(DEMO_DEFAULTS),
        config_map=DEMO_CONFIG,
        pathways=pathways,
    )
    return a, tool


def router(tool="plot_demo", plot=True, table=False, pathway=None):
    flags = {"plot": plot, "table_summary": table, "specific_pathway": pathway is not None}
    spec = {"flags": flags, "selected_tool": tool}
    if pathway is not None:
        spec["pathway_phrase"] = pathway
    return spec


# ----------------------------------------------------------------------- deep merge


@pytest.mark.parametrize(
    "defaults, patch, expected",
    [
        (
            {"a": 1, "b": {"x": 1, "y": 2}},
            {"b": {"y": 3, "z": None}, "c": [1]},
            {"a": 1, "b": {"x": 1, "y": 3}, "c": [1]},
        ),
        ({"a": 1}, {"a": None}, {"a": 1}),
        ({}, {"a": None}, {}),
        (None, None, {}),
        ({"target_genes": ["GAPDH", "CD3E"]}, {"target_genes": ["CD4"]}, {"target_genes": ["CD4"]}),
        ({"a": 1}, {"a": {"x": 1}}, {"a": {"x": 1}}),
        ({"a": {"x": 1}}, {"a": 5}, {"a": 5}),
        ({"a": 1, "b": 2}, {"a": 3, "c": 4}, {"a": 3, "b": 2, "c": 4}),
    ],
)
def test_deep_merge_cases_leave_inputs_untouched(defaults, patch, expected):
    before = copy.deepcopy((defaults, patch))
    merged = _deep_merge(defaults, patch)
    assert merged == expected
    assert list(merged) == list(expected)  # replaced keys keep their place, new keys go last
    assert (defaults, patch) == before


def test_deep_merge_shares_untouched_values_and_checks_types():
    untouched = {"k": [1]}
    defaults = {"keep": untouched, "merge": {"x": 1}}
    merged = _deep_merge(defaults, {"merge": {"x": 2}})
    assert merged["keep"] is untouched
    assert merged["merge"] is not defaults["merge"]
    with pytest.raises(TypeError, match="patch"):
        _deep_merge({}, [("a", 1)])


# ------------------------------------------------------- coercion and materialisation


def test_coerce_builds_records_and_drops_unusable_values():
    style = StyleCfg(color="blue")
    args = {"style": {"color": "green"}, "group": "auto", "cell": "T"}
    out = _coerce_tool_configs("plot_demo", args, DEMO_CONFIG)
    assert out == {"style": StyleCfg(color="green"), "cell": "T"}
    assert args["style"] == {"color": "green"}  # the input map is not changed

    for dropped in (None, "auto", ["x"], 3):
        assert "group" not in _coerce_tool_configs("plot_demo", {"group": dropped}, DEMO_CONFIG)
    kept = _coerce_tool_configs("plot_demo", {"style": style, "group": GroupCfg()}, DEMO_CONFIG)
    assert kept["style"] is style

    args = {"style": {"color": "x"}}
    assert _coerce_tool_configs("plot_unknown", args, DEMO_CONFIG) == args
    with pytest.raises(TypeError, match="shade"):
        _coerce_tool_configs("plot_demo", {"style": {"shade": 1}}, DEMO_CONFIG)


def test_materialize_completes_partial_records_from_defaults():
    ai_args = {"style": {"size": 9, "color": None}, "cell": "B"}
    full, exec_args = _materialize_tool_args("plot_demo", ai_args, DEMO_DEFAULTS, DEMO_CONFIG)
    assert full["style"] == {"color": "red", "size": 9}
    assert full["cell"] == "B" and full["show"] is True
    assert exec_args["style"] == StyleCfg(color="red", size=9)
    assert exec_args["group"] == GroupCfg()
    assert DEMO_DEFAULTS["plot_demo"]["style"] == {"color": "red", "size": 3}

    assert _materialize_tool_args("plot_other", None, DEMO_DEFAULTS, DEMO_CONFIG) == ({}, {})
    with pytest.raises(TypeError, match="ai_args"):
        _materialize_tool_args("plot_demo", "cell=B", DEMO_DEFAULTS, DEMO_CONFIG)
    with pytest.raises(TypeError, match="unexpected keyword"):
        _materialize_tool_args("plot_demo", {"group": {"colour": 1}}, DEMO_DEFAULTS, DEMO_CONFIG)


# --------------------------------------------------------------------- keyword filter


class NoSignature:
    @property
    def __signature__(self):
        raise ValueError("no signature found")

    def __call__(self, *args, **kwargs):
        pass


def test_filter_by_signature_ignores_catch_all():
    def tool(adata, a, b):
        pass

    def open_tool(adata, a, **kwargs):
        pass

    assert _filter_kwargs_for_fn(tool, {"a": 1, "c": 3}) == {"a": 1}
    assert _filter_kwargs_for_fn(open_tool, {"a": 1, "c": 3, "kwargs": 4}) == {"a": 1, "kwargs": 4}


@pytest.mark.parametrize(
    "tool_name, table, expected",
    [
        ("t", {"plot_cfg": object}, {"plot_cfg": "p"}),
        ("t", {"plot_cfg": object, "__allowed_kwargs__": ["celltype"]}, {"plot_cfg": "p", "celltype": "T"}),
        ("t", {}, {"plot_cfg": "p", "celltype": "T"}),
        (None, {"plot_cfg": object}, {"plot_cfg": "p", "celltype": "T"}),
    ],
)
def test_filter_fallback_when_signature_unreadable(tool_name, table, expected):
    kwargs = {"plot_cfg": "p", "celltype": "T"}
    out = _filter_kwargs_for_fn(NoSignature(), kwargs, tool_name=tool_name, Tool_config_map={"t": table})
    assert out == expected and out is not kwargs


def test_pick_keys_drop_nones_asdict():
    src = {"warnings": ["w"], "img_base64": "i", "data": "d"}
    picked = pick_keys(src, ["data", "img_base64", "table_summaries"])
    assert list(picked.items()) == [("data", "d"), ("img_base64", "i")]
    assert _drop_nones({"a": None, "b": [None, {"c": None}]}) == {"b": [None, {}]}
    assert _asdict_safe(StyleCfg()) == {"color": "red", "size": 3}
    assert _asdict_safe("x") == "x"


def test_fill_template_replaces_only_named_fields_once():
    text = _fill_template("a {x} b {y} c {z}", x="{y}", y="{not a field}")
    assert text == "a {y} b {not a field} c {z}"


# -------------------------------------------------------------------------- prompts


@pytest.mark.parametrize(
    "name, length, placeholders",
    [
        ("FUNC_ARGS_FETCH_PROMPT", 2607, ["function_definition"]),
        ("PATHWAY_RESOLVER_PROMPT_MIN", 684, ["user_phrase", "candidate_pathways_json"]),
        ("EXTRA_CONTEXT_FOR_TARGET_GENES", 357, ["pathway_phrase", "selected_pathway", "selected_genes"]),
        ("PREV_TX_SELECTION_PROMPT", 5180, ["schema_text"]),
        ("PATCH_PROMPT", 907, []),
    ],
)
def test_prompt_texts(name, length, placeholders):
    text = getattr(P, name)
    assert len(text) == length
    assert re.findall(r"\{([^{}]*)\}", text) == placeholders
    assert text.count("{") == text.count("}") == len(placeholders)
    if name == "PATHWAY_RESOLVER_PROMPT_MIN":
        assert text.startswith("You are a strict Pathway Name Resolver.") and text == text.strip()
    else:
        assert text.startswith("\n") and text.endswith("\n")


def test_prompt_markers():
    assert P.FUNC_ARGS_FETCH_PROMPT.startswith("\nYou are the LUMORA Strategic Action Planner.\n")
    for marker in (
        "[FUNCTIONAL SPECIFICATION]\n{function_definition}",
        "[GLOBAL RULES — STRICT]",
        "[TARGET MATCHING]",
        "[GENE SYMBOL RULE — CRITICAL — SPECIES ENFORCED]",
        "[CANONICAL DEFAULT — USE WHEN ASKED]",
        "[TOOL-SPECIFIC]",
        "[FINAL CHECK]",
    ):
        assert marker in P.FUNC_ARGS_FETCH_PROMPT
    assert P.PATHWAY_RESOLVER_PROMPT_MIN.endswith("candidate_pathways (allowed list):\n{candidate_pathways_json}")
    lines = P.EXTRA_CONTEXT_FOR_TARGET_GENES.split("\n")
    assert lines[1] == "[RESOLVED_PATHWAY_CONTEXT]" and lines[6] == "  {selected_genes}" and len(lines) == 9
    assert P.PATCH_PROMPT.startswith("\nYou are LUMORA Rerun Patch Extractor.\n")
    sep = "=" * 32
    for heading in (
        "ID RULE (CRITICAL)",
        "MATCHING RULES (SOFT MATCH ONLY)",
        "OUTPUT RULES",
        "REFERENCE_PLOT_TYPE GATE (CONDITIONAL)",
        "TIE-BREAK RULE (RECENCY)",
    ):
        assert f"{sep}\n{heading}\n{sep}" in P.PREV_TX_SELECTION_PROMPT
    assert P.PREV_TX_SELECTION_PROMPT.endswith("JSON Schema:\n{schema_text}\n")


def test_pathway_resolver_schema():
    schema = P.PATHWAY_RESOLVER_SCHEMA_MIN
    assert list(schema) == ["type", "properties", "required"]
    assert schema["required"] == list(schema["properties"])
    good = {
        "kind": "pathway_resolver",
        "query_raw": "q",
        "selected_pathway": "p",
        "confidence": 1,
        "needs_clarification": False,
        "clarifying_question": "",
    }
    jsonschema.validate(good, schema)
    with pytest.raises(jsonschema.ValidationError):
        jsonschema.validate({**good, "confidence": 1.5}, schema)


# -------------------------------------------------------------------------- planner


def test_planner_fills_prompt_and_lays_overrides(registries, capsys):
    a, _ = demo_assistant(({"cell": "B", "target_genes": ["X", "Y"], "style": {"size": 1}}, 77))
    out = a.generate_parameters(
        "plot_demo",
        "show B",
        extra_overrides={"target_genes": ["CD4"], "style": {"color": "k"}, "new": 1, "cell": None},
    )
    assert out.content == {"cell": "B", "target_genes": ["CD4"], "style": {"size": 1, "color": "k"}, "new": 1}
    call = a.calls[0]
    assert call["schema"] is DEMO_SCHEMA and call["user_query"] == "show B" and call["max_retries"] == 1
    # the definition text holds braces of its own; it is inserted verbatim
    assert "[FUNCTIONAL SPECIFICATION]\ndef plot_demo(adata, *, cell='T'): {...}\n" in call["system_message"]
    assert call["data_context"] == a.data_context
    assert re.fullmatch(r"✅ Constructing parameters \.\. done \(\d+\.\d\d, 77\)\n", capsys.readouterr().out)


@pytest.mark.parametrize(
    "own, extra, expected",
    [
        ("D", None, "D"),
        ("D", "", "D"),
        ("D", "  ctx text \n", "D\n\nctx text\n"),
        ("", "ctx", "\n\nctx\n"),
        (None, "ctx", "\n\nctx\n"),
    ],
)
def test_planner_data_context(registries, own, extra, expected):
    a, _ = demo_assistant(({}, 1))
    a.data_context = own
    a.generate_parameters("plot_demo", "q", extra_context=extra)
    assert a.calls[0]["data_context"] == expected
    assert a.data_context == own


def test_planner_leaves_answer_when_overrides_do_not_apply(registries):
    a, _ = demo_assistant(({"cell": "B"}, 1), (["not", "a", "map"], 1))
    assert a.generate_parameters("plot_demo", "q", extra_overrides=[("cell", "C")]).content == {"cell": "B"}
    assert a.generate_parameters("plot_demo", "q", extra_overrides={"cell": "C"}).content == ["not", "a", "map"]


def test_planner_failures_print_one_line_and_return_none(registries, capsys):
    a, _ = demo_assistant(
        ModelReplyError("Failed to produce schema-valid JSON after retries."), ValueError("merge went wrong")
    )
    assert a.generate_parameters("plot_noschema", "q") is None
    assert capsys.readouterr().out == "❌ No schema for tool: plot_noschema\n"

    assert a.generate_parameters("plot_missing", "q") is None
    out = capsys.readouterr()
    assert out.out == "❌ ERROR: Could not construct the parameters of plot_missing (KeyError: 'plot_missing').\n"
    assert out.err == ""

    # A failed model call completes the status line, then says what failed.
    assert a.generate_parameters("plot_demo", "q") is None
    out = capsys.readouterr()
    assert (out.out, out.err) == (
        "✅ Constructing parameters .. failed\n❌ ERROR: Could not construct the "
        "parameters of plot_demo (the model's reply could not be read).\n",
        "",
    )
    assert a.generate_parameters("plot_demo", "q") is None
    assert capsys.readouterr().out == (
        "✅ Constructing parameters .. failed\n❌ ERROR: Could not construct the "
        "parameters of plot_demo (ValueError: merge went wrong).\n"
    )
    assert a.calls and not a._json_enforced_call.replies


# ------------------------------------------------------------------ pathway resolver

PATHWAYS = {"WNT signaling": ["GENE_B\n", "GENE_A", "GENE_A"], "Hedgehog": ["SHH"], "면역 경로": ["CD8A"]}


def resolver_answer(name, clarify=False):
    return {
        "kind": "pathway_resolver",
        "query_raw": "q",
        "selected_pathway": name,
        "confidence": 0.9,
        "needs_clarification": clarify,
        "clarifying_question": "?",
    }


def test_resolver_selects_sorted_stripped_genes(capsys):
    a = Assistant((resolver_answer("WNT signaling"), 500), pathways=PATHWAYS)
    genes, name, total = a.gene_selection_from_pathway_db("genes of wnt", "WNT {pathway}", 10)
    assert (genes, name, total) == (["GENE_A", "GENE_A", "GENE_B"], "WNT signaling", 510)
    call = a.calls[0]
    assert call["user_query"] == "genes of wnt" and call["schema"] is P.PATHWAY_RESOLVER_SCHEMA_MIN
    assert call["system_message"].endswith(
        'user_phrase:\nWNT {pathway}\n\ncandidate_pathways (allowed list):\n["WNT signaling", "Hedgehog", "면역 경로"]'
    )
    out = capsys.readouterr().out
    assert re.fullmatch(
        r"✅ Searching for gene set \.\. done \(\d+\.\d\d, 500\)\. \n🛠️ Selected PW: WNT signaling\n", out
    )


@pytest.mark.parametrize(
    "answer, warned",
    [
        (resolver_answer("Hedgehog", clarify=True), False),
        (resolver_answer("hedgehog"), True),
    ],
)
def test_resolver_gives_no_genes(answer, warned, capsys):
    a = Assistant((answer, 5), pathways=PATHWAYS)
    genes, name, _ = a.gene_selection_from_pathway_db("q", "hh")
    assert genes == [] and name == answer["selected_pathway"]
    out = capsys.readouterr().out
    assert f"🛠️ Selected PW: {name}\n" in out
    assert ("⚠️ WARNING: Pathway, hedgehog, not in the pathways list.\n" in out) is warned


def test_resolver_empty_database_and_bad_arguments(capsys):
    a = Assistant((resolver_answer("Anything"), 1), pathways={})
    assert a.gene_selection_from_pathway_db("q", "p")[0] == []
    assert a.calls[0]["system_message"].endswith("\n[]")
    capsys.readouterr()
    with pytest.raises(TypeError, match="pathway_phrase"):
        a.gene_selection_from_pathway_db("q", None)
    assert capsys.readouterr().out == ""


def test_resolver_without_database_closes_its_status_line(capsys):
    a = Assistant()
    with pytest.raises(KeyError, match="Pathways_DB"):
        a.gene_selection_from_pathway_db("q", "p")
    assert capsys.readouterr().out == "✅ Searching for gene set .. failed\n"


def test_unreadable_resolver_reply_fails_the_flow_in_one_line(registries, capsys):
    a, tool = demo_assistant(
        ModelReplyError("Failed to produce schema-valid JSON after retries.\nLast output: {"),
        pathways={"WNT": ["WNT1"]},
    )
    flow = a.processing_initial_request(router(pathway="wnt"), {"query": "q"})
    assert flow["error_message"] == (
        "The pathway could not be resolved (the model's reply could not be read) in plot_demo"
    )
    assert capsys.readouterr().out == "✅ Searching for gene set .. failed\n" and not tool.calls


# --------------------------------------------------------------------- initial flow


def test_initial_flow_success(registries, capsys):
    a, tool = demo_assistant(
        ({"cell": "B", "style": {"size": 5}}, 1234), result=dict(IMG_RESULT, warnings="low counts")
    )
    res = {"query": "show B cells"}
    flow = a.processing_initial_request(router(), res, total_usage=100.9, verbose=True)

    assert list(flow) == ["error", "res", "total_usage"]
    assert flow["error"] is False and flow["res"] is res and flow["total_usage"] == 1334
    assert list(res) == ["query", "plot_func", "plot_params", "plot_result", "plot_code"]
    assert res["plot_func"] == "plot_demo"
    assert res["plot_params"] == {
        "target_genes": (),
        "cell": "B",
        "style": {"color": "red", "size": 5},
        "group": {"by": "condition", "order": []},
        "show": True,
    }
    # the warning printed stays with the kept result
    assert list(res["plot_result"]) == ["data", "img_base64", "table_summaries", "warning_message"]
    assert res["plot_result"]["table_summaries"] == {"t": 1} and res["plot_result"]["warning_message"] == "low counts"

    (call,) = tool.calls
    assert call["adata"] is a.adata and call["show"] is False
    assert call["style"] == StyleCfg(size=5) and call["group"] == GroupCfg()

    ((tool_name, kwargs, kw),) = registries
    assert tool_name == "plot_demo" and kwargs["show"] is True and kwargs["style"] == StyleCfg(size=5)
    assert kw == {
        "adata_var_name": "adata_t",
        "result_var_name": "result",
        "assume_imported": True,
        "lumora_pkg_name": "lumora",
        "data_class_names": ["StyleCfg", "GroupCfg"],
    }
    assert res["plot_code"] == "result = plot_demo(adata_t)"

    lines = capsys.readouterr().out.splitlines()
    assert re.fullmatch(r"🛠️ Generating plots \.\. done \(\d+\.\d\d\)", lines[1])
    assert lines[2:] == ["⚠️ WARNING: low counts"]


def test_initial_flow_result_is_a_deep_copy(registries):
    shared = {"img_base64": {"a": "png"}, "data": [1]}
    a, _ = demo_assistant(({}, 1), result=lambda: shared)
    res = {"query": "q"}
    a.processing_initial_request(router(), res)
    shared["img_base64"]["a"] = "changed"
    assert res["plot_result"] == {"data": [1], "img_base64": {"a": "png"}}


def test_initial_flow_without_output_flags_does_nothing(registries, capsys):
    a, tool = demo_assistant()
    res = {"query": "q"}
    flow = a.processing_initial_request(router(plot=False, table=False), res, total_usage=7)
    assert flow == {"error": False, "res": {"query": "q"}, "total_usage": 7} and flow["res"] is res
    assert not a.calls and not tool.calls and capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "result, message",
    [
        (None, "Returned None from plot_demo"),
        # the tool's own status prefix is not stacked under the assistant's
        ("❌ERROR: targets seem wrong", "targets seem wrong in plot_demo"),
        ({"error": True, "error_message": "⚠️ WARNING: no cells"}, "no cells in plot_demo"),
        ("ERRORS in the table", "ERRORS in the table in plot_demo"),
        ({"error": False, "error_message": "no cells", "img_base64": "x"}, "no cells in plot_demo"),
    ],
)
def test_initial_flow_tool_failures(registries, capsys, result, message):
    a, _ = demo_assistant(({}, 3), result=result)
    res = {"query": "q"}
    flow = a.processing_initial_request(router(), res, total_usage=1)
    assert flow == {"error": True, "error_message": message, "res": res, "total_usage": 4}
    assert list(flow) == ["error", "error_message", "res", "total_usage"]
    assert list(res) == ["query", "plot_func", "plot_params"]
    assert re.search(r"🛠️ Generating plots \.\. done \(\d+\.\d\d\)\n$", capsys.readouterr().out)


@pytest.mark.parametrize(
    "warnings, lines",
    [
        ("only one", ["only one"]),
        (["first", "", "third"], ["first", "third"]),
        ([], []),
        ({"not": "printed"}, []),
    ],
)
def test_initial_flow_warning_lines(registries, capsys, warnings, lines):
    a, _ = demo_assistant(({}, 1), result={"img_base64": "x", "warnings": warnings})
    assert a.processing_initial_request(router(), {"query": "q"})["error"] is False
    printed = capsys.readouterr().out.splitlines()
    assert [line for line in printed if line.startswith("⚠️")] == ["⚠️ WARNING: " + w for w in lines]


def test_initial_flow_code_only_with_arguments(registries):
    a = Assistant(({}, 1), tools={"plot_plain": Tool({"img_base64": "x"})})
    res = {"query": "q"}
    assert a.processing_initial_request(router("plot_plain"), res)["error"] is False
    assert "plot_code" not in res and res["plot_params"] == {} and not registries

    a = Assistant(({"cell": "B"}, 1), tools={"plot_plain": Tool({"img_base64": "x"})})
    a.processing_initial_request(router("plot_plain"), {"query": "q"})
    assert registries[0][2]["data_class_names"] == []


def test_initial_flow_pathway_genes_reach_planner(registries):
    pathways = {"Hedgehog signaling": ["SHH\n", "GLI1"]}
    a, tool = demo_assistant(
        (resolver_answer("Hedgehog signaling"), 40), ({"target_genes": ["NOPE"]}, 2), pathways=pathways
    )
    flow = a.processing_initial_request(router(pathway="hedgehog {x}"), {"query": "q"}, total_usage=0)
    assert flow["total_usage"] == 42
    context = a.calls[1]["data_context"]
    assert '- User mentioned pathway phrase: "hedgehog {x}"' in context
    assert '"Hedgehog signaling"' in context and "\n  ['GLI1', 'SHH']\n" in context
    assert tool.calls[0]["target_genes"] == ["GLI1", "SHH"]


def test_initial_flow_pathway_without_genes_plans_plainly(registries):
    a, _ = demo_assistant((resolver_answer("Hedgehog", clarify=True), 40), ({}, 2), pathways={"Hedgehog": ["SHH"]})
    flow = a.processing_initial_request(router(pathway="hh"), {"query": "q"}, total_usage=1)
    assert flow["total_usage"] == 43
    assert a.calls[1]["data_context"] == a.data_context


@pytest.mark.parametrize(
    "failure, cause",
    [
        (ModelReplyError("no valid JSON"), "the model's reply could not be read"),
        (RuntimeError("boom"), "RuntimeError: boom"),
    ],
)
def test_initial_flow_planner_failure_runs_no_tool(registries, capsys, failure, cause):
    a, tool = demo_assistant(failure)
    res = {"query": "q"}
    with pytest.raises(PlannerFailed, match="plot_demo"):
        a.processing_initial_request(router(), res, total_usage=5)
    assert not tool.calls and list(res) == ["query", "plot_func"]
    # The planner's line is the one line about it.
    assert capsys.readouterr().out == (
        f"✅ Constructing parameters .. failed\n❌ ERROR: Could not construct the parameters of plot_demo ({cause}).\n"
    )


def test_the_flows_plan_through_generate_parameters(registries):
    a, _ = demo_assistant(({"cell": "B"}, 3))
    planned = []
    real = a.generate_parameters
    a.generate_parameters = lambda *args, **kwargs: planned.append((args, kwargs)) or real(*args, **kwargs)
    assert a.processing_initial_request(router(), {"query": "q"})["error"] is False
    assert planned == [(("plot_demo", "q"), {})]


@pytest.mark.parametrize(
    "case",
    ["undeclared record field", "no pathway database", "tool raises"],
)
def test_initial_flow_guards(registries, capsys, case):
    if case == "undeclared record field":
        a, tool = demo_assistant(({"style": {"shade": "dark"}}, 1))
        spec, pattern = router(), r"StyleCfg.*unexpected keyword argument 'shade' in plot_demo"
    elif case == "no pathway database":
        a, tool = demo_assistant()
        spec, pattern = router(pathway="wnt"), r"'Pathways_DB' in plot_demo"
    else:
        a, tool = demo_assistant(({}, 1), raises=ValueError("bad group"))
        spec, pattern = router(), r"bad group in plot_demo"
    res = {"query": "q"}
    flow = a.processing_initial_request(spec, res)
    assert flow["error"] is True and flow["res"] is res
    assert re.fullmatch(pattern, flow["error_message"])
    assert "plot_result" not in res
    out = capsys.readouterr().out
    assert out.endswith("\n")  # no status line left open
    if case == "tool raises":
        assert re.search(r"🛠️ Generating plots \.\. done \(\d+\.\d\d\)\n$", out)


def test_initial_flow_missing_registry_entry_raises(registries):
    a, _ = demo_assistant()
    with pytest.raises(KeyError):
        a.processing_initial_request(router("plot_unregistered"), {"query": "q"})
    with pytest.raises(TypeError, match="total_usage"):
        a.processing_initial_request(router(), {"query": "q"}, total_usage="12")


# ------------------------------------------------------------- with the real registry


def recording_tool(real, result):
    """A stand-in with the signature of ``real`` that records its keywords."""

    @functools.wraps(real)
    def tool(adata_t, **kwargs):
        tool.calls.append(kwargs)
        return result

    tool.calls = []
    return tool


def test_registry_umap_arguments_become_records():
    defaults = toolhub.build_tool_defaults_v3(toolhub.TOOL_FUNCS, toolhub.TOOL_CONFIG_MAP)
    full, exec_args = _materialize_tool_args(
        "plot_umap", {"plot_cfg": {"vmax": "p95"}}, defaults, toolhub.TOOL_CONFIG_MAP
    )
    assert full["plot_cfg"] == {**defaults["plot_umap"]["plot_cfg"], "vmax": "p95"}
    assert exec_args["plot_cfg"] == toolhub.UMAPPlotConfig(vmax="p95")
    assert exec_args["embed_cfg"] == toolhub.UMAPEmbedConfig()
    assert defaults["plot_umap"]["plot_cfg"]["vmax"] == "p99"


@pytest.mark.parametrize(
    "tool_name, answer, class_names",
    [
        (
            "plot_umap",
            {"items_to_plot": ["condition"], "plot_cfg": {"ncols": 2}},
            ["UMAPEmbedConfig", "UMAPPlotConfig"],
        ),
        ("plot_sankey", {"obs_columns": ["sample", "condition"]}, []),
    ],
)
def test_registry_tools_through_the_initial_flow(monkeypatch, tool_name, answer, class_names):
    builder_calls = []
    monkeypatch.setattr(
        lumora_supp,
        "build_repro_code_snippet_clean",
        lambda name, kwargs, **kw: builder_calls.append((name, dict(kwargs), kw)) or "code",
    )
    tool = recording_tool(toolhub.TOOL_FUNCS[tool_name], {"img_base64": "x"})
    a = Assistant(
        (answer, 1),
        tools={tool_name: tool},
        defaults=toolhub.build_tool_defaults_v3(toolhub.TOOL_FUNCS, toolhub.TOOL_CONFIG_MAP),
        config_map=toolhub.TOOL_CONFIG_MAP,
    )
    res = {"query": "q"}
    assert a.processing_initial_request(router(tool_name), res)["error"] is False
    call = a.calls[0]
    assert call["schema"] is toolhub.FUNC_ARGS_SCHEMA_REGISTRY[tool_name]
    assert toolhub.FUNCTION_DEF_REGISTRY[tool_name] in call["system_message"]
    (kwargs,) = tool.calls
    assert kwargs["show"] is False and set(kwargs) <= set(inspect.signature(toolhub.TOOL_FUNCS[tool_name]).parameters)
    ((name, code_kwargs, kw),) = builder_calls
    assert name == tool_name and code_kwargs["show"] is True and kw["data_class_names"] == class_names
    assert res["plot_params"][list(answer)[0]] == list(answer.values())[0]


# ------------------------------------------------------------------ through ``ask``


@pytest.mark.parametrize(
    "case, message",
    [
        ("undeclared record field", "StyleCfg.__init__() got an unexpected keyword argument 'shade' in plot_demo"),
        ("no pathway database", "'Pathways_DB' in plot_demo"),
        ("tool raises", "targets need obs_col and value in plot_demo"),
    ],
)
def test_ask_reports_flow_failures_and_keeps_history(registries, adata, capsys, case, message):
    from lumora.lumora_main import lumora

    tool = Tool(IMG_RESULT, raises=ValueError("targets need obs_col and value") if case == "tool raises" else None)
    a = lumora("sk-test", "gpt-5", adata, {"plot_demo": tool}, copy.deepcopy(DEMO_DEFAULTS), DEMO_CONFIG)
    earlier = {"query": "earlier", "plot_result": {"img_base64": "x"}}
    a.t_hist.add(earlier)
    if case == "no pathway database":
        del a.adata.uns["Pathways_DB"]
    spec = {
        "flags": {
            "plot": True,
            "table_summary": False,
            "recurrent_query": False,
            "specific_pathway": case == "no pathway database",
        },
        "selected_tool": "plot_demo",
        "target_analysis": "demo",
        "target_celltype": "none",
        "plot_type_to_draw": "demo",
        "reference_plot_type": "none",
        "pathway_phrase": "wnt",
    }
    replies = [(spec, 3)]
    if case != "no pathway database":
        replies.append(({"style": {"shade": "dark"}} if case == "undeclared record field" else {}, 4))
    a._json_enforced_call = Script(replies)

    assert a.ask("show the demo") is None
    # the warning stands on a line of its own: no status line was left open
    assert capsys.readouterr().out.splitlines()[-1] == "⚠️ WARNING: " + message
    assert a.t_hist.buf == [earlier]


# ------------------------------------------------------- planner answers the flows clean up


def test_planner_naming_the_dataset_parameter_is_not_passed_twice(registries, capsys):
    a, tool = demo_assistant(({"adata_t": "adata", "adata": "x", "cell": "B"}, 1))
    res = {"query": "q"}
    flow = a.processing_initial_request(router(), res)
    assert flow["error"] is False and len(tool.calls) == 1
    assert tool.calls[0]["cell"] == "B" and tool.calls[0]["adata"] is a.adata
    assert not {"adata", "adata_t"} & set(res["plot_params"])
    assert not {"adata", "adata_t"} & set(registries[0][1])  # nor in the reproducible call


def plot_no_genes(adata, *, cell="T", show=True):
    return {"img_base64": "iVBOR", "data": cell}


def test_pathway_genes_are_recorded_only_for_tools_that_take_them(registries, monkeypatch):
    monkeypatch.setitem(toolhub.FUNC_ARGS_SCHEMA_REGISTRY, "plot_no_genes", DEMO_SCHEMA)
    monkeypatch.setitem(toolhub.FUNCTION_DEF_REGISTRY, "plot_no_genes", "def plot_no_genes(adata, *, cell='T')")
    pathways = {"Hedgehog signaling": ["SHH", "GLI1"]}
    a, tool = demo_assistant(
        (resolver_answer("Hedgehog signaling"), 1),
        ({"cell": "B"}, 1),
        (resolver_answer("Hedgehog signaling"), 1),
        ({"cell": "B"}, 1),
        pathways=pathways,
    )
    a.Tool_funcs["plot_no_genes"] = plot_no_genes
    a.Tool_defaults["plot_no_genes"] = {"cell": "T", "show": True}

    res = {"query": "q"}
    a.processing_initial_request(router("plot_no_genes", pathway="hedgehog"), res)
    assert res["plot_params"] == {"cell": "B", "show": True}
    res = {"query": "q"}
    a.processing_initial_request(router(pathway="hedgehog"), res)
    assert res["plot_params"]["target_genes"] == ["GLI1", "SHH"] == tool.calls[0]["target_genes"]


def test_run_arguments_share_nothing_with_the_tool_defaults(registries):
    a, tool = demo_assistant(({"cell": "B"}, 1))
    defaults_before = copy.deepcopy(a.Tool_defaults)
    res = {"query": "q"}
    a.processing_initial_request(router(), res)
    res["plot_params"]["group"]["order"].append("changed")
    tool.calls[0]["group"].order.append("changed too")
    assert a.Tool_defaults == defaults_before
