"""The conversational assistant: the class ``lumora`` and everything it needs at module level.

Each subject lives in its own file (model gateway, router, request flows,
explanations and display, the transaction store); this module gathers their
public functions, prompt texts and schemas under one namespace.
"""

import traceback
import copy
import os

import scanpy as sc
import anndata
import pandas as pd

from ..supp import show_tree
from ..toolhub import (
    TOOL_FUNCS,
    FUNCTION_DEF_REGISTRY,
    Config_Name_to_Class_map,
    FUNC_ARGS_SCHEMA_REGISTRY,
    TOOL_CONFIG_MAP,
    build_tool_defaults_v3,
    plot_umap,
    plot_celltype_population,
    plot_degs_gene_ranking,
    plot_gsea_go,
    plot_cci_dots,
    plot_cnv_heatmap,
    plot_markers_and_expression_dot,
    plot_violin_for_gene_expression_with_signif_difference,
    plot_box_for_celltype_population_with_signif_difference,
    plot_box_for_cci_with_signif_difference,
    plot_box_for_gene_expression_with_signif_difference,
    UMAPEmbedConfig,
    UMAPPlotConfig,
    PopulationComputeConfig,
    PopulationPlotConfig,
    DEGComputeConfig,
    DEGPlotConfig,
    GSAComputeConfig,
    GSABarPlotConfig,
    GSADotPlotConfig,
    CCIComputeConfig,
    CCIDotPlotConfig,
    CNVComputeConfig,
    CNVHeatmapStyle,
    CNVDataKeys,
    MarkerFindConfig,
    MarkerPlotConfig,
    ViolinSignifTestConfig,
    GeneSelectConfig,
    ViolinPlotStyle,
    ObsFilter,
    SignifTestConfig,
    FeatureSelectConfig,
    BoxPlotStyle,
)
from ..lumora_supp import (
    display_analysis_parameters,
    render_velta_info,
    render_velta_explanation,
    render_gemini_questions,
    create_doc_with_style,
    creat_download_link,
    build_repro_code_snippet_clean,
    show_user_warning_big,
    merge_base64_pngs_flow_nostretch_no_clip,
    auto_ncols_from_imgs,
    merge_base64_pngs_grid_nostretch,
    display_img_base64,
    display_base64_auto,
    merge_docx_buffers_docxcompose,
    save_to_excel_buffer,
)
from ..lumora_hist import transaction_history

import base64
import json
import re
import time
import inspect
import html as _html
import numpy as np
from datetime import datetime
from dataclasses import dataclass, asdict, is_dataclass
from typing import Any, Dict, List, Optional, Literal, Tuple, Union, Iterable
from openai import OpenAI
from google import genai
from google.genai import types
import IPython
from IPython.display import Image, Markdown, display, HTML

# The validator is optional: without it structured answers fail their validation.
from .gateway import jsonschema_validate, JSONSchemaValidationError

from ..toolhub import find_tumor_origin_celltype
from .context import get_data_description_str, get_data_context
from .flows import (
    _asdict_safe,
    _deep_merge,
    _coerce_tool_configs,
    _materialize_tool_args,
    _filter_kwargs_for_fn,
    _drop_nones,
    pick_keys,
)
from .jsonreply import (
    _detect_output_language,
    _extract_json_object,
    _ensure_required_defaults,
    _drop_nones_keep_required,
)
from .results import show_code_snippet, _detect_base64_type, display_base64_auto  # noqa: F811 (replaces the sibling's)
from .store import generate_lumora_report, to_h5_safe
from .router import _check_any_valid
from .reuse import (
    _get_any,
    _to_iso,
    _shorten,
    summarize_transactions,
    format_tx_summaries_for_llm,
    schema_dict_to_prompt_text,
    _safe_int,
    _normalize_user_request,
    _get_tx_by_id,
    _default_user_request_for_reuse,
    _build_patch_payload,
)

from .router import ROUTER_PROMPT, ROUTER_SCHEMA
from .flow_prompts import FUNC_ARGS_FETCH_PROMPT
from .explain_prompts import EXPLAIN_RESULT_PROMPT, EXPLAIN_GENERAL_PROMPT
from .flow_prompts import (
    PATHWAY_RESOLVER_SCHEMA_MIN,
    PATHWAY_RESOLVER_PROMPT_MIN,
    EXTRA_CONTEXT_FOR_TARGET_GENES,
    PREV_TX_SELECTION_SCHEMA_DICT,
    PREV_TX_SELECTION_PROMPT,
    PATCH_SCHEMA,
    PATCH_PROMPT,
)

from .gateway import LLMResult
from .answer import TransactionRecord
from .assistant import lumora
