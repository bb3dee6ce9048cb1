"""The assistant object: construction, the question entry with both completions, and the structure tree."""

import copy
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import anndata as ad
import matplotlib.pyplot as plt
import pandas as pd
import pytest
from google import genai
from openai import OpenAI, OpenAIError
from support.fake_llm import Reply
from support.guards import HANG_GUARD

import lumora.lumora_main as lm_mod
from lumora import toolhub
from lumora._figure import fig_to_base64_png
from lumora.lumora_main import ROUTER_PROMPT, ROUTER_SCHEMA, LLMResult, lumora
from lumora.lumora_main import assistant as A
from lumora.lumora_main.gateway import ModelReplyError

BAD_DATASET = "❌ ERROR: adata must be a valid path to a H5AD file or AnnData object."
USAGE = {"input_tokens": 1, "output_tokens": 2, "total_tokens": 3}


def spec(flags=(), **fields):
    """A router result: the named flags true (the eight required ones present), fields overriding."""
    result = {
        "kind": "plan",
        "flags": {f: f in flags for f in ROUTER_SCHEMA["properties"]["flags"]["required"]},
        "selected_tool": "plot_umap",
        "confidence": 9,
        "target_analysis": "umap",
        "target_celltype": "none",
        "query_item": "none",
        "plot_type": "umap",
        "plot_type_to_draw": "umap",
        "reference_plot_type": "none",
        "questions": [],
    }
    result["flags"].update(dict.fromkeys(flags, True))
    result.update(fields)
    return result


@pytest.fixture
def lm(adata):
    return lumora("sk-test", "gpt-5", adata)


class _CallLog(list):
    def names(self):
        return [entry[0] for entry in self]


@pytest.fixture
def calls(lm, monkeypatch):
    """Record every display, rendering and explanation call instead of showing anything."""
    log = _CallLog()

    def rec(name, result=None):
        def fn(*args, **kwargs):
            log.append((name, args, kwargs))
            return result(*args) if callable(result) else result

        return fn

    for name in (
        "display",
        "render_velta_info",
        "render_velta_explanation",
        "display_analysis_parameters",
        "show_code_snippet",
        "generate_lumora_report",
    ):
        monkeypatch.setattr(A, name, rec(name))
    monkeypatch.setattr(A, "create_doc_with_style", rec("create_doc_with_style", "DOC"))
    monkeypatch.setattr(A, "creat_download_link", rec("creat_download_link", "<a>link</a>"))
    monkeypatch.setattr(A, "HTML", lambda text: ("HTML", text))
    for name in ("display_table_summaries", "display_plot_img_base64", "show_tree_partial", "save_transaction"):
        setattr(lm, name, rec(name))
    lm.generate_and_display_explanation = rec("explain", ("EXPLANATION", "REPORT", 100))
    lm.explain_in_general_sense = rec("general", LLMResult("GENERAL", {"total_tokens": 5}))
    return log


def route(lm, router_result):
    lm._json_enforced_call = lambda *a, **k: LLMResult(copy.deepcopy(router_result), dict(USAGE))


def tx(query, celltype="none", image=True, **extra):
    record = {
        "query": query,
        "router_res": spec(target_celltype=celltype),
        "plot_func": "plot_umap",
        "plot_params": {"p": query},
        "plot_result": {"data": query},
        "plot_code": "code " + query,
    }
    if image:
        record["plot_result"]["img_base64"] = "IMG " + query
    record.update(extra)
    return record


# ---------------------------------------------------------------------------
# Construction and configuration
# ---------------------------------------------------------------------------


def test_construction_on_an_object_makes_names_text_and_unique(adata):
    adata.obs.index = pd.RangeIndex(adata.n_obs) % 7  # integers with duplicates
    a = lumora("sk-test", "gpt-5", adata)
    assert a.adata is adata and a.file_h5ad == "lumora_processed_anndata.h5ad"
    assert adata.obs_names.is_unique and all(isinstance(n, str) for n in adata.obs_names)
    assert isinstance(a.client, OpenAI) and a.model_name == "gpt-5" and a.api_key == "sk-test"
    assert a.data_context.startswith("\n\n[DATA CONTEXT]\n")
    assert a.Tool_funcs is toolhub.TOOL_FUNCS and a.Tool_config_map is toolhub.TOOL_CONFIG_MAP
    assert list(a.Tool_defaults) == list(toolhub.TOOL_FUNCS)
    assert (a.max_retries, a.rem_router, a.last_tx, len(a.t_hist), a.t_hist.max_buf_len) == (1, True, None, 0, 40)
    other = lumora("sk-test", "gpt-5", adata)
    assert other.Tool_funcs is a.Tool_funcs and other.Tool_defaults is not a.Tool_defaults


def test_construction_from_a_path_and_refused_datasets(adata, tmp_path, capsys):
    path = tmp_path / "d.h5ad"
    adata.write_h5ad(path)
    a = lumora("sk-test", "gpt-5", str(path))
    assert a.file_h5ad == str(path) and a.adata.n_obs == adata.n_obs

    for refused in (None, pathlib.Path(path)):
        b = lumora("sk-test", "gpt-5", refused)
        assert capsys.readouterr().out == BAD_DATASET + "\n"
        assert not hasattr(b, "client") and not hasattr(b, "data_context")
        assert len(b.t_hist) == 0 and b.t_hist.max_buf_len == 40 and b.last_tx is None


@pytest.mark.parametrize(
    "model, client_type",
    [
        ("gemini-2.5-flash", genai.Client),
        ("Gemini-2.5-flash", OpenAI),
        ("gpt-5", OpenAI),
    ],
)
def test_provider_client_follows_the_model_name(adata, model, client_type):
    assert isinstance(lumora("sk-test", model, adata).client, client_type)


def test_refused_reconfiguration_changes_nothing(lm, capsys):
    before = dict(vars(lm))
    assert lm.set_api_key("new-key") is None
    assert capsys.readouterr().out == BAD_DATASET + "\n"
    assert vars(lm) == before  # key, model name and client still agree


def test_failed_read_changes_nothing(lm, tmp_path):
    before = dict(vars(lm))
    with pytest.raises(FileNotFoundError):
        lm.set_api_key("new-key", "gemini-2.5-flash", str(tmp_path / "missing.h5ad"))
    assert vars(lm) == before


def test_reconfiguration_keeps_history_and_falls_back_to_registries(adata):
    a = lumora("sk-test", "gpt-5", adata, {}, None, {}, 2.7, False)
    assert a.Tool_funcs == {} and a.Tool_defaults == {} and a.max_retries == 2 and a.rem_router is False
    a.t_hist.add({"query": "kept"}, False)
    a.set_api_key("k2", "gemini-2.5-flash", adata)
    assert isinstance(a.client, genai.Client) and a.Tool_funcs is toolhub.TOOL_FUNCS
    assert a.t_hist.buf == [{"query": "kept"}] and a.max_retries == 1


class _SubDict(dict):
    pass


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"tool_funcs": _SubDict()}, "tool_funcs"),
        ({"tool_defaults": []}, "tool_defaults"),
        ({"tool_config_map": "x"}, "tool_config_map"),
        ({"max_retries": "2"}, "max_retries"),
        ({"max_retries": None}, "max_retries"),
    ],
)
def test_refused_arguments(adata, kwargs, name):
    with pytest.raises(TypeError, match=name):
        lumora("sk-test", "gpt-5", adata, **kwargs)


def test_write_h5ad_keeps_the_transaction_store(lm, tmp_path):
    lm.adata.uns["lumora_tx"] = {"q": {"query": "q"}}
    lm.write_h5ad(str(tmp_path / "out.h5ad"))
    assert ad.read_h5ad(tmp_path / "out.h5ad").uns["lumora_tx"]["q"]["query"] == "q"
    for bad in (None, tmp_path / "p.h5ad"):
        with pytest.raises(TypeError, match="file_name") as info:
            lm.write_h5ad(bad)
    # a path object is refused with the remedy, and nothing is written
    assert "give the path as text: str(path), here " in str(info.value) and not (tmp_path / "p.h5ad").exists()


_WRITE_AS_A_USER = """
import json, os, sys
import anndata, numpy as np
from lumora.lumora_main import lumora

root = sys.argv[1]
bot = lumora.__new__(lumora)
bot.adata = anndata.AnnData(np.ones((3, 2), dtype=np.float32))
seen = {}

def outcome(name):
    path = os.path.join(root, name)
    try:
        bot.write_h5ad(path)
    except OSError as exc:
        return [type(exc).__name__, exc.filename == path]
    return "written"

read_only = os.path.join(root, "read-only.h5ad")
anndata.AnnData(np.zeros((1, 1), dtype=np.float32)).write(read_only)
os.chmod(read_only, 0o444)
os.mkdir(os.path.join(root, "locked"))
anndata.AnnData(np.zeros((1, 1), dtype=np.float32)).write(os.path.join(root, "locked", "mine.h5ad"))
os.chmod(os.path.join(root, "locked"), 0o555)

seen["read-only file"] = outcome("read-only.h5ad")
seen["kept"] = anndata.read_h5ad(read_only).shape == (1, 1)
seen["new file in a read-only folder"] = outcome("locked/new.h5ad")
seen["writable file in a read-only folder"] = outcome("locked/mine.h5ad")
seen["rewritten"] = anndata.read_h5ad(os.path.join(root, "locked", "mine.h5ad")).shape == (3, 2)
seen["no folder"] = outcome("missing/new.h5ad")
seen["left behind"] = sorted(n for d in (root, os.path.join(root, "locked")) for n in os.listdir(d) if n.startswith("."))
print(json.dumps(seen))
"""


def test_write_h5ad_refuses_what_a_plain_write_would_naming_the_target():
    """As a user without the administrator's rights over files: run under an ordinary account when root."""
    as_user = []
    if os.geteuid() == 0:
        if shutil.which("setpriv") is None:
            pytest.skip("running as root without setpriv to run as an ordinary account")
        as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        # an interpreter kept under root's home (as pyenv keeps one with its shared library) cannot start there
        if subprocess.run([*as_user, sys.executable, "-c", "import lumora"], capture_output=True).returncode != 0:
            pytest.skip("this interpreter or lumora cannot be started by an ordinary account")
    root = tempfile.mkdtemp()
    os.chmod(root, 0o777)
    try:
        done = subprocess.run(
            [*as_user, sys.executable, "-c", _WRITE_AS_A_USER, root],
            capture_output=True,
            text=True,
            timeout=HANG_GUARD,
            env={**os.environ, "HOME": root, "MPLCONFIGDIR": root, "NUMBA_CACHE_DIR": root},
        )
        assert done.returncode == 0, done.stderr
        seen = json.loads(done.stdout.strip().splitlines()[-1])
    finally:
        for folder, _, _ in os.walk(root):
            os.chmod(folder, 0o777)
        shutil.rmtree(root)
    assert seen == {
        "read-only file": ["PermissionError", True],
        "kept": True,
        "new file in a read-only folder": ["PermissionError", True],
        "writable file in a read-only folder": "written",
        "rewritten": True,
        "no folder": ["FileNotFoundError", True],
        "left behind": [],
    }


# ---------------------------------------------------------------------------
# Routing, short-cuts and the request tail
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "router_result, path",
    [
        (spec(["tree", "info", "save", "reportgen"], info_answer="x"), "tree"),
        (spec(["info", "plot"], info_answer=""), "info"),
        (spec(["info", "plot"]), "initial"),
        (spec(["plot"]), "initial"),
        (spec(["plot", "recurrent_query"]), "reuse"),
        (spec(["plot"], selected_tool="none", target_celltype="T cell"), "reuse"),
        (spec(["plot"], selected_tool="none", plot_type_to_draw="none", target_analysis="none"), "reuse"),
    ],
)
def test_branch_of_ask(lm, calls, capsys, router_result, path):
    route(lm, router_result)
    lm.t_hist.add(tx("old"), False)
    flows = []
    lm.processing_initial_request = lambda *a, **k: flows.append("initial") or {"error": True, "error_message": "m"}
    lm.processing_recurrent_request = lambda *a, **k: flows.append("reuse") or {"error": True, "error_message": "m"}
    validity = []
    lm.check_router_res_validity = lambda r: validity.append(r) or True

    assert lm.ask("q") is None
    out = capsys.readouterr().out
    taken = flows or [n for n in calls.names() if n in ("show_tree_partial", "render_velta_info")]
    assert taken == [{"tree": "show_tree_partial", "info": "render_velta_info"}.get(path, path)]
    if path == "tree":
        assert calls[0][1] == (lm.last_tx,)
    if path == "info":
        assert calls[0][1:] == (("",), {"lang": "en"})
    if router_result["flags"]["recurrent_query"]:
        assert validity == []
    assert lm.last_tx == router_result
    assert out.startswith("✅ Analyzing query .. done (") and "Processing time" not in out
    assert "save_transaction" not in calls.names() and len(lm.t_hist) == 1


def test_tail_echo_warning_and_returned_copy(lm, calls, capsys):
    router_result = spec([], selected_tool="none", user_warning="No such cell type")
    route(lm, router_result)
    lm.t_hist.add(tx("old"), False)

    res = lm.ask("밀도는?")  # no output flag: straight to the tail
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("✅ Analyzing query .. done (") and out[0].endswith(", 3)")
    assert out[1] == "⁉️ WARNING: No such cell type"
    assert out[-1].startswith("Processing time: ") and out[-1].endswith(" ")
    assert res == {"query": "밀도는?"} and calls.names() == []

    lm.rem_router = False
    res = lm.ask("again", auto_render=False, verbose=True)
    shown = [c[1][0] for c in calls if c[0] == "display"]
    assert shown == [
        router_result["flags"],
        "query_item: none",
        "target_analysis: umap",
        "target_celltype: none",
        "plot_type_to_draw: umap",
        "reference_plot_type: none",
        "selected_tool: none",
        "tree_target: not_specified",
    ]
    assert res == {"query": "again", "router_res": router_result}
    res["router_res"]["flags"]["plot"] = "changed"
    assert lm.last_tx == router_result


def test_tail_saves_before_reporting(lm, calls):
    route(lm, spec(["plot", "recurrent_query", "reportgen", "save"]))
    lm.t_hist.add(tx("old"), False)
    lm.processing_recurrent_request = _reuse_flow(0)
    res = lm.ask("q")
    assert calls.names() == ["save_transaction", "generate_lumora_report"]
    assert calls[0][2] == {"verbose": False, "selected_tx_id": 0} and calls[1][1] == (lm.adata,)
    assert res["query"] == "old"


def test_routing_errors_reach_the_caller(lm, capsys):
    def failing(*a, **k):
        raise RuntimeError("no schema-valid JSON")

    lm._json_enforced_call = failing
    with pytest.raises(RuntimeError):
        lm.ask("q")
    assert capsys.readouterr().out == "✅ Analyzing query .. "
    for bad in (None, 5):
        with pytest.raises(TypeError, match="user_query"):
            lm.ask(bad)
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# Completing an initial request
# ---------------------------------------------------------------------------


def _initial_flow(**record_keys):
    def flow(router_spec, record, total_usage=0, verbose=False):
        record.update(copy.deepcopy(record_keys))
        return {"error": False, "res": record, "total_usage": total_usage + 10}

    return flow


def test_initial_request_renders_explains_and_enters_history(lm, calls, capsys):
    route(lm, spec(["plot", "table_summary", "explain_data", "args", "code"]))
    lm.processing_initial_request = _initial_flow(**{k: v for k, v in tx("x").items() if k != "router_res"})
    res = lm.ask("show it")
    assert calls.names() == [
        "display_table_summaries",
        "display_plot_img_base64",
        "display_analysis_parameters",
        "show_code_snippet",
        "explain",
    ]
    assert calls[4][1] == ("show it", "plot_umap", {"p": "x"}, {"data": "x", "img_base64": "IMG x"}, 13)
    assert (res["explanation"], res["report"], res["total_usage"]) == ("EXPLANATION", "REPORT", 100)
    assert lm.t_hist.buf[0]["explanation"] == "EXPLANATION" and lm.t_hist.buf[0] is not res
    assert "router_res" not in res and "router_res" in lm.t_hist.buf[0]


def test_initial_request_without_image_places_the_code(lm, calls, capsys):
    # args and code flags left out entirely: the schema allows it
    router_result = spec(["plot", "explain_data"])
    del router_result["flags"]["specific_pathway"]
    route(lm, router_result)
    record = tx("x", image=False)
    record.pop("router_res")
    lm.processing_initial_request = _initial_flow(**record)
    res = lm.ask("q")
    assert "⚠️ WARNING: Image not available.\n" in capsys.readouterr().out
    assert calls.names() == ["show_code_snippet", "explain"]
    assert res["explanation"] == "EXPLANATION" and len(lm.t_hist) == 1


@pytest.mark.parametrize(
    "flags, plot_result, expected_calls, in_history",
    [
        (["plot", "code"], {"data": 1}, ["show_code_snippet", "show_code_snippet"], False),
        (["table_summary", "explain_data", "explain_general"], {"img_base64": "I"}, ["display_table_summaries"], True),
        (["plot", "explain_data"], "text", ["show_code_snippet"], False),
        (["plot", "explain_data"], None, ["show_code_snippet"], False),
    ],
)
def test_initial_request_flag_table(lm, calls, capsys, flags, plot_result, expected_calls, in_history):
    route(lm, spec(flags))
    lm.processing_initial_request = _initial_flow(
        plot_func="plot_umap", plot_params={}, plot_result=plot_result, plot_code="CODE"
    )
    lm.ask("q")
    assert calls.names() == expected_calls  # no explanation and no general answer in any of these
    assert ("⚠️ WARNING: Image not available." in capsys.readouterr().out) == ("plot" in flags)
    assert len(lm.t_hist) == int(in_history)


def test_initial_request_flow_error_ends_quietly(lm, calls, capsys):
    route(lm, spec(["plot"]))
    lm.processing_initial_request = lambda *a, **k: {"error": True, "error_message": "boom in plot_umap"}
    assert lm.ask("q") is None
    out = capsys.readouterr().out.splitlines()
    assert out[1:] == ["⚠️ WARNING: boom in plot_umap"] and len(lm.t_hist) == 0


def test_general_answer_is_shown_not_stored(lm, calls, capsys):
    route(lm, spec(["explain_general"]))
    lm.processing_initial_request = _initial_flow()
    res = lm.ask("What are T cells?")
    assert calls.names() == [
        "general",
        "render_velta_explanation",
        "create_doc_with_style",
        "creat_download_link",
        "display",
    ]
    assert calls[2][1] == ("GENERAL", None, "What are T cells?")
    assert calls[3][1] == ("DOC", "What are T cells?.docx")
    assert calls[4][1] == (("HTML", "<a>link</a>"),)
    assert res == {"query": "What are T cells?"} and len(lm.t_hist) == 0


def test_explanation_of_none_stores_nothing(lm, calls):
    route(lm, spec(["plot", "explain_data"]))
    record = tx("x")
    record.pop("router_res")
    lm.processing_initial_request = _initial_flow(**record)
    lm.generate_and_display_explanation = lambda *a, **k: (None, None, 7)
    res = lm.ask("q")
    assert "explanation" not in res and "total_usage" not in res and len(lm.t_hist) == 1


# ---------------------------------------------------------------------------
# Completing a reuse request
# ---------------------------------------------------------------------------


def _reuse_flow(selected_tx_id, user_req=None, fresh=None, error=None):
    req = {
        "rerun_with_changes": False,
        "render_plot": False,
        "render_table": False,
        "render_code": False,
        "render_args": False,
        "explain": False,
        "explain_more_detail": False,
        "save": False,
    }
    req = {} if user_req is False else {**req, **(user_req or {})}

    def flow(router_spec, record, total_usage=0, verbose=False, select_tx_only=False):
        if error:
            raise error
        record.update(copy.deepcopy(fresh or {}))
        return {
            "error": False,
            "res": record,
            "total_usage": total_usage + 4,
            "selected_tx_id": selected_tx_id,
            "user_req": req,
        }

    return flow


@pytest.fixture
def three(lm):
    for q in ("oldest", "middle", "newest"):
        lm.t_hist.add(tx(q, celltype="T cell", explanation="old " + q), False)
    return lm


def test_reuse_moves_the_chosen_entry_to_the_front(three, calls):
    lm = three
    chosen = lm.t_hist.buf[2]
    route(lm, spec(["plot", "explain_data", "recurrent_query"], target_celltype="T cell"))
    lm.processing_recurrent_request = _reuse_flow(2, {"render_plot": True, "render_code": True, "explain": True})
    res = lm.ask("explain that again")
    assert calls.names() == ["display_plot_img_base64", "show_code_snippet", "explain"]
    assert calls[2][1] == ("explain that again", "plot_umap", {"p": "oldest"}, chosen["plot_result"], 7)
    assert [e["query"] for e in lm.t_hist.buf] == ["oldest", "newest", "middle"]
    new = lm.t_hist.buf[0]
    assert new is not chosen and new["explanation"] == "EXPLANATION" and new["report"] == "REPORT"
    assert new["router_res"] == chosen["router_res"]  # still says what computed the entry
    assert res["query"] == "oldest" and res["explanation"] == "EXPLANATION"


def test_reuse_of_a_fresh_rerun_keeps_the_fresh_result(three, calls):
    lm = three
    fresh = {
        "plot_func": "plot_umap",
        "plot_params": {"p": "new"},
        "plot_result": {"img_base64": "NEW"},
        "plot_code": "new code",
    }
    route(lm, spec(["plot", "recurrent_query"]))
    lm.processing_recurrent_request = _reuse_flow(1, {"explain_more_detail": True, "explain": "unread"}, fresh=fresh)
    res = lm.ask("now with more genes")
    assert calls[0][1][3] == {"img_base64": "NEW"}
    assert (res["query"], res["plot_result"], res["explanation"]) == ("middle", {"img_base64": "NEW"}, "EXPLANATION")
    assert [e["query"] for e in lm.t_hist.buf] == ["middle", "newest", "oldest"]


def test_reuse_failed_explanation_keeps_the_old_one(three, calls):
    lm = three
    route(lm, spec(["explain_data", "recurrent_query"]))
    lm.processing_recurrent_request = _reuse_flow(0, {"explain": True})
    lm.generate_and_display_explanation = lambda *a, **k: (None, None, 0)
    res = lm.ask("explain")
    assert res["explanation"] == "old newest" and lm.t_hist.buf[0]["explanation"] == "old newest"


@pytest.mark.parametrize(
    "router_celltype, flow, printed",
    [
        ("B cell", _reuse_flow(0, {"render_plot": True}), "⚠️ WARNING: No previous tx exists for the celltypes, B cell"),
        ("none", _reuse_flow(3, {"render_plot": True}), None),
        ("none", _reuse_flow(0, user_req=False), None),
        (
            "none",
            _reuse_flow(0, error=RuntimeError("model")),
            "❌ ERROR: Failed to produce valid response. Please try again.",
        ),
    ],
)
def test_reuse_early_ends(three, calls, capsys, router_celltype, flow, printed):
    lm = three
    before = list(lm.t_hist.buf)
    route(lm, spec(["plot", "recurrent_query"], target_celltype=router_celltype))
    lm.processing_recurrent_request = flow
    assert lm.ask("q") is None
    out = capsys.readouterr().out.splitlines()
    assert out[1:] == ([printed] if printed else [])
    assert lm.t_hist.buf == before and calls.names() == []


def test_reuse_with_an_empty_history(lm, calls, capsys):
    route(lm, spec(["plot", "recurrent_query"]))
    lm.processing_recurrent_request = lambda *a, **k: pytest.fail("the flow must not run")
    assert lm.ask("q") is None
    assert capsys.readouterr().out.splitlines()[1:] == ["⚠️ WARNING: No transaction history found."]


def test_reuse_of_an_entry_without_result(lm, calls, capsys):
    lm.t_hist.add({"query": "bare", "router_res": spec()}, False)
    route(lm, spec(["plot", "recurrent_query"]))
    lm.processing_recurrent_request = _reuse_flow(0, {"render_plot": True})
    assert lm.ask("q") is None
    assert capsys.readouterr().out.splitlines()[1:] == ["❌ ERROR: plot_result not found in res_to_save"]
    assert [e["query"] for e in lm.t_hist.buf] == ["bare"]


# ---------------------------------------------------------------------------
# Faults met in whole conversations
# ---------------------------------------------------------------------------


def test_router_call_passes_the_assistants_retries(lm, calls):
    seen = []
    lm.max_retries = 4
    lm._json_enforced_call = lambda *a, **k: seen.append(k) or LLMResult(spec(["tree"]), dict(USAGE))
    lm.ask("q")
    assert seen[0]["max_retries"] == 4 and seen[0]["schema"] is ROUTER_SCHEMA


@pytest.mark.parametrize("value", [-1, -3.7])
def test_negative_retries_are_refused(adata, value):
    with pytest.raises(ValueError, match="max_retries"):
        lumora("sk-test", "gpt-5", adata, max_retries=value)
    a = lumora("sk-test", "gpt-5", adata, max_retries=0)
    with pytest.raises(ValueError, match="max_retries"):
        a.set_api_key("sk-test", "gpt-5", adata, max_retries=value)
    assert a.max_retries == 0


def test_refused_configuration_leaves_the_callers_dataset_alone(adata, monkeypatch):
    adata.obs.index = pd.RangeIndex(adata.n_obs) % 7  # integers with duplicates: would be renamed
    before = adata.obs.index.copy()
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    with pytest.raises(OpenAIError, match="api_key"):  # the provider client refuses a missing key
        lumora(None, "gpt-5", adata)
    assert adata.obs.index.equals(before) and adata.obs.index.dtype == before.dtype


def test_history_entries_share_nothing_with_the_defaults_or_the_answer(adata, fake_llm, capsys):
    fake_llm.push(
        Reply(json.dumps(spec(["plot"], target_analysis="population"))),
        Reply(json.dumps({"color": "red"})),
        Reply(json.dumps(spec(["plot"], target_analysis="population"))),
        Reply(json.dumps({})),
    )
    defaults = {"plot_umap": {"items_to_plot": ["celltype_major"], "style": {"edge": {"width": 1}}, "show": True}}
    lm = lumora(
        "sk-test",
        "gpt-5",
        adata,
        tool_funcs={"plot_umap": population_bars_styled},
        tool_defaults=copy.deepcopy(defaults),
        tool_config_map={},
    )
    first = lm.ask("bars")
    entry = lm.t_hist.buf[0]
    entry["plot_params"]["items_to_plot"].append("sample")
    entry["plot_params"]["style"]["edge"]["width"] = 9
    first["plot_params"]["style"]["edge"]["width"] = 7
    assert lm.Tool_defaults == defaults
    second = lm.ask("bars again")
    assert second["plot_params"]["items_to_plot"] == ["celltype_major"]
    assert second["plot_params"]["style"] == {"edge": {"width": 1}}


def population_bars_styled(adata, items_to_plot=("celltype_major",), color="steelblue", style=None, show=True):
    return population_bars(adata, items_to_plot, color, show)


@pytest.mark.parametrize("flags", [["save", "plot"], ["save", "table_summary"], ["save", "explain_general"]])
def test_saving_a_request_that_kept_nothing_stores_nothing(lm, calls, capsys, flags):
    lm.t_hist.add(tx("older, unrelated"), False)
    route(lm, spec(flags))
    lm.processing_initial_request = _initial_flow(
        plot_func="plot_umap", plot_params={}, plot_result={"data": "table only"}, plot_code="CODE"
    )
    res = lm.ask("count the cells and save it")
    assert "save_transaction" not in calls.names() and "explain" not in calls.names()
    out = capsys.readouterr().out
    assert "ℹ️ INFO: Nothing to save: this request produced no result to keep.\n" in out
    assert res["query"] == "count the cells and save it" and len(lm.t_hist) == 1


def test_saving_keeps_what_this_request_produced(lm, calls):
    lm.t_hist.add(tx("older"), False)
    route(lm, spec(["save", "plot"]))
    record = tx("new")
    record.pop("router_res")
    lm.processing_initial_request = _initial_flow(**record)

    def save(router_result, record, verbose=False, selected_tx_id=None):
        assert selected_tx_id == 0 and lm.t_hist.buf[0]["query"] == "new"
        lm.t_hist.buf[0]["explanation"] = "added while saving"

    lm.save_transaction = save
    res = lm.ask("new")
    assert res["explanation"] == "added while saving" and "router_res" not in res


def _failing_explanations(lm, monkeypatch):
    """The real explanation steps over a model that answers 429 after its retries."""

    def rate_limited(*a, **k):
        raise RuntimeError("Error code: 429 - rate limit")

    lm.ask_inner = rate_limited
    for name in ("display", "render_velta_explanation", "display_analysis_parameters", "show_code_snippet"):
        monkeypatch.setattr(A, name, lambda *a, **k: None)
    lm.display_plot_img_base64 = lambda *a: None


FAILED_EXPLANATION = (
    "✅ Generating an explanation .. failed\n"
    "⚠️ WARNING: The explanation could not be generated (RuntimeError: Error code: 429 - rate limit).\n"
)


def test_failed_explanation_keeps_the_computed_answer(lm, monkeypatch, capsys):
    _failing_explanations(lm, monkeypatch)
    route(lm, spec(["plot", "explain_data"]))
    record = tx("x")
    record.pop("router_res")
    lm.processing_initial_request = _initial_flow(**record)
    res = lm.ask("show and explain")
    out = capsys.readouterr().out
    assert FAILED_EXPLANATION in out and out.rstrip("\n").splitlines()[-1].startswith("Processing time: ")
    assert res["plot_result"] == record["plot_result"] and "explanation" not in res
    assert len(lm.t_hist) == 1 and lm.t_hist.buf[0]["plot_result"] == record["plot_result"]


def test_failed_explanation_in_the_reuse_flow_keeps_the_entry(three, monkeypatch, capsys):
    lm = three
    _failing_explanations(lm, monkeypatch)
    route(lm, spec(["explain_data", "recurrent_query"], target_celltype="T cell"))
    lm.processing_recurrent_request = _reuse_flow(1, {"explain": True})
    res = lm.ask("explain the middle one again")
    assert FAILED_EXPLANATION in capsys.readouterr().out
    assert res["query"] == "middle" and res["explanation"] == "old middle"
    assert [e["query"] for e in lm.t_hist.buf] == ["middle", "newest", "oldest"]


def test_failed_general_answer_is_one_line(lm, monkeypatch, capsys):
    _failing_explanations(lm, monkeypatch)
    route(lm, spec(["explain_general"], selected_tool="none"))
    assert lm.ask("What are T cells?") == {"query": "What are T cells?"}
    assert (
        "✅ Generating an explanation .. failed\n⚠️ WARNING: The answer could not be generated "
        "(RuntimeError: Error code: 429 - rate limit).\n"
    ) in capsys.readouterr().out


@pytest.mark.parametrize("history", [0, 1])
def test_general_question_flagged_to_explain_data_is_answered(lm, calls, capsys, history):
    if history:
        lm.t_hist.add(tx("an old figure"), False)
    route(
        lm,
        spec(
            ["explain_general", "explain_data"], selected_tool="none", target_analysis="none", plot_type_to_draw="none"
        ),
    )
    lm.processing_recurrent_request = lambda *a, **k: pytest.fail("an earlier result must not be explained")
    res = lm.ask("What do exhausted T cells express?")
    assert calls.names()[:2] == ["general", "render_velta_explanation"] and "explain" not in calls.names()
    assert res == {"query": "What do exhausted T cells express?"}


def test_unreadable_router_reply_is_one_line_and_changes_nothing(lm, calls, capsys):
    lm.t_hist.add(tx("kept"), False)
    before = copy.deepcopy(lm.t_hist.buf)

    def unreadable(*a, **k):
        raise ModelReplyError("Failed to produce schema-valid JSON after retries. Last error: ...")

    lm._json_enforced_call = unreadable
    assert lm.ask("q") is None
    assert capsys.readouterr() == (
        "✅ Analyzing query .. failed\n"
        "❌ ERROR: The model's reply could not be read, so the question was not routed. Please try again.\n",
        "",
    )
    assert lm.t_hist.buf == before and lm.last_tx is None


def test_unreadable_reply_in_the_reuse_flow_is_one_line(three, calls, capsys):
    lm = three
    before = copy.deepcopy(lm.t_hist.buf)
    route(lm, spec(["plot", "recurrent_query"]))
    lm.processing_recurrent_request = _reuse_flow(0, error=ModelReplyError("no JSON"))
    assert lm.ask("same again but bigger") is None
    assert capsys.readouterr().out.splitlines()[1:] == [
        "❌ ERROR: The model's reply could not be read, so no earlier result was reused. Please try again."
    ]
    assert lm.t_hist.buf == before


# ---------------------------------------------------------------------------
# Structure tree
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "target, present, printed",
    [
        ("not_specified", (), ["TREE adata"]),
        (None, (), []),
        ("deg", ("DEG_vs_ref",), ["DEG_vs_ref:", "TREE DEG_vs_ref"]),
        ("deg", (), []),
        ("go", ("GSA_up", "GSA_vs_ref_up", "GSEA"), ["GSA_up:", "TREE GSA_up", "GSA_vs_ref_up:", "TREE GSA_vs_ref_up"]),
        ("gsea", ("GSEA", "GSEA_vs_ref"), ["GSEA:", "TREE GSEA"]),
        ("cci", ("CCI", "CCI_sample"), ["CCI:", "TREE CCI", "CCI_sample:", "TREE CCI_sample"]),
        ("DEG", ("DEG",), []),
        ("umap", ("DEG",), []),
    ],
)
def test_show_tree_partial(lm, monkeypatch, capsys, target, present, printed):
    for key in [
        k
        for k in lm.adata.uns
        if k in ("DEG", "DEG_vs_ref", "GSA_up", "GSA_vs_ref_up", "GSEA", "GSEA_vs_ref", "CCI", "CCI_sample")
    ]:
        del lm.adata.uns[key]
    for key in present:
        lm.adata.uns[key] = {"name": key}
    monkeypatch.setattr(A, "show_tree", lambda obj: "TREE " + (obj["name"] if isinstance(obj, dict) else "adata"))
    assert lm.show_tree_partial({"tree_target": target}) is None
    assert capsys.readouterr().out.splitlines() == printed


def test_show_tree_partial_without_a_target_shows_the_dataset(lm, monkeypatch, capsys):
    monkeypatch.setattr(A, "show_tree", lambda obj: "TREE")
    lm.show_tree_partial({})
    assert capsys.readouterr().out == "TREE\n"


# ---------------------------------------------------------------------------
# Module namespace and class shape
# ---------------------------------------------------------------------------


def test_module_namespace_and_class_shape():
    methods = [k for k, v in vars(lumora).items() if callable(v)]
    assert methods[:3] == ["__init__", "set_api_key", "write_h5ad"] and methods[-2:] == ["show_tree_partial", "ask"]
    assert len(methods) == 31 and lumora.__bases__ == (object,) and lumora.__doc__ is None
    assert lumora.traceback is lm_mod.traceback
    assert lm_mod.display_base64_auto.__module__ == "lumora.lumora_main.results"
    assert not hasattr(lm_mod, "plot_sankey") and "plot_sankey" in lm_mod.TOOL_FUNCS
    assert lm_mod.ROUTER_PROMPT.startswith("\n") and not lm_mod.PATHWAY_RESOLVER_PROMPT_MIN.startswith("\n")
    result = LLMResult("c", {"total_tokens": 1})
    assert (result.raw, result.provider, result.model) == (None, "", "")
    with pytest.raises(TypeError):
        LLMResult("c")
    functions = [
        "find_tumor_origin_celltype",
        "get_data_description_str",
        "get_data_context",
        "_asdict_safe",
        "_deep_merge",
        "_coerce_tool_configs",
        "_materialize_tool_args",
        "_detect_output_language",
        "_filter_kwargs_for_fn",
        "_drop_nones",
        "_extract_json_object",
        "show_code_snippet",
        "_ensure_required_defaults",
        "_detect_base64_type",
        "display_base64_auto",
        "generate_lumora_report",
        "_check_any_valid",
        "_get_any",
        "_to_iso",
        "_shorten",
        "summarize_transactions",
        "format_tx_summaries_for_llm",
        "schema_dict_to_prompt_text",
        "_drop_nones_keep_required",
        "_safe_int",
        "_normalize_user_request",
        "_get_tx_by_id",
        "_default_user_request_for_reuse",
        "_build_patch_payload",
        "pick_keys",
        "to_h5_safe",
    ]
    assert len(functions) == 31 and all(callable(getattr(lm_mod, f)) for f in functions)
    for name in (
        "FUNC_ARGS_FETCH_PROMPT",
        "EXPLAIN_RESULT_PROMPT",
        "EXPLAIN_GENERAL_PROMPT",
        "PATHWAY_RESOLVER_SCHEMA_MIN",
        "EXTRA_CONTEXT_FOR_TARGET_GENES",
        "PREV_TX_SELECTION_SCHEMA_DICT",
        "PREV_TX_SELECTION_PROMPT",
        "PATCH_SCHEMA",
        "PATCH_PROMPT",
        "jsonschema_validate",
        "JSONSchemaValidationError",
        "transaction_history",
        "show_tree",
        "build_tool_defaults_v3",
    ):
        assert hasattr(lm_mod, name), name


# ---------------------------------------------------------------------------
# End to end through the real OpenAI client
# ---------------------------------------------------------------------------


def population_bars(adata, items_to_plot=("celltype_major",), color="steelblue", show=True):
    """A small test tool: counts of the first item's labels as a bar chart and a table."""
    counts = adata.obs[items_to_plot[0]].value_counts()
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.bar(range(len(counts)), counts.to_numpy(), color=color)
    return {
        "img_base64": fig_to_base64_png(fig),
        "images": None,
        "table_summaries": counts.to_frame(),
        "data": "population counts",
        "warnings": [],
        "extra": "dropped",
    }


def test_end_to_end_with_the_real_client(adata, fake_llm, capsys):
    router_answer = spec(["plot", "explain_data"], target_analysis="population", plot_type_to_draw="umap")
    fake_llm.push(
        Reply(
            "```json\n" + json.dumps(router_answer) + "\n```",
            usage={"input_tokens": 50, "output_tokens": 5, "total_tokens": 55},
        ),
        Reply(json.dumps({"items_to_plot": ["condition"]})),
        Reply("These bars count cells per condition."),
    )
    lm = lumora(
        "sk-e2e-secret", "gpt-5", adata, tool_funcs={"plot_umap": population_bars}, tool_config_map={}, rem_router=True
    )
    res = lm.ask("Show how many cells each condition has and explain it")

    assert res["plot_func"] == "plot_umap"
    assert res["plot_params"] == {"items_to_plot": ["condition"], "color": "steelblue", "show": True}
    assert set(res["plot_result"]) <= {
        "data",
        "img_base64",
        "table_summaries",
        "images",
        "html_base64",
        "warning_message",
    }
    assert res["plot_result"]["data"] == "population counts"
    assert res["plot_code"] == (
        "from lumora.toolhub import plot_umap, UMAPEmbedConfig, UMAPPlotConfig\n\n"
        "result = plot_umap(\n    adata_t,\n"
        "    items_to_plot=['condition'],\n    color='steelblue',\n    show=True,\n)\n"
    )
    assert res["explanation"] == "These bars count cells per condition."
    assert "router_res" not in res
    assert len(lm.t_hist) == 1 and lm.t_hist.buf[0] is not res and lm.t_hist.buf[0]["router_res"] == router_answer

    router_req, planner_req, explain_req = fake_llm.requests
    assert len(fake_llm.requests) == 3
    assert all(r.wire == "openai" for r in fake_llm.requests)
    text = router_req.texts[0]
    assert text.startswith((ROUTER_PROMPT + "\n\n=== OUTPUT CONTRACT (VERY IMPORTANT) ===").lstrip())
    assert json.dumps(ROUTER_SCHEMA, ensure_ascii=False) in text
    assert "[DATA CONTEXT]\n[DATA CONTEXT]\nAn AnnData (obtained from single-cell RNA-seq data) is given: " in text
    assert text.endswith("[USER]\nShow how many cells each condition has and explain it")
    assert json.dumps(toolhub.FUNC_ARGS_SCHEMA_REGISTRY["plot_umap"], ensure_ascii=False) in planner_req.texts[0]
    assert explain_req.images == ["data:image/png;base64," + lm.t_hist.buf[0]["plot_result"]["img_base64"]]
    out = capsys.readouterr()
    assert "sk-e2e-secret" not in out.out + out.err
    assert out.out.splitlines()[0].startswith("✅ Analyzing query .. done (") and ", 55)" in out.out
    assert out.out.rstrip("\n").splitlines()[-1].startswith("Processing time: ")
