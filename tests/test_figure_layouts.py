"""Every figure a tool or a library entry point returns is laid out readably, with few and with many items.

The check measures each figure (see ``support.figures.layout_problems``): every axes has a positive size and
lies inside the saved PNG, and no two titles overlap. No picture is compared.
"""

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from support.dataset import BOUNDARY_GAINS, CNV_READY, PLANTED_DE, make_dataset
from support.figures import layout_problems

import lumora.deg as deg
import lumora.figkit as fk
from lumora.toolhub import TOOL_FUNCS
from lumora.toolhub.records import (
    CCIComputeConfig,
    CNVComputeConfig,
    FeatureSelectConfig,
    GeneSelectConfig,
    GSAComputeConfig,
    MarkerFindConfig,
    PopulationComputeConfig,
)

CELL = PLANTED_DE["celltype"]
UP = list(PLANTED_DE["up"])


@pytest.fixture(scope="module")
def cnv_ready():
    return make_dataset(**CNV_READY)


@pytest.fixture(scope="module")
def cnv_boundary():
    """Gains on either side of a chromosome end, besides the usual ones."""
    return make_dataset(**CNV_READY, gains=BOUNDARY_GAINS)


@pytest.fixture
def figures(captured):
    """The figures of one call: those rendered to PNG, and those left open for the caller."""

    def collect(before=()):
        return list(dict.fromkeys(captured + [plt.figure(n) for n in plt.get_fignums() if n not in before]))

    return collect


def _assert_readable(figs):
    assert figs, "the call drew no figure"
    problems = [f"figure {i}: {p}" for i, fig in enumerate(figs) for p in layout_problems(fig)]
    assert not problems, "\n".join(problems)


# --- the check itself -------------------------------------------------------------------------------------


def _panels_side_by_side(wspace):
    fig, axes = plt.subplots(1, 2, figsize=(4, 2))
    for ax in axes:
        ax.set_ylim(0, 100000)
    fig.subplots_adjust(wspace=wspace)
    return fig


def _rotated_labels(step):
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.set_xticks(np.arange(4) * step, ["chr20", "chr21", "chr22", "chrX"], rotation=45)
    ax.set_xlim(-1, 4)
    return fig


def _title_on_labels(title_y):
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.text(0.5, 1.02, "Tumor", rotation=45, transform=ax.transAxes, fontsize=14)
    ax.set_title("Markers", y=title_y)
    return fig


def _legend_on_next_label(gap):
    fig, axes = plt.subplots(1, 2, figsize=(8, 2))
    axes[0].scatter([0, 1], [0, 1], label="Aneuploid epithelial")
    axes[0].legend(loc="center left", bbox_to_anchor=(1, 0.5))
    axes[1].set_ylabel("X_umap2")
    fig.subplots_adjust(wspace=gap)
    return fig


@pytest.mark.parametrize(
    "make, broken, sound",
    [
        (_panels_side_by_side, 0.06, 0.6),  # y tick labels over the neighbouring panel
        (_rotated_labels, 0.1, 1.0),  # close 45-degree labels cross; their hulls also meet when apart
        (_title_on_labels, 1.05, 1.6),  # a title on the rotated group label
        (_legend_on_next_label, 0.2, 3.0),  # a legend entry on the next panel's axis label
    ],
    ids=["tick-labels", "rotated-labels", "title", "legend"],
)
def test_layout_check_finds_overlaps(make, broken, sound):
    assert layout_problems(make(broken))
    assert layout_problems(make(sound)) == []


# --- the twelve tools -------------------------------------------------------------------------------------

TOOL_CASES = [
    ("plot_umap", "few", {"items_to_plot": ["celltype_major"]}),
    ("plot_umap", "many", {}),
    ("plot_celltype_population", "few", {"compute_cfg": PopulationComputeConfig(taxo_level="major")}),
    ("plot_celltype_population", "many", {"compute_cfg": PopulationComputeConfig(taxo_level="subset")}),
    ("plot_degs_gene_ranking", "few", {"target_cells": [CELL]}),
    ("plot_degs_gene_ranking", "many", {}),
    # the bar plot draws one cell type: its size is the number of gene sets
    (
        "plot_gsea_go",
        "bar-few",
        {"target_cells": [CELL], "plot_type": "bar", "compute_cfg": GSAComputeConfig(n_pws_to_show=2)},
    ),
    ("plot_gsea_go", "bar-many", {"target_cells": [CELL], "plot_type": "bar"}),
    ("plot_gsea_go", "dot-few", {"target_cells": [CELL, "Macrophage"], "plot_type": "dot"}),
    ("plot_gsea_go", "dot-many", {"target_cells": None, "plot_type": "dot"}),
    ("plot_cci_dots", "few", {"target_genes": ["CXCL9"], "compute_cfg": CCIComputeConfig(condition="Tumor")}),
    ("plot_cci_dots", "many", {}),
    ("plot_cnv_heatmap", "few", {}),
    ("plot_cnv_heatmap", "many", {"compute_cfg": CNVComputeConfig(groupby="sample", show_cna_summary=True)}),
    (
        "plot_markers_and_expression_dot",
        "few",
        {"target_cell": CELL, "deg_key": "DEG", "find_cfg": MarkerFindConfig(n_markers_max=2, surfaceome_only=False)},
    ),
    (
        "plot_markers_and_expression_dot",
        "many",
        {"target_cell": CELL, "deg_key": "DEG", "find_cfg": MarkerFindConfig(surfaceome_only=False)},
    ),
    (
        "plot_violin_for_gene_expression_with_signif_difference",
        "few",
        {"target_genes": UP[:1], "select_cfg": GeneSelectConfig(max_n_genes_to_plot=1)},
    ),
    (
        "plot_violin_for_gene_expression_with_signif_difference",
        "many",
        {"select_cfg": GeneSelectConfig(max_n_genes_to_plot=24)},
    ),
    (
        "plot_box_for_gene_expression_with_signif_difference",
        "few",
        {"target_genes": UP[:1], "select_cfg": FeatureSelectConfig(max_n_items_to_plot=1)},
    ),
    (
        "plot_box_for_gene_expression_with_signif_difference",
        "many",
        {"select_cfg": FeatureSelectConfig(max_n_items_to_plot=24)},
    ),
    (
        "plot_box_for_cci_with_signif_difference",
        "few",
        {"target_genes": ["CSF1"], "select_cfg": FeatureSelectConfig(max_n_items_to_plot=1)},
    ),
    ("plot_box_for_cci_with_signif_difference", "many", {"select_cfg": FeatureSelectConfig(max_n_items_to_plot=24)}),
    (
        "plot_box_for_celltype_population_with_signif_difference",
        "few",
        {"taxo_level": "major", "select_cfg": FeatureSelectConfig(max_n_items_to_plot=1)},
    ),
    (
        "plot_box_for_celltype_population_with_signif_difference",
        "many",
        {"taxo_level": "subset", "select_cfg": FeatureSelectConfig(max_n_items_to_plot=24)},
    ),
]

NEEDS_CNV_READY = {"plot_cnv_heatmap", "plot_markers_and_expression_dot"}


def _tool_params():
    for name, size, kwargs in TOOL_CASES:
        yield pytest.param(name, kwargs, id=f"{name}-{size}")


def test_every_tool_is_checked():
    assert {name for name, _, _ in TOOL_CASES} | {"plot_sankey"} == set(TOOL_FUNCS)


@pytest.mark.parametrize("name, kwargs", list(_tool_params()))
def test_tool_figure_layout(request, figures, name, kwargs):
    data = request.getfixturevalue("cnv_ready" if name in NEEDS_CNV_READY else "adata")
    data = data.copy() if name in NEEDS_CNV_READY else data
    result = TOOL_FUNCS[name](data, show=False, **kwargs)
    assert isinstance(result, dict) and not result.get("error"), result
    _assert_readable(figures())


def test_sankey_is_no_figure(adata, figures):
    """The Sankey tool is left out of the measured figures because it draws none: it returns an HTML page."""
    before = set(plt.get_fignums())
    result = TOOL_FUNCS["plot_sankey"](adata, obs_columns=["condition", "celltype_major"], show=False)
    assert not result.get("error"), result
    assert result["img_base64"] is None and result["html_base64"]
    assert figures(before) == []


# --- library entry points the tools do not reach --------------------------------------------------------
# (the population, box, violin, CCI dot, CNV heatmap and summary, DEG ranking, gene-set bar and dot and marker
# plots are drawn above through their tools, at both sizes)


def _population(n_types, n_samples):
    rng = np.random.default_rng(0)
    df = pd.DataFrame(
        rng.uniform(1, 10, (n_samples, n_types)),
        columns=[f"Cell type {i}" for i in range(n_types)],
        index=[f"{'Tumor' if i % 2 else 'Normal'} S{i}" for i in range(n_samples)],
    )
    return df.div(df.sum(axis=1), axis=0) * 100


def _deg_tables(n_tables, n_genes):
    rng = np.random.default_rng(1)
    return {
        f"Comparison {k}_vs_rest": pd.DataFrame(
            {
                "log2_FC": rng.normal(0, 2, n_genes),
                "pval": rng.uniform(1e-8, 0.04, n_genes),
                "pval_adj": rng.uniform(1e-8, 0.04, n_genes),
            },
            index=[f"GENE{k}_{i}" for i in range(n_genes)],
        )
        for k in range(n_tables)
    }


def _gains(n_samples, n_regions):
    rng = np.random.default_rng(2)
    return pd.DataFrame(
        rng.uniform(2.5, 3.5, (n_samples, n_regions)),
        index=[f"S{i}" for i in range(n_samples)],
        columns=[f"{1 + i}q21.{i}:{1 + i}q23.1" for i in range(n_regions)],
    )


def _gsa_tables(adata, cells=None):
    stored = adata.uns["GSA_up"]
    return {cell: stored[cell] for cell in (cells if cells is not None else list(stored))}


def _violin_table():
    rng = np.random.default_rng(3)
    table = pd.DataFrame(rng.normal(2, 1, (40, 2)), columns=["G1", "G2"])
    table["group"] = ["Normal", "Tumor"] * 20
    return table


def _box_table(n_items):
    table = _population(n_items, 6)
    table["Group"] = ["Normal", "Tumor"] * 3
    return table


LIBRARY_CASES = [
    # the tools draw these without a figure title; a caller may give one
    ("pct-box-titled-few", lambda ad: fk.plot_pct_box(_box_table(2), title="Cell shares", show=False)),
    ("pct-box-titled-many", lambda ad: fk.plot_pct_box(_box_table(12), title="Cell shares", show=False)),
    ("population-grouped-few", lambda ad: fk.plot_population_grouped(_population(3, 4), show=False)),
    ("population-grouped-many", lambda ad: fk.plot_population_grouped(_population(12, 16), show=False)),
    ("population-grouped-titled", lambda ad: fk.plot_population_grouped(_population(6, 8), title="Shares", show=False)),
    ("violin-titled", lambda ad: fk.plot_violin(_violin_table(), ["G1", "G2"], title="Expression", show=False)),
    ("population-few", lambda ad: fk.plot_population(_population(2, 2), cmap=None)),
    ("population-many", lambda ad: fk.plot_population(_population(24, 16), cmap=None)),
    ("cnv-summary-few", lambda ad: fk.plot_cnv_hit(_gains(1, 1), show=False)),
    ("cnv-summary-many", lambda ad: fk.plot_cnv_hit(_gains(16, 12), title="Gains", show=False)),
    ("cci-circles-few", lambda ad: fk.plot_cci_circ_group(dict(list(ad.uns["CCI"].items())[:1]))),
    ("cci-circles-many", lambda ad: fk.plot_cci_circ_group(ad.uns["CCI"], title="Interactions")),
    ("gsa-dot-few", lambda ad: fk.plot_gsa_dot(_gsa_tables(ad, [CELL]), show=False)),
    ("gsa-dot-many", lambda ad: fk.plot_gsa_dot(_gsa_tables(ad), show=False)),
    ("gsa-panels-few", lambda ad: fk.plot_gsa_all(_gsa_tables(ad, [CELL]))),
    ("gsa-panels-many", lambda ad: fk.plot_gsa_all(_gsa_tables(ad), "Gene sets")),
    ("deg-grid-few", lambda ad: deg.plot_deg(_deg_tables(1, 3), reference="log2_FC")),
    ("deg-grid-many", lambda ad: deg.plot_deg(_deg_tables(6, 40), reference="log2_FC", n_genes_to_show=25)),
    (
        "volcano-few",
        lambda ad: deg.plot_volcano(
            _deg_tables(1, 3)["Comparison 0_vs_rest"].reset_index(names="gene"),
            logFC_col="log2_FC",
            gene_col="gene",
            top_n_labels=2,
        ),
    ),
    (
        "volcano-many",
        lambda ad: deg.plot_volcano(
            _deg_tables(1, 400)["Comparison 0_vs_rest"].reset_index(names="gene"),
            logFC_col="log2_FC",
            gene_col="gene",
            top_n_labels=30,
        ),
    ),
]


def _adjacent_regions(ad, width=3):
    """Regions of ``width`` spots side by side over the ends of the first chromosomes: crowded labels."""
    starts = sorted(ad.uns["cnv"]["chr_pos"].values())[1:8]
    return {
        f"region {i}": np.arange(s + k * width - 2 * width, s + (k + 1) * width - 2 * width)
        for i, (s, k) in enumerate((s, k) for s in starts for k in range(4))
    }


# drawn on the dataset with planted copy-number gains
CNV_LIBRARY_CASES = [
    ("cnv-heatmap-few", lambda ad: fk.plot_cnv(ad, show_cna_spots=True, show=False)),
    ("cnv-heatmap-many", lambda ad: fk.plot_cnv(ad, groupby="sample", show_cna_spots=True, show=False)),
    (
        "cnv-heatmap-swapped",
        lambda ad: fk.plot_cnv(ad, groupby="sample", swap_axes=True, show_cna_spots=True, show=False),
    ),
    (
        "cnv-heatmap-readme",
        lambda ad: fk.plot_cnv(ad, groupby="sample", N_cells_min=20, N_cells_max=300, show_cna_spots=True, show=False),
    ),
    (
        "cnv-heatmap-adjacent-regions",
        lambda ad: fk.plot_cnv(ad, groupby="sample", spot_llst=_adjacent_regions(ad), show=False),
    ),
    (
        "cnv-heatmap-adjacent-regions-swapped",
        lambda ad: fk.plot_cnv(ad, groupby="sample", swap_axes=True, spot_llst=_adjacent_regions(ad), show=False),
    ),
    (
        "marker-dot-nested",
        lambda ad: fk.plot_marker_exp_inner(
            ad,
            {"Normal": ["CD3D", "CD3E"], "Tumor": ["EPCAM"]},
            var_group_col="condition",
            cell_group_col="sample",
            title="Markers",
            title_y_pos=1.1,
            var_group_rotation=45,
            figsize=None,
            show=False,
        ),
    ),
]


@pytest.mark.parametrize(
    "fixture, draw",
    [pytest.param("adata", draw, id=name) for name, draw in LIBRARY_CASES]
    + [pytest.param("cnv_ready", draw, id=name) for name, draw in CNV_LIBRARY_CASES]
    + [
        pytest.param("cnv_boundary", draw, id=name + "-boundary")
        for name, draw in CNV_LIBRARY_CASES
        if "regions" not in name and name.startswith("cnv")
    ],
)
def test_library_figure_layout(request, figures, monkeypatch, fixture, draw):
    if request.node.callspec.id.startswith("cci-circles"):
        # the count written on every arc lands on the cell-type names and on the other counts of a dense
        # network: the drawing needs a placement of its numbers before it can pass
        request.applymarker(pytest.mark.xfail(strict=True, reason="arc counts overlap names and each other"))
    data = request.getfixturevalue(fixture)
    before = set(plt.get_fignums())
    monkeypatch.setattr(plt, "show", lambda *a, **k: None)  # figures shown, not returned, stay open to be measured
    draw(data)
    _assert_readable(figures(before))
