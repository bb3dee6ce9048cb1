"""A model on the user's own server: any server that speaks the OpenAI wire at an address of its own.

Institutes run vLLM, Ollama, llama.cpp's server or LM Studio so that patient data
never leaves the site.  Such a server may serve the Responses API or only Chat
Completions; it may or may not read images, take a JSON schema for the reply or
ask for a key.  What it serves is found out once per assistant without running
its model, said in one line, and remembered; everything else of a request is the
gateway's (one deadline, retries, the schema repair).  The functions here take the
assistant as ``self``.
"""

from __future__ import annotations

import json
import math
import os
import re

import openai

from lumora._settings import settings
from lumora.lumora_supp._text import whole_text

from . import gateway
from .gateway import (
    LLMResult,
    ModelServerError,
    _bounded,
    _is_timeout,
    _openai_expired,
    _redact,
    _scrub_exception,
    _secret_of,
    _within_deadline,
)
from .jsonreply import _extract_json_object
from .transport import RedirectRefused, ReplyTooLarge, refusal_in, shown_address

__all__ = [
    "FiguresRefused",
    "hosted_base_url",
    "choose_wire",
    "_ask_hosted",
    "figures_asked",
    "figures_to_model",
    "send_figures_setting",
    "reply_tokens",
    "context_needed",
    "say_news",
]

_WIRE_NAMES = {"responses": "the Responses API", "chat": "Chat Completions"}

# Statuses that say the request itself was refused, not the server busy or failing:
# a request with an image refused so may succeed without it.
_REFUSED = frozenset({400, 413, 415, 422})

# The longest part of a server's own error message a failure line quotes.
_REASON_CHARS = 200
# Model names listed in a failure line, at most.
_LISTED = 12


class FiguresRefused(ModelServerError):
    """The server refused a request that carried an image; its model may take none."""


def hosted_base_url(base_url=None):
    """The address of the user's own server: the one given, else the ``LUMORA_BASE_URL`` setting, else None."""
    if base_url is None:
        base_url = os.environ.get("LUMORA_BASE_URL") or None
    if base_url is not None and not isinstance(base_url, str):
        raise TypeError(f"base_url must be a text (an address such as http://localhost:8000/v1), got {base_url!r}")
    return base_url.strip() or None if base_url is not None else None


def send_figures_setting(send_figures=None) -> bool:
    """Whether figures may go to the model: the argument, else the ``LUMORA_SEND_FIGURES`` setting (default yes)."""
    if send_figures is None:
        value = os.environ.get("LUMORA_SEND_FIGURES", "").strip().lower()
        return value not in ("0", "false", "no", "off")
    return bool(send_figures)


def figures_asked(send_figures=None) -> bool:
    """Whether the user said figures go to the model: the argument True, or ``LUMORA_SEND_FIGURES`` set to yes."""
    if send_figures is None:
        return os.environ.get("LUMORA_SEND_FIGURES", "").strip().lower() in ("1", "true", "yes", "on")
    return send_figures is True


def figures_to_model(self) -> bool:
    """Whether an explanation may carry its figures: allowed by the setting and not refused by the server.

    A server of the user's own gets them only where the user said so or its
    model list says the model reads images: llama.cpp's chat formats drop a
    message holding an image the model cannot read, and still answer.
    """
    if not getattr(self, "send_figures", True) or getattr(self, "figures_refused", False):
        return False
    if not getattr(self, "base_url", None):
        return True
    return bool(getattr(self, "figures_asked", False) or getattr(self, "figures_read", False))


def _address(self) -> str:
    return shown_address(self.base_url)


def _where(self) -> str:
    return f'{_address(self)} (model "{self.model_name}")'


def _status(exc):
    return exc.status_code if isinstance(exc, openai.APIStatusError) else None


def _is_html(exc) -> bool:
    response = getattr(exc, "response", None)
    kind = getattr(getattr(response, "headers", None), "get", lambda *_: "")("content-type") or ""
    return "html" in kind.lower()


def _reason(exc) -> str:
    """The server's own words for a refusal, on one line and cut short, or ""."""
    body = getattr(exc, "body", None)
    if isinstance(body, dict):
        inner = body.get("error")
        body = body.get("message") or body.get("detail") or (inner.get("message") if isinstance(inner, dict) else inner)
    if not isinstance(body, str):
        return ""
    text = re.sub(r"\s+", " ", body).strip()
    return text if len(text) <= _REASON_CHARS else text[: _REASON_CHARS - 3].rstrip() + "..."


def _http(status, exc) -> str:
    """ "HTTP 404" with the server's reason after it, as a failure line quotes a refusal."""
    reason = _reason(exc)
    return f"HTTP {status}: {reason}" if reason else f"HTTP {status}"


def _failure(self, exc) -> ModelServerError:
    """The one line that names the address, the model and what went wrong, never the key."""
    where = _where(self)
    status = _status(exc)
    refused = refusal_in(exc)
    retry_helps = False
    if _is_timeout(exc):
        seconds = getattr(exc, "lumora_deadline", None) or gateway.REQUEST_TIMEOUT
        text = f"no answer within {float(seconds):g} s from {where}"
        retry_helps = True
    elif isinstance(refused, RedirectRefused):
        text = (
            f"{where} redirected the request to {refused.target}, another address: not followed, so nothing "
            f"was sent there (give that address as base_url if it is your model server's)"
        )
    elif isinstance(refused, ReplyTooLarge):
        text = f"{where} sent a reply of more than {refused.limit / 2**20:g} MB: not read on"
    elif _is_html(exc) or isinstance(exc, _NotTheApi):
        text = f"{where} answered with a web page, not the OpenAI API: check the address (it usually ends in /v1)"
    elif status == 404:
        text = _no_such_model(self, exc)
    elif status in (401, 403):
        text = f"{where} refused the request (HTTP {status}): the server asks for a key, given as api_key"
    elif status is not None:
        text = f"{where} answered {_http(status, exc)}"
        retry_helps = status in (408, 409, 429) or status >= 500
    elif isinstance(exc, openai.APIConnectionError):
        text = f"no model server answers at {where}: connection refused or dropped"
        retry_helps = True
    else:
        text = f"{where} sent a reply that is not the OpenAI API's ({type(exc).__name__})"
    return ModelServerError(_redact(text, _secret_of(self)), retry_helps=retry_helps)


def _no_such_model(self, exc) -> str:
    """The line for a 404 to a request that named the model: which model the server has, when it says."""
    where = _where(self)
    try:
        names = _listed_models(self)
    except Exception:
        names = None
    if names is None:
        return (
            f"{where}: the server has no such model, or the address is not its API "
            f"({_http(404, exc)}; the address usually ends in /v1)"
        )
    if names and str(self.model_name) not in names:
        shown = ", ".join(names[:_LISTED]) + (f" and {len(names) - _LISTED} more" if len(names) > _LISTED else "")
        return (
            f"{where}: the server has no such model ({_http(404, exc)}); it has {shown}: "
            f"give one of these as the model's name"
        )
    return f"{where}: the server has no such model ({_http(404, exc)}); give the model's name as the server knows it"


class _NotTheApi(Exception):
    """A reply with a success status that is no API answer (a web page, say)."""


def _say_wire(self, wire: str, why: str) -> None:
    line = f"ℹ️ INFO: The model server at {_address(self)} is asked over {_WIRE_NAMES[wire]} ({why})."
    if getattr(self, "hold_news", False):
        # A status line is open: the news follows it on a line of its own.
        self.wire_news = line
    else:
        print(line)


def say_news(self) -> None:
    """Print what was found out about the server while a status line was open, if anything."""
    line, self.wire_news = getattr(self, "wire_news", None), None
    self.hold_news = False
    if line:
        print(line)


def choose_wire(self) -> None:
    """Check the server once, before the first question, without running its model.

    The check reads the model list (``GET /models``, which such servers serve):
    a server that cannot be reached, asks for a key or answers with a web page
    is named in the failure line before any question is sent, and the entry of
    the model tells whether it reads images.  A request naming no model is no
    safe probe of the wire: some servers take it as complete and generate from
    an empty conversation.  So the wire is chosen by the first request itself
    (the Responses API, else Chat Completions where that path answers 404).
    The check is made once per assistant, also when it failed: a question
    after a failure goes straight to its request.
    """
    if not getattr(self, "base_url", None) or getattr(self, "wire", None) or getattr(self, "wire_checked", False):
        return None
    self.wire_checked = True
    entries = _model_entries(self)
    self.models_listed = entries is not None
    if entries and _reads_images(entries, str(self.model_name)):
        self.figures_read = True
    return None


def _reads_images(entries, model: str) -> bool:
    """Whether the model list says the model takes images.

    llama-server says so in its entries' ``capabilities`` ("multimodal") or
    ``architecture.input_modalities`` ("image"), others in ``capabilities``
    ("vision") or ``modalities``.  The entries of the model asked for count,
    or those of the only model listed.
    """
    entries = [entry for entry in entries if isinstance(entry, dict)]
    named = [entry for entry in entries if model in (entry.get("id"), entry.get("name"), entry.get("model"))]
    if not named and len({entry.get("id") or entry.get("name") for entry in entries}) == 1:
        named = entries
    said = []
    for entry in named:
        for where in (entry, entry.get("meta"), entry.get("details"), entry.get("architecture")):
            for key in ("capabilities", "modalities", "input_modalities"):
                value = where.get(key) if isinstance(where, dict) else None
                if isinstance(value, dict):
                    said += [name for name, on in value.items() if on is True]
                elif isinstance(value, (list, tuple)):
                    said += [str(name) for name in value]
    return bool({str(name).lower() for name in said} & {"vision", "multimodal", "image"})


# The model list is asked within this many seconds at most: it is a quick read, asked
# on the way to a failure line or a choice that the first request can still make.
_LIST_SECONDS = 10.0


def _model_entries(self):
    """The entries of the server's model list (``GET /models``), or None when it serves no such list.

    Raises the failure line when the server cannot be reached, asks for a key
    or answers with a web page.
    """

    def read(timeout):
        return self.client.get("/models", cast_to=object, options={"timeout": timeout})

    try:
        reply = _bounded(read, min(float(gateway.REQUEST_TIMEOUT), _LIST_SECONDS), lambda: _openai_expired(self))
    except Exception as exc:
        _scrub_exception(exc, _secret_of(self))
        status = _status(exc)
        if status is not None and not _is_html(exc) and status not in (401, 403):
            return None
        raise _failure(self, exc) from exc
    if not isinstance(reply, (dict, list)):  # a success that is no JSON: a web page
        raise _failure(self, _NotTheApi())
    if isinstance(reply, list):
        return reply
    # llama-server lists its model twice: OpenAI's entries under "data", Ollama's under "models".
    lists = [reply.get(key) for key in ("data", "models") if isinstance(reply.get(key), list)]
    return [entry for listed in lists for entry in listed] if lists else None


def _listed_models(self):
    """The model names the server lists, or None when it serves no such list."""
    entries = _model_entries(self)
    if entries is None:
        return None
    names = [entry.get("id") or entry.get("name") if isinstance(entry, dict) else entry for entry in entries]
    return list(dict.fromkeys(str(name) for name in names if isinstance(name, str) and name))


def _request_text(user_query: str, extra_text_parts) -> str:
    pieces = [user_query.strip()]
    if extra_text_parts:
        pieces += [extra_text_parts] if isinstance(extra_text_parts, str) else [str(p) for p in extra_text_parts]
    return "\n\n".join(p for p in pieces if p)


# The words of a refusal of the structured-output field.
_FORMAT_NAMED = re.compile(r"response_format|text\.format|json_schema", re.I)
# The words of a refusal for want of context, as llama.cpp's servers, vLLM and others put it.
_CONTEXT_NAMED = re.compile(
    r"reduce the length|context (length|size|window)|exceeds? (the )?(available )?context|n_ctx|"
    r"too many tokens|prompt is too long|maximum context",
    re.I,
)
# Bytes of request text per token, counted low so that the context asked for is enough: the
# router's request on a 400-cell dataset is 14.6 kB and 3,950 tokens for gemma 3's tokenizer
# (3.7 bytes a token); Korean takes fewer bytes a token than English.
_BYTES_PER_TOKEN = 3.0
# A context is asked for in whole steps of this many tokens.
_CONTEXT_STEP = 1024


class _FormatRefused(Exception):
    """A status error that names the structured-output field: not retried as it is, asked in another form."""


def _server_words(exc) -> str:
    body = getattr(exc, "body", None)
    try:
        said = json.dumps(body, default=str) if body is not None else ""
    except (TypeError, ValueError):
        said = str(body)
    return f"{getattr(exc, 'message', '')} {said}"


def reply_tokens(kind: str) -> int:
    """The reply tokens a request of ``kind`` ("router", "planner" or "explanation") may take."""
    return int(getattr(settings, f"reply_tokens_{kind}"))


def _format_field(wire: str, form, json_schema):
    """The structured-output field of a request: the schema form of the wire, the JSON-object form, or none."""
    if json_schema is None or not form:
        return {}
    if wire == "responses":
        if form == "json_object":
            return {"text": {"format": {"type": "json_object"}}}
        return {"text": {"format": {"type": "json_schema", "name": "answer", "schema": json_schema, "strict": False}}}
    if form == "json_object":
        # llama.cpp's servers hold the reply to a schema given so.
        return {"response_format": {"type": "json_object", "schema": json_schema}}
    return {
        "response_format": {
            "type": "json_schema",
            "json_schema": {"name": "answer", "schema": json_schema, "strict": False},
        }
    }


def _send(self, wire, text, images, image_mime, json_schema, form, max_tokens):
    """One request on ``wire`` under the gateway's deadline; the response object.

    The instructions travel in the user message itself, ahead of the question:
    many chat templates of local models have no system role and drop a system
    message whole (gemma's, for one), while every template keeps the user's.
    """
    urls = ["data:" + image_mime + ";base64," + str(image) for image in images]
    model = str(self.model_name)
    extra = _format_field(wire, form, json_schema)
    if wire == "responses":
        content = [{"type": "input_text", "text": text}] + [{"type": "input_image", "image_url": u} for u in urls]

        def create(timeout):
            return self.client.responses.create(
                model=model,
                input=[{"role": "user", "content": content}],
                max_output_tokens=max_tokens,
                timeout=timeout,
                **extra,
            )
    else:
        content = (
            text
            if not urls
            else [{"type": "text", "text": text}] + [{"type": "image_url", "image_url": {"url": u}} for u in urls]
        )

        def create(timeout):
            return self.client.chat.completions.create(
                model=model,
                messages=[{"role": "user", "content": content}],
                max_tokens=max_tokens,
                timeout=timeout,
                **extra,
            )

    def send(timeout):
        try:
            return create(timeout)
        except openai.APIStatusError as exc:
            # A server error that names the field comes again on every retry: asked otherwise at once.
            if extra and _FORMAT_NAMED.search(_server_words(exc)):
                raise _FormatRefused() from exc
            raise

    return _within_deadline(send, lambda: _openai_expired(self))


def _reply_text(wire, resp) -> str:
    if wire == "responses":
        text = getattr(resp, "output_text", None)
    else:
        choices = getattr(resp, "choices", None)
        text = getattr(choices[0].message, "content", None) if choices else None
    if not isinstance(text, str) and not hasattr(resp, "usage"):
        raise _NotTheApi()
    return whole_text((text or "").strip())


# What each kind of request asks for, as a line about its reply cap names it.
_KINDS = {"router": "routing", "planner": "a structured answer", "explanation": "an explanation"}


def _cut_at_cap(wire, resp) -> bool:
    """Whether the server stopped the reply at its token cap."""
    if wire == "responses":
        details = getattr(resp, "incomplete_details", None)
        return getattr(resp, "status", None) == "incomplete" and getattr(details, "reason", None) == "max_output_tokens"
    choices = getattr(resp, "choices", None)
    return bool(choices) and getattr(choices[0], "finish_reason", None) == "length"


def _whole(content: str, kind: str) -> bool:
    """Whether a reply cut at its cap is still of use: an explanation with text, an answer whose JSON closed."""
    if not content.strip():
        return False
    if kind == "explanation":
        return True
    try:
        json.loads(_extract_json_object(content))
    except ValueError:
        return False
    return True


def _cut(self, kind: str, max_tokens: int) -> ModelServerError:
    # Asked again, the reply would be cut again: the remedy is the setting.
    text = (
        f"{_where(self)} stopped the reply to {_KINDS[kind]} at its cap of {max_tokens} tokens before it was "
        f"complete: raise lumora.settings.reply_tokens_{kind} (a model that reasons before it answers needs more), "
        f"and the server's context by as much"
    )
    return ModelServerError(_redact(text, _secret_of(self)), retry_helps=False)


def context_needed(text: str, images, max_tokens: int) -> int:
    """The context, in tokens, a request of ``text`` (and ``images``) with a reply of ``max_tokens`` needs.

    Counted from the request's bytes at fewer bytes a token than text takes,
    so that it is enough, and rounded up to whole steps of 1024.
    """
    # An image takes some hundreds of tokens in the vision models that read them.
    tokens = len(text.encode("utf-8")) / _BYTES_PER_TOKEN + 1024 * len(images) + max_tokens
    return int(math.ceil(tokens / _CONTEXT_STEP) * _CONTEXT_STEP)


def _too_long(self, exc, needed: int) -> ModelServerError:
    text = (
        f"{_where(self)} cannot hold the request in its context ({_http(_status(exc), exc)}): the request needs "
        f"a context of about {needed} tokens; start the server with at least that (llama-cpp-python: "
        f"--n_ctx {needed}; llama-server: -c {needed}; Ollama: OLLAMA_CONTEXT_LENGTH={needed}; "
        f"vLLM: --max-model-len {needed})"
    )
    return ModelServerError(_redact(text, _secret_of(self)), retry_helps=False)


def _no_api(self) -> ModelServerError:
    return ModelServerError(
        _redact(
            f"{_where(self)}: no OpenAI API at this address (HTTP 404 for Responses, Chat Completions and "
            f"the model list; the address usually ends in /v1)",
            _secret_of(self),
        ),
        retry_helps=False,
    )


def _ask_hosted(
    self,
    user_query: str,
    role: str = "",
    *,
    images_base64=None,
    extra_text_parts=None,
    image_mime: str = "image/png",
    json_schema=None,
    kind: str = "explanation",
) -> LLMResult:
    """One request to the user's own server: the role's instructions, then the user text, in one message.

    The reply's JSON schema goes with the request where the server takes one.
    A server that refuses the schema field by name (with any status: llama.cpp's
    Python server answers 500) is asked once in the other form, a JSON object
    held to the schema, and then without the field; a server that refuses the
    request with the schema (400 or 422) is asked without it.  Only when such a
    request succeeds is the form kept from then on (the schema stays in the
    instructions and the gateway's repair checks the reply): a request refused
    for another reason, its length say, is refused without the schema too, and
    changes nothing.  The reply may take the tokens set for its ``kind``.  A
    request whose images the server refuses raises ``FiguresRefused``; a server
    error (5xx) is a failed attempt, never taken for a refusal.
    """
    text = _request_text(user_query, extra_text_parts)
    if role:
        text = role.strip() + "\n\n" + text
    images = [image for image in images_base64 or () if image]
    wire = getattr(self, "wire", None) or "responses"
    form = getattr(self, "json_mode", True) if json_schema is not None else False
    asked_form = form
    max_tokens = reply_tokens(kind)
    while True:
        try:
            resp = _send(self, wire, text, images, image_mime, json_schema, form, max_tokens)
            content = _reply_text(wire, resp)
            break
        except _FormatRefused:
            # The other form once, then none: what succeeds is kept below.
            form = "json_object" if form is True else False
            continue
        except Exception as exc:
            _scrub_exception(exc, _secret_of(self))
            status = _status(exc)
            plain = status is not None and not _is_html(exc)
            if plain and status in (404, 405) and not getattr(self, "wire", None):
                if wire == "responses":
                    wire = "chat"  # the first request's 404 tells which wire the server serves
                    continue
                if getattr(self, "models_listed", None) is False:
                    raise _no_api(self) from exc
            if plain and form and status in (400, 422) and not _CONTEXT_NAMED.search(_server_words(exc)):
                form = False
                continue
            if plain and images and status in _REFUSED and not _CONTEXT_NAMED.search(_server_words(exc)):
                raise FiguresRefused(f"{_where(self)} refused the figure ({_http(status, exc)})") from exc
            if plain and _CONTEXT_NAMED.search(_server_words(exc)):
                raise _too_long(self, exc, context_needed(text, images, max_tokens)) from exc
            raise _failure(self, exc) from exc
    if form != asked_form:
        self.json_mode = form
    if not getattr(self, "wire", None):
        self.wire = wire
        _say_wire(self, wire, "it serves no Responses API" if wire == "chat" else "it serves it")
    # The request went through as it was sent (its wire and form are kept); only the reply fell short.
    if _cut_at_cap(wire, resp) and not _whole(content, kind):
        raise _cut(self, kind, max_tokens)
    usage = self._norm_usage_openai(getattr(resp, "usage", None))
    return LLMResult(content=content, usage=usage, raw=resp, provider="openai", model=str(self.model_name))
