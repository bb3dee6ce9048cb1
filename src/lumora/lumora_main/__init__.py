"""The conversational assistant: the class ``lumora`` and everything it needs at module level.

Each subject lives in its own file (model gateway, router, request flows,
explanations and display, the transaction store); this module gathers their
public functions, prompt texts and schemas under one namespace.
"""

import base64
import copy
import html as _html
import inspect
import json
import os
import re
import time
import traceback
from collections.abc import Iterable
from dataclasses import asdict, dataclass, is_dataclass
from datetime import datetime
from typing import Any, Dict, List, Literal, Optional, Tuple, Union  # noqa: UP035  (typing's names are part of the module's namespace)

import anndata
import IPython
import numpy as np
import pandas as pd
import scanpy as sc
from google import genai
from google.genai import types
from IPython.display import HTML, Image, Markdown, display
from openai import OpenAI

from lumora.lumora_hist import transaction_history
from lumora.lumora_supp import (
    auto_ncols_from_imgs,
    build_repro_code_snippet_clean,
    creat_download_link,
    create_doc_with_style,
    display_analysis_parameters,
    display_base64_auto,
    display_img_base64,
    merge_base64_pngs_flow_nostretch_no_clip,
    merge_base64_pngs_grid_nostretch,
    merge_docx_buffers_docxcompose,
    render_gemini_questions,
    render_velta_explanation,
    render_velta_info,
    save_to_excel_buffer,
    show_user_warning_big,
)
from lumora.supp import show_tree
from lumora.toolhub import (
    FUNC_ARGS_SCHEMA_REGISTRY,
    FUNCTION_DEF_REGISTRY,
    TOOL_CONFIG_MAP,
    TOOL_FUNCS,
    BoxPlotStyle,
    CCIComputeConfig,
    CCIDotPlotConfig,
    CNVComputeConfig,
    CNVDataKeys,
    CNVHeatmapStyle,
    Config_Name_to_Class_map,
    DEGComputeConfig,
    DEGPlotConfig,
    FeatureSelectConfig,
    GeneSelectConfig,
    GSABarPlotConfig,
    GSAComputeConfig,
    GSADotPlotConfig,
    MarkerFindConfig,
    MarkerPlotConfig,
    ObsFilter,
    PopulationComputeConfig,
    PopulationPlotConfig,
    SignifTestConfig,
    UMAPEmbedConfig,
    UMAPPlotConfig,
    ViolinPlotStyle,
    ViolinSignifTestConfig,
    build_tool_defaults_v3,
    find_tumor_origin_celltype,
    plot_box_for_cci_with_signif_difference,
    plot_box_for_celltype_population_with_signif_difference,
    plot_box_for_gene_expression_with_signif_difference,
    plot_cci_dots,
    plot_celltype_population,
    plot_cnv_heatmap,
    plot_degs_gene_ranking,
    plot_gsea_go,
    plot_markers_and_expression_dot,
    plot_umap,
    plot_violin_for_gene_expression_with_signif_difference,
)

from .answer import TransactionRecord
from .assistant import lumora
from .context import get_data_context, get_data_description_str
from .explain_prompts import EXPLAIN_GENERAL_PROMPT, EXPLAIN_RESULT_PROMPT
from .flow_prompts import (
    EXTRA_CONTEXT_FOR_TARGET_GENES,
    FUNC_ARGS_FETCH_PROMPT,
    PATCH_PROMPT,
    PATCH_SCHEMA,
    PATHWAY_RESOLVER_PROMPT_MIN,
    PATHWAY_RESOLVER_SCHEMA_MIN,
    PREV_TX_SELECTION_PROMPT,
    PREV_TX_SELECTION_SCHEMA_DICT,
)
from .flows import (
    _asdict_safe,
    _coerce_tool_configs,
    _deep_merge,
    _drop_nones,
    _filter_kwargs_for_fn,
    _materialize_tool_args,
    pick_keys,
)

# The validator is optional: without it structured answers fail their validation.
from .gateway import JSONSchemaValidationError, LLMResult, jsonschema_validate
from .jsonreply import (
    _detect_output_language,
    _drop_nones_keep_required,
    _ensure_required_defaults,
    _extract_json_object,
)
from .results import _detect_base64_type, display_base64_auto, show_code_snippet  # noqa: F811 (replaces the sibling's)
from .reuse import (
    _build_patch_payload,
    _default_user_request_for_reuse,
    _get_any,
    _get_tx_by_id,
    _normalize_user_request,
    _safe_int,
    _shorten,
    _to_iso,
    format_tx_summaries_for_llm,
    schema_dict_to_prompt_text,
    summarize_transactions,
)
from .router import ROUTER_PROMPT, ROUTER_SCHEMA, _check_any_valid
from .store import generate_lumora_report, to_h5_safe

# The assistant's public names: the class, its answer records, the module functions of its steps and
# the prompt texts and schemas it sends. The outside packages, the sibling layers' functions and the
# tool layer's names bound above are the assistant's to use; the tool layer documents its own.
__all__ = [
    "lumora",
    "LLMResult",
    "TransactionRecord",
    # dataset context
    "get_data_description_str",
    "get_data_context",
    # display, history and report
    "show_code_snippet",
    "display_base64_auto",
    "generate_lumora_report",
    "to_h5_safe",
    # the reuse flow
    "summarize_transactions",
    "format_tx_summaries_for_llm",
    "schema_dict_to_prompt_text",
    "pick_keys",
    # prompt texts and schemas
    "ROUTER_PROMPT",
    "ROUTER_SCHEMA",
    "FUNC_ARGS_FETCH_PROMPT",
    "EXPLAIN_RESULT_PROMPT",
    "EXPLAIN_GENERAL_PROMPT",
    "PATHWAY_RESOLVER_SCHEMA_MIN",
    "PATHWAY_RESOLVER_PROMPT_MIN",
    "EXTRA_CONTEXT_FOR_TARGET_GENES",
    "PREV_TX_SELECTION_SCHEMA_DICT",
    "PREV_TX_SELECTION_PROMPT",
    "PATCH_SCHEMA",
    "PATCH_PROMPT",
]


def __dir__():
    # Tab completion offers the assistant's own names, not everything its steps import.
    return sorted(__all__)
