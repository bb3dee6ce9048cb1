"""The HTTP layer under the OpenAI-wire clients: what a reply may cost and where a request may go.

The clients read a reply whole into memory and follow redirects wherever they
lead.  A model server of the user's own is trusted with the question, not with
sending it on: here a reply is capped as it streams (counted after decoding, so
a small compressed body cannot unfold into gigabytes), a redirect to another
scheme, host or port is refused, and the connections of one model-call attempt
are known, so that an attempt abandoned at the deadline can be cut off instead
of reading on in the background.
"""

from __future__ import annotations

import socket
import threading
from contextlib import contextmanager
from urllib.parse import parse_qsl, urlsplit, urlunsplit

import httpx2

__all__ = [
    "MAX_REPLY_BYTES",
    "ReplyRefused",
    "ReplyTooLarge",
    "RedirectRefused",
    "Attempt",
    "running",
    "guarded_http_client",
    "shown_address",
    "address_secrets",
    "refusal_in",
]

# Bytes of one reply, after decoding, before it is refused.  A model's answer is
# text of a few hundred kilobytes at most; the cap keeps a server that never stops
# sending, or a compressed body that unfolds a thousandfold, from filling memory.
# Read at each reply.
MAX_REPLY_BYTES = 32 * 2**20

# The connection pool the OpenAI client uses by default.
_LIMITS = httpx2.Limits(max_connections=1000, max_keepalive_connections=100)


class ReplyRefused(Exception):
    """A reply that was not read on: another attempt would fare no better."""


class ReplyTooLarge(ReplyRefused):
    def __init__(self, limit: int):
        super().__init__(f"the reply exceeded {_megabytes(limit)} and was not read on")
        self.limit = limit


class RedirectRefused(ReplyRefused):
    def __init__(self, origin: str, target: str):
        super().__init__(f"redirected to {target}, another address: not followed")
        self.origin, self.target = origin, target


def _megabytes(n: int) -> str:
    return f"{n / 2**20:g} MB"


def refusal_in(exc: BaseException | None) -> ReplyRefused | None:
    """The ``ReplyRefused`` behind ``exc`` (the clients wrap what the transport raises), or None."""
    seen = set()
    while exc is not None and id(exc) not in seen:
        if isinstance(exc, ReplyRefused):
            return exc
        seen.add(id(exc))
        exc = exc.__cause__ or exc.__context__
    return None


# ---------------------------------------------------------------------------
# Addresses as they may be shown
# ---------------------------------------------------------------------------


def shown_address(url) -> str:
    """``url`` without user name, password, query or fragment: where a key may hide in an address."""
    text = str(url or "")
    try:
        parts = urlsplit(text)
        host = parts.hostname or ""
        port = parts.port
    except ValueError:
        return text.split("?", 1)[0].split("#", 1)[0].rsplit("@", 1)[-1]
    if ":" in host:  # an IPv6 literal keeps its brackets
        host = f"[{host}]"
    netloc = host + (f":{port}" if port is not None else "")
    return urlunsplit((parts.scheme, netloc, parts.path, "", ""))


def address_secrets(url) -> tuple:
    """The texts of ``url`` that may be credentials: the user name, the password and the query's values."""
    try:
        parts = urlsplit(str(url or ""))
        found = [parts.username, parts.password]
    except ValueError:
        return ()
    found += [value for _, value in parse_qsl(parts.query, keep_blank_values=False)]
    return tuple(text for text in found if text)


# ---------------------------------------------------------------------------
# One attempt's connections
# ---------------------------------------------------------------------------


def _shut(sock) -> None:
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except (OSError, ValueError):
        pass


class Attempt:
    """The sockets one model-call attempt opened or reused, so that giving it up closes them.

    Shutting a socket down (not just closing it) wakes a read blocked on it in
    the attempt's thread, which then ends with a transport error nobody waits for.
    """

    def __init__(self):
        self._lock = threading.Lock()
        self._sockets: list = []
        self._abandoned = False

    def watch(self, stream) -> None:
        """Note the socket of an httpcore network stream (cut off at once when the attempt is given up)."""
        try:
            sock = stream.get_extra_info("socket") if stream is not None else None
        except Exception:
            sock = None
        if sock is None:
            return
        with self._lock:
            if not self._abandoned:
                self._sockets.append(sock)
                return
        _shut(sock)

    def tracer(self, previous=None):
        """An httpcore ``trace`` extension that notes every connection the request opens."""

        def trace(name, info):
            if name.endswith((".connect_tcp.complete", ".start_tls.complete")):
                self.watch(info.get("return_value"))
            if previous is not None:
                previous(name, info)

        return trace

    def abandon(self) -> int:
        """Shut down every socket noted, and any noted later; the number shut down now."""
        with self._lock:
            self._abandoned = True
            sockets, self._sockets = self._sockets, []
        for sock in sockets:
            _shut(sock)
        return len(sockets)


_CURRENT = threading.local()


@contextmanager
def running(attempt: Attempt):
    """Make ``attempt`` the one whose connections this thread's requests belong to."""
    _CURRENT.attempt = attempt
    try:
        yield attempt
    finally:
        _CURRENT.attempt = None


# ---------------------------------------------------------------------------
# The transport
# ---------------------------------------------------------------------------


class _CappedStream(httpx2.SyncByteStream):
    """The decoded body of a reply, refused once it passes ``MAX_REPLY_BYTES``."""

    def __init__(self, encoded: httpx2.Response):
        self._encoded = encoded

    def __iter__(self):
        limit = int(MAX_REPLY_BYTES)
        total = 0
        # httpx decodes in bounded pieces: no piece unfolds the whole body at once.
        for piece in self._encoded.iter_bytes():
            total += len(piece)
            if total > limit:
                raise ReplyTooLarge(limit)
            yield piece

    def close(self) -> None:
        self._encoded.close()


class _GuardedTransport(httpx2.BaseTransport):
    def __init__(self, inner: httpx2.BaseTransport):
        self._inner = inner

    def handle_request(self, request: httpx2.Request) -> httpx2.Response:
        attempt = getattr(_CURRENT, "attempt", None)
        if attempt is not None:
            request.extensions = {**request.extensions, "trace": attempt.tracer(request.extensions.get("trace"))}
        response = self._inner.handle_request(request)
        if attempt is not None:
            # A connection taken from the pool opened no new socket to note.
            attempt.watch(response.extensions.get("network_stream"))
        encoded = httpx2.Response(
            response.status_code, headers=response.headers, stream=response.stream, extensions=response.extensions
        )
        # The body is handed on decoded; its encoding and length no longer describe it.
        headers = [
            (name, value)
            for name, value in response.headers.raw
            if name.lower() not in (b"content-encoding", b"content-length")
        ]
        return httpx2.Response(
            response.status_code, headers=headers, stream=_CappedStream(encoded), extensions=response.extensions
        )

    def close(self) -> None:
        self._inner.close()


def _same_origin_only(response: httpx2.Response) -> None:
    if not response.has_redirect_location:
        return
    origin = response.request.url
    target = origin.join(response.headers["location"])
    if (target.scheme, target.host, target.port) != (origin.scheme, origin.host, origin.port):
        response.close()
        raise RedirectRefused(shown_address(origin), shown_address(target))


def _without(placeholder: str):
    """A request hook that takes off an ``Authorization`` header holding only ``placeholder`` as its key."""

    def hook(request: httpx2.Request) -> None:
        # A user name and password written into the address make an Authorization of their own: kept.
        if request.headers.get("authorization") == f"Bearer {placeholder}":
            del request.headers["authorization"]

    return hook


def guarded_http_client(*, same_origin: bool, timeout, placeholder_key: str | None = None) -> httpx2.Client:
    """The HTTP client for an OpenAI-wire model client: replies capped, attempts that can be cut off.

    With ``same_origin`` a redirect is followed only within the scheme, host and
    port it came from; ``placeholder_key`` (the key the OpenAI client insists on
    holding where the user gave none) is never sent.  Everything else is the HTTP client's own, as the
    model clients make it: the proxies of the environment (``HTTPS_PROXY``,
    ``HTTP_PROXY``, ``ALL_PROXY``, ``NO_PROXY``) and its certificates.  The
    client builds a transport for each proxy only when it is given none, so it
    is made with its own, and each of them is then wrapped in the guard.
    """
    hooks = {"response": [_same_origin_only]} if same_origin else {}
    if placeholder_key:
        hooks["request"] = [_without(placeholder_key)]
    client = httpx2.Client(limits=_LIMITS, timeout=timeout, follow_redirects=True, event_hooks=hooks)
    _guard_every_transport(client)
    return client


def _guard_every_transport(client: httpx2.Client) -> None:
    """Wrap the client's transport and every transport mounted for a proxy in the guard."""
    try:
        mounts = client._mounts
        client._transport = _GuardedTransport(client._transport)
    except AttributeError as exc:  # an HTTP library that keeps its transports otherwise: not sent unguarded
        client.close()
        raise RuntimeError(
            f"the HTTP client {httpx2.__name__} {httpx2.__version__} keeps no transports to guard"
        ) from exc
    # A pattern mounted to None (a NO_PROXY entry) takes the client's own transport, guarded above.
    client._mounts = {
        pattern: None if transport is None else _GuardedTransport(transport) for pattern, transport in mounts.items()
    }
