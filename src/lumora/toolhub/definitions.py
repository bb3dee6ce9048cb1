"""Definition texts of the tools, shown to the model beside each argument schema.

Each text reads as the source of the tool's records and signature with a
placeholder where the body stands.  They are prompt data and bind nothing at
run time: where a text shows a default that differs from the record or the
signature, the record and the signature rule.  Only the Sankey text shows
`show`.
"""

from __future__ import annotations

__all__ = [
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


# ---------------------------------------------------------------------------
# Tested box plots: one records block (short and long form) and three sections
# ---------------------------------------------------------------------------

_BOX_OBSFILTER = '''
@dataclass
class ObsFilter:
    """
    Subset selector for AnnData based on equality on one obs column.

    Examples
    --------
    ObsFilter(obs_col="condition", value="Tumor")
    """
    obs_col: str
    value: Any

'''

_BOX_SIGNIF_SHORT = '''
@dataclass
class SignifTestConfig:
    """
    Configuration for group-difference significance testing.

    Notes
    -----
    Passed to `test_group_diff` with `ref_group` and `pval_cutoff`.
    """
    ref_group: Optional[str] = None
    pval_cutoff: float = 0.1

'''

_BOX_SIGNIF_LONG = '''
@dataclass
class SignifTestConfig:
    """
    Configuration for group-difference significance testing.

    Notes
    -----
    Passed to `test_group_diff` with `ref_group` and `pval_cutoff`.
    """
    ref_group: Optional[str] = None
    pval_cutoff: float = 0.1
    log2_FC_cutoff: float = 0.1
    min_nz_pct = 0.2

'''

_BOX_SELECT_AND_STYLE = '''
@dataclass
class FeatureSelectConfig:
    """
    Feature selection policy for plotting.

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
    keyword_match: Literal['contains', 'exact'] = "contains"


@dataclass
class BoxPlotStyle:
    """
    Shared plotting style options forwarded to `plot_pct_box`.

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
    annot_fmt: Literal['simple', 'star'] = "simple"
    annot_fontsize: int = 10
    wspace: float = 0.3
    hspace: float = 0.3
    stripplot: bool = True
    stripplot_markersize: int = 5
    cmap: str = "tab10"

'''

_BOX_RECORDS_SHORT = _BOX_OBSFILTER + _BOX_SIGNIF_SHORT + _BOX_SELECT_AND_STYLE
_BOX_RECORDS_LONG = _BOX_OBSFILTER + _BOX_SIGNIF_LONG + _BOX_SELECT_AND_STYLE

_BOX_SECTION_GENE = '''
# =========================================================
# Wrapper 1) Gene expression (sample-mean) box plot
# =========================================================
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
) -> Dict[str, Any]:
    """
    Short description: Box plots of sample-mean gene expression with significant difference between conditions.

    Preprocessing
    -------------
    1) Optional subset filter from `targets` ({"obs_col": ..., "value": ...} -> ObsFilter).
    2) normalize_total + log1p on a working copy (skipped if already log-transformed).
    3) Sample-mean expression table from `get_gene_expression_mean` (group column "sample"),
       with one Group (condition) per sample.

    Parameters
    ----------
    adata_t:
        Processed AnnData (counts in .X, "sample" and `obs_group_col` in .obs).
    target_cells:
        Cell types whose cells are used (empty: all cells).
    target_genes:
        Genes to test and plot. If empty, every gene is tested and the top genes are plotted.
    targets:
        Optional subset filter {"obs_col": str, "value": Any}.
    obs_group_col:
        obs column that defines the groups compared (default "condition").
    group_col_out:
        Name of the group column of the sample x gene table (default "Group").
    test_cfg / select_cfg / style:
        SignifTestConfig / FeatureSelectConfig / BoxPlotStyle.
    rename_dict:
        Optional abbreviation map of cell-type names.

    Returns
    -------
    The engine's result (test table, plotted items, warnings, img_base64),
    plus "df_raw" (sample x gene table) and "subset".

    Example
    -------
    plot_box_for_gene_expression_with_signif_difference(
        adata_t,
        target_genes=["CXCL13", "PDCD1", "HAVCR2"],
        targets={"obs_col": "celltype_minor", "value": "T cell CD8+"},
        test_cfg=SignifTestConfig(ref_group="Normal"),
    )
    """
    """ Some Code"""
    out = plot_box_with_signif_from_df(
        df_mean,
        group_col=group_col_out,
        test_cfg=test_cfg,
        select_cfg=select_cfg,
        style=style,
        ylabel="Gene expression (sample mean)",
        rename_dict=rename_dict,
        rename_key="celltype_minor",
    )
    out["df_raw"] = df_mean
    out["subset"] = subset
    return out

'''

_BOX_SECTION_CCI = '''
# =========================================================
# Wrapper 2) CCI (sample-mean) box plot
# =========================================================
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
) -> Dict[str, Any]:
    """
    Short description: Box plots of sample-mean CCI with significant difference between conditions.

    Preprocessing
    -------------
    1) Optional subset filter from `targets`.
    2) Per-sample interaction means from `get_cci_means` over adata_t.uns["CCI_sample"],
       restricted to `target_cells`; one Group (condition) per sample.

    Parameters
    ----------
    target_cells:
        Cell types whose interactions (as sender or receiver) are kept.
    target_genes:
        Genes (ligands or receptors) to look for; matched with "contains" by default,
        since CCI ids are composite names (geneA_geneB--cellA|cellB).
    targets:
        Optional subset filter {"obs_col": str, "value": Any}.
    test_cfg / select_cfg / style:
        SignifTestConfig / FeatureSelectConfig / BoxPlotStyle.
    rename_dict:
        Optional abbreviation map of cell-type names.

    Returns
    -------
    The engine's result, plus "df_raw" (sample x interaction table) and "subset".
    """
    """ Some Code"""
    out = plot_box_with_signif_from_df(
        df_cci,
        group_col="Group",
        test_cfg=test_cfg,
        select_cfg=select_cfg,
        style=style,
        ylabel="CCI sample mean",
        rename_dict=rename_dict,
    )
    out["df_raw"] = df_cci
    out["subset"] = subset
    return out

'''

_BOX_SECTION_POPULATION = '''
# =========================================================
# Wrapper 3) Celltype population (per-sample proportion) box plot
# =========================================================
def plot_box_for_celltype_population_with_signif_difference(
    adata_t,
    *,
    taxo_level: Literal["major", "minor", "subset"] = "minor",
    targets: Optional[Dict[str, Any]] = None,
    test_cfg: Optional[SignifTestConfig] = None,
    select_cfg: Optional[FeatureSelectConfig] = None,
    style: Optional[BoxPlotStyle] = None,
    rename_dict: Optional[dict] = None,
) -> Dict[str, Any]:
    """
    Short description: Box plots of sample-wise celltype proportions with significant difference between conditions.

    Preprocessing
    -------------
    1) Optional subset filter from `targets`.
    2) Taxonomy column from `taxo_level` ("major" -> celltype_major, "minor" -> celltype_minor,
       "subset" -> celltype_subset).
    3) Per-sample counts and proportions from `get_population_per_sample`;
       one Group (condition) per sample.

    Parameters
    ----------
    taxo_level:
        "major", "minor" or "subset" (default "minor").
    targets:
        Optional subset filter {"obs_col": str, "value": Any}.
    test_cfg / select_cfg / style:
        SignifTestConfig / FeatureSelectConfig / BoxPlotStyle.
    rename_dict:
        Optional abbreviation map of cell-type names.

    Returns
    -------
    The engine's result, plus "df_cnt", "df_raw", "subset" and "taxo_level".
    """
    """ Some Code"""
    out = plot_box_with_signif_from_df(
        df_pct,
        group_col="Group",
        test_cfg=test_cfg,
        select_cfg=select_cfg,
        style=style,
        ylabel="Celltype proportion",
        rename_dict=rename_dict,
    )
    out["df_cnt"] = df_cnt
    out["df_raw"] = df_pct
    out["subset"] = subset
    out["taxo_level"] = taxo_level
    return out

'''

def_plot_box = _BOX_RECORDS_SHORT + _BOX_SECTION_GENE + _BOX_SECTION_CCI + _BOX_SECTION_POPULATION
def_plot_box_for_gene_expression_with_signif_difference = _BOX_RECORDS_SHORT + _BOX_SECTION_GENE
def_plot_box_for_cci_with_signif_difference = _BOX_RECORDS_SHORT + _BOX_SECTION_CCI
def_plot_box_for_celltype_population_with_signif_difference = _BOX_RECORDS_LONG + _BOX_SECTION_POPULATION


# ---------------------------------------------------------------------------
# CCI dot plot (the records appear twice, as the model has always been shown them)
# ---------------------------------------------------------------------------

_CCI_DOT_CFG = '''
@dataclass
class CCIDotPlotConfig:
    """
    Style and filtering options forwarded to `plot_cci_dot`.

    One dot = one gene pair between one cell pair;
    dot color = log2(mean), dot size = -log10(p-value).
    """
    n_pairs_to_show: int = 80
    pval_cutoff: float = 0.1
    mean_cutoff: float = 0.1
    title: Optional[str] = None
    title_fontsize: int = 12
    legend_fontsize: int = 9
    legend_marker_size: int = 9
    tick_fontsize: int = 9
    xtick_rotation: int = 90
    xtick_ha: Literal['right', 'left', 'center'] = "center"
    dpi: int = 100
    swap_ax: bool = True
    cmap: Optional[Union[str, Sequence[str]]] = None

'''

def_plot_cci_dots = (
    '''
@dataclass
class CCIComputeConfig:
    """
    Data selection options for CCI dot plot.

    Parameters
    ----------
    condition:
        If given, the per-condition result of that condition is used
        (or, with aggregation_level="sample", the per-sample results of that condition's samples);
        otherwise the whole stored result.
    expand_ploidy_from_tumor_origin:
        If True and a tumor-origin cell type is found (find_tumor_origin_celltype),
        target cells are expanded with "Aneuploid <cell>" and "Diploid <cell>".
    aggregation_level:
        "sample"   -> per-sample results (adata.uns["CCI_sample"])
        otherwise  -> per-condition results (adata.uns["CCI"])
    """
    condition: Optional[str] = None
    expand_ploidy_from_tumor_origin: bool = True
    aggregation_level: str = "condition"

'''
    + _CCI_DOT_CFG
    + '''
@dataclass
class CCIComputeConfig:
    """
    Data selection options for CCI dot plot.

    Parameters
    ----------
    condition:
        If given, the CCI results of that condition are used; otherwise the whole stored result.
    expand_ploidy_from_tumor_origin:
        If True and a tumor-origin cell type is found (find_tumor_origin_celltype),
        target cells are expanded with "Aneuploid <cell>" and "Diploid <cell>".
    """
    condition: Optional[str] = None
    expand_ploidy_from_tumor_origin: bool = True

'''
    + _CCI_DOT_CFG
    + '''
# =========================
# Main function
# =========================
def plot_cci_dots(
    adata,
    *,
    target_cells: Sequence[str] = (),
    target_genes: Sequence[str] = (),
    compute_cfg: Optional[CCIComputeConfig] = None,
    dot_cfg: Optional[CCIDotPlotConfig] = None,
    rename_dict: Optional[dict] = None,
) -> Dict[str, Any]:
    """
    Short description: Plot Cell-Cell Interaction (CCI) dot plot for selected cell types/genes.

    Tool-schema friendly wrapper around `brenquil.plot_cci_dot`.

    Expected
    --------
    adata.uns["CCI"]:
        - dict keyed by condition -> CCI table, or
        - a single (global) CCI table.
    CCI table columns: cell_A, cell_B, gene_A, gene_B, gene_pair, cell_pair, mean, pval.

    Parameters
    ----------
    target_cells:
        Cell types whose interactions (as sender or receiver) are shown.
    target_genes:
        Ligand/receptor genes of interest (empty: all genes).
    compute_cfg:
        CCIComputeConfig (condition, ploidy expansion, aggregation level).
    dot_cfg:
        CCIDotPlotConfig (filtering and style).
    rename_dict:
        Optional abbreviation map; its "celltype_minor" entry is used.
        If None, the default abbreviation map is used.

    Returns
    -------
    dict with keys:
      - condition
      - requested_cells
      - expanded_cells
      - requested_genes
      - used_cci_source
      - warnings

    Examples
    --------
    plot_cci_dots(adata, target_cells=["Macrophage", "T cell"], target_genes=["CXCL12", "CXCR4"])
    plot_cci_dots(
        adata,
        target_cells=["Epithelial"],
        compute_cfg=CCIComputeConfig(condition="Tumor", expand_ploidy_from_tumor_origin=True),
    )
    """
    """ Some Code"""
    return {
        "condition": condition,
        "requested_cells": list(target_cells),
        "expanded_cells": expanded_cells,
        "requested_genes": list(target_genes),
        "used_cci_source": used_cci_source,
        "img_base64": img_base64,
        "warnings": warnings,
    }
'''
)


# ---------------------------------------------------------------------------
# CNV heatmap (its level set still lists "auto")
# ---------------------------------------------------------------------------

def_plot_cnv_heatmap = '''
TaxoLevel = Literal["major", "minor", "subset", "ploidy", "auto"]

GroupByMode = Literal[
    "not specified",
    "celltype_major",
    "celltype_minor",
    "celltype_subset",
    "sample",
    "condition",
]  # raw adata.obs column names are also allowed, but tools should keep to the values above


@dataclass
class CNVComputeConfig:
    """
    Compute / grouping logic for CNV heatmap (plot_cnv).

    taxo_level:
        Level of the column used to subset by target_cells.
        "auto" -> targets["taxo_level"] if it is one of major/minor/subset/ploidy, else "major".
    target_cells:
        Cell types to keep. If none of them matches, the full data is used.
    groupby:
        "not specified" -> "celltype_major" if no subset matched, else "sample_for_deg".
        "sample" / "condition" -> converted to "sample_for_deg" / "condition_for_deg"
        (if present) and CNA spots are turned on.
    add_condition_prefix_to_aneuploid:
        With a "celltype_*" grouping, aneuploid groups are renamed
        "Aneuploid <condition> <celltype_abbrev>".
    """
    taxo_level: TaxoLevel = "auto"
    target_cells: Sequence[str] = ()
    groupby: GroupByMode = "not specified"
    add_condition_prefix_to_aneuploid: bool = True

    # defaults; these are set depending on the grouping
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
    xtick_ha: Literal['right', 'left', 'center'] = "center"


@dataclass
class CNVDataKeys:
    """Where CNV matrices/metadata live in AnnData."""
    cnv_obsm_key: str = "X_cnv"
    cnv_uns_key: str = "cnv"


# =========================
# Main
# =========================
def plot_cnv_heatmap(
    adata,
    *,
    targets: Optional[Dict[str, Any]] = None,
    compute_cfg: Optional[CNVComputeConfig] = None,
    style: Optional[CNVHeatmapStyle] = None,
    keys: Optional[CNVDataKeys] = None,
    rename_dict: Optional[dict] = None,
) -> Dict[str, Any]:
    """
    Short description: Plot CNV heatmap (log2 CNR) grouped by a derived `cell_group` column.

    Supports
    --------
    - Subsetting by cell types (compute_cfg.target_cells at compute_cfg.taxo_level).
    - Automatic grouping (compute_cfg.groupby="not specified").
    - `cell_group` built with cell-type abbreviations (rename_dict).
    - Special handling:
        * groupby "sample" / "condition": the "_for_deg" column is used,
          CNA spots are shown and Ns_min is 4.
        * groupby "celltype_*": aneuploid groups are prefixed with the condition
          (add_condition_prefix_to_aneuploid=True).

    Parameters
    ----------
    adata:
        AnnData with the CNV matrix in adata.obsm[keys.cnv_obsm_key] (default "X_cnv")
        and chr_pos in adata.uns[keys.cnv_uns_key] (default "cnv").
    targets:
        Optional extension hook, e.g. {"taxo_level": "minor"} overrides the automatic level
        when compute_cfg.taxo_level="auto". Subsetting is done by compute_cfg.target_cells.
    compute_cfg:
        CNVComputeConfig (subsetting and grouping).
    style:
        CNVHeatmapStyle (heatmap styling).
    keys:
        CNVDataKeys (where the CNV data live).
    rename_dict:
        Abbreviation map keyed by "celltype_major", "celltype_minor", "celltype_subset".

    Returns
    -------
    dict with keys:
      - taxo_level
      - subset_n_cells
      - subset_applied
      - groupby_requested
      - groupby_used
      - Ns_min
      - show_cna_spots
      - N_cells_min

    Examples
    --------
    # all cells, automatic grouping
    plot_cnv_heatmap(adata)

    # macrophages (minor level), grouped by sample
    plot_cnv_heatmap(
        adata,
        compute_cfg=CNVComputeConfig(taxo_level="minor", target_cells=["Macrophage"], groupby="sample"),
    )

    # all cells grouped by celltype_minor, aneuploid groups prefixed with the condition
    plot_cnv_heatmap(
        adata,
        compute_cfg=CNVComputeConfig(groupby="celltype_minor", add_condition_prefix_to_aneuploid=True),
    )
    """
    """ Some Code"""
    return {
        "taxo_level": taxo_level,
        "subset_n_cells": int(adata_s.n_obs),
        "subset_applied": subset_applied,
        "groupby_requested": compute_cfg.groupby,
        "groupby_used": groupby_used,
        "Ns_min": Ns_min,
        "show_cna_spots": show_cna_spots,
        "N_cells_min": N_cells_min,
        "cnv_obsm_key": keys.cnv_obsm_key,
        "cnv_uns_key": keys.cnv_uns_key,
        "img_base64": img_base64,
    }
'''


# ---------------------------------------------------------------------------
# DEG ranking
# ---------------------------------------------------------------------------

def_plot_degs_gene_ranking = '''
DEGMode = Literal["DEG", "DEG_vs_ref"]


@dataclass
class DEGComputeConfig:
    """
    Compute-side options for DEG plotting.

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
    """
    Plot & filtering options forwarded to `plot_deg`.

    Notes
    -----
    - `sort_by` controls how DEG dataframe is ranked before plotting.
    - Default 'nz_pct_score' matches your current behavior.
    """
    n_genes_to_show: int = 30
    pval_cutoff: float = 0.01
    sort_by: str = "nz_pct_score"

    figsize: Tuple[float, float] = (4, 2)
    dpi: int = 100

    text_fontsize: int = 7
    title_fontsize: int = 12
    label_fontsize: int = 10
    tick_fontsize: int = 9

    ncols: int = 5
    wspace: float = 0.2
    hspace: float = 0.5

    show_log_pv: bool = False


# =========================
# Main function
# =========================
def plot_degs_gene_ranking(
    adata,
    *,
    target_cells: Sequence[str],
    target_genes: Sequence[str] = (),
    compute_cfg: Optional[DEGComputeConfig] = None,
    plot_cfg: Optional[DEGPlotConfig] = None,
) -> Dict[str, Any]:
    """
    Short description: Plot DEG results (gene ranking) for one or more target cell types.

    Tool-schema friendly wrapper around `brenquil.plot_deg`.

    Expected AnnData layout
    -----------------------
    - adata.uns["DEG"] or adata.uns["DEG_vs_ref"]: cell type -> comparison -> DEG table
    - optionally adata.uns["DEG_stat"] or adata.uns["DEG_vs_ref_stat"]: summary counts

    Returns
    -------
    dict with keys:
      - deg_mode
      - taxo_level
      - requested_cells
      - plotted_cells
      - missing_cells
      - cells_without_deg
      - warnings
    """
    """ Some Code"""
    return {
        "deg_mode": compute_cfg.deg_mode,
        "taxo_level": taxo_level,
        "requested_cells": list(target_cells),
        "plotted_cells": plotted_cells,
        "missing_cells": missing_cells,
        "cells_without_deg": cells_without_deg,
        "img_base64": img_base64,
        "warnings": warnings,
    }
'''


# ---------------------------------------------------------------------------
# GSEA / GO
# ---------------------------------------------------------------------------

def_plot_gsea_go = '''
GSAMode = Literal["gsea", "go", "gsa"]
GSAPlotType = Literal["bar", "dot"]
GSASource = Literal["GSEA", "GSEA_vs_ref", "GSA_up", "GSA_vs_ref_up"]


@dataclass
class GSAComputeConfig:
    """
    Data-source selection for GSEA/GO plots stored in `adata.uns`.

    Parameters
    ----------
    gsa_mode:
        "gsea" -> adata.uns["GSEA"]   (or "GSEA_vs_ref" if use_ref=True)
        "go"   -> adata.uns["GSA_up"] (or "GSA_vs_ref_up" if use_ref=True)
    use_ref:
        If True, prefer the *_vs_ref results when present; otherwise fall back.
    taxo_level:
        obs column used to check the target cell types.
        If None, adata.uns["analysis_parameters"]["CCI_DEG_BASE"] is used.
    comp_item:
        Comparison key inside the nested results: adata.uns[source][cell][comp_item].
        If None, adata.uns[source][cell] is used directly.
    """
    gsa_mode: GSAMode = "gsea"
    use_ref: bool = False
    taxo_level: Optional[str] = None
    comp_item: Optional[str] = None
    n_pws_to_show: int = 20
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
    title: Optional[str] = None  # if None, made automatically from the source key and the cell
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


# Main function
def plot_gsea_go(
    adata,
    *,
    target_cells: Sequence[str] = None,
    plot_type: GSAPlotType = "bar",
    compute_cfg: Optional[GSAComputeConfig] = None,
    bar_cfg: Optional[GSABarPlotConfig] = None,
    dot_cfg: Optional[GSADotPlotConfig] = None,
) -> Dict[str, Any]:
    """
    Short description: Plot GSEA/GO(GSA) results (in bar plots or dot plot) for one or more target cell types.

    - compute_cfg selects the data source (GSEA or GO, reference variant, comparison)
      and filters / ranks the gene sets.
    - plot_type chooses the plot: "bar" needs exactly one target cell type,
      otherwise a dot plot is drawn.
    - bar_cfg / dot_cfg hold the style of the bar plot / dot plot.

    Parameters
    ----------
    adata:
        AnnData with the gene-set results in adata.uns ("GSEA", "GSEA_vs_ref", "GSA_up", "GSA_vs_ref_up").
    target_cells:
        Cell types whose results are shown. Default: None.
    plot_type:
        "bar" or "dot". Default: "bar".
    compute_cfg:
        Optional GSAComputeConfig.
    bar_cfg:
        Optional GSABarPlotConfig.
    dot_cfg:
        Optional GSADotPlotConfig.

    Returns
    -------
    dict with keys:
      - gsa_item
      - gsa_mode
      - use_ref
      - taxo_level
      - comp_item
      - plot_type
      - requested_cells
      - plotted_cells
      - missing_cells
      - cells_without_gsa
      - warnings

    Examples
    --------
    plot_gsea_go(adata, target_cells=["Macrophage"], plot_type="bar",
                 compute_cfg=GSAComputeConfig(gsa_mode="gsea"))

    plot_gsea_go(adata, target_cells=["Macrophage", "T cell"], plot_type="dot",
                 compute_cfg=GSAComputeConfig(gsa_mode="go", use_ref=True, comp_item="Tumor_vs_Normal"))
    """
    """ Some Code"""
    return {
        "gsa_item": gsa_item,
        "gsa_mode": compute_cfg.gsa_mode,
        "use_ref": compute_cfg.use_ref,
        "taxo_level": taxo_level,
        "comp_item": compute_cfg.comp_item,
        "plot_type": plot_type,
        "requested_cells": list(target_cells or []),
        "plotted_cells": plotted_cells,
        "missing_cells": missing_cells,
        "cells_without_gsa": cells_without_gsa,
        "warnings": warnings,
        "img_base64": img_base64,
        "ax": ax,
    }
'''


# ---------------------------------------------------------------------------
# Markers
# ---------------------------------------------------------------------------

def_plot_markers_and_expression_dot = '''
@dataclass
class MarkerFindConfig:
    """
    Configuration for selecting condition-specific marker genes from DEG table.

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
    """
    Configuration for plotting marker expression patterns.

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


@dataclass
class ObsFilter:
    """Subset selector for AnnData based on obs column equality."""
    obs_col: str
    value: Any


# ==========================================================
# Wrapper: find condition-specific markers -> plot expression
# ==========================================================
def plot_markers_and_expression_dot(
    adata_t,
    *,
    target_cell: Optional[str] = None,
    deg_key: str = None,
    targets: Optional[Dict[str, Any]] = None,
    title: Optional[str] = None,
    find_cfg: Optional[MarkerFindConfig] = None,
    plot_cfg: Optional[MarkerPlotConfig] = None,
) -> Dict[str, Any]:
    """
    Short description: Dot plot showing marker expression patterns, e.g., subset markers or condition-specific markers for a given cell type. 

    Steps
    -----
    1) Retrieve the DEG table of the target cell type: adata_t.uns[deg_key][target_cell].
    2) Find condition-specific markers (optionally cell-surface genes only).
    3) Plot the expression of those markers as a dot plot.

    Parameters
    ----------
    adata_t:
        VELTA-processed AnnData containing DEG results in `adata.uns[deg_key]`.
    target_cell:
        Cell type whose DEG table is used to find the markers.
    deg_key:
        Key of the DEG results in adata.uns (default "DEG"; or "DEG_vs_ref").
    targets:
        Optional subset filter {"obs_col": str, "value": Any},
        e.g. {"obs_col": "condition", "value": "Tumor"}.
    title:
        Figure title. Default: "{target_cell} marker expression pattern".
    find_cfg:
        MarkerFindConfig (marker search).
    plot_cfg:
        MarkerPlotConfig (dot plot).

    Returns
    -------
    dict with keys:
      - target_cell
      - markers
      - df_deg_dct_updated
      - markers_used_for_plot
      - subset
      - title
      - warnings
      - img_base64
      - images

    Depends on
    ----------
    - find_condition_specific_markers (brenquil)
    - plot_marker_exp (brenquil)
    """
    """ Some Code"""
    return {
        "target_cell": target_cell,
        "markers": markers,
        "df_deg_dct_updated": df_deg_dct_updated,
        "markers_used_for_plot": markers_used_for_plot,
        "subset": subset,
        "title": title,
        "warnings": warnings,
    }
'''


# ---------------------------------------------------------------------------
# Sankey (the one text that shows `show`)
# ---------------------------------------------------------------------------

def_plot_sankey = '''
def plot_sankey(
    adata_t,
    *,
    obs_columns: List[str],
    text_fs: int = 12,
    min_th: int = 0,
    WH: Tuple[int, int] = (600, 800),
    title: Optional[str] = None,
    level_names: Optional[List[str]] = None,
    show: bool = True,
) -> Dict[str, Any]:
    """
    Tool-friendly Sankey plot from AnnData.obs columns.

    Parameters (for the tool schema)
    --------------------------------
    obs_columns:
        Ordered obs column names representing the levels from left to right,
        e.g. ["celltype_major", "celltype_minor", "celltype_subset"].
    show:
        If True, display the diagram with display_base64_auto.
        The result is always a dict with "img_base64".

    Notes
    -----
    - adata_t is injected at runtime (NOT part of tool schema).
    - The result carries the HTML (base64) and "WH" for LUMORA display pipeline.
    """
    # ... (nodes, links and the Sankey trace are built above) ...

    fig.data[0].node.x = node_x
    annotations = []
    for i, name in enumerate(level_names or [], start=1):
        annotations.append(dict(
            x=level_x.get(i, 0.5), y=1.06, xref="paper", yref="paper",
            text=name, showarrow=False, xanchor="center", yanchor="bottom",
            font=dict(size=int(text_fs * 1.1)),
        ))
    fig.update_layout(annotations=annotations, margin=dict(t=90))

    html_b64 = sankey_to_base64_html(fig)
    result = {
        "data": "Sankey diagram",
        "html_base64": html_b64,
        "img_base64": None,
        "WH": (int(WH[0] * 1.05), int(WH[1] * 1.05)),
        "warnings": [],
        "meta": {"obs_columns": obs_columns, "level_names": level_names, "min_th": min_th},
    }
    if show:
        display_base64_auto(html_b64, width=result["WH"][0], height=result["WH"][1])
    return result
'''


# ---------------------------------------------------------------------------
# Cell-type population
# ---------------------------------------------------------------------------

def_plot_celltype_population = '''
TaxoLevel = Literal["major", "minor", "subset", "ploidy"]


@dataclass
class PopulationComputeConfig:
    """
    Compute-side parameters for per-sample population summary.

    taxo_level -> obs column:
      - "major"  -> "celltype_major"
      - "minor"  -> "celltype_minor"
      - "subset" -> "celltype_subset"
      - "ploidy" -> "ploidy_dec"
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


def plot_celltype_population(
    adata_t,
    *,
    targets: Optional[Dict[str, Any]] = None,
    compute_cfg: Optional[PopulationComputeConfig] = None,
    plot_cfg: Optional[PopulationPlotConfig] = None,
) -> Optional[Dict[str, Any]]:
    """
    Short description: Plot per-sample celltype population (counts and percentages) as grouped bars.

    Tool-schema notes
    -----------------
    - targets: {"obs_col": str, "value": Any}
    - compute_cfg / plot_cfg encapsulate all parameters (dataclasses).
    - taxo_level: one of "major", "minor", "subset", "ploidy".

    Parameters
    ----------
    adata_t:
        AnnData with the sample column (compute_cfg.sample_col) and the category
        column of compute_cfg.taxo_level in .obs.
    targets:
        Optional subset filter, e.g. {"obs_col": "condition", "value": "Tumor"}.
        If None, all cells are used.
    compute_cfg:
        PopulationComputeConfig (taxonomy level, sample column, sort order).
    plot_cfg:
        PopulationPlotConfig (grouped bar plot styling).

    Returns
    -------
    dict with the category column, the taxonomy level, the subset, the sort order,
    and the tables of cell counts and percentages per sample; None on invalid input.
    """
    """ Some Code"""
    return {
        "category_col": category_col,
        "taxo_level": compute_cfg.taxo_level,
        "subset": targets,
        "sorted_by": sort_by,
        "Cell counts per sample": df_cnt,
        "Cell percentages per sample": df_pct,
        "img_base64": img_base64,
        "images": images,
    }
'''


# ---------------------------------------------------------------------------
# UMAP (the text's items_to_plot lists six columns; the tool's default has five)
# ---------------------------------------------------------------------------

def_plot_umap = '''
@dataclass
class UMAPEmbedConfig:
    """
    Compute-side parameters (Scanpy pipeline).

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


# =========================
# Main function
# =========================
def plot_umap(
    adata_t,
    *,
    items_to_plot: Sequence[str] = ("condition", "celltype_major", "celltype_minor", "celltype_subset", "ploidy_dec", "sample"),
    targets: Optional[Dict[str, Any]] = None,
    full_name: bool = False,
    embed_cfg: Optional[UMAPEmbedConfig] = None,
    plot_cfg: Optional[UMAPPlotConfig] = None,
    auto_tune_subset: Literal["off", "safe", "aggressive"] = "off",
    cache_full_to_parent: bool = True,
    force_recompute_full: bool = False,
) -> Optional[Dict[str, Any]]:
    """
    Short description: UMAP/t-SNE visualization, either based on gene-expression (X, default) or based on CNV (X_cnv).

    HARD RULES
    ----------
    Full data (targets is None):
      - If the embedding already exists in adata_t, reuse it (unless force_recompute_full=True).
      - Otherwise compute PCA -> neighbors -> UMAP (or t-SNE) on a working copy and,
        if cache_full_to_parent=True, cache the results back into adata_t.
    Subset (targets given):
      - ALWAYS recompute: normalize_total -> log1p -> highly variable genes (n_top_genes)
        -> PCA -> neighbors -> UMAP (or t-SNE).
      - NEVER cache subset results back into adata_t.

    CNV (embed_cfg.cnv=True):
      - Only the key namespace changes (X_cnv_pca, X_cnv_umap, cnv_neighbors_info, ...).

    Parameters
    ----------
    items_to_plot:
        adata.obs column names or adata.var gene symbols, one panel each.
    targets:
        {"obs_col": ..., "value": ...} to subset the cells, e.g. {"obs_col": "celltype_major", "value": "T cell"}.
    full_name:
        If False, cell-type names are abbreviated in the legends.
    auto_tune_subset:
        "off": use embed_cfg.n_pcs / n_neighbors as given;
        "safe" / "aggressive": adjust n_pcs and n_neighbors to the subset size.

    Returns
    -------
    Metadata dict for downstream logging/tests; None if invalid targets.
    """
    """ Some Code"""
    return {
        "subset": None if targets is None else {"obs_col": obs_col, "value": value},
        "cnv": embed_cfg.cnv,
        "embed_key": embed_key,
        "pca_key": pca_key,
        "neighbors_key": neighbors_key,
        "items_plotted": items_plotted,
        "auto_tune_subset": auto_tune_subset,
        "used_params": {"n_pcs": n_pcs, "n_neighbors": n_neighbors, "clustering_res": clustering_res},
        "cached_full_to_parent": cached_full_to_parent,
        "img_base64": img_base64,
        "images": images,
    }
'''


# ---------------------------------------------------------------------------
# Tested violin
# ---------------------------------------------------------------------------

def_plot_violin_for_gene_expression_with_signif_difference = '''
@dataclass
class ObsFilter:
    """
    Subset selector for AnnData based on equality on one obs column.

    Examples
    --------
    ObsFilter(obs_col="celltype_minor", value="Macrophage")
    """
    obs_col: str
    value: Any


@dataclass
class ViolinSignifTestConfig:
    """
    Configuration for group-difference significance testing.

    Notes
    -----
    Passed to `test_group_diff` with `ref_group` and `pval_cutoff`.
    """
    ref_group: Optional[str] = None
    pval_cutoff: float = 0.1
    log2_FC_cutoff: float = 0.1
    min_nz_pct = 0.2


@dataclass
class GeneSelectConfig:
    """
    Feature selection policy for plotting.

    Priority:
      1) genes_to_plot non-empty   -> plot those genes (if present in the data)
      2) target_keywords non-empty -> select genes by keyword matching
      3) otherwise                 -> plot the first N genes of the test result (N = max_n_genes_to_plot)

    Note: keyword_match="exact" is recommended for gene expression.
    """
    max_n_genes_to_plot: int = 8
    genes_to_plot: Sequence[str] = ()
    target_keywords: Sequence[str] = ()
    keyword_match: Literal['contains', 'exact'] = "exact"


@dataclass
class ViolinPlotStyle:
    """
    Style options forwarded to `plot_violin` (brenquil).

    Keep it compact for tool calling.
    """
    # core layout
    ncols: int = 3
    figsize: Tuple[float, float] = (2.5, 2.0)
    dpi: int = 100
    wspace: float = 0.2
    hspace: float = 0.3

    # violin aesthetics
    scale: Literal['area', 'count', 'width'] = "width"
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
    xtick_ha: Literal['right', 'left', 'center'] = "right"

    # coloring
    cmap: str = "tab10"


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
) -> Dict[str, Any]:
    """
    Short description: Violin plots of gene expression across groups, for user-selected genes (target_genes) or statistically different genes (based on sample-mean testing).

    Steps
    -----
    1) Optional subset filter from `targets` ({"obs_col": ..., "value": ...} -> ObsFilter).
    2) normalize_total + log1p on a working copy (skipped if already log-transformed).
    3) Per-sample mean table from `get_gene_expression_mean` (group column "sample").
    4) `test_group_diff` on the sample-mean table -> p-values per gene.
    5) Gene selection by GeneSelectConfig (target_genes first).
    6) Single-cell violins grouped by `obs_group_col`, one panel per gene.

    Parameters
    ----------
    target_genes:
        Genes to plot. If empty, the statistically different genes are used.
    targets:
        Optional subset filter {"obs_col": str, "value": Any}.
    obs_group_col:
        obs column that defines the groups on the x axis (default "condition").
    group_col_out:
        Name of the group column of the sample-mean table (default "Group").
    test_cfg / select_cfg / style:
        ViolinSignifTestConfig / GeneSelectConfig / ViolinPlotStyle.

    Returns
    -------
    dict with keys: "subset", "genes_plotted", "df_test", "warnings"

    Examples
    --------
    # 세 유전자의 발현을 Normal 대비 비교
    plot_violin_for_gene_expression_with_signif_difference(
        adata_t,
        target_genes=["CD274", "PDCD1", "CTLA4"],
        test_cfg=ViolinSignifTestConfig(ref_group="Normal"),
    )

    # Macrophage subset에서 유의한 상위 6개 유전자
    plot_violin_for_gene_expression_with_signif_difference(
        adata_t,
        targets={"obs_col": "celltype_minor", "value": "Macrophage"},
        select_cfg=GeneSelectConfig(max_n_genes_to_plot=6),
    )
    """
    """ Some Code"""
    return {
        "subset": subset,
        "genes_plotted": genes_plotted,
        "df_test": df_test,
        "warnings": warnings,
        "img_base64": img_base64,
    }
'''
