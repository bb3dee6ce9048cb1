"""An HTTP proxy on 127.0.0.1 that records what goes through it, for tests of the environment's proxy settings.

It takes what clients send a proxy: a request with an absolute URI (``POST http://host:port/path``),
forwarded to that address and answered with its reply, and ``CONNECT host:port``, tunnelled when the
address is on this machine and refused (403) otherwise, so that nothing leaves the machine::

    with FakeProxy() as proxy:
        monkeypatch.setenv("HTTP_PROXY", proxy.url)
        ...
    proxy.seen  # ["GET http://127.0.0.1:40123/v1/models", "CONNECT api.openai.com:443", ...]

Like the fake model server it lives as long as the test that started it.
"""

from __future__ import annotations

import http.client
import select
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

__all__ = ["FakeProxy"]

_LOOPBACK = frozenset({"127.0.0.1", "localhost", "::1"})
# Headers meant for the proxy itself, not passed on.
_HOP_BY_HOP = frozenset(
    {"connection", "keep-alive", "proxy-connection", "proxy-authorization", "te", "trailer", "transfer-encoding"}
)


class FakeProxy:
    """A recording HTTP proxy for loopback targets; start it with ``with`` or :meth:`start`."""

    def __init__(self):
        self.seen: list = []
        self._lock = threading.Lock()
        self._stopped = threading.Event()
        self._httpd = None
        self._thread = None

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self._httpd.server_address[1]}"

    def start(self) -> FakeProxy:
        owner = self

        class _Handler(_ProxyHandler):
            proxy = owner

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._httpd.daemon_threads = True
        self._thread = threading.Thread(target=self._httpd.serve_forever, name="fake-proxy", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stopped.set()
        if self._httpd is not None:
            self._httpd.shutdown()
            self._httpd.server_close()
            self._httpd = None

    def __enter__(self) -> FakeProxy:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def _note(self, line: str) -> None:
        with self._lock:
            self.seen.append(line)


class _ProxyHandler(BaseHTTPRequestHandler):
    proxy: FakeProxy
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args) -> None:
        pass

    def do_CONNECT(self) -> None:
        self.proxy._note(f"CONNECT {self.path}")
        host, _, port = self.path.rpartition(":")
        if host.strip("[]") not in _LOOPBACK:
            self._refuse()
            return
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)))
        except OSError:
            self._refuse(502)
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self._relay(self.connection, upstream)
        self.close_connection = True

    def _relay(self, client, upstream) -> None:
        peers = {client: upstream, upstream: client}
        try:
            while not self.proxy._stopped.is_set():
                ready, _, _ = select.select(list(peers), [], [])
                for sock in ready:
                    data = sock.recv(65536)
                    if not data:
                        return
                    peers[sock].sendall(data)
        except OSError:
            return
        finally:
            upstream.close()

    def _forward(self) -> None:
        self.proxy._note(f"{self.command} {self.path}")
        target = urlsplit(self.path)
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else None
        if not target.scheme or target.hostname not in _LOOPBACK:
            self._refuse()
            return
        headers = {k: v for k, v in self.headers.items() if k.lower() not in _HOP_BY_HOP}
        upstream = http.client.HTTPConnection(target.hostname, target.port or 80)
        try:
            path = target.path + (f"?{target.query}" if target.query else "")
            upstream.request(self.command, path, body=body, headers=headers)
            reply = upstream.getresponse()
            payload = reply.read()
            self.send_response(reply.status, reply.reason)
            for name, value in reply.getheaders():
                if name.lower() not in _HOP_BY_HOP and name.lower() != "content-length":
                    self.send_header(name, value)
            self.send_header("content-length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
        except OSError:
            self._refuse(502)
        finally:
            upstream.close()

    def _refuse(self, status: int = 403) -> None:
        payload = b"not forwarded by the test proxy"
        self.send_response(status)
        self.send_header("content-length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)
        self.close_connection = True

    do_GET = do_POST = _forward
