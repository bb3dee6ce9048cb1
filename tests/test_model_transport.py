"""What a model server may do to the HTTP under a question: send it elsewhere, send without end, unfold a
small compressed body into gigabytes, or be reached at an address that holds a password.  The real
`openai` client talks to the fake server; what the assistant sends and shows is checked."""

import os
import threading
import time
import zlib

import pytest
from support.fake_llm import FakeLLMServer, Reply
from test_hosted import CLOUD_KEY, MODEL, model_requests, own_server  # noqa: F401
from test_scenarios import printed, routed

from lumora.lumora_main import gateway, lumora, transport


@pytest.fixture(autouse=True)
def quick_retries(monkeypatch):
    monkeypatch.setattr(gateway, "RETRY", {**gateway.RETRY, "initial_delay": 0.01, "max_delay": 0.02, "jitter": 0.0})


def test_a_redirect_to_another_server_is_not_followed_and_named_in_one_line(own_server, adata, capsys):
    srv, elsewhere = own_server(responses=False), own_server(responses=False)
    bot = lumora(None, MODEL, adata, base_url=srv.openai_base_url)
    # Within the server the redirect is followed: the same scheme, host and port.
    srv.push(
        Reply(status=307, headers={"location": "/v1/chat/completions?moved=1"}),
        routed(["explain_general"]),
        Reply("Hello."),
    )
    assert bot.ask("hello") == {"query": "hello"}
    capsys.readouterr()

    target = elsewhere.openai_base_url + "/chat/completions"
    for status in (307, 308):
        elsewhere.push(routed([], "none"))
        srv.push(Reply(status=status, headers={"location": target + "?token=SECRET-TOKEN-123"}))
        n = len(srv.requests)
        assert bot.ask("Show the UMAP of the T cells of patient 7") is None
        assert elsewhere.requests == []  # neither the question nor the role text went there
        assert len(srv.requests) == n + 1  # and no retry asked again
        (line,) = [line for line in printed(capsys) if "ERROR" in line]
        assert line == (
            f'❌ ERROR: The model request failed ({srv.openai_base_url} (model "{MODEL}") redirected '
            f"the request to {target}, another address: not followed, so nothing was sent there (give "
            "that address as base_url if it is your model server's)), so the question was not routed."
        )


def _gzip_bomb(text_bytes: int) -> bytes:
    """A Chat Completions reply whose answer is ``text_bytes`` letters, gzip-compressed a thousandfold."""
    head = (
        b'{"id": "x", "object": "chat.completion", "created": 0, "model": "m", "choices": [{"index": 0, '
        b'"message": {"role": "assistant", "content": "'
    )
    tail = b'"}, "finish_reason": "stop"}], "usage": {"prompt_tokens": 1, "completion_tokens": 1}}'
    packer = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    parts = [packer.compress(head)]
    left = text_bytes
    while left:
        parts.append(packer.compress(b"a" * min(left, 2**20)))
        left -= min(left, 2**20)
    parts += [packer.compress(tail), packer.flush()]
    return b"".join(parts)


@pytest.mark.parametrize("where", ["own server", "cloud"])
def test_a_reply_is_capped_as_it_unfolds(own_server, fake_llm, adata, where):
    limit = transport.MAX_REPLY_BYTES
    bomb = _gzip_bomb(2 * limit)
    assert len(bomb) < limit // 100  # small on the wire: only its decoded size can tell
    if where == "own server":
        srv = own_server(responses=False)
        bot = lumora(None, MODEL, adata, base_url=srv.openai_base_url)
        bot.wire = "chat"
    else:
        srv = fake_llm
        bot = lumora("sk-test-key", "gpt-5", adata)
    srv.push(Reply(raw=bomb, headers={"content-encoding": "gzip"}), "a later answer")
    with pytest.raises(Exception) as info:
        bot.ask_inner("q")
    text = gateway.provider_failure(info.value)
    assert f"{limit / 2**20:g} MB" in text and "not read on" in text
    assert len(srv.requests) == 1  # the same reply would come again: not retried
    # A reply within the cap reads as ever, and so does a compressed one.
    assert bot.ask_inner("q").content == "a later answer"
    if where == "own server":
        srv.push(Reply(raw=_gzip_bomb(1000), headers={"content-encoding": "gzip"}))
        assert bot.ask_inner("q").content == "a" * 1000


def _sockets() -> int:
    count = 0
    for name in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{name}").startswith("socket:")
        except OSError:
            continue
    return count


def _model_call_threads() -> list:
    return [t for t in threading.enumerate() if t.name == "lumora-model-call" and t.is_alive()]


def _gone(baseline_sockets, bound=60.0):
    """Wait (up to a generous bound) until no model-call thread and no socket beyond the baseline is left."""
    end = time.monotonic() + bound
    while time.monotonic() < end:
        if not _model_call_threads() and _sockets() <= baseline_sockets:
            return True
        time.sleep(0.05)
    return False


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts sockets through /proc")
def test_timed_out_calls_leave_no_thread_and_no_socket_behind(own_server, adata, monkeypatch):
    monkeypatch.setattr(gateway, "REQUEST_TIMEOUT", 0.2)
    srv = own_server(responses=False)
    bot = lumora(None, MODEL, adata, base_url=srv.openai_base_url)
    bot.wire = "chat"
    assert _gone(10**9)  # the threads of earlier tests have ended
    baseline = _sockets()
    # A reply a byte every 50 ms would take minutes; a reply without end never finishes.
    srv.push(*[Reply("x" * 5000, trickle=0.05)] * 25, *[Reply("x", fault="endless")] * 25)
    for _ in range(50):
        with pytest.raises(Exception) as info:
            bot.ask_inner("q")
        assert gateway.provider_failure(info.value) is not None
    # On a busy machine a call's 0.2 s can run out before its request is even sent.
    assert 0 < len(srv.requests) <= 50
    assert _gone(baseline), (len(_model_call_threads()), _sockets() - baseline)


def test_the_address_is_shown_without_its_credentials_and_no_cloud_setting_goes_there(
    own_server, adata, capsys, monkeypatch
):
    monkeypatch.setenv("OPENAI_ORG_ID", "org-cloud-account")
    monkeypatch.setenv("OPENAI_PROJECT_ID", "proj_cloud")
    password, token = "PASSWORD-0123456789", "TOKEN-abcdef012345"
    srv = own_server()
    shown = srv.openai_base_url
    given = shown.replace("http://", f"http://alice:{password}@") + f"?api-key={token}"
    bot = lumora(None, MODEL, adata, base_url=given)
    srv.push(routed(["explain_general"]), Reply("Hello."))
    assert bot.ask("hello") == {"query": "hello"}
    lines = printed(capsys)
    assert lines[1] == f"ℹ️ INFO: The model server at {shown} is asked over the Responses API (it serves it)."
    sent = [req.headers for req in srv.requests]
    assert not any("openai-organization" in h or "openai-project" in h for h in sent)
    assert all(CLOUD_KEY not in str(h) for h in sent)

    # A failure line names the address the same way: here the server no longer has the model.
    srv.models = ("llama3.1:8b",)
    assert bot.ask("hello") is None
    out = capsys.readouterr().out
    assert f'{shown} (model "{MODEL}"): the server has no such model' in out
    assert password not in out and token not in out and "alice" not in out

    # The cloud still gets its account's settings.
    with FakeLLMServer([routed([], "none")]) as cloud:
        monkeypatch.setenv("OPENAI_BASE_URL", cloud.openai_base_url)
        lumora("sk-test-key", "gpt-5", adata).ask("hello")
        assert cloud.requests[0].headers["openai-organization"] == "org-cloud-account"
        assert cloud.requests[0].headers["openai-project"] == "proj_cloud"
