"""Registries joining each tool name to its function, records, schema and text.

Also the tool defaults, derived from the tools' parameter lists.
"""

from __future__ import annotations

import inspect
from copy import deepcopy
from dataclasses import asdict, is_dataclass

from lumora._typecheck import strict_types

from .definitions import (
    def_plot_box_for_cci_with_signif_difference,
    def_plot_box_for_celltype_population_with_signif_difference,
    def_plot_box_for_gene_expression_with_signif_difference,
    def_plot_cci_dots,
    def_plot_celltype_population,
    def_plot_cnv_heatmap,
    def_plot_degs_gene_ranking,
    def_plot_gsea_go,
    def_plot_markers_and_expression_dot,
    def_plot_sankey,
    def_plot_umap,
    def_plot_violin_for_gene_expression_with_signif_difference,
)
from .records import (
    BoxPlotStyle,
    CCIComputeConfig,
    CCIDotPlotConfig,
    CNVComputeConfig,
    CNVDataKeys,
    CNVHeatmapStyle,
    DEGComputeConfig,
    DEGPlotConfig,
    FeatureSelectConfig,
    GeneSelectConfig,
    GSABarPlotConfig,
    GSAComputeConfig,
    GSADotPlotConfig,
    MarkerFindConfig,
    MarkerPlotConfig,
    PopulationComputeConfig,
    PopulationPlotConfig,
    SignifTestConfig,
    UMAPEmbedConfig,
    UMAPPlotConfig,
    ViolinPlotStyle,
    ViolinSignifTestConfig,
)
from .schemas import (
    ACTION_SCHEMA_BOX_CCI,
    ACTION_SCHEMA_BOX_GENE,
    ACTION_SCHEMA_BOX_POPULATION,
    ACTION_SCHEMA_CCI,
    ACTION_SCHEMA_CNV,
    ACTION_SCHEMA_DEG,
    ACTION_SCHEMA_GSA,
    ACTION_SCHEMA_MARKER,
    ACTION_SCHEMA_POPULATION,
    ACTION_SCHEMA_SANKEY,
    ACTION_SCHEMA_UMAP,
    ACTION_SCHEMA_VIOLIN,
)
from .tool_box import (
    plot_box_for_cci_with_signif_difference,
    plot_box_for_celltype_population_with_signif_difference,
    plot_box_for_gene_expression_with_signif_difference,
)
from .tool_cci import plot_cci_dots
from .tool_cnv import plot_cnv_heatmap
from .tool_deg import plot_degs_gene_ranking
from .tool_gsea import plot_gsea_go
from .tool_markers import plot_markers_and_expression_dot
from .tool_population import plot_celltype_population
from .tool_sankey import plot_sankey
from .tool_umap import plot_umap
from .tool_violin import plot_violin_for_gene_expression_with_signif_difference

__all__ = [
    "Config_Name_to_Class_map",
    "TOOL_CONFIG_MAP",
    "Tool_config_map",
    "TOOL_FUNCS",
    "SCHEMA_REGISTRY",
    "FUNC_ARGS_SCHEMA_REGISTRY",
    "FUNCTION_DEF_REGISTRY",
    "build_tool_defaults_v3",
]

_GENE_BOX = "plot_box_for_gene_expression_with_signif_difference"
_CCI_BOX = "plot_box_for_cci_with_signif_difference"
_POP_BOX = "plot_box_for_celltype_population_with_signif_difference"
_VIOLIN = "plot_violin_for_gene_expression_with_signif_difference"


# Every tool gets map objects of its own, also the three box tools whose tables
# are equal: a caller changing one tool's table must not change another's.
def _box_names():
    return {
        "SignifTestConfig": SignifTestConfig,
        "FeatureSelectConfig": FeatureSelectConfig,
        "BoxPlotStyle": BoxPlotStyle,
    }


def _box_args():
    return {"test_cfg": SignifTestConfig, "select_cfg": FeatureSelectConfig, "style": BoxPlotStyle}


Config_Name_to_Class_map = {
    "plot_umap": {"UMAPEmbedConfig": UMAPEmbedConfig, "UMAPPlotConfig": UMAPPlotConfig},
    "plot_celltype_population": {
        "PopulationComputeConfig": PopulationComputeConfig,
        "PopulationPlotConfig": PopulationPlotConfig,
    },
    "plot_degs_gene_ranking": {"DEGComputeConfig": DEGComputeConfig, "DEGPlotConfig": DEGPlotConfig},
    "plot_gsea_go": {
        "GSAComputeConfig": GSAComputeConfig,
        "GSABarPlotConfig": GSABarPlotConfig,
        "GSADotPlotConfig": GSADotPlotConfig,
    },
    "plot_cci_dots": {"CCIComputeConfig": CCIComputeConfig, "CCIDotPlotConfig": CCIDotPlotConfig},
    "plot_cnv_heatmap": {
        "CNVComputeConfig": CNVComputeConfig,
        "CNVHeatmapStyle": CNVHeatmapStyle,
        "CNVDataKeys": CNVDataKeys,
    },
    "plot_markers_and_expression_dot": {
        "MarkerFindConfig": MarkerFindConfig,
        "MarkerPlotConfig": MarkerPlotConfig,
    },
    _VIOLIN: {
        "ViolinSignifTestConfig": ViolinSignifTestConfig,
        "GeneSelectConfig": GeneSelectConfig,
        "ViolinPlotStyle": ViolinPlotStyle,
    },
    _GENE_BOX: _box_names(),
    _CCI_BOX: _box_names(),
    _POP_BOX: _box_names(),
}

TOOL_CONFIG_MAP = {
    "plot_umap": {"embed_cfg": UMAPEmbedConfig, "plot_cfg": UMAPPlotConfig},
    "plot_celltype_population": {"compute_cfg": PopulationComputeConfig, "plot_cfg": PopulationPlotConfig},
    "plot_degs_gene_ranking": {"compute_cfg": DEGComputeConfig, "plot_cfg": DEGPlotConfig},
    "plot_gsea_go": {"compute_cfg": GSAComputeConfig, "bar_cfg": GSABarPlotConfig, "dot_cfg": GSADotPlotConfig},
    "plot_cci_dots": {"compute_cfg": CCIComputeConfig, "dot_cfg": CCIDotPlotConfig},
    "plot_cnv_heatmap": {"compute_cfg": CNVComputeConfig, "style": CNVHeatmapStyle, "keys": CNVDataKeys},
    "plot_markers_and_expression_dot": {"find_cfg": MarkerFindConfig, "plot_cfg": MarkerPlotConfig},
    _VIOLIN: {"test_cfg": ViolinSignifTestConfig, "select_cfg": GeneSelectConfig, "style": ViolinPlotStyle},
    _GENE_BOX: _box_args(),
    _CCI_BOX: _box_args(),
    _POP_BOX: _box_args(),
}
Tool_config_map = TOOL_CONFIG_MAP

TOOL_FUNCS = {
    "plot_umap": plot_umap,
    "plot_celltype_population": plot_celltype_population,
    "plot_degs_gene_ranking": plot_degs_gene_ranking,
    "plot_gsea_go": plot_gsea_go,
    "plot_cci_dots": plot_cci_dots,
    "plot_cnv_heatmap": plot_cnv_heatmap,
    "plot_markers_and_expression_dot": plot_markers_and_expression_dot,
    _VIOLIN: plot_violin_for_gene_expression_with_signif_difference,
    _GENE_BOX: plot_box_for_gene_expression_with_signif_difference,
    _CCI_BOX: plot_box_for_cci_with_signif_difference,
    _POP_BOX: plot_box_for_celltype_population_with_signif_difference,
    "plot_sankey": plot_sankey,
}

SCHEMA_REGISTRY = {
    "plot_umap": ACTION_SCHEMA_UMAP,
    "plot_celltype_population": ACTION_SCHEMA_POPULATION,
    "plot_degs_gene_ranking": ACTION_SCHEMA_DEG,
    "plot_gsea_go": ACTION_SCHEMA_GSA,
    "plot_cci_dots": ACTION_SCHEMA_CCI,
    "plot_cnv_heatmap": ACTION_SCHEMA_CNV,
    "plot_markers_and_expression_dot": ACTION_SCHEMA_MARKER,
    _VIOLIN: ACTION_SCHEMA_VIOLIN,
    _GENE_BOX: ACTION_SCHEMA_BOX_GENE,
    _CCI_BOX: ACTION_SCHEMA_BOX_CCI,
    _POP_BOX: ACTION_SCHEMA_BOX_POPULATION,
    "plot_sankey": ACTION_SCHEMA_SANKEY,
}
FUNC_ARGS_SCHEMA_REGISTRY = SCHEMA_REGISTRY

FUNCTION_DEF_REGISTRY = {
    "plot_umap": def_plot_umap,
    "plot_celltype_population": def_plot_celltype_population,
    "plot_degs_gene_ranking": def_plot_degs_gene_ranking,
    "plot_gsea_go": def_plot_gsea_go,
    "plot_cci_dots": def_plot_cci_dots,
    "plot_cnv_heatmap": def_plot_cnv_heatmap,
    "plot_markers_and_expression_dot": def_plot_markers_and_expression_dot,
    _VIOLIN: def_plot_violin_for_gene_expression_with_signif_difference,
    _GENE_BOX: def_plot_box_for_gene_expression_with_signif_difference,
    _CCI_BOX: def_plot_box_for_cci_with_signif_difference,
    _POP_BOX: def_plot_box_for_celltype_population_with_signif_difference,
    "plot_sankey": def_plot_sankey,
}


def _to_plain(v):
    """Plain copy of one default: a record becomes its field map, anything else a deep copy."""
    if is_dataclass(v):
        return asdict(v)
    return deepcopy(v)


@strict_types
def build_tool_defaults_v3(tool_funcs: dict, Tool_config_map: dict) -> dict:
    """Tool name -> parameter name -> plain default, read from each tool's signature.

    A parameter named in the tool's record table gets the field map of a record
    made with no arguments (the tool's own default for it is None); other
    parameters with a default get a deep copy of it; parameters without a
    default and ``*args``/``**kwargs`` are left out.  When a signature cannot be
    read, only the record-table arguments get defaults.

    Parameters
    ----------
    tool_funcs
        Tool name -> tool function (:data:`TOOL_FUNCS`).
    Tool_config_map
        Tool name -> {argument name: record class} (:data:`TOOL_CONFIG_MAP`).

    Returns
    -------
    dict
        Tool name -> {parameter name: default}, plain values only (records as maps).
    """
    tool_defaults = {}
    for tool_name, fn in tool_funcs.items():
        cfg_map = Tool_config_map.get(tool_name, {})
        d = {}
        try:
            sig = inspect.signature(fn)
        except (ValueError, TypeError):
            sig = None

        if sig is None:
            for pname, cfg_cls in cfg_map.items():
                try:
                    d[pname] = _to_plain(cfg_cls())
                except Exception:
                    d[pname] = {}
            tool_defaults[tool_name] = d
            continue

        for p in sig.parameters.values():
            if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
                continue
            pname = p.name
            if pname in cfg_map:
                d[pname] = _to_plain(cfg_map[pname]())
            elif p.default is inspect.Parameter.empty:
                continue
            else:
                d[pname] = _to_plain(p.default)
        tool_defaults[tool_name] = d
    return tool_defaults
