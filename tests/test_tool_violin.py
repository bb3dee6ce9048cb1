"""The tested violin tool on the builder's dataset: test, choice, drawing table and failures."""

import base64

import numpy as np
import pandas as pd
import pytest
from anndata.tests.helpers import assert_equal
from support.dataset import PLANTED_DE
from support.tables import dense_table

from lumora.toolhub import GeneSelectConfig, ViolinPlotStyle, ViolinSignifTestConfig, tool_violin
from lumora.toolhub import plot_violin_for_gene_expression_with_signif_difference as VIOLIN

UP = list(PLANTED_DE["up"])
KEYS = [
    "data",
    "table_summaries",
    "sample_means",
    "subset",
    "genes_plotted",
    "df_test",
    "warnings",
    "img_base64",
    "images",
]
ERROR_KEYS = ["error", "error_message", "subset", "genes_plotted", "df_test", "warnings"]
EMPTY = "simple_DEG returned empty result"
NONE_LEFT = "No genes selected for plotting after intersection with adata.var_names"


@pytest.fixture
def drawn(monkeypatch):
    """(table, keywords) of every violin figure; the figure still draws."""
    calls = []
    real = tool_violin.plot_violin

    def spy(df, **kwargs):
        calls.append((df, kwargs))
        return real(df, **kwargs)

    monkeypatch.setattr(tool_violin, "plot_violin", spy)
    return calls


@pytest.fixture
def tested(monkeypatch):
    """Keywords of every group test."""
    calls = []
    real = tool_violin.simple_DEG
    monkeypatch.setattr(tool_violin, "simple_DEG", lambda *a, **k: calls.append(k) or real(*a, **k))
    return calls


@pytest.fixture
def no_drawing(monkeypatch):
    monkeypatch.setattr(tool_violin, "plot_violin", lambda df, **k: "")


def test_planted_genes_drawn_from_normalised_counts(adata, drawn, tested):
    import scanpy as sc

    before = adata.copy()
    res = VIOLIN(adata, show=False)

    assert list(res) == KEYS
    assert res["data"] == "gene expression violin" and res["subset"] is None and res["warnings"] == []
    assert base64.b64decode(res["img_base64"]).startswith(b"\x89PNG") and res["images"] is res["img_base64"]
    summary = res["df_test"]
    assert set(UP) <= set(summary.index) and not set(PLANTED_DE["never"]) & set(summary.index)
    assert res["genes_plotted"] == list(summary.index[:8])
    assert list(res["sample_means"].columns) == ["Group"] + list(summary.index)
    assert list(summary.columns) == list(res["table_summaries"]) == ["Normal_vs_others", "Tumor_vs_others"]
    assert ((summary.to_numpy() <= 0.01) | (summary.to_numpy() == 1.0)).all()

    ((table, kwargs),) = drawn
    work = adata.copy()
    sc.pp.normalize_total(work, target_sum=1e4)
    sc.pp.log1p(work)
    genes = res["genes_plotted"]
    expected = dense_table(work[:, genes])
    np.testing.assert_allclose(table[genes].to_numpy(), expected.to_numpy(), rtol=1e-5, atol=1e-6)
    assert list(table.index) == list(adata.obs_names)
    assert table["Group"].tolist() == adata.obs["condition"].astype(str).tolist()
    style = ViolinPlotStyle()
    assert kwargs == {
        "genes_lst": genes,
        "group_col": "Group",
        "scale": "width",
        "group_order": None,
        "inner": "box",
        "width": 0.9,
        "linewidth": 0.3,
        "bw": "scott",
        "figsize": style.figsize,
        "dpi": 100,
        "text_fs": 10,
        "title": None,
        "title_fs": 14,
        "title_y_pos": 1.0,
        "label_fs": 11,
        "tick_fs": 10,
        "xtick_rot": 45,
        "xtick_ha": "right",
        "ncols": 3,
        "wspace": 0.2,
        "hspace": 0.3,
        "cmap": "tab10",
        "show": False,
    }
    (test_kwargs,) = tested
    assert test_kwargs == {
        "ref_condition": None,
        "pval_cutoff": 0.01,
        "logFC_cutoff": 0.5,
        "test_method": "ttest",
        "corr_method": "fdr_bh",
        "verbose": False,
    }
    assert_equal(adata, before)


@pytest.mark.parametrize(
    "test_cfg, cutoff",
    [
        (None, 0.01),
        ({}, 0.01),  # an empty map is the default record
        ({"ref_group": None}, 0.1),  # a map without a cutoff falls back to 0.1
        (ViolinSignifTestConfig(pval_cutoff=0.05, log2_FC_cutoff=2.0), 0.05),  # the fold-change bar stays 0.5
    ],
)
def test_test_options(adata, tested, no_drawing, test_cfg, cutoff):
    VIOLIN(adata, test_cfg=test_cfg, show=False)
    assert tested[0]["pval_cutoff"] == cutoff and tested[0]["logFC_cutoff"] == 0.5


def test_reference_condition_and_bad_test_options(adata, no_drawing):
    res = VIOLIN(adata, test_cfg={"ref_group": "Normal", "pval_cutoff": "0.05"}, show=False)
    assert list(res["table_summaries"]) == ["Tumor_vs_Normal"]
    with pytest.raises(
        TypeError, match=r"^test_cfg must be None, dict, or ViolinSignifTestConfig-like\. Got: <class 'int'>$"
    ):
        VIOLIN(adata, test_cfg=5, show=False)
    with pytest.raises(ValueError, match="ref_condition 'Relapse'"):
        VIOLIN(adata, test_cfg={"ref_group": "Relapse"}, show=False)


def test_missing_target_genes_are_warned_and_skipped(adata, no_drawing):
    res = VIOLIN(adata, target_genes=["KRAS", "NOTAGENE"], show=False)
    assert res["warnings"] == ["Gene(s) ['NOTAGENE'] not present in the data"]
    assert res["genes_plotted"] == ["KRAS"] and list(res["df_test"].index) == ["KRAS"]

    # only unknown names: every gene is tested, but the keywords choose none
    res = VIOLIN(adata, target_genes=["NOTAGENE", "XIST1"], show=False)
    assert list(res) == ERROR_KEYS and res["error_message"] == NONE_LEFT
    assert res["warnings"] == ["Gene(s) ['NOTAGENE', 'XIST1'] not present in the data", NONE_LEFT]
    assert set(UP) <= set(res["df_test"].index) and res["genes_plotted"] == []


def test_requested_genes_left_out_are_named_with_the_reason(adata, no_drawing):
    from lumora.deg import get_gene_expression_mean

    fractions = get_gene_expression_mean(adata, group_col="sample", min_nz_pct=0.2)
    by_condition = fractions.groupby("Group").mean()
    alike = (by_condition.max() - by_condition.min()).idxmin()  # expressed, the same in every condition
    never = PLANTED_DE["never"][0]
    res = VIOLIN(adata, target_genes=["KRAS", never, alike], show=False)
    assert res["genes_plotted"] == ["KRAS"]
    assert res["warnings"] == [
        f"Gene(s) ['{never}'] not drawn: in every condition the samples' mean fraction of expressing cells is "
        "below min_nz_pct=0.2",
        f"Gene(s) ['{alike}'] not drawn: no significant difference between the groups (adjusted p-value <= "
        f"{ViolinSignifTestConfig().pval_cutoff:g}, |log2 fold change| >= 0.5)",
    ]


def record(cfg):
    return (cfg.max_n_genes_to_plot, list(cfg.genes_to_plot), list(cfg.target_keywords), cfg.keyword_match)


# (given record, target genes, the given record after the call)
POLICY = [
    (GeneSelectConfig(), ["KRAS", "GATA6"], (8, [], ["KRAS", "GATA6"], "exact")),  # the record takes the genes
    (GeneSelectConfig(keyword_match="contains"), ["SMAD"], (8, [], ["SMAD"], "contains")),
    (GeneSelectConfig(genes_to_plot=["GATA6"]), ["KRAS"], (8, ["GATA6"], [], "exact")),
    (GeneSelectConfig(target_keywords=["SMAD4"]), ["KRAS"], (8, [], ["SMAD4"], "exact")),
    (GeneSelectConfig(), [], (8, [], [], "exact")),
]


@pytest.mark.parametrize("given, genes, after", POLICY)
def test_selection_record_policy(adata, no_drawing, given, genes, after):
    VIOLIN(adata, target_genes=genes, select_cfg=given, show=False)
    assert record(given) == after


@pytest.mark.parametrize(
    "select_cfg, target_genes, plotted",
    [
        (
            GeneSelectConfig(genes_to_plot=["GATA6", "ACTB", "KRAS", "GATA6"], max_n_genes_to_plot=1),
            [],
            ["GATA6", "KRAS"],
        ),  # named: past the cap, repeats drawn once
        (GeneSelectConfig(target_keywords=["SMAD"], keyword_match="contains"), [], ["SMAD4"]),
        (GeneSelectConfig(target_keywords=["SMAD"]), [], None),  # exact keyword matching nothing: no fallback
        (None, UP, UP),
        (GeneSelectConfig(max_n_genes_to_plot=2), [], "first 2"),
    ],
)
def test_gene_choice(adata, no_drawing, select_cfg, target_genes, plotted):
    res = VIOLIN(adata, target_genes=target_genes, select_cfg=select_cfg, show=False)
    if plotted is None:
        assert res["error_message"] == NONE_LEFT
    elif plotted == "first 2":
        assert res["genes_plotted"] == list(res["df_test"].index[:2])
    else:
        assert res["genes_plotted"] == [g for g in plotted if g in res["df_test"].index]
        assert res["genes_plotted"]


def test_cells_grouped_by_another_annotation(adata, drawn, tested):
    res = VIOLIN(adata, target_genes=UP, obs_group_col="celltype_major", group_col_out="major", show=False)
    table, kwargs = drawn[0]
    assert kwargs["group_col"] == "major"
    assert set(table["major"]) == set(adata.obs["celltype_major"].astype(str))
    # the test still compares the conditions
    assert list(res["table_summaries"]) == ["Normal_vs_others", "Tumor_vs_others"]


def test_unlabelled_cells_left_out_and_group_name_must_not_be_a_drawn_gene(adata, drawn):
    unlabelled = np.arange(adata.n_obs) % 7 == 0
    adata.obs.loc[unlabelled, "celltype_major"] = np.nan
    VIOLIN(adata, target_genes=UP, obs_group_col="celltype_major", group_col_out="major", show=False)
    table, _ = drawn[0]
    assert "nan" not in set(table["major"]) and len(table) == int((~unlabelled).sum())
    assert list(table.index) == list(adata.obs_names[~unlabelled])

    res = VIOLIN(adata, target_genes=UP, obs_group_col="celltype_major", group_col_out=UP[0], show=False)
    assert res["error"] is True and f"'{UP[0]}'" in res["error_message"] and len(drawn) == 1


@pytest.mark.parametrize("targets", [{}, {"obs_col": "condition"}, "condition", ["condition", "Tumor"]])
def test_malformed_targets(adata, targets):
    res = VIOLIN(adata, targets=targets, show=False)
    message = f"targets must be dict with keys {{'obs_col','value'}}. Got: {targets}"
    assert res == {
        "error": True,
        "error_message": message,
        "subset": None,
        "genes_plotted": [],
        "df_test": None,
        "warnings": [message],
    }


def test_targets_and_annotations_missing(adata):
    res = VIOLIN(adata, targets={"obs_col": "condition", "value": "Metastasis"}, show=False)
    message = "Invalid targets: {'obs_col': 'condition', 'value': 'Metastasis'}"
    assert list(res) == ERROR_KEYS and res["error_message"] == message and res["warnings"] == [message]

    res = VIOLIN(adata, obs_group_col="nope", show=False)
    assert res["error_message"] == "adata.obs['nope'] not found" and res["warnings"] == ["adata.obs['nope'] not found"]

    del adata.obs["sample"]
    res = VIOLIN(adata, target_genes=["KRAS", "NOTAGENE"], show=False)
    assert res["error_message"] == "adata.obs['sample'] not found"
    assert res["warnings"] == ["adata.obs['sample'] not found."]


def test_one_condition_has_nothing_to_compare(adata):
    res = VIOLIN(adata, targets={"obs_col": "condition", "value": "Tumor"}, target_genes=["NOTAGENE"], show=False)
    assert list(res) == ERROR_KEYS and res["error_message"] == EMPTY
    assert res["warnings"] == ["Gene(s) ['NOTAGENE'] not present in the data", EMPTY + "."]
    assert res["subset"] == {"obs_col": "condition", "value": "Tumor"} and len(res["df_test"]) == 0


def test_subset_of_cells(adata, drawn):
    res = VIOLIN(adata, targets={"obs_col": "celltype_major", "value": "T/NK cell"}, target_genes=UP, show=False)
    assert res["subset"] == {"obs_col": "celltype_major", "value": "T/NK cell"}
    table = drawn[0][0]
    chosen = (adata.obs["celltype_major"] == "T/NK cell").to_numpy()
    assert list(table.index) == list(adata.obs_names[chosen])  # each cell's values under its own name
    assert table["Group"].tolist() == adata.obs["condition"][chosen].astype(str).tolist()


@pytest.mark.parametrize("kwargs", [{"obs_group_col": None}, {"group_col_out": 1}, {"colour": "red"}])
def test_argument_types_refused(adata, kwargs):
    with pytest.raises(TypeError):
        VIOLIN(adata, show=False, **kwargs)
    with pytest.raises(TypeError):
        VIOLIN(adata, ["KRAS"])


def test_record_given_as_a_map_is_refused(adata):
    with pytest.raises(AttributeError):
        VIOLIN(adata, select_cfg={"genes_to_plot": ["KRAS"]}, show=False)


def test_twice_normalised_counts_count_the_same_cells(adata, no_drawing):
    import scanpy as sc

    logged = adata.copy()
    sc.pp.log1p(logged)
    plain, again = VIOLIN(adata, show=False), VIOLIN(logged, show=False)
    pd.testing.assert_frame_equal(plain["sample_means"], again["sample_means"])
