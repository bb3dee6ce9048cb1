"""Sphinx configuration of lumora's documentation site (built by `make docs`)."""

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
# The tutorials start the tests' fake model server; its module lives with the test harness.
sys.path.insert(0, str(HERE.parent / "tests"))

import lumora  # noqa: E402

project = "lumora"
author = "the lumora developers"
copyright = "the lumora developers"
version = release = lumora.__version__

extensions = [
    "myst_nb",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.intersphinx",
    "sphinx.ext.napoleon",
    "sphinx_autodoc_typehints",  # after napoleon, which it hands the types to
    "sphinx_copybutton",
]

# The build runs offline (CI and developers' machines reach the package index only), so the
# inventories of the projects linked to are kept in docs/_inventories, written from the installed
# libraries by docs/make_inventories.py; the links point at the projects' own sites.
intersphinx_mapping = {
    project: (url, str(HERE / "_inventories" / f"{project}.inv"))
    for project, url in {
        "numpy": "https://numpy.org/doc/stable/",
        "pandas": "https://pandas.pydata.org/docs/",
        "anndata": "https://anndata.readthedocs.io/en/stable/",
        "scanpy": "https://scanpy.readthedocs.io/en/stable/",
        "matplotlib": "https://matplotlib.org/stable/",
    }.items()
}
exclude_patterns = ["_build", "**.ipynb_checkpoints", "api/_templates"]
templates_path = ["_templates"]
# autosummary writes its stub pages with the first suffix, and they are reStructuredText.
source_suffix = {".rst": "restructuredtext", ".md": "myst-nb", ".ipynb": "myst-nb"}
master_doc = "index"

# API reference: stub pages generated from the docstrings, numpy style.
autosummary_generate = True
autosummary_imported_members = True
autodoc_member_order = "bysource"
autodoc_default_options = {"members": False}
# The assistant class carries no docstring of its own: its constructor says what it is.
autoclass_content = "both"
napoleon_google_docstring = False
napoleon_numpy_docstring = True
napoleon_use_rtype = True
napoleon_use_param = True
# The prepare functions say what they write into the dataset under a section of its own.
napoleon_custom_sections = ["Writes"]
typehints_defaults = "braces"
always_document_param_types = False
typehints_document_rtype = True

# Markdown and notebooks. The tutorials run at every build, against the fake model server, so
# their figures are the ones the code draws today; a cell that fails fails the build.
myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3
nb_execution_mode = "force"
nb_execution_timeout = 900
nb_execution_raise_on_error = True
nb_execution_show_tb = True
nb_merge_streams = True
# Upstream tools (liana, gseapy, the HTTP client) log to stderr; what lumora says goes to stdout.
nb_output_stderr = "remove"

html_theme = "sphinx_book_theme"
html_title = "lumora"
html_theme_options = {
    "repository_url": "",
    "use_repository_button": False,
    "show_toc_level": 2,
    "navigation_with_keys": False,
}
html_static_path = []
copybutton_prompt_text = r">>> |\.\.\. |\$ "
copybutton_prompt_is_regexp = True

# sphinx-autodoc-typehints calls a Sphinx API that Sphinx 9 deprecates; the notice is the
# extension's to act on and says nothing about these pages.
import warnings  # noqa: E402

warnings.filterwarnings("ignore", message=".*set_application.*", category=DeprecationWarning)
warnings.filterwarnings("ignore", message=".*set_application.*", category=PendingDeprecationWarning)


# A type in a signature is written under the module that defines it
# (lumora.toolhub.records.UMAPEmbedConfig); the reference documents it where users import it from.
PUBLIC_MODULES = ("lumora", "lumora.lumora_main", "lumora.toolhub", "lumora.figkit", "lumora.deg", "lumora.prepare")


def _public_name(target: str):
    """The documented name of the object a lumora-internal dotted name points at, or None."""
    import importlib

    module_name, _, name = target.rpartition(".")
    try:
        obj = getattr(importlib.import_module(module_name), name)
    except (ImportError, AttributeError, ValueError):
        return None
    for public in PUBLIC_MODULES:
        module = importlib.import_module(public)
        if name in getattr(module, "__all__", ()) and getattr(module, name) is obj:
            return f"{public}.{name}"
    return None


def _link_to_public_name(app, env, node, contnode):
    target = node.get("reftarget", "")
    if node.get("refdomain") != "py" or not target.startswith("lumora."):
        return None
    public = _public_name(target)
    if public is None or public == target:
        return None
    return env.get_domain("py").resolve_xref(
        env, node.get("refdoc"), app.builder, node["reftype"], public, node, contnode
    )


def setup(app):  # noqa: D103 (Sphinx's hook)
    app.connect("missing-reference", _link_to_public_name)
