"""The public API is declared and documented whole: every public module's ``__all__`` names what
it offers and nothing it merely imports, and every name in it has its entry in the documentation
site's reference.

The reference is read from the built site (``make docs``) when that is newer than the sources;
otherwise the reference pages alone are built into a temporary folder (the tutorials are not run).
"""

import importlib
import importlib.util
import inspect
import pickle
import posixpath
import shutil
import warnings
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
DOCS = ROOT / "docs"
BUILT_INVENTORY = DOCS / "_build" / "html" / "objects.inv"

PUBLIC_MODULES = ["lumora", "lumora.lumora_main", "lumora.toolhub", "lumora.figkit", "lumora.deg", "lumora.prepare"]
# example data, where the package ships it
PUBLIC_MODULES += [name for name in ("lumora.datasets",) if importlib.util.find_spec(name) is not None]

# names the modules import for their own use, which the issue found offered as their API
IMPORTED = {"Dict", "List", "Optional", "Tuple", "Any", "display", "HTML", "Rectangle", "np", "pd", "plt", "sc"}


def _module(name):
    return importlib.import_module(name)


@pytest.mark.parametrize("module_name", PUBLIC_MODULES)
def test_each_public_module_declares_exactly_its_own_api(module_name):
    module = _module(module_name)
    declared = module.__all__
    assert len(declared) == len(set(declared)), "a name is declared twice"
    assert [n for n in declared if not hasattr(module, n)] == []
    # what the module only imports is neither declared nor offered to tab completion
    assert not IMPORTED & set(declared)
    assert not IMPORTED & set(dir(module))
    # every public function and class the package defines and the module binds is declared
    own = {
        name
        for name, obj in vars(module).items()
        if not name.startswith("_")
        and (inspect.isfunction(obj) or inspect.isclass(obj))
        and getattr(obj, "__module__", "").startswith(module_name)
    }
    assert own - set(declared) == set()


def test_the_configuration_records_are_importable_as_an_answers_code_imports_them():
    namespace: dict = {}
    exec("from lumora.toolhub import *", namespace)
    import lumora.toolhub as th

    assert {"plot_umap", "UMAPEmbedConfig", "UMAPPlotConfig", "build_tool_defaults_v3"} <= set(namespace)
    assert len([n for n in th.__all__ if n.endswith(("Config", "Style", "Keys", "Filter"))]) == 23
    assert "np" not in namespace and "_subset_adata" not in namespace


def _objects_of_built_site(inventory: Path) -> set:
    from sphinx.util.inventory import InventoryFile

    with inventory.open("rb") as f:
        loaded = InventoryFile.load(f, "", posixpath.join)
    entries = loaded.data if hasattr(loaded, "data") else loaded
    return {name for kind, names in entries.items() if kind.startswith("py:") for name in names}


def _sources_newest() -> float:
    paths = [*ROOT.joinpath("src", "lumora").rglob("*.py"), *DOCS.joinpath("api").glob("*.md"), DOCS / "conf.py"]
    return max(p.stat().st_mtime for p in paths)


def _build_reference(where: Path) -> set:
    """Build the reference pages alone (no HTML written) and return the names documented."""
    from sphinx.cmd.build import build_main

    src = where / "src"
    shutil.copytree(DOCS / "api", src / "api", ignore=shutil.ignore_patterns("generated"))
    shutil.copytree(DOCS / "_templates", src / "_templates")
    # the site's own configuration, read from its place so its paths stay right
    (src / "conf.py").write_text(
        f"__file__ = {str(DOCS / 'conf.py')!r}\nexec(compile(open(__file__).read(), __file__, 'exec'), globals())\n"
    )
    (src / "index.md").write_text("# Reference\n\n```{toctree}\napi/index\n```\n")
    with warnings.catch_warnings():
        # the extensions' notices of Sphinx APIs to come say nothing about the reference
        warnings.simplefilter("ignore", DeprecationWarning)
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        status = build_main(["-b", "dummy", "-q", "-D", "nb_execution_mode=off", str(src), str(where / "out")])
    assert status == 0
    with (where / "out" / ".doctrees" / "environment.pickle").open("rb") as f:
        env = pickle.load(f)
    return set(env.domaindata["py"]["objects"])


@pytest.fixture(scope="module")
def documented(tmp_path_factory):
    # The reference is Sphinx's: `make test` installs the docs extra; an environment without it skips.
    pytest.importorskip("sphinx", reason="the docs extra is not installed")
    pytest.importorskip("myst_nb", reason="the docs extra is not installed")
    if BUILT_INVENTORY.is_file() and BUILT_INVENTORY.stat().st_mtime > _sources_newest():
        return _objects_of_built_site(BUILT_INVENTORY)
    return _build_reference(tmp_path_factory.mktemp("reference"))


@pytest.mark.parametrize("module_name", PUBLIC_MODULES)
def test_every_declared_name_is_in_the_reference(module_name, documented):
    missing = [name for name in _module(module_name).__all__ if f"{module_name}.{name}" not in documented]
    assert missing == []


def test_types_of_other_projects_link_to_their_sites(documented):
    """The kept inventories hold the names a signature is written with."""
    from sphinx.util.inventory import InventoryFile

    wanted = {
        "numpy": ["numpy.ndarray", "numpy.random.Generator"],
        "pandas": ["pandas.DataFrame", "pandas.core.frame.DataFrame", "pandas.Series"],
        "anndata": ["anndata.AnnData", "anndata.experimental.read_lazy"],
        "scanpy": ["scanpy.pl.umap", "scanpy.pl.DotPlot", "scanpy.pp.highly_variable_genes"],
        "matplotlib": ["matplotlib.figure.Figure", "matplotlib.axes.Axes", "matplotlib.axes._axes.Axes"],
    }
    for project, names in wanted.items():
        with (DOCS / "_inventories" / f"{project}.inv").open("rb") as f:
            loaded = InventoryFile.load(f, "https://example.org/", posixpath.join)
        entries = loaded.data if hasattr(loaded, "data") else loaded
        found = {name: item for kind in entries.values() for name, item in kind.items()}
        for name in names:
            assert name in found, (project, name)
            uri = found[name].uri if hasattr(found[name], "uri") else found[name][2]
            assert uri.startswith("https://example.org/") and "#" in uri, (name, uri)
