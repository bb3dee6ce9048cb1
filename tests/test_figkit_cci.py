"""Cell-cell interaction tables: identifiers, gene subsets, per-sample means, group tests, counts, union tables."""

import anndata as ad
import numpy as np
import pandas as pd
import pytest
from scipy import stats

from lumora import figkit


def cci_table(rows, extra=None):
    """rows: (gene_A, gene_B, cell_A, cell_B, mean, pval) -> a CCI table indexed by interaction id."""
    df = pd.DataFrame(rows, columns=["gene_A", "gene_B", "cell_A", "cell_B", "mean", "pval"])
    df["gene_pair"] = df["gene_A"] + "_" + df["gene_B"]
    df["cell_pair"] = df["cell_A"] + "|" + df["cell_B"]
    df.index = df["gene_pair"] + "--" + df["cell_pair"]
    df = df[["cell_A", "cell_B", "gene_A", "gene_B", "gene_pair", "cell_pair", "mean", "pval"]]
    if extra is not None:
        df["extra"] = extra
    return df


# ------------------------------------------------------------------ identifiers


@pytest.mark.parametrize(
    "idx, expected",
    [
        ("L_R1+R2--Cx|Cy", ("L_R1+R2", "Cx|Cy", "L", "R1+R2", "Cx", "Cy")),
        ("A_B_C--X|Y", ("A_B_C", "X|Y", "A", "B", "X", "Y")),
        ("A_B--X|Y|Z", ("A_B", "X|Y|Z", "A", "B", "X", "Y")),
        ("A_B--X|Y--W", ("A_B", "X|Y", "A", "B", "X", "Y")),
    ],
)
def test_identifier_split(idx, expected):
    assert figkit.cpdb_get_gp_n_cp(idx) == expected
    # the union table rebuilds its identifier columns with the vectorised split: same parts
    table = cci_table([("g", "h", "c", "d", 5.0, 0.0)])
    table.index = [idx]
    out = figkit.cci_get_df_to_plot({"a": table})["a"]
    assert tuple(out.loc[idx, ["gene_pair", "cell_pair", "gene_A", "gene_B", "cell_A", "cell_B"]]) == expected


@pytest.mark.parametrize("idx", ["A_B|X|Y", "AB--X|Y", "A_B--XY"])
def test_identifier_split_refuses_missing_separators(idx):
    with pytest.raises(IndexError):
        figkit.cpdb_get_gp_n_cp(idx)
    table = cci_table([("g", "h", "c", "d", 5.0, 0.0)])
    table.index = [idx]
    with pytest.raises(IndexError):
        figkit.cci_get_df_to_plot({"a": table})


def test_all_pairs_listed_once():
    t1 = cci_table([("L", "R", "A", "B", 1, 0.01), ("L", "R", "B", "A", 1, 0.01)])
    t2 = cci_table([("L", "R", "A", "B", 1, 0.5), ("M", "N", "A", "A", 1, 0.5)])
    gps, cps = figkit.cci_get_all_pairs({"x": t1, "y": t2})
    assert sorted(gps) == ["L_R", "M_N"] and sorted(cps) == ["A|A", "A|B", "B|A"]
    assert figkit.cci_get_all_pairs({}) == ([], [])


# ------------------------------------------------------------------ gene subsets

_GENE_ROWS = [
    ("L", "R1+R2", "A", "B", 1, 0.01),
    ("L", "R10", "A", "B", 1, 0.01),
    ("K+L", "R3", "A", "A", 1, 0.01),
    ("LX", "R1.5", "B", "A", 1, 0.01),
    ("KL", "R1x5", "B", "B", 1, 0.01),
]


@pytest.mark.parametrize(
    "genes, expected",
    [
        (["R1"], ["L_R1+R2"]),  # a member of a receptor complex, not the prefix of R10
        (["R2"], ["L_R1+R2"]),
        (["L"], ["L_R1+R2", "L_R10", "K+L_R3"]),  # whole ligand or last member of a complex, not LX or KL
        (["R1.5"], ["LX_R1.5"]),  # "." is a dot
        (["R1+R2"], ["L_R1+R2"]),  # the whole complex text
        (["K", "R10"], ["L_R10", "K+L_R3"]),  # input order kept
        ([], []),
    ],
)
def test_gene_subset_matches_whole_members(genes, expected):
    df = cci_table(_GENE_ROWS, extra=range(5))
    before = df.copy(deep=True)
    out = figkit.get_subset_from_cci_result_df(df, genes)
    assert out["gene_pair"].tolist() == expected
    assert list(out.columns) == list(df.columns) and out.index.tolist() == [
        g + "--" + c for g, c in zip(out["gene_pair"], out["cell_pair"], strict=False)
    ]
    out.loc[:, "mean"] = -1
    pd.testing.assert_frame_equal(df, before)


def test_gene_subset_other_columns_and_errors():
    df = cci_table(_GENE_ROWS).rename(columns={"gene_A": "lig", "gene_B": "rec"})
    assert figkit.get_subset_from_cci_result_df(df, ["R3"], colA="lig", colB="rec")["gene_pair"].tolist() == ["K+L_R3"]
    with pytest.raises(KeyError):
        figkit.get_subset_from_cci_result_df(df, ["R3"])
    with pytest.raises(TypeError):
        figkit.get_subset_from_cci_result_df(df, [3], colA="lig", colB="rec")


# -------------------------------------------------------------- per-sample means


def _sample_map():
    return {
        "Tumor P1": cci_table(
            [("CD28", "CD86", "T cell", "B cell", 1.0, 0.05), ("X", "Y", "B cell", "B cell", 2.0, 0.2)]
        ),
        "Normal P2": cci_table(
            [("CD28+CTLA4", "CD86", "T cell", "B cell", 3.0, 0.01), ("X", "Y", "B cell", "B cell", 4.0, 0.0500001)]
        ),
        "P3": cci_table([("X", "Y", "B cell", "B cell", 5.0, 0.9)]),
    }


@pytest.mark.parametrize(
    "kwargs, expected_ids",
    [
        ({}, ["CD28_CD86--T cell|B cell", "CD28+CTLA4_CD86--T cell|B cell"]),  # p exactly at 0.05 qualifies
        ({"pval_cutoff": 0.2}, ["CD28_CD86--T cell|B cell", "X_Y--B cell|B cell", "CD28+CTLA4_CD86--T cell|B cell"]),
        (
            {"cells": ["B cell"], "pval_cutoff": 1},
            ["CD28_CD86--T cell|B cell", "X_Y--B cell|B cell", "CD28+CTLA4_CD86--T cell|B cell"],
        ),
        ({"cells": ["NK"]}, []),
        # a complex member counts, as in the dot plot's gene filter; a prefix does not
        ({"genes": ["CD28"]}, ["CD28_CD86--T cell|B cell", "CD28+CTLA4_CD86--T cell|B cell"]),
        ({"genes": ["CTLA4"], "pval_cutoff": 1}, ["CD28+CTLA4_CD86--T cell|B cell"]),
        ({"genes": ["CD2"], "pval_cutoff": 1}, []),
        ({"genes": ["CD86"], "cells": ["T cell"]}, ["CD28_CD86--T cell|B cell", "CD28+CTLA4_CD86--T cell|B cell"]),
    ],
)
def test_cci_means_selection(kwargs, expected_ids):
    out = figkit.get_cci_means(_sample_map(), **kwargs)
    assert list(out.columns) == ["Group"] + expected_ids
    assert out.index.tolist() == ["Tumor P1", "Normal P2", "P3"]
    assert out["Group"].tolist() == ["Tumor", "Normal", "-"]


def test_cci_means_values_come_from_every_sample_holding_the_id():
    out = figkit.get_cci_means(_sample_map(), pval_cutoff=0.2)
    # X_Y qualifies in P1 only, yet P2 and P3 give their own means
    assert out["X_Y--B cell|B cell"].tolist() == [2.0, 4.0, 5.0]
    assert np.isnan(out.loc["P3", "CD28_CD86--T cell|B cell"])
    assert all(out[c].dtype == float for c in out.columns[1:])

    given = figkit.get_cci_means(_sample_map(), cci_idx_lst=["nowhere", "X_Y--B cell|B cell"], pval_cutoff=0)
    assert list(given.columns) == ["Group", "nowhere", "X_Y--B cell|B cell"]
    assert given["nowhere"].isna().all() and given["X_Y--B cell|B cell"].tolist() == [2.0, 4.0, 5.0]


def test_cci_means_single_table_keeps_row_order_and_empty_map_gives_group_only():
    t = cci_table([("Z", "Z", "a", "a", 1.0, 0.01), ("A", "A", "a", "a", 2.0, 0.01)])
    assert list(figkit.get_cci_means({"S": t}).columns) == ["Group", "Z_Z--a|a", "A_A--a|a"]
    empty = figkit.get_cci_means({})
    assert list(empty.columns) == ["Group"] and len(empty) == 0


@pytest.mark.parametrize("obj", [3, [1], None, "CCI"])
def test_cci_means_refuses_other_input(obj, capsys):
    assert figkit.get_cci_means(obj) is None
    assert (
        capsys.readouterr().out == "ERROR: Input object must be either AnnData or dictionary containing CCI results. \n"
    )


_ANEU = "A_B--Aneuploid Epi|T cell"
_DIPL = "A_B--Diploid Epi|T cell"
_ANEU2 = "A_B--Aneuploid Epi|Aneuploid Epi"
_DIPL2 = "A_B--Diploid Epi|Diploid Epi"
_LONE = "C_D--Aneuploid Epi|B cell"


def _dataset(ref, lut=None):
    def table(means):
        rows = [(i.split("--")[0].split("_")[0], "B", *i.split("--")[1].split("|"), m, 0.01) for i, m in means.items()]
        df = cci_table(rows)
        df.index = list(means)
        return df

    samples = {
        "N": table({_ANEU: 1.0, _ANEU2: 2.0, _DIPL2: 20.0, _LONE: 3.0}),  # no Diploid partner row: NaN
        "T": table({_ANEU: 4.0, _DIPL: 40.0, _ANEU2: 5.0, _DIPL2: 50.0, _LONE: 6.0}),
        "X": table({_ANEU: 7.0, _DIPL: 70.0}),
    }
    uns = {
        "CCI_sample": samples,
        "lut_sample_to_cond": lut if lut is not None else {"N": "Normal", "T": "Tumor"},
        "analysis_parameters": {"REF_NORMAL_CONDITIONS": ref},
    }
    adata = ad.AnnData(obs=pd.DataFrame(index=["c"]))
    adata.uns.update(uns)
    return adata


@pytest.mark.parametrize(
    "ref, lut, expected",
    [
        # the reference row takes the Diploid partner's value, NaN included; the partner
        # of a column with "Aneuploid" twice replaces both
        ("Normal", None, {"N": [np.nan, 20.0, 3.0], "T": [4.0, 5.0, 6.0], "X": [7.0, np.nan, np.nan]}),
        (["Normal", "X"], None, {"N": [np.nan, 20.0, 3.0], "T": [4.0, 5.0, 6.0], "X": [70.0, np.nan, np.nan]}),
        (["Normal", "Tumor"], None, {"N": [np.nan, 20.0, 3.0], "T": [40.0, 50.0, 6.0], "X": [7.0, np.nan, np.nan]}),
        (["X"], None, {"N": [1.0, 2.0, 3.0], "T": [4.0, 5.0, 6.0], "X": [70.0, np.nan, np.nan]}),  # X is its own group
        (
            "Normal",
            {"N": "Normal", "T": "Normal", "X": "Tumor"},
            {"N": [np.nan, 20.0, 3.0], "T": [40.0, 50.0, 6.0], "X": [7.0, np.nan, np.nan]},
        ),
        (None, None, {"N": [1.0, 2.0, 3.0], "T": [4.0, 5.0, 6.0], "X": [7.0, np.nan, np.nan]}),
        ("Elsewhere", None, {"N": [1.0, 2.0, 3.0], "T": [4.0, 5.0, 6.0], "X": [7.0, np.nan, np.nan]}),
    ],
)
def test_cci_means_reference_samples_use_diploid_partners(ref, lut, expected):
    adata = _dataset(ref, lut)
    out = figkit.get_cci_means(adata)
    lut = adata.uns["lut_sample_to_cond"]
    assert out["Group"].tolist() == [lut.get(s, s) for s in ["N", "T", "X"]]  # no condition: its own name
    got = out[[_ANEU, _ANEU2, _LONE]]
    np.testing.assert_array_equal(got.to_numpy(), np.array([expected[s] for s in ["N", "T", "X"]]))
    assert out[_DIPL].tolist()[1:] == [40.0, 70.0]


def test_cci_means_map_input_never_substitutes_and_dataset_needs_its_entries():
    adata = _dataset("Normal")
    as_map = {"Normal " + s: t for s, t in adata.uns["CCI_sample"].items()}
    out = figkit.get_cci_means(as_map)
    assert out[_ANEU].tolist() == [1.0, 4.0, 7.0]
    for key in ["CCI_sample", "lut_sample_to_cond", "analysis_parameters"]:
        broken = _dataset("Normal")
        del broken.uns[key]
        with pytest.raises(KeyError):
            figkit.get_cci_means(broken)
    broken = _dataset("Normal")
    broken.uns["analysis_parameters"] = {}
    with pytest.raises(KeyError):
        figkit.get_cci_means(broken)


# --------------------------------------------------------------------- group tests


def _sample_by_items():
    rng = np.random.default_rng(3)
    groups = ["X"] * 4 + ["Y"] * 4 + ["Z"] * 4
    shift = np.array([0.0] * 4 + [3.0] * 4 + [6.0] * 4)
    df = pd.DataFrame(
        {
            "strong": shift + rng.normal(0, 0.3, 12),
            "weak": shift * 0.2 + rng.normal(0, 1.0, 12),
            "none": rng.normal(0, 1.0, 12),
            "const_in_X": np.r_[np.zeros(4), shift[4:] + rng.normal(0, 0.3, 8)],
            "one_in_Y": np.r_[rng.normal(0, 0.3, 4), [3.0, np.nan, np.nan, np.nan], 6 + rng.normal(0, 0.3, 4)],
        },
        index=[f"s{i}" for i in range(12)],
    )
    return df, dict(zip(df.index, groups, strict=False))


def _welch(df, groups, item, a, b, equal_var=False):
    g = pd.Series(groups)
    x, y = df.loc[g == a, item].dropna(), df.loc[g == b, item].dropna()
    return stats.ttest_ind(x, y, equal_var=equal_var).pvalue


@pytest.mark.parametrize("equal_var", [False, True])
def test_group_tests_pairwise(equal_var):
    df, groups = _sample_by_items()
    before = df.copy()
    out = figkit.cci_get_diff_interactions(df, groups, pval_cutoff=0.05, equal_var=equal_var)
    assert list(out.columns) == ["Y_vs_X", "Z_vs_X", "Z_vs_Y"]
    assert "strong" in out.index and "const_in_X" in out.index and "none" not in out.index
    # most significant comparisons first, then the smallest product of p-values
    order = sorted(out.index, key=lambda i: (-(out.loc[i] <= 0.05).sum(), out.loc[i].prod()))
    assert list(out.index) == order
    for item in out.index:
        for col in out.columns:
            a, b = col.split("_vs_")
            # an item constant in one group only is tested (Welch is defined); one value in a group is not
            untested = item == "one_in_Y" and "Y" in (a, b)
            expected = 1.0 if untested else _welch(df, groups, item, a, b, equal_var)
            assert out.loc[item, col] == pytest.approx(expected, rel=1e-9)
    pd.testing.assert_frame_equal(df, before)
    assert out.equals(figkit.test_group_diff(df, groups, None, 0.05, equal_var))


def test_group_tests_group_column_and_reference():
    df, groups = _sample_by_items()
    with_group = df.assign(Group=[groups[s] for s in df.index])
    out = figkit.cci_get_diff_interactions(with_group, {"s0": "ignored"}, ref_group="Z")
    assert list(out.columns) == ["X_vs_Z", "Y_vs_Z"] and "Group" not in out.index
    assert "Group" in with_group.columns

    two = with_group[with_group["Group"] != "Z"]
    fwd = figkit.cci_get_diff_interactions(two)
    back = figkit.cci_get_diff_interactions(two, ref_group="Y")
    assert list(fwd.columns) == ["Y_vs_X"] and list(back.columns) == ["X_vs_Y"]
    np.testing.assert_allclose(fwd["Y_vs_X"].to_numpy(), back.loc[fwd.index, "X_vs_Y"].to_numpy())


@pytest.mark.parametrize(
    "kwargs, shape",
    [
        ({"ref_group": "W"}, (0, 0)),  # an unknown reference makes no comparison
        ({"pval_cutoff": 1e-300}, (0, 3)),  # nothing significant: the comparison columns stay
        ({"pval_cutoff": 1}, (5, 3)),
    ],
)
def test_group_tests_empty_results(kwargs, shape):
    df, groups = _sample_by_items()
    assert figkit.cci_get_diff_interactions(df, groups, **kwargs).shape == shape


def test_group_tests_one_group_ties_and_errors():
    df, groups = _sample_by_items()
    assert figkit.cci_get_diff_interactions(df.assign(Group="X")).shape == (0, 0)
    assert figkit.cci_get_diff_interactions(df.assign(Group="X"), ref_group="X").shape == (0, 0)

    twins = pd.DataFrame({"b": [0.0, 1, 5, 6], "a": [0.0, 1, 5, 6], "Group": ["N", "N", "T", "T"]}, index=list("pqrs"))
    cut = figkit.cci_get_diff_interactions(twins, pval_cutoff=1)
    assert cut.index.tolist() == ["b", "a"]  # equal scores keep the item order
    # a p-value exactly at the cut-off counts
    assert figkit.cci_get_diff_interactions(twins, pval_cutoff=float(cut.iloc[0, 0])).index.tolist() == ["b", "a"]

    with pytest.raises(TypeError):
        figkit.cci_get_diff_interactions(df)  # no Group column and no map
    with pytest.raises(KeyError):
        figkit.cci_get_diff_interactions(df, {"s0": "X"})
    # a repeated sample name takes the group of its later row
    dup = pd.DataFrame({"v": [0.0, 0.1, 5, 5.2, 9.0]}, index=["a", "b", "c", "d", "a"]).assign(
        Group=["N", "N", "T", "T", "T"]
    )
    assert figkit.cci_get_diff_interactions(dup, pval_cutoff=1).to_numpy().tolist() == [[1.0]]  # N keeps one value


def test_group_tests_rank_planted_interactions_first(adata):
    from support.dataset import PLANTED_CCI_COUNTERPART, PLANTED_CCI_UP

    means = figkit.get_cci_means(adata)
    ref = adata.uns["analysis_parameters"]["DEG_REF_GROUP"]
    ranked = figkit.cci_get_diff_interactions(means, ref_group=ref)
    n_tested = means.shape[1] - 1
    order = list(ranked.index)
    for planted in PLANTED_CCI_COUNTERPART:
        # significant, and among the leading 2% of every interaction tested
        assert planted in order and order.index(planted) < 0.02 * n_tested, planted
        by_group = means.groupby("Group")[planted].mean()
        assert by_group.drop(ref).min() > by_group[ref]
    # no reference sample detects the others: nothing to test them against
    assert not set(PLANTED_CCI_UP) - set(PLANTED_CCI_COUNTERPART) & set(order)


# ------------------------------------------------------------------ count matrices


def _three_conditions():
    a = cci_table(
        [("L", "R", "Epi", "T cell", 1, 1)]
        + [(g, "R", "Epi", "T cell", 1, 1) for g in "ABC"]
        + [("L", "R", "B", "B", 1, 1)]
    )
    b = cci_table(
        [("L", "R", "Epi", "T cell", 2, 0.5), ("A", "R", "Epi", "T cell", 1, 1), ("M", "R", "T cell", "Mac", 1, 1)]
    )
    c = cci_table([("L", "R", "Epi", "T cell", 1, 1), ("Q", "R", "NK", "NK", 1, 1)])
    return {"a": a, "b": b, "c": c}


def test_count_matrices():
    dct = _three_conditions()
    before = {k: v.copy() for k, v in dct.items()}
    kept = figkit.cci_remove_common(dct)
    assert list(kept) == ["a", "b", "c"]
    assert "L_R--Epi|T cell" not in kept["a"].index  # in every table, means and p-values aside
    assert "A_R--Epi|T cell" in kept["a"].index and "A_R--Epi|T cell" in kept["b"].index  # in all but one

    mats = figkit.get_cci_ni_mat(dct)
    cells = ["B", "Epi", "Mac", "NK", "T cell"]
    for key, mat in mats.items():
        assert mat.index.tolist() == cells and mat.columns.tolist() == cells
        expected = pd.crosstab(kept[key]["cell_A"], kept[key]["cell_B"]).reindex(
            index=cells, columns=cells, fill_value=0
        )
        np.testing.assert_array_equal(mat.to_numpy(), expected.to_numpy())
        assert np.issubdtype(mat.to_numpy().dtype, np.integer)
    assert mats["a"].loc["Epi", "T cell"] == 3 and mats["a"].loc["T cell", "Epi"] == 0
    assert mats["c"].loc["Mac"].sum() == 0 and mats["c"]["Mac"].sum() == 0  # a cell type of another condition

    full = figkit.cci_get_ni_mat(dct, remove_common=False)
    assert full["a"].loc["Epi", "T cell"] == 4 and full["a"].to_numpy().sum() == len(dct["a"])
    for k in dct:
        pd.testing.assert_frame_equal(dct[k], before[k])


def test_count_matrices_empty_cases():
    one = {"only": _three_conditions()["a"]}
    assert figkit.get_cci_ni_mat(one)["only"].shape == (0, 0)
    assert figkit.get_cci_ni_mat(one, False)["only"].to_numpy().sum() == len(one["only"])
    same = {"x": one["only"], "y": one["only"].iloc[::-1]}
    assert [m.shape for m in figkit.cci_get_ni_mat(same).values()] == [(0, 0), (0, 0)]
    for fn in (figkit.cci_remove_common, figkit.cci_get_ni_mat, figkit.get_cci_ni_mat):
        assert fn({}) == {}


# --------------------------------------------------------------------- union table


def test_union_table(monkeypatch):
    shown = []
    monkeypatch.setattr("lumora.figkit.cci.display", shown.append)
    a = cci_table(
        [("L", "R", "A", "B", 2.0, 0.01), ("M", "N", "B", "B", 0.5, 0.001), ("K", "K", "C", "C", 1.0, 0.01)],
        extra=["x", "y", "z"],
    )
    b = cci_table([("L", "R", "A", "B", 0.3, 0.4), ("P", "Q", "B", "A", 1.0, 0.0)]).drop(
        columns=["gene_pair", "cell_A"]
    )
    before = a.copy()
    out = figkit.cci_get_df_to_plot({"a": a, "b": b})
    assert shown == ["Union of Interactions: 3"]
    assert list(out) == ["a", "b"]
    ids = ["L_R--A|B", "K_K--C|C", "P_Q--B|A"]
    assert sorted(out["a"].index) == sorted(ids) and out["a"].index.equals(out["b"].index)
    ta, tb = out["a"].loc[ids], out["b"].loc[ids]
    assert ta["mean"].tolist() == [2.0, 1.0, 0.0] and ta["pval"].tolist() == [0.01, 0.01, 1.0]
    assert ta["extra"].tolist()[:2] == ["x", "z"] and pd.isna(ta["extra"].iloc[2])
    assert tb["mean"].tolist() == [0.3, 0.0, 1.0] and tb["pval"].tolist() == [0.4, 1.0, 0.0]  # own values when held
    # identifier columns rebuilt from the ids, missing ones appended in order
    assert list(out["b"].columns) == list(b.columns) + ["gene_pair", "cell_A"]
    assert tb.loc["K_K--C|C", ["gene_A", "gene_B", "cell_A", "cell_B", "gene_pair", "cell_pair"]].tolist() == [
        "K",
        "K",
        "C",
        "C",
        "K_K",
        "C|C",
    ]
    pd.testing.assert_frame_equal(a, before)


@pytest.mark.parametrize(
    "kwargs, n",
    [
        ({"pval_cutoff": 0.01, "mean_cutoff": 2.0}, 1),  # both bounds inclusive
        ({"target_cells": []}, 0),
        ({"target_cells": ("Z",)}, 0),  # any list-like restricts
        ({"target_cells": "C"}, 1),  # a text is one cell type
        ({"target_cells": ["C"]}, 1),  # one end is enough
        ({"pval_cutoff": 0.0}, 0),
    ],
)
def test_union_table_selection(kwargs, n, monkeypatch):
    monkeypatch.setattr("lumora.figkit.cci.display", lambda x: None)
    a = cci_table([("L", "R", "A", "B", 2.0, 0.01), ("M", "N", "B", "B", 0.5, 0.001), ("K", "K", "C", "A", 1.0, 0.01)])
    out = figkit.cci_get_df_to_plot({"a": a}, **kwargs)["a"]
    assert len(out) == n and list(out.columns) == list(a.columns)
