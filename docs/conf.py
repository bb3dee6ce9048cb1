"""Sphinx configuration of lumora's documentation site (built by `make docs`)."""

import base64
import html
import os
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
# The tutorials ask the tests' fake model server, which lives with the test harness.
sys.path.insert(0, str(HERE.parent / "tests"))

import lumora  # noqa: E402
from support.tutorials import TUTORIALS, TutorialModels  # noqa: E402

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
# What the cells write to stderr (the warnings a user sees) stays on the page.

html_theme = "sphinx_book_theme"
html_title = "lumora"
html_theme_options = {
    "repository_url": "",
    "use_repository_button": False,
    "show_toc_level": 2,
    "navigation_with_keys": False,
    # A tutorial is read through, and its code, tables and figures take the page's width: no
    # contents column beside it.
    "secondary_sidebar_items": {
        "**": ["page-toc"],
        **{f"tutorials/{page.stem}": [] for page in (HERE / "tutorials").glob("*.ipynb")},
    },
}
html_static_path = ["_static"]
html_css_files = ["lumora.css"]
copybutton_prompt_text = r">>> |\.\.\. |\$ "
copybutton_prompt_is_regexp = True

# sphinx-autodoc-typehints calls a Sphinx API that Sphinx 9 deprecates; the notice is the
# extension's to act on and says nothing about these pages.
import warnings  # noqa: E402

warnings.filterwarnings("ignore", message=".*set_application.*", category=DeprecationWarning)
warnings.filterwarnings("ignore", message=".*set_application.*", category=PendingDeprecationWarning)


# The model's side of the tutorials: the tests' fake model server, scripted with every question the
# tutorials ask. A notebook reaches it through the environment alone, as a user's reaches a provider
# (OPENAI_BASE_URL and OPENAI_API_KEY; LUMORA_BASE_URL for the tutorial about a server of one's own),
# so its cells are the ones a user with a key runs. Each notebook's kernel starts with the
# environment of its tutorial, set before the page is read.
_models = TutorialModels().start()
_environment = dict(os.environ)


def _tutorial_environment(app, docname, source):
    name = docname.rpartition("/")[2]
    if docname.startswith("tutorials/") and name in TUTORIALS:
        os.environ.clear()
        os.environ.update(_models.environment(name, _environment))


def _models_done(app, exception):
    pending = _models.pending
    _models.stop()
    os.environ.clear()
    os.environ.update(_environment)
    if exception is None and pending and app.config.nb_execution_mode != "off":
        from sphinx.util import logging

        logging.getLogger(__name__).warning("the tutorials left %d scripted model replies unasked", pending)


# A type in a signature is written under the module that defines it
# (lumora.toolhub.records.UMAPEmbedConfig); the reference documents it where users import it from.
PUBLIC_MODULES = (
    "lumora",
    "lumora.lumora_main",
    "lumora.toolhub",
    "lumora.figkit",
    "lumora.deg",
    "lumora.prepare",
    "lumora.datasets",
)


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


# The Sankey tool's page loads plotly.js from plotly's CDN, and the notebook shows it in a frame
# whose address is the page itself: a site read offline would show it blank. The site serves
# plotly.js once, from the installed plotly package, and each such frame loads that copy.
PLOTLY_JS = "_static/plotly.min.js"
_PLOTLY_CDN_SCRIPT = re.compile(r"<script\b[^>]*\bsrc=\"https://cdn\.plot\.ly/[^\"]*\"[^>]*>\s*</script>", re.I)
_PAGE_FRAME = re.compile(r'<iframe src="data:text/html;base64,([A-Za-z0-9+/=]+)"')


def offline_frames(markup: str, plotly_js: str) -> str:
    """``markup`` with each framed page that loads plotly.js from the CDN loading ``plotly_js`` instead.

    Such a frame is written with ``srcdoc``, so the page's relative address resolves against
    the site page around it.
    """

    def served(match):
        page = base64.b64decode(match[1]).decode("utf-8")
        if not _PLOTLY_CDN_SCRIPT.search(page):
            return match[0]
        page = _PLOTLY_CDN_SCRIPT.sub(f'<script src="{plotly_js}"></script>', page)
        return f'<iframe srcdoc="{html.escape(page, quote=True)}"'

    return _PAGE_FRAME.sub(served, markup)


def _serve_plotly_in_frames(app, doctree, docname):
    from docutils import nodes
    from sphinx.util.osutil import relative_uri

    if app.builder.format != "html":
        return
    plotly_js = relative_uri(app.builder.get_target_uri(docname), PLOTLY_JS)
    for node in list(doctree.findall(nodes.raw)):
        if "html" not in node.get("format", "").split():
            continue
        text = node.astext()
        if "data:text/html;base64," not in text:
            continue
        served = offline_frames(text, plotly_js)
        if served != text:
            node.replace_self(nodes.raw("", served, format="html"))


def _write_plotly_js(app, exception):
    if exception is None and app.builder.format == "html":
        from plotly.offline import get_plotlyjs

        target = Path(app.outdir) / PLOTLY_JS
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(get_plotlyjs(), encoding="utf-8")


def setup(app):
    """Point each tutorial at the scripted models, stop them when the build ends; links and plotly.js."""
    app.connect("source-read", _tutorial_environment)
    app.connect("build-finished", _models_done)
    app.connect("missing-reference", _link_to_public_name)
    app.connect("doctree-resolved", _serve_plotly_in_frames)
    app.connect("build-finished", _write_plotly_js)
