"""Cell-type population tool: per-sample counts and percentages as grouped bars."""

from __future__ import annotations

from typing import Any, Dict, Optional

from .records import PopulationComputeConfig, PopulationPlotConfig  # noqa: F401

__all__ = ["plot_celltype_population"]


def plot_celltype_population(
    adata_t,
    *,
    targets: Optional[Dict[str, Any]] = None,
    compute_cfg: Optional[PopulationComputeConfig] = None,
    plot_cfg: Optional[PopulationPlotConfig] = None,
    show: bool = True,
) -> Optional[Dict[str, Any]]:
    """Plot per-sample cell-type population (counts and percentages) as grouped bars."""
    return {"error": True, "error_message": "plot_celltype_population is not available yet"}
