"""The model gateway: request assembly per provider, usage maps, JSON enforcement, reply clean-up."""

import base64
import binascii
import json
from types import SimpleNamespace

import openai
import pytest
from google import genai
from openai import OpenAI
from support.fake_llm import Reply
from support.guards import HANG_GUARD

from lumora.lumora_main import (
    LLMResult,
    _detect_output_language,
    _drop_nones_keep_required,
    _ensure_required_defaults,
    _extract_json_object,
    gateway,
    lumora,
)

KEY = "sk-very-secret-key-0123456789"
PNG = base64.b64encode(b"\x89PNG\r\n\x1a\nfake-image-bytes").decode()


@pytest.fixture(autouse=True)
def one_attempt(monkeypatch):
    """One attempt per request: these tests are about what goes over the wire, not retries."""
    monkeypatch.setattr(gateway, "RETRY", {**gateway.RETRY, "attempts": 1})


def _assistant(model, client=None):
    """An assistant configured for model calls only (no dataset needed here)."""
    lm = lumora.__new__(lumora)
    lm.api_key = KEY
    lm.model_name = model
    if client is None:
        client = genai.Client(api_key=KEY) if str(model).startswith("gemini") else OpenAI(api_key=KEY, max_retries=0)
    lm.client = client
    return lm


@pytest.fixture
def gpt(fake_llm):
    return _assistant("gpt-5")


@pytest.fixture
def gemini(fake_llm):
    return _assistant("gemini-2.5-flash")


# ---------------------------------------------------------------------------
# Provider requests through the real clients
# ---------------------------------------------------------------------------


def test_openai_request_is_one_user_message_of_labelled_pieces(gpt, fake_llm):
    fake_llm.push(Reply("  the answer \n"))
    res = gpt.ask_inner(
        "  what is this? ",
        system_message="SYS",
        data_context=" \nDESC \n",
        images_base64=[PNG, "", PNG],
        extra_text_parts=[" table ", None, ""],
    )
    assert res == LLMResult(content="the answer", usage=res.usage, raw=res.raw, provider="openai", model="gpt-5")

    (req,) = fake_llm.requests
    assert set(req.body) == {"model", "input"}
    assert req.body["model"] == "gpt-5"
    (message,) = req.body["input"]
    assert message["role"] == "user"
    text_item, *image_items = message["content"]
    assert text_item == {
        "type": "input_text",
        "text": (
            "SYS\n\n[DATA CONTEXT]\nDESC\n\n[ROLE]\nSYS[DATA CONTEXT]\nDESC\n\n[USER]\nwhat is this?\n\n table \n\nNone"
        ),
    }
    assert image_items == [{"type": "input_image", "image_url": "data:image/png;base64," + PNG}] * 2


def test_openai_request_without_system_message_or_context(gpt, fake_llm):
    fake_llm.push("ok")
    gpt.ask_inner("q", system_message="   ")
    assert fake_llm.requests[0].texts == ["[ROLE]\n[DATA CONTEXT]\n\n[USER]\nq"]


def test_gemini_request_holds_prompt_text_parts_then_images(gemini, fake_llm):
    fake_llm.push(Reply("  raw reply, unstripped "))
    res = gemini.ask_inner(
        "  q ",
        system_message="SYS\n",
        data_context="DESC",
        images_base64=["  data:image/png;base64," + PNG + " ", "", "   "],
        extra_text_parts=[" part ", "", "  ", None],
    )
    assert (res.content, res.provider, res.model) == ("  raw reply, unstripped ", "gemini", "gemini-2.5-flash")

    (req,) = fake_llm.requests
    assert req.wire == "gemini" and req.model == "gemini-2.5-flash"
    assert req.texts == ["SYS\n[DATA CONTEXT]\nDESC\n\nq", " part "]
    assert req.images == [PNG]
    parts = req.body["contents"][0]["parts"]
    blob = parts[-1]["inlineData"]
    assert blob.get("mimeType", blob.get("mime_type")) == "image/png"
    assert "responseMimeType" not in (req.body.get("generationConfig") or {})


def test_gemini_bad_base64_fails_before_any_request(gemini, fake_llm, capsys):
    with pytest.raises(binascii.Error):
        gemini.ask_inner("q", images_base64=["abc"])
    assert fake_llm.requests == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "model, sent, expected",
    [
        (model, sent, expected)
        for model in ("gpt-5", "gemini-2.5-flash")
        for sent, expected in [
            (None, (11, 7, 18)),  # the server's default counts
            ({"input_tokens": 3, "output_tokens": 4}, (3, 4, 7)),
            # OpenAI treats a reported total of 0 as missing; Gemini keeps it.
            ({"input_tokens": 3, "output_tokens": 4, "total_tokens": 0}, (3, 4, 7 if model == "gpt-5" else 0)),
            ({}, (0, 0, 0)),
        ]
    ]
    + [
        # fractional counts get through the OpenAI client only (Gemini's refuses them)
        ("gpt-5", {"input_tokens": 12.9, "output_tokens": 2.2, "total_tokens": 15.7}, (12, 2, 15)),
    ],
)
def test_usage_map_from_the_wire(model, sent, expected, fake_llm):
    lm = _assistant(model)
    fake_llm.push(Reply("x", usage=sent))
    usage = lm.ask_inner("q").usage
    assert list(usage) == ["input_tokens", "output_tokens", "total_tokens"]
    assert tuple(usage.values()) == expected
    assert all(type(v) is int for v in usage.values())


@pytest.mark.parametrize(
    "usage_obj, expected",
    [
        (None, (0, 0, 0)),
        ({"prompt_tokens": 10, "completion_tokens": 5}, (10, 5, 15)),
        ({"input_tokens": None, "prompt_tokens": 7}, (7, 0, 7)),
        (SimpleNamespace(input_tokens=None, prompt_tokens=7, output_tokens=2), (0, 2, 2)),
        (SimpleNamespace(prompt_tokens=7, completion_tokens=2, total_tokens=0), (7, 2, 9)),
    ],
)
def test_openai_usage_shapes(usage_obj, expected):
    assert tuple(lumora._norm_usage_openai(None, usage_obj).values()) == expected


@pytest.mark.parametrize(
    "resp, expected",
    [
        (SimpleNamespace(), (0, 0, 0)),
        (SimpleNamespace(usage_metadata=SimpleNamespace(prompt_token_count=None, input_token_count=7)), (7, 0, 7)),
        ({"usageMetadata": {"promptTokenCount": 3, "candidatesTokenCount": 4}}, (3, 4, 7)),
        (
            {"usage_metadata": {"prompt_token_count": 10, "candidates_token_count": 5, "total_token_count": 0}},
            (10, 5, 0),
        ),
        ({"usageMetadata": {"promptTokenCount": 12.9, "candidatesTokenCount": "2"}}, (12, 2, 14)),
    ],
)
def test_gemini_usage_shapes(resp, expected):
    assert tuple(lumora._norm_usage_gemini(None, resp).values()) == expected


def _leaks(text):
    return KEY in text


@pytest.mark.parametrize("model", ["gpt-5", "gemini-2.5-flash"])
@pytest.mark.parametrize("status", [401, 500])
def test_provider_error_is_raised_quietly_and_holds_no_key(model, status, fake_llm, capsys):
    lm = _assistant(model)
    fake_llm.push(Reply("Incorrect API key provided: " + KEY, status=status))
    with pytest.raises((openai.APIStatusError, genai.errors.APIError)) as info:
        lm.ask_inner("q")
    exc = info.value
    # Every text the error carries: its message and the parsed body (OpenAI) or details (Gemini).
    carried = [str(exc), exc.message, repr(getattr(exc, "body", None)), repr(getattr(exc, "details", None))]
    assert "Incorrect API key provided: ***" in " ".join(carried)
    assert not any(_leaks(text) for text in carried)
    # The caller reports a failure; the adapters print nothing of their own.
    assert capsys.readouterr() == ("", "")


def test_gemini_failure_after_a_reply_prints_nothing(gemini, fake_llm, capsys, monkeypatch):
    fake_llm.push(Reply("r" * 600))
    monkeypatch.setattr(gemini, "_norm_usage_gemini", lambda resp: int("not a number"), raising=False)
    with pytest.raises(ValueError):
        gemini._ask_gemini("q", "", {"type": "object", "properties": {}})
    assert capsys.readouterr() == ("", "")
    assert fake_llm.requests[0].body["generationConfig"]["responseMimeType"] == "application/json"


# ---------------------------------------------------------------------------
# Dispatch, role text and argument checks
# ---------------------------------------------------------------------------


class _Named:
    def __str__(self):
        return "gemini-pro"


@pytest.mark.parametrize(
    "model, wire",
    [
        ("gemini-2.5-flash", "gemini"),
        ("gpt-5", "openai"),
        ("Gemini-2.5-flash", "openai"),
        (_Named(), "gemini"),
    ],
)
@pytest.mark.parametrize(
    "system_message, data_context, role",
    [
        ("A", " \nB \n", "A[DATA CONTEXT]\nB"),
        ("", "", "[DATA CONTEXT]"),
        ("S\n", "", "S\n[DATA CONTEXT]"),
    ],
)
def test_dispatch_and_role_text(model, wire, system_message, data_context, role):
    lm = _assistant(model, client=object())
    calls = []
    lm._ask_gpt = lambda *a, **k: calls.append(("openai", a, k))
    lm._ask_gemini = lambda *a, **k: calls.append(("gemini", a, k))
    lm.ask_inner("q", system_message=system_message, data_context=data_context)
    ((got_wire, args, kwargs),) = calls
    assert got_wire == wire and args == ("q", role)
    if wire == "openai":
        assert (kwargs["system_message"], kwargs["data_context"]) == (system_message, data_context)
    else:
        assert "system_message" not in kwargs and "data_context" not in kwargs


@pytest.mark.parametrize(
    "call",
    [
        lambda lm: lm.ask_inner(None),
        lambda lm: lm.ask_inner("q", "positional"),
        lambda lm: lm.ask_inner("q", schema=[]),
        lambda lm: lm.ask_inner("q", system_message=None),
        lambda lm: lm.ask_inner("q", image_mime=b"image/png"),
        lambda lm: lm.ask_inner("q", bogus=1),
        lambda lm: lm._json_enforced_call("q", schema=None),
        lambda lm: lm._json_enforced_call("q"),
    ],
)
def test_bad_arguments_send_nothing(gpt, fake_llm, call):
    with pytest.raises(TypeError):
        call(gpt)
    assert fake_llm.requests == []


def test_prompt_and_part_normalisers():
    build, images, parts = lumora._build_prompt, lumora._normalize_images, lumora._normalize_text_parts
    assert build(None, "  q ") == "q"
    assert build(None, " q ", "  R ") == "R\n\nq"
    assert build(None, " q ", "   ") == "\n\nq"
    assert images(None, None) is None and images(None, []) is None and images(None, ["", None]) is None
    assert images(None, ["  data:image/png;base64,AAA= "]) == ["AAA="]
    assert images(None, ["AAA=", "data:text/plain,hello"]) == ["AAA=", "data:text/plain,hello"]
    assert images(None, ["   "]) == [""]
    assert parts(None, "") == [""]
    assert parts(None, ["a", None, 3, ""]) == ["a", "3", ""]
    assert parts(None, [None]) is None


@pytest.mark.parametrize(
    "reply, expected",
    [
        ("[1, 2]", [1, 2]),
        ("7", 7),
        ("```json\n[1]\n```", RuntimeError),
        ("x" * 600, RuntimeError),
    ],
)
def test_openai_with_a_schema_decodes_the_reply(gpt, fake_llm, reply, expected):
    fake_llm.push(reply)
    if expected is RuntimeError:
        with pytest.raises(RuntimeError) as info:
            gpt.ask_inner("q", schema={})
        assert str(info.value).startswith("GPT did not return valid JSON.\nerror=")
        assert str(info.value).endswith("\nfirst500=" + reply[:500])
    else:
        assert gpt.ask_inner("q", schema={}).content == expected


# ---------------------------------------------------------------------------
# JSON enforcement
# ---------------------------------------------------------------------------

SCHEMA = {
    "type": "object",
    "properties": {
        "kind": {"type": "string", "enum": ["plan"], "description": "계획"},
        "n": {"type": "integer"},
        "note": {"type": ["string", "null"]},
    },
    "required": ["kind", "n"],
}


def test_fenced_reply_with_prose_is_accepted_first_time(gpt, fake_llm):
    fake_llm.push(
        Reply(
            'Sure!\n```json\n{"kind": "plan", "n": 2, "note": null}\n```',
            usage={"input_tokens": 5, "output_tokens": 1, "total_tokens": 6},
        )
    )
    res = gpt._json_enforced_call("q", schema=SCHEMA, system_message="STEP", data_context="D")
    assert res.content == {"kind": "plan", "n": 2}
    assert (res.raw, res.provider, res.model) == ({"attempts": 1}, "openai", "gpt-5")
    assert res.usage == {"input_tokens": 5, "output_tokens": 1, "total_tokens": 6}
    assert len(fake_llm.requests) == 1


def test_invalid_answer_is_repaired_on_the_next_attempt(gpt, fake_llm):
    first = '{"kind": "draft", "n": 1}'
    fake_llm.push(
        Reply(first, usage={"input_tokens": 10, "output_tokens": 2, "total_tokens": 12}),
        Reply('{"kind": "plan"}', usage={"input_tokens": 20, "output_tokens": 3, "total_tokens": 23}),
    )
    res = gpt._json_enforced_call("the question", schema=SCHEMA, system_message="STEP", data_context="D", max_retries=1)
    # the missing required integer is filled with 0 before validation
    assert res.content == {"kind": "plan", "n": 0}
    assert res.raw == {"attempts": 2}
    assert res.usage == {"input_tokens": 30, "output_tokens": 5, "total_tokens": 35}

    text1, text2 = (r.texts[0] for r in fake_llm.requests)
    system = "STEP" + gateway.OUTPUT_CONTRACT + json.dumps(SCHEMA, ensure_ascii=False) + "\n"
    assert "계획" in system and len(gateway.OUTPUT_CONTRACT) == 304
    assert text1.startswith(system.strip() + "\n\n[DATA CONTEXT]\nD\n\n[ROLE]\n")
    assert text1.endswith("\n\n[USER]\nthe question")
    head1, user1 = text1.split("\n\n[USER]\n")
    head2, user2 = text2.split("\n\n[USER]\n")
    assert head1 == head2
    assert user2.startswith(
        "Your previous output did not conform to the schema.\n\n[VALIDATION_ERROR]\n"
        "ValidationError: 'draft' is not one of ['plan']"
    )
    assert user2.endswith(
        "\n\n[YOUR_PREVIOUS_OUTPUT]\n" + first + "\n\nNow regenerate ONLY the corrected JSON "
        "that conforms EXACTLY to the schema. No markdown, no extra keys."
    )


_DECODE_FAILURE = "JSONDecodeError: Expecting value: line 1 column 1 (char 0)\nLast output: " + "y" * 800


@pytest.mark.parametrize(
    "max_retries, n_requests, error_tail",
    [
        (0, 1, _DECODE_FAILURE),
        (1, 2, _DECODE_FAILURE),
        (1.9, 2, _DECODE_FAILURE),
        (-1, 0, "NoneType: None\nLast output: None"),
    ],
)
def test_retries_are_bounded(gpt, fake_llm, max_retries, n_requests, error_tail):
    fake_llm.push(*["y" * 900] * 3)
    with pytest.raises(RuntimeError) as info:
        gpt._json_enforced_call("q", schema=SCHEMA, max_retries=max_retries)
    assert str(info.value) == "Failed to produce schema-valid JSON after retries. Last error: " + error_tail
    assert len(fake_llm.requests) == n_requests


def test_null_and_structured_replies_without_the_wire():
    lm = _assistant("gpt-5", client=object())
    replies = iter(
        [
            LLMResult("not json", {"total_tokens": 1}),
            LLMResult("null", {"total_tokens": 1}),
            LLMResult({"kind": "plan", "n": 3, "extra": None}, {"total_tokens": 1}, provider="x", model="m"),
        ]
    )
    seen = []

    def fake_inner(user_query, **kw):
        seen.append(user_query)
        return next(replies)

    lm.ask_inner = fake_inner
    res = lm._json_enforced_call("q", schema=SCHEMA, max_retries=2)
    assert res == LLMResult(
        {"kind": "plan", "n": 3}, {"input_tokens": 0, "output_tokens": 0, "total_tokens": 3}, {"attempts": 3}, "x", "m"
    )
    # the null reply records no error of its own: the repair still names the parse error before it
    assert seen[2].startswith(
        "Your previous output did not conform to the schema.\n\n[VALIDATION_ERROR]\nJSONDecodeError"
    )
    assert seen[2].split("[YOUR_PREVIOUS_OUTPUT]\n")[1].startswith("null\n\n")


def test_provider_error_in_a_repair_attempt_propagates(gpt, fake_llm):
    fake_llm.push("not json", Reply("boom", status=500))
    with pytest.raises(openai.InternalServerError):
        gpt._json_enforced_call("q", schema=SCHEMA, max_retries=3)
    assert len(fake_llm.requests) == 2


def test_without_a_validator_every_attempt_fails(monkeypatch):
    monkeypatch.setattr(gateway, "jsonschema_validate", None)
    lm = _assistant("gpt-5", client=object())
    lm.ask_inner = lambda q, **kw: LLMResult('{"kind": "plan", "n": 1}', {"total_tokens": 1})
    with pytest.raises(RuntimeError, match="Last error: TypeError"):
        lm._json_enforced_call("q", schema=SCHEMA, max_retries=1)


# ---------------------------------------------------------------------------
# Reply clean-up and answer language
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        ('```json\n{"a": 1}\n```', '{"a": 1}'),
        ('```\n{"a": 1}```', '{"a": 1}'),
        ('```json\n{"a": 1}', '{"a": 1}'),
        ('```c++\n{"a": 1}\n```', '{"a": 1}'),  # the tag keeps its "++", the search still finds the object
        ("  [1, 2] \n", "[1, 2]"),
        ('Here it is: {"a": 1} hope it helps', '{"a": 1}'),
        ('{"a": 1} and {"b": 2}', '{"a": 1} and {"b": 2}'),
        ('[note] then {"a": 1}', "[note]"),
        ("  no brackets here ", "no brackets here"),
        ("", ""),
    ],
)
def test_extract_json_object(text, expected):
    assert _extract_json_object(text) == expected


def test_extract_json_object_finds_what_the_greedy_pattern_finds():
    import random
    import re

    greedy = re.compile(r"(\{.*\}|\[.*\])", re.DOTALL)
    rng = random.Random(7)
    for _ in range(3000):
        text = "x" + "".join(rng.choice("{}[]a \n") for _ in range(rng.randint(0, 12))) + "x"
        found = greedy.search(text)
        assert _extract_json_object(text) == (found.group(0) if found else text)


def test_extract_json_object_on_a_long_reply_of_unmatched_brackets():
    # Unmatched brackets all the way: the span search must neither stop early nor backtrack
    # from every opener (benchmarks/bench_reply_cleanup.py measures the growth).
    reply = "x " + "{[" * 20_000 + " end"
    assert _extract_json_object(reply) == reply.strip()
    assert _extract_json_object(reply + "}") == reply[2:] + "}"


def test_null_dropping_and_required_defaults():
    schema = {
        "required": ["keep"],
        "properties": {
            "obj": {"required": ["inner"], "properties": {}},
            "items": {"type": "array", "items": {"required": [], "properties": {}}},
        },
    }
    data = {"keep": None, "drop": None, "obj": {"inner": None, "keep": None}, "items": [{"x": None, "y": 1}, None]}
    assert _drop_nones_keep_required(data, schema) == {"keep": None, "obj": {"inner": None}, "items": [{"y": 1}, None]}
    assert data["drop"] is None  # the input is left alone
    for same in ((1, 2), "text", 5):
        assert _drop_nones_keep_required(same, {}) is same
    with pytest.raises(TypeError, match="schema"):
        _drop_nones_keep_required({"a": 1}, {"properties": {"a": []}})

    schema = {
        "required": ["a", "b", "c", "d", "e", "f"],
        "properties": {
            "a": {"type": ["string", "null"]},
            "b": {"type": "number"},
            "d": {"type": "array"},
            "e": {"type": "integer"},
            "f": {"type": "boolean"},
        },
    }
    filled = _ensure_required_defaults({"d": None}, schema)
    assert filled == {"d": None, "a": None, "b": 0.0, "c": None, "e": 0, "f": False}
    assert type(filled["b"]) is float
    with pytest.raises(TypeError, match="data"):
        _ensure_required_defaults([1], schema)


@pytest.mark.parametrize(
    "query, lang",
    [
        ("T 세포 UMAP을 영어로 설명해줘", "en"),
        ("Explain this in KOREAN please", "ko"),
        ("Korean or English, whichever", "en"),
        ("T 세포의 UMAP을 보여줘", "ko"),
        ("Show the UMAP of T cells", "en"),
        ("", "en"),
        ("ㅋㅋㅋ", "en"),
    ],
)
def test_detect_output_language(query, lang):
    assert _detect_output_language(query) == lang


def test_detect_output_language_refuses_non_text():
    with pytest.raises(TypeError):
        _detect_output_language(None)


def test_module_loads_without_the_validator():
    import subprocess
    import sys

    code = (
        "import sys; sys.modules['jsonschema'] = None\n"
        "import lumora.lumora_main as m\n"
        "assert m.jsonschema_validate is None and m.JSONSchemaValidationError is Exception\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=HANG_GUARD)
    assert done.returncode == 0, done.stderr
