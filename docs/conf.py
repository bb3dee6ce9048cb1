"""Sphinx configuration of lumora's documentation site (built by `make docs`)."""

import os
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
    "sphinx.ext.napoleon",
    "sphinx_autodoc_typehints",  # after napoleon, which it hands the types to
    "sphinx_copybutton",
]

# The build runs offline (CI and developers' machines reach the package index only), so no
# inventory of another project's site can be fetched: intersphinx stays off, and types of
# numpy, pandas or anndata are shown by name without a link.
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
}
html_static_path = []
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


def setup(app):
    """Point each tutorial at the scripted models, and stop them when the build ends."""
    app.connect("source-read", _tutorial_environment)
    app.connect("build-finished", _models_done)
