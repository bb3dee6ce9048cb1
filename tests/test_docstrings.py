"""The public functions of the assistant, the tools and the library state, in numpy style, every
parameter they take and what they return: the documentation site's API reference is built from
these docstrings."""

import importlib
import inspect
import re

import pytest

import lumora
import lumora.prepare as lp
from lumora import datasets, deg, figkit, toolhub
from lumora.lumora_main import lumora as assistant

PUBLIC_MODULES = ["lumora", "lumora.lumora_main", "lumora.toolhub", "lumora.figkit", "lumora.deg", "lumora.prepare"]


def _public_functions() -> dict:
    """Every function a public module's ``__all__`` names (records and constants are described elsewhere)."""
    found = {}
    for module_name in PUBLIC_MODULES:
        module = importlib.import_module(module_name)
        for name in module.__all__:
            obj = getattr(module, name)
            if inspect.isfunction(inspect.unwrap(obj)):
                found[f"{module_name}.{name}"] = obj
    return found


SECTION = re.compile(r"^(?P<title>[A-Z][A-Za-z ]+)\n-{3,}\n", flags=re.M)

DOCUMENTED = {
    "lumora.read": lumora.read,
    "lumora.datasets.synthetic": datasets.synthetic,
    "lumora (the assistant)": assistant,
    **{
        f"lumora.{name}": getattr(assistant, name)
        for name in ("ask", "write_h5ad", "set_api_key", "check_saved_queries", "check_saved")
    },
    **{f"lumora.prepare.{name}": getattr(lp, name) for name in lp.__all__},
    **{f"lumora.deg.{name}": getattr(deg, name) for name in deg.__all__ if callable(getattr(deg, name))},
    **{
        f"lumora.toolhub.{name}": getattr(toolhub, name)
        for name in [*toolhub.TOOL_FUNCS, "embed_subset_sample", "plot_box_with_signif_from_df"]
    },
    **{
        f"lumora.figkit.{name}": obj
        for name, obj in vars(figkit).items()
        if inspect.isfunction(obj) and obj.__module__.startswith("lumora.figkit") and not name.startswith("_")
    },
    **_public_functions(),
}


def sections(doc: str) -> dict:
    """Section title -> its text, of a numpy-style docstring."""
    marks = list(SECTION.finditer(doc))
    return {
        m["title"]: doc[m.end() : (marks[i + 1].start() if i + 1 < len(marks) else len(doc))]
        for i, m in enumerate(marks)
    }


def documented_parameters(text: str) -> set:
    """Names of the entries of a Parameters section ("a, b" entries name both)."""
    names = set()
    for line in text.splitlines():
        if line and not line[0].isspace():
            names.update(n.strip().lstrip("*") for n in line.split(":")[0].split(","))
    return names


@pytest.mark.parametrize("name", list(DOCUMENTED))
def test_every_parameter_and_the_return_are_stated(name):
    obj = DOCUMENTED[name]
    target = obj.__init__ if inspect.isclass(obj) else obj  # a class is described by its constructor
    found = sections(inspect.getdoc(target) or "")
    wanted = [p for p in inspect.signature(target).parameters if p != "self"]
    if wanted:
        assert "Parameters" in found, f"{name}: no Parameters section"
        missing = set(wanted) - documented_parameters(found["Parameters"])
        assert not missing, f"{name}: parameters not documented: {sorted(missing)}"
    if not inspect.isclass(obj):
        assert "Returns" in found or "Yields" in found, f"{name}: no Returns section"


def _assistant_methods() -> dict:
    """The assistant's public methods, wherever each is written."""
    return {
        f"lumora.{name}": member
        for name, member in vars(assistant).items()
        if inspect.isfunction(member) and (not name.startswith("_") or name == "__init__")
    }


@pytest.mark.parametrize("name", sorted({**DOCUMENTED, **_assistant_methods()}))
def test_every_parameter_and_the_return_are_typed(name):
    """A signature's types are what a reader's editor and the reference show: none may be missing."""
    obj = {**DOCUMENTED, **_assistant_methods()}[name]
    if inspect.isclass(obj):
        obj = obj.__init__
    sig = inspect.signature(obj)
    missing = [
        p.name
        for p in sig.parameters.values()
        if p.name != "self" and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD) and p.annotation is p.empty
    ]
    if sig.return_annotation is sig.empty:
        missing.append("return")
    assert not missing, f"{name}: no type for {missing}"
