"""DEG ranking tool: ranked-gene panels from the stored DEG results."""

from __future__ import annotations

from typing import Any, Dict, Optional, Sequence

from .records import DEGComputeConfig, DEGPlotConfig  # noqa: F401

__all__ = ["plot_degs_gene_ranking"]


def plot_degs_gene_ranking(
    adata,
    *,
    target_cells: Sequence[str] = (),
    target_genes: Sequence[str] = (),
    compute_cfg: Optional[DEGComputeConfig] = None,
    plot_cfg: Optional[DEGPlotConfig] = None,
    show: bool = True,
) -> Dict[str, Any]:
    """Plot DEG results (gene ranking) for one or more target cell types."""
    return {"error": True, "error_message": "plot_degs_gene_ranking is not available yet"}
