"""The test harness itself: the fake model server speaks what the real clients expect."""

import time

import pytest
from google import genai
from google.genai import errors as genai_errors
from google.genai import types
from openai import OpenAI, InternalServerError, RateLimitError

from support.fake_llm import DEFAULT_USAGE, FakeLLMServer, Reply


def _openai(srv, **kw):
    return OpenAI(api_key="sk-secret-test", base_url=srv.openai_base_url, **kw)


def _gemini(srv):
    return genai.Client(api_key="gm-secret-test", http_options=types.HttpOptions(base_url=srv.gemini_base_url))


def test_openai_client_gets_text_and_usage():
    with FakeLLMServer(["hello", Reply("안녕", usage={"input_tokens": 3, "output_tokens": 4, "total_tokens": 7})]) as srv:
        client = _openai(srv, max_retries=0)
        r = client.responses.create(
            model="gpt-5",
            input=[{"role": "user", "content": [
                {"type": "input_text", "text": "role"},
                {"type": "input_image", "image_url": "data:image/png;base64,AAAA"}]}],
        )
        assert r.output_text == "hello"
        assert (r.usage.input_tokens, r.usage.output_tokens, r.usage.total_tokens) == (
            DEFAULT_USAGE["input_tokens"], DEFAULT_USAGE["output_tokens"], DEFAULT_USAGE["total_tokens"])
        r = client.responses.create(model="gpt-5", input="again")
        assert r.output_text == "안녕"
        assert r.usage.total_tokens == 7
    first = srv.requests[0]
    assert first.wire == "openai" and first.model == "gpt-5"
    assert first.texts == ["role"] and first.images == ["data:image/png;base64,AAAA"]


def test_gemini_client_gets_text_and_usage():
    with FakeLLMServer(['{"a": 1}']) as srv:
        client = _gemini(srv)  # keep a reference: a dropped client closes its transport
        r = client.models.generate_content(
            model="gemini-2.5-flash",
            contents=["prompt", types.Part.from_bytes(data=b"\x89PNG", mime_type="image/png")],
            config=types.GenerateContentConfig(response_mime_type="application/json"),
        )
        assert r.text == '{"a": 1}'
        um = r.usage_metadata
        assert (um.prompt_token_count, um.candidates_token_count, um.total_token_count) == (11, 7, 18)
    req = srv.requests[0]
    assert req.wire == "gemini" and req.model == "gemini-2.5-flash"
    assert req.texts == ["prompt"] and len(req.images) == 1
    assert req.body["generationConfig"]["responseMimeType"] == "application/json"


def test_usage_is_sent_as_given():
    # missing counts stay missing and fractional ones stay fractional on the wire;
    # the Gemini client itself refuses a fractional count, so it only gets the missing case
    with FakeLLMServer([Reply("x", usage={"input_tokens": 2.5, "total_tokens": 9}),
                        Reply("y", usage={"total_tokens": 9})]) as srv:
        r = _openai(srv, max_retries=0).responses.create(model="gpt-5", input="q")
        assert r.usage.input_tokens == 2.5 and r.usage.output_tokens is None and r.usage.total_tokens == 9
        gem = _gemini(srv)
        um = gem.models.generate_content(model="gemini-2.5-flash", contents="q").usage_metadata
        assert um.prompt_token_count is None and um.total_token_count == 9


@pytest.mark.parametrize("status, exc", [(500, InternalServerError), (429, RateLimitError)])
def test_openai_error_status_raises(status, exc):
    with FakeLLMServer([Reply("overloaded", status=status)]) as srv:
        with pytest.raises(exc):
            _openai(srv, max_retries=0).responses.create(model="gpt-5", input="q")
        assert len(srv.requests) == 1


def test_default_retries_end_in_bounded_time():
    # the default client retries twice; the exhausted script keeps failing fast
    with FakeLLMServer([Reply("boom", status=500)]) as srv:
        t0 = time.monotonic()
        with pytest.raises(InternalServerError):
            _openai(srv).responses.create(model="gpt-5", input="q")
        assert len(srv.requests) == 3
        assert time.monotonic() - t0 < 30


def test_gemini_error_status_raises():
    with FakeLLMServer([Reply("boom", status=500), Reply("slow down", status=429)]) as srv:
        client = _gemini(srv)
        with pytest.raises(genai_errors.ServerError):
            client.models.generate_content(model="gemini-2.5-flash", contents="q")
        with pytest.raises(genai_errors.ClientError):
            client.models.generate_content(model="gemini-2.5-flash", contents="q")


def test_exhausted_script_and_unknown_path_answer_errors():
    with FakeLLMServer() as srv:
        with pytest.raises(InternalServerError, match="no scripted reply"):
            _openai(srv, max_retries=0).responses.create(model="gpt-5", input="q")
        import urllib.request
        with pytest.raises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(srv.base_url + "/v1/chat/completions", data=b"{}", timeout=5)
        assert e.value.code == 404


def test_raw_body_and_callable_script():
    seen = []

    def script(req):
        seen.append(req.text)
        return Reply(f"echo {req.text}")

    with FakeLLMServer(script) as srv:
        srv.push(Reply(raw=b"{not json"))
        client = _openai(srv, max_retries=0)
        with pytest.raises(Exception):
            client.responses.create(model="gpt-5", input="first")
        assert client.responses.create(model="gpt-5", input="second").output_text == "echo second"
    assert seen == ["second"] and srv.pending == 0


def test_recorded_requests_hold_no_key():
    with FakeLLMServer(["a", "b"]) as srv:
        _openai(srv, max_retries=0).responses.create(model="gpt-5", input="q")
        gem = _gemini(srv)
        gem.models.generate_content(model="gemini-2.5-flash", contents="q")
        import urllib.request
        srv.push("c")
        urllib.request.urlopen(urllib.request.Request(
            srv.base_url + "/v1beta/models/m:generateContent?key=gm-secret-test&alt=json",
            data=b"{}", headers={"Content-Type": "application/json"}), timeout=5).read()
    for req in srv.requests:
        assert "secret" not in repr((req.path, req.headers))
        assert not {"authorization", "x-goog-api-key"} & set(req.headers)
    assert srv.requests[2].path.endswith("?alt=json")


def test_delay_and_lifetime_are_bounded():
    with FakeLLMServer([Reply("late", delay=0.2)], max_lifetime=1.0) as srv:
        t0 = time.monotonic()
        assert _openai(srv, max_retries=0).responses.create(model="gpt-5", input="q").output_text == "late"
        assert time.monotonic() - t0 >= 0.2
        deadline = time.monotonic() + 10
        while srv.running and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not srv.running


def test_fake_llm_fixture_routes_default_clients(fake_llm):
    fake_llm.push("from openai", "from gemini")
    assert OpenAI(api_key="sk-test", max_retries=0).responses.create(model="gpt-5", input="q").output_text == "from openai"
    gem = genai.Client(api_key="k")
    assert gem.models.generate_content(model="gemini-2.5-flash", contents="q").text == "from gemini"
    assert [r.wire for r in fake_llm.requests] == ["openai", "gemini"]


# --- synthetic dataset -------------------------------------------------------


def _assert_same_uns(a, b, path="uns"):
    import numpy as np
    import pandas as pd

    if isinstance(a, dict):
        # the reader yields keys sorted; only the genome-ordered chromosome map differs from that
        ordered = path != "uns['cnv']['chr_pos']"
        assert isinstance(b, dict) and (list(a) == list(b) if ordered else sorted(a) == sorted(b)), path
        for k in a:
            _assert_same_uns(a[k], b[k], f"{path}[{k!r}]")
    elif isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b, check_dtype=False, obj=path)
    elif isinstance(a, (list, tuple, np.ndarray)):
        assert list(np.asarray(a)) == list(np.asarray(b)), path
    else:
        assert a == b, path


def test_dataset_round_trips_through_h5ad(adata, tmp_path):
    import anndata as ad
    import numpy as np

    path = tmp_path / "d.h5ad"
    adata.write_h5ad(path)
    back = ad.read_h5ad(path)
    _assert_same_uns(adata.uns, back.uns)
    assert (back.X != adata.X).nnz == 0 and back.X.dtype == np.float32
    assert (back.obsm["X_cnv"] != adata.obsm["X_cnv"]).nnz == 0
    for col in adata.obs:
        assert list(back.obs[col]) == list(adata.obs[col]), col
    assert list(back.obs["celltype_subset"].cat.categories) == list(adata.obs["celltype_subset"].cat.categories)
    assert back.var.equals(adata.var)
