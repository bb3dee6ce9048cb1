"""lumora: a conversational assistant for single-cell RNA-seq analysis.

The assistant lives in :mod:`lumora.lumora_main`; the tools it calls in
:mod:`lumora.toolhub`; the analysis and plotting library in
:mod:`lumora.figkit` and :mod:`lumora.deg`.  Submodules are imported on demand.
"""

from importlib.metadata import PackageNotFoundError as _PackageNotFoundError
from importlib.metadata import version as _version

from ._open import read
from ._settings import settings

# The version is written once, in pyproject.toml; an installed package carries it in its metadata.
try:
    __version__ = _version("lumora")
except _PackageNotFoundError:  # a source tree on sys.path, not installed
    __version__ = "0+unknown"

__all__ = ["read", "settings"]

# The public subpackages, imported on demand (``import lumora.figkit``).
_SUBPACKAGES = ("lumora_main", "toolhub", "figkit", "deg", "prepare", "datasets")


def __dir__():
    # Tab completion offers the public API and the subpackages, not the private modules.
    return sorted([*__all__, *_SUBPACKAGES, "__version__"])
