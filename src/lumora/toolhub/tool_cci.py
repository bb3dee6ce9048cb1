"""CCI dot-plot tool: stored ligand-receptor interactions between cell types."""

from __future__ import annotations

from typing import Any, Dict, Optional, Sequence

from .records import CCIComputeConfig, CCIDotPlotConfig  # noqa: F401

__all__ = ["plot_cci_dots"]


def plot_cci_dots(
    adata,
    *,
    target_cells: Sequence[str] = (),
    target_genes: Sequence[str] = (),
    compute_cfg: Optional[CCIComputeConfig] = None,
    dot_cfg: Optional[CCIDotPlotConfig] = None,
    rename_dict: Optional[dict] = None,
    show: bool = True,
) -> Dict[str, Any]:
    """Plot Cell-Cell Interaction (CCI) dot plot for selected cell types/genes."""
    return {"error": True, "error_message": "plot_cci_dots is not available yet"}
