"""P-values as bar heights: the floor that keeps a p-value of 0 finite (importing it loads no plotting)."""

from __future__ import annotations

import numpy as np

__all__ = ["_MIN_PVAL", "_neg_log10"]

_MIN_PVAL = 1e-300


def _neg_log10(pvals, floor: float = _MIN_PVAL) -> np.ndarray:
    # A p-value of 0 would give an infinite height; clip as the volcano plot does.
    return -np.log10(np.clip(np.asarray(pvals, dtype=np.float64), floor, None))
