"""A model on the user's own server: any server that speaks the OpenAI wire at an address of its own.

Institutes run vLLM, Ollama, llama.cpp's server or LM Studio so that patient data
never leaves the site.  Such a server may serve the Responses API or only Chat
Completions; it may or may not read images, take a JSON schema for the reply or
ask for a key.  What it serves is found out once per assistant, said in one line,
and remembered; everything else of a request is the gateway's (one deadline,
retries, the schema repair).  The functions here take the assistant as ``self``.
"""

from __future__ import annotations

import os
import re
from urllib.parse import urlsplit

import openai

from lumora._shown import shown_name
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
from .transport import RedirectRefused, ReplyTooLarge, refusal_in, shown_address

__all__ = [
    "FiguresRefused",
    "hosted_base_url",
    "choose_wire",
    "_ask_hosted",
    "figures_to_model",
    "send_figures_setting",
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
    """The address of the user's own server: the one given, else the ``LUMORA_BASE_URL`` setting, else None.

    An address given but blank or unreadable is refused with ``ValueError``: read as no address, the
    questions would go to the cloud provider instead of the user's server.
    """
    given = "base_url"
    if base_url is None:
        base_url = os.environ.get("LUMORA_BASE_URL") or None
        given = "LUMORA_BASE_URL"
    if base_url is None:
        return None
    if not isinstance(base_url, str):
        raise TypeError(f"base_url must be a text (an address such as http://localhost:8000/v1), got {base_url!r}")
    address = base_url.strip()
    if not address:
        raise ValueError(
            f"{given} is blank ({base_url!r}): give the address of your model server, such as "
            "http://localhost:8000/v1, or leave it out to ask the cloud provider; nothing was sent"
        )
    try:
        parts = urlsplit(address)
        parts.port  # noqa: B018 -- a port that is no number is found here, not at the first request
    except ValueError as exc:
        # shown without what may be credentials: a user name and password, the query
        shown = re.sub(r"//[^/@]*@", "//", re.split(r"[?#]", address, maxsplit=1)[0])
        raise ValueError(
            f"{given} {shown_name(shown)} is not an address ({exc}); give one such as "
            "http://localhost:8000/v1; nothing was sent"
        ) from None
    if parts.scheme.lower() not in ("http", "https") or not parts.hostname:
        raise ValueError(
            f"{given} {shown_name(shown_address(address))} is not an http:// or https:// address with a host; "
            "give one such as http://localhost:8000/v1; nothing was sent"
        )
    return address


def send_figures_setting(send_figures=None) -> bool:
    """Whether figures may go to the model: the argument, else the ``LUMORA_SEND_FIGURES`` setting (default yes)."""
    if send_figures is None:
        value = os.environ.get("LUMORA_SEND_FIGURES", "").strip().lower()
        return value not in ("0", "false", "no", "off")
    return bool(send_figures)


def figures_to_model(self) -> bool:
    """Whether an explanation may carry its figures: allowed by the setting and not refused by the server."""
    return getattr(self, "send_figures", True) and not getattr(self, "figures_refused", False)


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
    print(f"ℹ️ INFO: The model server at {_address(self)} is asked over {_WIRE_NAMES[wire]} ({why}).")


def choose_wire(self) -> None:
    """Find out once whether the server serves the Responses API, and say which wire is used.

    The probe is a request without a model: a server that serves the path
    refuses it as incomplete (HTTP 400 or 422) without running any model.  A
    404 does not tell: some servers answer so for a missing model as for a
    missing path.  When neither path says it is served, the model list
    (``GET /models``, which every such server serves) tells whether this is a
    model server at all; if it is, the first request, naming the model,
    chooses the wire.  A server that cannot be reached raises the failure
    line; one that answers neither way (it asks for a key, say) leaves the
    choice to the first request.
    """
    if not getattr(self, "base_url", None) or getattr(self, "wire", None):
        return None

    served = {}
    for path in ("/responses", "/chat/completions"):
        served[path] = _serves(self, path)
        if served[path] is True:
            break
    if served["/responses"] is True:
        self.wire = "responses"
        _say_wire(self, "responses", "it serves it")
    elif served.get("/chat/completions") is True:
        self.wire = "chat"
        _say_wire(self, "chat", "it serves no Responses API")
    elif served.get("/chat/completions") is False and served["/responses"] is False:
        if _listed_models(self) is None:
            raise ModelServerError(
                _redact(
                    f"{_where(self)}: no OpenAI API at this address (HTTP 404 for Responses, Chat Completions and "
                    f"the model list; the address usually ends in /v1)",
                    _secret_of(self),
                ),
                retry_helps=False,
            )
    return None


def _serves(self, path):
    """True when the server serves ``path``, False when it answers 404 or 405, None when it does not say.

    Raises the failure line when the server cannot be reached or answers with a web page.
    """

    def probe(timeout):
        return self.client.post(path, body={}, cast_to=object, options={"timeout": timeout})

    try:
        reply = _within_deadline(probe, lambda: _openai_expired(self))
    except Exception as exc:
        _scrub_exception(exc, _secret_of(self))
        status = _status(exc)
        if _is_html(exc) or status is None or status in (401, 403):
            raise _failure(self, exc) from exc
        if status in (404, 405):
            return False
        return True if status in (400, 422) else None
    if not isinstance(reply, (dict, list)):  # a success that is no JSON: a web page
        raise _failure(self, _NotTheApi())
    return True


# The model list is asked within this many seconds at most: it is a quick read, asked
# on the way to a failure line or a choice that the first request can still make.
_LIST_SECONDS = 10.0


def _listed_models(self):
    """The model names the server lists (``GET /models``), or None when it serves no such list.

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
    entries = reply.get("data", reply.get("models")) if isinstance(reply, dict) else reply
    if not isinstance(entries, list):
        return None
    names = [entry.get("id") or entry.get("name") if isinstance(entry, dict) else entry for entry in entries]
    return [str(name) for name in names if isinstance(name, str) and name]


def _request_text(user_query: str, extra_text_parts) -> str:
    pieces = [user_query.strip()]
    if extra_text_parts:
        pieces += [extra_text_parts] if isinstance(extra_text_parts, str) else [str(p) for p in extra_text_parts]
    return "\n\n".join(p for p in pieces if p)


def _send(self, wire, role, text, images, image_mime, json_schema):
    """One request on ``wire`` under the gateway's deadline; the response object."""
    urls = ["data:" + image_mime + ";base64," + str(image) for image in images]
    model = str(self.model_name)
    if wire == "responses":
        content = [{"type": "input_text", "text": text}] + [{"type": "input_image", "image_url": u} for u in urls]
        extra = (
            {}
            if json_schema is None
            else {"text": {"format": {"type": "json_schema", "name": "answer", "schema": json_schema, "strict": False}}}
        )
        if role:
            extra["instructions"] = role

        def send(timeout):
            return self.client.responses.create(
                model=model, input=[{"role": "user", "content": content}], timeout=timeout, **extra
            )
    else:
        content = (
            text
            if not urls
            else [{"type": "text", "text": text}] + [{"type": "image_url", "image_url": {"url": u}} for u in urls]
        )
        messages = ([{"role": "system", "content": role}] if role else []) + [{"role": "user", "content": content}]
        extra = (
            {}
            if json_schema is None
            else {
                "response_format": {
                    "type": "json_schema",
                    "json_schema": {"name": "answer", "schema": json_schema, "strict": False},
                }
            }
        )

        def send(timeout):
            return self.client.chat.completions.create(model=model, messages=messages, timeout=timeout, **extra)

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


def _ask_hosted(
    self,
    user_query: str,
    role: str = "",
    *,
    images_base64=None,
    extra_text_parts=None,
    image_mime: str = "image/png",
    json_schema=None,
) -> LLMResult:
    """One request to the user's own server: the role as the system instructions, then the user text.

    The reply's JSON schema goes with the request where the server takes one.
    A server that refuses the request with the schema is asked the same
    request without it, and only when that succeeds is the schema left off
    from then on (the schema stays in the instructions and the gateway's
    repair checks the reply): a request refused for another reason, its
    length say, is refused without the schema too, and changes nothing.  A
    request whose images the server refuses raises ``FiguresRefused``; a
    server error (5xx) is a failed attempt, never taken for a refusal.
    """
    text = _request_text(user_query, extra_text_parts)
    images = [image for image in images_base64 or () if image]
    wire = getattr(self, "wire", None) or "responses"
    schema = json_schema if getattr(self, "json_mode", True) else None
    schema_refused = False
    while True:
        try:
            resp = _send(self, wire, role, text, images, image_mime, schema)
            content = _reply_text(wire, resp)
            break
        except Exception as exc:
            _scrub_exception(exc, _secret_of(self))
            status = _status(exc)
            plain = status is not None and not _is_html(exc)
            if plain and status == 404 and wire == "responses" and not getattr(self, "wire", None):
                wire = "chat"  # the first request's 404 tells, when no probe could
                continue
            if plain and schema is not None and status in (400, 422):
                schema, schema_refused = None, True
                continue
            if plain and images and status in _REFUSED:
                raise FiguresRefused(f"{_where(self)} refused the figure ({_http(status, exc)})") from exc
            raise _failure(self, exc) from exc
    if schema_refused:
        self.json_mode = False
    if not getattr(self, "wire", None):
        self.wire = wire
        _say_wire(self, wire, "it serves no Responses API" if wire == "chat" else "it serves it")
    usage = self._norm_usage_openai(getattr(resp, "usage", None))
    return LLMResult(content=content, usage=usage, raw=resp, provider="openai", model=str(self.model_name))
