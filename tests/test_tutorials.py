"""The documentation's tutorials run as a user copies them: every code cell as shown, in order, in a fresh
notebook kernel started in an empty folder, with only the environment a user sets (the model's address and
key, pointing here at the fake server). The site's build runs them the same way."""

import importlib
import json
import os
import re
import sys
from pathlib import Path

import pytest
from support.guards import HANG_GUARD, KERNEL_START_GUARD
from support.tutorials import TUTORIAL_DIR, TUTORIALS, TutorialModels

import lumora

pytestmark = pytest.mark.tutorials

# The kernel imports the package under test, not whatever copy its interpreter has installed.
SOURCE_DIR = Path(lumora.__file__).resolve().parents[1]
# What the page hides or leaves out of a copy: a reader would never see such a cell.
HIDING_TAGS = {"remove-cell", "remove-input", "hide-cell", "hide-input", "remove_cell", "remove_input"}
# Upstream tools a tutorial runs that do not install everywhere (see the test extras).
NEEDS = {"pbmc": ("liana", "gseapy", "infercnvpy")}


def _cells(name: str) -> list:
    return json.loads((TUTORIAL_DIR / f"{name}.ipynb").read_text(encoding="utf-8"))["cells"]


def _code(name: str) -> list:
    return ["".join(cell["source"]) for cell in _cells(name) if cell["cell_type"] == "code"]


def _kernel(folder: Path):
    """A kernel manager for a kernel on this very interpreter, whatever kernels the machine has registered."""
    from jupyter_client import KernelManager
    from jupyter_client.kernelspec import KernelSpecManager

    spec = folder / "lumora-tutorial"
    spec.mkdir(parents=True)
    argv = [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"]
    (spec / "kernel.json").write_text(json.dumps({"argv": argv, "display_name": "tutorial", "language": "python"}))
    return KernelManager(
        kernel_name="lumora-tutorial", kernel_spec_manager=KernelSpecManager(kernel_dirs=[str(folder)])
    )


@pytest.mark.parametrize("name", TUTORIALS)
def test_every_cell_is_shown_and_nothing_comes_from_the_tests(name):
    for cell in _cells(name):
        tags = set(cell.get("metadata", {}).get("tags", []))
        assert not tags & HIDING_TAGS, f"{name}: a cell the reader does not see: {''.join(cell['source'])[:80]!r}"
    code = "\n".join(_code(name))
    assert not re.search(r"\bsupport\b|sys\.path|\btests\b", code), f"{name} reaches into the test harness"


@pytest.mark.parametrize("name", TUTORIALS)
def test_tutorial_runs_as_copied(name, tmp_path):
    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    for module in NEEDS.get(name, ()):
        try:
            importlib.import_module(module)
        except Exception as exc:  # noqa: BLE001 - the reason is shown in the skip
            pytest.skip(f"{name} runs {module}, which cannot be imported here ({type(exc).__name__}: {exc})")

    nb = nbformat.v4.new_notebook()
    nb.cells = [nbformat.v4.new_code_cell(source) for source in _code(name)]
    folder = tmp_path / "work"
    folder.mkdir()
    models = TutorialModels([name]).start()
    try:
        env = models.environment(name, os.environ)
        env["PYTHONPATH"] = os.pathsep.join([str(SOURCE_DIR), *filter(None, [os.environ.get("PYTHONPATH")])])
        client = nbclient.NotebookClient(
            nb, km=_kernel(tmp_path / "kernels"), timeout=HANG_GUARD, startup_timeout=KERNEL_START_GUARD
        )
        client.execute(cwd=str(folder), env=env)  # raises on the first cell that fails
        pending = models.pending
    finally:
        models.stop()
    assert pending == 0, f"{name} did not ask {pending} of the questions scripted for it"

    # Warnings raised in lumora's own code are faults, shown to every user who runs the cell.
    stderr = "".join(out.get("text", "") for cell in nb.cells for out in cell.outputs if out.get("name") == "stderr")
    ours = [line for line in stderr.splitlines() if re.search(r"[/\\]lumora[/\\].*Warning", line)]
    assert not ours, "\n".join(ours)
