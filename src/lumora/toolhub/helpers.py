"""Data-selection helpers shared by the tools.

The helpers live in the ``select_*`` modules by subject; this module gathers
them so the tool layer exposes every one of them under its own name.
"""

from lumora.embedding.params import _auto_tune_subset_params, _clip_int, _ensure_log1p_state, _keys_for

from .select_celltypes import (
    _category_col_from_taxo,
    _normalize_targets,
    _pick_most_abundant_category,
    _resolve_taxo_level,
)
from .select_cnv import _auto_groupby, _prepare_cell_group
from .select_features import _coerce_test_cfg, _select_features_from_dfres
from .select_items import _abbrev_celltypes_inplace, _final_items_to_plot, _maybe_cast_numeric_str
from .select_results import (
    _filter_cci_df,
    _filter_gsea,
    _get_cell_rename_map,
    _infer_taxo_level,
    _safe_get_nested,
    _select_cci_object,
    _select_gsa_item,
)
from .select_subsets import (
    _subset_adata,
    _subset_adata_mkr_exp,
    _subset_adata_pop,
    _subset_adata_umap,
    _subset_by_celltype,
    _subset_by_obs_filter,
)
from .select_tumor import _expand_target_cells_with_ploidy, find_tumor_origin_celltype

__all__ = [
    # tumour origin
    "find_tumor_origin_celltype",
    "_expand_target_cells_with_ploidy",
    # stored CCI, gene-set and DEG results
    "_select_cci_object",
    "_filter_cci_df",
    "_get_cell_rename_map",
    "_select_gsa_item",
    "_safe_get_nested",
    "_filter_gsea",
    "_infer_taxo_level",
    # taxonomy levels and selectors
    "_category_col_from_taxo",
    "_resolve_taxo_level",
    "_normalize_targets",
    "_pick_most_abundant_category",
    # dataset subsets
    "_subset_adata",
    "_subset_adata_mkr_exp",
    "_subset_by_obs_filter",
    "_subset_adata_umap",
    "_subset_adata_pop",
    "_subset_by_celltype",
    # CNV cell groups
    "_auto_groupby",
    "_prepare_cell_group",
    # embedding
    "_keys_for",
    "_ensure_log1p_state",
    "_auto_tune_subset_params",
    "_clip_int",
    # items to plot
    "_final_items_to_plot",
    "_maybe_cast_numeric_str",
    "_abbrev_celltypes_inplace",
    # violin feature selection and test configuration
    "_select_features_from_dfres",
    "_coerce_test_cfg",
]
