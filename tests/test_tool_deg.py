"""The DEG gene-ranking tool: which comparisons and genes are kept and drawn, the warnings and the
failure text, the progress line, the planted differential genes ranked, and `.uns` left as it was."""

import base64
import io

import numpy as np
import pandas as pd
import pytest
from PIL import Image
from support.dataset import PLANTED_DE

from lumora import figkit
from lumora.toolhub import DEGComputeConfig, DEGPlotConfig, plot_degs_gene_ranking

KEYS = [
    "data",
    "table_summaries",
    "taxo_level",
    "requested_cells",
    "plotted_cells",
    "missing_cells",
    "cells_without_deg",
    "warnings",
    "img_base64",
    "images",
]
CD8 = PLANTED_DE["celltype"]


def assert_same_tree(a, b):
    assert list(a) == list(b)
    for key in a:
        if isinstance(a[key], pd.DataFrame):
            pd.testing.assert_frame_equal(a[key], b[key])
        elif isinstance(a[key], dict):
            assert_same_tree(a[key], b[key])
        else:
            assert a[key] == b[key]


@pytest.fixture
def drawn(monkeypatch):
    """Records the maps handed to the plot (and what came with them); draws nothing."""
    calls = []

    def plot_deg(df_deg_dct, **kwargs):
        calls.append((df_deg_dct, kwargs))
        return "PNG:" + kwargs["title"]

    monkeypatch.setattr(figkit, "plot_deg", plot_deg)
    return calls


def test_defaults_draw_every_cell_type_with_its_significant_ranked_genes(adata, capsys):
    pristine = {k: adata.uns[k] for k in ("DEG", "DEG_stat")}
    pristine = {k: {ct: {c: t.copy() for c, t in v.items()} for ct, v in tree.items()} for k, tree in pristine.items()}
    result = plot_degs_gene_ranking(adata, show=False)

    assert list(result) == KEYS
    cells = sorted(adata.obs["celltype_for_deg"].unique())
    assert result["requested_cells"] == cells and result["data"] == "DEG" and result["taxo_level"] == "celltype_minor"
    assert result["plotted_cells"] == [c for c in cells if c in adata.uns["DEG"]]
    assert result["missing_cells"] == [] and result["images"] is result["img_base64"]
    assert list(result["img_base64"]) == result["plotted_cells"]
    for b64 in result["img_base64"].values():
        assert Image.open(io.BytesIO(base64.b64decode(b64))).format == "PNG"
    assert capsys.readouterr().out == "".join(c + " .. " for c in result["plotted_cells"]) + "\n"

    for cell, comparisons in result["table_summaries"].items():
        stored = adata.uns["DEG"][cell]
        for key, table in comparisons.items():
            passing = stored[key][stored[key]["nz_pct_pval"] <= 0.05]
            top = passing["nz_pct_score"].sort_values(ascending=False).iloc[:30]
            assert len(table) == min(30, len(passing))
            assert np.array_equal(table["nz_pct_score"].to_numpy(), top.to_numpy())
            assert table["nz_pct_score"].is_monotonic_decreasing
    # the planted up genes lead the ranking of the non-reference condition
    top = result["table_summaries"][CD8]["Tumor_vs_rest"].index[:10]
    assert set(PLANTED_DE["up"]) <= set(top)
    assert set(PLANTED_DE["never"]).isdisjoint(result["table_summaries"][CD8]["Tumor_vs_rest"].index)

    for key in pristine:
        assert_same_tree(adata.uns[key], pristine[key])
    # the result's tables are its own
    result["table_summaries"][CD8]["Tumor_vs_rest"].iloc[0, 0] = -1.0
    assert (adata.uns["DEG"][CD8]["Tumor_vs_rest"].iloc[:, 0] != -1.0).all()


def deg_table(rows):
    """A DEG table from (gene, pval, nz_pct_pval, nz_pct_score, log2_FC) rows."""
    df = pd.DataFrame(rows, columns=["gene", "pval", "nz_pct_pval", "nz_pct_score", "log2_FC"])
    return df.set_index(df["gene"].to_numpy())


ROWS = [
    ("G1", 0.05, 0.05, 0.9, 1.0),  # p-values at the cut-off: kept
    ("G2", 0.20, 0.01, 0.8, 3.0),  # significant by one p-value only
    ("G3", 0.01, 0.02, 0.1, 2.0),
    ("G4", np.nan, np.nan, 0.7, 5.0),  # a missing p-value is never kept
    ("G5", 0.04, 0.049, 0.5, 0.5),
]


@pytest.mark.parametrize(
    "plot_fields, kept",
    [
        ({}, ["G1", "G2", "G5", "G3"]),  # nz_pct_pval, ranked by nz_pct_score
        ({"sort_by": "log2_FC"}, ["G3", "G1", "G5"]),  # pval, ranked by log2_FC
        ({"n_genes_to_show": 2}, ["G1", "G2"]),
        ({"pval_cutoff": 0.045}, ["G2", "G3"]),
        ({"sort_by": "not_a_column"}, ["G1", "G3", "G5"]),  # selected rows, unsorted and uncut
    ],
)
def test_selection_column_follows_the_ranking(adata, drawn, plot_fields, kept):
    adata.uns["DEG"] = {"T cell": {"A_vs_rest": deg_table(ROWS)}}
    del adata.uns["DEG_stat"]
    adata.obs["celltype_for_deg"] = "T cell"
    result = plot_degs_gene_ranking(
        adata,
        target_cells=["T cell"],
        plot_cfg=DEGPlotConfig(**plot_fields),
        compute_cfg=DEGComputeConfig(taxo_level="celltype_for_deg"),
        show=False,
    )
    assert result["table_summaries"]["T cell"]["A_vs_rest"].index.tolist() == kept
    ((tables, kwargs),) = drawn
    assert tables is result["table_summaries"]["T cell"] and kwargs["deg_stat_dct"] is None


def test_plot_receives_every_style_field(adata, drawn):
    cfg = DEGPlotConfig(
        n_genes_to_show=12,
        pval_cutoff=0.01,
        sort_by="log2_FC",
        figsize=(4, 2),
        dpi=80,
        text_fontsize=6,
        title_fontsize=9,
        label_fontsize=8,
        tick_fontsize=7,
        ncols=3,
        wspace=0.3,
        hspace=0.4,
        show_log_pv=True,
    )
    plot_degs_gene_ranking(adata, target_cells=[CD8], plot_cfg=cfg, show=False)
    ((_, kwargs),) = drawn
    assert kwargs == {
        "title": CD8,
        "reference": "log2_FC",
        "n_genes_to_show": 12,
        "pval_cutoff": 0.01,
        "figsize": (4, 2),
        "dpi": 80,
        "text_fs": 6,
        "title_fs": 9,
        "label_fs": 8,
        "tick_fs": 7,
        "ncols": 3,
        "wspace": 0.3,
        "hspace": 0.4,
        "deg_stat_dct": adata.uns["DEG_stat"][CD8],
        "show_log_pv": True,
        "show": False,
    }


def test_target_gene_significant_in_one_comparison_keeps_that_one(adata, drawn):
    significant_in_b = [("G1", 0.01, 0.01, 0.9, 1.0), ("G2", 0.01, 0.01, 0.8, 1.0)]
    not_in_a = [("G1", 0.5, 0.5, 0.9, 1.0), ("G2", 0.01, 0.01, 0.8, 1.0)]
    tree = {"A": deg_table(not_in_a), "B": deg_table(significant_in_b), "C": deg_table(ROWS[1:])}
    stats = {key: {"N_DEG_up": i} for i, key in enumerate("ABC")}
    adata.uns["DEG"], adata.uns["DEG_stat"] = {"T cell": tree}, {"T cell": stats}
    result = plot_degs_gene_ranking(
        adata,
        target_cells=["T cell"],
        target_genes=["G1"],
        compute_cfg=DEGComputeConfig(taxo_level="no such column"),
        show=False,
    )
    assert result["missing_cells"] == []  # no column to check the names against
    assert list(result["table_summaries"]["T cell"]) == ["B"]
    ((tables, kwargs),) = drawn
    assert kwargs["deg_stat_dct"] == {"B": {"N_DEG_up": 1}}
    assert tables["B"].index.tolist() == ["G1"]
    assert list(adata.uns["DEG_stat"]["T cell"]) == ["A", "B", "C"]  # the stored statistics keep every key


def nothing_significant_in(adata, cell):
    adata.uns["DEG"][cell] = {key: t.assign(nz_pct_pval=1.0) for key, t in adata.uns["DEG"][cell].items()}


def test_warnings_and_rejected_cell_types(adata, drawn):
    nothing_significant_in(adata, "B cell")
    result = plot_degs_gene_ranking(
        adata,
        target_cells=["Z cell", CD8, "B cell", CD8],
        target_genes=[PLANTED_DE["never"][0], PLANTED_DE["up"][0]],
        compute_cfg=DEGComputeConfig(taxo_level="celltype_minor"),
        show=False,
    )
    assert result["missing_cells"] == ["Z cell"] and result["cells_without_deg"] == []
    # B cells: nothing is significant there, so nothing is drawn; CD8+ T cells: drawn twice, kept once
    assert result["plotted_cells"] == [CD8, CD8] and list(result["img_base64"]) == [CD8]
    assert result["table_summaries"]["B cell"] == {}
    assert result["warnings"] == [
        "Cannot identify celltype 'Z cell' in obs['celltype_minor']",
        "No significant DEG for celltype 'B cell'",
    ]

    del adata.uns["analysis_parameters"]
    adata.uns["DEG"] = {k: v for k, v in adata.uns["DEG"].items() if k != "B cell"}
    result = plot_degs_gene_ranking(adata, target_cells=["Z cell", "B cell"], show=False)
    assert result["taxo_level"] is None and result["missing_cells"] == []
    assert result["cells_without_deg"] == ["Z cell", "B cell"]
    assert result["warnings"] == [
        "Cannot determine taxo_level. Set compute_cfg.taxo_level explicitly.",
        "No DEG result for celltype 'Z cell'",
        "No DEG result for celltype 'B cell'",
    ]
    assert result["img_base64"] == {} and result["table_summaries"] == {}


def test_a_cell_type_without_significant_genes_keeps_the_figures_drawn(adata):
    """Drawn for real: the empty cell type in the middle neither fails nor loses the others."""
    nothing_significant_in(adata, "B cell")
    result = plot_degs_gene_ranking(
        adata, target_cells=[CD8, "B cell", "Macrophage"], target_genes=list(PLANTED_DE["up"]), show=False
    )
    assert "B cell" not in result["img_base64"] and result["table_summaries"]["B cell"] == {}
    assert CD8 in result["plotted_cells"] and "No significant DEG for celltype 'B cell'" in result["warnings"]


@pytest.mark.parametrize(
    "deg_mode, stored, text",
    [
        (
            "DEG_vs_ref",
            None,
            "❌ ERROR: adata.uns['DEG_vs_ref'] not found or invalid. lumora.prepare.deg(adata) makes it.",
        ),
        ("DEG", [1, 2], "❌ ERROR: adata.uns['DEG'] not found or invalid. lumora.prepare.deg(adata) makes it."),
        (
            "DEG",
            pd.DataFrame({"a": [1]}),
            "❌ ERROR: adata.uns['DEG'] not found or invalid. lumora.prepare.deg(adata) makes it.",
        ),
    ],
)
def test_missing_or_malformed_results_return_the_bare_text(adata, capsys, deg_mode, stored, text):
    if stored is None:
        del adata.uns[deg_mode]
    else:
        adata.uns[deg_mode] = stored
    assert plot_degs_gene_ranking(adata, compute_cfg=DEGComputeConfig(deg_mode=deg_mode), show=False) == text
    assert capsys.readouterr().out == ""


def test_progress_lines_and_the_default_cell_list_source(adata, drawn, capsys, monkeypatch):
    monkeypatch.setattr("matplotlib.pyplot.show", lambda *a, **k: None)
    plot_degs_gene_ranking(adata, target_cells=["NK cell", "B cell"], show=True)
    assert capsys.readouterr().out == "NK cell\nB cell\n"
    assert [kwargs["show"] for _, kwargs in drawn] == [True, True]

    del adata.obs["celltype_for_deg"]
    result = plot_degs_gene_ranking(adata, show=False)
    assert result["requested_cells"] == sorted(adata.obs["celltype_minor"].unique())
    assert (
        capsys.readouterr().out
        == "".join(c + " .. " for c in result["requested_cells"] if c in adata.uns["DEG"]) + "\n"
    )
