"""Every parameter that takes names reads them the same way: a bare text is one name (never its letters), and a
tuple, numpy array or pandas Index gives the same result as the plain list, in every tool and library entry point."""

import contextlib
import io

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from support.planted import PLANTED_DE

from lumora import deg, figkit
from lumora.figkit.cnv_markers import known_marker_list
from lumora.toolhub import (
    CCIDotPlotConfig,
    PopulationComputeConfig,
    plot_cci_dots,
    plot_celltype_population,
    plot_degs_gene_ranking,
    plot_gsea_go,
    plot_sankey,
    plot_umap,
)
from lumora.toolhub import plot_box_for_gene_expression_with_signif_difference as GENE_BOX
from lumora.toolhub import plot_violin_for_gene_expression_with_signif_difference as VIOLIN

CELL = PLANTED_DE["celltype"]
GENE = PLANTED_DE["up"][0]
CCI_GENE = "CD74"  # a partner of interactions of every condition


def _quiet(fn, *args, **kwargs):
    """What ``fn`` returns and prints, its open figures closed."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = fn(*args, **kwargs)
    plt.close("all")
    return result, out.getvalue()


def _frame(df):
    """A table, or a map of tables, as plain values."""
    if isinstance(df, dict):
        return {key: _frame(table) for key, table in df.items()}
    return None if df is None else (list(df.index), list(df.columns), df.to_numpy().tolist())


def _violin_table(adata):
    rows = adata.obs[["condition"]].astype(str).reset_index(drop=True)
    values = np.asarray(adata[:, PLANTED_DE["up"]].X.todense())
    return rows.assign(**{g: values[:, i] for i, g in enumerate(PLANTED_DE["up"])})


def _gsa_table(adata):
    return next(iter(adata.uns["GSEA"][CELL].values()))


def _pct_table(adata):
    _, df_pct = figkit.get_population_per_sample(adata, "celltype_major")
    return df_pct, figkit.get_sample_to_group_map(adata.obs["sample"], adata.obs["condition"])


# name -> (the names given, a call of the entry point with them, what of its result must not depend on their shape)
CASES = {
    "DEG ranking target_cells": (
        [CELL],
        lambda a, v: _quiet(plot_degs_gene_ranking, a, target_cells=v, show=False)[0],
        lambda r: (r["requested_cells"], r["plotted_cells"], r["warnings"]),
    ),
    "DEG ranking target_genes": (
        [GENE],
        lambda a, v: _quiet(plot_degs_gene_ranking, a, target_cells=[CELL], target_genes=v, show=False)[0],
        lambda r: {k: list(t["gene"]) for k, t in r["table_summaries"][CELL].items()},
    ),
    "gene-set target_cells": (
        [CELL],
        lambda a, v: _quiet(plot_gsea_go, a, target_cells=v, plot_type="bar", show=False)[0],
        lambda r: (r["requested_cells"], r["plotted_cells"], r["plot_type"], r["warnings"], list(r["images"])),
    ),
    "CCI dots target_cells": (
        [CELL, "Macrophage"],
        lambda a, v: _quiet(plot_cci_dots, a, target_cells=v, show=False)[0],
        lambda r: (r["requested_cells"], r["expanded_cells"], _frame(r["table_summaries"])),
    ),
    "CCI dots target_genes": (
        [CCI_GENE],
        lambda a, v: _quiet(plot_cci_dots, a, target_genes=v, dot_cfg=CCIDotPlotConfig(n_pairs_to_show=3), show=False),
        lambda r: (r[0]["requested_genes"], _frame(r[0]["table_summaries"]), "WARNING" in r[1]),
    ),
    "Sankey tool obs_columns": (
        ["celltype_major", "celltype_minor"],
        lambda a, v: plot_sankey(a, obs_columns=v, show=False),
        lambda r: (r.get("error_message"), r["meta"]["obs_columns"]),
    ),
    "Sankey tool level_names": (
        ["major", "minor"],
        lambda a, v: plot_sankey(a, obs_columns=["celltype_major", "celltype_minor"], level_names=v, show=False),
        lambda r: r["meta"]["level_names"],
    ),
    "population tool sort_by": (
        ["CD4+ T cell"],
        lambda a, v: plot_celltype_population(a, compute_cfg=PopulationComputeConfig(sort_by=v), show=False),
        lambda r: list(r["table_summaries"]["percentile"].index),
    ),
    "UMAP items_to_plot": (
        ["condition"],
        lambda a, v: plot_umap(a, items_to_plot=v, show=False),
        lambda r: r["img_base64"],
    ),
    "violin target_genes": ([GENE], lambda a, v: VIOLIN(a, target_genes=v, show=False), lambda r: r["genes_plotted"]),
    "gene box target_genes": (
        [GENE],
        lambda a, v: GENE_BOX(a, target_genes=v, show=False),
        lambda r: (r["features_plotted"], _frame(r["sample_means"])),
    ),
    "plot_cci_dot target_genes": (
        [CCI_GENE],
        lambda a, v: _quiet(figkit.plot_cci_dot, a.uns["CCI"]["Tumor"], target_genes=v, n_gene_pairs=3, show=False),
        lambda r: r,
    ),
    "plot_cci_dot target_cells": (
        [CELL, "Macrophage"],
        lambda a, v: _quiet(figkit.plot_cci_dot, a.uns["CCI"]["Tumor"], target_cells=v, show=False),
        lambda r: r,
    ),
    "get_subset_from_cci_result_df target_genes": (
        [CCI_GENE],
        lambda a, v: figkit.get_subset_from_cci_result_df(a.uns["CCI"]["Tumor"], v),
        _frame,
    ),
    "get_cci_means cells": ([CELL], lambda a, v: figkit.get_cci_means(a, cells=v), lambda r: list(r.columns)),
    "get_cci_means genes": ([CCI_GENE], lambda a, v: figkit.get_cci_means(a, genes=v), lambda r: list(r.columns)),
    "get_cci_means cci_idx_lst": (
        ["APP_CD74--Aneuploid Epithelial cell|B cell"],
        lambda a, v: figkit.get_cci_means(a, cci_idx_lst=v),
        lambda r: list(r.columns),
    ),
    "cci_get_df_to_plot target_cells": (
        [CELL],
        lambda a, v: _quiet(figkit.cci_get_df_to_plot, a.uns["CCI"], target_cells=v)[0],
        lambda r: {k: list(t.index) for k, t in r.items()},
    ),
    "plot_cci_circ_group target": (
        ["Macrophage"],
        lambda a, v: _quiet(figkit.plot_cci_circ_group, a.uns["CCI"], target=v),
        lambda r: r[1],
    ),
    "figkit get_gene_expression_mean genes": ([GENE], lambda a, v: figkit.get_gene_expression_mean(a, genes=v), _frame),
    "deg get_gene_expression_mean genes": (
        [GENE],
        lambda a, v: deg.get_gene_expression_mean(a, genes=v, min_nz_pct=0),
        _frame,
    ),
    "plot_violin genes_lst": (
        [GENE],
        lambda a, v: figkit.plot_violin(_violin_table(a), genes_lst=v, group_col="condition", show=False),
        lambda r: r,
    ),
    "plot_violin group_order": (
        ["Tumor"],
        lambda a, v: figkit.plot_violin(
            _violin_table(a), genes_lst=[GENE], group_col="condition", group_order=v, show=False
        ),
        lambda r: r,
    ),
    "plot_gsa_result items_to_plot": (
        ["NES"],
        lambda a, v: figkit.plot_gsa_result(_gsa_table(a), v, show=False),
        lambda r: r,
    ),
    "plot_pct_box group_order": (
        ["Tumor"],
        lambda a, v: figkit.plot_pct_box(*_pct_table(a), group_order=v, stripplot=False, show=False),
        lambda r: r,
    ),  # no random jitter
    "get_population sort_by": (
        ["Myeloid cell"],
        lambda a, v: figkit.get_population(a, "celltype_major", sort_by=v),
        lambda r: list(r[1].index),
    ),
    "plot_population_grouped sort_by": (
        ["Myeloid cell"],
        lambda a, v: figkit.plot_population_grouped(_pct_table(a)[0], sort_by=v, show=False),
        lambda r: r,
    ),
    "get_markers_all4 target_lst": (
        ["CD8+ T effector"],
        lambda a, v: figkit.get_markers_all4(a.uns["Celltype_marker_DB"]["subset_markers_dict"], v),
        lambda r: r,
    ),
    "get_markers_all4 genes": (
        [GENE],
        lambda a, v: figkit.get_markers_all4({"g": [GENE, "CD8A"]}, None, genes=v),
        lambda r: r,
    ),
    "known CNA markers": (["MYC"], lambda a, v: known_marker_list(v), lambda r: r),
}

SHAPES = {
    "tuple": tuple,
    "numpy array": lambda names: np.array(names, dtype=object),
    "pandas Index": pd.Index,
}


@pytest.mark.parametrize("case", list(CASES))
def test_names_in_any_shape_give_the_result_of_the_list(adata, case):
    names, call, seen = CASES[case]
    expected = seen(call(adata.copy(), list(names)))
    if len(names) == 1:
        # the text is the name itself: the result of its one-name list, not of its letters
        assert seen(call(adata.copy(), names[0])) == expected
    for shape, make in SHAPES.items():
        assert seen(call(adata.copy(), make(names))) == expected, shape
