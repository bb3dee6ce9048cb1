"""Clean-up of model replies before schema validation, and the answer language.

The JSON-enforced call applies these in the order extract, parse, drop nulls,
fill defaults, validate.  None of them prints or keeps state.
"""

from __future__ import annotations

import re

from lumora._typecheck import strict_types

__all__ = [
    "_extract_json_object",
    "_drop_nones_keep_required",
    "_ensure_required_defaults",
    "_detect_output_language",
]

_FENCE_OPEN = re.compile(r"^```[a-zA-Z0-9_-]*\s*")
_FENCE_CLOSE = re.compile(r"\s*```$")

_CUE_EN = re.compile(r"(영어|english)")
_CUE_KO = re.compile(r"(한글|한국어|korean)")
_HANGUL_SYLLABLE = re.compile(r"[가-힣]")


@strict_types
def _extract_json_object(text: str) -> str:
    """Cut the JSON candidate out of a reply that may carry code fences or prose."""
    work = text.strip()
    if work.startswith("```"):
        work = _FENCE_OPEN.sub("", work)
        work = _FENCE_CLOSE.sub("", work)
        work = work.strip()
    if (work.startswith("{") and work.endswith("}")) or (work.startswith("[") and work.endswith("]")):
        return work
    span = _json_span(work)
    return work if span is None else span


def _json_span(text: str):
    """From the first opening bracket that has a closer of its kind after it to the last such closer.

    The same span a greedy ``{.*}|[.*]`` search finds, in linear time: that
    pattern retries from every opening bracket, which is quadratic on a long
    reply full of unmatched brackets.
    """
    best = None
    for opener, closer in (("{", "}"), ("[", "]")):
        last = text.rfind(closer)
        first = text.find(opener, 0, last) if last > 0 else -1
        if first != -1 and (best is None or first < best[0]):
            best = (first, last)
    return None if best is None else text[best[0] : best[1] + 1]


@strict_types
def _drop_nones_keep_required(data, schema: dict):
    """Remove null values the schema does not require, judging each level by its own schema."""
    if isinstance(data, list):
        items = schema.get("items", {})
        return [_drop_nones_keep_required(element, items) for element in data]
    if not isinstance(data, dict):
        return data
    required = set(schema.get("required", []))
    props = schema.get("properties")
    if not isinstance(props, dict):
        props = {}
    out = {}
    for key, value in data.items():
        if value is None:
            if key in required:
                out[key] = None
            continue
        out[key] = _drop_nones_keep_required(value, props.get(key, {}))
    return out


def _empty_value_for(declared):
    if declared == "array":
        return []
    if declared == "object":
        return {}
    if isinstance(declared, list) and "null" in declared:
        return None
    if declared == "string":
        return ""
    if declared == "boolean":
        return False
    if declared == "number":
        return 0.0
    if declared == "integer":
        return 0
    return None


@strict_types
def _ensure_required_defaults(data: dict, schema: dict) -> dict:
    """Give each missing top-level required key the empty value of its declared type (in place)."""
    required = schema.get("required", [])
    props = schema.get("properties", {})
    for key in required:
        if key in data:
            continue
        data[key] = _empty_value_for(props.get(key, {}).get("type"))
    return data


@strict_types
def _detect_output_language(user_query: str) -> str:
    """Answer language of a question: "ko" or "en".

    An explicit cue word wins over the script of the question, and the English
    cue is tested before the Korean one.
    """
    lowered = user_query.lower()
    if _CUE_EN.search(lowered):
        return "en"
    if _CUE_KO.search(lowered):
        return "ko"
    if _HANGUL_SYLLABLE.search(user_query):
        return "ko"
    return "en"
