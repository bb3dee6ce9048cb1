"""Per-group expressing fractions and means of the analysis library."""

import anndata as ad
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from support.tables import dense_table

from lumora.figkit import get_gene_expression_mean, get_sample_to_group_map


def _dense_way(adata, genes, group_col, nz_pct):
    """The straightforward computation over a dense copy of the matrix."""
    groups = adata.obs[group_col]
    group_list = sorted(pd.unique(groups.to_numpy()))
    sg = get_sample_to_group_map(groups, adata.obs["condition"])
    X = dense_table(adata if not genes else adata[:, genes])
    if nz_pct:
        out = pd.DataFrame(
            [(X.loc[(groups == g).to_numpy()] > 0).mean().to_numpy() for g in group_list],
            index=group_list,
            columns=X.columns,
            dtype=float,
        )
    else:
        X["Group"] = groups
        out = X.groupby("Group", observed=True).mean(numeric_only=True)
    out.insert(0, "Group", [sg.get(g, g) for g in out.index])
    return out


@pytest.mark.parametrize("nz_pct", [True, False])
@pytest.mark.parametrize("group_col, pick", [("sample", None), ("celltype_major", slice(None, None, -7))])
def test_equals_dense_way_on_dataset(adata, nz_pct, group_col, pick):
    genes = [] if pick is None else list(adata.var_names[pick][:25])
    got = get_gene_expression_mean(adata, genes, group_col, nz_pct)
    expected = _dense_way(adata, genes, group_col, nz_pct)
    assert got.index.name == (None if nz_pct else "Group")
    assert list(got.index) == list(expected.index)
    assert list(got.columns) == list(expected.columns)
    assert got["Group"].tolist() == expected["Group"].tolist()
    np.testing.assert_allclose(got.iloc[:, 1:].to_numpy(), expected.iloc[:, 1:].to_numpy(dtype=float), rtol=1e-5)


@pytest.mark.parametrize("nz_pct", [True, False])
def test_a_short_gene_list_with_repeats_in_any_order(adata, nz_pct):
    # few genes of many, as a plot asks for them: repeated, unsorted
    genes = list(adata.var_names[[250, 3, 250, 77, 140, 3]])
    got = get_gene_expression_mean(adata, genes, "sample", nz_pct)
    expected = _dense_way(adata, sorted(set(genes)), "sample", nz_pct)
    assert got.columns.tolist() == ["Group", *genes]
    assert got["Group"].tolist() == expected["Group"].tolist()
    np.testing.assert_allclose(got.iloc[:, 1:].to_numpy(), expected[genes].to_numpy(dtype=float), rtol=1e-5)


@pytest.fixture
def small():
    X = np.array([[0, 2, 1], [1, 0, 3], [0, 0, 5], [4, 0, 0], [2, 6, 0]], dtype=np.float32)
    obs = pd.DataFrame(
        {"sample": ["s2", "s2", "s1", "s1", "s1"], "condition": ["B", "A", "A", "A", "C"]},
        index=[f"c{i}" for i in range(5)],
    )
    return ad.AnnData(X=sp.csr_matrix(X), obs=obs, var=pd.DataFrame(index=["g1", "g2", "g3"]))


def test_fractions_and_means_per_group(small):
    frac = get_gene_expression_mean(small)
    assert frac.index.name is None
    assert frac.columns.tolist() == ["Group", "g1", "g2", "g3"]
    assert frac["Group"].to_dict() == {"s1": "A", "s2": "B"}  # first cell's condition
    assert frac.loc["s1", ["g1", "g2", "g3"]].tolist() == pytest.approx([2 / 3, 1 / 3, 1 / 3])
    assert frac.loc["s2", ["g1", "g2", "g3"]].tolist() == [0.5, 0.5, 1.0]
    pd.testing.assert_frame_equal(get_gene_expression_mean(small, None), frac)

    means = get_gene_expression_mean(small, ["g3", "g1", "g3"], nz_pct=False)
    assert means.index.name == "Group"
    assert means.columns.tolist() == ["Group", "g3", "g1", "g3"]
    assert means.loc["s1"].tolist()[1:] == pytest.approx([5 / 3, 2.0, 5 / 3])
    assert means.loc["s2"].tolist()[1:] == pytest.approx([2.0, 0.5, 2.0])


def test_unknown_names_raise_key_error(small):
    with pytest.raises(KeyError, match="nope"):
        get_gene_expression_mean(small, ["g1", "nope"])
    with pytest.raises(KeyError):
        get_gene_expression_mean(small, group_col="donor")


def test_categorical_groups_keep_their_order_in_mean_mode(small):
    small.obs["sample"] = pd.Categorical(small.obs["sample"], categories=["s2", "s1", "s9"])
    means = get_gene_expression_mean(small, ["g1"], nz_pct=False)
    assert list(means.index) == ["s2", "s1"]  # category order, groups with cells only
    assert list(get_gene_expression_mean(small, ["g1"]).index) == ["s1", "s2"]


@pytest.mark.parametrize("nz_pct", [True, False])
def test_unlabelled_cells_are_left_out_as_a_grouping_would(adata, nz_pct):
    from lumora import deg

    obs = adata.obs
    for column in ("sample", "condition"):
        obs[column] = obs[column].astype(object)
    obs.iloc[[0, 5, 9], obs.columns.get_loc("sample")] = np.nan
    first_of_s2 = int(np.flatnonzero(obs["sample"].to_numpy() == "S2")[0])
    obs.iloc[first_of_s2, obs.columns.get_loc("condition")] = None
    genes = list(adata.var_names[:10])

    got = get_gene_expression_mean(adata, genes, "sample", nz_pct)
    X = dense_table(adata[:, genes])
    grouped = (X > 0) if nz_pct else X
    expected = grouped.groupby(obs["sample"]).mean()  # pandas leaves unlabelled cells out
    assert list(got.index) == list(expected.index)
    np.testing.assert_allclose(got.iloc[:, 1:].to_numpy(), expected.to_numpy(dtype=float), rtol=1e-5)
    # a sample whose first cell has no condition takes that of its first labelled cell
    assert got.loc["S2", "Group"] == obs.loc[obs["sample"] == "S2", "condition"].dropna().iloc[0]
    assert not got["Group"].isna().any()
    assert list(deg.get_gene_expression_mean(adata, genes, "sample", nz_pct, min_nz_pct=0).index) == list(got.index)
