"""Marker tool: condition-specific markers of a cell type and their expression dots."""

from __future__ import annotations

from typing import Any, Dict, Optional

from .records import MarkerFindConfig, MarkerPlotConfig  # noqa: F401

__all__ = ["plot_markers_and_expression_dot"]


def plot_markers_and_expression_dot(
    adata_t,
    *,
    target_cell: Optional[str] = None,
    deg_key: Optional[str] = None,
    targets: Optional[Dict[str, Any]] = None,
    title: Optional[str] = None,
    find_cfg: Optional[MarkerFindConfig] = None,
    plot_cfg: Optional[MarkerPlotConfig] = None,
    show: bool = True,
) -> Dict[str, Any]:
    """Dot plot of marker expression patterns for a given cell type."""
    return {"error": True, "error_message": "plot_markers_and_expression_dot is not available yet"}
