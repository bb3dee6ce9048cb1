"""A model on the user's own server: any address that speaks the OpenAI wire, with no cloud key.

The fake server stands in for vLLM, Ollama, llama.cpp's server or LM Studio: it serves
Chat Completions, the Responses API or not, takes images or not; the real `openai`
client talks to it.  The whole conversation over the twelve tools runs over each wire."""

import base64
import io
import json
import time

import pytest
from support.fake_llm import FakeLLMServer, Reply
from test_scenarios import notebook, printed, routed, umap_routed  # noqa: F401
from test_scenarios_tools import conversation

from lumora import settings
from lumora.lumora_main import gateway, lumora

MODEL = "qwen2.5:7b-instruct"  # as the server knows it: no provider's prefix
CLOUD_KEY = "sk-cloud-key-never-sent-0123456789"
SERVER_KEY = "local-server-key-0123456789"
WIRES = {"responses": True, "chat": False}  # wire -> does the server serve the Responses API
PATHS = {"responses": "/v1/responses", "chat": "/v1/chat/completions"}
T_NK = {"obs_col": "celltype_major", "value": "T/NK cell"}


@pytest.fixture
def own_server(monkeypatch):
    """Start a fake server of one's own with the given options; the cloud variables point elsewhere."""
    servers = []

    def start(**options):
        srv = FakeLLMServer(**options).start()
        servers.append(srv)
        return srv

    for name in ("LUMORA_BASE_URL", "LUMORA_SEND_FIGURES", "OPENAI_BASE_URL", "GOOGLE_API_KEY", "GEMINI_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    # A cloud key in the environment must not travel to the user's own server.
    monkeypatch.setenv("OPENAI_API_KEY", CLOUD_KEY)
    yield start
    for srv in servers:
        srv.stop()


def model_requests(srv):
    """The requests that asked the model (the model list, and a Responses request a server does not serve, left out)."""
    return [req for req in srv.requests if req.model and (req.wire != "openai" or srv.responses)]


@pytest.mark.parametrize("wire", list(WIRES))
def test_the_wire_is_found_once_and_said_in_one_line(own_server, adata, capsys, wire):
    srv = own_server(responses=WIRES[wire])
    bot = lumora(None, MODEL, adata, base_url=srv.openai_base_url)
    assert capsys.readouterr().out == ""  # nothing is sent before the first question
    srv.push(routed(["explain_general"]), Reply("Hello."))
    assert bot.ask("hello") == {"query": "hello"}
    lines = printed(capsys)
    named = {"responses": "the Responses API (it serves it)", "chat": "Chat Completions (it serves no Responses API)"}[
        wire
    ]
    # Said once the question's status line is complete.
    assert lines[0].startswith("✅ Analyzing query .. done (")
    assert lines[1] == f"ℹ️ INFO: The model server at {srv.openai_base_url} is asked over {named}."
    # The check only reads the model list: nothing that could start a generation.
    probes = [f"{req.method} {req.path}" for req in srv.requests if not req.model]
    assert probes == ["GET /v1/models"]
    # A server without the Responses API answers the first request 404, which chooses the wire.
    probes += [req.path for req in srv.requests if req.model and req not in model_requests(srv)]
    router, answer = model_requests(srv)
    assert router.path == PATHS[wire] and router.model == MODEL
    # The role (the router prompt and the dataset description) goes once, ahead of the question in the
    # one user message: chat templates without a system role drop a system message whole.
    described = bot.data_context.strip().splitlines()[-1]
    assert router.text.count(described) == 1 and router.text.endswith("hello")
    assert "selected_tool" in router.text
    assert [m["role"] for m in router.body.get("messages", router.body.get("input"))] == ["user"]
    # Every request that can start a generation carries a cap sized for its kind; none carries a key.
    cap = "max_tokens" if wire == "chat" else "max_output_tokens"
    assert (router.body[cap], answer.body[cap]) == (settings.reply_tokens_router, settings.reply_tokens_explanation)
    assert not any("authorization" in req.headers for req in srv.requests)

    # Decided once: the next question neither probes nor says it again.
    srv.push(routed(["explain_general"]), Reply("Hello again."))
    bot.ask("hello again")
    assert not any("INFO" in line for line in printed(capsys))
    assert [req.path for req in model_requests(srv)[2:]] == [PATHS[wire]] * 2
    assert len(srv.requests) == len(probes) + 4


@pytest.mark.parametrize("wire", list(WIRES))
def test_without_a_probe_the_first_requests_404_chooses(own_server, adata, wire, capsys):
    srv = own_server(responses=WIRES[wire])
    bot = lumora.__new__(lumora)
    bot.set_api_key(None, MODEL, adata, base_url=srv.openai_base_url)
    srv.push("an answer")
    assert bot.ask_inner("q").content == "an answer"
    assert [req.path for req in srv.requests] == (
        ["/v1/responses"] if wire == "responses" else ["/v1/responses", "/v1/chat/completions"]
    )
    assert bot.wire == wire and "is asked over" in capsys.readouterr().out


@pytest.mark.parametrize("wire", list(WIRES))
def test_the_reply_schema_goes_along_where_the_server_takes_it(own_server, adata, wire):
    srv = own_server(responses=WIRES[wire])
    bot = lumora.__new__(lumora)
    bot.set_api_key(SERVER_KEY, MODEL, adata, base_url=srv.openai_base_url)
    bot.wire = wire
    schema = {"type": "object", "properties": {"n": {"type": "integer"}}, "required": ["n"]}

    srv.push(Reply.json({"n": 3}))
    assert bot._json_enforced_call("q", schema=schema).content == {"n": 3}
    body = srv.requests[-1].body
    sent = body["response_format"]["json_schema"] if wire == "chat" else body["text"]["format"]
    assert sent["schema"] == schema

    # A server that refuses the schema field is asked without it, from then on; the repair still checks.
    srv.push(Reply("this field is not supported", status=400), '{"n": "three"}', Reply.json({"n": 3}))
    result = bot._json_enforced_call("q", schema=schema, max_retries=1)
    assert result.content == {"n": 3} and result.raw == {"attempts": 2}
    refused, *asked = srv.requests[-3:]
    assert all("response_format" not in req.body and "text" not in req.body for req in asked)
    assert "[VALIDATION_ERROR]" in asked[-1].text and bot.json_mode is False


@pytest.mark.parametrize("wire", list(WIRES))
def test_every_tool_over_the_wire_with_no_cloud_key(
    own_server,
    adata,
    notebook,
    capsys,
    tmp_path,
    monkeypatch,
    wire,
):
    srv = own_server(responses=WIRES[wire])
    # The setting, not an argument: the new assistant the conversation opens at its end goes there too.
    monkeypatch.setenv("LUMORA_BASE_URL", srv.openai_base_url)
    pristine = adata.copy()
    bot = lumora(None, MODEL, adata)
    conversation(bot, srv, notebook, capsys, pristine, tmp_path, MODEL)
    asked = model_requests(srv)
    assert asked and all(req.path == PATHS[wire] and req.model == MODEL for req in asked)
    assert all(CLOUD_KEY not in json.dumps(req.headers) for req in srv.requests)
    assert bot.client.api_key != CLOUD_KEY


@pytest.mark.parametrize("wire", list(WIRES))
def test_explanations_general_answers_and_the_overview_over_the_wire(
    own_server,
    adata,
    notebook,
    capsys,
    wire,
):
    srv = own_server(responses=WIRES[wire])
    bot = lumora(None, MODEL, adata, base_url=srv.openai_base_url, send_figures=True)
    srv.push(
        umap_routed(["plot", "explain_data"], target_celltype="T/NK cell"),
        Reply.json({"items_to_plot": ["condition"], "targets": T_NK}),
        Reply("# **T/NK cells by condition**\n\nThey mix."),
    )
    record = bot.ask("Show the UMAP of T/NK cells and explain it")
    assert record["explanation"].endswith("They mix.")
    explain = srv.requests[-1]
    assert explain.images == ["data:image/png;base64," + record["plot_result"]["img_base64"]]

    srv.push(routed(["explain_general"]), Reply("Regulatory T cells keep immune responses in check."))
    assert bot.ask("What are regulatory T cells?") == {"query": "What are regulatory T cells?"}
    assert "senior expert in biology" in srv.requests[-1].text

    srv.push(routed(["info"], info_answer="Six samples of two conditions."))
    assert bot.ask("Tell me about this dataset") is None
    assert any("Six samples" in text for text in notebook.of("ModelText"))
    assert all(req.path == PATHS[wire] for req in model_requests(srv))


def _figure_data(request) -> str:
    return request.text[request.text.index("[FIGURE DATA]") :]


@pytest.mark.parametrize("wire", list(WIRES))
def test_a_model_that_takes_no_images_is_told_the_figures_data(
    own_server,
    adata,
    notebook,
    capsys,
    wire,
):
    srv = own_server(responses=WIRES[wire], images=False)
    bot = lumora(None, MODEL, adata, base_url=srv.openai_base_url, send_figures=True)
    srv.push(
        routed(
            ["plot", "explain_data"],
            "plot_celltype_population",
            target_analysis="population",
            plot_type="population_stackedbar",
            plot_type_to_draw="population_stackedbar",
        ),
        Reply.json({"compute_cfg": {"taxo_level": "minor"}}),
        Reply("Explained from the table."),
    )
    record = bot.ask("Plot the cell-type population of each sample and explain it")
    assert record["explanation"] == "Explained from the table."
    lines = printed(capsys)
    # The status line completes as any other; the refusal, with the server's reason, on a line of its own.
    at = next(i for i, line in enumerate(lines) if line.startswith("✅ Generating an explanation"))
    assert lines[at] == "✅ Generating an explanation .. done (T, 18)"
    assert lines[at + 1] == (
        f'⚠️ WARNING: {srv.openai_base_url} (model "{MODEL}") refused the figure (HTTP 400: '
        f"The model `{MODEL}` does not support image input.): the model takes no images, so "
        "explanations are asked from each figure's data (its tables, title and axes) from now on."
    )
    refused, explained = srv.requests[-2:]
    assert refused.images and explained.images == []
    data = _figure_data(explained)
    # the figure's axes and the table it was drawn from
    assert "[FIGURE]\nPanel 1:" in data and "x axis" in data
    counts = record["plot_result"]["table_summaries"]["counts"]
    assert "[TABLE counts]" in data and str(counts.index[0]) in data

    # From now on the figure is not offered at all: one request per explanation.
    n = len(srv.requests)
    srv.push(routed(["explain_data", "recurrent_query"]), Reply("Again from the table."))
    assert bot.ask("Explain that again")["explanation"] == "Again from the table."
    assert len(srv.requests) == n + 2 and srv.requests[-1].images == [] and srv.pending == 0
    assert "refused" not in " ".join(printed(capsys))


def test_the_setting_sends_no_figure_to_any_model(fake_llm, adata, notebook, capsys, monkeypatch):  # noqa: F811
    monkeypatch.setenv("LUMORA_SEND_FIGURES", "0")
    bot = lumora("sk-test", "gpt-5", adata)
    assert printed(capsys) == [
        "ℹ️ INFO: No figure is sent to the model: explanations are asked from each "
        "figure's data (its tables, title and axes)."
    ]
    fake_llm.push(
        umap_routed(["plot", "explain_data"], target_celltype="T/NK cell"),
        Reply.json({"items_to_plot": ["condition"], "targets": T_NK}),
        Reply("From the axes."),
    )
    record = bot.ask("Show the UMAP of T/NK cells coloured by condition and explain it")
    assert record["explanation"] == "From the axes."
    explain = fake_llm.requests[-1]
    assert explain.images == [] and explain.path == "/v1/responses"
    data = _figure_data(explain)
    assert "[FIGURE]\nPanel 1:" in data and "legend" in data and "[TABLE" not in data  # a UMAP returns no table
    assert lumora("sk-test", "gpt-5", adata, send_figures=True).send_figures is True


FAULTS = {
    "server down": {"address": "down"},
    "wrong address": {"address": "/api"},
    "model the server does not have": {"models": ("llama3.1:8b",)},
    "a web page, not the API": {"html": True},
}


@pytest.mark.parametrize("fault", list(FAULTS))
def test_a_server_fault_is_one_line_naming_the_address_and_the_model(own_server, adata, capsys, fault):
    options = dict(FAULTS[fault])
    address = options.pop("address", "")
    srv = own_server(**options)
    url = (
        FakeLLMServer.refused_base_url() + "/v1"
        if address == "down"
        else srv.base_url + address
        if address
        else srv.openai_base_url
    )
    bot = lumora(SERVER_KEY, MODEL, adata, base_url=url)
    srv.push(*[routed([], "none")] * 3)
    assert bot.ask("hello") is None
    out, err = capsys.readouterr()
    assert SERVER_KEY not in out + err and CLOUD_KEY not in out + err
    (line,) = [line for line in out.splitlines() if "ERROR" in line]
    assert line.startswith("❌ ERROR: The model request failed (") and f'{url} (model "{MODEL}")' in line
    expected = {
        "server down": "no model server answers at",
        "wrong address": "no OpenAI API at this address",
        "model the server does not have": (
            f"the server has no such model (HTTP 404: The model `{MODEL}` "
            "does not exist.); it has llama3.1:8b: give one of these as the "
            "model's name"
        ),
        "a web page, not the API": "answered with a web page",
    }[fault]
    # At most the wire, once found, and the question's status line come before it.
    assert expected in line and len(out.splitlines()) <= 3
    # Another try is invited only where it may succeed: a server that is starting, say.
    assert line.endswith("Please try again.") == (fault == "server down")


def test_a_silent_server_is_named_within_the_deadline(own_server, adata, capsys, monkeypatch):
    monkeypatch.setattr(gateway, "REQUEST_TIMEOUT", 1.0)
    srv = own_server(responses=False)
    bot = lumora(None, MODEL, adata, base_url=srv.openai_base_url)
    bot.wire = "chat"  # known from an earlier question
    # Twenty attempts: a deadline given anew to each would hold the question 20 s, twice the
    # margin allowed here (ten times the deadline, far above what a quiet machine takes).
    monkeypatch.setattr(gateway, "RETRY", {**gateway.RETRY, "attempts": 20})
    srv.push(*[Reply("x", fault="hang")] * 20)
    started = time.monotonic()
    assert bot.ask("hello") is None
    assert time.monotonic() - started < 10 * 1.0
    line = printed(capsys)[-1]
    assert line == (
        "❌ ERROR: The model request failed (no answer within 1 s from "
        f'{srv.openai_base_url} (model "{MODEL}")), so the question was not routed. Please try again.'
    )


def test_a_bad_address_is_refused_before_anything_changes(adata):
    with pytest.raises(TypeError, match="base_url"):
        lumora(None, MODEL, adata, base_url=8000)


def test_the_documented_example_runs_against_a_server_of_ones_own(own_server, adata, notebook, capsys):  # noqa: F811
    import re
    from pathlib import Path

    page = (Path(__file__).resolve().parents[1] / "docs" / "privacy.md").read_text(encoding="utf-8")
    section = page[page.index("## A model on your own server") :]
    (block,) = re.findall(r"^```text\n(.*?)^```", section, flags=re.S | re.M)
    address = re.search(r'base_url="([^"]+)"', block).group(1)
    srv = own_server(responses=False)
    srv.push(
        umap_routed(["plot", "explain_data"], target_celltype="T/NK cell"),
        Reply.json({"items_to_plot": ["condition"], "targets": T_NK}),
        Reply("They mix."),
    )
    exec(compile(block.replace(address, srv.openai_base_url), "docs/privacy.md", "exec"), {"adata": adata})
    said = [line for line in block.splitlines() if line.startswith("# ℹ️")]
    shown = [line.replace(srv.openai_base_url, address) for line in printed(capsys) if line.startswith("ℹ️")]
    assert shown[:1] == [s[2:] for s in said]
    assert "send_figures=False" in page and "LUMORA_BASE_URL" in section


def test_a_figures_outline_travels_beside_its_png():
    import matplotlib.pyplot as plt
    from PIL import Image

    from lumora._figure import collecting_outlines, fig_to_base64_png
    from lumora.lumora_main.results import figure_data_parts

    genes = [f"GENE{i}" for i in range(50)]
    fig, (bars, dots) = plt.subplots(1, 2)
    bars.bar(["CD4+/CD25 T Reg", "CD19+ B"], [3, 1], label="Tumor")
    bars.legend(title="condition")
    bars.set_title("Share per sample")
    bars.set_ylabel("cells (%)")
    dots.scatter(range(50), range(50))
    dots.set_xticks(range(50), genes)
    fig.suptitle("Population")
    with collecting_outlines() as outlines:
        png = fig_to_base64_png(fig)
    outline = outlines[png]
    # the PNG itself is the plain rendering: no text of the figure's own rides in it
    assert set(Image.open(io.BytesIO(base64.b64decode(png))).text) <= {"Software"}
    assert figure_data_parts([png], None, [outline])[1] == "[FIGURE]\n" + outline
    assert outline.splitlines()[0] == 'Figure title: "Population"'
    assert (
        'Panel 1: title "Share per sample"; x axis: CD4+/CD25 T Reg, CD19+ B; y axis "cells (%)" from 0 to' in outline
    ) and 'legend "condition": Tumor' in outline
    # a long axis of labels is cut, saying how much is left out
    assert "GENE39 (and 10 more)" in outline and "GENE40" not in outline

    # A figure made elsewhere carries no outline: the model is told so, and still gets the tables.
    import pandas as pd

    plain = io.BytesIO()
    Image.new("RGB", (4, 4)).save(plain, format="PNG")
    table = pd.DataFrame({"score": range(40)}, index=[f"g{i}" for i in range(40)])
    parts = figure_data_parts([base64.b64encode(plain.getvalue()).decode()], {"Tumor/rest": table})
    assert parts[1] == "[FIGURE]\n(no title or axes recorded)"
    assert parts[2].startswith("[TABLE Tumor/rest (the first 30 of 40 rows)]\n,score\ng0,0")


def test_a_server_that_asks_a_key_gets_the_one_given_and_never_the_clouds(own_server, adata, capsys):
    srv = own_server(key=CLOUD_KEY)  # were the environment's key sent, this server would take it
    bot = lumora(None, MODEL, adata, base_url=srv.openai_base_url)
    assert bot.ask("hello") is None
    out = capsys.readouterr().out
    assert out == (
        f'❌ ERROR: The model request failed ({srv.openai_base_url} (model "{MODEL}") refused the '
        "request (HTTP 401): the server asks for a key, given as api_key), so the question was not "
        "routed.\n"
    )  # no invitation to try again: the same request would be refused again

    srv.key = SERVER_KEY
    bot = lumora(SERVER_KEY, MODEL, adata, base_url=srv.openai_base_url)
    srv.push(routed(["explain_general"]), Reply("Hello."))
    assert bot.ask("hello") == {"query": "hello"}
    assert SERVER_KEY not in capsys.readouterr().out


@pytest.mark.parametrize("wire", list(WIRES))
def test_a_server_that_answers_404_to_a_request_without_a_model_is_still_asked(own_server, adata, capsys, wire):
    """Some servers say "model not found" (404) to the probe that names none, as if the path were not there."""
    srv = own_server(responses=WIRES[wire])
    srv.no_model_status = 404
    bot = lumora(None, MODEL, adata, base_url=srv.openai_base_url)
    srv.push(routed(["explain_general"]), Reply("Hello."))
    assert bot.ask("hello") == {"query": "hello"}
    named = {"responses": "the Responses API (it serves it)", "chat": "Chat Completions (it serves no Responses API)"}[
        wire
    ]
    assert f"is asked over {named}." in capsys.readouterr().out
    assert "GET /v1/models" in [f"{req.method} {req.path}" for req in srv.requests]
    assert [req.path for req in model_requests(srv)][-1] == PATHS[wire] and bot.wire == wire

    # A server without a model list is still asked: the list only helps to name a fault early.
    srv.model_list = False
    bot = lumora(None, MODEL, adata, base_url=srv.openai_base_url)
    srv.push(routed(["explain_general"]), Reply("Hello."))
    assert bot.ask("hello") == {"query": "hello"} and bot.wire == wire


def test_a_feature_is_switched_off_only_when_the_request_without_it_succeeds(own_server, adata, capsys, monkeypatch):
    monkeypatch.setattr(gateway, "RETRY", {**gateway.RETRY, "initial_delay": 0.01, "max_delay": 0.02, "jitter": 0.0})
    srv = own_server(responses=False)
    bot = lumora.__new__(lumora)
    bot.set_api_key(None, MODEL, adata, base_url=srv.openai_base_url, send_figures=True)
    bot.wire = "chat"
    schema = {"type": "object", "properties": {"n": {"type": "integer"}}, "required": ["n"]}
    too_long = "This model's maximum context length is 4096 tokens."

    # Refused for its length: the schema is not at fault, and not left off.
    srv.push(Reply(too_long, status=400))
    with pytest.raises(gateway.ModelServerError, match="HTTP 400: This model's maximum context length"):
        bot._json_enforced_call("q", schema=schema)
    assert bot.json_mode is True
    srv.push(Reply.json({"n": 1}))
    assert bot._json_enforced_call("q", schema=schema).content == {"n": 1}
    assert "response_format" in srv.requests[-1].body

    # A server failing on an image request fails; it is not taken for a model without images.
    for script in ([Reply("overloaded", status=500)] * 3, [Reply("bad request", status=400)] * 2):
        srv.push(*script)
        record = {"img_base64": "iVBORw0KGgo="}
        assert bot.generate_and_display_explanation("q", "plot_umap", {}, record, 0, show=False)[0] is None
        assert "⚠️ WARNING: The explanation could not be generated" in capsys.readouterr().out
        assert bot.figures_refused is False and srv.pending == 0
    assert [len(req.images) for req in srv.requests[-5:]] == [1, 1, 1, 1, 0]


def test_no_key_and_no_address_is_one_line_naming_the_ways_to_give_them(adata, monkeypatch):
    from openai import OpenAIError

    for name in ("OPENAI_API_KEY", "LUMORA_BASE_URL", "OPENAI_ADMIN_KEY"):
        monkeypatch.delenv(name, raising=False)
    with pytest.raises(OpenAIError) as info:
        lumora(None, "gpt-5", adata)
    text = str(info.value)
    assert "\n" not in text and all(name in text for name in ("api_key", "OPENAI_API_KEY", "base_url"))
    assert info.value.__cause__ is None and info.value.__suppress_context__  # no traceback of the client's own
