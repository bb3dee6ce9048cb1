"""The subset parameters as a user passes them; the entry names and expression state, under this module's names.

The pipeline's own names, log-normalisation and counts live with its steps (:mod:`.pipeline`): it reaches them
without leaving its module.
"""

from __future__ import annotations

from lumora._typecheck import as_int

from .pipeline import _clip_int, _ensure_log1p_state, _keys_for, _tuned_counts

__all__ = ["_keys_for", "_ensure_log1p_state", "_auto_tune_subset_params", "_tuned_counts", "_clip_int"]


def _auto_tune_subset_params(n_obs, *, n_pcs, n_neighbors, mode="safe"):
    """(principal components, neighbours) for an embedding of ``n_obs`` cells.

    "off" passes the configured counts through; "safe" and every other mode
    derive both from ``n_obs`` alone:

    ======== ======================================= =============================
    mode     principal components                    neighbours
    ======== ======================================= =============================
    "safe"   clip(max(10, n_obs // 60), 10, 35)      clip(sqrt(n_obs), 6, 18)
    other    clip(max(12, n_obs // 80), 12, 30)      clip(0.8 * sqrt(n_obs), 5, 15)
    ======== ======================================= =============================

    The three counts accept any real number (truncated); anything else is a ``TypeError``.
    """
    n_obs = as_int("n_obs", n_obs)
    n_pcs = as_int("n_pcs", n_pcs)
    n_neighbors = as_int("n_neighbors", n_neighbors)
    return _tuned_counts(n_obs, n_pcs, n_neighbors, mode)
