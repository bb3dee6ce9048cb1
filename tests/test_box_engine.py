"""The box-plot significance engine on small hand-made sample x item tables."""

import base64
import copy

import numpy as np
import pandas as pd
import pytest

from lumora import supp
from lumora.toolhub import BoxPlotStyle, FeatureSelectConfig, SignifTestConfig, box_engine, plot_box_with_signif_from_df

NONE_SIGNIFICANT = "No items showed significant differences"
SAMPLES = [f"S{i}" for i in range(1, 9)]
GROUPS = ["A", "B"] * 4
# Noise added to every item, the same for each item, so a group difference decides alone.
JITTER = np.array([0.00, 0.02, -0.01, 0.01, 0.02, -0.02, -0.02, 0.00])


def table(**items):
    """A sample x item table; each item is (value in group A, value in group B) plus the jitter."""
    df = pd.DataFrame({"Group": GROUPS}, index=SAMPLES)
    for name, (a, b) in items.items():
        df[name] = np.where(np.array(GROUPS) == "A", a, b) + JITTER
    return df


# "up" items differ clearly between the groups; "flat" ones do not.
UP, FLAT = (1.0, 2.0), (1.0, 1.0)


@pytest.fixture
def drawn(monkeypatch):
    """Arguments of every call of the box-plot grid; the grid still draws."""
    calls = []
    real = box_engine.plot_pct_box

    def spy(df, sg_map, **kwargs):
        calls.append((df, sg_map, kwargs))
        return real(df, sg_map, **kwargs)

    monkeypatch.setattr(box_engine, "plot_pct_box", spy)
    return calls


def test_significant_item_drawn_with_the_result_in_its_order(drawn):
    df = table(ITEM_A=UP, ITEM_B=FLAT)
    before = df.copy()
    res = plot_box_with_signif_from_df(df, show=False)

    assert list(res) == ["table_summaries", "sample_means", "features_plotted", "warnings", "img_base64", "images"]
    assert res["features_plotted"] == ["ITEM_A"] and res["warnings"] == []
    assert set(res["table_summaries"]) <= {"A_vs_others", "B_vs_others"} and res["table_summaries"]
    assert all(set(t.index) <= {"ITEM_A"} for t in res["table_summaries"].values())
    assert list(res["sample_means"].columns) == ["Group", "ITEM_A"]
    assert list(res["sample_means"].index) == SAMPLES
    assert res["images"] is res["img_base64"]
    assert base64.b64decode(res["img_base64"]).startswith(b"\x89PNG")
    pd.testing.assert_frame_equal(df, before)

    ((items, groups, kwargs),) = drawn
    assert list(items.columns) == ["ITEM_A"] and list(items.index) == SAMPLES
    assert groups.tolist() == GROUPS and groups.index.tolist() == SAMPLES
    style = BoxPlotStyle()
    assert kwargs == {
        "ylabel": "Value",
        "ncols": style.ncols,
        "figsize": style.figsize,
        "dpi": style.dpi,
        "group_order": ["A", "B"],
        "rename_cells": supp.get_abbreviations_uni(),
        "title": None,
        "title_y_pos": 1.05,
        "title_fs": 12,
        "label_fs": 11,
        "tick_fs": 10,
        "xtick_rot": 15,
        "xtick_ha": "center",
        "annot_ref": None,
        "annot_fmt": "simple",
        "annot_fs": 10,
        "ws_hs": (0.3, 0.3),
        "stripplot": True,
        "stripplot_ms": 5,
        "cmap": "tab10",
        "show": False,
    }


@pytest.mark.parametrize(
    "ref, categories, order",
    [
        (None, None, ["A", "B", "C"]),  # the table's order
        ("C", None, ["C", "A", "B"]),  # the reference first
        ("B", ["C", "B", "A"], ["B", "C", "A"]),  # then a categorical's own order
    ],
)
def test_every_panel_gets_the_reference_first_then_the_tables_order(drawn, ref, categories, order):
    groups = ["A", "B", "C", "A", "B", "C", "A", "B"]
    level = {"A": 1.0, "B": 2.0, "C": 3.0}
    df = pd.DataFrame({"Group": groups, "ITEM_A": [level[g] for g in groups] + JITTER}, index=SAMPLES)
    if categories:
        df["Group"] = pd.Categorical(df["Group"], categories=categories)
    plot_box_with_signif_from_df(df, test_cfg=SignifTestConfig(ref_group=ref), show=False)
    assert drawn[-1][2]["group_order"] == order


def test_group_column_of_any_name_and_records_unchanged():
    df = table(ITEM_A=UP).rename(columns={"Group": "condition"})
    test_cfg, select_cfg, style = SignifTestConfig(), FeatureSelectConfig(), BoxPlotStyle(ncols=2)
    records = copy.deepcopy((test_cfg, select_cfg, style))
    res = plot_box_with_signif_from_df(
        df, group_col="condition", test_cfg=test_cfg, select_cfg=select_cfg, style=style, show=False
    )
    assert list(res["sample_means"].columns) == ["condition", "ITEM_A"]
    assert (test_cfg, select_cfg, style) == records


def test_nothing_significant_is_an_error_map():
    df = table(ITEM_A=FLAT, ITEM_B=FLAT)
    res = plot_box_with_signif_from_df(df, show=False)
    assert list(res) == ["error", "error_message", "df_res", "groups", "warnings"]
    assert res["error"] is True and res["error_message"] == NONE_SIGNIFICANT
    assert res["warnings"] == [NONE_SIGNIFICANT]
    assert len(res["df_res"]) == 0
    assert res["groups"].tolist() == GROUPS


@pytest.mark.parametrize(
    "items_to_plot, plotted, warned",
    [
        (["X", "ITEM_A"], ["ITEM_A"], ["X"]),
        # present in the table but not significant: not found either
        (["ITEM_B", "ITEM_C", "ITEM_A"], ["ITEM_C", "ITEM_A"], ["ITEM_B"]),
        # named items are all drawn, past the cap; a repeat is drawn once
        (["ITEM_C", "ITEM_A", "ITEM_C"], ["ITEM_C", "ITEM_A"], []),
        (["X", "ITEM_B"], None, ["X", "ITEM_B"]),
    ],
)
def test_items_by_name(items_to_plot, plotted, warned):
    df = table(ITEM_A=UP, ITEM_B=FLAT, ITEM_C=UP)
    cfg = FeatureSelectConfig(items_to_plot=items_to_plot, max_n_items_to_plot=1, target_keywords=["ITEM_A"])
    res = plot_box_with_signif_from_df(df, select_cfg=cfg, show=False)
    not_found = [f"item '{name}' not found in test results." for name in warned]
    if plotted is None:
        assert res["error_message"] == NONE_SIGNIFICANT
        assert res["warnings"] == not_found + [NONE_SIGNIFICANT]
    else:
        assert res["features_plotted"] == plotted and res["warnings"] == not_found


IDS = {
    "CXCL12_CXCR4--Fibroblast|T cell": UP,
    "CXCL13_CXCR5--T cell|B cell": UP,
    "CD8+ T cell": UP,
    "CD88": UP,
    "CXCL": FLAT,
    "SPP1_CD44--Macrophage|T cell": UP,
}


@pytest.mark.parametrize(
    "keywords, match, max_n, expected",
    [
        # containment draws every match, past the cap
        (["CXCL"], "contains", 1, ["CXCL12_CXCR4--Fibroblast|T cell", "CXCL13_CXCR5--T cell|B cell"]),
        # a keyword is plain text, never a pattern: "CD8+" is not "CD8" repeated
        (["CD8+"], "contains", 8, ["CD8+ T cell"]),
        (["CXCR4", "CXCL12"], "contains", 8, ["CXCL12_CXCR4--Fibroblast|T cell"]),
        (["CD88", "CD8+ T cell"], "exact", 8, ["CD8+ T cell", "CD88"]),
        # no significant item matches: the first ranked items, no warning
        (["CXCL"], "exact", 2, "first 2"),
        (["NOTHING"], "contains", 8, "all"),
        ([], "contains", 3, "first 3"),
        ([], "contains", 0, []),
    ],
)
def test_items_by_keyword_and_fallback(keywords, match, max_n, expected):
    df = table(**IDS)
    cfg = FeatureSelectConfig(target_keywords=keywords, keyword_match=match, max_n_items_to_plot=max_n)
    res = plot_box_with_signif_from_df(df, select_cfg=cfg, show=False)
    if expected == []:
        assert res["error_message"] == NONE_SIGNIFICANT and res["warnings"] == [NONE_SIGNIFICANT]
        return
    ranked = list(res["sample_means"].columns[1:])
    assert set(ranked) == {name for name, values in IDS.items() if values is UP}
    if expected == "all":
        expected = ranked
    elif isinstance(expected, str):
        expected = ranked[: int(expected.split()[1])]
    else:
        expected = [name for name in ranked if name in expected]  # ranked order
    assert res["features_plotted"] == expected and res["warnings"] == []


def test_fold_change_bar_is_fixed_and_p_value_column_chosen(monkeypatch):
    # A tiny but consistent shift: significant by p-value, under the 0.1 log2 fold-change bar.
    df = table(SMALL=(1.0, 1.05), ITEM_A=UP)
    cfg = SignifTestConfig(log2_FC_cutoff=0.0)
    assert plot_box_with_signif_from_df(df, test_cfg=cfg, show=False)["features_plotted"] == ["ITEM_A"]

    seen = []
    real = box_engine.simple_DEG
    monkeypatch.setattr(box_engine, "simple_DEG", lambda *a, **k: seen.append(k) or real(*a, **k))
    plot_box_with_signif_from_df(
        df, test_cfg=SignifTestConfig(ref_group="A", pval_cutoff=0.2), pval_col="pval", show=False
    )
    assert seen == [
        {
            "ref_condition": "A",
            "pval_cutoff": 0.2,
            "logFC_cutoff": 0.1,
            "test_method": "ols",
            "corr_method": "fdr_bh",
            "pval_ref_col": "pval",
            "verbose": False,
        }
    ]


def test_ref_group_compares_against_it():
    df = table(ITEM_A=UP)
    res = plot_box_with_signif_from_df(df, test_cfg=SignifTestConfig(ref_group="A"), show=False)
    assert list(res["table_summaries"]) == ["B_vs_A"]
    with pytest.raises(ValueError, match=r"ref_condition 'C' must be in \['A', 'B'\]"):
        plot_box_with_signif_from_df(df, test_cfg=SignifTestConfig(ref_group="C"), show=False)


def test_unusable_tables():
    df = table(ITEM_A=UP)
    assert plot_box_with_signif_from_df(df, group_col="condition", show=False) == {
        "error": True,
        "error_message": "'condition' column not found. Available: ['Group', 'ITEM_A']",
    }
    assert plot_box_with_signif_from_df(df[["Group"]], show=False) == {
        "error": True,
        "error_message": "No numeric feature columns found (excluding group column)",
    }
    for empty in (None, df.iloc[:0]):
        with pytest.raises(ValueError, match=r"^df is empty\.$"):
            plot_box_with_signif_from_df(empty, show=False)
    text_item = df.assign(NOTE="x")
    with pytest.raises(ValueError):
        plot_box_with_signif_from_df(text_item, show=False)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"group_col": 1},
        {"ylabel": None},
        {"rename_dict": ["a"]},
        {"rename_key": None},
        {"pval_col": 0},
        {"colour": "red"},
    ],
)
def test_argument_types_refused(kwargs):
    with pytest.raises(TypeError):
        plot_box_with_signif_from_df(table(ITEM_A=UP), show=False, **kwargs)


def test_one_positional_argument_only():
    with pytest.raises(TypeError):
        plot_box_with_signif_from_df(table(ITEM_A=UP), "Group")


def test_rename_arguments_change_nothing():
    df = table(ITEM_A=UP, ITEM_B=FLAT)
    plain = plot_box_with_signif_from_df(df, show=False)
    renamed = plot_box_with_signif_from_df(df, rename_dict={"ITEM_A": "X"}, rename_key="celltype_major", show=False)
    assert renamed["features_plotted"] == plain["features_plotted"]
    pd.testing.assert_frame_equal(renamed["sample_means"], plain["sample_means"])


def test_items_without_a_panel_are_named_not_reported_as_drawn(drawn):
    # X is tested against the pooled B and C samples, but no group other than A holds two values of it.
    groups = ["A", "B", "C", "A", "B", "C", "A", "A"]
    df = pd.DataFrame({"Group": groups}, index=SAMPLES)
    df["X"] = np.where(np.array(groups) == "A", 1.0, 2.0) + JITTER
    df.loc[["S5", "S6"], "X"] = np.nan
    df["Y"] = np.where(np.array(groups) == "A", 1.0, 2.0) + JITTER
    cfg = SignifTestConfig(ref_group=None, pval_cutoff=0.05)
    res = plot_box_with_signif_from_df(df, test_cfg=cfg, pval_col="pval", show=False)
    assert set(res["sample_means"].columns[1:]) == {"X", "Y"}  # both significant
    assert res["features_plotted"] == ["Y"]
    assert res["warnings"] == ["item 'X' not drawn: fewer than two groups have two or more samples with a value."]
    assert list(drawn[0][0].columns) == ["Y"]

    res = plot_box_with_signif_from_df(df[["Group", "X"]], test_cfg=cfg, pval_col="pval", show=False)
    assert res["error"] is True and res["error_message"] == "None of the selected items can be drawn"
    assert res["warnings"][0].startswith("item 'X' not drawn") and len(drawn) == 1


def test_integer_item_labels_are_named_by_their_text():
    df = table(ITEM_A=UP, ITEM_B=FLAT, ITEM_C=UP).rename(columns={"ITEM_A": 3, "ITEM_B": 4, "ITEM_C": 5})
    res = plot_box_with_signif_from_df(df, show=False)
    assert sorted(res["features_plotted"]) == ["3", "5"] and list(res["sample_means"].columns)[0] == "Group"
    named = plot_box_with_signif_from_df(df, select_cfg=FeatureSelectConfig(items_to_plot=[5]), show=False)
    assert named["features_plotted"] == ["5"] and named["warnings"] == []


@pytest.mark.parametrize(
    "given",
    [
        np.array(["ITEM_C", "ITEM_A"]),
        pd.Index(["ITEM_C", "ITEM_A"]),
        pd.Series(["ITEM_C", "ITEM_A"]),
        ("ITEM_C", "ITEM_A"),
    ],
)
def test_names_given_as_arrays_or_pandas_objects(given):
    df = table(ITEM_A=UP, ITEM_B=FLAT, ITEM_C=UP)
    res = plot_box_with_signif_from_df(df, select_cfg=FeatureSelectConfig(items_to_plot=given), show=False)
    assert res["features_plotted"] == ["ITEM_C", "ITEM_A"] and res["warnings"] == []
    cfg = FeatureSelectConfig(target_keywords=given, keyword_match="exact", max_n_items_to_plot=0)
    assert sorted(plot_box_with_signif_from_df(df, select_cfg=cfg, show=False)["features_plotted"]) == [
        "ITEM_A",
        "ITEM_C",
    ]


def test_a_bare_text_is_one_name():
    df = table(ITEM_A=UP, ITEM_B=FLAT, ITEM_C=UP)
    res = plot_box_with_signif_from_df(df, select_cfg=FeatureSelectConfig(items_to_plot="ITEM_A"), show=False)
    assert res["features_plotted"] == ["ITEM_A"] and res["warnings"] == []
    cfg = FeatureSelectConfig(target_keywords="ITEM_C", keyword_match="contains", max_n_items_to_plot=0)
    assert plot_box_with_signif_from_df(df, select_cfg=cfg, show=False)["features_plotted"] == ["ITEM_C"]
