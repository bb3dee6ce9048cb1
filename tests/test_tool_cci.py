"""The CCI dot-plot tool: the stored results chosen, the ploidy widening of the cell list, the
filter and the plot arguments, the bare failure texts, the title written into the record, the
planted interactions drawn, and the dataset left as it was."""

import base64
import io

import pandas as pd
import pytest
from PIL import Image
from support.dataset import PLANTED_CCI_UP, TUMOR_ORIGIN

from lumora import figkit, supp
from lumora.toolhub import CCIComputeConfig, CCIDotPlotConfig, plot_cci_dots

KEYS = [
    "data",
    "condition",
    "table_summaries",
    "requested_cells",
    "expanded_cells",
    "requested_genes",
    "used_cci_source",
    "img_base64",
    "images",
    "warnings",
]
PLOT_KEYWORDS = [
    "n_gene_pairs",
    "target_cells",
    "target_genes",
    "pval_cutoff",
    "mean_cutoff",
    "rename_cells",
    "title",
    "title_fs",
    "legend_fs",
    "legend_mkr_sz",
    "tick_fs",
    "xtick_rot",
    "xtick_ha",
    "dpi",
    "swap_ax",
    "cmap",
    "show",
]


@pytest.fixture
def drawn(monkeypatch):
    """Records what the plot is given; returns one payload per table, as the plot does."""
    calls = []

    def plot_cci_dot(selection, **kwargs):
        calls.append((selection, kwargs))
        if isinstance(selection, pd.DataFrame):
            return "PNG"
        if isinstance(selection, dict):
            return ["PNG:" + key for key in selection]
        return None

    monkeypatch.setattr(figkit, "plot_cci_dot", plot_cci_dot)
    return calls


def samples_of(adata, condition):
    lut = adata.uns["lut_sample_to_cond"]
    return [f"{s} ({c})" for s, c in lut.items() if c == condition]


# (compute fields, source label, groups drawn: None for one table)
SOURCES = [
    ({}, "CCI", ["Normal", "Tumor"]),
    ({"condition": "Tumor"}, "CCI[Tumor]", None),
    ({"aggregation_level": "sample", "condition": "Tumor"}, "CCI_sample", "Tumor samples"),
    ({"aggregation_level": "per-sample"}, "CCI", "all samples"),
]


@pytest.mark.parametrize("fields, label, groups", SOURCES)
def test_source_and_groups(adata, drawn, fields, label, groups):
    result = plot_cci_dots(adata, compute_cfg=CCIComputeConfig(**fields), show=False)
    assert list(result) == KEYS
    assert result["data"] == result["used_cci_source"] == label
    assert result["condition"] == fields.get("condition")
    assert result["requested_cells"] == result["expanded_cells"] == result["requested_genes"] == []
    assert result["warnings"] == [] and result["images"] is result["img_base64"]
    ((selection, kwargs),) = drawn
    assert list(kwargs) == PLOT_KEYWORDS and selection is result["table_summaries"]
    if groups is None:
        assert isinstance(selection, pd.DataFrame) and result["img_base64"] == "PNG"
        return
    if groups == "Tumor samples":
        groups = samples_of(adata, "Tumor")
    elif groups == "all samples":
        groups = [f"{s} ({c})" for s, c in adata.uns["lut_sample_to_cond"].items()]
    assert list(selection) == groups and result["img_base64"] == ["PNG:" + g for g in groups]
    assert kwargs["title"] is None


@pytest.mark.parametrize(
    "level, drawn_groups, warning",
    [
        (
            "condition",
            ["Normal", "Tumor"],
            "condition 'Metastasis' not found in adata.uns['CCI'] (available: "
            "['Normal', 'Tumor']); every condition is drawn.",
        ),
        (
            "sample",
            [],
            "condition 'Metastasis' has no sample in adata.uns['lut_sample_to_cond'] (available: "
            "['Normal', 'Tumor']); no sample is drawn.",
        ),
    ],
)
def test_a_condition_the_results_lack_is_named(adata, drawn, level, drawn_groups, warning):
    cfg = CCIComputeConfig(condition="Metastasis", aggregation_level=level)
    result = plot_cci_dots(adata, compute_cfg=cfg, show=False)
    assert result["warnings"] == [warning] and list(result["table_summaries"]) == drawn_groups


def test_plot_and_filter_arguments(adata, drawn):
    dot_cfg = CCIDotPlotConfig(
        n_pairs_to_show=5,
        pval_cutoff=0.01,
        mean_cutoff=0.2,
        title="Mine",
        title_fontsize=10,
        legend_fontsize=8,
        legend_marker_size=7,
        tick_fontsize=6,
        xtick_rotation=45,
        xtick_ha="right",
        dpi=90,
        swap_ax=False,
        cmap="viridis",
    )
    genes = ("CXCL9", "CSF1")
    result = plot_cci_dots(
        adata, target_genes=genes, compute_cfg=CCIComputeConfig(condition="Tumor"), dot_cfg=dot_cfg, show=False
    )
    ((table, kwargs),) = drawn
    assert kwargs == {
        "n_gene_pairs": 5,
        "target_cells": [],
        "target_genes": ["CXCL9", "CSF1"],
        "pval_cutoff": 0.01,
        "mean_cutoff": 0.2,
        "rename_cells": supp.get_abbreviations_uni(),
        "title": "Mine",
        "title_fs": 10,
        "legend_fs": 8,
        "legend_mkr_sz": 7,
        "tick_fs": 6,
        "xtick_rot": 45,
        "xtick_ha": "right",
        "dpi": 90,
        "swap_ax": False,
        "cmap": "viridis",
        "show": False,
    }
    assert result["requested_genes"] == ["CXCL9", "CSF1"] and dot_cfg.title == "Mine"
    # the table was filtered as the plot will filter it
    assert (table["pval"] <= 0.01).all() and (table["mean"] >= 0.2).all() and table["gene_pair"].nunique() <= 5
    assert table["gene_A"].isin(genes).all()


def test_derived_title_is_written_into_the_given_record(adata, drawn):
    dot_cfg = CCIDotPlotConfig()
    plot_cci_dots(adata, compute_cfg=CCIComputeConfig(condition="Tumor"), dot_cfg=dot_cfg, show=False)
    assert dot_cfg.title == "CCI for Tumor" and drawn[0][1]["title"] == "CCI for Tumor"
    # a map of groups keeps no title: the plot names each group itself
    dot_cfg = CCIDotPlotConfig()
    plot_cci_dots(adata, compute_cfg=CCIComputeConfig(condition="Metastasis"), dot_cfg=dot_cfg, show=False)
    assert dot_cfg.title is None


@pytest.mark.parametrize(
    "enabled, tumour, expanded",
    [
        (True, True, ["Epithelial", "T cell", "Aneuploid Epithelial", "Diploid Epithelial"]),
        (False, True, ["Epithelial", "T cell"]),
        (True, False, ["Epithelial", "T cell"]),
    ],
)
def test_ploidy_widening_of_the_cell_list(adata, drawn, enabled, tumour, expanded):
    assert "Epithelial" in TUMOR_ORIGIN
    adata.uns["usr_param"] = {**adata.uns["usr_param"], "tumor_id": tumour}
    cells = ("Epithelial", "T cell")
    result = plot_cci_dots(
        adata, target_cells=cells, compute_cfg=CCIComputeConfig(expand_ploidy_from_tumor_origin=enabled), show=False
    )
    assert result["requested_cells"] == list(cells) and result["expanded_cells"] == expanded
    # no interaction is between these names, so every group is dropped
    assert result["table_summaries"] == {} and drawn[0][1]["target_cells"] == expanded


@pytest.mark.parametrize(
    "stored, text",
    [
        (None, "❌ ERROR: adata.uns['CCI'] not found. lumora.prepare.cci_from_liana(adata, ...) makes it."),
        ([1, 2], "❌ ERROR: The CCI data seem not properly formatted."),
    ],
)
def test_missing_or_malformed_results_return_the_bare_text(adata, drawn, capsys, stored, text):
    for level in ("condition", "sample"):
        key = "CCI" if level == "condition" else "CCI_sample"
        data = adata.copy()
        if stored is None:
            del data.uns[key]
        else:
            data.uns[key] = stored
        assert plot_cci_dots(data, compute_cfg=CCIComputeConfig(aggregation_level=level), show=False) == text
    assert drawn == [] and capsys.readouterr().out == ""


def test_genes_found_nowhere_leave_an_empty_selection(adata, capsys):
    result = plot_cci_dots(adata, target_genes=["NOTAGENE"], show=False)
    assert result["table_summaries"] == {} and result["img_base64"] == [] and result["images"] is result["img_base64"]
    assert capsys.readouterr().out.count("WARNING: no CCIs found for target genes: ['NOTAGENE']") == 2


def test_planted_interactions_are_drawn_and_the_dataset_is_untouched(adata):
    pristine = {key: {k: t.copy() for k, t in adata.uns[key].items()} for key in ("CCI", "CCI_sample")}
    result = plot_cci_dots(adata, compute_cfg=CCIComputeConfig(condition="Tumor"), show=False)
    table = result["table_summaries"]
    assert set(PLANTED_CCI_UP) <= set(table.index)
    assert table["gene_pair"].nunique() <= CCIDotPlotConfig().n_pairs_to_show
    image = Image.open(io.BytesIO(base64.b64decode(result["img_base64"])))
    assert image.format == "PNG" and image.height > 300

    per_sample = plot_cci_dots(
        adata,
        target_cells=["Macrophage", "CD8+ T cell"],
        compute_cfg=CCIComputeConfig(aggregation_level="sample", condition="Tumor"),
        show=False,
    )
    assert list(per_sample["table_summaries"]) == samples_of(adata, "Tumor")
    planted = PLANTED_CCI_UP[0]
    assert all(planted in t.index for t in per_sample["table_summaries"].values())
    assert len(per_sample["img_base64"]) == len(samples_of(adata, "Tumor"))

    table.iloc[0, table.columns.get_loc("mean")] = -1.0
    for key, tree in pristine.items():
        assert list(adata.uns[key]) == list(tree)
        for k, t in tree.items():
            pd.testing.assert_frame_equal(adata.uns[key][k], t)
