"""The tools the assistant calls, their config records, schemas and registries."""

# ruff: noqa: F405 (the names of __all__ come from the star imports)

from lumora import deg, figkit

from .box_engine import *  # noqa: F403
from .codegen import *  # noqa: F403
from .definitions import *  # noqa: F403
from .embed_sample import *  # noqa: F403
from .helpers import *  # noqa: F403
from .records import *  # noqa: F403
from .registry import *  # noqa: F403
from .registry import _to_plain
from .schemas import *  # noqa: F403
from .tool_box import *  # noqa: F403
from .tool_cci import *  # noqa: F403
from .tool_cnv import *  # noqa: F403
from .tool_deg import *  # noqa: F403
from .tool_gsea import *  # noqa: F403
from .tool_markers import *  # noqa: F403
from .tool_population import *  # noqa: F403
from .tool_sankey import *  # noqa: F403  (the tool, not figkit's plot_sankey)
from .tool_umap import *  # noqa: F403
from .tool_violin import *  # noqa: F403

# The tool layer's public names. The star imports above also bind the selection helpers the tools
# share (``_subset_adata`` and its kin): they are the tools' own, not part of the layer's API.
__all__ = [
    # the twelve tools
    "plot_umap",
    "plot_celltype_population",
    "plot_sankey",
    "plot_degs_gene_ranking",
    "plot_gsea_go",
    "plot_cci_dots",
    "plot_cnv_heatmap",
    "plot_markers_and_expression_dot",
    "plot_violin_for_gene_expression_with_signif_difference",
    "plot_box_for_gene_expression_with_signif_difference",
    "plot_box_for_cci_with_signif_difference",
    "plot_box_for_celltype_population_with_signif_difference",
    # beside the tools
    "plot_box_with_signif_from_df",
    "embed_subset_sample",
    "find_tumor_origin_celltype",
    "make_code_snippet_plot_box",
    "sankey_to_base64_html",
    # configuration records
    "UMAPEmbedConfig",
    "UMAPPlotConfig",
    "PopulationComputeConfig",
    "PopulationPlotConfig",
    "DEGComputeConfig",
    "DEGPlotConfig",
    "GSAComputeConfig",
    "GSABarPlotConfig",
    "GSADotPlotConfig",
    "CCIComputeConfig",
    "CCIDotPlotConfig",
    "CNVComputeConfig",
    "CNVHeatmapStyle",
    "CNVDataKeys",
    "MarkerFindConfig",
    "MarkerPlotConfig",
    "ViolinSignifTestConfig",
    "GeneSelectConfig",
    "ViolinPlotStyle",
    "ObsFilter",
    "SignifTestConfig",
    "FeatureSelectConfig",
    "BoxPlotStyle",
    # the value sets the records' fields take
    "TaxoLevel",
    "GroupByMode",
    "DEGMode",
    "GSAMode",
    "GSAPlotType",
    "GSASource",
    # registries and the tool defaults
    "TOOL_FUNCS",
    "TOOL_CONFIG_MAP",
    "Tool_config_map",
    "Config_Name_to_Class_map",
    "SCHEMA_REGISTRY",
    "FUNC_ARGS_SCHEMA_REGISTRY",
    "FUNCTION_DEF_REGISTRY",
    "build_tool_defaults_v3",
    # argument schemas
    "ACTION_SCHEMA_UMAP",
    "ACTION_SCHEMA_POPULATION",
    "ACTION_SCHEMA_DEG",
    "ACTION_SCHEMA_GSA",
    "ACTION_SCHEMA_GSEA",
    "ACTION_SCHEMA_CCI",
    "ACTION_SCHEMA_CNV",
    "ACTION_SCHEMA_MARKER",
    "ACTION_SCHEMA_VIOLIN",
    "BOXPLOT_COMMON_PROPS",
    "ACTION_SCHEMA_BOX_GENE",
    "ACTION_SCHEMA_BOX_CCI",
    "ACTION_SCHEMA_BOX_POPULATION",
    "ACTION_SCHEMA_SANKEY",
    # definition texts shown to the model
    "def_plot_umap",
    "def_plot_celltype_population",
    "def_plot_degs_gene_ranking",
    "def_plot_gsea_go",
    "def_plot_cci_dots",
    "def_plot_cnv_heatmap",
    "def_plot_markers_and_expression_dot",
    "def_plot_violin_for_gene_expression_with_signif_difference",
    "def_plot_box",
    "def_plot_box_for_gene_expression_with_signif_difference",
    "def_plot_box_for_cci_with_signif_difference",
    "def_plot_box_for_celltype_population_with_signif_difference",
    "def_plot_sankey",
]


def __dir__():
    # Tab completion offers the tool layer, not its subject files and private helpers.
    return sorted(__all__)
