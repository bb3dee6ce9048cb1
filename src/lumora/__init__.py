"""lumora: a conversational assistant for single-cell RNA-seq analysis.

The assistant lives in :mod:`lumora.lumora_main`; the tools it calls in
:mod:`lumora.toolhub`; the analysis and plotting library in
:mod:`lumora.figkit` and :mod:`lumora.deg`.  Submodules are imported on demand.
"""

__version__ = "0.1.0"

from ._settings import settings  # noqa: E402,F401  (memory settings of datasets larger than memory)
from ._open import read  # noqa: E402,F401  (opens .h5ad and .zarr with the matrices left on disk)
