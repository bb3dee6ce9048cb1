"""Gene-set tool: stored GSEA / GO results as bar plots or a dot plot."""

from __future__ import annotations

from typing import Any, Dict, Optional, Sequence

from .records import GSABarPlotConfig, GSAComputeConfig, GSADotPlotConfig, GSAPlotType  # noqa: F401

__all__ = ["plot_gsea_go"]


def plot_gsea_go(
    adata,
    *,
    target_cells: Optional[Sequence[str]] = None,
    plot_type: GSAPlotType = "bar",
    compute_cfg: Optional[GSAComputeConfig] = None,
    bar_cfg: Optional[GSABarPlotConfig] = None,
    dot_cfg: Optional[GSADotPlotConfig] = None,
    show: bool = True,
) -> Dict[str, Any]:
    """Plot GSEA/GO(GSA) results (bar plots or dot plot) for one or more target cell types."""
    return {"error": True, "error_message": "plot_gsea_go is not available yet"}
