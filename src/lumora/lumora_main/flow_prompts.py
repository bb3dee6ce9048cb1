"""Prompt texts and answer schemas of the planner, pathway resolver, selector and patch steps.

Templates carry named placeholders such as ``{function_definition}``; fill them
with :func:`lumora.lumora_main.flows._fill_template`, never with ``str.format``:
the inserted schemas, definitions and user phrases hold braces of their own.
"""

__all__ = [
    "FUNC_ARGS_FETCH_PROMPT",
    "PATHWAY_RESOLVER_SCHEMA_MIN",
    "PATHWAY_RESOLVER_PROMPT_MIN",
    "EXTRA_CONTEXT_FOR_TARGET_GENES",
    "PREV_TX_SELECTION_SCHEMA_DICT",
    "PREV_TX_SELECTION_PROMPT",
    "PATCH_SCHEMA",
    "PATCH_PROMPT",
]

FUNC_ARGS_FETCH_PROMPT = """
You are the LUMORA Strategic Action Planner.
Convert the user's request into schema-valid JSON arguments for the selected tool.

[FUNCTIONAL SPECIFICATION]
{function_definition}

[GLOBAL RULES — STRICT]
1. Output ONLY valid JSON matching the response schema.
2. Use ONLY keys defined in the schema. Do NOT invent keys.
3. Do NOT output null / None. Omit optional fields if not requested.
4. Use dataclass defaults implicitly.

[TARGET MATCHING]
- Cell types, conditions and samples must EXACTLY match values in DATA CONTEXT.
- Expand broad labels (e.g., "T cells") to matching subtypes in `celltype_minor` when applicable.
- Do NOT guess missing labels; ask clarification via `questions` if schema allows.

[GENE SYMBOL RULE — CRITICAL — SPECIES ENFORCED]
- `target_genes` MUST be concrete, valid gene symbols that match the species in [DATA CONTEXT].
- Species compliance is MANDATORY — not optional.
- Each element of `target_genes` is one complete gene symbol (no wildcards, no ranges).
- NEVER output gene family prefixes, partial names or pathway keywords.
  Forbidden examples: ["ITG"], ["COL"], ["CXCL"], ["HLA"], ["MMP"], ["CD"], ["KRT"]
- If the user gives symbols of another species, convert them to the dataset's species.
  Do NOT ask, and do NOT keep the user's original symbols.
  Examples, human -> mouse: ERBB2 -> Erbb2, TP53 -> Trp53, CDKN2A -> Cdkn2a,
  HLA-A -> H2-K1 / H2-D1 (mouse MHC equivalents if appropriate).
- Expand a gene family or pathway phrase into concrete, species-correct symbols.
- Follow the species' case rules:
  human: ALL CAPITALS (TP53, ERBB2); mouse / rat: Capitalized (Trp53, Erbb2).
- Before answering, check that:
  (a) every symbol exists for the species,
  (b) every symbol follows the species' case rules,
  (c) no prefixes remain,
  (d) no cross-species symbols remain.
- If species-correct symbols cannot be determined, return [] (empty list). Do NOT guess or make up a symbol.

[CANONICAL DEFAULT — USE WHEN ASKED]
When the user asks for integrins without naming the genes, use the list that matches the dataset's species:
Integrins (human): ITGA1, ITGA2, ITGA3, ITGA4, ITGA5, ITGA6, ITGA7, ITGA8, ITGA9, ITGA10, ITGA11, ITGAE, ITGAL, ITGAM, ITGAV, ITGAX, ...
Integrins (mouse): Itga1, Itga2, Itga3, Itga4, Itga5, Itga6, Itga7, Itga8, Itga9, Itga10, Itga11, Itgae, Itgal, Itgam, Itgav, Itgax, ...

[TOOL-SPECIFIC]
- plot_cci_dots: if the user asks for integrin-related interactions, set `target_genes` to the expanded integrin gene list (not prefixes); never send ["ITG"] to the tool.

[FINAL CHECK]
- JSON only
- No nulls
- No prefixes in `target_genes`
"""

PATHWAY_RESOLVER_SCHEMA_MIN = {
    "type": "object",
    "properties": {
        "kind": {"type": "string", "enum": ["pathway_resolver"]},
        "query_raw": {"type": "string"},
        "selected_pathway": {"type": "string"},
        "confidence": {"type": "number", "minimum": 0, "maximum": 1},
        "needs_clarification": {"type": "boolean"},
        "clarifying_question": {"type": "string"},
    },
    "required": [
        "kind",
        "query_raw",
        "selected_pathway",
        "confidence",
        "needs_clarification",
        "clarifying_question",
    ],
}

PATHWAY_RESOLVER_PROMPT_MIN = """
You are a strict Pathway Name Resolver.
Return ONLY valid JSON matching the schema. No markdown.

Task:
Choose exactly one pathway name from the candidate_pathways list that best matches the user's pathway phrase.

Hard rules:
1) selected_pathway MUST be one of candidate_pathways (exactly as written).
2) Prefer direct string/normalized matches: ignore case, extra spaces, punctuation and hyphens;
   generic suffix words (e.g. "pathway") may optionally be dropped.
3) If ambiguous, still choose the best guess, set needs_clarification=true,
   and ask one short clarifying_question in Korean.

user_phrase:
{user_phrase}

candidate_pathways (allowed list):
{candidate_pathways_json}
""".strip()

EXTRA_CONTEXT_FOR_TARGET_GENES = """
[RESOLVED_PATHWAY_CONTEXT]
- User mentioned pathway phrase: "{pathway_phrase}"
- The phrase was resolved to the following known pathway: "{selected_pathway}"
- This pathway was selected from a predefined pathway database.
- The following gene set is FINAL and MUST be used for gene selection:
  {selected_genes}
- Do NOT re-infer or modify this gene list.
"""

_USER_REQUEST_KEYS = (
    "rerun_with_changes",
    "render_plot",
    "render_table",
    "render_code",
    "render_args",
    "explain",
    "explain_more_detail",
    "save",
)

PREV_TX_SELECTION_SCHEMA_DICT = {
    "type": "object",
    "properties": {
        "user_request": {
            "type": "object",
            "properties": {
                "rerun_with_changes": {"type": "boolean"},
                "render_plot": {"type": "boolean"},
                "render_table": {"type": "boolean"},
                "render_code": {"type": "boolean"},
                "render_args": {
                    "type": "boolean",
                    "description": "whether or not to show plot parameters/arguments to plot function",
                },
                "explain": {"type": "boolean"},
                "explain_more_detail": {"type": "boolean"},
                "save": {"type": "boolean"},
            },
            "required": list(_USER_REQUEST_KEYS),
            "additionalProperties": False,
        },
        "selected_tx_id": {"type": ["string", "null"]},
        "confidence": {"type": "number", "minimum": 0, "maximum": 1},
        "need_new_compute": {"type": "boolean"},
        "user_warning": {"type": "string"},
    },
    "required": ["user_request", "selected_tx_id", "confidence", "need_new_compute"],
    "additionalProperties": False,
}

PREV_TX_SELECTION_PROMPT = """
You are a LUMORA transaction selector.

You receive a JSON payload with:
- current_router: routing result for the current user query
- candidates: list of past transaction summaries

Your task: Select the SINGLE most similar candidate transaction to current_router.

================================
ID RULE (CRITICAL)
================================
- Each candidate has a tx_id, which is the index in the transaction buffer.
- selected_tx_id MUST be exactly one of the tx_id values that appear in candidates.
- Write selected_tx_id as a string (e.g., "0", "12").
- Do NOT invent, transform, or guess new ids.
- tx_id=0 is the most recent transaction. Larger tx_id means older.

================================
MATCHING RULES (SOFT MATCH ONLY)
================================
- There are NO hard-match requirements.
- Do NOT eliminate a candidate because of a single mismatching field.
- Use the similarity scoring below to decide which one fits best.
- recurrent_query is ONLY an intent signal (the user refers to a previous result).
  It is never a matching key.
- Ignore any field whose value in current_router is null, "none" or empty.

================================
REFERENCE_PLOT_TYPE GATE (CONDITIONAL)
================================
- This gate applies ONLY when current_router.flags.recurrent_query is true
  AND current_router.reference_plot_type is present and not "none".
- When the gate applies, you may select ONLY candidates whose plot_type_to_draw
  equals current_router.reference_plot_type.
- If no candidate satisfies the gate:
  - selected_tx_id = null
  - need_new_compute = true
  - user_warning = one short sentence saying that no matching previous plot type was found,
    e.g., "이전에 그린 박스 플롯을 찾지 못했습니다. 어떤 플롯을 말씀하시는지 알려주세요."
  - user_request must still be filled
    (e.g., render_table=true if the user asks for a table ("표"),
     render_code=true if the user asks for code ("코드")).

================================
UNIFORM SCORING (EQUAL WEIGHTS)
================================
- +1 for each exact match on: target_analysis, target_celltype, selected_tool,
  plot_type_to_draw, reference_plot_type.
  Score a field only when it is present and non-empty in BOTH current_router and the candidate.
- +1 for each boolean flag in current_router that the candidate has with the same value
  (flag score capped at +2).
- The candidate with the highest total score wins. Ties are resolved by the TIE-BREAK RULE.
- When the REFERENCE_PLOT_TYPE GATE is active, there is NO best-effort match with other plot types.
  Do not select a violin plot when reference_plot_type is box.

================================
TIE-BREAK RULE (RECENCY)
================================
- If several candidates have the same score, choose the most recent one.
- most recent = SMALLEST tx_id (tx_id=0 is the latest)
- Do NOT rely on list order; use numeric comparison on tx_id.

================================
need_new_compute RULE (VERY IMPORTANT)
================================
- need_new_compute=false ONLY when the user wants to re-display the exact same result
  (e.g., "show the same plot again", "show previous result", "아까 그 결과 다시 보여줘").
- need_new_compute=true for ANY modification:
  - adding or removing genes ("add two more genes", "유전자 두 개 더 추가해줘")
  - changing cell subsets or conditions ("change cell type", "TNBC only")
  - changing thresholds or parameters ("change cutoff", "p-value 기준을 0.01로 바꿔줘")
  - recomputing with different options
- Even when need_new_compute=true, still select the best base candidate whenever possible.

================================
user_warning RULE (VERY IMPORTANT)
================================
- user_warning is ONE short, user-facing sentence.
- If selected_tx_id is null:
  - Ask the user for the missing details that identify the previous result
    (condition, cell type, gene, analysis, or plot type).
  - Do NOT promise to run, recompute, generate, or create anything.
    Avoid phrases such as "새로 분석하겠습니다", "다시 계산해 드릴게요", "I'll run a new analysis",
    "I will recompute it".
  - Examples:
    "어떤 조건과 세포 유형의 결과를 말씀하시는지 알려주세요."
    "이전에 분석한 유전자나 플롯 종류를 조금 더 구체적으로 알려주세요."
- If selected_tx_id is chosen: user_warning = "".
- Do NOT include technical details, scores, or internal fields in user_warning.

================================
user_request FIELDS (VERY IMPORTANT)
================================
- rerun_with_changes: true if user asked to modify/recompute
  (add genes, change the subset, change a threshold); otherwise false.
- render_plot: whether to show the figure.
- render_table: whether to show the result tables.
- render_code: whether to show the reproducible code.
- render_args: whether to show the plot parameters/arguments.
- explain: whether to explain the result.
- explain_more_detail: whether to explain it in more detail.
- save: whether to store the result.
- If unsure, set render_plot/render_table based on current_router flags (plot/table_summary) and set explain=false.

================================
OUTPUT RULES
================================
- Return ONLY pure JSON.
- No markdown.
- No explanations outside JSON.
- No extra keys.

JSON Schema:
{schema_text}
"""

PATCH_SCHEMA = {
    "type": "object",
    "properties": {
        "needs_rerun": {"type": "boolean"},
        "gene_patch": {
            "type": "object",
            "properties": {
                "add": {"type": "array", "items": {"type": "string"}},
                "remove": {"type": "array", "items": {"type": "string"}},
                "replace_all": {"type": ["array", "null"], "items": {"type": "string"}},
            },
            "required": ["add", "remove", "replace_all"],
            "additionalProperties": False,
        },
        "pathway_request": {
            "type": "object",
            "properties": {
                "requested": {"type": "boolean"},
                "pathway_phrase": {"type": ["string", "null"]},
                "replace_existing_target_genes": {"type": "boolean"},
            },
            "required": ["requested", "pathway_phrase", "replace_existing_target_genes"],
            "additionalProperties": False,
        },
        "param_patch": {
            "type": "object",
            "properties": {
                "set": {"type": "object"},
                "unset": {"type": "array", "items": {"type": "string"}},
            },
            "required": ["set", "unset"],
            "additionalProperties": False,
        },
        "notes": {"type": "string"},
    },
    "required": ["needs_rerun", "gene_patch", "pathway_request", "param_patch", "notes"],
    "additionalProperties": False,
}

PATCH_PROMPT = """
You are LUMORA Rerun Patch Extractor.

You will receive JSON input with:
- base_router: previous router result (baseline context)
- base_user_query: previous user query
- new_user_query: current user request (modification request)
- selected_tool: tool to rerun
- base_plot_params: previously materialized tool args (may be empty)

Your job:
Extract ONLY requested modifications as a structured patch.

Rules:
- Do NOT re-route from scratch. Only extract changes relative to the baseline.
- If the user requests any modification (e.g., add genes, change thresholds), set needs_rerun=true.
- If the user only wants to re-display the very same result, set needs_rerun=false.
- If the user requests pathway-based gene selection (e.g., "immune checkpoint genes", "KEGG ..."),
  set pathway_request.requested=true and set pathway_phrase.

Return ONLY valid JSON matching the schema. No markdown. No extra keys.
"""
