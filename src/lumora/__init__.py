"""lumora: a conversational assistant for single-cell RNA-seq analysis.

The assistant lives in :mod:`lumora.lumora_main`; the tools it calls in
:mod:`lumora.toolhub`; the analysis and plotting library in
:mod:`lumora.figkit` and :mod:`lumora.deg`.  Submodules are imported on demand.
"""

__version__ = "0.1.0"

from ._open import read
from ._settings import settings

__all__ = ["read", "settings"]

# The public subpackages, imported on demand (``import lumora.figkit``).
_SUBPACKAGES = ("lumora_main", "toolhub", "figkit", "deg", "prepare")


def __dir__():
    # Tab completion offers the public API and the subpackages, not the private modules.
    return sorted([*__all__, *_SUBPACKAGES, "__version__"])
