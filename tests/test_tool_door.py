"""Datasets no tool can use are refused at each tool's door, in the tool's own failure form, with the cause
and the remedy, instead of a library's message from deep inside."""

import numpy as np
import pytest
from support.planted import PLANTED_DE

from lumora.toolhub import TOOL_FUNCS

CELL = PLANTED_DE["celltype"]
GENE = PLANTED_DE["up"][0]
GENE_BOX = "plot_box_for_gene_expression_with_signif_difference"
POP_BOX = "plot_box_for_celltype_population_with_signif_difference"
VIOLIN = "plot_violin_for_gene_expression_with_signif_difference"
# The arguments of a call that draws on an ordinary dataset.
ARGS = {
    "plot_umap": {"targets": {"obs_col": "condition", "value": "Tumor"}, "items_to_plot": ["condition", GENE]},
    "plot_celltype_population": {},
    "plot_degs_gene_ranking": {"target_cells": [CELL]},
    "plot_gsea_go": {"target_cells": [CELL]},
    "plot_cci_dots": {},
    "plot_cnv_heatmap": {},
    "plot_markers_and_expression_dot": {"target_cell": CELL, "deg_key": "DEG"},
    VIOLIN: {"target_genes": PLANTED_DE["up"][:2]},
    GENE_BOX: {"target_genes": PLANTED_DE["up"][:2]},
    "plot_box_for_cci_with_signif_difference": {},
    POP_BOX: {},
    "plot_sankey": {"obs_columns": ["celltype_major", "celltype_minor"]},
}


def _without(column):
    def change(adata):
        del adata.obs[column]
        return adata

    return change


def _unlabelled(adata):
    for column in [c for c in adata.obs.columns if c.startswith("celltype")]:
        adata.obs[column] = adata.obs[column].cat.set_categories([]) if hasattr(adata.obs[column], "cat") else np.nan
    return adata


def _no_genes(adata):
    return adata[:, []].copy()


def _missing(column):
    return f"adata.obs has no '{column}' column, which this tool needs"


def _no_cells(adata):
    return adata[:0].copy()


def _no_conditions(adata):
    adata.obs["condition"] = adata.obs["condition"].cat.set_categories([])
    return adata


def _repeated_gene(adata):
    names = adata.var_names.tolist()
    names[names.index(next(g for g in names if g not in PLANTED_DE["up"]))] = GENE
    adata.var_names = names
    return adata


UNLABELLED = "No cell has a label in adata.obs['celltype_minor'] (every value is missing)"
NO_GENES = "The dataset has no genes (adata.n_vars is 0)"
NO_CELLS = "The dataset has no cells (adata.n_obs is 0)"
NO_CONDITIONS = "No cell has a value in adata.obs['condition'] (every value is missing)"
REPEATED = f"These genes name more than one column of adata.var_names, so which one to read is unknown: ['{GENE}']"

CASES = (
    [(tool, _without(column), _missing(column)) for tool in (GENE_BOX, POP_BOX) for column in ("condition", "sample")]
    + [(tool, _unlabelled, UNLABELLED) for tool in ("plot_celltype_population", POP_BOX)]
    + [(tool, _no_genes, NO_GENES) for tool in ("plot_umap", "plot_markers_and_expression_dot", VIOLIN, GENE_BOX)]
    + [(tool, _no_cells, NO_CELLS) for tool in TOOL_FUNCS]
    # without conditions every sample would be compared as a group of its own
    + [(tool, _no_conditions, NO_CONDITIONS) for tool in (GENE_BOX, POP_BOX, VIOLIN, "plot_celltype_population")]
    + [(tool, _repeated_gene, REPEATED) for tool in ("plot_umap", VIOLIN, GENE_BOX)]
)


def _failure_text(tool, adata):
    """The message of the tool's failure, whatever its form: a map, a text, or the error it raises."""
    try:
        res = TOOL_FUNCS[tool](adata, show=False, **ARGS[tool])
    except ValueError as exc:  # the heatmap tool refuses by raising
        assert tool == "plot_cnv_heatmap"
        return str(exc)
    if isinstance(res, str):
        assert res.startswith("❌ ERROR: ")
        return res
    assert res["error"] is True
    if "warnings" in res and tool != "plot_gsea_go":
        assert res["warnings"][-1] == res["error_message"]
    return res["error_message"]


@pytest.mark.parametrize("tool, change, cause", CASES, ids=lambda v: v if isinstance(v, str) else v.__name__)
def test_unusable_datasets_are_refused_with_cause_and_remedy(adata, tool, change, cause):
    text = _failure_text(tool, change(adata))
    assert cause in text
    if change is _repeated_gene:
        assert "adata.var_names_make_unique()" in text
