"""Sample-to-group maps and population tables of the analysis library."""

import anndata as ad
import numpy as np
import pandas as pd
import pytest

from lumora.figkit import (
    get_population,
    get_population_per_sample,
    get_sample_and_group_from_sample_ext,
    get_sample_to_group_dict,
    get_sample_to_group_map,
)


def test_sample_map_sorted_keys_and_condition_of_first_cell():
    samples = pd.Series(["s3", "s1", "s3", "s2", "s1"], dtype="category")
    conditions = ["B", "A", "X", "A", "Y"]  # s3 and s1 carry two conditions
    got = get_sample_to_group_map(samples, conditions)
    assert list(got) == ["s1", "s2", "s3"]
    assert got == {"s1": "A", "s2": "A", "s3": "B"}
    assert get_sample_to_group_dict(samples, conditions) == got
    assert get_sample_to_group_map([], []) == {}


@pytest.mark.parametrize(
    "samples, conditions, error",
    [(["a", "b"], ["A"], IndexError), (["a", 1], ["A", "B"], TypeError)],
)
def test_sample_map_rejects_unusable_input(samples, conditions, error):
    with pytest.raises(error):
        get_sample_to_group_dict(np.array(samples, dtype=object), conditions)


def test_extended_labels_split_at_first_blank():
    labels = ["A s1", "B s 2", "plain", " lead", "trail ", "A s1"]
    samples, groups = get_sample_and_group_from_sample_ext(pd.Index(labels))
    assert samples == ["s1", "s 2", "plain", "lead", "", "s1"]
    assert groups == ["A", "B", "-", "", "trail", "A"]
    assert get_sample_and_group_from_sample_ext([]) == ([], [])


def _dataset():
    # s1: all T; s2: mixed, its first cell in condition "ctl" then "trt"; s3: mixed.
    obs = pd.DataFrame(
        {
            "sample": ["s2", "s1", "s1", "s2", "s3", "s3", "s3", "s2", "s3", "s2"],
            "condition": ["ctl", "trt", "trt", "trt", "trt", "trt", "trt", "trt", "trt", "trt"],
            "celltype": ["B", "T", "T", "B", "B", "B", "Mac", "B", "Mac", "Mac"],
        },
        index=[f"c{i}" for i in range(10)],
    ).astype("category")
    return ad.AnnData(X=np.zeros((10, 2), dtype=np.float32), obs=obs)


def test_population_tables_from_dataset():
    cnt, pct = get_population(_dataset(), "celltype")
    # No sort key: both tables in the order of the item with the largest summed
    # percentage (B: s1 0, s2 75, s3 50).
    assert list(pct.index) == ["s1", "s3", "s2"] == list(cnt.index)
    assert list(pct.columns) == ["Group", "B", "Mac", "T"] == list(cnt.columns)
    assert pct.loc["s1", ["B", "Mac", "T"]].tolist() == [0.0, 0.0, 100.0]
    assert cnt.loc["s1", ["B", "Mac", "T"]].tolist() == [0, 0, 2]
    assert cnt.loc["s2", ["B", "Mac", "T"]].tolist() == [3, 1, 0]
    np.testing.assert_allclose(pct[["B", "Mac", "T"]].sum(axis=1), 100.0)
    assert pct[["B", "Mac", "T"]].dtypes.eq(float).all()
    assert pct["Group"].to_dict() == {"s1": "trt", "s2": "ctl", "s3": "trt"}
    assert cnt["Group"].to_dict() == pct["Group"].to_dict()


def test_population_sort_by_sorts_percentages_only():
    sort_by = ["Missing", "Mac"]
    cnt, pct = get_population(_dataset(), "celltype", sort_by)
    assert list(pct.index) == ["s1", "s2", "s3"]  # Mac: 0, 25, 50
    cnt, pct = get_population(_dataset(), "celltype", ["B"])
    assert list(pct.index) == ["s1", "s3", "s2"]
    assert list(cnt.index) == ["s1", "s2", "s3"]  # left in sample-label order
    assert sort_by == ["Missing", "Mac"]


def test_population_from_series_reads_groups_from_labels():
    samples = pd.Series(["A x", "A x", "B y", "z", "B y"], index=[5, 4, 3, 2, 1])
    items = pd.Series(["T", "B", "T", "T", "T"])
    cnt, pct = get_population(samples, items)
    assert set(pct.index) == {"A x", "B y", "z"}
    assert pct["Group"].to_dict() == {"A x": "A", "B y": "B", "z": "-"}
    assert pct.loc["A x", "T"] == 50.0
    assert cnt.loc["B y", "T"] == 2
    pd.testing.assert_frame_equal(get_population_per_sample(samples, items)[1], pct)


@pytest.mark.parametrize(
    "args, line",
    [
        ((pd.Series(["s1"]), ["T"]), "ERROR: Invalid input. The 1st argument must be AnnData or pandas.Series. "),
        (
            (_dataset(), pd.Series(["T"] * 10)),
            "ERROR: Invalid input. The 1st argument must be AnnData or pandas.Series. ",
        ),
        ((_dataset(), "nope"), "ERROR: nope not in obs columns. "),
        ((_dataset(), "celltype", [], "donor"), "ERROR: donor not in obs columns. "),
    ],
)
def test_population_unusable_input_prints_error_line(args, line, capsys):
    assert get_population(*args) == (None, None)
    assert capsys.readouterr().out == line + "\n"


def test_population_without_condition_column_names_that_column(capsys):
    adata = _dataset()
    del adata.obs["condition"]
    assert get_population_per_sample(adata, "celltype") == (None, None)
    assert capsys.readouterr().out == "ERROR: condition not in obs columns. \n"


def test_sample_map_skips_unlabelled_cells():
    samples = np.array(["s1", None, "s1", "s2", np.nan], dtype=object)
    conditions = np.array([None, "A", "B", "C", "D"], dtype=object)
    assert get_sample_to_group_map(samples, conditions) == {"s1": "B", "s2": "C"}


@pytest.mark.parametrize("column", ["sample", "celltype", "condition"])
def test_population_leaves_unlabelled_cells_out(column):
    adata = _dataset()
    adata.obs[column] = adata.obs[column].astype(object)
    adata.obs.iloc[[0, 4], adata.obs.columns.get_loc(column)] = np.nan
    cnt, pct = get_population(adata, "celltype")
    want_cnt, want_pct = get_population(adata[[i not in (0, 4) for i in range(adata.n_obs)]].copy(), "celltype")
    pd.testing.assert_frame_equal(cnt, want_cnt)
    pd.testing.assert_frame_equal(pct, want_pct)
    assert cnt.drop(columns="Group").to_numpy().sum() == adata.n_obs - 2


@pytest.mark.parametrize("sort_by", [[], ["B/plasma"]])
def test_population_of_categorical_columns_equals_that_of_labels(sort_by, monkeypatch):
    # Category codes are counted in blocks; a small block makes the cells span several.
    from lumora import _kernels

    monkeypatch.setattr(_kernels, "CODE_BLOCK", 7)
    rng = np.random.default_rng(3)
    n = 60
    obs = pd.DataFrame(
        {
            "sample": rng.choice(["s10", "s2", "a b"], n),
            "ct": rng.choice(["T/NK", "B/plasma", "Mac"], n),
            "condition": rng.choice(["Tumor", "Normal"], n),
        },
        index=[f"c{k}" for k in range(n)],
    )
    obs.iloc[::5, 1] = np.nan
    obs.iloc[::7, 2] = np.nan  # a sample's first cell may lack its condition
    obs.iloc[::9, 0] = np.nan
    codes = obs.astype("category")
    codes["ct"] = (
        codes["ct"].cat.add_categories(["unused"]).cat.reorder_categories(["unused", "T/NK", "Mac", "B/plasma"])
    )
    expected = get_population(ad.AnnData(obs=obs), "ct", sort_by=sort_by)
    got = get_population(ad.AnnData(obs=codes), "ct", sort_by=sort_by)
    for e, g in zip(expected, got, strict=False):
        pd.testing.assert_frame_equal(g, e)
