"""The synthetic processed dataset of the tests, made by :func:`lumora.datasets.synthetic`.

One builder serves the package, the demo and the tests; this module keeps the names the tests
import (``make_dataset`` takes ``seed`` for the package's ``random_state``) and the sizes they
use. What the dataset holds and what was planted in it are documented in :mod:`lumora.datasets`.
"""

from __future__ import annotations

from lumora.datasets import (
    ABSENT_MARKERS,
    BOUNDARY_GAINS,
    CCI_DETECTED_PVAL,
    CNV_READY,
    DB_ONLY_SUBSETS,
    LR_PAIRS,
    MISSING_BAND_GENES,
    PLANTED_CCI_COUNTERPART,
    PLANTED_CCI_UP,
    PLANTED_DE,
    PLANTED_GAINS,
    SHARED_MARKERS,
    TAXONOMY,
    TUMOR_ORIGIN,
    synthetic,
)
from lumora.datasets._build import LARGE, cnv_only

# the gene-set scoring the benchmarks time
from lumora.datasets._results import _null_es, _running_es  # noqa: F401

__all__ = [
    "make_dataset",
    "make_cnv_dataset",
    "LARGE",
    "TAXONOMY",
    "LR_PAIRS",
    "PLANTED_GAINS",
    "BOUNDARY_GAINS",
    "TUMOR_ORIGIN",
    "PLANTED_DE",
    "PLANTED_CCI_UP",
    "PLANTED_CCI_COUNTERPART",
    "CCI_DETECTED_PVAL",
    "DB_ONLY_SUBSETS",
    "SHARED_MARKERS",
    "ABSENT_MARKERS",
    "MISSING_BAND_GENES",
    "CNV_READY",
]


def make_dataset(n_cells: int = 400, n_genes: int = 300, *, seed: int = 0, **options):
    """:func:`lumora.datasets.synthetic` with ``seed`` as its ``random_state``."""
    return synthetic(n_cells, n_genes, random_state=seed, **options)


def make_cnv_dataset(n_cells: int, n_genes: int = 400, *, seed: int = 0, **options):
    """The copy-number part of :func:`make_dataset` alone, for sizes where the whole would take long."""
    return cnv_only(n_cells, n_genes, random_state=seed, **options)
