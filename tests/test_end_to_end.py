"""The main road: a question goes through the real model clients to the fake server, runs the
embedding tool on the builder's dataset and comes back as a record, in this process and in a
real notebook kernel."""

import ast
import base64
import io
import json
import sys
from pathlib import Path

import pytest
from PIL import Image
from support.fake_llm import Reply
from support.guards import HANG_GUARD, KERNEL_START_GUARD

import lumora as lumora_package
from lumora.lumora_main import ROUTER_SCHEMA, lumora
from lumora.toolhub import FUNCTION_DEF_REGISTRY

QUESTION = "Show the UMAP of T cells colored by condition"
TESTS_DIR = Path(__file__).resolve().parent
# The kernel imports the package under test, not whatever copy its interpreter has installed.
SOURCE_DIR = Path(lumora_package.__file__).resolve().parents[1]


def router_answer():
    flags = dict.fromkeys(ROUTER_SCHEMA["properties"]["flags"]["properties"], False)
    flags["plot"] = True
    return {
        "kind": "plan",
        "flags": flags,
        "selected_tool": "plot_umap",
        "confidence": 9,
        "target_analysis": "umap",
        "target_celltype": "T cell",
        "query_item": "plot",
        "plot_type": "umap",
        "plot_type_to_draw": "umap",
        "reference_plot_type": "none",
        "questions": [],
    }


PLANNER_ANSWER = {"items_to_plot": ["condition"], "targets": {"obs_col": "celltype_major", "value": "T/NK cell"}}


def script():
    return [Reply.json(router_answer()), Reply.json(PLANNER_ANSWER)]


@pytest.mark.parametrize("model, wire", [("gpt-5", "/responses"), ("gemini-2.5-flash", ":generateContent")])
def test_umap_question_end_to_end(fake_llm, adata, model, wire):
    fake_llm.push(*script())
    bot = lumora("sk-test", model, adata)
    record = bot.ask(QUESTION)

    assert record["query"] == QUESTION
    assert record["plot_func"] == "plot_umap"
    params = record["plot_params"]
    assert params["items_to_plot"] == ["condition"] and params["targets"] == PLANNER_ANSWER["targets"]
    assert params["embed_cfg"]["use_coord"] == "umap"
    image = Image.open(io.BytesIO(base64.b64decode(record["plot_result"]["img_base64"])))
    assert image.format == "PNG" and image.width > 200 and image.height > 200
    ast.parse(record["plot_code"])
    assert len(bot.t_hist) == 1

    router_req, planner_req = fake_llm.requests
    assert all(req.path.endswith(wire) for req in fake_llm.requests)
    assert QUESTION in router_req.text and "selected_tool" in router_req.text
    assert FUNCTION_DEF_REGISTRY["plot_umap"].strip()[:60] in planner_req.text
    # A subset is embedded in a copy: the caller's dataset gains no graph.
    assert "neighbors_info" not in adata.uns


HOSTILE_REPLY = "Cost is $5 and `code\n$ <img src=x onerror=alert(1)> ` \ud83d"

NOTEBOOK_SETUP = """\
import os, sys
sys.path[:0] = [{source!r}, {tests!r}]
os.environ["OPENAI_BASE_URL"] = {url!r}
from support.dataset import make_dataset
from lumora.lumora_main import lumora
bot = lumora("sk-test", "gpt-5", make_dataset())
import lumora as lumora_package
print(lumora_package.__file__)
"""


def test_umap_question_in_a_notebook_kernel(fake_llm, tmp_path):
    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    from jupyter_client import KernelManager
    from jupyter_client.kernelspec import KernelSpecManager

    # A kernel on this very interpreter, whatever kernels the machine has registered.
    spec_dir = tmp_path / "kernels" / "lumora-test"
    spec_dir.mkdir(parents=True)
    (spec_dir / "kernel.json").write_text(
        json.dumps(
            {
                "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
                "display_name": "lumora test",
                "language": "python",
            }
        )
    )
    km = KernelManager(
        kernel_name="lumora-test", kernel_spec_manager=KernelSpecManager(kernel_dirs=[str(tmp_path / "kernels")])
    )

    fake_llm.push(*script(), *script())
    nb = nbformat.v4.new_notebook()
    nb.cells = [
        nbformat.v4.new_code_cell(
            NOTEBOOK_SETUP.format(source=str(SOURCE_DIR), tests=str(TESTS_DIR), url=fake_llm.openai_base_url)
        ),
        nbformat.v4.new_code_cell(f"record = bot.ask({QUESTION!r})"),
        nbformat.v4.new_code_cell('print(record["plot_func"], len(bot.t_hist))'),
        # The embedding library's progress bars look for notebook widgets at import.
        nbformat.v4.new_code_cell("import umap"),
        # The question as the last line of a cell: the notebook shows the returned record.
        nbformat.v4.new_code_cell(f"bot.ask({QUESTION!r})"),
        # Model text as the kernel sends it: HTML made in Python, even from a reply cut inside an emoji.
        nbformat.v4.new_code_cell(
            f"from lumora.lumora_supp import render_velta_explanation\nrender_velta_explanation({HOSTILE_REPLY!r})"
        ),
    ]
    client = nbclient.NotebookClient(nb, km=km, timeout=HANG_GUARD, startup_timeout=KERNEL_START_GUARD)
    client.execute(cwd=str(tmp_path))

    imported = "".join(o.text for o in nb.cells[0].outputs if o.output_type == "stream" and o.name == "stdout")
    assert imported.strip() == lumora_package.__file__
    outputs = nb.cells[1].outputs
    images = [o for o in outputs if o.output_type == "display_data" and "image/png" in o.data]
    assert len(images) == 1
    assert base64.b64decode(images[0].data["image/png"]).startswith(b"\x89PNG")
    printed = "".join(o.text for o in outputs if o.output_type == "stream")
    assert "Generating plots" in printed
    assert nb.cells[2].outputs[0].text.strip() == "plot_umap 1"
    # No warning box about missing widget support for progress bars.
    errors = "".join(
        o.text for cell in nb.cells for o in cell.outputs if o.output_type == "stream" and o.name == "stderr"
    )
    assert "IProgress" not in errors and "ipywidgets" not in errors
    assert len(fake_llm.requests) == 4

    # Shown as a summary of what it holds, not as the base64 of its figure.
    (shown,) = [o for o in nb.cells[4].outputs if o.output_type == "execute_result"]
    assert set(shown.data) == {"text/plain", "text/html"}
    assert shown.data["text/plain"].startswith("lumora answer: plot_umap\n  query: " + repr(QUESTION))
    assert "1 figure (" in shown.data["text/plain"] and "lumora answer" in shown.data["text/html"]
    assert all(len(text) < 1000 for text in shown.data.values())

    (explained,) = nb.cells[5].outputs
    assert explained.output_type == "display_data" and set(explained.data) == {"text/html", "text/plain"}
    assert "<img" not in explained.data["text/html"] and "\ufffd" in explained.data["text/html"]
