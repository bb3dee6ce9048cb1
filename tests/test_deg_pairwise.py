"""Two-group and multi-group differential expression against an independent computation."""

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ttest_ind
from statsmodels.stats.multitest import multipletests

from lumora.deg import simple_DEG, simple_DEG_pair

COLUMNS = ["log2_FC", "mean_ref", "mean_test", "pval", "pval_adj"]


@pytest.fixture
def table():
    """Genes x samples; samples r1-r3 (reference R) then t1-t4 (test T)."""
    rng = np.random.default_rng(7)
    df = pd.DataFrame(
        rng.normal(5.0, 0.3, (40, 7)),
        index=[f"g{i}" for i in range(40)],
        columns=["r1", "r2", "r3", "t1", "t2", "t3", "t4"],
    )
    df.iloc[:6, 3:] += 4.0  # clearly up in T
    df.iloc[6:9, 3:] -= 4.0  # clearly down in T
    df.loc["ratio"] = [1.0, 2.0, 3.0, 3.0, 4.0, 5.0, 4.0]  # means 2 and 4
    df.loc["nan_ok"] = [np.nan, 2.0, 3.0, 6.0, np.nan, 7.5, 8.0]  # testable on what is left
    df.loc["const_ref"] = [2.0, 2.0, 2.0, 1.0, 5.0, 3.0, 4.0]
    df.loc["near_const_test"] = [1.0, 2.0, 3.0, 4.0, 4.0 + 1e-10, 4.0, 4.0]
    df.loc["one_ref"] = [np.nan, np.nan, 3.0, 1.0, 5.0, 3.0, 4.0]
    df.loc["one_test"] = [1.0, 2.0, 3.0, np.nan, 5.0, np.nan, np.nan]
    # constant on one side only: Welch's test is defined (an item absent from every reference sample)
    df.loc["zero_ref"] = [0.0, 0.0, 0.0, 0.7, 0.8, 0.9, 0.75]
    df.loc["both_const"] = [2.0, 2.0, 2.0, 5.0, 5.0, 5.0 + 1e-10, 5.0]
    return df


CONDITIONS = ["R", "R", "R", "T", "T", "T", "T"]
UNTESTABLE = {"both_const", "one_ref", "one_test"}


def _expected(df, ref_cols, test_cols, corr_method="fdr_bh"):
    rows = {}
    for gene, values in df.iterrows():
        r = values[ref_cols].dropna().to_numpy()
        t = values[test_cols].dropna().to_numpy()
        mean_r, mean_t = values[ref_cols].mean(), values[test_cols].mean()
        if len(r) < 2 or len(t) < 2 or max(np.std(r, ddof=1), np.std(t, ddof=1)) < 1e-8:
            continue
        rows[gene] = {
            "log2_FC": np.log2(mean_t / (mean_r + 1e-10) + 1e-10),
            "mean_ref": mean_r,
            "mean_test": mean_t,
            "pval": ttest_ind(t, r, equal_var=False).pvalue,
        }
    out = pd.DataFrame.from_dict(rows, orient="index")
    out["pval_adj"] = multipletests(out["pval"], method=corr_method)[1] if corr_method else out["pval"]
    return out


def test_pair_against_independent_computation(table, capsys):
    before = table.copy()
    conditions = list(CONDITIONS)
    res = simple_DEG_pair(table, conditions)

    assert list(res) == ["error", "deg", "deg_raw"] and res["error"] is False
    raw, deg = res["deg_raw"], res["deg"]
    expected = _expected(table, ["r1", "r2", "r3"], ["t1", "t2", "t3", "t4"])

    assert list(raw.columns) == COLUMNS and list(deg.columns) == COLUMNS
    assert set(raw.index) == set(table.index) - UNTESTABLE
    pd.testing.assert_frame_equal(raw.loc[expected.index], expected, check_exact=False, rtol=1e-9)
    assert raw["pval"].is_monotonic_increasing
    assert raw.loc["ratio", "log2_FC"] == pytest.approx(1.0)

    rule = (raw["pval_adj"] <= 0.05) & (raw["log2_FC"].abs() >= 0.5)
    assert set(deg.index) == set(raw.index[rule]) and len(deg) >= 9
    assert deg["log2_FC"].abs().is_monotonic_decreasing
    up, down = int((deg["log2_FC"] > 0).sum()), int((deg["log2_FC"] < 0).sum())
    assert capsys.readouterr().out == (
        f"INFO: reference condition = 'R'\nSignificant DEGs (T vs R) = {len(deg)} (up {up}, down {down}) genes.\n"
    )

    pd.testing.assert_frame_equal(table, before)
    assert conditions == CONDITIONS
    assert not np.shares_memory(raw.to_numpy(), table.to_numpy())


def test_pair_cutoffs_inclusive_and_options(table, capsys):
    raw = simple_DEG_pair(table, CONDITIONS, verbose=False)["deg_raw"]
    gene = raw.index[3]
    p, fc = raw.loc[gene, "pval"], abs(raw.loc[gene, "log2_FC"])
    at_bound = simple_DEG_pair(table, CONDITIONS, "R", p, fc, pval_ref_col="pval", verbose=False)["deg"]
    assert gene in at_bound.index
    assert (at_bound["pval"] <= p).all() and (at_bound["log2_FC"].abs() >= fc).all()

    uncorrected = simple_DEG_pair(table, CONDITIONS, corr_method=None, test_method="mannwhitney", verbose=0)
    pd.testing.assert_series_equal(
        uncorrected["deg_raw"]["pval_adj"], uncorrected["deg_raw"]["pval"], check_names=False
    )
    other_test = simple_DEG_pair(table, CONDITIONS, test_method="anything", verbose=False)
    pd.testing.assert_frame_equal(other_test["deg_raw"], raw)
    assert capsys.readouterr().out == ""


def test_pair_no_significant_gene_is_a_success(table, capsys):
    res = simple_DEG_pair(table, CONDITIONS, ref_condition="R", logFC_cutoff=100)
    assert res["error"] is False and res["deg"].empty and list(res["deg"].columns) == COLUMNS
    assert capsys.readouterr().out == "Significant DEGs (T vs R) = 0 (up 0, down 0) genes.\n"


@pytest.mark.parametrize(
    "conditions, ref, message, printed",
    [
        (
            ["A", "B", "C", "A"],
            None,
            "simple_DEG_pair supports ***exactly 2 groups***. Received groups: ['A', 'B', 'C']",
            "",
        ),
        (
            ["A", np.nan, "B", "A"],
            None,
            "simple_DEG_pair supports ***exactly 2 groups***. Received groups: ['A', nan, 'B']",
            "",
        ),
        (["A", "A", "A", "A"], None, "simple_DEG_pair supports ***exactly 2 groups***. Received groups: ['A']", ""),
        # numpy text scalars are listed as plain text
        (
            list(np.array(["A", "B", "C", "A"])),
            None,
            "simple_DEG_pair supports ***exactly 2 groups***. Received groups: ['A', 'B', 'C']",
            "",
        ),
        (["A", "B", "A", "B"], "Z", "simple_DEG_pair ref_condition 'Z' must be in ['A', 'B']", ""),
        (
            ["A", "B", "B", "B"],
            None,
            "simple_DEG_pair need >=2 samples per group. ref=1, test=3",
            "INFO: reference condition = 'A'\n",
        ),
        (["A", "A", "B", "B"], "B", "No valid p-values in simple_DEG_pair. Returning empty DEG result.", ""),
    ],
)
def test_pair_failures(conditions, ref, message, printed, capsys):
    df = pd.DataFrame([[1.0, 1.0, 2.0, 2.0], [4.0, 4.0, 5.0, 5.0]], columns=list("abcd"))  # constant in both groups
    res = simple_DEG_pair(df, conditions, ref)
    assert res == {"error": True, "error_message": message}
    assert capsys.readouterr().out == printed


class Text(str):
    pass


@pytest.mark.parametrize("fn", [simple_DEG_pair, simple_DEG])
@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"ref_condition": 1}, "ref_condition"),
        ({"ref_condition": Text("R")}, "ref_condition"),
        ({"test_method": None}, "test_method"),
        ({"corr_method": 3}, "corr_method"),
        ({"pval_ref_col": None}, "pval_ref_col"),
        ({"pval_cutoff": "0.05"}, "pval_cutoff"),
        ({"logFC_cutoff": None}, "logFC_cutoff"),
    ],
)
def test_argument_types(fn, kwargs, name, table, capsys):
    with pytest.raises(TypeError, match=name):
        fn(table, CONDITIONS, **kwargs)
    assert capsys.readouterr().out == ""


def test_argument_types_accepted(table):
    with pytest.raises(TypeError, match="corr_method"):
        simple_DEG(table, CONDITIONS, corr_method=None)
    res = simple_DEG_pair(table, CONDITIONS, None, 1, np.float32(0.5), "t", None, "pval", False)
    assert res["error"] is False


def test_default_reference_must_be_text(table):
    with pytest.raises(TypeError, match="Expected str, got int"):
        simple_DEG_pair(table, [1, 1, 1, 2, 2, 2, 2], verbose=False)


# --- several conditions -------------------------------------------------------


@pytest.fixture
def three(table):
    """Conditions X, Y, Z (first appearance order X, Y, Z) on the seven samples."""
    return table, ["Y", "X", "Y", "Z", "X", "Z", "X"]


def test_one_vs_rest_pools_others(three, capsys):
    df, cond = three
    # A series indexed otherwise: conditions still go by position.
    deg, full = simple_DEG(df, pd.Series(cond, index=range(100, 107)), verbose=True)
    assert list(deg) == list(full) == ["Y_vs_others", "X_vs_others", "Z_vs_others"]
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "### MODE: one-vs-rest ###" and len(out) == 4
    for key, line in zip(deg, out[1:], strict=False):
        g = key.split("_")[0]
        pooled = [c if c == g else "others" for c in cond]
        expected = simple_DEG_pair(df, pooled, "others", verbose=False)
        pd.testing.assert_frame_equal(full[key], expected["deg_raw"])
        pd.testing.assert_frame_equal(deg[key], expected["deg"])
        assert line.startswith(f"Significant DEGs ({g} vs others) = {len(deg[key])} ")


def test_one_vs_reference_uses_only_the_two_conditions(three, capsys):
    df, cond = three
    deg, full = simple_DEG(df, cond, ref_condition="Y", verbose=False)
    assert list(deg) == list(full) == ["X_vs_Y", "Z_vs_Y"]
    cols = [c for c, g in zip(df.columns, cond, strict=False) if g in ("X", "Y")]
    expected = simple_DEG_pair(df[cols], [g for g in cond if g in ("X", "Y")], "Y", verbose=False)
    pd.testing.assert_frame_equal(full["X_vs_Y"], expected["deg_raw"])
    assert capsys.readouterr().out == ""


def test_failed_comparisons_are_skipped(table, capsys):
    cond = ["A", "A", "B", "B", "B", "C", "others"]
    deg, full = simple_DEG(table, cond)
    # C has one sample; "others" collapses onto the pooled label.
    assert list(deg) == list(full) == ["A_vs_others", "B_vs_others"]
    assert simple_DEG(table, ["A"] * 7) == ({}, {})
    assert simple_DEG(table, ["A"] * 7, ref_condition="A") == ({}, {})
    out = capsys.readouterr().out.splitlines()
    assert out[3:] == ["### MODE: one-vs-rest ###", "### MODE: one-vs-reference (A) ###"]


def test_integer_conditions_use_their_text_in_keys(table):
    deg, _ = simple_DEG(table, [1, 1, 1, 2, 2, 2, 2], verbose=False)
    assert list(deg) == ["1_vs_others", "2_vs_others"]


@pytest.mark.parametrize("ref", ["Q", "1"])
def test_unknown_reference_raises_after_mode_line(table, ref, capsys):
    before = table.copy()
    with pytest.raises(ValueError) as err:
        simple_DEG(table, [1, 1, 1, 2, 2, 3, 3], ref_condition=ref)
    assert str(err.value) == f"ref_condition '{ref}' must be in [1, 2, 3]"
    assert capsys.readouterr().out == f"### MODE: one-vs-reference ({ref}) ###\n"
    pd.testing.assert_frame_equal(table, before)
