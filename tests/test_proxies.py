"""The networks users sit behind: every model client goes through the proxy the environment names, as the
provider's own client would, and past it for the addresses ``NO_PROXY`` names; the guards stay on either way.
A recording proxy on loopback stands between the clients and the fake model server."""

import pytest
from support.fake_llm import Reply
from support.fake_proxy import FakeProxy
from test_hosted import MODEL
from test_hosted import own_server as _own_server
from test_scenarios import printed, routed

from lumora.lumora_main import gateway, lumora, transport

_VARIABLES = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY")


@pytest.fixture
def own_server(monkeypatch):
    """The fake server of one's own of ``test_hosted``, started with the given options."""
    yield from _own_server.__wrapped__(monkeypatch)


@pytest.fixture
def proxy(monkeypatch):
    """A started recording proxy; the environment names no proxy until the test sets one."""
    for name in _VARIABLES:
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)
    monkeypatch.setattr(gateway, "RETRY", {**gateway.RETRY, "attempts": 1})
    with FakeProxy() as running:
        yield running


def _cloud(srv, monkeypatch):
    """The fake server as the cloud providers' address (the own-server fixture takes the address away)."""
    monkeypatch.setenv("OPENAI_BASE_URL", srv.openai_base_url)
    monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", srv.gemini_base_url)
    return srv


def _through(proxy, srv):
    """What the proxy forwarded to the fake server, as "METHOD path"."""
    prefix = f"http://127.0.0.1:{srv.port}"
    return [line.replace(prefix, "") for line in proxy.seen if prefix in line]


@pytest.mark.parametrize("variable", ["HTTP_PROXY", "ALL_PROXY"])
@pytest.mark.parametrize("provider", ["openai", "gemini", "own server"])
def test_every_client_goes_through_the_proxy_of_the_environment(
    proxy, fake_llm, own_server, adata, monkeypatch, provider, variable
):
    monkeypatch.setenv(variable, proxy.url)
    if provider == "own server":
        srv = own_server(responses=False)
        bot = lumora(None, MODEL, adata, base_url=srv.openai_base_url)
    else:
        srv = _cloud(fake_llm, monkeypatch)
        bot = lumora("sk-test-key-123", "gpt-5" if provider == "openai" else "gemini-2.5-flash", adata)
    srv.push(routed(["explain_general"]), Reply("Through the proxy."))
    assert bot.ask("hello") == {"query": "hello"}
    expected = {
        "openai": ["POST /v1/responses"] * 2,
        "gemini": ["POST /v1/models/gemini-2.5-flash:generateContent"] * 2,
        "own server": [
            "GET /v1/models",
            "POST /v1/responses",
            "POST /v1/chat/completions",
            "POST /v1/chat/completions",
        ],
    }[provider]
    assert _through(proxy, srv) == expected
    assert [f"{req.method} {req.path}" for req in srv.requests] == expected


@pytest.mark.parametrize("provider", ["openai", "gemini"])
def test_the_clouds_https_goes_through_the_proxy_as_a_tunnel(proxy, fake_llm, adata, capsys, monkeypatch, provider):
    # The cloud's own address: the proxy is asked to tunnel to it, and (on this machine) refuses.
    monkeypatch.delenv("OPENAI_BASE_URL")
    monkeypatch.delenv("GOOGLE_GEMINI_BASE_URL")
    monkeypatch.setenv("HTTPS_PROXY", proxy.url)
    bot = lumora("sk-test-key-123", "gpt-5" if provider == "openai" else "gemini-2.5-flash", adata)
    assert bot.ask("hello") is None
    host = {"openai": "api.openai.com", "gemini": "generativelanguage.googleapis.com"}[provider]
    assert proxy.seen == [f"CONNECT {host}:443"]
    assert "ERROR" in printed(capsys)[-1]


@pytest.mark.parametrize("no_proxy", ["127.0.0.1", "*"])
@pytest.mark.parametrize("provider", ["openai", "gemini", "own server"])
def test_no_proxy_names_the_addresses_reached_directly(
    proxy, fake_llm, own_server, adata, monkeypatch, provider, no_proxy
):
    monkeypatch.setenv("HTTP_PROXY", proxy.url)
    monkeypatch.setenv("NO_PROXY", no_proxy)
    if provider == "own server":
        srv = own_server(responses=False)
        bot = lumora(None, MODEL, adata, base_url=srv.openai_base_url)
    else:
        srv = _cloud(fake_llm, monkeypatch)
        bot = lumora("sk-test-key-123", "gpt-5" if provider == "openai" else "gemini-2.5-flash", adata)
    srv.push(routed(["explain_general"]), Reply("Directly."))
    assert bot.ask("hello") == {"query": "hello"}
    assert proxy.seen == [] and srv.requests


def test_the_guards_hold_behind_a_proxy(proxy, own_server, adata, capsys, monkeypatch):
    monkeypatch.setenv("HTTP_PROXY", proxy.url)
    monkeypatch.setattr(transport, "MAX_REPLY_BYTES", 2048)
    srv, elsewhere = own_server(responses=False), own_server(responses=False)
    bot = lumora(None, MODEL, adata, base_url=srv.openai_base_url)
    bot.wire = "chat"
    # A redirect to another server is not followed, through the proxy as directly.
    srv.push(Reply(status=307, headers={"location": elsewhere.openai_base_url + "/chat/completions"}))
    assert bot.ask("hello") is None
    assert "another address: not followed" in printed(capsys)[-1] and elsewhere.requests == []
    # A reply past the cap is not read on.
    srv.push(Reply("x" * 4096))
    assert bot.ask("hello") is None
    assert "sent a reply of more than" in printed(capsys)[-1]
    assert all(line.startswith("POST http://127.0.0.1") for line in proxy.seen) and len(proxy.seen) >= 2


def test_a_proxys_password_is_never_shown(proxy, own_server, adata, capsys, monkeypatch):
    from support.fake_llm import FakeLLMServer

    password = "proxy-password-0123456789"
    # A proxy address where nothing listens: the failure names it, or would, without the password.
    down = FakeLLMServer.refused_base_url().replace("http://", f"http://user:{password}@")
    monkeypatch.setenv("HTTP_PROXY", down)
    srv = own_server(responses=False)
    bot = lumora(None, MODEL, adata, base_url=srv.openai_base_url)
    assert bot.ask("hello") is None
    out, err = capsys.readouterr()
    assert "ERROR" in out and password not in out + err
