"""JSON argument schemas of the tools.

Each schema is sent to the model as JSON text and validates its answer, so the
key order inside every map is part of the wire format.  Defaults shown here are
what the model sees; values it leaves out come from the tool defaults, which
are read from the records and signatures and may differ on purpose.
"""

from __future__ import annotations

__all__ = [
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
]


# ---------------------------------------------------------------------------
# Tested box plots: select_cfg and style are one set of maps for all three tools
# ---------------------------------------------------------------------------

BOXPLOT_COMMON_PROPS = {
    "select_cfg": {
        "type": "object",
        "properties": {
            "max_n_items_to_plot": {"type": "integer", "default": 8},
            "items_to_plot": {"type": "array", "items": {"type": "string"}, "default": []},
            "target_keywords": {"type": "array", "items": {"type": "string"}, "default": []},
            "keyword_match": {"type": "string", "enum": ["contains", "exact"], "default": "contains"},
        },
    },
    "style": {
        "type": "object",
        "properties": {
            "ncols": {"type": "integer", "default": 3},
            "figsize": {"type": "array", "items": {"type": "number"}, "default": [3.5, 3.5]},
            "dpi": {"type": "integer", "default": 100},
            "xtick_rotation": {"type": "integer", "default": 15},
            "stripplot": {"type": "boolean", "default": True},
            "annot_fmt": {"type": "string", "enum": ["simple", "star"], "default": "simple"},
        },
    },
}

ACTION_SCHEMA_BOX_GENE = {
    "type": "object",
    "properties": {
        "target_genes": {"type": "array", "items": {"type": "string"}},
        "targets": {
            "type": "object",
            "properties": {"obs_col": {"type": "string"}, "value": {"type": "string"}},
        },
        "test_cfg": {
            "type": "object",
            "properties": {
                "ref_group": {"type": "string"},
                "pval_cutoff": {"type": "number", "default": 0.1},
                "log2_FC_cutoff": {"type": "number", "default": 1.0},
                "min_nz_pct": {"type": "number", "default": 0.2},
            },
        },
    },
}
ACTION_SCHEMA_BOX_GENE["properties"].update(BOXPLOT_COMMON_PROPS)

ACTION_SCHEMA_BOX_CCI = {
    "type": "object",
    "properties": {
        "target_cells": {"type": "array", "items": {"type": "string"}},
        "target_genes": {"type": "array", "items": {"type": "string"}},
        "test_cfg": {
            "type": "object",
            "properties": {
                "ref_group": {"type": "string"},
                "pval_cutoff": {"type": "number", "default": 0.1},
                "log2_FC_cutoff": {"type": "number", "default": 0.0},
                "min_nz_pct": {"type": "number", "default": 0.2},
            },
        },
    },
}
ACTION_SCHEMA_BOX_CCI["properties"].update(BOXPLOT_COMMON_PROPS)

ACTION_SCHEMA_BOX_POPULATION = {
    "type": "object",
    "properties": {
        "taxo_level": {"type": "string", "enum": ["major", "minor", "subset"], "default": "minor"},
        "test_cfg": {
            "type": "object",
            "properties": {
                "ref_group": {"type": "string"},
                "pval_cutoff": {"type": "number", "default": 0.1},
                "log2_FC_cutoff": {"type": "number", "default": 0.0},
                "min_nz_pct": {"type": "number", "default": 0.2},
            },
        },
    },
}
ACTION_SCHEMA_BOX_POPULATION["properties"].update(BOXPLOT_COMMON_PROPS)


# ---------------------------------------------------------------------------
# CCI dot plot
# ---------------------------------------------------------------------------

ACTION_SCHEMA_CCI = {
    "type": "object",
    "properties": {
        "target_cells": {
            "type": "array",
            "items": {"type": "string"},
            "description": "분석에 포함할 세포 타입들 (예: ['T cell CD8+', 'Macrophage'])",
        },
        "target_genes": {
            "type": "array",
            "items": {"type": "string"},
            "description": "관심 있는 리간드-수용체 유전자들",
        },
        "compute_cfg": {
            "type": "object",
            "properties": {
                "condition": {
                    "type": "string",
                    "nullable": True,
                    "default": None,
                    "description": "adata.uns['CCI'] 내의 특정 조건 (예: 'TNBC')",
                },
                "expand_ploidy_from_tumor_origin": {"type": "boolean", "default": True},
                "aggregation_level": {"type": "string", "enum": ["condition", "sample"], "default": "condition"},
            },
        },
        "dot_cfg": {
            "type": "object",
            "properties": {
                "n_pairs_to_show": {"type": "integer", "default": 80},
                "pval_cutoff": {"type": "number", "default": 0.05},
                "mean_cutoff": {"type": "number", "default": 0.01},
                "title": {"type": "string", "nullable": True, "default": None},
                "title_fontsize": {"type": "integer", "default": 12},
                "legend_fontsize": {"type": "integer", "default": 9},
                "legend_marker_size": {"type": "integer", "default": 9},
                "tick_fontsize": {"type": "integer", "default": 9},
                "xtick_rotation": {"type": "integer", "default": 90},
                "xtick_ha": {"type": "string", "enum": ["right", "left", "center"], "default": "center"},
                "dpi": {"type": "integer", "default": 100},
                "swap_ax": {"type": "boolean", "default": True},
                "cmap": {
                    "type": "string",
                    "default": None,
                    "description": "컬러맵 이름 (예: 'Viridis', 'RdYlBu_r')",
                },
            },
        },
    },
}


# ---------------------------------------------------------------------------
# CNV heatmap (its taxo_level still offers "auto")
# ---------------------------------------------------------------------------

ACTION_SCHEMA_CNV = {
    "type": "object",
    "properties": {
        "targets": {
            "type": "object",
            "properties": {"obs_col": {"type": "string"}, "value": {"type": "string"}},
            "required": ["obs_col", "value"],
            "description": "데이터 서브셋 필터",
        },
        "compute_cfg": {
            "type": "object",
            "properties": {
                "taxo_level": {
                    "type": "string",
                    "enum": ["major", "minor", "subset", "ploidy", "auto"],
                    "default": "auto",
                },
                "target_cells": {"type": "array", "items": {"type": "string"}, "default": []},
                "groupby": {
                    "type": "string",
                    "enum": [
                        "not specified",
                        "celltype_major",
                        "celltype_minor",
                        "celltype_subset",
                        "sample",
                        "condition",
                    ],
                    "default": "not specified",
                },
                "add_condition_prefix_to_aneuploid": {"type": "boolean", "default": True},
                "Ns_min_default": {"type": "number", "default": 0.5},
                "show_cna_spots": {"type": "boolean", "default": False},
                "show_cna_summary": {"type": "boolean", "default": False},
                "n_cells_min_default": {"type": "integer", "default": 100},
            },
        },
        "style": {
            "type": "object",
            "properties": {
                "title": {"type": "string", "default": "log2(CNR)"},
                "title_fontsize": {"type": "integer", "default": 12},
                "title_y_pos": {"type": "number", "default": 1.1},
                "label_fontsize": {"type": "integer", "default": 12},
                "tick_fontsize": {"type": "integer", "default": 11},
                "figsize": {
                    "type": "array",
                    "items": {"type": "number"},
                    "minItems": 2,
                    "maxItems": 2,
                    "default": [15, 10],
                },
                "swap_axes": {"type": "boolean", "default": False},
                "var_group_rotation": {"type": "integer", "default": 90},
                "cmap": {"type": "string", "default": "RdBu_r"},
                "summary_cmap": {"type": "string", "default": "Blues"},
                "vmax": {"type": "number", "default": 1.0},
                "show_ticks": {"type": "boolean", "default": True},
                "xlabel": {"type": "string", "default": "Genomic spot"},
                "xtick_rotation": {"type": "integer", "default": 0},
                "xtick_ha": {"type": "string", "enum": ["right", "left", "center"], "default": "center"},
            },
        },
    },
}


# ---------------------------------------------------------------------------
# DEG ranking
# ---------------------------------------------------------------------------

ACTION_SCHEMA_DEG = {
    "type": "object",
    "properties": {
        "target_cells": {
            "type": "array",
            "items": {"type": "string"},
            "default": [],
            "description": "분석하려는 세포 타입 리스트 (예: ['Macrophage'])",
        },
        "target_genes": {
            "type": "array",
            "items": {"type": "string"},
            "default": [],
            "description": "분석하고자 하는 유전자 리스트 (예: ['GAPDH', 'CD3E'])",
        },
        "compute_cfg": {
            "type": "object",
            "properties": {
                "deg_mode": {"type": "string", "enum": ["DEG", "DEG_vs_ref"], "default": "DEG"},
                "taxo_level": {
                    "type": "string",
                    "nullable": True,
                    "default": None,
                    "description": "세포 타입을 정의하는 obs 컬럼명 (예: celltype_minor)",
                },
            },
        },
        "plot_cfg": {
            "type": "object",
            "properties": {
                "n_genes_to_show": {"type": "integer", "default": 30},
                "pval_cutoff": {"type": "number", "default": 0.01},
                "sort_by": {"type": "string", "default": "nz_pct_score"},
                "figsize": {
                    "type": "array",
                    "items": {"type": "number"},
                    "minItems": 2,
                    "maxItems": 2,
                    "default": [5, 2.5],
                },
                "dpi": {"type": "integer", "default": 100},
                "text_fontsize": {"type": "integer", "default": 7},
                "title_fontsize": {"type": "integer", "default": 12},
                "label_fontsize": {"type": "integer", "default": 10},
                "tick_fontsize": {"type": "integer", "default": 9},
                "ncols": {"type": "integer", "default": 5},
                "wspace": {"type": "number", "default": 0.2},
                "hspace": {"type": "number", "default": 0.5},
                "show_log_pv": {"type": "boolean", "default": False},
            },
        },
    },
}


# ---------------------------------------------------------------------------
# GSEA / GO
# ---------------------------------------------------------------------------

ACTION_SCHEMA_GSA = {
    "type": "object",
    "properties": {
        "target_cells": {
            "type": "array",
            "items": {"type": "string"},
            "description": "분석 결과를 확인할 세포 타입 리스트",
        },
        "plot_type": {"type": "string", "enum": ["bar", "dot"], "default": "bar"},
        "compute_cfg": {
            "type": "object",
            "properties": {
                "gsa_mode": {"type": "string", "enum": ["gsea", "go", "gsa"], "default": "gsea"},
                "use_ref": {"type": "boolean", "default": False},
                "taxo_level": {"type": "string", "nullable": True, "default": None},
                "comp_item": {"type": "string", "nullable": True, "default": None},
                "pval_cutoff": {"type": "number", "default": 0.05},
                "nes_cutoff": {"type": "number", "default": 1},
                "sort_by": {"type": "string", "default": "-log(p-val)"},
                "ascending": {"type": "boolean", "default": False},
                "n_pws_to_show": {"type": "integer", "default": 20},
            },
        },
        "bar_cfg": {
            "type": "object",
            "properties": {
                "title": {"type": "string", "nullable": True, "default": None},
                "bar_width": {"type": "number", "default": 0.8},
                "title_pos": {
                    "type": "array",
                    "items": {"type": "number"},
                    "minItems": 2,
                    "maxItems": 2,
                    "default": [0.5, 1.0],
                },
                "title_fontsize": {"type": "integer", "default": 12},
                "title_ha": {"type": "string", "default": "center"},
                "label_fontsize": {"type": "integer", "default": 11},
                "tick_fontsize": {"type": "integer", "default": 9},
                "wspace": {"type": "number", "default": 0.1},
                "hspace": {"type": "number", "default": 0.25},
                "facecolor": {"type": "string", "default": "tab:blue"},
                "edgecolor": {"type": "string", "default": "black"},
            },
        },
        "dot_cfg": {
            "type": "object",
            "properties": {
                "title": {"type": "string", "nullable": True, "default": None},
                "title_fontsize": {"type": "integer", "default": 12},
                "tick_fontsize": {"type": "integer", "default": 9},
                "xtick_rotation": {"type": "integer", "default": 90},
                "xtick_ha": {"type": "string", "default": "center"},
                "label_fontsize": {"type": "integer", "default": 11},
                "legend_fontsize": {"type": "integer", "default": 9},
                "swap_ax": {"type": "boolean", "default": False},
                "figsize": {
                    "type": "array",
                    "items": {"type": "number"},
                    "minItems": 2,
                    "maxItems": 2,
                    "nullable": True,
                    "default": None,
                },
                "dpi": {"type": "integer", "default": 100},
                "dot_size": {"type": "integer", "default": 50},
                "cbar_frac": {"type": "number", "default": 0.1},
                "cbar_aspect": {"type": "integer", "default": 10},
                "cmap": {"type": "string", "default": "Reds"},
            },
        },
    },
}
ACTION_SCHEMA_GSEA = ACTION_SCHEMA_GSA


# ---------------------------------------------------------------------------
# Markers
# ---------------------------------------------------------------------------

ACTION_SCHEMA_MARKER = {
    "type": "object",
    "properties": {
        "target_cell": {
            "type": "string",
            "nullable": True,
            "default": None,
            "description": (
                "The name of the celltype to analyze (e.g., 'Epithelial cell'). "
                "MUST be null if the user did not specify any celltype. "
                "If specified, it Must exist in the DEG table and the deg_key shouldn't be null. "
            ),
        },
        "deg_key": {
            "type": "string",
            "enum": ["DEG", "DEG_vs_ref"],
            "nullable": True,
            "default": "DEG",
            "description": (
                "The dictionary key in `adata.uns` containing DEG results. "
                "Choose 'DEG' for standard analysis or 'DEG_vs_ref' for reference-based comparisons. "
                "Used only when target_cell is not null"
            ),
        },
        "targets": {
            "type": "object",
            "default": None,
            "description": "분석 대상을 필터링할 경우 사용 (예: 특정 celltype만 보기)",
            "properties": {"obs_col": {"type": "string"}, "value": {"type": "string"}},
            "required": ["obs_col", "value"],
            "nullable": True,
        },
        "find_cfg": {
            "type": "object",
            "description": "MarkerFindConfig 클래스용 설정",
            "properties": {
                "score_col": {"type": "string", "default": "nz_pct_score"},
                "n_markers_max": {"type": "integer", "default": 50},
                "score_cutoff": {"type": "number", "default": 0.25},
                "pval_cutoff": {"type": "number", "default": 0.05},
                "fc_cutoff": {"type": "number", "default": 1.5},
                "surfaceome_only": {"type": "boolean", "default": True},
            },
        },
        "plot_cfg": {
            "type": "object",
            "description": "MarkerPlotConfig 클래스용 설정",
            "properties": {
                "N_cells_per_group_min": {"type": "integer", "default": 40},
                "N_markers_per_group_max": {"type": "integer", "default": 20},
                "N_markers_total": {"type": "integer", "default": 140},
                "title_y_pos": {"type": "number", "default": 2.0},
                "title_fs": {"type": "integer", "default": 24},
                "text_fs": {"type": "integer", "default": 14},
                "var_group_height": {"type": "number", "default": 1.2},
                "var_group_rotation": {"type": "integer", "default": 45},
                "standard_scale": {"type": "string", "enum": ["var", "obs"], "nullable": True, "default": "var"},
                "nz_frac_max": {"type": "number", "default": 0.8},
                "nz_frac_cutoff": {"type": "number", "default": 0.05},
                "rem_mkrs_common_in_N_groups_or_more": {"type": "integer", "default": 3},
                "legend": {"type": "boolean", "default": True},
                "figsize": {
                    "type": "array",
                    "items": {"type": "number"},
                    "minItems": 2,
                    "maxItems": 2,
                    "nullable": True,
                    "default": None,
                },
                "swap_ax": {"type": "boolean", "default": False},
                "add_rect": {"type": "boolean", "default": True},
                "cmap": {"type": "string", "default": "Reds"},
                "linewidth": {"type": "number", "default": 2.0},
                "linecolor": {"type": "string", "default": "firebrick"},
            },
        },
    },
}


# ---------------------------------------------------------------------------
# Sankey (nulls through type lists, one required key, and `show` offered)
# ---------------------------------------------------------------------------

ACTION_SCHEMA_SANKEY = {
    "type": "object",
    "properties": {
        "obs_columns": {
            "type": "array",
            "minItems": 2,
            "items": {"type": "string"},
            "default": ["celltype_major", "celltype_minor", "celltype_subset"],
            "description": "Ordered AnnData.obs column names representing Sankey levels (left→right).",
        },
        "text_fs": {"type": "integer", "default": 12, "minimum": 6, "maximum": 40},
        "min_th": {"type": "integer", "default": 0, "minimum": 0},
        "WH": {
            "type": "array",
            "items": {"type": "integer"},
            "minItems": 2,
            "maxItems": 2,
            "default": [600, 800],
        },
        "title": {"type": ["string", "null"], "default": None},
        "level_names": {"type": ["array", "null"], "items": {"type": "string"}, "default": None},
        "show": {"type": "boolean", "default": True},
    },
    "required": ["obs_columns"],
}


# ---------------------------------------------------------------------------
# Cell-type population
# ---------------------------------------------------------------------------

ACTION_SCHEMA_POPULATION = {
    "type": "object",
    "properties": {
        "targets": {
            "type": "object",
            "nullable": True,
            "properties": {"obs_col": {"type": "string"}, "value": {"type": "string"}},
            "required": ["obs_col", "value"],
            "description": "분석 대상을 필터링할 경우 사용 (예: 특정 condition만 보기)",
        },
        "compute_cfg": {
            "type": "object",
            "properties": {
                "taxo_level": {
                    "type": "string",
                    "enum": ["major", "minor", "subset", "ploidy"],
                    "default": "minor",
                },
                "sample_col": {"type": "string", "default": "sample"},
                "sort_by": {"type": "array", "items": {"type": "string"}, "default": []},
            },
        },
        "plot_cfg": {
            "type": "object",
            "properties": {
                "bar_width": {"type": "number", "default": 0.6},
                "title": {"type": "string", "nullable": True, "default": None},
                "title_fontsize": {"type": "integer", "default": 12},
                "title_y_pos": {"type": "number", "default": 1.2},
                "label_fontsize": {"type": "integer", "default": 11},
                "tick_fontsize": {"type": "integer", "default": 10},
                "xtick_rotation": {"type": "integer", "default": 45},
                "xtick_ha": {"type": "string", "enum": ["right", "left", "center"], "default": "right"},
                "legend_fontsize": {"type": "integer", "default": 9},
                "legend_loc": {"type": "string", "default": "center left"},
                "legend_bbox_to_anchor": {
                    "type": "array",
                    "items": {"type": "number"},
                    "minItems": 2,
                    "maxItems": 2,
                    "default": [1.05, 0.5],
                },
                "legend_ncol": {"type": "integer", "default": 1},
                "cmap": {"type": "string", "nullable": True, "default": None},
                "wspace": {"type": "number", "default": 0.3},
                "hspace": {"type": "number", "default": 0.2},
                "figsize": {
                    "type": "array",
                    "items": {"type": "number"},
                    "minItems": 2,
                    "maxItems": 2,
                    "default": [7, 2],
                },
                "dpi": {"type": "integer", "default": 100},
            },
        },
    },
}


# ---------------------------------------------------------------------------
# UMAP (no defaults anywhere: everything left out comes from the tool defaults)
# ---------------------------------------------------------------------------

ACTION_SCHEMA_UMAP = {
    "type": "object",
    "properties": {
        "items_to_plot": {
            "type": "array",
            "items": {"type": "string"},
            "description": "UMAP/TSNE 상에 시각화할 항목들. adata.obs 컬럼명 또는 adata.var gene symbol.",
        },
        "targets": {
            "type": "object",
            "properties": {"obs_col": {"type": "string"}, "value": {"type": "string"}},
            "required": ["obs_col", "value"],
            "description": "특정 obs 조건으로 subset 후 임베딩을 새로 계산할 때 사용. 필요 없으면 키를 생략.",
        },
        "embed_cfg": {
            "type": "object",
            "properties": {
                "use_coord": {"type": "string", "enum": ["umap", "tsne"]},
                "n_pcs": {"type": "integer"},
                "n_neighbors": {"type": "integer"},
                "clustering_res": {"type": "number"},
                "cnv": {"type": "boolean"},
                "n_top_genes": {"type": "integer"},
            },
            "description": "Compute 파라미터. 생략하면 @dataclass 기본값 사용.",
        },
        "plot_cfg": {
            "type": "object",
            "properties": {
                "ncols": {"type": "integer"},
                "figsize": {"type": "array", "items": {"type": "number"}, "minItems": 2, "maxItems": 2},
                "wspace": {"type": "number"},
                "hspace": {"type": "number"},
                "legend_fontsize": {"type": "integer"},
                "palette": {"type": "string"},
                "add_outline": {"type": "boolean"},
                "vmax": {
                    "type": "string",
                    "description": "scanpy vmax. 예: 'p99' 또는 숫자 문자열 '1.5'. 필요 없으면 생략.",
                },
                "vmin": {
                    "type": "string",
                    "description": "scanpy vmin. 예: '0' 또는 'p1'. 필요 없으면 생략.",
                },
            },
            "description": "Plot 파라미터. 생략하면 @dataclass 기본값 사용.",
        },
        "full_name": {"type": "boolean"},
        "auto_tune_subset": {"type": "string", "enum": ["off", "safe", "aggressive"]},
        "cache_full_to_parent": {"type": "boolean"},
        "force_recompute_full": {"type": "boolean"},
    },
}


# ---------------------------------------------------------------------------
# Tested violin
# ---------------------------------------------------------------------------

ACTION_SCHEMA_VIOLIN = {
    "type": "object",
    "properties": {
        "target_genes": {
            "type": "array",
            "items": {"type": "string"},
            "default": [],
            "description": "분석하고자 하는 유전자 리스트 (예: ['GAPDH', 'CD3E'])",
        },
        "obs_group_col": {
            "type": "string",
            "default": "condition",
            "description": "Violin x축 기준이 되는 obs 컬럼",
        },
        "targets": {
            "type": "object",
            "nullable": True,
            "properties": {"obs_col": {"type": "string"}, "value": {"type": "string"}},
            "required": ["obs_col", "value"],
            "description": "데이터 서브셋 필터",
        },
        "test_cfg": {
            "type": "object",
            "properties": {
                "ref_group": {"type": "string", "nullable": True, "default": None},
                "pval_cutoff": {"type": "number", "default": 0.01},
                "log2_FC_cutoff": {"type": "number", "default": 1.0},
                "min_nz_pct": {"type": "number", "default": 0.2},
            },
        },
        "select_cfg": {
            "type": "object",
            "properties": {
                "max_n_genes_to_plot": {"type": "integer", "default": 8},
                "genes_to_plot": {"type": "array", "items": {"type": "string"}, "default": []},
                "target_keywords": {"type": "array", "items": {"type": "string"}, "default": []},
                "keyword_match": {"type": "string", "enum": ["contains", "exact"], "default": "exact"},
            },
        },
        "style": {
            "type": "object",
            "properties": {
                "ncols": {"type": "integer", "default": 3},
                "figsize": {"type": "array", "items": {"type": "number"}, "default": [2.5, 2.0]},
                "dpi": {"type": "integer", "default": 100},
                "scale": {"type": "string", "enum": ["area", "count", "width"], "default": "width"},
                "inner": {"type": ["string", "null"], "default": "box"},
                "cmap": {"type": "string", "default": "tab10"},
            },
        },
    },
}
