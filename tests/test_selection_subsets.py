"""Taxonomy levels, subset selectors, dataset subsets and the CNV cell groups."""

import anndata as ad
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

from lumora.toolhub import helpers as h
from lumora.toolhub.records import CNVComputeConfig, ObsFilter


@pytest.fixture
def small():
    """12 cells x 5 genes: two conditions, two minor types, aneuploid tumour cells."""
    n = 12
    obs = pd.DataFrame(
        {
            "condition": pd.Categorical(["Tumor"] * 8 + ["Normal"] * 4),
            "sample": ["S1"] * 4 + ["S2"] * 4 + ["S3"] * 4,
            "sample_for_deg": ["Tumor S1"] * 4 + ["Tumor S2"] * 4 + ["Normal S3"] * 4,
            "celltype_major": pd.Categorical(["Epithelial cells"] * 6 + ["T cells"] * 6),
            "celltype_minor": ["Luminal cells"] * 6 + ["CD8+ T cells"] * 3 + ["CD4+ T cells"] * 3,
            "ploidy_dec": ["Aneuploid"] * 4 + ["Diploid"] * 8,
            "labels": ["1", "2"] * 6,
            "5": ["x"] * 6 + ["y"] * 6,
        },
        index=[f"cell{i}" for i in range(n)],
    )
    rng = np.random.default_rng(0)
    X = sp.random(n, 5, density=0.6, format="csr", random_state=rng, data_rvs=lambda k: rng.integers(1, 9, k)).astype(
        np.float32
    )
    adata = ad.AnnData(X=X, obs=obs, var=pd.DataFrame(index=[f"G{i}" for i in range(5)]))
    adata.obsm["X_cnv"] = sp.csr_matrix(rng.normal(size=(n, 3)))
    adata.uns["DEG"] = {"T cells": {"T_vs_ref": pd.DataFrame({"log2_FC": [1.0]}, index=["G0"])}}
    return adata


def _snapshot(adata):
    return (
        adata.obs.copy(deep=True),
        adata.X.toarray(),
        adata.obsm["X_cnv"].toarray(),
        adata.uns["DEG"]["T cells"]["T_vs_ref"].copy(),
    )


def _assert_unchanged(adata, snap):
    obs, X, cnv, deg = snap
    pd.testing.assert_frame_equal(adata.obs, obs)
    np.testing.assert_array_equal(adata.X.toarray(), X)
    np.testing.assert_array_equal(adata.obsm["X_cnv"].toarray(), cnv)
    pd.testing.assert_frame_equal(adata.uns["DEG"]["T cells"]["T_vs_ref"], deg)


def _scribble(out):
    """Write into every part of a working copy, as the tools do."""
    out.obs["cell_group"] = "x"
    out.obs.iloc[0, 0] = out.obs.iloc[-1, 0]
    out.X.data[:] = -1
    out.obsm["X_cnv"].data[:] = -1
    out.uns["DEG"]["T cells"]["T_vs_ref"].iloc[0, 0] = -1.0


# ------------------------------------------------------------ taxonomy and targets


@pytest.mark.parametrize(
    "level, column",
    [("major", "celltype_major"), ("minor", "celltype_minor"), ("subset", "celltype_subset"), ("ploidy", "ploidy_dec")],
)
def test_category_col_from_taxo(level, column):
    assert h._category_col_from_taxo(level) == column


@pytest.mark.parametrize("level, shown", [("auto", "auto"), ("Major", "Major"), (None, "None")])
def test_category_col_from_taxo_unknown(level, shown):
    with pytest.raises(ValueError) as err:
        h._category_col_from_taxo(level)
    assert str(err.value) == f"Unknown taxo_level: {shown}"


class _Cfg:
    def __init__(self, taxo_level):
        self.taxo_level = taxo_level


@pytest.mark.parametrize(
    "level, targets, expected",
    [
        ("subset", {"taxo_level": "ploidy"}, "subset"),
        ("Major", None, "Major"),
        (None, None, None),
        ("auto", {"taxo_level": "ploidy"}, "ploidy"),
        ("auto", None, "major"),
        ("auto", {"taxo_level": "auto"}, "major"),
        ("auto", {"taxo_level": "cluster"}, "major"),
        ("auto", {"obs_col": "x"}, "major"),
        ("auto", ["taxo_level", "minor"], "major"),
    ],
)
def test_resolve_taxo_level(level, targets, expected):
    assert h._resolve_taxo_level(None, _Cfg(level), targets) == expected


def test_resolve_taxo_level_reads_the_record_default():
    assert h._resolve_taxo_level(None, CNVComputeConfig(), {"taxo_level": "minor"}) == "minor"


_INVALID = object()


@pytest.mark.parametrize(
    "targets, expected",
    [
        (None, None),
        (("condition", "Tumor"), {"obs_col": "condition", "value": "Tumor"}),
        ([5, 1], {"obs_col": "5", "value": 1}),
        ({"obs_col": "sample", "value": "S1", "extra": 1}, {"obs_col": "sample", "value": "S1"}),
        ({"obs_col": 5, "value": None}, {"obs_col": "5", "value": None}),
        ({"obs_col": "sample"}, _INVALID),
        ({}, _INVALID),
        ("condition", _INVALID),
        (("a", "b", "c"), _INVALID),
        (ObsFilter(obs_col="condition", value="Tumor"), _INVALID),
    ],
)
def test_normalize_targets(targets, expected):
    out = h._normalize_targets(targets)
    if expected is _INVALID:
        assert list(out) == ["__invalid__", "raw"] and out["__invalid__"] is True and out["raw"] is targets
    else:
        assert out == expected
        if out is not None:
            assert list(out) == ["obs_col", "value"]


@pytest.mark.parametrize(
    "table, expected",
    [
        (pd.DataFrame({"Group": ["a", "b"], "A": [10, 30], "B": [20, 40]}), "B"),
        (pd.DataFrame({"Group": ["a", "b"], "A": [30, 20], "B": [20, 30]}), "A"),
        (pd.DataFrame({"Group": ["a"], "Other": ["x"]}), None),
        (pd.DataFrame({1: [1.0, np.nan], 2: [0.5, 0.2]}), 1),
    ],
)
def test_pick_most_abundant_category(table, expected):
    assert h._pick_most_abundant_category(table) == expected


# ------------------------------------------------------------------- subsets

_RECORD_SUBSETS = [h._subset_adata, h._subset_adata_mkr_exp, h._subset_by_obs_filter]
_EQUALITY_SUBSETS = [
    (h._subset_adata, ObsFilter),
    (h._subset_adata_mkr_exp, ObsFilter),
    (h._subset_by_obs_filter, ObsFilter),
    (h._subset_adata_umap, lambda obs_col, value: {"obs_col": obs_col, "value": value}),
    (h._subset_adata_pop, lambda obs_col, value: {"obs_col": obs_col, "value": value}),
]


@pytest.mark.parametrize("subset, make", _EQUALITY_SUBSETS)
def test_equality_subsets(small, subset, make):
    snap = _snapshot(small)

    whole = subset(small, None)
    assert whole.shape == small.shape and not whole.is_view
    _scribble(whole)
    _assert_unchanged(small, snap)

    part = subset(small, make(obs_col="condition", value="Normal"))
    assert part.obs_names.tolist() == small.obs_names[8:].tolist() and part.n_vars == small.n_vars
    np.testing.assert_array_equal(part.X.toarray(), small.X[8:].toarray())
    assert not part.is_view
    _scribble(part)
    _assert_unchanged(small, snap)

    assert subset(small, make(obs_col="condition", value="Relapse")) is None
    assert subset(small, make(obs_col="no_such_column", value="Normal")) is None
    assert subset(small, make(obs_col="labels", value=1)) is None  # the number 1 is not the text "1"
    assert subset(small, make(obs_col="labels", value="1")).n_obs == 6


@pytest.mark.parametrize(
    "subset, targets, n_obs",
    [
        (h._subset_adata_umap, {"obs_col": "condition"}, None),
        (h._subset_adata_umap, ("condition", "Normal"), None),
        (h._subset_adata_umap, ["condition", "Normal"], None),
        (h._subset_adata_umap, {"obs_col": 5, "value": "y"}, 6),
        (h._subset_adata_pop, ("condition", "Normal"), 4),
        (h._subset_adata_pop, ["sample", "S1"], 4),
        (h._subset_adata_pop, {"obs_col": "condition"}, None),
        (h._subset_adata_pop, {"obs_col": 5, "value": "y"}, 6),
        (h._subset_adata_pop, "condition", None),
    ],
)
def test_selector_shapes(small, subset, targets, n_obs):
    out = subset(small, targets)
    assert (None if out is None else out.n_obs) == n_obs


@pytest.mark.parametrize("subset", _RECORD_SUBSETS)
def test_record_subsets_read_attributes(small, subset):
    with pytest.raises(AttributeError):
        subset(small, {"obs_col": "condition", "value": "Tumor"})


@pytest.mark.parametrize(
    "level, cells, n_obs, mask",
    [
        ("minor", ["CD8+ T cells"], 3, "some"),
        ("minor", ["NK cells"], 12, "none"),
        ("minor", ["cd8+ T cells"], 12, "none"),  # names compare exactly
        ("major", [], 12, "none"),
        ("ploidy", ["Aneuploid"], 4, "some"),
        ("major", ("T cells", "Epithelial cells"), 12, "some"),
        ("auto", ["T cells"], 12, None),
        ("subset", ["T cells"], 12, None),  # no such column in this dataset
    ],
)
def test_subset_by_celltype(small, level, cells, n_obs, mask):
    snap = _snapshot(small)
    out, b_sel = h._subset_by_celltype(small, taxo_level=level, target_cells=cells)
    assert out.n_obs == n_obs and out.n_vars == small.n_vars and not out.is_view
    if mask is None:
        assert b_sel is None
    else:
        assert b_sel.index.equals(small.obs_names) and b_sel.dtype == bool
        assert (b_sel.sum() > 0) == (mask == "some")
        if mask == "some":
            assert out.obs_names.tolist() == small.obs_names[b_sel.to_numpy()].tolist()
    _scribble(out)
    _assert_unchanged(small, snap)


# ------------------------------------------------------------------ CNV groups


@pytest.mark.parametrize(
    "groupby, b_sel, expected",
    [
        ("celltype_minor", None, "celltype_minor"),
        ("labels", pd.Series([True]), "labels"),
        ("not specified", None, "celltype_major"),
        ("not specified", pd.Series([False, False]), "celltype_major"),
        ("not specified", pd.Series([False, True]), "sample_for_deg"),
    ],
)
def test_auto_groupby(groupby, b_sel, expected):
    assert h._auto_groupby(groupby, b_sel) == expected


def _prepare(adata, groupby, rename=None, prefix=True, cfg=None):
    return h._prepare_cell_group(
        adata,
        groupby=groupby,
        rename_dict={} if rename is None else rename,
        add_condition_prefix_to_aneuploid=prefix,
        compute_cfg=cfg or CNVComputeConfig(),
    )


def test_prepare_cell_group_celltype_branch(small):
    rename = {"Luminal cells": "LUM"}
    assert _prepare(small, "celltype_minor", rename) == ("celltype_minor", 0.5, False, 100.0)
    groups = small.obs["cell_group"].tolist()
    assert groups[:4] == ["Aneuploid Tumor LUM"] * 4  # aneuploid, renamed, prefixed
    assert groups[4:6] == ["LUM"] * 2  # diploid of the same type
    assert groups[6:] == ["CD8+ T cells"] * 3 + ["CD4+ T cells"] * 3  # no entry: full name
    assert small.obs["celltype_minor"].iloc[0] == "Luminal cells"

    _prepare(small, "celltype_minor", rename, prefix=False)
    assert not any(g.startswith("Aneuploid ") for g in small.obs["cell_group"])

    no_condition = small.copy()
    del no_condition.obs["condition"]
    _prepare(no_condition, "celltype_major", {"Epithelial cells": "EPI"})
    assert no_condition.obs["cell_group"].tolist() == ["EPI"] * 6 + ["T cells"] * 6

    cfg = CNVComputeConfig(Ns_min_default=0.3, show_cna_spots=True, n_cells_min_default=7)
    assert _prepare(small, "celltype_subset", rename, cfg=cfg) == ("celltype_subset", 0.3, True, 7.0)
    assert set(small.obs["cell_group"]) == {"Unknown"}


def _sized_dataset(sizes, column="sample_for_deg"):
    labels = [f"G{i}" for i, n in enumerate(sizes) for _ in range(n)]
    obs = pd.DataFrame({column: labels, "sample": "raw", "condition": pd.Categorical(["K"] * len(labels))})
    return ad.AnnData(obs=obs.set_axis([f"c{i}" for i in range(len(labels))]))


def test_prepare_cell_group_sample_and_condition(small):
    adata = _sized_dataset([100, 200, 300])
    out = _prepare(adata, "sample", {"G0": "renamed"})
    assert out == ("sample_for_deg", 4, True, 50.0) and type(out[1]) is int
    assert adata.obs["cell_group"].tolist() == adata.obs["sample_for_deg"].tolist()  # not abbreviated

    # "condition" without a "condition_for_deg" column keeps its own column
    assert _prepare(small, "condition") == ("condition", 4, True, 6 / 4.0)
    assert small.obs["cell_group"].tolist() == small.obs["condition"].astype(str).tolist()


@pytest.mark.parametrize(
    "groupby, expected, groups",
    [
        ("sample_for_deg", ("sample_for_deg", 0.5, False, 100.0), {"Tumor S1", "Tumor S2", "Normal S3"}),
        ("labels", ("labels", 0.5, False, 100.0), {"1", "2"}),
        ("nothing", ("nothing", 0.5, False, 100.0), {"all"}),
    ],
)
def test_prepare_cell_group_other_columns(small, groupby, expected, groups):
    assert _prepare(small, groupby) == expected
    assert set(small.obs["cell_group"]) == groups


def test_prepare_cell_group_missing_sample_column_raises_before_writing():
    adata = ad.AnnData(obs=pd.DataFrame({"celltype_major": ["T"]}, index=["c0"]))
    with pytest.raises(KeyError):
        _prepare(adata, "sample")
    assert "cell_group" not in adata.obs
