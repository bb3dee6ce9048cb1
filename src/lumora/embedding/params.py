"""Entry names, expression state and subset parameters of the embedding tool."""

from __future__ import annotations

import numpy as np

from lumora._typecheck import as_int, check_exact

__all__ = ["_keys_for", "_ensure_log1p_state", "_auto_tune_subset_params", "_clip_int"]


def _keys_for(cnv, use_coord):
    """The dataset entry names of the embedding pipeline, expression or copy-number name space.

    Keys, in order: pca_key, embed_key, neighbors_key, distances_key,
    connectivities_key, cluster_key, sdi_col.  A new map on every call.
    """
    cnv = bool(cnv)
    check_exact("use_coord", use_coord, str)
    if cnv:
        return {
            "pca_key": "X_cnv_pca",
            "embed_key": "X_cnv_" + use_coord,
            "neighbors_key": "cnv_neighbors_info",
            "distances_key": "cnv_neighbor_graph_distance",
            "connectivities_key": "cnv_neighbor_graph_connectivity",
            "cluster_key": "cnv_cluster",
            "sdi_col": "cnv_cluster_diversity_index",
        }
    return {
        "pca_key": "X_pca",
        "embed_key": "X_" + use_coord,
        "neighbors_key": "neighbors_info",
        "distances_key": "neighbor_graph_distance",
        "connectivities_key": "neighbor_graph_connectivity",
        "cluster_key": "cluster",
        "sdi_col": "cluster_diversity_index",
    }


def _ensure_log1p_state(adata):
    """Normalise ``adata`` to 10,000 counts per cell and log1p it in place, unless ``.uns`` has "log1p".

    scanpy records "log1p" itself, so a dataset is transformed once only.
    """
    if "log1p" in adata.uns:
        return None
    import scanpy as sc

    sc.pp.normalize_total(adata, target_sum=10000.0)
    sc.pp.log1p(adata)
    return None


def _clip_int(x, lo, hi):
    """Round ``x`` half to even and clamp it into [lo, hi], as a plain int."""
    return int(np.clip(int(round(x)), lo, hi))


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
    if mode == "off":
        return n_pcs, n_neighbors
    if mode == "safe":
        neighbors = _clip_int(np.sqrt(n_obs), 6, 18)
        pcs = _clip_int(max(10, n_obs // 60), 10, 35)
    else:
        neighbors = _clip_int(np.sqrt(n_obs) * 0.8, 5, 15)
        pcs = _clip_int(max(12, n_obs // 80), 12, 30)
    return pcs, neighbors
