"""The router's schema and prompt as the model sees them, and the checks on router results."""

import json
import re

import pytest

from lumora.lumora_main import ROUTER_PROMPT, ROUTER_SCHEMA, LLMResult, _check_any_valid, lumora

ROUTER_SCHEMA_JSON = (
    '{"type": "object", "properties": {'
    '"kind": {"type": "string", "enum": ["plan"]}, '
    '"flags": {"type": "object", "properties": {"info": {"type": "boolean"}, '
    '"plot": {"type": "boolean"}, "table_summary": {"type": "boolean"}, '
    '"explain_data": {"type": "boolean"}, "explain_general": {"type": "boolean"}, '
    '"specific_pathway": {"type": "boolean"}, "save": {"type": "boolean"}, '
    '"tree": {"type": "boolean"}, "args": {"type": "boolean"}, "code": {"type": "boolean"}, '
    '"reportgen": {"type": "boolean"}, "recurrent_query": {"type": "boolean", '
    '"description": "True if the request needs referencing or reusing previous turn outputs/specs/results; otherwise initial."}}, '
    '"required": ["info", "plot", "table_summary", "explain_data", "explain_general", '
    '"specific_pathway", "reportgen", "recurrent_query"]}, '
    '"selected_tool": {"type": "string", "enum": ["plot_umap", "plot_celltype_population", '
    '"plot_degs_gene_ranking", "plot_gsea_go", "plot_cci_dots", "plot_cnv_heatmap", '
    '"plot_markers_and_expression_dot", "plot_violin_for_gene_expression_with_signif_difference", '
    '"plot_box_for_gene_expression_with_signif_difference", '
    '"plot_box_for_cci_with_signif_difference", '
    '"plot_box_for_celltype_population_with_signif_difference", "plot_sankey", "none"]}, '
    '"confidence": {"type": "integer", "minimum": 0, "maximum": 10}, '
    '"target_analysis": {"type": "string", "enum": ["umap", "population", "cnv", "cci", "deg", '
    '"go", "gsea", "marker", "violin", "sankey", "none"], "default": "none"}, '
    '"target_celltype": {"type": "string", "default": "none", '
    '"description": "분석하려는 세포 타입. MUST BE one of minor or major celltypes. MUST BE none if multiple celltypes were mentioned."}, '
    '"query_item": {"type": "string", "enum": ["table", "plot", "plot_table", "explanation", '
    '"code", "none"], "default": "none"}, '
    '"plot_type": {"type": "string", "enum": ["umap", "cnv_heatmap", "marker_expression_dot", '
    '"population_stackedbar", "box", "ccidot", "degs_gene_ranking", "violin", "volcano", '
    '"gsea_dot", "gsea_bar", "go_dot", "go_bar", "table", "sankey", "none"]}, '
    '"plot_type_to_draw": {"type": "string", "enum": ["umap", "cnv_heatmap", '
    '"marker_expression_dot", "population_stackedbar", "box", "ccidot", "degs_gene_ranking", '
    '"violin", "volcano", "gsea_dot", "gsea_bar", "go_dot", "go_bar", "sankey", "table", "none"], '
    '"default": "none", '
    '"description": "Plot type to generate/render NOW. Use \'none\' if not generating a plot."}, '
    '"reference_plot_type": {"type": "string", "enum": ["umap", "cnv_heatmap", '
    '"marker_expression_dot", "population_stackedbar", "box", "ccidot", "degs_gene_ranking", '
    '"violin", "volcano", "gsea_dot", "gsea_bar", "go_dot", "go_bar", "sankey", "table", "none"], '
    '"default": "none", '
    '"description": "Plot type explicitly mentioned/referred to in the user query (previous plot). Use \'none\' if not mentioned."}, '
    '"pathway_phrase": {"type": ["string", "null"], '
    '"description": "Short phrase for a named biological pathway explicitly mentioned by the user. Examples: \'cell cycle\', '
    "'TGF-beta signaling', "
    "'WNT signaling pathway'. Set to null if flags.specific_pathway is false.\"}, "
    '"tree_target": {"type": "string", "enum": ["not_specified", "deg", "go", "gsea", "cci"], '
    '"default": "not_specified"}, '
    '"info_answer": {"type": "string", "description": "If info=True, '
    "write a concise explanation of the dataset and its capabilities in the user's language. Never empty.\"}, "
    '"need_context": {"type": "boolean"}, '
    '"reason": {"type": "string"}, '
    '"user_warning": {"type": "string", "default": null}, '
    '"questions": {"type": "array", "items": {"type": "string"}}'
    '}, "required": ["kind", "flags", "selected_tool", "target_celltype", "query_item", '
    '"plot_type_to_draw", "reference_plot_type", "confidence", "target_analysis", "plot_type", '
    '"questions"]}'
)


def test_router_schema_is_sent_exactly_as_agreed():
    assert json.dumps(ROUTER_SCHEMA, ensure_ascii=False) == ROUTER_SCHEMA_JSON


def test_router_prompt_sections_in_order():
    assert ROUTER_PROMPT.startswith(
        "\nYou are the LUMORA Strategic Router.\nAnalyze the user's request and toggle the "
        "functional flags and select the appropriate tool from the specialized functions.\n"
    )
    assert ROUTER_PROMPT.endswith("\n")
    headings = re.findall(r"^\[[^\]]+\]$", ROUTER_PROMPT, flags=re.M)
    assert headings == [
        "[FUNCTIONAL FLAGS]",
        "[RECURRENT_QUERY REQUIREMENT]",
        "[TARGET_ANALYSIS RULES — CONSERVATIVE WHEN recurrent_query=True]",
        "[RECURRENT_QUERY CONTINUATION RULES]",
        "[QUERY_ITEM TYPE — CONSERVATIVE]",
        "[QUERY_ITEM TYPE — EXTENSION]",
        "[Plot type fields — IMPORTANT]",
        "[EXPLANATION ROUTING RULES]",
        "[TOOL SELECTION GUIDE]",
        "[USER WARNING RULE]",
        "[OUTPUT RULES]",
        "[INFO_ANSWER RULES — MUST FOLLOW WHEN info=True]",
    ]
    for heading in headings[1:]:
        preceded = ROUTER_PROMPT.split("\n" + heading + "\n")[0].endswith("\n" + "─" * 32)
        assert preceded == (heading != "[USER WARNING RULE]"), heading
    flag_lines = re.findall(r"^- (\w+): True", ROUTER_PROMPT.split("[RECURRENT_QUERY")[0], flags=re.M)
    assert flag_lines == [
        "info",
        "save",
        "tree",
        "args",
        "code",
        "plot",
        "table_summary",
        "explain_data",
        "explain_general",
        "reportgen",
        "specific_pathway",
    ]
    guide = ROUTER_PROMPT.split("[TOOL SELECTION GUIDE]\n")[1].split("\n\n")[0].splitlines()[1:]
    assert guide == ["- " + t for t in ROUTER_SCHEMA["properties"]["selected_tool"]["enum"][:-1]]


def _answer(**changes):
    base = {
        "kind": "plan",
        "flags": dict.fromkeys(ROUTER_SCHEMA["properties"]["flags"]["required"], False),
        "selected_tool": "plot_umap",
        "confidence": 7,
        "target_analysis": "umap",
        "target_celltype": "T cell",
        "query_item": "none",
        "plot_type": "umap",
        "plot_type_to_draw": "umap",
        "reference_plot_type": "none",
        "questions": [],
    }
    for key, value in changes.items():
        if value is _MISSING:
            base.pop(key)
        else:
            base[key] = value
    return base


_MISSING = object()


@pytest.mark.parametrize(
    "answer, valid, check",
    [
        (_answer(), True, None),
        (_answer(target_celltype=_MISSING), True, lambda r: r["target_celltype"] == ""),
        (
            _answer(confidence=_MISSING, questions=_MISSING),
            True,
            lambda r: (r["confidence"], r["questions"]) == (0, []),
        ),
        (
            _answer(pathway_phrase=None, user_warning=None),
            True,
            lambda r: "pathway_phrase" not in r and "user_warning" not in r,
        ),
        (_answer(extra="kept"), True, lambda r: r["extra"] == "kept"),
        (_answer(selected_tool="none"), True, None),  # breaks a prompt rule, not the schema
        (_answer(target_celltype=None), False, None),
        (_answer(target_analysis="marker_expression"), False, None),
        (_answer(confidence=11), False, None),
        (_answer(confidence=-1), False, None),
        (_answer(kind="other"), False, None),
        (_answer(flags={"plot": True}), False, None),
        (_answer(flags=_MISSING), False, None),
        (_answer(selected_tool=_MISSING), False, None),  # filled with "", which is not in the enum
    ],
)
def test_router_answers_against_the_schema(answer, valid, check):
    lm = lumora.__new__(lumora)
    lm.ask_inner = lambda q, **kw: LLMResult(json.dumps(answer), {"total_tokens": 1})
    if not valid:
        with pytest.raises(RuntimeError):
            lm._json_enforced_call("q", schema=ROUTER_SCHEMA, max_retries=0)
        return
    result = lm._json_enforced_call("q", schema=ROUTER_SCHEMA, max_retries=0).content
    if check is not None:
        assert check(result)


def test_optional_flags_may_be_absent():
    flags = dict.fromkeys(ROUTER_SCHEMA["properties"]["flags"]["required"], True)
    lm = lumora.__new__(lumora)
    lm.ask_inner = lambda q, **kw: LLMResult(json.dumps(_answer(flags=flags)), {"total_tokens": 1})
    assert lm._json_enforced_call("q", schema=ROUTER_SCHEMA, max_retries=0).content["flags"] == flags


_NONE5 = {
    "plot_type_to_draw": "none",
    "reference_plot_type": "none",
    "target_analysis": "none",
    "target_celltype": "none",
    "selected_tool": "none",
}


@pytest.mark.parametrize(
    "fields, valid",
    [
        (_NONE5, False),
        ({}, False),
        (dict(_NONE5, target_analysis="", target_celltype=None), False),
        (dict(_NONE5, target_celltype="None"), True),
        (dict(_NONE5, target_celltype=" "), True),
        (dict(_NONE5, selected_tool="plot_umap"), True),
        (dict(_NONE5, reference_plot_type=[], selected_tool="plot_umap"), False),  # first usable value is falsy
    ],
)
def test_validity_check(fields, valid):
    assert lumora.check_router_res_validity(None, dict(fields)) is valid


@pytest.mark.parametrize(
    "flags, wanted",
    [
        ({"explain_general": True}, False),
        ({"save": True, "reportgen": True, "plot": False}, False),
        ({"code": True}, True),
        ({"plot": False, "table_summary": False, "explain_data": False, "args": True}, True),
    ],
)
def test_flag_check(flags, wanted):
    assert lumora.check_router_res_flags(None, {"flags": flags}) is wanted


def test_checks_refuse_other_types_and_need_flags():
    class Sub(dict):
        pass

    for check in (lumora.check_router_res_validity, lumora.check_router_res_flags):
        with pytest.raises(TypeError, match="router_res"):
            check(None, Sub(selected_tool="plot_umap", flags={"plot": True}))
        with pytest.raises(TypeError, match="router_res"):
            check(None, None)
    with pytest.raises(KeyError):
        lumora.check_router_res_flags(None, {})


def test_check_any_valid():
    assert _check_any_valid({"a": 0, "b": "x"}, ["a", "b"]) == "x"
    assert _check_any_valid({"a": "none"}, ["a"], default=7) == 7
    assert _check_any_valid({"a": 1}, []) is None
    assert _check_any_valid({"a": [], "b": "x"}, ["a", "b"]) == []
    assert _check_any_valid({"a": False, "b": 0.0, "c": True}, "abc") is True
