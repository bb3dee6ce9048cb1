"""A real OpenAI-compatible model server on loopback, for the real-server tests and benchmark.

`LlamaServer` starts llama-cpp-python's server (``python -m llama_cpp.server``) or llama.cpp's
own ``llama-server`` on 127.0.0.1 with a model file, waits for the line that says it listens,
and keeps its log. In front of it sits a recording relay (`Relay`): lumora talks to the relay,
which passes every request on and keeps what was asked, what came back and when the server
finished answering it. The relay is what lets a test tell that no generation runs on after a
question has ended: the server has answered every request it was sent.

Nothing here waits on a clock except as a guard against a hang: every wait is for an event
(a log line, a reply), with a generous limit after which the test fails and says what it
waited for.
"""

from __future__ import annotations

import http.client
import json
import os
import socket
import subprocess
import sys
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# A guard, not a measure: far beyond what loading a model on a busy machine takes.
START_GUARD = 300.0


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class LlamaServer:
    """One server process with one model; ``start()`` returns once it listens.

    ``kind`` is "python" (llama-cpp-python's server) or "native" (llama.cpp's
    ``llama-server``, whose path is ``binary``). ``chat_format`` is given to the
    Python server as ``--chat_format`` (None: the template in the model's metadata).
    """

    def __init__(
        self, model, *, kind="python", chat_format=None, n_ctx=16384, threads=1, extra=(), binary=None, env=None
    ):
        self.model = str(model)
        self.kind = kind
        self.chat_format = chat_format
        self.n_ctx = n_ctx
        self.extra = list(extra)
        self.binary = binary
        self.threads = threads
        self.env = env
        self.port = None
        self.proc = None
        self.lines: list[str] = []
        self._changed = threading.Condition()
        self._reader = None

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}/v1"

    def command(self) -> list[str]:
        if self.kind == "native":
            cmd = [self.binary, "-m", self.model, "--host", "127.0.0.1", "--port", str(self.port)]
            cmd += ["-c", str(self.n_ctx), "-t", str(self.threads), "-tb", str(self.threads), "--jinja"]
        else:
            cmd = [sys.executable, "-m", "llama_cpp.server", "--model", self.model, "--host", "127.0.0.1"]
            cmd += ["--port", str(self.port), "--n_ctx", str(self.n_ctx)]
            cmd += ["--n_threads", str(self.threads), "--n_threads_batch", str(self.threads)]
            if self.chat_format:
                cmd += ["--chat_format", self.chat_format]
        return cmd + self.extra

    def start(self) -> LlamaServer:
        self.port = free_port()
        env = dict(os.environ if self.env is None else self.env)
        for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
            env.pop(name, None)
        # llama.cpp's OpenMP threads spin while they wait: on a machine shared with other work that
        # costs more than it saves, a hundredfold for a tiny model.
        env.setdefault("OMP_WAIT_POLICY", "passive")
        self.proc = subprocess.Popen(
            self.command(),
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
            env=env,
            text=True,
            errors="replace",
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        ready = "Uvicorn running on" if self.kind == "python" else "server is listening on"
        if not self.wait_for(lambda lines: any(ready in line for line in lines), START_GUARD):
            self.stop()
            raise RuntimeError(f"the model server did not start: {self.command()}\n" + self.log_tail())
        return self

    def _read(self) -> None:
        for line in self.proc.stdout:
            with self._changed:
                self.lines.append(line.rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def wait_for(self, predicate, guard: float) -> bool:
        """Wait until ``predicate(lines)`` holds or the process ends; False when it never did."""
        with self._changed:
            return self._changed.wait_for(
                lambda: predicate(self.lines) or self.proc.poll() is not None and not self._reader.is_alive(), guard
            ) and predicate(self.lines)

    def log_tail(self, n: int = 40) -> str:
        with self._changed:
            return "\n".join(self.lines[-n:])

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc is not None and self.proc.stdout is not None:
            self.proc.stdout.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


@dataclass
class Exchange:
    """One request the relay passed on, and what the server answered."""

    method: str
    path: str
    headers: dict
    body: object
    status: int | None = None
    reply: bytes = b""
    done: threading.Event = field(default_factory=threading.Event)

    def reply_json(self):
        try:
            return json.loads(self.reply)
        except ValueError:
            return None

    def shown(self, limit: int = 300) -> str:
        """The request in one line, the messages shortened: for a failure message or a report."""
        body = self.body
        if isinstance(body, dict):
            body = dict(body)
            for key in ("messages", "input"):
                if isinstance(body.get(key), list):
                    body[key] = [_short_message(m) for m in body[key]]
        text = json.dumps(body)
        return f"{self.method} {self.path} {text[:limit]}{'...' if len(text) > limit else ''} -> {self.status}"


def _short_message(message):
    if not isinstance(message, dict):
        return message
    content = message.get("content")
    if isinstance(content, str):
        return {**message, "content": f"<{len(content)} chars>"}
    if isinstance(content, list):
        return {**message, "content": [part.get("type") if isinstance(part, dict) else part for part in content]}
    return message


class Relay:
    """A recording relay on loopback in front of ``upstream`` (host, port)."""

    def __init__(self, upstream_port: int):
        self.upstream_port = upstream_port
        self.exchanges: list[Exchange] = []
        self._lock = threading.Lock()
        relay = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _pass_on(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                try:
                    body = json.loads(raw) if raw else None
                except ValueError:
                    body = raw
                ex = Exchange(self.command, self.path, dict(self.headers), body)
                with relay._lock:
                    relay.exchanges.append(ex)
                try:
                    conn = http.client.HTTPConnection("127.0.0.1", relay.upstream_port)
                    headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
                    conn.request(self.command, self.path, body=raw or None, headers=headers)
                    resp = conn.getresponse()
                    ex.status, ex.reply = resp.status, resp.read()
                    kind = resp.getheader("Content-Type", "application/json")
                    conn.close()
                except OSError as exc:
                    ex.status, ex.reply, kind = 502, str(exc).encode(), "text/plain"
                finally:
                    ex.done.set()
                try:
                    self.send_response(ex.status)
                    self.send_header("Content-Type", kind)
                    self.send_header("Content-Length", str(len(ex.reply)))
                    self.end_headers()
                    self.wfile.write(ex.reply)
                except OSError:
                    pass  # the client gave up on this request; the server's answer is still recorded

            do_GET = do_POST = do_PUT = do_DELETE = _pass_on

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.server.server_address[1]}/v1"

    def start(self) -> Relay:
        self._thread.start()
        return self

    def stop(self) -> None:
        self.server.shutdown()
        self.server.server_close()

    def since(self, n: int) -> list[Exchange]:
        with self._lock:
            return list(self.exchanges[n:])

    def wait_idle(self, guard: float) -> list[Exchange]:
        """Wait until the server has answered every request passed on; the ones still open after ``guard``."""
        for ex in self.since(0):
            ex.done.wait(guard)
        return [ex for ex in self.since(0) if not ex.done.is_set()]


def generates(ex: Exchange) -> bool:
    """Whether a request can start a generation on the server."""
    return ex.method == "POST" and any(
        ex.path.rstrip("/").endswith(p) for p in ("/chat/completions", "/completions", "/responses")
    )


def token_cap(ex: Exchange):
    body = ex.body if isinstance(ex.body, dict) else {}
    for key in ("max_tokens", "max_completion_tokens", "max_output_tokens", "n_predict"):
        if isinstance(body.get(key), int):
            return body[key]
    return None
