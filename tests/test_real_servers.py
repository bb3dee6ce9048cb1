"""lumora against the servers users run: llama-cpp-python's OpenAI-compatible server (and llama.cpp's
own ``llama-server`` where it was built), with a tiny random-weights model made here.

The model answers garbage, fast. What is tested is everything around it, as a user who follows
the docs meets it: the twelve example questions of docs/tools.md, each under a chat format users
run, end in the tool's result, the model's own kind of answer, or one line naming the cause;
never a hang, a traceback, or a generation still running on the server after the answer. Every
request that can start a generation carries a token cap, every one holds lumora's instructions
(a chat format that drops the system role must not drop them), and no request carries a key the
user did not give.

The tier runs with ``make test-servers`` (``-m servers``), which installs the server from a
wheel built once into a cache folder (``.ci/llama-cpp``); the default run leaves it out.
"""

from __future__ import annotations

import os
import re
import threading
import traceback
from pathlib import Path

import pytest
from test_scenarios import notebook  # noqa: F401

pytestmark = pytest.mark.servers

pytest.importorskip("llama_cpp.server", reason="the real-server tier needs llama-cpp-python[server]: make test-servers")
pytest.importorskip("gguf", reason="the real-server tier needs gguf: make test-servers")

from support.llama_server import LlamaServer, Relay, generates, token_cap  # noqa: E402
from support.tiny_gguf import write_tiny_model  # noqa: E402

from lumora.lumora_main import gateway, lumora  # noqa: E402

DOCS = Path(__file__).resolve().parents[1] / "docs"
MODEL = "tiny-random"  # the name lumora is given; llama-cpp-python's server serves whatever it loaded
# A guard against a hang, not a bound on speed: twice the deadline lumora keeps for one request.
QUESTION_GUARD = 2 * float(gateway.REQUEST_TIMEOUT)
# Fewer tokens than any of lumora's requests holds with its instructions and the dataset's description.
INSTRUCTED = 500

# The chat formats that matter: the model's own template (read from its metadata), ChatML, Gemma's
# (which has no system role), Llama 2's (which folds the system part into the first user turn).
CHAT_FORMATS = [None, "chatml", "gemma", "llama-2"]


def example_questions():
    """(tool, question) for each row of the tools table in docs/tools.md."""
    rows = re.findall(r'^\| `(\w+)` \|[^|]*\| "([^"]+)" \|$', (DOCS / "tools.md").read_text(), re.M)
    assert len(rows) == 12
    return rows


def _vocabulary_texts():
    """lumora's own prompt and definition texts: the words the tiny model's vocabulary knows whole."""
    from lumora.lumora_main import explain_prompts, flow_prompts, router
    from lumora.toolhub import definitions

    texts = []
    for module in (flow_prompts, explain_prompts, router, definitions):
        texts += [value for value in vars(module).values() if isinstance(value, str)]
    return texts + [question for _, question in example_questions()]


@pytest.fixture(scope="session")
def tiny_model(tmp_path_factory):
    return write_tiny_model(tmp_path_factory.mktemp("model") / "tiny.gguf", _vocabulary_texts())


def _servers():
    kinds = [pytest.param(("python", fmt), id=f"llama-cpp-python-{fmt or 'own-template'}") for fmt in CHAT_FORMATS]
    kinds.append(pytest.param(("native", None), id="llama-server"))
    return kinds


@pytest.fixture(scope="module", params=_servers())
def served(request, tiny_model):
    """A server with the tiny model, and the recording relay lumora talks to."""
    kind, fmt = request.param
    binary = os.environ.get("LUMORA_LLAMA_SERVER")
    if kind == "native" and not binary:
        pytest.skip("llama.cpp's llama-server was not built (LUMORA_LLAMA_SERVER): make test-servers builds it")
    # Flash attention reads a long prompt into a model this small five times faster; the wire is the same.
    # A fixed seed: the server samples the same garbage on every run.
    fast = ["--flash_attn", "true", "--seed", "0"] if kind == "python" else ["-fa", "on", "--seed", "0"]
    server = LlamaServer(tiny_model, kind=kind, chat_format=fmt, binary=binary, extra=fast).start()
    relay = Relay(server.port).start()
    yield server, relay
    relay.stop()
    server.stop()


@pytest.fixture
def own_server_env(monkeypatch):
    for name in ("LUMORA_BASE_URL", "OPENAI_BASE_URL", "OPENAI_API_KEY", "LUMORA_SEND_FIGURES"):
        monkeypatch.delenv(name, raising=False)


def _ask(bot, question):
    """Ask in a thread, waiting for it to end; (record, traceback text or None, still running)."""
    outcome = {}

    def run():
        try:
            outcome["record"] = bot.ask(question)
        except BaseException:  # noqa: BLE001 - a traceback is the fault this tier looks for
            outcome["error"] = traceback.format_exc()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(QUESTION_GUARD)
    return outcome.get("record"), outcome.get("error"), thread.is_alive()


_FAILURE = re.compile(r"^(❌ ERROR|⚠️ WARNING)")


def outcome_of(record, out: str) -> str:
    """What the question ended in: "tool" (the tool's result), "line" (one line naming a cause), "answer"."""
    if record is not None and "plot_result" in record:
        return "tool"
    if any(_FAILURE.match(line) for line in out.splitlines()):
        return "line"
    return "answer"  # a general answer, the dataset overview or the structure tree: the model's choice


def _has_image(ex) -> bool:
    messages = ex.body.get("messages", ex.body.get("input", [])) if isinstance(ex.body, dict) else []
    for message in messages if isinstance(messages, list) else []:
        content = message.get("content") if isinstance(message, dict) else None
        if isinstance(content, list) and any(
            isinstance(part, dict) and "image" in str(part.get("type")) for part in content
        ):
            return True
    return False


def test_every_example_question_ends_in_its_result_or_one_line(served, adata, notebook, capsys, own_server_env):  # noqa: F811
    server, relay = served
    bot = lumora(None, MODEL, adata, base_url=relay.base_url)
    table = []
    for tool, question in example_questions():
        before = len(relay.exchanges)
        record, error, hung = _ask(bot, question)
        out = capsys.readouterr().out
        where = f"{question!r} on {server.command()[2:4]}: "
        assert not hung, where + f"no end within {QUESTION_GUARD:g} s\n{out}\n{server.log_tail()}"
        assert error is None, where + error
        assert "Traceback" not in out, where + out

        # The server has answered every request; none runs on after the answer.
        still_open = relay.wait_idle(QUESTION_GUARD)
        assert not still_open, where + "the server still generates for " + "; ".join(ex.shown() for ex in still_open)
        asked = [ex for ex in relay.since(before) if generates(ex)]
        for ex in asked:
            assert token_cap(ex) is not None, where + "a request without a token cap: " + ex.shown()
            assert "authorization" not in {k.lower() for k in ex.headers}, where + "a key nobody gave: " + ex.shown()
            assert not _has_image(ex), where + "an image to a model that showed no sign of reading one: " + ex.shown()
            usage = (ex.reply_json() or {}).get("usage") or {}
            if ex.status == 200 and "prompt_tokens" in usage:
                assert usage["prompt_tokens"] >= INSTRUCTED, (
                    where
                    + "the instructions did not reach the model: "
                    + (f"{usage['prompt_tokens']} prompt tokens for " + ex.shown())
                )

        kind = outcome_of(record, out)
        failures = [line for line in out.splitlines() if _FAILURE.match(line)]
        if kind == "line":
            assert len(failures) == 1, where + out
        chosen = (getattr(bot, "last_tx", None) or {}).get("selected_tool")
        table.append((tool, kind, chosen, [ex.status for ex in asked], failures[0][:160] if failures else ""))
    shown = "\n".join(" | ".join(str(cell) for cell in row) for row in table)
    print(shown)
    # Constrained output holds even a random model's routing to the tools' names: some question gets past
    # the routing, to a tool's result or to a line from its arguments or the tool itself.
    assert any(kind == "tool" or (kind == "line" and "not routed" not in said) for _, kind, _, _, said in table), shown


def test_a_context_too_small_is_one_line_saying_what_to_start_the_server_with(
    tiny_model, adata, capsys, own_server_env
):
    with LlamaServer(tiny_model, n_ctx=1024) as server:
        bot = lumora(None, MODEL, adata, base_url=server.base_url)
        tool, question = example_questions()[0]
        record, error, hung = _ask(bot, question)
        out = capsys.readouterr().out
        assert not hung and error is None and record is None, out
        failures = [line for line in out.splitlines() if _FAILURE.match(line)]
        assert len(failures) == 1 and "context" in failures[0], out
