"""The initial request flow: plan a tool's arguments, materialise them, run the tool.

The argument plumbing (``_deep_merge``, ``_coerce_tool_configs``,
``_materialize_tool_args``, ``_filter_kwargs_for_fn``, ``pick_keys``) is made of
module functions that keep no state; ``generate_parameters``,
``gene_selection_from_pathway_db`` and ``processing_initial_request`` are methods
of the assistant, written here with ``self`` first and bound into the class.
"""

from __future__ import annotations

import copy
import inspect
import json
import re
import time
from dataclasses import asdict, is_dataclass
from typing import TYPE_CHECKING

from lumora import lumora_supp, toolhub
from lumora._figure import collecting_outlines
from lumora._names import named_entry
from lumora._typecheck import check_exact, strict_types
from lumora.prepare.check import made_by_note

from .flow_prompts import (
    EXTRA_CONTEXT_FOR_TARGET_GENES,
    FUNC_ARGS_FETCH_PROMPT,
    PATHWAY_RESOLVER_PROMPT_MIN,
    PATHWAY_RESOLVER_SCHEMA_MIN,
)
from .gateway import ModelReplyError, _last_usage_value, _redact, _secret_of, _status_failed, provider_failure

if TYPE_CHECKING:
    from collections.abc import Hashable, Iterable, Mapping
    from typing import Any

    from .gateway import LLMResult

__all__ = [
    "_asdict_safe",
    "_deep_merge",
    "_coerce_tool_configs",
    "_materialize_tool_args",
    "_filter_kwargs_for_fn",
    "_drop_nones",
    "pick_keys",
    "PlannerFailed",
    "generate_parameters",
    "gene_selection_from_pathway_db",
    "processing_initial_request",
]

# The parts of a tool result a transaction keeps, in this order.
_KEPT_RESULT_KEYS = ("data", "img_base64", "table_summaries", "images", "html_base64", "warning_message")

_WARN = "⚠️ WARNING: "

# Status prefixes some tools put at the start of their messages; the assistant
# adds its own, so they are taken off rather than stacked ("⚠️ WARNING: ❌ERROR: ...").
_MESSAGE_PREFIX_RE = re.compile(
    r"^\s*(?:(?:❌|⚠️|⁉️|ℹ️)\s*(?:(?:ERROR|WARNING|INFO)\s*:)?|(?:ERROR|WARNING|INFO)\s*:)\s*(?=\S)"
)

# Names under which a planner answer may try to pass the dataset, which the
# flows always pass by position.
_DATASET_PARAM_NAMES = ("adata", "adata_t")


# --------------------------------------------------------------------------- helpers


def _tool_exception_text(exc: Exception, tool_name: str) -> str:
    """A tool's exception as the failure line; a dataset entry it found missing names the call that makes it."""
    note = made_by_note(exc.args[0]) if isinstance(exc, KeyError) and len(exc.args) == 1 else ""
    return f"{exc} in {tool_name}" + ("." + note if note else "")


def _fill_template(template: str, **fields) -> str:
    """Replace ``{name}`` for each given field in one pass.

    Only the named fields are touched, and text already inserted is never
    scanned again, so braces in a schema, a definition text or a user phrase
    survive as they are.
    """
    if not fields:
        return template
    pattern = re.compile("|".join(re.escape("{" + name + "}") for name in fields))
    return pattern.sub(lambda m: str(fields[m.group(0)[1:-1]]), template)


def _genes_literal(genes) -> str:
    """A gene list as the interpreter prints a list of texts: ['CD4', 'GAPDH']."""
    return repr([str(g) for g in genes])


def _check_map(name: str, value) -> None:
    check_exact(name, value, dict, allow_none=True)


def _warning_texts(warnings) -> list:
    """The warnings of a tool result that are shown: a text alone, or the non-empty elements of a list."""
    if not warnings:
        return []
    if isinstance(warnings, str):
        return [warnings]
    if isinstance(warnings, list):
        return [w for w in warnings if w]
    return []


def _print_warnings(warnings) -> None:
    for w in _warning_texts(warnings):
        print(f"{_WARN}{w}")


def _bare_message(text) -> str:
    """A tool's message without a status prefix of its own."""
    return _MESSAGE_PREFIX_RE.sub("", str(text), count=1)


def _tool_failure(p_result, tool_name: str):
    """The failure message of a tool result, or None; prints the result's warnings."""
    if p_result is None:
        return "Returned None from " + tool_name
    if isinstance(p_result, str):
        return _bare_message(p_result) + " in " + tool_name
    if isinstance(p_result, dict):
        if "error_message" in p_result:
            return f"{_bare_message(p_result['error_message'])} in {tool_name}"
        _print_warnings(p_result.get("warnings"))
    return None


def _outlines_beside(images, outlines: dict):
    """The outlines of ``images`` in the same shape (a text, a list or a map); None where no figure is."""
    if isinstance(images, str):
        return outlines.get(images, "")
    if isinstance(images, list):
        return [_outlines_beside(image, outlines) if isinstance(image, str) else None for image in images]
    if isinstance(images, dict):
        return {
            key: _outlines_beside(image, outlines) if isinstance(image, str) else None for key, image in images.items()
        }
    return None


def _has_text(value) -> bool:
    if isinstance(value, str):
        return bool(value)
    items = value.values() if isinstance(value, dict) else value if isinstance(value, list) else ()
    return any(_has_text(item) for item in items)


def _reduced_result(p_result) -> dict:
    """The part of a tool result a transaction keeps.

    The warnings shown while the tool ran stay with it as ``warning_message``
    (one line each, after a message of the tool's own), so the history, the
    stored answer and the report still say them.
    """
    kept = copy.deepcopy(pick_keys(p_result, list(_KEPT_RESULT_KEYS)))
    lines = [str(w) for w in _warning_texts(p_result.get("warnings"))]
    if lines:
        own = kept.get("warning_message")
        kept["warning_message"] = "\n".join(dict.fromkeys(([str(own)] if own else []) + lines))
    return kept


def _keep_outlines(record: dict, outlines: dict) -> None:
    """Put the outline of each figure of the record's result beside it, as ``figure_outlines``.

    ``outlines`` maps payloads to outlines (``collecting_outlines``); the entry
    takes the shape of ``img_base64``, for explanations asked without images.
    """
    beside = _outlines_beside(record["plot_result"].get("img_base64"), outlines) if outlines else None
    if _has_text(beside):
        record["figure_outlines"] = beside


def _repro_code(tool_name: str, kwargs: dict, p_result=None) -> str:
    """The reproducible call text for a run; ``kwargs`` ends with ``show`` true.

    A subset embedded through a sample (a dataset not in memory) depends on
    ``lumora.settings.max_subset_cells``: the text sets it to the value used.
    """
    kwargs["show"] = True
    class_names = list(toolhub.Config_Name_to_Class_map.get(tool_name) or {})
    sample = p_result.get("subset_sample") if isinstance(p_result, dict) else None
    setting = ""
    if isinstance(sample, dict) and isinstance(sample.get("max_subset_cells"), int):
        setting = (
            "import lumora\n\n# a sample of this many cells of the subset is embedded, the others placed by "
            f"their neighbours\nlumora.settings.max_subset_cells = {int(sample['max_subset_cells'])}\n"
        )
    return setting + lumora_supp.build_repro_code_snippet_clean(
        tool_name,
        kwargs,
        adata_var_name="adata_t",
        result_var_name="result",
        assume_imported=True,
        lumora_pkg_name="lumora",
        data_class_names=class_names,
    )


def _dataset_param_names(fn) -> set:
    """Names that would pass the dataset a second time: the usual ones and the tool's first parameter."""
    names = set(_DATASET_PARAM_NAMES)
    try:
        params = list(inspect.signature(fn).parameters.values())
    except (TypeError, ValueError):
        params = []
    if params and params[0].kind in (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD):
        names.add(params[0].name)
    return names


def _without_dataset_args(fn, args):
    """The planner's arguments without any naming the dataset parameter.

    The flows pass the dataset by position; the same name as a keyword
    would fail the call with "got multiple values".
    """
    if not isinstance(args, dict):
        return args
    names = _dataset_param_names(fn)
    return {k: v for k, v in args.items() if k not in names}


def _takes_target_genes(fn, tool_name, Tool_config_map) -> bool:
    """Whether the tool has a ``target_genes`` parameter, so pathway genes mean something to it."""
    kept = _filter_kwargs_for_fn(fn, {"target_genes": []}, tool_name=tool_name, Tool_config_map=Tool_config_map)
    return "target_genes" in kept


def _set_show_false(kwargs) -> None:
    # A keyword map that refuses the assignment is run as it is.
    try:
        kwargs["show"] = False
    except Exception:
        pass


# --------------------------------------------------------------- argument plumbing


def _asdict_safe(x):
    """A config record as its plain map (recursively); any other value unchanged."""
    if is_dataclass(x) and not isinstance(x, type):
        return asdict(x)
    return x


def _deep_merge(defaults, patch) -> dict:
    """Lay ``patch`` over ``defaults`` into a new map; neither input changes.

    A null patch value is skipped, a map over a map merges recursively, and any
    other value (lists included) replaces the old one.  Values the merge does
    not touch are shared with the inputs.
    """
    _check_map("defaults", defaults)
    _check_map("patch", patch)
    out = dict(defaults) if defaults else {}
    if not isinstance(patch, dict):
        return out
    for key, value in patch.items():
        if value is None:
            continue
        current = out.get(key)
        if isinstance(value, dict) and isinstance(current, dict):
            out[key] = _deep_merge(current, value)
        else:
            out[key] = value
    return out


def _coerce_tool_configs(tool_name, args, Tool_config_map) -> dict:
    """Turn each config-record argument given as a map into its record.

    A record argument that is null or not a map (a text such as "auto", a list)
    is removed so the tool's own default applies; a record instance stays.
    Whatever a record's constructor raises is not caught.
    """
    check_exact("tool_name", tool_name, str, allow_none=True)
    _check_map("args", args)
    _check_map("Tool_config_map", Tool_config_map)
    table = Tool_config_map.get(tool_name) or {}
    out = dict(args) if args else {}
    for arg_name, record_type in table.items():
        if arg_name not in out:
            continue
        value = out[arg_name]
        if is_dataclass(value) and not isinstance(value, type):
            continue
        if isinstance(value, dict):
            out[arg_name] = record_type(**value)
        else:
            del out[arg_name]
    return out


def _materialize_tool_args(tool_name, ai_args, tool_defaults, Tool_config_map):
    """Return (``full_args_dict``, ``exec_args``): the tool's arguments as plain maps, and with records built.

    ``full_args_dict`` is the defaults with ``ai_args`` laid over them as plain maps;
    ``exec_args`` is the same with config-record arguments built into records.
    """
    check_exact("tool_name", tool_name, str, allow_none=True)
    _check_map("ai_args", ai_args)
    _check_map("tool_defaults", tool_defaults)
    _check_map("Tool_config_map", Tool_config_map)
    # A copy of the defaults: the merge shares untouched nested values with its
    # base, and the run's maps and records must not share them with the defaults
    # of later runs.
    full_args_dict = _deep_merge(copy.deepcopy(tool_defaults.get(tool_name) or {}), ai_args or {})
    exec_args = _coerce_tool_configs(tool_name, full_args_dict, Tool_config_map)
    return full_args_dict, exec_args


def _filter_kwargs_for_fn(fn, kwargs, *, tool_name=None, Tool_config_map=None) -> dict:
    """Keep the keywords whose names are parameters of ``fn``.

    When the signature cannot be read, the tool's record table decides: its
    record-argument names plus any ``__allowed_kwargs__`` it lists.
    """
    _check_map("kwargs", kwargs)
    check_exact("tool_name", tool_name, str, allow_none=True)
    _check_map("Tool_config_map", Tool_config_map)
    try:
        allowed = set(inspect.signature(fn).parameters)
    except (TypeError, ValueError):
        if tool_name is None or Tool_config_map is None:
            return dict(kwargs)
        table = Tool_config_map.get(tool_name) or {}
        allowed = set(table)
        extra = table.get("__allowed_kwargs__")
        if extra:
            allowed.update(extra)
        if not allowed:
            return dict(kwargs)
    return {k: v for k, v in kwargs.items() if k in allowed}


def _drop_nones(obj):
    """A copy without null map entries, at every depth; null list elements stay."""
    if isinstance(obj, dict):
        return {k: _drop_nones(v) for k, v in obj.items() if v is not None}
    if isinstance(obj, list):
        return [_drop_nones(v) for v in obj]
    return obj


def pick_keys(src: dict, keys: Iterable[Hashable]) -> dict:
    """The entries of ``src`` under ``keys``, in the order of ``keys``; values not copied.

    Parameters
    ----------
    src
        A dict.
    keys
        The keys to take; a key ``src`` lacks is skipped.

    Returns
    -------
    dict
        A new map of the entries found.
    """
    _check_map("src", src)
    return {k: src[k] for k in keys if k in src}


# ---------------------------------------------------------------- assistant methods


class PlannerFailed(RuntimeError):
    """The planner produced no arguments and has already said why in its own line.

    The flows raise it so that the request ends without running the tool;
    ``ask`` ends the request without a second line about the same failure.
    """


def _planner_failure_text(self, exc) -> str:
    """What made the planner fail, in a few words: an unreadable reply, a failed request, or the error."""
    if isinstance(exc, ModelReplyError):
        return "the model's reply could not be read"
    return provider_failure(exc, _secret_of(self)) or _redact(f"{type(exc).__name__}: {exc}", _secret_of(self))


def generate_parameters(
    self,
    target_function_name: str,
    user_query: str,
    *,
    extra_overrides: Mapping[str, Any] | None = None,
    extra_context: str | None = None,
) -> LLMResult | None:
    """Have the model fill the arguments of one registered tool.

    Returns the model call's ``LLMResult`` (``content`` is the argument map,
    with ``extra_overrides`` laid over it), or None after printing one line
    that says why there is none: the tool has no schema, or the tool is not
    registered, the model's reply could not be read, the request failed, or
    the overrides could not be laid over the answer.  Every caller, the
    request flows included, goes through this one door.
    """
    data_context = self.data_context
    try:
        schema = toolhub.FUNC_ARGS_SCHEMA_REGISTRY[target_function_name]
        prompt = _fill_template(
            FUNC_ARGS_FETCH_PROMPT,
            function_definition=toolhub.FUNCTION_DEF_REGISTRY[target_function_name],
        )
        if schema is None:
            print(f"❌ No schema for tool: {target_function_name}")
            return None
        if isinstance(extra_context, str) and extra_context:
            data_context = (data_context or "") + "\n\n" + extra_context.strip() + "\n"

        t0 = time.time()
        print("✅ Constructing parameters .. ", end="")
        try:
            result = self._json_enforced_call(
                user_query,
                schema=schema,
                system_message=prompt,
                data_context=data_context,
                max_retries=self.max_retries,
            )
        except Exception:
            _status_failed()
            raise
        print(f"done ({time.time() - t0:.2f}, {_last_usage_value(result.usage)})")
        if isinstance(extra_overrides, dict) and isinstance(result.content, dict):
            result.content = _deep_merge(result.content, extra_overrides)
        return result
    except Exception as exc:
        print(
            f"❌ ERROR: Could not construct the parameters of {target_function_name} "
            f"({_planner_failure_text(self, exc)})."
        )
        return None


def _planned(self, tool_name, request_text, *, extra_overrides=None, extra_context=None):
    """The planner's answer, or ``PlannerFailed`` when it had none (it has said why)."""
    if extra_overrides is None and extra_context is None:
        planned = self.generate_parameters(tool_name, request_text)
    else:
        planned = self.generate_parameters(
            tool_name, request_text, extra_overrides=extra_overrides, extra_context=extra_context
        )
    if planned is None:
        raise PlannerFailed(f"Failed to construct parameters for {tool_name}")
    return planned


@strict_types
def gene_selection_from_pathway_db(
    self, user_query: str, pathway_phrase: str, total_usage: int = 0
) -> tuple[list[str], str | None, int]:
    """Resolve a pathway phrase to one pathway of the dataset's ``Pathways_DB``.

    Returns (gene list, selected pathway name, ``total_usage`` plus the call's
    tokens).  The gene list is empty when the model asks for clarification or
    names a pathway the database does not hold.
    """
    target_genes: list = []
    t0 = time.time()
    print("✅ Searching for gene set .. ", end="")
    try:
        pathways_db = named_entry(self.adata.uns, "Pathways_DB")
        candidate_pathways = list(pathways_db.keys())
        prompt = _fill_template(
            PATHWAY_RESOLVER_PROMPT_MIN,
            user_phrase=pathway_phrase,
            candidate_pathways_json=json.dumps(candidate_pathways, ensure_ascii=False),
        )
        result = self._json_enforced_call(
            user_query,
            schema=PATHWAY_RESOLVER_SCHEMA_MIN,
            system_message=prompt,
            data_context=self.data_context,
            max_retries=self.max_retries,
        )
    except Exception:
        _status_failed()  # the caller reports the error in a line of its own
        raise
    elapsed = time.time() - t0
    answer, usage = result.content, result.usage
    selected_pathway = answer["selected_pathway"]
    print(f"done ({elapsed:.2f}, {_last_usage_value(usage)}). ")
    print(f"🛠️ Selected PW: {selected_pathway}")

    # A model that asks for clarification gets no genes; its question is not shown.
    if not answer["needs_clarification"]:
        if selected_pathway in candidate_pathways:
            target_genes = sorted(str(g).rstrip("\n") for g in pathways_db[selected_pathway])
        else:
            print(f"{_WARN}Pathway, {selected_pathway}, not in the pathways list.")
    return target_genes, selected_pathway, total_usage + usage["total_tokens"]


def _flow_failure(message: str, res_to_save: dict, total_usage: int) -> dict:
    return {"error": True, "error_message": message, "res": res_to_save, "total_usage": total_usage}


@strict_types
def processing_initial_request(
    self, router_spec: Mapping[str, Any], res_to_save: dict[str, Any], total_usage: int = 0, verbose: bool = False
) -> dict[str, Any]:
    """Run the routed tool once for a new request and fill ``res_to_save`` in place.

    Returns the flow result: ``error``, (``error_message``,) ``res`` (the same
    record object) and ``total_usage``.  An error of the pathway step, the
    argument materialisation or the tool run is returned as a failure result
    ("<error> in <tool>") rather than raised; a planner that produced no
    arguments has said why, and ``PlannerFailed`` ends the request without
    running the tool.  ``verbose`` is accepted for the caller's sake and unused.
    """
    user_query = res_to_save["query"]
    flags = router_spec["flags"]
    if not (flags.get("plot") or flags.get("table_summary")):
        return {"error": False, "res": res_to_save, "total_usage": total_usage}

    selected_tool = router_spec["selected_tool"]
    res_to_save["plot_func"] = selected_tool
    toolhub.FUNC_ARGS_SCHEMA_REGISTRY[selected_tool]  # an unregistered tool ends here

    target_genes: list = []
    if flags.get("specific_pathway"):
        pathway_phrase = router_spec.get("pathway_phrase")
        try:
            target_genes, selected_pathway, total_usage = self.gene_selection_from_pathway_db(
                user_query, pathway_phrase, total_usage
            )
        except ModelReplyError:
            message = f"The pathway could not be resolved (the model's reply could not be read) in {selected_tool}"
            return _flow_failure(message, res_to_save, total_usage)
        except Exception as exc:
            return _flow_failure(f"{exc} in {selected_tool}", res_to_save, total_usage)

    fn = self.Tool_funcs[selected_tool]
    if target_genes and not _takes_target_genes(fn, selected_tool, self.Tool_config_map):
        # The genes would be recorded as arguments the tool never received.
        target_genes = []
    if not target_genes:
        overrides = context = None
    else:
        overrides = {"target_genes": target_genes}
        context = _fill_template(
            EXTRA_CONTEXT_FOR_TARGET_GENES,
            pathway_phrase=pathway_phrase,
            selected_pathway=selected_pathway,
            selected_genes=_genes_literal(target_genes),
        )
    planned = _planned(self, selected_tool, user_query, extra_overrides=overrides, extra_context=context)
    ai_args = _without_dataset_args(fn, planned.content)
    total_usage += planned.usage["total_tokens"]

    try:
        full_args_dict, exec_args = _materialize_tool_args(
            selected_tool, ai_args, self.Tool_defaults, self.Tool_config_map
        )
    except Exception as exc:
        return _flow_failure(f"{exc} in {selected_tool}", res_to_save, total_usage)
    res_to_save["plot_params"] = full_args_dict

    t0 = time.time()
    print("🛠️ Generating plots .. ", end="")
    try:
        kwargs = _filter_kwargs_for_fn(fn, exec_args, tool_name=selected_tool, Tool_config_map=self.Tool_config_map)
        _set_show_false(kwargs)
        with collecting_outlines() as outlines:
            p_result = fn(self.adata, **kwargs)
    except Exception as exc:
        print(f"done ({time.time() - t0:.2f})")
        return _flow_failure(_tool_exception_text(exc, selected_tool), res_to_save, total_usage)
    print(f"done ({time.time() - t0:.2f})")

    failure = _tool_failure(p_result, selected_tool)
    if failure is not None:
        return _flow_failure(failure, res_to_save, total_usage)

    res_to_save["plot_result"] = _reduced_result(p_result)
    _keep_outlines(res_to_save, outlines)
    if selected_tool and full_args_dict:
        res_to_save["plot_code"] = _repro_code(selected_tool, kwargs, p_result)
    return {"error": False, "res": res_to_save, "total_usage": total_usage}
