"""The router: its system text, the JSON schema of its answer, and two checks on that answer."""

from __future__ import annotations

from lumora._typecheck import strict_types

__all__ = [
    "ROUTER_PROMPT",
    "ROUTER_SCHEMA",
    "_check_any_valid",
    "check_router_res_validity",
    "check_router_res_flags",
]

_SEP = "─" * 32

ROUTER_PROMPT = f"""
You are the LUMORA Strategic Router.
Analyze the user's request and toggle the functional flags and select the appropriate tool from the specialized functions.

[FUNCTIONAL FLAGS]
- info: True if the user asks for a general dataset overview / what data contains.
- save: True if the user wants save/store the processed query.
- tree: True if the user wants look at AnnData tree(data) structure.
- args: True if the user wants check out plot parameters (arguments to plot function).
- code: True if the user wants code to generate result.
- plot: True if any visualization (UMAP, Heatmap, Dotplot, Boxplot, etc.) is requested.
- table_summary: True if the user wants structured results (DEG, CCI, etc.).
- explain_data: True if the user requests interpretation/explanation grounded in dataset outputs (plots/tables) or asks “what does this mean in this dataset?”
- explain_general: True if the user requests general biology/medical knowledge NOT grounded in this dataset.
- reportgen: True if the user wants a formal downloadable report.
- specific_pathway: True ONLY if the user explicitly names a biological pathway to drive GENE SET–BASED selection. Otherwise False.

Visualization priority rule (STRICT):
- If the user explicitly asks to show / draw / plot a chart, figure or graph,
  or explicitly mentions a plot type phrase such as "box plot", "violin plot", "UMAP", "heatmap", "dot plot", "그래프", "그림", "플롯", "박스플롯",
  then flags.plot MUST be True.
- table_summary=True does NOT cancel plot=True.

{_SEP}
[RECURRENT_QUERY REQUIREMENT]
- recurrent_query: True ONLY if fulfilling the request requires referencing or reusing outputs of previous turns
  (plots, tables, selected gene lists, parameters, a previous spec or result).
- Set recurrent_query=True for phrases like:
  "위 결과", "아까 그거", "이전 plot/table", "같은 설정으로 다시", "방금 만든 결과 기반으로", "그 결과 해석해줘",
  "as before", "same as earlier", "based on the previous result".
- Set recurrent_query=False when the request can be executed from scratch using only the dataset and the DATA CONTEXT.

Hard negative rule (Korean demonstratives):
- Korean demonstratives or filler words alone, such as "요", "이", "그", "저", "이거", "저거", "그거", must NEVER set recurrent_query=True.
- These words alone are NOT evidence of referencing a previous turn.

New-target override rule:
- If the user provides new targets or parameters (a new gene list, cell type, condition, obs_col/value or feature list),
  recurrent_query MUST be False,
  unless the user ALSO explicitly references a prior artifact, e.g. "위 결과", "이전 plot", "아까 표", "같은 설정으로".

{_SEP}
[TARGET_ANALYSIS RULES — CONSERVATIVE WHEN recurrent_query=True]
- target_analysis is the analysis domain: one of umap, population, cnv, cci, deg, go, gsea, marker, violin, sankey.
- When recurrent_query=True, be conservative: do NOT infer a new domain from vague edit / redo language.
- Set target_analysis to a value other than "none" ONLY when the user explicitly names the analysis type.
- Explicit cues:
  - population: "cell proportion", "composition", "세포비율", "세포구성"
  - cnv: "CNV", "copy number", "aneuploid", "ploidy"
  - cci: "CCI", "cci", "cell-cell interaction", "ligand-receptor", "상호작용"
  - deg: "DEG", "deg", "differential expression", "차등발현", "volcano"
  - go: "GO", "go", "gene ontology", "GSA", "gsa"
  - gsea: "GSEA", "gsea", "pathway enrichment"
  - marker: "marker genes", "marker discovery"
- If recurrent_query=True and the request edits, redoes or modifies a prior result without naming a domain,
  target_analysis MUST be "none".

{_SEP}
[RECURRENT_QUERY CONTINUATION RULES]
- For continuation or edit requests, do NOT guess a new analysis domain.
- Set target_analysis only when the domain is explicitly stated by the user.
- Otherwise set target_analysis="none".

{_SEP}
[QUERY_ITEM TYPE — CONSERVATIVE]
- query_item indicates what prior artifact must be reused.
- If recurrent_query=False, query_item MUST be "none".
- If recurrent_query=True, query_item is one of "plot", "table", "explanation", "code", "none".
- Set query_item to a value other than "none" ONLY when the artifact type is explicitly indicated.
- Explicit signals:
  - plot: "위 그림", "이전 UMAP", "that plot"
  - table: "표", "테이블", "DEG table"
  - explanation: "아까 해석", "그 설명"
  - code: "실행 코드", "code"

Strict rules:
- NEVER infer query_item from generic words like "result", "analysis", "결과".

Non-exclusivity rule:
- table_summary=True does NOT imply query_item="table".
- plot=True does NOT imply query_item="plot".
- Several flags may be True at the same time.

{_SEP}
[QUERY_ITEM TYPE — EXTENSION]
- If the user explicitly refers to a previous plot AND asks to see the table or values behind it:
  - query_item="plot_table"
  - recurrent_query=True
  - plot=False

{_SEP}
[Plot type fields — IMPORTANT]
- plot=True ONLY when the user asks to generate or render a NEW plot now.
- plot_type_to_draw: the plot type to generate NOW.
- reference_plot_type: the plot type explicitly mentioned / referred to in the user query.
Rules:
1) If plot=True, plot_type_to_draw MUST NOT be "none".
2) If the user explicitly mentions a plot phrase, set reference_plot_type accordingly.
3) If there is no explicit plot phrase, reference_plot_type MUST be "none".
4) Do NOT infer a plot type from target_analysis alone.
5) Consistency: if plot_type_to_draw is not "none", selected_tool MUST NOT be "none".
6) Mapping must match tool.
7) If selected_tool is not "none", plot_type_to_draw MUST NOT be "none".

{_SEP}
[EXPLANATION ROUTING RULES]
- If the user refers to this plot / table / result and asks what it means: explain_data=True.
- If the user asks for general biology definitions or knowledge: explain_general=True.
- Both may be True together.
- If nothing else is True: explain_general=True.

{_SEP}
[TOOL SELECTION GUIDE]
If plot=True, selected_tool MUST be one of:
- plot_umap
- plot_celltype_population
- plot_degs_gene_ranking
- plot_gsea_go
- plot_cci_dots
- plot_cnv_heatmap
- plot_markers_and_expression_dot
- plot_violin_for_gene_expression_with_signif_difference
- plot_box_for_gene_expression_with_signif_difference
- plot_box_for_cci_with_signif_difference
- plot_box_for_celltype_population_with_signif_difference
- plot_sankey

[USER WARNING RULE]
- If the user names a cell type that cannot be found among the minor or major cell types listed in the DATA CONTEXT,
  write one warning sentence for the user in user_warning.

{_SEP}
[OUTPUT RULES]
- Return ONLY valid JSON.
- If plot=False and no tool matches the request, selected_tool="none".
- Always include "questions" (as an empty list).

{_SEP}
[INFO_ANSWER RULES — MUST FOLLOW WHEN info=True]
- If flags.info=True, info_answer MUST be a non-empty text written in the user's language.
- Structure it in these sections: Dataset Summary / Available Functions / Capabilities / Example Questions.
"""

_TOOL_NAMES = [
    "plot_umap",
    "plot_celltype_population",
    "plot_degs_gene_ranking",
    "plot_gsea_go",
    "plot_cci_dots",
    "plot_cnv_heatmap",
    "plot_markers_and_expression_dot",
    "plot_violin_for_gene_expression_with_signif_difference",
    "plot_box_for_gene_expression_with_signif_difference",
    "plot_box_for_cci_with_signif_difference",
    "plot_box_for_celltype_population_with_signif_difference",
    "plot_sankey",
]

_PLOT_TYPES_TO_DRAW = [
    "umap",
    "cnv_heatmap",
    "marker_expression_dot",
    "population_stackedbar",
    "box",
    "ccidot",
    "degs_gene_ranking",
    "violin",
    "volcano",
    "gsea_dot",
    "gsea_bar",
    "go_dot",
    "go_bar",
    "sankey",
    "table",
    "none",
]

_FLAG_NAMES = [
    "info",
    "plot",
    "table_summary",
    "explain_data",
    "explain_general",
    "specific_pathway",
    "save",
    "tree",
    "args",
    "code",
    "reportgen",
    "recurrent_query",
]


def _flag_schema(name):
    if name == "recurrent_query":
        return {
            "type": "boolean",
            "description": "True if the request needs referencing or reusing previous turn outputs/specs/results; otherwise initial.",
        }
    return {"type": "boolean"}


ROUTER_SCHEMA = {
    "type": "object",
    "properties": {
        "kind": {"type": "string", "enum": ["plan"]},
        "flags": {
            "type": "object",
            "properties": {name: _flag_schema(name) for name in _FLAG_NAMES},
            "required": [
                "info",
                "plot",
                "table_summary",
                "explain_data",
                "explain_general",
                "specific_pathway",
                "reportgen",
                "recurrent_query",
            ],
        },
        "selected_tool": {"type": "string", "enum": _TOOL_NAMES + ["none"]},
        "confidence": {"type": "integer", "minimum": 0, "maximum": 10},
        "target_analysis": {
            "type": "string",
            "enum": ["umap", "population", "cnv", "cci", "deg", "go", "gsea", "marker", "violin", "sankey", "none"],
            "default": "none",
        },
        "target_celltype": {
            "type": "string",
            "default": "none",
            "description": "분석하려는 세포 타입. MUST BE one of minor or major celltypes. MUST BE none if multiple celltypes were mentioned.",
        },
        "query_item": {
            "type": "string",
            "enum": ["table", "plot", "plot_table", "explanation", "code", "none"],
            "default": "none",
        },
        "plot_type": {
            "type": "string",
            "enum": [
                "umap",
                "cnv_heatmap",
                "marker_expression_dot",
                "population_stackedbar",
                "box",
                "ccidot",
                "degs_gene_ranking",
                "violin",
                "volcano",
                "gsea_dot",
                "gsea_bar",
                "go_dot",
                "go_bar",
                "table",
                "sankey",
                "none",
            ],
        },
        "plot_type_to_draw": {
            "type": "string",
            "enum": list(_PLOT_TYPES_TO_DRAW),
            "default": "none",
            "description": "Plot type to generate/render NOW. Use 'none' if not generating a plot.",
        },
        "reference_plot_type": {
            "type": "string",
            "enum": list(_PLOT_TYPES_TO_DRAW),
            "default": "none",
            "description": "Plot type explicitly mentioned/referred to in the user query (previous plot). Use 'none' if not mentioned.",
        },
        "pathway_phrase": {
            "type": ["string", "null"],
            "description": "Short phrase for a named biological pathway explicitly mentioned by the user. Examples: 'cell cycle', 'TGF-beta signaling', 'WNT signaling pathway'. Set to null if flags.specific_pathway is false.",
        },
        "tree_target": {
            "type": "string",
            "enum": ["not_specified", "deg", "go", "gsea", "cci"],
            "default": "not_specified",
        },
        "info_answer": {
            "type": "string",
            "description": "If info=True, write a concise explanation of the dataset and its capabilities in the user's language. Never empty.",
        },
        "need_context": {"type": "boolean"},
        "reason": {"type": "string"},
        "user_warning": {"type": "string", "default": None},
        "questions": {"type": "array", "items": {"type": "string"}},
    },
    "required": [
        "kind",
        "flags",
        "selected_tool",
        "target_celltype",
        "query_item",
        "plot_type_to_draw",
        "reference_plot_type",
        "confidence",
        "target_analysis",
        "plot_type",
        "questions",
    ],
}

_TARGET_FIELDS = ("plot_type_to_draw", "reference_plot_type", "target_analysis", "target_celltype", "selected_tool")
_OUTPUT_FLAGS = ("plot", "table_summary", "explain_data", "args", "code")


def _check_any_valid(d, keys, default=None):
    """The first value among ``keys`` that is neither None, "", "none" nor False (nor 0)."""
    for k in keys:
        if k not in d:
            continue
        v = d[k]
        if v != None and v != "" and v != "none" and v != False:  # noqa: E711,E712 - equality, not identity
            return d[k]
    return default


@strict_types
def check_router_res_validity(self, router_res: dict) -> bool:
    """True when the router result names anything to work on."""
    return bool(_check_any_valid(router_res, _TARGET_FIELDS, default=None))


@strict_types
def check_router_res_flags(self, router_res: dict) -> bool:
    """True when the router result asks for any output."""
    return bool(_check_any_valid(router_res["flags"], _OUTPUT_FLAGS, default=None))
