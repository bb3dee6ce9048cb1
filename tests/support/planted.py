"""The truths planted in the synthetic dataset, as :mod:`lumora.datasets` exports them."""

from __future__ import annotations

from lumora.datasets import (
    ABSENT_MARKERS,
    CNV_READY,
    DB_ONLY_SUBSETS,
    PLANTED_CCI_COUNTERPART,
    PLANTED_CCI_UP,
    PLANTED_DE,
    SHARED_MARKERS,
)
from lumora.datasets._planted import plant_expression, shared_markers

__all__ = [
    "PLANTED_DE",
    "PLANTED_CCI_UP",
    "PLANTED_CCI_COUNTERPART",
    "DB_ONLY_SUBSETS",
    "SHARED_MARKERS",
    "ABSENT_MARKERS",
    "CNV_READY",
    "plant_expression",
    "shared_markers",
]
