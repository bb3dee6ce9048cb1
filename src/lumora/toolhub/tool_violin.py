"""Tested violin tool: gene expression across groups with significance testing."""

from __future__ import annotations

from typing import Any, Dict, Optional, Sequence

from .records import GeneSelectConfig, ViolinPlotStyle, ViolinSignifTestConfig  # noqa: F401

__all__ = ["plot_violin_for_gene_expression_with_signif_difference"]


def plot_violin_for_gene_expression_with_signif_difference(
    adata_t,
    *,
    target_genes: Sequence[str] = (),
    targets: Optional[Dict[str, Any]] = None,
    obs_group_col: str = "condition",
    group_col_out: str = "Group",
    test_cfg: Optional[ViolinSignifTestConfig] = None,
    select_cfg: Optional[GeneSelectConfig] = None,
    style: Optional[ViolinPlotStyle] = None,
    show: bool = True,
) -> Dict[str, Any]:
    """Violin plots of gene expression across groups, for chosen or significantly different genes."""
    return {
        "error": True,
        "error_message": "plot_violin_for_gene_expression_with_signif_difference is not available yet",
    }
