"""The same call gives the same answer: twice in one process, after any other answer, and from the
answer's own code in a fresh Python process on the saved dataset."""

import base64
import io
import os
import pickle
import random
import subprocess
import sys
import textwrap
from pathlib import Path

import matplotlib as mpl
import numpy as np
import pandas as pd
import pytest
from PIL import Image
from support.fake_llm import Reply
from support.guards import HANG_GUARD
from test_scenarios import notebook, routed  # noqa: F401
from test_scenarios_tools import ASKS

from lumora import figkit, toolhub
from lumora.lumora_main import lumora

TESTS_DIR = Path(__file__).resolve().parent
# the folder this process imports lumora from: the installed package, or the sources when run from them
SRC_DIR = Path(toolhub.__file__).resolve().parents[2]
KEPT = ("img_base64", "html_base64", "table_summaries")


# --- comparing answers ------------------------------------------------------------------------------------


def _pixels(b64):
    return np.asarray(Image.open(io.BytesIO(base64.b64decode(b64))).convert("RGBA"))


def assert_same_answer(got, want, where="answer"):
    """Tables equal, figures equal pixel for pixel, pages equal text for text."""
    if isinstance(want, dict):
        assert isinstance(got, dict) and list(got) == list(want), where
        for key in want:
            assert_same_answer(got[key], want[key], f"{where}[{key!r}]")
    elif isinstance(want, (list, tuple)):
        assert len(got) == len(want), where
        for i, (g, w) in enumerate(zip(got, want, strict=False)):
            assert_same_answer(g, w, f"{where}[{i}]")
    elif isinstance(want, pd.DataFrame):
        pd.testing.assert_frame_equal(got, want, obj=where)
    elif isinstance(want, pd.Series):
        pd.testing.assert_series_equal(got, want, obj=where)
    elif isinstance(want, str) and want.startswith("iVBOR"):  # base64 PNG
        a, b = _pixels(got), _pixels(want)
        assert a.shape == b.shape, f"{where}: {a.shape} != {b.shape}"
        assert np.array_equal(a, b), f"{where}: {int((a != b).any(axis=2).sum())} pixels differ"
    else:
        assert got == want, where


def _answer(result):
    return {key: result[key] for key in KEPT if result.get(key) is not None}


def _global_draw_state():
    return random.getstate(), pickle.dumps(np.random.get_state())


# --- one process ------------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def cnv_ready():
    from support.dataset import CNV_READY, make_dataset

    return make_dataset(**CNV_READY)


def test_the_same_call_gives_the_same_regions_and_figure_and_leaves_the_global_generators(cnv_ready):
    a = cnv_ready
    before = _global_draw_state()
    call = {"groupby": "sample", "N_cells_min": 20, "N_cells_max": 300, "show_cna_spots": True, "show": False}
    first_png, first = figkit.plot_cnv(a, **call)
    second_png, second = figkit.plot_cnv(a, **call)
    assert _global_draw_state() == before
    assert first_png == second_png
    assert {k: v.tolist() for k, v in first["spots"].items()} == {k: v.tolist() for k, v in second["spots"].items()}
    pd.testing.assert_frame_equal(first["cnv_peaks_pos"], second["cnv_peaks_pos"])
    # another seed draws other cells: the draw is the seed's, not a fixed selection
    other_png, _ = figkit.plot_cnv(a, **call, random_state=1)
    assert other_png != first_png


def test_box_plot_points_are_jittered_from_their_own_seed():
    table = pd.DataFrame(
        np.random.default_rng(1).uniform(0, 10, (8, 2)), columns=["a", "b"], index=[f"S{i}" for i in range(8)]
    )
    table["Group"] = ["Normal", "Tumor"] * 4
    before = _global_draw_state()
    first = figkit.plot_pct_box(table, show=False)
    assert _global_draw_state() == before
    np.random.seed(5)  # the global generator has no say
    assert figkit.plot_pct_box(table, show=False) == first
    assert figkit.plot_pct_box(table, show=False, random_state=1) != first


@pytest.mark.parametrize("tool", list(ASKS))
def test_every_tool_answers_alike_twice_and_keeps_its_settings_to_itself(adata, tool):
    _, _, planner = ASKS[tool]
    kwargs = _records(tool, planner)
    before, rc = _global_draw_state(), dict(mpl.rcParams)
    first = toolhub.TOOL_FUNCS[tool](adata.copy(), show=False, **kwargs)
    assert _global_draw_state() == before, "a global generator was drawn from"
    assert dict(mpl.rcParams) == rc, {k: v for k, v in mpl.rcParams.items() if rc[k] != v}
    second = toolhub.TOOL_FUNCS[tool](adata.copy(), show=False, **_records(tool, planner))
    assert_same_answer(_answer(second), _answer(first), tool)


def _records(tool, planner):
    """The planner's answer as the flows hand it to the tool: config records in place of their maps."""
    records = toolhub.TOOL_CONFIG_MAP.get(tool, {})
    return {k: (records[k](**v) if k in records and isinstance(v, dict) else v) for k, v in planner.items()}


# --- fresh processes --------------------------------------------------------------------------------------

_RUN_CODE = textwrap.dedent(
    """\
    import pickle, sys
    import anndata
    dataset, code, out = sys.argv[1:4]
    namespace = {"adata_t": anndata.read_h5ad(dataset)}
    exec(compile(open(code).read(), code, "exec"), namespace)
    result = namespace["result"]
    with open(out, "wb") as f:
        pickle.dump({key: result[key] for key in %r if result.get(key) is not None}, f)
    """
    % (KEPT,)
)


def _run_fresh(jobs, tmp_path, parallel=4):
    """Run each (name, code) in a Python process of its own on the saved dataset, a few at a time."""
    runner = tmp_path / "run_code.py"
    runner.write_text(_RUN_CODE)
    env = {**os.environ, "MPLBACKEND": "Agg", "PYTHONPATH": os.pathsep.join([str(SRC_DIR), str(TESTS_DIR)])}
    env.pop("PYTHONHASHSEED", None)  # each process hashes its texts its own way, as a user's does
    pending, running, answers = list(jobs), [], {}
    while pending or running:
        while pending and len(running) < parallel:
            name, code = pending.pop(0)
            (tmp_path / f"{name}.py").write_text(code)
            out = tmp_path / f"{name}.pkl"
            proc = subprocess.Popen(
                [sys.executable, str(runner), str(tmp_path / "dataset.h5ad"), str(tmp_path / f"{name}.py"), str(out)],
                env=env,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
            running.append((name, out, proc))
        name, out, proc = running.pop(0)
        stdout, stderr = proc.communicate(timeout=HANG_GUARD)
        assert proc.returncode == 0, f"{name}:\n{stderr[-3000:]}"
        answers[name] = pickle.loads(out.read_bytes())
    return answers


def test_every_answer_comes_again_from_its_own_code_in_a_fresh_process(fake_llm, adata, notebook, tmp_path):
    adata.write_h5ad(tmp_path / "dataset.h5ad")
    bot = lumora("sk-test", "gpt-5", adata)
    # every question in one session, in turn: an answer must not depend on the ones before it
    records = {}
    for tool, (question, fields, planner) in ASKS.items():
        fake_llm.push(
            routed(["plot"], tool, plot_type_to_draw=fields["plot_type"], query_item="plot", **fields),
            Reply.json(planner),
        )
        record = bot.ask(question)
        assert record is not None and record["plot_func"] == tool, tool
        records[tool] = record
        notebook.clear()
    for tool, record in records.items():
        # the code imports public names only
        imports = [line for line in record["plot_code"].splitlines() if line.startswith(("from ", "import "))]
        assert imports == [f"from lumora.toolhub import {', '.join([tool, *_classes_in(record['plot_code'])])}"]
        assert all(hasattr(toolhub, name) for name in [tool, *_classes_in(record["plot_code"])])
    answers = _run_fresh([(tool, r["plot_code"]) for tool, r in records.items()], tmp_path)
    for tool, record in records.items():
        assert_same_answer(answers[tool], _answer(record["plot_result"]), tool)


def _classes_in(code):
    first = code.splitlines()[0]
    return [name.strip() for name in first.split(" import ", 1)[1].split(",")][1:]
