"""Embedding tool: UMAP / t-SNE of the dataset or of a subset of its cells."""

from __future__ import annotations

from typing import Any, Dict, Literal, Optional, Sequence

from .records import UMAPEmbedConfig, UMAPPlotConfig  # noqa: F401

__all__ = ["plot_umap"]


def plot_umap(
    adata_t,
    *,
    items_to_plot: Sequence[str] = ("condition", "celltype_major", "celltype_minor", "ploidy_dec", "sample"),
    targets: Optional[Dict[str, Any]] = None,
    full_name: bool = False,
    embed_cfg: Optional[UMAPEmbedConfig] = None,
    plot_cfg: Optional[UMAPPlotConfig] = None,
    auto_tune_subset: Literal["off", "safe", "aggressive"] = "off",
    cache_full_to_parent: bool = True,
    force_recompute_full: bool = False,
    show: bool = True,
):
    """UMAP/t-SNE visualization based on gene expression (X) or on CNV (X_cnv)."""
    return {"error": True, "error_message": "plot_umap is not available yet"}
