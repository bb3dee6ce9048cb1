"""A model on the user's own server as the servers users run behave: llama.cpp's Python server refuses the
schema field with HTTP 500, drops a message holding an image its model cannot read, refuses a request longer
than its context in its own words, and generates from any request it can read.  The fake server plays each
part; the real `openai` client talks to it."""

import base64
import json

import pytest
from support.fake_llm import Reply
from test_hosted import MODEL, SERVER_KEY, model_requests
from test_hosted import own_server as _own_server
from test_scenarios import notebook, printed, routed  # noqa: F401

from lumora import settings
from lumora.lumora_main import gateway, lumora
from lumora.lumora_main.hosted import context_needed

SCHEMA = {"type": "object", "properties": {"n": {"type": "integer"}}, "required": ["n"]}
# llama-cpp-python 0.3's answer to a "json_schema" response format, as its server sends it.
PYDANTIC_500 = (
    "1 validation error for CreateChatCompletionRequest\nresponse_format.type\n  Input should be 'text' or "
    "'json_object' [type=literal_error, input_value='json_schema', input_type=str]"
)
NAMED_400 = "response_format: json_schema is not supported"


@pytest.fixture
def own_server(monkeypatch):
    """The fake server of one's own of ``test_hosted``, started with the given options."""
    yield from _own_server.__wrapped__(monkeypatch)


@pytest.fixture(autouse=True)
def quick_retries(monkeypatch):
    monkeypatch.setattr(gateway, "RETRY", {**gateway.RETRY, "initial_delay": 0.01, "max_delay": 0.02, "jitter": 0.0})


def _bot(adata, srv, wire="chat", **options):
    bot = lumora.__new__(lumora)
    bot.set_api_key(options.pop("api_key", None), MODEL, adata, base_url=srv.openai_base_url, **options)
    bot.wire = wire
    return bot


def _form(request):
    """The structured-output field a request carried, as (type, holds the schema), or None."""
    body = request.body
    field = body.get("response_format") or (body.get("text") or {}).get("format")
    if field is None:
        return None
    schema = field.get("schema") or (field.get("json_schema") or {}).get("schema")
    return field["type"], bool(schema)


@pytest.mark.parametrize(
    "wire, script, forms, kept",
    [
        # llama-cpp-python: 500 naming the field; the JSON-object form with the schema is held to it.
        ("chat", [Reply(PYDANTIC_500, status=500)], [("json_schema", True), ("json_object", True)], "json_object"),
        ("chat", [Reply(NAMED_400, status=400)] * 2, [("json_schema", True), ("json_object", True), None], False),
        ("responses", [Reply(NAMED_400, status=422)], [("json_schema", True), ("json_object", False)], "json_object"),
        # Refused without naming the field: asked without it, as before.
        ("chat", [Reply("bad request", status=400)], [("json_schema", True), None], False),
    ],
)
def test_a_refused_schema_field_is_asked_in_the_other_form_and_then_without(
    own_server, adata, wire, script, forms, kept
):
    srv = own_server(responses=wire == "responses")
    bot = _bot(adata, srv, wire)
    srv.push(*script, Reply.json({"n": 1}))
    assert bot._json_enforced_call("q", schema=SCHEMA).content == {"n": 1}
    # Each refusal is asked again once, in the next form, never retried as it was.
    assert [_form(req) for req in srv.requests] == forms and srv.pending == 0
    assert bot.json_mode == kept
    # The form that succeeded is the one asked from then on.
    srv.push(Reply.json({"n": 2}))
    assert bot._json_enforced_call("q", schema=SCHEMA).content == {"n": 2}
    assert _form(srv.requests[-1]) == forms[-1]


def test_a_form_is_kept_only_when_the_request_in_it_succeeds(own_server, adata):
    srv = own_server(responses=False)
    bot = _bot(adata, srv)
    srv.push(Reply(PYDANTIC_500, status=500), *[Reply("loading the model", status=503)] * 3)
    with pytest.raises(gateway.ModelServerError, match="HTTP 503"):
        bot._json_enforced_call("q", schema=SCHEMA)
    assert bot.json_mode is True and srv.pending == 0


def test_the_check_starts_no_generation_and_is_made_once_also_after_a_failure(own_server, adata, capsys):
    srv = own_server(responses=False, key=SERVER_KEY)
    bot = lumora(None, MODEL, adata, base_url=srv.openai_base_url)
    for _ in range(2):
        assert bot.ask("hello") is None
        assert "the server asks for a key" in printed(capsys)[-1]
    # Every request to a generating path named the model and carried a reply cap; the list was read once.
    assert [f"{req.method} {req.path}" for req in srv.requests if req.method == "GET"] == ["GET /v1/models"]
    posts = [req for req in srv.requests if req.method == "POST"]
    assert posts and all(
        req.model == MODEL and req.body["max_tokens" if req.wire == "chat" else "max_output_tokens"] for req in posts
    )


@pytest.mark.parametrize(
    "refusal",
    [
        # llama-cpp-python's server
        "This model's maximum context length is 2048 tokens. However, you requested 4950 tokens (3926 in the "
        "messages, 1024 in the completion). Please reduce the length of the messages or completion.",
        # llama-server
        "the request exceeds the available context size, try increasing it",
    ],
)
def test_a_request_longer_than_the_context_says_the_context_it_needs(own_server, adata, capsys, refusal):
    srv = own_server(responses=False)
    bot = lumora(None, MODEL, adata, base_url=srv.openai_base_url)
    srv.push(Reply(refusal, status=400))
    assert bot.ask("Show the UMAP of T cells") is None
    (line,) = [line for line in printed(capsys) if "ERROR" in line]
    (router,) = model_requests(srv)  # refused for its length: not asked again without the schema
    needed = context_needed(router.text, [], settings.reply_tokens_router)
    assert needed % 1024 == 0 and needed >= len(router.text.encode()) / 4 + settings.reply_tokens_router
    assert f"the request needs a context of about {needed} tokens" in line
    assert f"--n_ctx {needed}" in line and f"-c {needed}" in line
    assert not line.endswith("Please try again.")


def test_the_reply_caps_follow_the_settings(own_server, adata, monkeypatch):
    srv = own_server(responses=False)
    bot = _bot(adata, srv)
    monkeypatch.setattr(settings, "reply_tokens_planner", 4096)
    monkeypatch.setattr(settings, "reply_tokens_explanation", 3000)
    srv.push(Reply.json({"n": 1}), "text")
    bot._json_enforced_call("q", schema=SCHEMA)
    bot.ask_inner("q")
    assert [req.body["max_tokens"] for req in srv.requests] == [4096, 3000]
    with pytest.raises(ValueError, match="reply_tokens_router"):
        settings.reply_tokens_router = 0


FIGURE = {"img_base64": "iVBORw0KGgo="}


@pytest.mark.parametrize(
    "listed, said, sent",
    [
        ({}, None, False),  # the model has not shown it reads images
        ({"capabilities": ["completion", "multimodal"]}, None, True),  # llama-server's model list
        ({"architecture": {"input_modalities": ["text", "image"]}}, None, True),
        ({"architecture": {"input_modalities": ["text"]}}, None, False),
        ({"meta": {"modalities": {"vision": True}}}, None, True),
        ({}, True, True),  # the user says so
        ({"capabilities": ["vision"]}, False, False),
    ],
)
def test_figures_go_to_a_server_of_ones_own_only_where_its_model_reads_them(
    own_server, adata, capsys, monkeypatch, listed, said, sent
):
    srv = own_server(responses=False)
    srv.model_entry = listed
    bot = lumora(None, MODEL, adata, base_url=srv.openai_base_url, send_figures=said)
    srv.push(routed(["explain_general"]), "hello", "explained")
    bot.ask("hello")
    assert bot.generate_and_display_explanation("q", "plot_umap", {}, FIGURE, 0, show=False)[0] == "explained"
    explained = srv.requests[-1]
    assert bool(explained.images) == sent and ("[FIGURE DATA]" in explained.text) == (not sent)
    assert "refused" not in capsys.readouterr().out


def test_the_user_says_so_through_the_setting(own_server, adata, monkeypatch):
    monkeypatch.setenv("LUMORA_SEND_FIGURES", "1")
    srv = own_server(responses=False)
    bot = _bot(adata, srv)
    srv.push("explained")
    bot.generate_and_display_explanation("q", "plot_umap", {}, FIGURE, 0, show=False)
    assert srv.requests[-1].images


def test_a_key_goes_only_where_one_was_given(own_server, adata):
    srv = own_server(responses=False)
    srv.push("a", "b")
    _bot(adata, srv).ask_inner("q")
    _bot(adata, srv, api_key=SERVER_KEY).ask_inner("q")
    # A user name and password written into the address still go as the address says.
    with_user = srv.openai_base_url.replace("http://", "http://alice:secret-0123@")
    bot = lumora.__new__(lumora)
    bot.set_api_key(None, MODEL, adata, base_url=with_user)
    bot.wire = "chat"
    srv.push("c")
    bot.ask_inner("q")
    assert [req.headers.get("authorization") for req in srv.requests] == [
        None,
        f"Bearer {SERVER_KEY}",
        "Basic " + base64.b64encode(b"alice:secret-0123").decode(),
    ]


@pytest.mark.usefixtures("notebook")
def test_a_question_end_to_end_on_a_server_that_behaves_as_llama_cpps(own_server, adata, capsys):
    """No Responses API, 500 for a "json_schema" format, any message with an image dropped (and still 200),
    the system message dropped as gemma's format does: the question reaches its tool and its explanation."""
    from test_scenarios import umap_routed

    replies = iter(
        [
            umap_routed(["plot", "explain_data"], target_celltype="T/NK cell"),
            Reply.json(
                {"items_to_plot": ["condition"], "targets": {"obs_col": "celltype_major", "value": "T/NK cell"}}
            ),
            Reply("They mix."),
        ]
    )

    def llama_cpp(request):
        body = request.body
        if (body.get("response_format") or {}).get("type") == "json_schema":
            return Reply(PYDANTIC_500, status=500)
        if any(m["role"] == "system" or not isinstance(m["content"], str) for m in body["messages"]):
            return Reply("an answer to a prompt of three tokens")
        return next(replies)

    srv = own_server(responses=False)
    srv.handler = llama_cpp
    bot = lumora(None, MODEL, adata, base_url=srv.openai_base_url)
    record = bot.ask("Show the UMAP of T/NK cells and explain it")
    assert record["plot_func"] == "plot_umap" and record["explanation"] == "They mix."
    asked = model_requests(srv)
    # One refusal of the schema form, then the JSON-object form for every structured answer.
    assert [_form(req) for req in asked] == [("json_schema", True)] + [("json_object", True)] * 2 + [None]
    assert all(req.body["max_tokens"] for req in asked)
    assert "ERROR" not in capsys.readouterr().out


def _cut_reply(text: str) -> Reply:
    """A Chat Completions reply the server stopped at the token cap."""
    body = {
        "id": "chatcmpl-cut",
        "object": "chat.completion",
        "created": 0,
        "model": MODEL,
        "choices": [{"index": 0, "message": {"role": "assistant", "content": text}, "finish_reason": "length"}],
        "usage": {"prompt_tokens": 10, "completion_tokens": 1024, "total_tokens": 1034},
    }
    return Reply(raw=json.dumps(body))


def test_a_reply_cut_at_its_cap_names_the_setting_that_raises_it(own_server, adata, capsys):
    srv = own_server(responses=False)
    bot = lumora(None, MODEL, adata, base_url=srv.openai_base_url)
    # A model that spent its tokens reasoning: the routing comes back empty, and is not asked again.
    srv.push(_cut_reply(""))
    assert bot.ask("hello") is None
    (line,) = [line for line in printed(capsys) if "ERROR" in line]
    assert "stopped the reply to routing at its cap of 1024 tokens" in line
    assert "raise lumora.settings.reply_tokens_router" in line and not line.endswith("Please try again.")
    assert len(model_requests(srv)) == 1 and bot.wire == "chat"
    # A structured answer whose JSON did not close is as cut; an explanation with text is kept as it is.
    srv.push(_cut_reply('{"n": '), _cut_reply("The cells mix, and"))
    with pytest.raises(gateway.ModelServerError, match="reply_tokens_planner"):
        bot._json_enforced_call("q", schema=SCHEMA)
    assert bot.ask_inner("q").content == "The cells mix, and"
