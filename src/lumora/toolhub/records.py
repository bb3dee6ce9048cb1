"""Config records of the tools and the closed value sets they are annotated with.

Every record is a plain ``@dataclass``: fields are stored as given, nothing is
converted or validated (the argument schemas keep the model within bounds; the
tools check what they read).  Annotations stay texts, so the value sets below
document the fields without being resolved at run time.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict, List, Literal, Optional, Sequence, Tuple, Union  # noqa: F401

__all__ = [
    # value sets
    "TaxoLevel",
    "GroupByMode",
    "DEGMode",
    "GSAMode",
    "GSAPlotType",
    "GSASource",
    # records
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
]


# ---------------------------------------------------------------------------
# Value sets
# ---------------------------------------------------------------------------

# The taxonomy levels a population request can name.  The CNV heatmap also
# accepts "auto" (its record, schema and definition text say so); the shared
# alias keeps the four concrete levels.
TaxoLevel = Literal["major", "minor", "subset", "ploidy"]

GroupByMode = Literal[
    "not specified",
    "celltype_major",
    "celltype_minor",
    "celltype_subset",
    "sample",
    "condition",
]

DEGMode = Literal["DEG", "DEG_vs_ref"]

GSAMode = Literal["gsea", "go", "gsa"]
GSAPlotType = Literal["bar", "dot"]
GSASource = Literal["GSEA", "GSEA_vs_ref", "GSA_up", "GSA_vs_ref_up"]


# ---------------------------------------------------------------------------
# Embedding (plot_umap)
# ---------------------------------------------------------------------------


@dataclass
class UMAPEmbedConfig:
    """Compute-side parameters (Scanpy pipeline).

    cnv=True means: use separate key namespace (X_cnv_pca, X_cnv_umap, cnv_neighbors_info, ...)
    while the PCA / neighbors / UMAP computation follows the same pipeline as for RNA.
    """

    use_coord: Literal["umap", "tsne"] = "umap"
    n_pcs: int = 15
    n_neighbors: int = 11
    clustering_res: float = 1.0
    cnv: bool = False
    n_top_genes: int = 2000


@dataclass
class UMAPPlotConfig:
    """Plot styling options."""

    ncols: int = 3
    figsize: Tuple[float, float] = (4, 4)
    wspace: float = 0.3
    hspace: float = 0.3
    legend_fontsize: int = 10
    palette: str = "Spectral"
    add_outline: bool = True
    vmax: Union[str, float] = "p99"
    vmin: Union[str, float] = 0


# ---------------------------------------------------------------------------
# Cell-type population (plot_celltype_population)
# ---------------------------------------------------------------------------


@dataclass
class PopulationComputeConfig:
    """Compute-side parameters for per-sample population summary.

    taxo_level -> obs column:
      - "major"  -> celltype_major
      - "minor"  -> celltype_minor
      - "subset" -> celltype_subset
      - "ploidy" -> ploidy_dec
    """

    taxo_level: TaxoLevel = "minor"
    sample_col: str = "sample"
    sort_by: Tuple[str, ...] = ()


@dataclass
class PopulationPlotConfig:
    """Plot styling options for grouped bar plot."""

    bar_width: float = 0.6
    title: Optional[str] = None
    title_fontsize: int = 12
    title_y_pos: float = 1.2
    label_fontsize: int = 11
    tick_fontsize: int = 10
    xtick_rotation: int = 45
    xtick_ha: Literal["right", "left", "center"] = "right"
    legend_fontsize: int = 9
    legend_loc: str = "center left"
    legend_bbox_to_anchor: Tuple[float, float] = (1.05, 0.5)
    legend_ncol: int = 1
    cmap: Optional[Union[str, Sequence[str]]] = None
    wspace: float = 0.3
    hspace: float = 0.2
    figsize: Tuple[float, float] = (7, 2)
    dpi: int = 100


# ---------------------------------------------------------------------------
# DEG ranking (plot_degs_gene_ranking)
# ---------------------------------------------------------------------------


@dataclass
class DEGComputeConfig:
    """Compute-side options for DEG plotting.

    deg_mode:
        "DEG"        -> adata.uns["DEG"]        (each condition vs. the rest)
        "DEG_vs_ref" -> adata.uns["DEG_vs_ref"] (each condition vs. the reference)
    taxo_level:
        obs column whose values name the cell types.
        If None, adata.uns["analysis_parameters"]["CCI_DEG_BASE"] is used.
    """

    deg_mode: DEGMode = "DEG"
    taxo_level: Optional[str] = None


@dataclass
class DEGPlotConfig:
    """Plot & filtering options forwarded to `plot_deg`.

    Notes
    -----
    - `sort_by` controls how DEG dataframe is ranked before plotting.
    - Default 'nz_pct_score' matches your current behavior.
    """

    n_genes_to_show: int = 30
    pval_cutoff: float = 0.05
    sort_by: str = "nz_pct_score"
    figsize: Tuple[float, float] = (5, 2.5)
    dpi: int = 100
    text_fontsize: int = 7
    title_fontsize: int = 11
    label_fontsize: int = 10
    tick_fontsize: int = 9
    ncols: int = 5
    wspace: float = 0.2
    hspace: float = 0.5
    show_log_pv: bool = False


# ---------------------------------------------------------------------------
# Gene-set results (plot_gsea_go)
# ---------------------------------------------------------------------------


@dataclass
class GSAComputeConfig:
    """Data-source selection for GSEA/GO plots stored in `adata.uns`.

    Parameters
    ----------
    gsa_mode:
        ``"gsea"`` -> ``adata.uns["GSEA"]`` (or ``"GSEA_vs_ref"`` if use_ref);
        ``"go"`` -> ``adata.uns["GSA_up"]`` (or ``"GSA_vs_ref_up"`` if use_ref).
    use_ref:
        Prefer the ``*_vs_ref`` results when present; otherwise fall back.
    taxo_level:
        obs column used to check the target cell types.
        If None, adata.uns["analysis_parameters"]["CCI_DEG_BASE"] is used.
    comp_item:
        Comparison key inside the nested results (adata.uns[source][cell][comp_item]).
        If None, adata.uns[source][cell] is used directly.
    """

    gsa_mode: GSAMode = "gsea"
    use_ref: bool = False
    taxo_level: Optional[str] = None
    comp_item: Optional[str] = None
    n_pws_to_show: int = 30
    pval_cutoff: float = 0.05
    nes_cutoff: float = 1
    sort_by: str = "-log(p-val)"
    ascending: bool = False


@dataclass
class GSABarPlotConfig:
    """Style options forwarded to `plot_gsa_bar`."""

    title: Optional[str] = None
    bar_width: float = 0.8
    title_pos: Tuple[float, float] = (0.5, 1.0)
    title_fontsize: int = 12
    title_ha: str = "center"
    label_fontsize: int = 11
    tick_fontsize: int = 9
    wspace: float = 0.1
    hspace: float = 0.25
    ax: Any = None
    facecolor: str = "tab:blue"
    edgecolor: str = "black"


@dataclass
class GSADotPlotConfig:
    """Style options forwarded to `plot_gsa_dot`."""

    title: Optional[str] = None
    title_fontsize: int = 12
    tick_fontsize: int = 9
    xtick_rotation: int = 90
    xtick_ha: str = "center"
    label_fontsize: int = 11
    legend_fontsize: int = 9
    swap_ax: bool = False
    figsize: Optional[Tuple[float, float]] = None
    dpi: int = 100
    dot_size: int = 50
    cbar_frac: float = 0.1
    cbar_aspect: int = 10
    cmap: str = "Reds"


# ---------------------------------------------------------------------------
# Cell-cell interaction dots (plot_cci_dots)
# ---------------------------------------------------------------------------


@dataclass
class CCIComputeConfig:
    """Data selection options for CCI dot plot.

    Parameters
    ----------
    condition:
        If given, the CCI results of that condition are used;
        otherwise the whole stored result.
    expand_ploidy_from_tumor_origin:
        If True and a tumor-origin cell type is found (find_tumor_origin_celltype),
        the target cell types are extended with "Aneuploid <cell>" and "Diploid <cell>".
    """

    condition: Optional[str] = None
    expand_ploidy_from_tumor_origin: bool = True
    aggregation_level: str = "condition"


@dataclass
class CCIDotPlotConfig:
    """Style and filtering options forwarded to `plot_cci_dot`."""

    n_pairs_to_show: int = 80
    pval_cutoff: float = 0.05
    mean_cutoff: float = 0.01
    title: Optional[str] = None
    title_fontsize: int = 12
    legend_fontsize: int = 9
    legend_marker_size: int = 9
    tick_fontsize: int = 9
    xtick_rotation: int = 90
    xtick_ha: Literal["right", "left", "center"] = "center"
    dpi: int = 100
    swap_ax: bool = True
    cmap: Optional[Union[str, Sequence[str]]] = None


# ---------------------------------------------------------------------------
# CNV heatmap (plot_cnv_heatmap)
# ---------------------------------------------------------------------------


@dataclass
class CNVComputeConfig:
    """Compute / grouping logic for CNV heatmap (plot_cnv).

    taxo_level:
        Level of the column used to subset by `target_cells`
        ("auto": from targets["taxo_level"] if given, else "major").
    target_cells:
        Cell types to keep; if no cell matches, the full data is used.
    groupby:
        "not specified" -> "celltype_major" when no subset matched, else "sample_for_deg".
        "sample" / "condition" -> the "_for_deg" column; CNA spots are shown.
    add_condition_prefix_to_aneuploid:
        With a "celltype_*" grouping, aneuploid groups are renamed
        "Aneuploid <condition> <celltype_abbrev>".
    """

    taxo_level: TaxoLevel = "auto"
    target_cells: Sequence[str] = ()
    groupby: GroupByMode = "not specified"
    add_condition_prefix_to_aneuploid: bool = True

    # defaults; set depending on the grouping
    Ns_min_default: float = 0.5
    show_cna_spots: bool = False
    show_cna_summary: bool = False
    n_cells_min_default: int = 100


@dataclass
class CNVHeatmapStyle:
    """Style options forwarded to brenquil.plot_cnv."""

    title: str = "log2(CNR)"
    title_fontsize: int = 12
    title_y_pos: float = 1.1
    label_fontsize: int = 12
    tick_fontsize: int = 11

    figsize: Tuple[float, float] = (15, 10)
    swap_axes: bool = False
    var_group_rotation: int = 90

    cmap: str = "RdBu_r"
    summary_cmap: str = "Blues"
    vmax: Union[int, float] = 1

    show_ticks: bool = True
    xlabel: str = "Genomic spot"
    xtick_rotation: int = 0
    xtick_ha: Literal["right", "left", "center"] = "center"


@dataclass
class CNVDataKeys:
    """Where CNV matrices/metadata live in AnnData."""

    cnv_obsm_key: str = "X_cnv"
    cnv_uns_key: str = "cnv"


# ---------------------------------------------------------------------------
# Markers (plot_markers_and_expression_dot)
# ---------------------------------------------------------------------------


@dataclass
class MarkerFindConfig:
    """Configuration for selecting condition-specific marker genes from DEG table.

    This config is passed to `find_condition_specific_markers(...)`.

    Typical usage:
    - score_col: 'nz_pct_score' (VELTA default)
    - surfaceome_only: True for therapeutic target discovery
    """

    score_col: str = "nz_pct_score"
    n_markers_max: int = 50
    score_cutoff: float = 0.25
    pval_cutoff: float = 0.05
    fc_cutoff: float = 1.5
    surfaceome_only: bool = True


@dataclass
class MarkerPlotConfig:
    """Configuration for plotting marker expression patterns.

    This config is passed to `plot_marker_exp(...)`.
    Kept relatively small for tool schema.
    """

    # selection / sampling
    N_cells_per_group_min: int = 40
    N_markers_per_group_max: int = 20
    N_markers_total: int = 140

    # aesthetics / layout
    title_y_pos: float = 2.0
    title_fs: int = 24
    text_fs: int = 14
    var_group_height: float = 1.2
    var_group_rotation: int = 45
    standard_scale: Optional[Literal["var", "obs"]] = "var"

    # filtering
    nz_frac_max: float = 0.8
    nz_frac_cutoff: float = 0.05
    rem_mkrs_common_in_N_groups_or_more: int = 3

    # rendering
    legend: bool = True
    figsize: Optional[Tuple[float, float]] = None
    swap_ax: bool = False
    add_rect: bool = True
    cmap: str = "Reds"
    linewidth: float = 2
    linecolor: str = "firebrick"


# ---------------------------------------------------------------------------
# Observation filter, shared by the violin, box and marker tools
# ---------------------------------------------------------------------------


@dataclass
class ObsFilter:
    """Subset selector for AnnData based on equality on one obs column.

    Examples
    --------
    ObsFilter(obs_col="celltype_minor", value="Macrophage")
    """

    obs_col: str
    value: Any


# ---------------------------------------------------------------------------
# Tested violin (plot_violin_for_gene_expression_with_signif_difference)
# ---------------------------------------------------------------------------


@dataclass
class ViolinSignifTestConfig:
    """Configuration for group-difference significance testing.

    Notes
    -----
    Passed to `test_group_diff` (ref_group, pval_cutoff).
    `min_nz_pct` is the minimum fraction (0-1) of cells with non-zero expression
    used when the per-sample gene means are computed.
    """

    ref_group: Optional[str] = None
    pval_cutoff: float = 0.01
    log2_FC_cutoff: float = 0.1
    min_nz_pct: float = 0.2


@dataclass
class GeneSelectConfig:
    """Feature selection policy for plotting.

    Priority:
      1) genes_to_plot non-empty   -> plot those genes (if present in the data)
      2) target_keywords non-empty -> select genes by keyword matching
      3) otherwise                 -> plot the first N genes of the test result (N = max_n_genes_to_plot)

    Note: keyword_match="exact" is recommended for gene expression.
    """

    max_n_genes_to_plot: int = 8
    genes_to_plot: Sequence[str] = ()
    target_keywords: Sequence[str] = ()
    keyword_match: Literal["contains", "exact"] = "exact"


@dataclass
class ViolinPlotStyle:
    """Style options forwarded to `plot_violin` (brenquil).

    Keep it compact for tool calling.
    """

    # core layout
    ncols: int = 3
    figsize: Tuple[float, float] = (2.5, 2.0)
    dpi: int = 100
    wspace: float = 0.2
    hspace: float = 0.3

    # violin aesthetics
    scale: Literal["area", "count", "width"] = "width"
    inner: Optional[str] = "box"
    width: float = 0.9
    linewidth: float = 0.3
    bw: Union[str, float] = "scott"

    # labeling
    group_order: Optional[Sequence[str]] = None
    title: Optional[str] = None
    title_fontsize: int = 14
    title_y_pos: float = 1.0
    label_fontsize: int = 11
    tick_fontsize: int = 10
    xtick_rotation: int = 45
    xtick_ha: Literal["right", "left", "center"] = "right"

    # coloring
    cmap: str = "tab10"


# ---------------------------------------------------------------------------
# Tested box plots (the three plot_box_for_* tools)
# ---------------------------------------------------------------------------


@dataclass
class SignifTestConfig:
    """Configuration for group-difference significance testing.

    Notes
    -----
    Passed to `test_group_diff` (ref_group, pval_cutoff).
    `min_nz_pct` is the minimum fraction (0-1) of cells with non-zero expression
    used when the per-sample gene means are computed (gene-expression box plot).
    """

    ref_group: Optional[str] = None
    pval_cutoff: float = 0.1
    log2_FC_cutoff: float = 0.1
    min_nz_pct: float = 0.2


@dataclass
class FeatureSelectConfig:
    """Feature selection policy for plotting.

    Priority:
      1) items_to_plot non-empty   -> plot those items (if present among the features)
      2) target_keywords non-empty -> select items by keyword matching
      3) otherwise                 -> plot the first N rows of the test result (N = max_n_items_to_plot)

    Notes
    -----
    - keyword_match="exact" is recommended for gene expression and celltype population.
    - keyword_match="contains" is recommended for CCI ids (composite names, e.g. "CXCL12_CXCR4--Fibroblast|T cell").
    """

    max_n_items_to_plot: int = 8
    items_to_plot: Sequence[str] = ()
    target_keywords: Sequence[str] = ()
    keyword_match: Literal["contains", "exact"] = "contains"


@dataclass
class BoxPlotStyle:
    """Shared plotting style options forwarded to `plot_pct_box`.

    Keep this small for tool calling; prefer presets.
    """

    ncols: int = 3
    figsize: Tuple[float, float] = (3.5, 3.5)
    dpi: int = 100
    group_order: Optional[Sequence[str]] = None
    title: Optional[str] = None
    title_y_pos: float = 1.05
    title_fontsize: int = 12
    label_fontsize: int = 11
    tick_fontsize: int = 10
    xtick_rotation: int = 15
    xtick_ha: str = "center"
    annot_ref: Optional[str] = None
    annot_fmt: Literal["simple", "star"] = "simple"
    annot_fontsize: int = 10
    wspace: float = 0.3
    hspace: float = 0.3
    stripplot: bool = True
    stripplot_markersize: int = 5
    cmap: str = "tab10"
