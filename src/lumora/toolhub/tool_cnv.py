"""CNV heatmap tool: genome-wide copy-number heatmap of cells by group."""

from __future__ import annotations

from typing import Any, Dict, Optional

from .records import CNVComputeConfig, CNVDataKeys, CNVHeatmapStyle  # noqa: F401

__all__ = ["plot_cnv_heatmap"]


def plot_cnv_heatmap(
    adata,
    *,
    targets: Optional[Dict[str, Any]] = None,
    compute_cfg: Optional[CNVComputeConfig] = None,
    style: Optional[CNVHeatmapStyle] = None,
    keys: Optional[CNVDataKeys] = None,
    rename_dict: Optional[dict] = None,
    show: bool = True,
) -> Dict[str, Any]:
    """Plot CNV heatmap (log2 CNR) grouped by a derived `cell_group` column."""
    return {"error": True, "error_message": "plot_cnv_heatmap is not available yet"}
