"""Tested box-plot tools: sample-level gene expression, interactions and populations."""

from __future__ import annotations

from typing import Any, Dict, Literal, Optional, Sequence

from .records import BoxPlotStyle, FeatureSelectConfig, SignifTestConfig  # noqa: F401

__all__ = [
    "plot_box_for_gene_expression_with_signif_difference",
    "plot_box_for_cci_with_signif_difference",
    "plot_box_for_celltype_population_with_signif_difference",
]


def plot_box_for_gene_expression_with_signif_difference(
    adata_t,
    *,
    target_cells: Sequence[str] = (),
    target_genes: Sequence[str] = (),
    targets: Optional[Dict[str, Any]] = None,
    obs_group_col: str = "condition",
    group_col_out: str = "Group",
    test_cfg: Optional[SignifTestConfig] = None,
    select_cfg: Optional[FeatureSelectConfig] = None,
    style: Optional[BoxPlotStyle] = None,
    rename_dict: Optional[dict] = None,
    show: bool = True,
) -> Dict[str, Any]:
    """Box plots of sample-mean gene expression with significant difference between conditions."""
    return {
        "error": True,
        "error_message": "plot_box_for_gene_expression_with_signif_difference is not available yet",
    }


def plot_box_for_cci_with_signif_difference(
    adata_t,
    *,
    target_cells: Sequence[str] = (),
    target_genes: Sequence[str] = (),
    targets: Optional[Dict[str, Any]] = None,
    test_cfg: Optional[SignifTestConfig] = None,
    select_cfg: Optional[FeatureSelectConfig] = None,
    style: Optional[BoxPlotStyle] = None,
    rename_dict: Optional[dict] = None,
    show: bool = True,
) -> Dict[str, Any]:
    """Box plots of sample-mean CCI with significant difference between conditions."""
    return {
        "error": True,
        "error_message": "plot_box_for_cci_with_signif_difference is not available yet",
    }


def plot_box_for_celltype_population_with_signif_difference(
    adata_t,
    *,
    taxo_level: Literal["major", "minor", "subset"] = "minor",
    targets: Optional[Dict[str, Any]] = None,
    test_cfg: Optional[SignifTestConfig] = None,
    select_cfg: Optional[FeatureSelectConfig] = None,
    style: Optional[BoxPlotStyle] = None,
    rename_dict: Optional[dict] = None,
    show: bool = True,
) -> Dict[str, Any]:
    """Box plots of sample-wise cell-type proportions with significant difference between conditions."""
    return {
        "error": True,
        "error_message": "plot_box_for_celltype_population_with_signif_difference is not available yet",
    }
