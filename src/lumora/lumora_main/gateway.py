"""The one door to the language models.

The adapters of the cloud providers (OpenAI Responses, Gemini), the deadline and
retries every model call runs under, and ``_json_enforced_call``, which builds
schema-valid JSON answers on top of ``ask_inner``.  Which adapter serves a call,
a cloud one or the user's own server (``hosted.py``), is chosen in one place,
``providers.py``.  The functions here take the assistant as ``self`` and are
bound into the class ``lumora``.
"""

from __future__ import annotations

import base64
import email.utils
import importlib
import importlib.util
import json
import math
import os
import random
import re
import threading
import time
import warnings
from dataclasses import dataclass
from typing import Any

import openai
from google.genai import errors as genai_errors
from google.genai import types

from lumora._typecheck import check_exact, strict_types
from lumora.lumora_supp._text import whole_text, whole_texts

from .jsonreply import _drop_nones_keep_required, _ensure_required_defaults, _extract_json_object
from .transport import Attempt, address_secrets, refusal_in, running

try:
    from jsonschema import ValidationError as JSONSchemaValidationError
    from jsonschema import validate as jsonschema_validate
    from jsonschema.exceptions import best_match as _best_match
    from jsonschema.validators import validator_for as _validator_for
except Exception:  # structured calls then fail their validation; the module still loads
    jsonschema_validate = None
    JSONSchemaValidationError = Exception

# Validators by schema text. Checking a schema against its metaschema costs tens of
# milliseconds for the planner's schemas, far more than validating an answer, and the
# same few schemas serve every request.
_VALIDATORS: dict = {}

__all__ = [
    "LLMResult",
    "ModelReplyError",
    "ModelServerError",
    "REQUEST_TIMEOUT",
    "RETRY",
    "provider_failure",
    "OUTPUT_CONTRACT",
    "jsonschema_validate",
    "JSONSchemaValidationError",
    "_combine_role",
    "_build_prompt",
    "_normalize_images",
    "_normalize_text_parts",
    "_norm_usage_gemini",
    "_ask_gemini",
    "_norm_usage_openai",
    "_ask_gpt",
    "_json_enforced_call",
]

_USAGE_KEYS = ("input_tokens", "output_tokens", "total_tokens")


class ModelReplyError(RuntimeError):
    """No schema-valid JSON came back from the model after the retries.

    A ``RuntimeError`` like any other failure of a structured call; the
    assistant catches this kind by name to tell the user the model's reply
    could not be read, rather than showing a traceback.
    """


class ModelServerError(RuntimeError):
    """A request to the user's own model server failed; the text is the one line that says so.

    It names the server's address and the model, and never the key.
    ``retry_helps`` is false where asking again cannot succeed (a model the
    server does not have, an address that is no model server): the line then
    says the remedy instead of inviting another try.
    """

    def __init__(self, text: str = "", *, retry_helps: bool = True):
        super().__init__(text)
        self.retry_helps = retry_helps


# Seconds one model call may take, its retries included, before it is abandoned:
# the clients' own defaults let a provider that never answers hold a question for
# half an hour (OpenAI) or for ever (Gemini), and their retries would each wait
# this long again.  Read at each call.
REQUEST_TIMEOUT = 180.0

# Retries of a request that was rate-limited, failed on the server or lost in
# transport, made here for both providers so that one deadline bounds them all:
# up to three attempts with exponential backoff, or the wait the provider asks
# for in ``Retry-After`` when it fits before the deadline.  Read at each call.
RETRY = {"attempts": 3, "initial_delay": 0.5, "max_delay": 8.0, "exp_base": 2.0, "jitter": 0.25}

# Statuses worth another attempt, as both clients' own retry rules have them.
_RETRY_STATUSES = frozenset({408, 409, 429})


def _http_error_classes():
    """(transport errors, timeouts) of the HTTP libraries the clients may use.

    Recent releases of both clients talk through ``httpx2``, older ones through
    ``httpx``; either raises its own classes when a connection fails.
    """
    errors, timeouts = [], []
    for name in ("httpx2", "httpx"):
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        errors.append(module.HTTPError)
        timeouts.append(module.TimeoutException)
    return tuple(errors), tuple(timeouts)


_HTTP_ERRORS, _HTTP_TIMEOUTS = _http_error_classes()
# The read timeouts, ``httpx2``'s first when both are there.
_HTTP_TIMEOUT_CLASSES = tuple(
    importlib.import_module(name).ReadTimeout
    for name in ("httpx2", "httpx")
    if importlib.util.find_spec(name) is not None
)


def _timeout_of(exc) -> float | None:
    """The read timeout a timed-out request ran under, in seconds, when the request says."""
    for candidate in (exc, getattr(exc, "__cause__", None)):
        request = getattr(candidate, "_request", None) or getattr(candidate, "request", None)
        try:
            return float(request.extensions["timeout"]["read"])
        except Exception:
            continue
    return None


def provider_failure(exc: BaseException, secret=None) -> str | None:
    """What made a model request fail, in a few words, or None when ``exc`` is no such failure.

    Covers what the provider or the way to it can do to a request: an error
    status, a refused or dropped connection, a reply cut short, a timeout.  It
    names the exception type and the HTTP status, never the provider's message
    (which may echo request details), and never the key:
    "InternalServerError, HTTP 500", "APITimeoutError, no answer within 180 s".
    """
    name = type(exc).__name__
    if isinstance(exc, ModelServerError):
        return _redact(str(exc), secret)
    refused = refusal_in(exc)
    if refused is not None:
        return _redact(f"{name}, {refused}", secret)
    if _is_timeout(exc):
        seconds = getattr(exc, "lumora_deadline", None) or _timeout_of(exc)
        text = f"{name}, no answer" + (f" within {seconds:g} s" if seconds is not None else "")
    elif isinstance(exc, openai.APIStatusError):
        text = f"{name}, HTTP {exc.status_code}"
    elif isinstance(exc, genai_errors.APIError):
        text = f"{name}, HTTP {exc.code}"
    elif isinstance(exc, openai.APIConnectionError):
        cause = exc.__cause__
        text = f"{name}, connection refused or dropped" + (
            f" ({type(cause).__name__}: {cause})" if cause is not None else ""
        )
    elif isinstance(exc, _HTTP_ERRORS):
        text = f"{name}, connection refused or dropped ({exc})"
    elif isinstance(exc, openai.APIError):
        text = f"{name}, the reply was not usable"
    elif isinstance(exc, json.JSONDecodeError):
        # Raised by a client decoding the reply body: the body ended early or is not JSON.
        text = f"{name}, the reply ended early or is not JSON"
    else:
        return None
    return _redact(text, secret)


def _status_of(exc) -> int | None:
    if isinstance(exc, openai.APIStatusError):
        return exc.status_code
    if isinstance(exc, genai_errors.APIError):
        return exc.code
    return None


def _is_timeout(exc) -> bool:
    return isinstance(exc, (openai.APITimeoutError,) + _HTTP_TIMEOUTS)


def _retryable(exc) -> bool:
    """Whether another attempt may succeed: a rate limit, a server error or a lost connection."""
    status = _status_of(exc)
    if status is not None:
        return status in _RETRY_STATUSES or status >= 500
    if refusal_in(exc) is not None:  # an oversized reply or a redirect elsewhere comes again
        return False
    return isinstance(exc, (openai.APIConnectionError,) + _HTTP_ERRORS) and not _is_timeout(exc)


def _retry_after(exc) -> float | None:
    """The seconds the provider asked to wait before the next attempt, when it said."""
    headers = getattr(getattr(exc, "response", None), "headers", None)
    if headers is None:
        return None
    for name, scale in (("retry-after-ms", 1000.0), ("retry-after", 1.0)):
        try:
            seconds = float(headers.get(name)) / scale
        except (TypeError, ValueError):
            continue
        # "nan" and "inf" parse as numbers, but no wait can be made of them: as if not said.
        if math.isfinite(seconds):
            return max(seconds, 0.0)
    try:  # an HTTP date
        when = email.utils.parsedate_to_datetime(headers.get("retry-after"))
        return max(when.timestamp() - time.time(), 0.0)
    except (TypeError, ValueError, IndexError):
        return None


def _retry_settings(gemini: bool = False) -> dict:
    """``RETRY``, or for a Gemini request the older ``GEMINI_RETRY`` over it when a caller still sets that."""
    legacy = globals().get("GEMINI_RETRY")
    if not gemini or legacy is None:
        return RETRY
    warnings.warn(
        "GEMINI_RETRY is now called RETRY and governs the retries of both providers; "
        "set lumora.lumora_main.gateway.RETRY instead",
        FutureWarning,
        stacklevel=4,
    )
    return {**RETRY, **legacy}


def __getattr__(name):
    # A caller that changes GEMINI_RETRY in place changes RETRY, which took its place.
    if name == "GEMINI_RETRY":
        warnings.warn(
            "GEMINI_RETRY is now called RETRY and governs the retries of both providers; "
            "set lumora.lumora_main.gateway.RETRY instead",
            FutureWarning,
            stacklevel=2,
        )
        return RETRY
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _backoff(attempt: int, retry: dict) -> float:
    delay = min(retry["initial_delay"] * retry["exp_base"] ** attempt, retry["max_delay"])
    return delay * (1.0 + retry["jitter"] * random.random())


def _openai_expired(self):
    """The timeout the OpenAI client raises itself, for an attempt the wall clock ended."""
    # The client's errors hold a request of the HTTP library it talks through: httpx2, or httpx before.
    errors_module = importlib.import_module("openai._exceptions")
    http = getattr(errors_module, "httpx2", None) or errors_module.httpx
    base = str(getattr(self.client, "base_url", "") or "http://localhost/")
    return openai.APITimeoutError(request=http.Request("POST", base.rstrip("/") + "/responses"))


def _gemini_expired():
    """The timeout the Gemini client raises itself, for an attempt the wall clock ended."""
    return _HTTP_TIMEOUT_CLASSES[0]("no answer before the deadline")


# How long an abandoned attempt's thread is waited for once its connections are cut.
_ABANDON_JOIN = 1.0


def _bounded(send, seconds: float, expired):
    """``send(seconds)``, abandoned when it has not returned after ``seconds`` of wall time.

    The clients' timeouts bound each read, not the request: a server that sends
    a byte now and then keeps a request alive for ever.  So the attempt runs on
    a worker thread and the caller waits for it no longer than ``seconds``.  An
    attempt given up has its connections shut down (those the guarded transport
    noted), so its thread ends at once instead of reading on after the
    question is over; its outcome is dropped.
    """
    outcome = {}
    finished = threading.Event()
    attempt_of = Attempt()

    def attempt():
        try:
            with running(attempt_of):
                outcome["value"] = send(seconds)
        except BaseException as exc:  # handed to the caller, whatever it is
            outcome["error"] = exc
        finally:
            finished.set()

    worker = threading.Thread(target=attempt, name="lumora-model-call", daemon=True)
    worker.start()
    if not finished.wait(seconds):
        if attempt_of.abandon():
            # Its reads now fail at once: waited for, so the thread ends with the question.
            worker.join(_ABANDON_JOIN)
        raise expired()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def _within_deadline(send, expired=_gemini_expired, retry=None):
    """``send(timeout)`` retried under one deadline of ``REQUEST_TIMEOUT`` seconds of wall time for all attempts.

    Each attempt may take only what is left of the deadline, counted by the
    wall clock (``expired()`` makes the timeout raised when it runs out); a
    retry whose wait (the provider's ``Retry-After`` or the backoff) would end
    past the deadline is not made, and the last failure is raised.  A timeout
    has spent the deadline and carries it as ``lumora_deadline``, so the
    failure line states the wait the question really had.
    """
    retry = RETRY if retry is None else retry
    deadline = float(REQUEST_TIMEOUT)
    end = time.monotonic() + deadline
    attempts = max(int(retry["attempts"]), 1)
    for attempt in range(attempts):
        try:
            return _bounded(send, max(end - time.monotonic(), 0.001), expired)
        except Exception as exc:
            if _is_timeout(exc):
                try:
                    exc.lumora_deadline = deadline
                except Exception:
                    pass
                raise
            if attempt + 1 >= attempts or not _retryable(exc):
                raise
            wait = _retry_after(exc)
            if wait is None:
                wait = _backoff(attempt, retry)
            if time.monotonic() + wait >= end:
                raise
            time.sleep(wait)


def _status_failed() -> None:
    """Complete an open status line whose step raised, so the next message starts a line of its own."""
    print("failed")


def _last_usage_value(usage) -> object:
    """The token count a status line shows: the usage map's last value (its total)."""
    return list(usage.values())[-1]


OUTPUT_CONTRACT = (
    "\n\n=== OUTPUT CONTRACT (VERY IMPORTANT) ===\n"
    "You MUST return ONLY valid JSON.\n"
    "Do NOT include markdown, explanations, or extra keys.\n"
    "The JSON must conform EXACTLY to the provided JSON schema.\n"
    "If you cannot comply, internally fix your output and return only corrected JSON.\n"
    "=== END CONTRACT ===\n"
    "JSON_SCHEMA:\n"
)


@dataclass
class LLMResult:
    """A model call's reply: its content (text, or the parsed JSON), token usage, the raw response."""

    content: Any
    usage: dict[str, int]
    raw: Any = None
    provider: str = ""
    model: str = ""


# ---------------------------------------------------------------------------
# Keeping the API key out of what is shown
# ---------------------------------------------------------------------------

_REDACTED = "***"


# Where the clients look for a key the assistant was not given.
_KEY_VARIABLES = ("OPENAI_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY")
# Where the HTTP clients find the proxy they go through.
_PROXY_VARIABLES = ("HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY")
# Shorter texts are no key, and taking them out would garble every message.
_MIN_SECRET = 6


def _secret_of(self) -> tuple:
    """Every key a request of the assistant may carry.

    Those are the one it was given, the one its client holds (read from the environment when
    none was given) and those of the environment.
    """
    client = getattr(self, "client", None)
    found = [
        getattr(self, "api_key", None),
        getattr(client, "api_key", None),
        getattr(getattr(client, "_api_client", None), "api_key", None),
    ]
    found += [os.environ.get(name) for name in _KEY_VARIABLES]
    # A proxy's password in the environment is a key too: a failure to reach the proxy may echo it.
    for name in _PROXY_VARIABLES:
        found += address_secrets(os.environ.get(name)) + address_secrets(os.environ.get(name.lower()))
    keys = {key for key in found if isinstance(key, str) and len(key) >= _MIN_SECRET}
    # A password or token written into a server's address is a key like any other, and the user
    # chose it to be one whatever its length: a short one is taken out where it stands alone.
    keys.update(address_secrets(getattr(self, "base_url", None)))
    # The longest first: one key inside another must not leave a tail behind.
    return tuple(sorted(keys, key=len, reverse=True))


def _redact(text: str, secret) -> str:
    if not secret:
        return text
    for key in (secret,) if isinstance(secret, str) else secret:
        if len(key) >= _MIN_SECRET:
            text = text.replace(key, _REDACTED)
        else:
            # inside a longer word or number ('v1' in '/v1/models') a short text is no echo of the key
            text = re.sub(r"(?<![\w.~-])" + re.escape(key) + r"(?![\w.~-])", _REDACTED, text)
    return text


def _redact_value(value, secret):
    """``value`` with the key taken out of every text inside it (maps and lists entered)."""
    if isinstance(value, str):
        return _redact(value, secret)
    if isinstance(value, dict):
        return {_redact_value(k, secret): _redact_value(v, secret) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(_redact_value(v, secret) for v in value)
    return value


def _scrub_exception(exc: BaseException, secret) -> None:
    """Remove the API key from an exception's texts before it travels on.

    Provider errors may echo request details (URLs, bodies); the key must not
    reach the notebook or a log through them.
    """
    if not secret:
        return
    seen = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        try:
            exc.args = tuple(_redact(a, secret) if isinstance(a, str) else a for a in exc.args)
        except Exception:
            pass
        # The parsed error body (OpenAI ``body``, Gemini ``details``) echoes what
        # the service received as faithfully as the message does.
        for attr in ("message", "body", "details"):
            value = getattr(exc, attr, None)
            if value is None:
                continue
            cleaned = _redact_value(value, secret)
            if cleaned != value:
                try:
                    setattr(exc, attr, cleaned)
                except Exception:
                    pass
        exc = exc.__cause__ or exc.__context__


# ---------------------------------------------------------------------------
# Prompt assembly
# ---------------------------------------------------------------------------


@strict_types
def _combine_role(self, system_message: str = "", data_context: str = "") -> str:
    """The role text: system message directly followed by the data context, stripped."""
    return ((system_message or "") + (data_context or "")).strip()


@strict_types
def _build_prompt(self, user_query: str, role: str = "") -> str:
    """The Gemini prompt: the role, a blank line, then the user text."""
    prompt = ""
    if role:
        prompt += role.strip() + "\n\n"
    return prompt + user_query.strip()


def _normalize_images(self, images_base64):
    """Images as bare base64 texts (data URLs reduced to their payload), or None."""
    if not images_base64:
        return None
    out = []
    for entry in images_base64:
        if not entry:
            continue
        entry = entry.strip()
        if entry.startswith("data:") and "base64," in entry:
            entry = entry.split("base64,", 1)[1]
        out.append(entry)
    return out or None


def _normalize_text_parts(self, text_parts):
    """Extra text parts as a list of texts, or None."""
    if text_parts is None:
        return None
    if isinstance(text_parts, str):
        return [text_parts]
    out = [item if isinstance(item, str) else str(item) for item in text_parts if item is not None]
    return out or None


# ---------------------------------------------------------------------------
# Gemini
# ---------------------------------------------------------------------------


def _attr_or_none(obj, name):
    try:
        return getattr(obj, name)
    except AttributeError:
        return None


def _norm_usage_gemini(self, resp) -> dict[str, int]:
    """Token usage map of a Gemini response (object or dict of the same shape)."""

    def _get(x, *names, default=0):
        if x is None:
            return default
        if isinstance(x, dict):
            for name in names:
                if name in x and x[name] is not None:
                    return int(x[name])
            return default
        for name in names:
            value = _attr_or_none(x, name)
            if value is not None:
                return int(value)
        return default

    meta = _attr_or_none(resp, "usage_metadata") or _attr_or_none(resp, "usageMetadata") or None
    if meta is None and isinstance(resp, dict):
        meta = resp.get("usage_metadata") or resp.get("usageMetadata")
    n_in = _get(meta, "prompt_token_count", "promptTokenCount", "input_token_count", "inputTokenCount", default=0)
    n_out = _get(
        meta, "candidates_token_count", "candidatesTokenCount", "output_token_count", "outputTokenCount", default=0
    )
    total = _get(meta, "total_token_count", "totalTokenCount", default=n_in + n_out)
    return {"input_tokens": int(n_in), "output_tokens": int(n_out), "total_tokens": int(total)}


@strict_types
def _ask_gemini(
    self,
    user_query: str,
    role: str = "",
    schema=None,
    *,
    images_base64=None,
    extra_text_parts=None,
    image_mime: str = "image/png",
) -> LLMResult:
    """One Gemini request: prompt text, extra text parts, then image parts."""
    check_exact("schema", schema, dict, allow_none=True)
    prompt = self._build_prompt(user_query, role)
    images = self._normalize_images(images_base64)
    text_parts = self._normalize_text_parts(extra_text_parts)

    contents = [prompt]
    contents.extend(part for part in text_parts or () if part.strip())
    for image in images or ():
        if not image:
            continue
        contents.append(types.Part.from_bytes(data=base64.b64decode(image), mime_type=image_mime))

    # A failure is raised quietly, as on the OpenAI path: the caller reports it in
    # one line.  A traceback, the schema's keys or the raw reply printed here would
    # reach the notebook user as noise around that line.
    try:
        structured = {} if schema is None else {"response_mime_type": "application/json", "response_schema": schema}

        def send(timeout):
            config = types.GenerateContentConfig(
                http_options=types.HttpOptions(timeout=max(int(timeout * 1000), 1)), **structured
            )
            return self.client.models.generate_content(model=self.model_name, contents=contents, config=config)

        resp = _within_deadline(send, _gemini_expired, _retry_settings(gemini=True))
        text = _attr_or_none(resp, "text")
        if text is None:
            text = str(resp)
        text = whole_text(text)
        usage = self._norm_usage_gemini(resp)
        return LLMResult(content=text, usage=usage, raw=resp, provider="gemini", model=str(self.model_name))
    except Exception as exc:
        _scrub_exception(exc, _secret_of(self))
        raise


# ---------------------------------------------------------------------------
# OpenAI Responses
# ---------------------------------------------------------------------------


def _norm_usage_openai(self, usage_obj) -> dict[str, int]:
    """Token usage map of an OpenAI ``usage`` (object, dict or None)."""
    if usage_obj is None:
        return {"input_tokens": 0, "output_tokens": 0, "total_tokens": 0}
    if isinstance(usage_obj, dict):
        n_in = int(usage_obj.get("input_tokens") or usage_obj.get("prompt_tokens") or 0)
        n_out = int(usage_obj.get("output_tokens") or usage_obj.get("completion_tokens") or 0)
        total = int(usage_obj.get("total_tokens") or (n_in + n_out))
    else:
        # An object falls through to the older name only when the newer one is missing.
        def _first(*names):
            for name in names:
                if hasattr(usage_obj, name):
                    return getattr(usage_obj, name) or 0
            return 0

        n_in = int(_first("input_tokens", "prompt_tokens"))
        n_out = int(_first("output_tokens", "completion_tokens"))
        total = int(getattr(usage_obj, "total_tokens", None) or (n_in + n_out))
    return {"input_tokens": n_in, "output_tokens": n_out, "total_tokens": total}


@strict_types
def _ask_gpt(
    self,
    user_query: str,
    role: str = "",
    schema=None,
    *,
    images_base64=None,
    extra_text_parts=None,
    system_message: str = "",
    data_context: str = "",
    image_mime: str = "image/png",
) -> LLMResult:
    """One OpenAI Responses request: a single user message of labelled text pieces and images."""
    check_exact("schema", schema, dict, allow_none=True)
    pieces = [
        system_message.strip() if system_message else "",
        "[DATA CONTEXT]\n" + data_context.strip() if data_context else "",
        "[ROLE]\n" + role.strip() if role else "",
        "[USER]\n" + user_query.strip(),
    ]
    if extra_text_parts:
        if isinstance(extra_text_parts, str):
            pieces.append(extra_text_parts)
        else:
            pieces.extend(str(part) for part in extra_text_parts)
    request_text = "\n\n".join(p for p in pieces if p)

    content = [{"type": "input_text", "text": request_text}]
    if images_base64:
        for image in images_base64:
            if not image:
                continue
            url = "data:" + image_mime + ";base64," + (image if isinstance(image, str) else str(image))
            content.append({"type": "input_image", "image_url": url})

    try:
        resp = _within_deadline(
            lambda timeout: self.client.responses.create(
                model=str(self.model_name), input=[{"role": "user", "content": content}], timeout=timeout
            ),
            lambda: _openai_expired(self),
        )
    except Exception as exc:
        _scrub_exception(exc, _secret_of(self))
        raise
    reply = whole_text((getattr(resp, "output_text", None) or "").strip())
    usage = self._norm_usage_openai(getattr(resp, "usage", None))
    if schema is None:
        return LLMResult(content=reply, usage=usage, raw=resp, provider="openai", model=str(self.model_name))
    try:
        value = whole_texts(json.loads(reply))
    except json.JSONDecodeError as exc:
        raise RuntimeError(f"GPT did not return valid JSON.\nerror={exc}\nfirst500={reply[:500]}") from exc
    return LLMResult(content=value, usage=usage, raw=resp, provider="openai", model=str(self.model_name))


# ---------------------------------------------------------------------------
# Schema-valid JSON answers
# ---------------------------------------------------------------------------


def _repair_message(error, last_output) -> str:
    return (
        "Your previous output did not conform to the schema.\n\n[VALIDATION_ERROR]\n"
        + type(error).__name__
        + ": "
        + str(error)
        + "\n\n[YOUR_PREVIOUS_OUTPUT]\n"
        + str(last_output)
        + "\n\nNow regenerate ONLY the corrected JSON that conforms EXACTLY to the schema. No markdown, no extra keys."
    )


def _validate(instance, schema) -> None:
    """``jsonschema.validate`` (the same error raised), with each schema checked only once."""
    if jsonschema_validate is None:
        raise TypeError("no JSON schema validator: the jsonschema package is missing")
    key = json.dumps(schema, sort_keys=True, default=str)
    validator = _VALIDATORS.get(key)
    if validator is None:
        cls = _validator_for(schema)
        cls.check_schema(schema)
        validator = _VALIDATORS[key] = cls(schema)
    error = _best_match(validator.iter_errors(instance))
    if error is not None:
        raise error


@strict_types
def _json_enforced_call(
    self, user_query: str, *, schema: dict, system_message: str = "", data_context: str = "", max_retries: int = 2
) -> LLMResult:
    """Ask for JSON valid against ``schema``, repairing up to ``max_retries`` times.

    Usage is summed over every attempt, failed ones included.  Raises
    ``RuntimeError`` when no attempt yields schema-valid JSON.
    """
    enforced_system = system_message + OUTPUT_CONTRACT + json.dumps(schema, ensure_ascii=False) + "\n"
    current = user_query
    last_error = None
    last_output = None
    totals = dict.fromkeys(_USAGE_KEYS, 0)

    for attempt in range(max_retries + 1):
        # The schema goes along for a provider that can constrain the reply to it
        # (the dispatch decides); the repair below checks the reply either way.
        reply = self.ask_inner(
            current, schema=None, system_message=enforced_system, data_context=data_context, json_schema=schema
        )
        for key in totals:
            totals[key] += int(reply.usage.get(key, 0))
        content = reply.content

        value = None
        if isinstance(content, (dict, list)):
            last_output = json.dumps(content, ensure_ascii=False)
            value = content
        else:
            last_output = content.strip() if content else ""
            try:
                value = json.loads(_extract_json_object(last_output))
            except Exception as exc:
                last_error = exc
                value = None

        if value is not None:
            # JSON escapes can spell half a surrogate pair that the reply text itself did not hold.
            value = whole_texts(value)
            try:
                value = _drop_nones_keep_required(value, schema)
                value = _ensure_required_defaults(value, schema)
                _validate(value, schema)
                return LLMResult(
                    content=value,
                    usage=totals,
                    raw={"attempts": attempt + 1},
                    provider=reply.provider,
                    model=reply.model,
                )
            except Exception as exc:
                last_error = exc

        current = _repair_message(last_error, last_output)

    raise ModelReplyError(
        "Failed to produce schema-valid JSON after retries. Last error: "
        + type(last_error).__name__
        + ": "
        + str(last_error)
        + "\nLast output: "
        + str(last_output)[:800]
    )
