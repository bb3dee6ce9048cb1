"""A scripted stand-in for the OpenAI Responses, Chat Completions and Gemini ``generateContent`` endpoints.

The server listens on 127.0.0.1 on a free port, answers from a script and records
every request it receives, so the real ``openai`` and ``google-genai`` clients can
be exercised end to end without any network::

    with FakeLLMServer(["first answer", Reply(text='{"a": 1}', usage={"input_tokens": 3})]) as srv:
        client = OpenAI(api_key="sk-test", base_url=srv.openai_base_url, max_retries=0)
        client.responses.create(model="gpt-5", input="hi").output_text  # "first answer"

        gem = genai.Client(api_key="k", http_options=types.HttpOptions(base_url=srv.gemini_base_url))
        gem.models.generate_content(model="gemini-2.5-flash", contents="hi").text  # '{"a": 1}'

    srv.requests[0].body["input"]  # what the client sent, every header included

Script
    ``replies`` is a list of :class:`Reply` (or plain ``str``, meaning ``Reply(text=...)``)
    consumed one per request, or a callable ``fn(request) -> Reply | str`` consulted
    whenever the queue is empty. ``srv.push(...)`` appends to the queue at any time.
    A request that finds neither gets HTTP 500 with "no scripted reply left", so an
    unexpected extra model call is visible in the test.

Retries
    The ``openai`` client retries 408/409/429/5xx twice by default, and every retry
    consumes one more scripted reply. Build clients with ``max_retries=0`` when a test
    wants one error to be one exception, or script one error per expected attempt.
    Error answers carry ``retry-after-ms: 1`` so that retries cost no wall time; an
    exhausted script keeps answering 500, so an error always surfaces in bounded time.
    ``google-genai`` does not retry unless ``HttpOptions.retry_options`` is set.

Faults
    ``Reply(fault=...)`` makes a transport fault instead of an answer: "close" closes
    the connection without a word, "cut" announces the whole body and closes after
    half of it, "short" answers HTTP 200 with a body cut in half (its length matching
    what is sent), "hang" accepts the request and never answers (until the server
    stops), "endless" answers HTTP 200 and sends blanks without end (until the server
    stops or the client goes). ``FakeLLMServer.refused_base_url()`` gives an address where nothing listens.
    ``Reply(trickle=s)`` sends the body one byte every ``s`` seconds (the whole body
    announced), as a provider that keeps a connection alive without answering does;
    ``Reply(delay=s, status=500)`` is slow before it fails.

A server of one's own
    Self-hosted servers (vLLM, Ollama, llama.cpp, LM Studio) speak Chat Completions
    (``POST /v1/chat/completions``), some the Responses wire too. The server takes
    keyword options, all off by default: ``responses=False`` answers the Responses
    path with 404, as a server that serves only Chat Completions does;
    ``images=False`` refuses, with 400, any request that carries an image, as a
    server with a text-only model does; ``models=("name", ...)`` answers 404 for
    any other model name; ``html=True`` answers every request with a web page (HTTP
    200, text/html), as an address that is no model server does; ``key="..."`` answers
    401 to any request without that key as its bearer token. A Responses request
    without a model (the cheap probe of whether the wire is served) gets 400
    without taking a scripted reply (``srv.no_model_status = 404`` answers it 404, as
    servers that say "model not found" do). ``GET /v1/models`` lists ``models`` (else
    one "local-model"), as every such server does, each entry with the fields of
    ``srv.model_entry``; ``srv.model_list = False`` answers it 404. Refusals and the model list take no scripted reply either.

Lifetime
    The server lives as long as the test that uses it: it stops when the ``with``
    block (or the fixture) ends, however slow the machine. Every handler runs under a
    socket timeout and a delay cap, and a server that a test leaks (never stopped)
    shuts itself down once no request has arrived for ``idle_timeout`` seconds, a
    guard far above any pause a real test makes between two model calls.
"""

from __future__ import annotations

import json
import re
import socket
import sys
import threading
import time
import uuid
from collections import deque
from collections.abc import Callable
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Union
from urllib.parse import parse_qsl, urlencode, urlsplit

__all__ = ["FakeLLMServer", "Reply", "RecordedRequest", "DEFAULT_USAGE"]

#: Token counts sent when a reply does not give its own.
DEFAULT_USAGE = {"input_tokens": 11, "output_tokens": 7, "total_tokens": 18}

# A key in the query (Gemini's ``key=``) is left out of the recorded path; headers are recorded
# whole, so that a test can tell which key, if any, a request carried.
_SECRET_QUERY = frozenset({"key", "api_key"})

_GEMINI_PATH = re.compile(r"^/(?P<version>[^/]+)/models/(?P<model>[^/:]+):(?P<method>generateContent)$")
_OPENAI_PATHS = ("/v1/responses", "/responses")
_CHAT_PATHS = ("/v1/chat/completions", "/chat/completions")
_HTML_PAGE = b"<!doctype html><html><head><title>Sign in</title></head><body>Welcome</body></html>"

# Neutral usage names -> Gemini usageMetadata names; other keys are sent as given.
_GEMINI_USAGE_NAMES = {
    "input_tokens": "promptTokenCount",
    "output_tokens": "candidatesTokenCount",
    "total_tokens": "totalTokenCount",
}

_GEMINI_STATUS = {
    400: "INVALID_ARGUMENT",
    401: "UNAUTHENTICATED",
    403: "PERMISSION_DENIED",
    404: "NOT_FOUND",
    429: "RESOURCE_EXHAUSTED",
    500: "INTERNAL",
    503: "UNAVAILABLE",
}
_FAULTS = (None, "close", "cut", "short", "hang", "endless")
_MODEL_LIST_PATHS = ("/v1/models", "/models")

_OPENAI_ERROR_TYPE = {
    400: "invalid_request_error",
    401: "authentication_error",
    404: "not_found_error",
    429: "rate_limit_exceeded",
    500: "server_error",
}


@dataclass
class Reply:
    """One scripted answer.

    text
        The model's reply text (for an error status, the error message).
    usage
        Token counts in neutral names (``input_tokens``, ``output_tokens``,
        ``total_tokens``), translated to each wire's names and sent exactly as given:
        missing keys stay missing, fractional values stay fractional, unknown keys are
        passed through unchanged. ``None`` sends :data:`DEFAULT_USAGE` with the
        detail objects a real service adds. (The ``google-genai`` client validates
        its usage fields as integers and raises on a fractional count.)
    status
        HTTP status; anything but 2xx answers with the wire's error JSON body.
    delay
        Seconds to sleep before answering (capped by the server's request timeout).
    raw
        Bytes (or text) sent verbatim as the body instead of a built one, with
        ``status``; for malformed-body tests.
    headers
        Extra response headers.
    fault
        None, or a transport fault in place of a proper answer: "close", "cut",
        "short" or "hang" (see the module text).
    trickle
        Seconds between bytes: the body is sent one byte at a time (until the
        server stops); 0 sends it at once.
    """

    text: str = ""
    usage: dict | None = None
    status: int = 200
    delay: float = 0.0
    raw: bytes | str | None = None
    headers: dict | None = None
    fault: str | None = None
    trickle: float = 0.0

    def __post_init__(self):
        if self.fault not in _FAULTS:
            raise ValueError(f"unknown fault {self.fault!r}; one of {sorted(f for f in _FAULTS if f)}")

    @classmethod
    def json(cls, obj: Any, **kwargs) -> Reply:
        """A reply whose text is ``obj`` as JSON (non-ASCII kept), as a structured answer is."""
        return cls(text=json.dumps(obj, ensure_ascii=False), **kwargs)


@dataclass
class RecordedRequest:
    """A request as the server saw it.

    ``headers`` are every header sent, names lower-cased (``authorization``
    included); ``path`` excludes the ``key=`` query parameter; ``body`` is the
    parsed JSON (``None`` if not JSON).
    """

    method: str
    path: str
    headers: dict
    body: Any
    wire: str = ""  # "openai", "chat", "gemini" or "" for an unknown path
    model: str = ""
    raw_body: bytes = field(default=b"", repr=False)

    @property
    def texts(self) -> list:
        """The text parts of the prompt, in order (instructions/system parts first)."""
        b = self.body if isinstance(self.body, dict) else {}
        out: list = []
        if self.wire == "openai":
            if isinstance(b.get("instructions"), str):
                out.append(b["instructions"])
            inp = b.get("input")
            if isinstance(inp, str):
                out.append(inp)
            elif isinstance(inp, list):
                out += _message_texts(inp)
        elif self.wire == "chat":
            out += _message_texts(b.get("messages") or [])
        elif self.wire == "gemini":
            sys_parts = (b.get("systemInstruction") or {}).get("parts") or []
            out += [p["text"] for p in sys_parts if isinstance(p, dict) and "text" in p]
            for content in b.get("contents") or []:
                for p in (content or {}).get("parts") or []:
                    if isinstance(p, dict) and isinstance(p.get("text"), str):
                        out.append(p["text"])
        return out

    @property
    def text(self) -> str:
        """All text parts joined by newlines."""
        return "\n".join(self.texts)

    @property
    def images(self) -> list:
        """Image payloads sent with the prompt: data URLs (OpenAI, Chat Completions) or base64 data (Gemini)."""
        b = self.body if isinstance(self.body, dict) else {}
        out: list = []
        if self.wire == "openai" and isinstance(b.get("input"), list):
            for msg in b["input"]:
                for c in (msg.get("content") if isinstance(msg, dict) else None) or []:
                    if isinstance(c, dict) and c.get("type") == "input_image":
                        out.append(c.get("image_url") or c.get("file_id"))
        elif self.wire == "chat":
            for msg in b.get("messages") or []:
                for c in (msg.get("content") if isinstance(msg, dict) else None) or []:
                    if isinstance(c, dict) and c.get("type") == "image_url":
                        out.append((c.get("image_url") or {}).get("url"))
        elif self.wire == "gemini":
            for content in b.get("contents") or []:
                for p in (content or {}).get("parts") or []:
                    blob = isinstance(p, dict) and (p.get("inlineData") or p.get("inline_data"))
                    if blob:
                        out.append(blob.get("data"))
        return out


ReplyLike = Union[Reply, str]
Script = Union[None, list, tuple, Callable[[RecordedRequest], ReplyLike]]


class FakeLLMServer:
    """Loopback HTTP server speaking the OpenAI Responses and Gemini wires from a script.

    Use as a context manager (starts on enter, stops on exit) or call
    :meth:`start` / :meth:`stop`.
    """

    def __init__(
        self,
        replies: Script = None,
        *,
        request_timeout: float = 30.0,
        idle_timeout: float = 3600.0,
        responses: bool = True,
        images: bool = True,
        models: tuple | None = None,
        html: bool = False,
        key: str | None = None,
    ):
        self._lock = threading.Lock()
        self._queue: deque = deque()
        self.handler: Callable[[RecordedRequest], ReplyLike] | None = None
        if callable(replies):
            self.handler = replies
        elif replies is not None:
            self._queue.extend(replies)
        self.requests: list = []
        self.request_timeout = float(request_timeout)
        self.idle_timeout = float(idle_timeout)
        self._last_request = time.monotonic()
        self.responses = responses
        self.images = images
        self.models = None if models is None else tuple(models)
        self.html = html
        self.key = key
        self._httpd: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None
        self._reaper: threading.Thread | None = None
        self._stopped = threading.Event()

    # -- script -------------------------------------------------------------
    def push(self, *replies: ReplyLike) -> FakeLLMServer:
        """Queue more replies (answered before the callable handler, if any)."""
        with self._lock:
            self._queue.extend(replies)
        return self

    @property
    def pending(self) -> int:
        """Replies still queued."""
        with self._lock:
            return len(self._queue)

    def _next_reply(self, req: RecordedRequest) -> Reply | None:
        with self._lock:
            item = self._queue.popleft() if self._queue else None
        if item is None and self.handler is not None:
            item = self.handler(req)
        if item is None:
            return None
        return Reply(text=item) if isinstance(item, str) else item

    # -- addresses ----------------------------------------------------------
    @property
    def port(self) -> int:
        if self._httpd is None:
            raise RuntimeError("server not started")
        return self._httpd.server_address[1]

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def openai_base_url(self) -> str:
        return f"{self.base_url}/v1"

    @property
    def gemini_base_url(self) -> str:
        return self.base_url

    @staticmethod
    def refused_base_url() -> str:
        """An address on 127.0.0.1 where nothing listens: a connection there is refused."""
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
            sock.bind(("127.0.0.1", 0))
            port = sock.getsockname()[1]
        return f"http://127.0.0.1:{port}"

    # -- lifecycle ----------------------------------------------------------
    def start(self) -> FakeLLMServer:
        if self._httpd is not None:
            return self
        server = self

        class _Handler(_FakeHandler):
            owner = server
            timeout = server.request_timeout

        httpd = _QuietServer(("127.0.0.1", 0), _Handler)
        httpd.daemon_threads = True
        self._httpd = httpd
        self._thread = threading.Thread(
            target=httpd.serve_forever, kwargs={"poll_interval": 0.05}, name="fake-llm", daemon=True
        )
        self._thread.start()
        self._last_request = time.monotonic()
        self._reaper = threading.Thread(target=self._stop_when_idle, name="fake-llm-idle", daemon=True)
        self._reaper.start()
        return self

    def _stop_when_idle(self) -> None:
        # Only a leaked server gets here: a test stops its own server when it ends.
        while True:
            idle = time.monotonic() - self._last_request
            if idle >= self.idle_timeout:
                self.stop()
                return
            if self._stopped.wait(self.idle_timeout - idle):
                return

    def stop(self) -> None:
        self._stopped.set()  # releases handlers that hang on purpose
        httpd, self._httpd = self._httpd, None
        if httpd is not None:
            httpd.shutdown()
            httpd.server_close()
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(timeout=5)

    @property
    def running(self) -> bool:
        return self._httpd is not None

    def __enter__(self) -> FakeLLMServer:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- answering (called on handler threads) ------------------------------
    def _answer(self, req: RecordedRequest) -> tuple:
        """Return (status, headers, body bytes, fault) for one recorded request."""
        with self._lock:
            self.requests.append(req)
        if self.html:
            return 200, {"content-type": "text/html; charset=utf-8"}, _HTML_PAGE, None
        if req.method == "GET" and urlsplit(req.path).path in _MODEL_LIST_PATHS and self.model_list:
            names = self.models or ("local-model",)
            return _json_response(
                200,
                {
                    "object": "list",
                    "data": [
                        {"id": name, "object": "model", "owned_by": "local", **self.model_entry} for name in names
                    ],
                },
            ) + (None,)
        if req.method != "POST" or not req.wire or (req.wire == "openai" and not self.responses):
            return _json_response(
                404, _error_body(req.wire or "openai", 404, f"fake LLM server: no route for {req.method} {req.path}")
            ) + (None,)
        refusal = self._refusal(req)
        if refusal is not None:
            return _json_response(refusal[0], _error_body(req.wire, *refusal)) + (None,)
        reply = self._next_reply(req)
        if reply is None:
            return _json_response(
                500,
                _error_body(req.wire, 500, "fake LLM server: no scripted reply left for this request"),
                {"retry-after-ms": "1"},
            ) + (None,)
        if reply.delay:
            time.sleep(min(float(reply.delay), self.request_timeout))
        req.trickle = float(reply.trickle)
        headers = {} if 200 <= reply.status < 300 else {"retry-after-ms": "1"}
        headers.update(reply.headers or {})
        if reply.raw is not None:
            raw = reply.raw.encode("utf-8") if isinstance(reply.raw, str) else bytes(reply.raw)
            return reply.status, {"content-type": "application/json", **headers}, raw, reply.fault
        if not 200 <= reply.status < 300:
            return _json_response(reply.status, _error_body(req.wire, reply.status, reply.text), headers) + (
                reply.fault,
            )
        build = {"openai": _openai_body, "chat": _chat_body}.get(req.wire, _gemini_body)
        return _json_response(reply.status, build(reply, req.model), headers) + (reply.fault,)

    def _refusal(self, req: RecordedRequest) -> tuple | None:
        """(status, message) of a request a real server refuses before any model runs, or None."""
        body = req.body if isinstance(req.body, dict) else {}
        if req.wire in ("openai", "chat") and not body.get("model"):
            if self.no_model_status == 404:
                return 404, "model '' not found"
            return self.no_model_status, "fake LLM server: the field 'model' is required"
        if self.models is not None and req.model not in self.models:
            return 404, f"The model `{req.model}` does not exist."
        if not self.images and req.images:
            return 400, f"The model `{req.model}` does not support image input."
        return None

    #: Status of an OpenAI-wire request that names no model (see "A server of one's own").
    no_model_status = 400
    #: Whether ``GET /v1/models`` lists the models.
    model_list = True
    #: More fields of each entry of the model list (what a server says its model can do, say).
    model_entry: dict = {}  # noqa: RUF012 - replaced, never changed in place


class _QuietServer(ThreadingHTTPServer):
    def handle_error(self, request, client_address) -> None:
        # A client that gave up (its deadline passed) closes while a handler still writes
        # or sleeps: that is the fault under test, not a server error to print into the
        # test's captured stderr.
        if isinstance(sys.exc_info()[1], OSError):
            return
        super().handle_error(request, client_address)


class _FakeHandler(BaseHTTPRequestHandler):
    owner: FakeLLMServer
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes; without this, Nagle's algorithm
    # and the client's delayed acknowledgement hold each answer back ~40 ms.
    disable_nagle_algorithm = True

    def log_message(self, *args) -> None:  # keep test output clean
        pass

    def _handle(self) -> None:
        self.owner._last_request = time.monotonic()
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length) if length else b""
        split = urlsplit(self.path)
        query = [(k, v) for k, v in parse_qsl(split.query, keep_blank_values=True) if k.lower() not in _SECRET_QUERY]
        path = split.path + (f"?{urlencode(query)}" if query else "")
        headers = {k.lower(): v for k, v in self.headers.items()}
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        wire, model = "", ""
        if split.path in _OPENAI_PATHS or split.path in _CHAT_PATHS:
            wire = "openai" if split.path in _OPENAI_PATHS else "chat"
            model = body.get("model", "") if isinstance(body, dict) else ""
        else:
            m = _GEMINI_PATH.match(split.path)
            if m:
                wire, model = "gemini", m.group("model")
        req = RecordedRequest(self.command, path, headers, body, wire, model, raw)
        key = self.owner.key
        try:
            if key is not None and self.headers.get("authorization") != f"Bearer {key}":
                with self.owner._lock:
                    self.owner.requests.append(req)
                status, out_headers, payload = _json_response(
                    401, _error_body(wire or "openai", 401, "fake LLM server: a valid key is required")
                )
                fault = None
            else:
                status, out_headers, payload, fault = self.owner._answer(req)
        except Exception as exc:  # a faulty test handler must not hang the client
            status, out_headers, payload = _json_response(
                500, _error_body(wire or "openai", 500, f"fake LLM server: script raised {exc!r}")
            )
            fault = None
        if fault == "hang":
            self.owner._stopped.wait(self.owner.idle_timeout)
            self.close_connection = True
            return
        if fault == "close":
            self.close_connection = True
            return
        if fault == "endless":
            self.send_response(status)
            self.send_header("content-type", "application/json")
            self.end_headers()
            blanks = b" " * 65536  # JSON that never gets to its value
            while not self.owner._stopped.is_set():
                try:
                    self.wfile.write(blanks)
                    self.wfile.flush()
                except OSError:
                    break
            self.close_connection = True
            return
        if fault == "short":
            payload = payload[: len(payload) // 2]
        self.send_response(status)
        for k, v in out_headers.items():
            self.send_header(k, v)
        self.send_header("content-length", str(len(payload)))
        self.end_headers()
        if fault == "cut":
            self.wfile.write(payload[: len(payload) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        trickle = getattr(req, "trickle", 0.0)
        if trickle:
            for i in range(len(payload)):
                if self.owner._stopped.wait(trickle):
                    break
                self.wfile.write(payload[i : i + 1])
                self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(payload)

    do_POST = _handle
    do_GET = _handle


def _message_texts(messages) -> list:
    """The text parts of a list of role messages (Responses input items or Chat Completions messages)."""
    out: list = []
    for msg in messages:
        content = msg.get("content") if isinstance(msg, dict) else None
        if isinstance(content, str):
            out.append(content)
        elif isinstance(content, list):
            out += [c["text"] for c in content if isinstance(c, dict) and isinstance(c.get("text"), str)]
    return out


def _json_response(status: int, obj: Any, headers: dict | None = None) -> tuple:
    try:
        body = json.dumps(obj, ensure_ascii=False).encode("utf-8")
    except UnicodeEncodeError:
        # Half a surrogate pair has no UTF-8 form: sent as a JSON escape, as a service sends it.
        body = json.dumps(obj).encode("ascii")
    return status, {"content-type": "application/json", **(headers or {})}, body


def _error_body(wire: str, status: int, message: str) -> dict:
    if wire == "gemini":
        return {"error": {"code": status, "message": message, "status": _GEMINI_STATUS.get(status, "UNKNOWN")}}
    return {
        "error": {
            "message": message,
            "type": _OPENAI_ERROR_TYPE.get(status, "server_error"),
            "param": None,
            "code": None,
        }
    }


def _openai_usage(usage: dict | None) -> dict:
    if usage is not None:
        return dict(usage)
    return {
        **DEFAULT_USAGE,
        "input_tokens_details": {"cached_tokens": 0},
        "output_tokens_details": {"reasoning_tokens": 0},
    }


def _openai_body(reply: Reply, model: str) -> dict:
    return {
        "id": f"resp_{uuid.uuid4().hex}",
        "object": "response",
        "created_at": int(time.time()),
        "status": "completed",
        "background": False,
        "error": None,
        "incomplete_details": None,
        "instructions": None,
        "max_output_tokens": None,
        "model": model or "gpt-5",
        "output": [
            {
                "type": "message",
                "id": f"msg_{uuid.uuid4().hex}",
                "status": "completed",
                "role": "assistant",
                "content": [{"type": "output_text", "text": reply.text, "annotations": [], "logprobs": []}],
            }
        ],
        "parallel_tool_calls": True,
        "previous_response_id": None,
        "reasoning": {"effort": None, "summary": None},
        "service_tier": "default",
        "store": True,
        "temperature": 1.0,
        "text": {"format": {"type": "text"}, "verbosity": "medium"},
        "tool_choice": "auto",
        "tools": [],
        "top_p": 1.0,
        "truncation": "disabled",
        "usage": _openai_usage(reply.usage),
        "user": None,
        "metadata": {},
    }


_CHAT_USAGE_NAMES = {"input_tokens": "prompt_tokens", "output_tokens": "completion_tokens"}


def _chat_body(reply: Reply, model: str) -> dict:
    usage = DEFAULT_USAGE if reply.usage is None else reply.usage
    return {
        "id": f"chatcmpl-{uuid.uuid4().hex}",
        "object": "chat.completion",
        "created": int(time.time()),
        "model": model or "local-model",
        "choices": [
            {
                "index": 0,
                "message": {"role": "assistant", "content": reply.text},
                "finish_reason": "stop",
                "logprobs": None,
            }
        ],
        "usage": {_CHAT_USAGE_NAMES.get(k, k): v for k, v in usage.items()},
    }


def _gemini_body(reply: Reply, model: str) -> dict:
    usage = DEFAULT_USAGE if reply.usage is None else reply.usage
    return {
        "candidates": [
            {
                "content": {"parts": [{"text": reply.text}], "role": "model"},
                "finishReason": "STOP",
                "index": 0,
            }
        ],
        "usageMetadata": {_GEMINI_USAGE_NAMES.get(k, k): v for k, v in usage.items()},
        "modelVersion": model or "gemini-2.5-flash",
        "responseId": uuid.uuid4().hex[:20],
    }
