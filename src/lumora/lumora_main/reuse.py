"""The recurrent request flow: pick an earlier transaction, show it again or re-run it.

The history is summarised for the model (``summarize_transactions``,
``format_tx_summaries_for_llm``), the model selects the transaction the request
means and what to show of it, and a request for changes is turned into a
patched re-run (``rerun_with_changes_flow``).  ``processing_recurrent_request``
and ``rerun_with_changes_flow`` are methods of the assistant, written with
``self`` first and bound into the class.
"""

from __future__ import annotations

import dataclasses
import json
import numbers
import re
import time
from datetime import datetime
from typing import TYPE_CHECKING

from IPython.display import display

from lumora import lumora_supp, toolhub
from lumora._figure import collecting_outlines
from lumora._typecheck import strict_types

from .flow_prompts import (
    EXTRA_CONTEXT_FOR_TARGET_GENES,
    PATCH_PROMPT,
    PATCH_SCHEMA,
    PREV_TX_SELECTION_PROMPT,
    PREV_TX_SELECTION_SCHEMA_DICT,
)
from .flows import (
    _deep_merge,
    _fill_template,
    _filter_kwargs_for_fn,
    _genes_literal,
    _keep_outlines,
    _materialize_tool_args,
    _planned,
    _reduced_result,
    _repro_code,
    _set_show_false,
    _takes_target_genes,
    _tool_failure,
    _without_dataset_args,
)
from .gateway import (
    _last_usage_value,
    _status_failed,
    _validate,
    jsonschema_validate,
)

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence
    from typing import Any

__all__ = [
    "_get_any",
    "_to_iso",
    "_shorten",
    "summarize_transactions",
    "format_tx_summaries_for_llm",
    "schema_dict_to_prompt_text",
    "_safe_int",
    "_normalize_user_request",
    "_get_tx_by_id",
    "_default_user_request_for_reuse",
    "_build_patch_payload",
    "rerun_with_changes_flow",
    "processing_recurrent_request",
]

_MATCHING_GUIDANCE = (
    "Match primarily on router fields (target_analysis/target_celltype/flags/intent/plot_type/selected_tool).",
    "If target_celltype is present in current_router, it must match.",
    "If key router fields mismatch, set need_new_compute=true.",
    "If multiple candidates match, choose the most recent created_at.",
    "If no good match exists, selected_tx_id=null and need_new_compute=true.",
)

_SUMMARY_ROUTER_FIELDS = ("plot_type_to_draw", "reference_plot_type", "target_celltype", "selected_tool")


def _pretty_json(obj) -> str:
    """JSON for the model: two-blank indentation, one member per line, non-ASCII kept."""
    return json.dumps(obj, indent=2, ensure_ascii=False)


def _plain_text(value) -> str:
    """A value as the outline and the summaries write it: texts bare, lists in list notation."""
    if isinstance(value, str):
        return value
    if isinstance(value, list):
        return "[" + ", ".join(f"'{v}'" if isinstance(v, str) else _plain_text(v) for v in value) + "]"
    return str(value)


# ------------------------------------------------------------- transaction summaries


def _get_any(d, keys, default=None):
    """The value of the first key of ``keys`` present in ``d`` with a non-null value."""
    for key in keys:
        if key in d and d[key] is not None:
            return d[key]
    return default


@strict_types
def _shorten(text, max_len: int = 140):
    """One line of at most ``max_len`` characters, cut with "…"; None stays None."""
    if text is None:
        return None
    line = " ".join(_plain_text(text).split())
    if len(line) <= max_len:
        return line
    if max_len < 1:
        return ""
    return line[: max_len - 1] + "…"


_ISO_DATE_PREFIX = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}")
_TIME_FORMATS = ("%Y%m%dT%H:%M:%S", "%Y%m%dT%H%M%S", "%Y-%m-%d %H:%M:%S")


def _to_iso(ts):
    """A time stamp (date-time, epoch seconds or text) as ISO 8601 text, or None."""
    if ts is None:
        return None
    if isinstance(ts, datetime):
        return ts.isoformat()
    if isinstance(ts, numbers.Real):
        try:
            return datetime.fromtimestamp(ts).isoformat()
        except (OverflowError, OSError, ValueError):
            return None
    if isinstance(ts, str):
        text = ts.strip()
        if _ISO_DATE_PREFIX.match(text):
            return text
        for fmt in _TIME_FORMATS:
            try:
                return datetime.strptime(text, fmt).isoformat()
            except ValueError:
                continue
        return text
    return None


@strict_types
def summarize_transactions(
    tx_list_recent_first: Sequence[Mapping[str, Any]], *, max_items: int = 30, max_query_len: int = 200
) -> list:
    """Small summaries of the newest history records, each tagged with its position.

    Parameters
    ----------
    tx_list_recent_first
        The history records, newest first.
    max_items
        How many of the newest records are looked at.
    max_query_len
        The longest question text kept; a longer one is cut with "…".

    Returns
    -------
    list
        One map per record that holds a router result and a tool result: ``tx_id`` (its position,
        0 = newest), the router's fields, the question and ``has_plot``; empty values left out.
    """
    summaries = []
    for i, record in enumerate(tx_list_recent_first[: max(max_items, 0)]):
        router = record.get("router_res", {}) if isinstance(record, dict) else {}
        if not isinstance(router, dict) or not router:
            continue
        if "plot_result" not in record:
            continue
        summary = {"tx_id": i}
        for field in _SUMMARY_ROUTER_FIELDS:
            summary[field] = _get_any(router, [field])
        summary["user_query"] = _shorten(_get_any(router, ["user_query"]), max_len=max_query_len)
        result = record["plot_result"] or {}
        summary["has_plot"] = bool(result.get("img_base64"))
        summaries.append({k: v for k, v in summary.items() if not (v is None or v == {} or v == [] or v == "")})
    return summaries


@strict_types
def format_tx_summaries_for_llm(
    *,
    current_router_res: Mapping[str, Any],
    tx_summaries: Sequence[Mapping[str, Any]],
    selection_schema: Mapping[str, Any],
    max_candidates: int = 12,
) -> str:
    """The selector payload: the current router result, candidates, schema and matching rules.

    Parameters
    ----------
    current_router_res
        The router's answer to the current question.
    tx_summaries
        The candidates, as :func:`summarize_transactions` makes them.
    selection_schema
        The JSON schema of the selector's answer.
    max_candidates
        How many candidates are shown, the first ones.

    Returns
    -------
    str
        The payload as indented JSON text.
    """
    payload = {
        "task": "select_best_previous_transaction",
        "current_router": current_router_res,
        "candidates": list(tx_summaries[: max(max_candidates, 0)]),
        "output_schema": selection_schema,
        "matching_guidance": list(_MATCHING_GUIDANCE),
    }
    return _pretty_json(payload)


_OUTLINE_MAX_PROPERTIES = 30


@strict_types
def schema_dict_to_prompt_text(schema: Mapping[str, Any], *, max_len: int = 2000) -> str:
    """A schema as pretty JSON text, or as a short outline when that is too long or impossible.

    Parameters
    ----------
    schema
        A JSON schema (a map).
    max_len
        The longest JSON text given whole; a longer schema is outlined by its properties.

    Returns
    -------
    str
        The JSON text or the outline.
    """
    try:
        text = _pretty_json(schema)
    except Exception:
        text = None
    if text is not None and len(text) <= max_len:
        return text

    lines = ["{", '  "type": "object",']
    required = schema.get("required", [])
    if required:
        lines.append(f'  "required": {_plain_text(required)},')
    lines.append('  "properties": {')
    properties = schema.get("properties")
    items = list(properties.items()) if isinstance(properties, dict) else []
    for name, spec in items[:_OUTLINE_MAX_PROPERTIES]:
        typ = spec["type"] if isinstance(spec, dict) and "type" in spec else "any"
        lines.append(f'    "{_plain_text(name)}": {{"type": {_plain_text(typ)}}},')
    if len(items) > _OUTLINE_MAX_PROPERTIES:
        lines.append(f'    "...": "(+{len(items) - _OUTLINE_MAX_PROPERTIES} more)"')
    lines += ["  }", "}"]
    return "\n".join(lines)


# ------------------------------------------------------------------------ selector

_USER_REQUEST_ORDER = (
    "render_plot",
    "render_table",
    "render_code",
    "render_args",
    "explain",
    "save",
    "explain_more_detail",
    "rerun_with_changes",
)


def _safe_int(x):
    """``x`` as an integer, or None when it has no integer form (" 1 " gives 1, "1.5" None)."""
    if x is None:
        return None
    if isinstance(x, bool):
        return int(x)
    if isinstance(x, int):
        return x
    try:
        return int(x)
    except Exception:
        return None


def _get_tx_by_id(tx_list_recent_first, tx_id):
    """The history entry at position ``tx_id`` (0 = newest), the object itself, or None.

    Negative ids give None: they must not count from the oldest end.
    """
    index = _safe_int(tx_id)
    if index is None or index < 0 or index >= len(tx_list_recent_first):
        return None
    return tx_list_recent_first[index]


def _normalize_user_request(user_req) -> dict:
    """The user request as exactly eight booleans; absent keys are false."""
    if not user_req:
        user_req = {}

    def b(k, default=False):
        return bool(user_req.get(k, default))

    return {key: b(key, default=False) for key in _USER_REQUEST_ORDER}


def _default_user_request_for_reuse(base_tx_full) -> dict:
    """What to show of a chosen record when the selector said nothing: its figure and arguments."""
    has_result = "plot_result" in base_tx_full
    return {
        "render_plot": has_result,
        "render_table": False,
        "render_code": False,
        "render_args": has_result,
        "explain": False,
        "explain_more_detail": False,
        "save": False,
        "rerun_with_changes": False,
    }


# ------------------------------------------------------------------ re-run with changes


def _build_patch_payload(*, base_router, base_user_query, new_user_query, selected_tool, base_plot_params=None) -> str:
    """The patch extractor's input: base request, change request and base arguments as JSON."""
    payload = {
        "base_router": base_router or {},
        "base_user_query": base_user_query or "",
        "new_user_query": new_user_query or "",
        "selected_tool": selected_tool or "none",
        "base_plot_params": base_plot_params or {},
    }
    return _pretty_json(payload)


def _rerun_request_text(base_user_query: str, new_user_query: str) -> str:
    return (
        "BASE_REQUEST (baseline context, keep unless explicitly changed):\n"
        + base_user_query
        + "\n\nCHANGE_REQUEST (apply modifications to the base):\n"
        + new_user_query
        + "\n"
    )


def _gene_list(value) -> list:
    return [] if value is None else list(value)


def _change_problem(name, args, fn, tool_name, schema, Tool_config_map):
    """Why the change of ``name`` in ``args`` cannot be applied, as (field, reason), or None when it can.

    ``args`` is the planner's answer with the change laid over it.
    """
    if not _filter_kwargs_for_fn(fn, {name: None}, tool_name=tool_name, Tool_config_map=Tool_config_map):
        return name, f"{tool_name} has no such parameter"
    if jsonschema_validate is not None and schema:
        try:
            _validate(args, schema)
        except Exception as exc:
            path = [str(p) for p in getattr(exc, "absolute_path", ())]
            return ".".join(path) or name, getattr(exc, "message", str(exc))
    record_type = (Tool_config_map.get(tool_name) or {}).get(name)
    if record_type is not None and dataclasses.is_dataclass(record_type):
        value = args[name]
        if not isinstance(value, dict):
            return name, f"expects a map of {record_type.__name__} fields"
        fields = {f.name for f in dataclasses.fields(record_type)}
        for key in value:
            if key not in fields:
                return f"{name}.{key}", f"{record_type.__name__} has no such field"
    return None


def _apply_param_changes(self, tool_name, fn, args, changes) -> dict:
    """Lay the re-run's parameter changes over the planner's answer, one at a time, each checked.

    A change the tool's schema or its records refuse is left out with one
    warning naming the field, so the arguments shown and explained are the
    ones the tool receives.
    """
    schema = toolhub.FUNC_ARGS_SCHEMA_REGISTRY.get(tool_name) or {}
    for name, value in changes.items():
        if value is None:
            continue
        candidate = _deep_merge(args, {name: value})
        problem = _change_problem(name, candidate, fn, tool_name, schema, self.Tool_config_map)
        if problem is not None:
            field, reason = problem
            print(f"⚠️ WARNING: The change of '{field}' was not applied: {reason}.")
            continue
        args = candidate
    return args


@strict_types
def rerun_with_changes_flow(
    self, *, base_tx_full: Mapping[str, Any], new_user_query: str, verbose: bool = True
) -> dict:
    """Work out the arguments of a re-run of ``base_tx_full`` with the requested changes.

    The model extracts a patch (genes, pathway, parameters) relative to the base
    run; the tool's arguments are then planned afresh from the base and change
    requests with the patch laid over the planner's answer.  The tool is not
    run here.  ``verbose`` is accepted and unused.
    """
    base_router = base_tx_full.get("router_res") or {}
    base_user_query = base_tx_full.get("query", "")
    # The record of an earlier re-run carries the router result of its change
    # request, which may name no tool or another one; the tool that computed
    # the record is its plot_func.
    selected_tool = base_tx_full.get("plot_func") or base_router.get("selected_tool", "none")
    base_plot_params = base_tx_full.get("plot_params") or {}

    payload = _build_patch_payload(
        base_router=base_router,
        base_user_query=base_user_query,
        new_user_query=new_user_query,
        selected_tool=selected_tool,
        base_plot_params=base_plot_params,
    )
    patch = self._json_enforced_call(
        payload,
        schema=PATCH_SCHEMA,
        system_message=PATCH_PROMPT,
        data_context=self.data_context,
        max_retries=self.max_retries,
    ).content
    if not patch["needs_rerun"]:
        return {"needs_rerun": False, "selected_tool": selected_tool, "final_args": base_plot_params, "patch": patch}

    extra_overrides: dict = {}
    extra_context = ""
    base_genes = _gene_list(base_plot_params.get("target_genes"))
    fn = self.Tool_funcs.get(selected_tool)

    pathway = patch["pathway_request"]
    phrase = pathway.get("pathway_phrase")
    if pathway.get("requested") and isinstance(phrase, str) and phrase:
        pathway_genes, selected_pathway, _ = self.gene_selection_from_pathway_db(new_user_query, phrase, 0)
        extra_context = _fill_template(
            EXTRA_CONTEXT_FOR_TARGET_GENES,
            pathway_phrase=phrase,
            selected_pathway=selected_pathway,
            selected_genes=_genes_literal(pathway_genes),
        )
        if pathway.get("replace_existing_target_genes"):
            extra_overrides["target_genes"] = list(pathway_genes)
        else:
            extra_overrides["target_genes"] = list(dict.fromkeys(base_genes + list(pathway_genes)))

    gene_patch = patch["gene_patch"]
    if gene_patch.get("replace_all") is not None:
        extra_overrides["target_genes"] = list(gene_patch["replace_all"])
    else:
        genes = list(extra_overrides.get("target_genes", base_genes))
        for gene in gene_patch.get("add") or []:
            if gene not in genes:
                genes.append(gene)
        removed = gene_patch.get("remove") or []
        genes = [g for g in genes if g not in removed]
        if genes:
            extra_overrides["target_genes"] = genes

    param_patch = patch["param_patch"]
    # Names the user wants back at their defaults must not be pinned by the
    # carried-over genes; the planner, which plans afresh, then leaves them out.
    for name in param_patch.get("unset") or []:
        extra_overrides.pop(name, None)
    if fn is not None and not _takes_target_genes(fn, selected_tool, self.Tool_config_map):
        # Genes would be recorded as arguments the tool never received.
        extra_overrides.pop("target_genes", None)
    # The parameter changes are checked after the planner, where the tool's
    # schema judges them; the gene overrides are lists of symbols already.
    changes = dict(param_patch.get("set") or {})
    for name in changes:
        extra_overrides.pop(name, None)

    planned = _planned(
        self,
        selected_tool,
        _rerun_request_text(base_user_query, new_user_query),
        extra_overrides=extra_overrides,
        extra_context=extra_context,
    )
    ai_args = planned.content
    if fn is not None and isinstance(ai_args, dict):
        ai_args = _without_dataset_args(fn, ai_args)
        ai_args = _apply_param_changes(self, selected_tool, fn, ai_args, _without_dataset_args(fn, changes))
    full_args_dict, exec_args = _materialize_tool_args(selected_tool, ai_args, self.Tool_defaults, self.Tool_config_map)
    return {
        "needs_rerun": True,
        "selected_tool": selected_tool,
        "final_args": full_args_dict,
        "exec_args": exec_args,
        "patch": patch,
    }


# ------------------------------------------------------------------ the recurrent flow


def _result(*, error, res, selected_tx_id, user_req, total_usage, error_message=None) -> dict:
    out = {"error": error}
    if error:
        out["error_message"] = error_message
    out.update(res=res, selected_tx_id=selected_tx_id, user_req=user_req, total_usage=total_usage)
    return out


@strict_types
def processing_recurrent_request(
    self,
    router_spec: Mapping[str, Any],
    res_to_save: dict[str, Any],
    total_usage: int = 0,
    verbose: bool = False,
    select_tx_only: bool = False,
) -> dict:
    """Serve a request that refers to earlier answers.

    Chooses the history entry the request means (from the router flags alone,
    or by asking the model over summaries of the history), derives what to show
    of it, and re-runs its tool with model-chosen changes when asked.  The
    history is only read.  Returns the flow result (``error``, ``res`` - the
    same record object -, ``selected_tx_id``, ``user_req``, ``total_usage``).
    """
    current_router_res = res_to_save["router_res"]

    if not self.check_router_res_validity(current_router_res):
        flags = current_router_res["flags"]
        user_req = {
            "rerun_with_changes": False,
            "render_plot": flags.get("plot", False),
            "render_table": flags.get("table_summary", False),
            "render_code": flags.get("code", False),
            "render_args": flags.get("args", False),
            "explain": flags.get("explain_data", False),
            "explain_more_detail": False,
            "save": flags.get("save", False),
        }
        if verbose:
            display(user_req)
        return {
            "error": False,
            "res": res_to_save,
            "total_usage": total_usage,
            "selected_tx_id": 0,
            "user_req": user_req,
        }

    user_query = res_to_save["query"]
    tx_list_recent_first = self.t_hist.buf

    tx_summaries = summarize_transactions(tx_list_recent_first, max_items=30)
    system_message = _fill_template(
        PREV_TX_SELECTION_PROMPT, schema_text=schema_dict_to_prompt_text(PREV_TX_SELECTION_SCHEMA_DICT)
    )
    payload = format_tx_summaries_for_llm(
        current_router_res=current_router_res,
        tx_summaries=tx_summaries,
        selection_schema=PREV_TX_SELECTION_SCHEMA_DICT,
        max_candidates=10,
    )
    t0 = time.time()
    print("✅ Looking up previous requests .. ", end="")
    try:
        answer = self._json_enforced_call(
            payload,
            schema=PREV_TX_SELECTION_SCHEMA_DICT,
            system_message=system_message,
            data_context=self.data_context,
            max_retries=self.max_retries,
        )
    except Exception:
        _status_failed()  # the caller reports the error in a line of its own
        raise
    elapsed = time.time() - t0
    selector_spec, usage = answer.content, answer.usage
    total_usage += usage["total_tokens"]
    print(f"done ({elapsed:.2f}, {_last_usage_value(usage)})")
    if verbose:
        display(selector_spec)

    tx_id = selector_spec.get("selected_tx_id")
    base_tx_full = _get_tx_by_id(tx_list_recent_first, tx_id)
    if base_tx_full is None:
        warning = selector_spec["user_warning"]
        lumora_supp.show_user_warning_big(warning, use_html=True)
        return _result(
            error=True,
            error_message=warning,
            res=res_to_save,
            selected_tx_id=_safe_int(tx_id),
            user_req=None,
            total_usage=total_usage,
        )
    chosen = _safe_int(tx_id)
    if select_tx_only:
        return _result(error=False, res=res_to_save, selected_tx_id=chosen, user_req=None, total_usage=total_usage)

    requested = selector_spec.get("user_request")
    if not (isinstance(requested, dict) and requested):
        requested = _default_user_request_for_reuse(base_tx_full)
    user_req = _normalize_user_request(requested)

    def answered():
        return _result(error=False, res=res_to_save, selected_tx_id=chosen, user_req=user_req, total_usage=total_usage)

    need_new_compute = bool(selector_spec.get("need_new_compute", False))
    want_rerun = bool(user_req.get("rerun_with_changes", False))
    if not (need_new_compute and want_rerun):
        return answered()

    rerun_res = self.rerun_with_changes_flow(base_tx_full=base_tx_full, new_user_query=user_query, verbose=verbose)
    if not rerun_res["needs_rerun"]:
        return answered()

    tool_name = rerun_res["selected_tool"]
    full_args_dict = rerun_res["final_args"]
    exec_args = rerun_res["exec_args"]
    print("🔁 RERUN: " + tool_name)

    t0 = time.time()
    print("🛠️ Generating plots .. ", end="")
    try:
        plot_fn = self.Tool_funcs[tool_name]
        exec_args = _filter_kwargs_for_fn(plot_fn, exec_args, tool_name=tool_name, Tool_config_map=self.Tool_config_map)
        _set_show_false(exec_args)
        with collecting_outlines() as outlines:
            p_result = plot_fn(self.adata, **exec_args)
    except Exception:
        _status_failed()  # the caller reports the error in a line of its own
        raise
    print(f"done ({time.time() - t0:.2f})")

    failure = _tool_failure(p_result, tool_name)
    if failure is not None:
        return _result(
            error=True,
            error_message=failure,
            res=res_to_save,
            selected_tx_id=chosen,
            user_req=user_req,
            total_usage=total_usage,
        )

    plot_result = _reduced_result(p_result)
    res_to_save["query"] = base_tx_full["query"]
    res_to_save["plot_func"] = tool_name
    res_to_save["plot_params"] = full_args_dict
    res_to_save["plot_result"] = plot_result
    _keep_outlines(res_to_save, outlines)
    if tool_name and full_args_dict:
        res_to_save["plot_code"] = _repro_code(tool_name, exec_args, p_result)
    return answered()
