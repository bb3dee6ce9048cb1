"""What a failing provider does to a question: each fault of the network or the service, on both
wires, ends `ask` with one line naming it, a completed status line, no return value and the history
as it was."""

import copy
import re
import threading
import time

import pytest
from support.fake_llm import FakeLLMServer, Reply
from test_scenarios import patched, routed, selected, umap_routed

from lumora.lumora_main import gateway, lumora

KEY = "sk-fault-test-key-0123456789abcdef"
WIRES = {"gpt-5": "openai", "gemini-2.5-flash": "gemini"}

# Enough copies of one fault for every attempt a client makes (the first and two retries).
ATTEMPTS = 3
# The deadline tests check the seconds the gateway gave each attempt (what was left of the
# deadline), never how long the question took: a busy machine gives slow passes, and the
# fault (a deadline given anew to each attempt, a reply read to its end) still fails.
MANY = 20


def many_attempts(monkeypatch):
    """Twenty attempts instead of three: a deadline given anew to each would be waited twenty times."""
    monkeypatch.setattr(gateway, "RETRY", {**gateway.RETRY, "attempts": MANY})


@pytest.fixture
def budgets(monkeypatch):
    """The seconds each attempt of a model call was given, in order, as the gateway granted them."""
    granted = []
    bounded = gateway._bounded

    def granting(send, seconds, expired):
        granted.append(seconds)
        return bounded(send, seconds, expired)

    monkeypatch.setattr(gateway, "_bounded", granting)
    return granted


@pytest.fixture(autouse=True)
def quick_retries(monkeypatch):
    """The backoff shortened: the tests count attempts, they do not wait for them."""
    monkeypatch.setattr(gateway, "RETRY", {**gateway.RETRY, "initial_delay": 0.01, "max_delay": 0.02, "jitter": 0.0})


def bot_for(model, adata):
    bot = lumora(KEY, model, adata)
    bot.t_hist.add({"query": "kept", "plot_func": "plot_umap", "plot_result": {"img_base64": "PNG"}}, False)
    return bot


def asked_and_failed(bot, question, capsys):
    """Ask, check nothing was returned, kept or leaked, and give the printed lines."""
    before = copy.deepcopy(bot.t_hist.buf)
    assert bot.ask(question) is None
    out, err = capsys.readouterr()
    assert err == "" and KEY not in out
    assert bot.t_hist.buf == before
    return out.splitlines()


# One row per fault: the script (or None: nothing listens) and, per wire, the failure named in the line.
FAULTS = {
    "http 500": (
        [Reply("upstream broke for " + KEY, status=500)] * ATTEMPTS,
        {"openai": "InternalServerError, HTTP 500", "gemini": "ServerError, HTTP 500"},
    ),
    "connection refused": (
        None,
        {
            "openai": "APIConnectionError, connection refused or dropped (ConnectError: ",
            "gemini": "ConnectError, connection refused or dropped (",
        },
    ),
    "reply cut mid-body": (
        [Reply("x", fault="cut")] * ATTEMPTS,
        {
            "openai": "APIConnectionError, connection refused or dropped (RemoteProtocolError: ",
            "gemini": "RemoteProtocolError, connection refused or dropped (",
        },
    ),
    "HTTP 200, body truncated": (
        [Reply("x", fault="short")] * ATTEMPTS,
        {
            "openai": "JSONDecodeError, the reply ended early or is not JSON",
            "gemini": "JSONDecodeError, the reply ended early or is not JSON",
        },
    ),
    "no answer": (
        [Reply("x", fault="hang")] * ATTEMPTS,
        {"openai": "APITimeoutError, no answer within 1 s", "gemini": "ReadTimeout, no answer within 1 s"},
    ),
}


@pytest.mark.parametrize("model", list(WIRES))
@pytest.mark.parametrize("fault", list(FAULTS))
def test_a_failed_router_request_is_one_line(fake_llm, adata, monkeypatch, capsys, model, fault):
    script, named = FAULTS[fault]
    if script is None:
        refused = FakeLLMServer.refused_base_url()
        monkeypatch.setenv("OPENAI_BASE_URL", refused + "/v1")
        monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", refused)
    else:
        fake_llm.push(*script)
    if fault == "no answer":  # the server holds its reply until the test ends: the deadline always passes first
        monkeypatch.setattr(gateway, "REQUEST_TIMEOUT", 1.0)  # read when the client is made
    bot = bot_for(model, adata)

    lines = asked_and_failed(bot, "Show the UMAP", capsys)
    assert bot.last_tx is None  # nothing was routed
    assert lines[0] == "✅ Analyzing query .. failed"
    (line,) = lines[1:]
    prefix = "❌ ERROR: The model request failed (" + named[WIRES[model]]
    assert line.startswith(prefix), line
    assert line.endswith("), so the question was not routed. Please try again.")


@pytest.mark.parametrize("model", list(WIRES))
def test_a_failed_planner_request_is_one_line_with_its_cause(fake_llm, adata, capsys, model):
    fake_llm.push(umap_routed(["plot"]), *[Reply("planner down", status=500)] * ATTEMPTS)
    bot = bot_for(model, adata)
    lines = asked_and_failed(bot, "Show the UMAP", capsys)
    error = "InternalServerError" if WIRES[model] == "openai" else "ServerError"
    assert re.fullmatch(r"✅ Analyzing query \.\. done \(\d+\.\d\d, 18\)", lines[0])
    assert lines[1:] == [
        "✅ Constructing parameters .. failed",
        f"❌ ERROR: Could not construct the parameters of plot_umap ({error}, HTTP 500).",
    ]


@pytest.mark.parametrize(
    "tool, planner, cause",
    [
        ("plot_umap", [Reply("planner down", status=500)] * ATTEMPTS, "InternalServerError, HTTP 500"),
        ("plot_retired", [], "KeyError: 'plot_retired'"),
    ],
)
def test_a_failed_planner_in_a_rerun_is_one_line(fake_llm, adata, capsys, tool, planner, cause):
    bot = bot_for("gpt-5", adata)
    bot.t_hist.buf[0]["plot_func"] = tool
    fake_llm.push(
        umap_routed(["plot", "recurrent_query"]),
        selected("0", True, rerun_with_changes=True),
        patched(items_to_plot=["sample"]),
        *planner,
    )
    lines = asked_and_failed(bot, "Redo it coloured by sample", capsys)
    assert lines[1].startswith("✅ Looking up previous requests .. done (")
    assert lines[2:] == (["✅ Constructing parameters .. failed"] if planner else []) + [
        f"❌ ERROR: Could not construct the parameters of {tool} ({cause})."
    ]


def test_a_failed_request_of_the_reuse_flow_is_one_line(fake_llm, adata, capsys):
    fake_llm.push(umap_routed(["plot", "recurrent_query"]), *[Reply("selector down", status=503)] * ATTEMPTS)
    bot = bot_for("gpt-5", adata)
    lines = asked_and_failed(bot, "Show that UMAP again", capsys)
    assert lines[1:] == [
        "✅ Looking up previous requests .. failed",
        "❌ ERROR: The model request failed (InternalServerError, HTTP 503), so no earlier result "
        "was reused. Please try again.",
    ]


@pytest.mark.parametrize("model", list(WIRES))
def test_rate_limits_are_retried_a_bounded_number_of_times(fake_llm, adata, capsys, model):
    bot = bot_for(model, adata)
    # Two refusals, then the answer: the question goes through.
    fake_llm.push(
        Reply("slow down", status=429),
        Reply("slow down", status=429),
        routed([], "none", user_warning="Nothing to do."),
    )
    assert bot.ask("hello") == {"query": "hello"}
    assert len(fake_llm.requests) == 3
    assert "⁉️ WARNING: Nothing to do." in capsys.readouterr().out

    # Refused on every attempt: three requests, then one line.
    fake_llm.requests.clear()
    fake_llm.push(*[Reply("slow down", status=429)] * (ATTEMPTS + 2))
    lines = asked_and_failed(bot, "hello", capsys)
    error = "RateLimitError" if WIRES[model] == "openai" else "ClientError"
    assert lines[1] == (
        f"❌ ERROR: The model request failed ({error}, HTTP 429), so the question was not routed. Please try again."
    )
    assert len(fake_llm.requests) == ATTEMPTS


def test_other_errors_of_the_router_call_still_reach_the_caller(adata, capsys):
    bot = lumora(KEY, "gpt-5", adata)

    def broken(*args, **kwargs):
        raise KeyError("a fault of this program, not of the provider")

    bot._json_enforced_call = broken
    with pytest.raises(KeyError):
        bot.ask("q")


@pytest.mark.parametrize("model, variable", [("gpt-5", "OPENAI_API_KEY"), ("gemini-2.5-flash", "GEMINI_API_KEY")])
def test_a_key_read_from_the_environment_is_kept_out_of_the_failure_line(
    fake_llm, adata, monkeypatch, capsys, model, variable
):
    monkeypatch.setenv(variable, KEY)
    bot = lumora(None, model, adata)
    fake_llm.push(
        umap_routed(["plot", "explain_data"]),
        Reply.json({"items_to_plot": ["condition"]}),
        Reply("Incorrect API key provided: " + KEY, status=401),
    )
    record = bot.ask("Show the UMAP and explain it")
    out = capsys.readouterr().out
    assert record["plot_func"] == "plot_umap" and "explanation" not in record
    assert "⚠️ WARNING: The explanation could not be generated (" in out
    assert "Incorrect API key provided: ***" in out and KEY not in out


def test_a_silent_provider_holds_a_question_no_longer_than_the_deadline_it_names(
    fake_llm, adata, monkeypatch, capsys, budgets
):
    monkeypatch.setattr(gateway, "REQUEST_TIMEOUT", 1.5)
    many_attempts(monkeypatch)
    bot = bot_for("gpt-5", adata)
    # A quick server error, then silence: the retry may only wait what is left of the deadline.
    fake_llm.push(Reply("busy", status=500), *[Reply("x", fault="hang")] * MANY)
    lines = asked_and_failed(bot, "Show the UMAP", capsys)
    timed_out = (
        "❌ ERROR: The model request failed (APITimeoutError, no answer within 1.5 s), so the "
        "question was not routed. Please try again."
    )
    if len(fake_llm.requests) == 1:
        # A machine slow enough to take the whole deadline over the quick error: no retry is made,
        # and the line names the failure that spent it.
        assert len(budgets) == 1
        assert lines[1] == timed_out or "HTTP 500), so the question was not routed" in lines[1]
        return
    assert lines[1] == timed_out
    assert len(fake_llm.requests) == 2
    # Silence is not tried again, and the retry had less than the whole deadline (twenty attempts of
    # 1.5 s each would take 30 s).
    assert len(budgets) == 2 and budgets[1] < budgets[0] <= 1.5


@pytest.mark.parametrize("model", list(WIRES))
def test_retry_after_is_honoured_within_the_deadline(fake_llm, adata, monkeypatch, capsys, model):
    # A deadline far above what a busy machine takes to answer, and as long as the second wait asked for.
    monkeypatch.setattr(gateway, "REQUEST_TIMEOUT", 60.0)
    slept = []
    sleep = gateway.time.sleep

    def recorded_sleep(seconds):
        if threading.current_thread() is threading.main_thread():
            slept.append(seconds)
        sleep(seconds)

    monkeypatch.setattr(gateway.time, "sleep", recorded_sleep)
    bot = bot_for(model, adata)
    fake_llm.push(
        Reply("slow down", status=429, headers={"retry-after-ms": "800"}),
        routed([], "none", user_warning="Nothing to do."),
    )
    started = time.monotonic()
    assert bot.ask("hello") == {"query": "hello"}
    assert time.monotonic() - started >= 0.8  # the backoff alone would be 0.01 s
    assert 0.8 in slept and len(fake_llm.requests) == 2
    capsys.readouterr()

    # A wait past the deadline is not made: the refusal is reported at once.
    fake_llm.requests.clear()
    slept.clear()
    fake_llm.push(Reply("slow down", status=429, headers={"retry-after-ms": "", "retry-after": "60"}))
    lines = asked_and_failed(bot, "hello", capsys)
    assert not [seconds for seconds in slept if seconds >= 0.8]  # the asked wait would be 60 s
    assert "HTTP 429), so the question was not routed" in lines[1] and len(fake_llm.requests) == 1


@pytest.mark.parametrize("model", list(WIRES))
@pytest.mark.parametrize("case", ["slow failure, then silence", "a body sent a byte at a time"])
def test_each_attempt_gets_only_what_is_left_of_the_deadline(
    fake_llm, adata, monkeypatch, capsys, model, case, budgets
):
    """The deadline is wall time for the whole call: neither a retry nor a trickling reply may stretch it."""
    monkeypatch.setattr(gateway, "REQUEST_TIMEOUT", 1.5)
    many_attempts(monkeypatch)
    bot = bot_for(model, adata)
    if case == "slow failure, then silence":
        # The retry has 0.5 s left; given the whole deadline again, each of twenty attempts would
        # answer its slow failure and the call would take 20 s.
        fake_llm.push(*[Reply("busy", status=500, delay=1.0)] * MANY)
    else:
        # Every byte within any read timeout; the whole reply would take 200 s.
        fake_llm.push(*[Reply("x" * 4000, trickle=0.05)] * MANY)
    lines = asked_and_failed(bot, "Show the UMAP", capsys)
    timeout = "APITimeoutError" if WIRES[model] == "openai" else "ReadTimeout"
    assert lines[1] == (
        f"❌ ERROR: The model request failed ({timeout}, no answer within 1.5 s), so the "
        "question was not routed. Please try again."
    )
    # On a machine slow enough the first slow failure comes after the deadline itself.
    assert len(fake_llm.requests) <= (2 if case.startswith("slow") else 1)
    assert len(budgets) <= (2 if case.startswith("slow") else 1)
    # The retry had what the first attempt's second-long failure left of the 1.5 s, not the whole deadline again;
    # the trickle, never read to its end (it would take 200 s), was cut at the deadline.
    assert budgets[0] <= 1.5 and all(later <= 1.5 - 1.0 for later in budgets[1:])


@pytest.mark.parametrize("model", list(WIRES))
@pytest.mark.parametrize(
    "said",
    [
        {"retry-after-ms": "nan"},
        {"retry-after-ms": "", "retry-after": "inf"},
        {"retry-after-ms": "-inf", "retry-after": "NaN"},
    ],
)
def test_a_retry_after_that_is_no_number_of_seconds_is_as_if_not_said(fake_llm, adata, capsys, model, said):
    bot = bot_for(model, adata)
    fake_llm.push(Reply("slow down", status=429, headers=said), routed([], "none", user_warning="Nothing to do."))
    assert bot.ask("hello") == {"query": "hello"}  # retried after the backoff
    assert len(fake_llm.requests) == 2


def test_gemini_retry_is_still_read_with_a_warning_naming_retry(fake_llm, adata, capsys):
    bot = bot_for("gemini-2.5-flash", adata)
    fake_llm.push(*[Reply("busy", status=503)] * ATTEMPTS)
    gateway.GEMINI_RETRY = {"attempts": 1}  # as a caller of the earlier release set it
    try:
        with pytest.warns(FutureWarning, match=r"GEMINI_RETRY is now called RETRY"):
            asked_and_failed(bot, "hello", capsys)
    finally:
        del gateway.GEMINI_RETRY
    assert len(fake_llm.requests) == 1
    # Read (to be changed in place), it is RETRY itself.
    with pytest.warns(FutureWarning, match=r"set lumora\.lumora_main\.gateway\.RETRY"):
        assert gateway.GEMINI_RETRY is gateway.RETRY
