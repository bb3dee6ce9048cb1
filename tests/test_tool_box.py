"""The three tested box tools on the builder's dataset: tables, selection policies, failures and truths."""

import base64

import numpy as np
import pandas as pd
import pytest
from anndata.tests.helpers import assert_equal
from support.dataset import PLANTED_CCI_COUNTERPART, PLANTED_CCI_UP, PLANTED_DE

from lumora.toolhub import (
    FeatureSelectConfig,
    SignifTestConfig,
    plot_box_for_cci_with_signif_difference,
    plot_box_for_celltype_population_with_signif_difference,
    plot_box_for_gene_expression_with_signif_difference,
    tool_box,
)

GENE_BOX = plot_box_for_gene_expression_with_signif_difference
CCI_BOX = plot_box_for_cci_with_signif_difference
POP_BOX = plot_box_for_celltype_population_with_signif_difference
ENGINE_KEYS = ["table_summaries", "sample_means", "features_plotted", "warnings", "img_base64", "images"]
TARGETS_MESSAGE = "targets must be a dict with keys {'obs_col','value'}"
UP = list(PLANTED_DE["up"])


@pytest.fixture
def engine_calls(monkeypatch):
    """(table, keywords) of every engine call of the box tools; the engine still runs."""
    calls = []
    real = tool_box.plot_box_with_signif_from_df

    def spy(df, **kwargs):
        calls.append((df, kwargs))
        return real(df, **kwargs)

    monkeypatch.setattr(tool_box, "plot_box_with_signif_from_df", spy)
    return calls


@pytest.fixture
def no_drawing(monkeypatch):
    """The engine skips the figure, for tests about what is tested and chosen."""
    from lumora.toolhub import box_engine

    monkeypatch.setattr(box_engine, "plot_pct_box", lambda *a, **k: "")


def is_png(text):
    return base64.b64decode(text).startswith(b"\x89PNG\r\n\x1a\n")


# --- gene-expression box ---------------------------------------------------------------------


def test_gene_box_finds_the_planted_genes_and_leaves_the_dataset(adata, engine_calls):
    before = adata.copy()
    res = GENE_BOX(adata, show=False)

    assert list(res) == ENGINE_KEYS + ["data", "df_raw", "subset"]
    assert res["data"] == "gene expression box" and res["subset"] is None and is_png(res["img_base64"])
    # Only planted genes differ between the conditions at this size, and all of them do.
    assert set(UP) <= set(res["features_plotted"]) <= set(res["sample_means"].columns)
    assert len(res["features_plotted"]) <= 8
    table = res["df_raw"]
    assert table.columns[0] == "Group" and list(table.index) == sorted(adata.obs["sample"].unique())
    assert not set(PLANTED_DE["never"]) & set(table.columns)
    # Fractions of expressing cells per sample, read from the counts.
    cells = adata.obs["sample"] == "S1"
    kras = adata[:, "KRAS"].X.toarray().ravel()
    assert table.loc["S1", "KRAS"] == pytest.approx(np.mean(kras[cells.to_numpy()] > 0))
    ((df, kwargs),) = engine_calls
    assert df is table
    assert kwargs["group_col"] == "Group" and kwargs["ylabel"] == "Fraction of expressing cells (per sample)"
    assert "pval_col" not in kwargs and kwargs["rename_key"] == "celltype_minor"
    assert_equal(adata, before)


def test_gene_box_fractions_equal_those_of_the_normalised_dataset(adata):
    import scanpy as sc

    from lumora.deg import get_gene_expression_mean

    res = GENE_BOX(adata, targets={"obs_col": "celltype_major", "value": "T/NK cell"}, show=False)
    work = adata[adata.obs["celltype_major"] == "T/NK cell"].copy()
    sc.pp.normalize_total(work, target_sum=1e4)
    sc.pp.log1p(work)
    expected = get_gene_expression_mean(work, genes=[], group_col="sample", nz_pct=True, min_nz_pct=0.2)
    pd.testing.assert_frame_equal(res["df_raw"], expected)
    assert res["subset"] == {"obs_col": "celltype_major", "value": "T/NK cell"}


def record_fields(cfg):
    return (cfg.max_n_items_to_plot, list(cfg.items_to_plot), list(cfg.target_keywords), cfg.keyword_match)


# (given record, target genes, record the engine gets or "same" for the given object)
GENE_POLICY = [
    (None, [], (8, [], [], "exact")),
    (None, ["KRAS", "SMAD4"], (8, [], ["KRAS", "SMAD4"], "exact")),
    # a record choosing nothing: the genes become keywords under the record's own matching
    (FeatureSelectConfig(max_n_items_to_plot=3), ["KRAS"], (3, [], ["KRAS"], "contains")),
    (FeatureSelectConfig(), [], "same"),
    (FeatureSelectConfig(items_to_plot=["GATA6"]), ["KRAS", "GATA6"], "same"),
    (FeatureSelectConfig(target_keywords=["SMAD"]), ["KRAS"], "same"),
]


@pytest.mark.parametrize("given, genes, expected", GENE_POLICY)
def test_gene_box_selection_policy(no_drawing, adata, engine_calls, given, genes, expected):
    untouched = None if given is None else record_fields(given)
    GENE_BOX(adata, target_genes=genes, select_cfg=given, show=False)
    used = engine_calls[0][1]["select_cfg"]
    if expected == "same":
        assert used is given
    else:
        assert used is not given and record_fields(used) == expected
    if given is not None:
        assert record_fields(given) == untouched


def test_gene_box_target_genes_limit_the_table(no_drawing, adata):
    res = GENE_BOX(adata, target_genes=["NOTAGENE", "KRAS", "KRAS", "GATA6"], show=False)
    assert sorted(res["df_raw"].columns[1:]) == ["GATA6", "KRAS"]
    assert res["features_plotted"] == ["KRAS", "GATA6"] and res["warnings"] == []
    # containment: a default record makes a target gene match its longer relatives
    res = GENE_BOX(adata, target_genes=["SMAD", "SMAD4", "KRAS"], select_cfg=FeatureSelectConfig(), show=False)
    assert res["features_plotted"] == [g for g in res["sample_means"].columns[1:] if g in ("SMAD4", "KRAS")]


def test_gene_box_no_testable_gene(adata):
    res = GENE_BOX(adata, target_genes=["NOTAGENE", "XIST1"], show=False)
    message = "No target_genes found in adata.var_names: ['NOTAGENE', 'XIST1']"
    assert res == {"error": True, "error_message": message, "warnings": [message]}
    # genes of the dataset that no sample expresses: the table has no gene column
    res = GENE_BOX(
        adata, target_genes=list(PLANTED_DE["never"]), targets={"obs_col": "condition", "value": "Tumor"}, show=False
    )
    assert res["error_message"] == "No numeric feature columns found (excluding group column)"
    assert list(res) == ["error", "error_message", "data", "df_raw", "subset"]
    assert list(res["df_raw"].columns) == ["Group"]
    assert res["subset"] == {"obs_col": "condition", "value": "Tumor"}


def test_gene_box_groups_by_another_annotation(adata, engine_calls):
    adata.obs["arm"] = adata.obs["condition"].map({"Normal": "control", "Tumor": "treated"}).astype(str)
    res = GENE_BOX(adata, target_genes=UP, obs_group_col="arm", group_col_out="arm", show=False)
    table = res["df_raw"]
    # the condition text column is replaced, not tested as an item
    assert list(table.columns) == [*table.columns[:-1], "arm"] and "Group" not in table.columns
    assert sorted(res["table_summaries"]) == ["control_vs_others", "treated_vs_others"]
    assert set(res["features_plotted"]) == set(UP)
    assert engine_calls[0][1]["group_col"] == "arm"

    with pytest.raises(KeyError, match=r"'arm2' not in df and 'nope' not in adata.obs\."):
        GENE_BOX(adata, target_genes=UP, obs_group_col="nope", group_col_out="arm2", show=False)

    # a group column named after a drawn gene would take that gene's values for the groups
    res = GENE_BOX(adata, target_genes=UP, obs_group_col="arm", group_col_out=UP[0], show=False)
    assert (
        res["error"] is True
        and res["error_message"] == (f"group_col_out '{UP[0]}' is the name of a gene to draw; choose another name")
        and len(engine_calls) == 1
    )


@pytest.mark.parametrize("tool", [GENE_BOX, POP_BOX])
@pytest.mark.parametrize("targets", [{}, {"obs_col": "condition"}, {"value": "Tumor"}])
def test_malformed_targets_raise_in_gene_and_population_boxes(adata, tool, targets):
    with pytest.raises(ValueError, match=r"^targets must be a dict with keys \{'obs_col','value'\}$"):
        tool(adata, targets=targets, show=False)


@pytest.mark.parametrize("tool", [GENE_BOX, CCI_BOX, POP_BOX])
@pytest.mark.parametrize(
    "targets, text",
    [
        ({"obs_col": "condition", "value": "Metastasis"}, "{'obs_col': 'condition', 'value': 'Metastasis'}"),
        ({"obs_col": "no_such_column", "value": "x"}, "{'obs_col': 'no_such_column', 'value': 'x'}"),
        # the column name is taken as text, the value as it is: 5 is not a column, 1 not "1"
        ({"obs_col": 5, "value": 1}, "{'obs_col': 5, 'value': 1}"),
    ],
)
def test_targets_selecting_nothing(adata, tool, targets, text):
    res = tool(adata, targets=targets, show=False)
    message = "Invalid targets: " + text
    assert res == {"error": True, "error_message": message, "warnings": [message]}


def test_number_value_does_not_match_text(adata):
    adata.obs["batch"] = np.where(np.arange(adata.n_obs) % 2 == 0, "1", "2")
    res = GENE_BOX(adata, targets={"obs_col": "batch", "value": 1}, show=False)
    assert res["error_message"] == "Invalid targets: {'obs_col': 'batch', 'value': 1}"


@pytest.mark.parametrize("tool", [GENE_BOX, CCI_BOX, POP_BOX])
@pytest.mark.parametrize("kwargs", [{"targets": ["condition", "Tumor"]}, {"rename_dict": "x"}, {"colour": "red"}])
def test_argument_types_refused(adata, tool, kwargs):
    with pytest.raises(TypeError):
        tool(adata, show=False, **kwargs)


@pytest.mark.parametrize("kwargs", [{"obs_group_col": None}, {"group_col_out": 1}])
def test_gene_box_column_names_must_be_text(adata, kwargs):
    with pytest.raises(TypeError):
        GENE_BOX(adata, show=False, **kwargs)


def test_one_positional_argument_only(adata):
    for tool in (GENE_BOX, CCI_BOX, POP_BOX):
        with pytest.raises(TypeError):
            tool(adata, ["KRAS"])
        with pytest.raises(TypeError):
            tool()


# --- interaction box -------------------------------------------------------------------------


def test_cci_box_finds_the_planted_interactions(adata, engine_calls):
    before = adata.copy()
    res = CCI_BOX(adata, show=False)
    assert list(res) == ENGINE_KEYS + ["data", "df_raw", "subset"]
    assert res["data"] == "cci box" and res["subset"] is None and is_png(res["img_base64"])
    assert set(PLANTED_CCI_COUNTERPART) <= set(res["sample_means"].columns)
    # the others are detected in tumour samples alone: in the table, with nothing to test against
    switched_on = [i for i in PLANTED_CCI_UP if i not in PLANTED_CCI_COUNTERPART]
    raw = res["df_raw"].set_index("Group", append=True)[switched_on]
    assert raw.xs("Tumor", level="Group").notna().all().all() and raw.xs("Normal", level="Group").isna().all().all()
    assert len(res["features_plotted"]) == min(8, res["sample_means"].shape[1] - 1)  # the first eight at most
    ((df, kwargs),) = engine_calls
    assert df is res["df_raw"] and df.columns[0] == "Group"
    assert kwargs["pval_col"] == "pval" and kwargs["ylabel"] == "CCI sample mean"
    assert_equal(adata, before)


def test_cci_box_target_genes_filter_and_choose(adata):
    senders = sorted({i.split("_")[0] for i in PLANTED_CCI_UP})
    res = CCI_BOX(adata, target_genes=senders, show=False)
    # the table holds only interactions of these genes, and every significant one is drawn
    assert all(
        i.split("_")[0] in senders or i.split("--")[0].split("_")[1] in senders for i in res["df_raw"].columns[1:]
    )
    assert set(PLANTED_CCI_UP) <= set(res["df_raw"].columns)
    assert set(PLANTED_CCI_COUNTERPART) <= set(res["features_plotted"])
    assert res["features_plotted"] == list(res["sample_means"].columns[1:])


def test_cci_box_matches_complex_members_and_names_what_matched_nothing(no_drawing, adata):
    # ITGB1 is only ever a member of a receptor complex ("ITGA4+ITGB1"), as the dot tool finds it
    res = CCI_BOX(adata, target_genes=["ITGB1"], show=False)
    ids = list(res["df_raw"].columns[1:])
    assert ids and all("ITGB1" in i.split("--")[0].split("_")[1].split("+") for i in ids)
    # whether any differs between the conditions is the test's business; what is drawn comes from the matches
    assert set(res.get("features_plotted", [])) <= set(ids)

    # a gene-name prefix is no gene, and a cell type no table holds: both named
    res = CCI_BOX(adata, target_genes=["CXCL"], target_cells=["Martian", "NK cell"], show=False)
    message = "No interactions found in adata.uns['CCI_sample'] for target_genes ['CXCL'] and target_cells ['Martian']."
    assert res["error"] is True and res["error_message"] == message and res["warnings"] == [message]
    assert list(res) == ["error", "error_message", "warnings", "data", "df_raw", "subset"]


def test_cci_box_cells_filter(no_drawing, adata):
    res = CCI_BOX(adata, target_cells=["CD8+ T cell"], show=False)
    ids = res["df_raw"].columns[1:]
    assert len(ids) and all("CD8+ T cell" in i.split("--")[1].split("|") for i in ids)


CCI_POLICY = [
    (None, [], (8, [], [], "contains")),
    (None, ["CXCL9"], (8, [], ["CXCL9"], "contains")),
    (FeatureSelectConfig(max_n_items_to_plot=2, keyword_match="exact"), ["CXCL9"], (2, [], ["CXCL9"], "exact")),
    (FeatureSelectConfig(items_to_plot=["x"]), ["CXCL9"], "same"),
]


@pytest.mark.parametrize("given, genes, expected", CCI_POLICY)
def test_cci_box_selection_policy(no_drawing, adata, engine_calls, given, genes, expected):
    CCI_BOX(adata, target_genes=genes, select_cfg=given, show=False)
    used = engine_calls[0][1]["select_cfg"]
    assert used is given if expected == "same" else record_fields(used) == expected


def test_cci_box_exact_keywords_fall_back_to_the_first_interactions(no_drawing, adata):
    cfg = FeatureSelectConfig(max_n_items_to_plot=2, keyword_match="exact")
    res = CCI_BOX(adata, target_genes=["CSF1", "CD274"], select_cfg=cfg, show=False)
    assert res["features_plotted"] == list(res["sample_means"].columns[1:3])


def test_cci_box_targets(no_drawing, adata):
    res = CCI_BOX(adata, targets={"obs_col": "celltype_major", "value": "T/NK cell"}, show=False)
    assert res["subset"] == {"obs_col": "celltype_major", "value": "T/NK cell"}
    # The table is read from stored per-sample results: the filter cannot change it, and the result says so.
    pd.testing.assert_frame_equal(res["df_raw"], CCI_BOX(adata, show=False)["df_raw"])
    assert res["warnings"][-1] == (
        "targets {'obs_col': 'celltype_major', 'value': 'T/NK cell'} did not change the interaction table: it is "
        "read from the stored per-sample results in adata.uns['CCI_sample'], computed on all cells of each sample."
    )
    for targets in ({"obs_col": "condition"}, {}):
        assert CCI_BOX(adata, targets=targets, show=False) == {
            "error": True,
            "error_message": TARGETS_MESSAGE,
            "warnings": [TARGETS_MESSAGE],
        }


def test_cci_box_cutoff_also_filters_the_table(no_drawing, adata, monkeypatch):
    seen = []
    real = tool_box.get_cci_means
    monkeypatch.setattr(tool_box, "get_cci_means", lambda *a, **k: seen.append(k) or real(*a, **k))
    CCI_BOX(
        adata,
        target_cells=("Macrophage",),
        target_genes=("CXCL9",),
        test_cfg=SignifTestConfig(pval_cutoff=0.05),
        show=False,
    )
    assert seen == [{"cci_idx_lst": None, "cells": ["Macrophage"], "genes": ["CXCL9"], "pval_cutoff": 0.05}]


# --- population box --------------------------------------------------------------------------


def test_population_box_tables(adata, engine_calls):
    before = adata.copy()
    res = POP_BOX(adata, show=False)
    assert list(res) == ENGINE_KEYS + ["data", "df_cnt", "df_pct", "subset", "taxo_level"]
    assert res["data"] == "population box" and res["taxo_level"] == "minor" and res["subset"] is None
    pct, cnt = res["df_pct"], res["df_cnt"]
    assert list(pct.columns) == ["Group"] + sorted(adata.obs["celltype_minor"].unique())
    np.testing.assert_allclose(pct.drop(columns="Group").sum(axis=1), 100.0)
    assert cnt.drop(columns="Group").to_numpy().sum() == adata.n_obs
    ((df, kwargs),) = engine_calls
    assert df is pct
    assert kwargs["pval_col"] == "pval" and kwargs["ylabel"] == "Celltype proportion"
    assert record_fields(kwargs["select_cfg"]) == (8, [], [], "exact")
    assert_equal(adata, before)


def test_population_box_levels_and_filters(adata):
    res = POP_BOX(adata, taxo_level="major", targets={"obs_col": "condition", "value": "Tumor"}, show=False)
    assert res["taxo_level"] == "major" and set(res["df_pct"]["Group"]) == {"Tumor"}
    assert res["df_cnt"].drop(columns="Group").to_numpy().sum() == (adata.obs["condition"] == "Tumor").sum()
    # one condition: no comparison can run
    assert res["error_message"] == "No items showed significant differences"

    res = POP_BOX(adata, taxo_level="ploidy", show=False)
    message = "'celltype_ploidy' not found in adata.obs"
    assert res == {"error": True, "error_message": message, "warnings": [message]}

    # a filter on the level's own column leaves one cell type at 100 % everywhere
    res = POP_BOX(adata, targets={"obs_col": "celltype_minor", "value": "B cell"}, show=False)
    assert list(res["df_pct"].columns) == ["Group", "B cell"] and (res["df_pct"]["B cell"] == 100).all()
    assert res["error_message"] == "No items showed significant differences"


def test_population_box_items_by_name(adata, no_drawing):
    first = POP_BOX(adata, show=False)
    ranked = list(first["sample_means"].columns[1:])
    other = next(c for c in first["df_pct"].columns[1:] if c not in ranked)
    res = POP_BOX(adata, select_cfg=FeatureSelectConfig(items_to_plot=[other, ranked[0]]), show=False)
    assert res["features_plotted"] == [ranked[0]]
    assert res["warnings"] == [f"item '{other}' not found in test results."]


def test_population_box_without_samples(adata, capsys):
    del adata.obs["sample"]
    res = POP_BOX(adata, show=False)
    assert res["error"] is True and res["error_message"].startswith("adata.obs has no 'sample' column")
    assert capsys.readouterr().out == ""


def test_population_box_integer_cell_type_labels(adata, no_drawing):
    codes, names = pd.factorize(adata.obs["celltype_minor"])
    named = POP_BOX(adata, show=False)
    adata.obs["celltype_minor"] = codes
    res = POP_BOX(adata, show=False)
    as_text = {str(i): name for i, name in enumerate(names)}
    assert sorted(as_text[c] for c in res["features_plotted"]) == sorted(named["features_plotted"])


# --- one-sided differences and names given in any shape ----------------------------------------


@pytest.fixture
def one_sided(adata):
    """KRAS expressed by no reference-condition cell; a cell type found only in the other condition."""
    normal = (adata.obs["condition"] == "Normal").to_numpy()
    X = adata.X.tolil()
    X[np.flatnonzero(normal), adata.var_names.get_loc("KRAS")] = 0
    adata.X = X.tocsr()
    adata.X.eliminate_zeros()
    minor = adata.obs["celltype_minor"].astype(str).to_numpy()
    minor[(~normal) & (np.arange(adata.n_obs) % 4 == 0)] = "Tumour-only cell"
    adata.obs["celltype_minor"] = pd.Categorical(minor)
    return adata


def test_items_constant_in_one_condition_are_tested_by_every_tool(one_sided):
    from lumora.toolhub import plot_violin_for_gene_expression_with_signif_difference as VIOLIN

    pct = POP_BOX(one_sided, show=False)["df_pct"]
    assert (pct.loc[pct["Group"] == "Normal", "Tumour-only cell"] == 0).all()
    res = POP_BOX(one_sided, select_cfg=FeatureSelectConfig(items_to_plot=["Tumour-only cell"]), show=False)
    assert res["features_plotted"] == ["Tumour-only cell"] and res["warnings"] == []

    res = GENE_BOX(one_sided, target_genes=UP, show=False)
    assert (res["df_raw"].loc[res["df_raw"]["Group"] == "Normal", "KRAS"] == 0).all()
    assert set(UP) <= set(res["features_plotted"])
    assert "KRAS" in VIOLIN(one_sided, target_genes=UP, show=False)["genes_plotted"]


@pytest.mark.parametrize("shape", [np.array, pd.Index, pd.Series, tuple])
def test_gene_and_cell_names_in_any_sequence(no_drawing, adata, shape):
    from lumora.toolhub import plot_violin_for_gene_expression_with_signif_difference as VIOLIN

    listed = GENE_BOX(adata, target_genes=UP, show=False)
    res = GENE_BOX(adata, target_genes=shape(UP), show=False)
    assert res["features_plotted"] == listed["features_plotted"]
    violin = VIOLIN(adata, target_genes=shape(UP), show=False)
    assert violin["genes_plotted"] == VIOLIN(adata, target_genes=UP, show=False)["genes_plotted"]
    cells = ["CD8+ T cell", "Macrophage"]
    res = CCI_BOX(adata, target_cells=shape(cells), target_genes=shape(["CXCL9"]), show=False)
    assert list(res["df_raw"].columns) == list(
        CCI_BOX(adata, target_cells=cells, target_genes=["CXCL9"], show=False)["df_raw"].columns
    )


def test_a_bare_text_is_one_name(no_drawing, adata):
    from lumora.toolhub import plot_violin_for_gene_expression_with_signif_difference as VIOLIN

    res = GENE_BOX(adata, target_genes="KRAS", show=False)
    assert list(res["df_raw"].columns) == ["Group", "KRAS"] and res["features_plotted"] == ["KRAS"]
    assert VIOLIN(adata, target_genes="KRAS", show=False)["genes_plotted"] == ["KRAS"]
    res = CCI_BOX(adata, target_cells="CD8+ T cell", show=False)
    assert all("CD8+ T cell" in i.split("--")[1].split("|") for i in res["df_raw"].columns[1:])


# --- no condition effect ---------------------------------------------------------------------


@pytest.fixture
def adata_null():
    """The reference condition's samples of a larger dataset, split into two made-up arms."""
    from support.dataset import make_dataset

    full = make_dataset(n_cells=3000, n_genes=300, n_samples=12)
    adata = full[full.obs["condition"] == "Normal"].copy()
    samples = sorted(adata.obs["sample"].unique())
    arm = {s: ("armA" if i % 2 == 0 else "armB") for i, s in enumerate(samples)}
    adata.obs["condition"] = adata.obs["sample"].map(arm).astype(str)
    adata.uns["lut_sample_to_cond"] = arm
    adata.uns["CCI_sample"] = {s: adata.uns["CCI_sample"][s] for s in samples}
    return adata


def test_nothing_significant_without_a_condition_effect(no_drawing, adata_null):
    res = GENE_BOX(adata_null, show=False)
    assert res["error_message"] == "No items showed significant differences" and len(res["df_res"]) == 0
    # The other two test unadjusted p-values, where chance alone passes some of a hundred
    # interactions; none of the planted ones does.
    res = CCI_BOX(adata_null, show=False)
    assert not set(PLANTED_CCI_UP) & set(res.get("sample_means", pd.DataFrame()).columns)
    res = POP_BOX(adata_null, test_cfg=SignifTestConfig(pval_cutoff=0.01), show=False)
    assert res.get("error_message") == "No items showed significant differences"
