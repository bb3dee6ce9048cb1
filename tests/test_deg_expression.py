"""Per-group expression tables, sample-to-condition maps and the DEG summary matrix."""

import anndata as ad
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from support.tables import dense_table

from lumora.deg import get_deg_summary, get_gene_expression_mean, get_sample_to_group_dict, get_sample_to_group_map


def _dense_way(adata, genes, group_col, nz_pct, min_nz_pct):
    """The straightforward computation: the whole matrix as a table, one loop per group."""
    grouping = adata.obs[group_col]
    slst = sorted(pd.unique(grouping).tolist())
    sg_map = get_sample_to_group_dict(grouping, adata.obs["condition"])
    Xs = dense_table(adata if not genes else adata[:, genes])
    if nz_pct:
        df = pd.DataFrame(index=slst, columns=Xs.columns)
        for s in slst:
            sub = Xs.loc[adata.obs_names[(grouping == s).to_numpy()]]
            df.loc[s] = (sub > 0).sum(axis=0) / len(sub)
        df = df.astype(float)
    else:
        Xs["Group"] = grouping.astype(object)
        df = Xs.groupby("Group").mean().astype(float)
        df.index.name = None
    df.insert(0, "Group", [sg_map.get(s, s) for s in df.index])
    if nz_pct:
        best = df.groupby("Group").mean().max(axis=0)
        df = df[["Group"] + list(best.index[best >= min_nz_pct])]
    return df


@pytest.fixture
def small():
    """30 cells in samples s1, s2 (condition A) and s3 (B), listed out of order.

    g03: expressed in 3/10 cells of s1, 0 of s2, 1/10 of s3 -> best mean fraction 0.15.
    bound: 2/10 in s1 and s2, none in s3 -> best mean fraction exactly 0.2.
    neg: zeros (kept in the sparse structure) and negative values only.
    wide: expressed everywhere.
    """
    samples = np.repeat(["s3", "s1", "s2"], 10)
    conditions = np.repeat(["B", "A", "A"], 10)
    X = np.zeros((30, 4), dtype=np.float32)
    X[10:13, 0] = [1, 2, 5]  # s1
    X[0, 0] = 4  # s3
    X[10:12, 1] = 3  # s1
    X[20:22, 1] = 1  # s2
    X[:, 2] = np.tile([0.0, -1.0], 15)
    X[:, 3] = np.arange(1, 31)
    m = sp.csr_matrix(X)
    m.data[m.data == 0] = 0.0
    obs = pd.DataFrame(
        {
            "sample": pd.Categorical(samples, categories=["s3", "s0", "s2", "s1"]),
            "condition": conditions,
        },
        index=[f"c{i}" for i in range(30)],
    )
    return ad.AnnData(m, obs=obs, var=pd.DataFrame(index=["g03", "bound", "neg", "wide"]))


def test_fraction_table_and_filter(small):
    before = small.X.toarray().copy(), small.obs.copy()
    genes = ["wide", "neg", "bound", "g03"]
    full = get_gene_expression_mean(small, genes=genes, min_nz_pct=0.0)
    assert list(full.index) == ["s1", "s2", "s3"]  # sorted values, no unused category
    assert list(full.columns) == ["Group"] + genes
    assert full["Group"].tolist() == ["A", "A", "B"]
    np.testing.assert_allclose(full["g03"], [0.3, 0.0, 0.1])
    np.testing.assert_allclose(full["neg"], [0.0, 0.0, 0.0])

    filtered = get_gene_expression_mean(small, genes)
    assert list(filtered.columns) == ["Group", "wide", "bound"]  # bound passes at exactly 0.2
    assert filtered.dtypes.iloc[1:].eq(np.float64).all()

    nothing = get_gene_expression_mean(small, genes, min_nz_pct=1.1)
    assert list(nothing.columns) == ["Group"] and len(nothing) == 3

    np.testing.assert_array_equal(small.X.toarray(), before[0])
    pd.testing.assert_frame_equal(small.obs, before[1])
    assert genes == ["wide", "neg", "bound", "g03"]


def test_mean_path_and_gene_selection(small):
    means = get_gene_expression_mean(small, genes=None, nz_pct=False, min_nz_pct=5)
    assert list(means.columns) == ["Group", "g03", "bound", "neg", "wide"]
    np.testing.assert_allclose(means["wide"], [15.5, 25.5, 5.5])
    np.testing.assert_allclose(means["neg"], [-0.5, -0.5, -0.5])
    pd.testing.assert_frame_equal(get_gene_expression_mean(small, [], nz_pct=False), means)
    pd.testing.assert_frame_equal(
        get_gene_expression_mean(small, np.array(["neg", "wide"]), nz_pct=False), means[["Group", "neg", "wide"]]
    )
    with pytest.raises(KeyError, match="nope"):
        get_gene_expression_mean(small, ["wide", "nope"])


def test_other_grouping_columns(small):
    small.obs["batch"] = np.tile(["b2", "b1"], 15)  # first cell (s3, condition B) is in b2
    by_cond = get_gene_expression_mean(small, group_col="condition", min_nz_pct=0)
    assert by_cond["Group"].tolist() == list(by_cond.index) == ["A", "B"]
    by_batch = get_gene_expression_mean(small, group_col="batch", min_nz_pct=0)
    assert by_batch["Group"].to_dict() == {"b1": "B", "b2": "B"}
    with pytest.raises(KeyError):
        get_gene_expression_mean(small, group_col="missing")
    del small.obs["condition"]
    with pytest.raises(KeyError):
        get_gene_expression_mean(small)


@pytest.mark.parametrize("nz_pct", [True, False])
@pytest.mark.parametrize("genes", [[], "some"])
def test_kernel_equals_dense_way_on_dataset(adata, nz_pct, genes):
    if genes == "some":
        genes = list(adata.var_names[::-7][:25])
    got = get_gene_expression_mean(adata, genes=genes, nz_pct=nz_pct)
    expected = _dense_way(adata, genes, "sample", nz_pct, 0.2)
    assert len(got.columns) > 1
    pd.testing.assert_frame_equal(got, expected, check_exact=False, rtol=1e-6, check_index_type=False)


# --- sample-to-condition maps and the summary matrix --------------------------


def test_sample_to_group_maps():
    samples = ["s2", "s1", "s2", "s3", "s1"]
    conditions = ["B", "A", "X", "C", "Y"]
    expected = {"s1": "A", "s2": "B", "s3": "C"}
    assert get_sample_to_group_dict(samples, conditions) == expected
    assert list(get_sample_to_group_map(pd.Series(samples), pd.Series(conditions))) == ["s1", "s2", "s3"]
    with pytest.raises(IndexError):
        get_sample_to_group_dict(samples, conditions + ["Z"])
    with pytest.raises(TypeError):
        get_sample_to_group_dict(np.array(["a", 1], dtype=object), ["x", "y"])


def test_deg_summary():
    a = pd.DataFrame({"pval_adj": [0.01, np.nan], "log2_FC": [1.5, -2.0]}, index=["g1", "g2"])
    b = pd.DataFrame({"pval_adj": [0.3], "log2_FC": [0.7]}, index=["g3"])
    empty = pd.DataFrame({"pval_adj": [], "log2_FC": []})
    summary = get_deg_summary({"B": b, "A": a, "E": empty})
    assert list(summary.columns) == ["B", "A", "E"]
    assert sorted(summary.index) == ["g1", "g2", "g3"]
    assert summary.loc["g1"].tolist() == [1.0, 0.01, 1.0]
    assert np.isnan(summary.loc["g2", "A"]) and summary.loc["g3", "B"] == 0.3
    assert summary["E"].eq(1.0).all()
    assert get_deg_summary({"A": a}, "log2_FC").loc["g2", "A"] == -2.0
    assert get_deg_summary({}).shape == (0, 0)
    with pytest.raises(KeyError):
        get_deg_summary({"A": a}, col="pval")
    with pytest.raises(AttributeError):
        get_deg_summary(None)


@pytest.mark.parametrize("module", ["deg", "figkit"])
def test_a_gene_whose_name_repeats_is_refused_by_name(adata, module):
    import importlib

    mean = importlib.import_module("lumora." + module).get_gene_expression_mean
    names = adata.var_names.tolist()
    repeated, other = names[1], names[2]
    names[0] = repeated
    adata.var_names = names
    # either column could be meant: reading the first would give another gene's values without a word
    with pytest.raises(ValueError, match=rf"\['{repeated}'\].*adata\.var_names_make_unique\(\)"):
        mean(adata, genes=[other, repeated])
    mean(adata, genes=[other])  # the genes of unique names are still read
