"""Embedding keys, expression state, subset tuning, items to plot, features and test configuration."""

import anndata as ad
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

from lumora import supp
from lumora.toolhub import helpers as h
from lumora.toolhub.records import GeneSelectConfig, SignifTestConfig, ViolinSignifTestConfig
from lumora.toolhub.select_items import _replace_values


@pytest.fixture
def counts():
    rng = np.random.default_rng(1)
    X = sp.random(6, 4, density=0.7, format="csr", random_state=rng, data_rvs=lambda k: rng.integers(1, 20, k)).astype(
        np.float32
    )
    X[0, 0] = 3  # no empty cell
    obs = pd.DataFrame(
        {
            "sample": ["S1", "S1", "S2", "S2", "S3", "S3"],
            "condition": ["Tumor"] * 4 + ["Normal"] * 2,
            "tumor_origin_ind": [True, False] * 3,
            "other_flag": [False] * 6,
            "celltype_major": pd.Categorical(["T cells", "B cells", None, "T cells", "B cells", "Myeloid"]),
            "celltype_minor": ["CD8+ T cells"] * 6,
            "ploidy_dec": ["Aneuploid"] * 6,
        },
        index=[f"c{i}" for i in range(6)],
    )
    return ad.AnnData(X=X, obs=obs, var=pd.DataFrame(index=["CD3E", "sample", "MS4A1", "CD14"]))


# ------------------------------------------------------------------------ keys

_EXPR = [
    "X_pca",
    "X_umap",
    "neighbors_info",
    "neighbor_graph_distance",
    "neighbor_graph_connectivity",
    "cluster",
    "cluster_diversity_index",
]
_CNV = [
    "X_cnv_pca",
    "X_cnv_umap",
    "cnv_neighbors_info",
    "cnv_neighbor_graph_distance",
    "cnv_neighbor_graph_connectivity",
    "cnv_cluster",
    "cnv_cluster_diversity_index",
]
_KEYS = ["pca_key", "embed_key", "neighbors_key", "distances_key", "connectivities_key", "cluster_key", "sdi_col"]


@pytest.mark.parametrize("cnv, expected", [(False, _EXPR), (None, _EXPR), (0, _EXPR), (True, _CNV), ("yes", _CNV)])
def test_keys_for(cnv, expected):
    keys = h._keys_for(cnv, "umap")
    assert list(keys) == _KEYS and list(keys.values()) == expected


def test_keys_for_embedding_name_and_fresh_maps():
    assert h._keys_for(False, "tsne")["embed_key"] == "X_tsne"
    assert h._keys_for(True, "")["embed_key"] == "X_cnv_"
    first, second = h._keys_for(False, "umap"), h._keys_for(False, "umap")
    first["pca_key"] = "changed"
    assert second["pca_key"] == "X_pca"


# ------------------------------------------------------------- expression state


def test_ensure_log1p_state(counts):
    h._ensure_log1p_state(counts)
    assert "log1p" in counts.uns
    totals = np.expm1(counts.X.toarray().astype(np.float64)).sum(axis=1)
    np.testing.assert_allclose(totals, 10000.0, rtol=1e-4)
    once = counts.X.toarray()
    h._ensure_log1p_state(counts)
    np.testing.assert_array_equal(counts.X.toarray(), once)


def test_ensure_log1p_state_trusts_the_marker(counts):
    counts.uns["log1p"] = {"base": None}
    before = counts.X.toarray()
    h._ensure_log1p_state(counts)
    np.testing.assert_array_equal(counts.X.toarray(), before)


# ------------------------------------------------------------------ auto-tuning


@pytest.mark.parametrize(
    "n_obs, safe, other",
    [
        (0, (10, 6), (12, 5)),
        (30, (10, 6), (12, 5)),
        (100, (10, 10), (12, 8)),
        (150, (10, 12), (12, 10)),
        (500, (10, 18), (12, 15)),
        (1000, (16, 18), (12, 15)),
        (2000, (33, 18), (25, 15)),
        (2500, (35, 18), (30, 15)),
        (20000, (35, 18), (30, 15)),
    ],
)
def test_auto_tune_worked_values(n_obs, safe, other):
    assert h._auto_tune_subset_params(n_obs, n_pcs=15, n_neighbors=11) == safe
    assert h._auto_tune_subset_params(n_obs, n_pcs=15, n_neighbors=11, mode="safe") == safe
    for mode in ("aggressive", None, "SAFE", "Aggressive", "Off"):
        assert h._auto_tune_subset_params(n_obs, n_pcs=15, n_neighbors=11, mode=mode) == other


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"n_pcs": 15, "n_neighbors": 11}, (15, 11)),
        ({"n_pcs": 15.9, "n_neighbors": np.int64(11)}, (15, 11)),
        ({"n_pcs": True, "n_neighbors": -2.7}, (1, -2)),
    ],
)
def test_auto_tune_off_passes_integers_through(kwargs, expected):
    out = h._auto_tune_subset_params(500.0, mode="off", **kwargs)
    assert out == expected and all(type(v) is int for v in out)


@pytest.mark.parametrize(
    "x, expected", [(5.5, 6), (4.5, 4), (2.5, 2), (3.5, 4), (-3, 0), (99, 10), (np.float64(7.2), 7)]
)
def test_clip_int(x, expected):
    out = h._clip_int(x, 0, 10)
    assert out == expected and type(out) is int


def test_auto_tune_negative_count_fails_in_tuning_modes():
    with pytest.raises(ValueError), np.errstate(invalid="ignore"):
        h._auto_tune_subset_params(-4, n_pcs=1, n_neighbors=1)


# -------------------------------------------------------------- items to plot


def test_final_items_genes_first_columns_after(counts, monkeypatch):
    calls = []
    monkeypatch.setattr("lumora.toolhub.select_items._ensure_log1p_state", lambda a: calls.append(a))
    items = ["sample", "CD3E", "nonsense", "condition", "CD3E", 7]
    # "sample" is both a column and a gene: it counts as a column
    assert h._final_items_to_plot(counts, items) == ["CD3E", "CD3E", "sample", "condition"]
    assert calls == [counts]


def test_final_items_columns_only_leave_expression_alone(counts):
    before = counts.X.toarray()
    assert h._final_items_to_plot(counts, ["condition"]) == ["condition"]
    assert h._final_items_to_plot(counts, ["x", "y"]) == []
    np.testing.assert_array_equal(counts.X.toarray(), before)
    assert "log1p" not in counts.uns


def test_final_items_boolean_columns_become_text(counts):
    assert h._final_items_to_plot(counts, ["tumor_origin_ind"]) == ["tumor_origin_ind"]
    assert counts.obs["tumor_origin_ind"].tolist() == ["True", "False"] * 3
    assert counts.obs["other_flag"].dtype == bool
    with pytest.raises(TypeError):
        h._final_items_to_plot(counts, [["unhashable"]])


@pytest.mark.parametrize(
    "x, expected",
    [(" 0.5 ", 0.5), ("1e3", 1000.0), ("-2", -2.0), ("p99", "p99"), ("  p99 ", "p99"), ("", ""), (3, 3), (None, None)],
)
def test_maybe_cast_numeric_str(x, expected):
    out = h._maybe_cast_numeric_str(x)
    assert out == expected and type(out) is type(expected)


def test_maybe_cast_numeric_str_passes_other_objects_through():
    limits = [1, 2]
    assert h._maybe_cast_numeric_str(limits) is limits
    assert np.isinf(h._maybe_cast_numeric_str("inf"))


# ------------------------------------------------------------------ abbreviations


def test_abbrev_celltypes_inplace(counts, monkeypatch):
    from lumora import _kernels, _text

    monkeypatch.setattr(_kernels, "CODE_BLOCK", 4)  # the codes read in blocks that end inside the cells
    monkeypatch.setattr(_text, "_TAKE_BLOCK", 4)
    monkeypatch.setattr(
        supp, "get_abbreviations_uni", lambda: {"T cells": "T", "CD8+ T cells": "CD8T", "Aneuploid": "A"}, raising=False
    )
    h._abbrev_celltypes_inplace(counts, False)
    assert counts.obs["celltype_major"].tolist() == ["T", "B cells", "nan", "T", "B cells", "Myeloid"]
    # text as pandas 2's astype(str) gave, on every pandas: the missing label is the text "nan", not missing;
    # a categorical column stays categorical, of the names present in sorted order (as the plot draws it)
    major = counts.obs["celltype_major"]
    assert major.notna().all()
    assert list(major.cat.categories) == ["B cells", "Myeloid", "T", "nan"]
    assert counts.obs["celltype_minor"].tolist() == ["CD8T"] * 6
    assert counts.obs["ploidy_dec"].tolist() == ["Aneuploid"] * 6  # never abbreviated


def test_abbrev_celltypes_inplace_full_names_and_missing_columns(counts, monkeypatch):
    def must_not_be_called():
        raise AssertionError("the rename map was requested")

    monkeypatch.setattr(supp, "get_abbreviations_uni", must_not_be_called, raising=False)
    before = counts.obs.copy()
    h._abbrev_celltypes_inplace(counts, True)
    pd.testing.assert_frame_equal(counts.obs, before)

    monkeypatch.setattr(supp, "get_abbreviations_uni", lambda: {"B cells": "B"}, raising=False)
    del counts.obs["celltype_minor"]
    h._abbrev_celltypes_inplace(counts, None)
    assert counts.obs["celltype_major"].tolist() == ["T cells", "B", "nan", "T cells", "B", "Myeloid"]


@pytest.mark.parametrize("full_name", [False, True])
def test_drawable_items_with_short_names_is_the_two_passes(counts, monkeypatch, full_name):
    from lumora.embedding.items import drawable_items

    monkeypatch.setattr(supp, "get_abbreviations_uni", lambda: {"T cells": "T", "True": "yes"}, raising=False)
    # a taxonomy column of booleans, drawn: shortened once, never turned into text a second time
    counts.obs["celltype_minor"] = [True, False] * 3
    items = ["celltype_major", "CD3E", "tumor_origin_ind", "celltype_minor", "tumor_origin_ind"]
    two = counts.copy()
    h._abbrev_celltypes_inplace(two, full_name)
    expected = drawable_items(two, items)
    assert drawable_items(counts, items, short_names=not full_name) == expected
    pd.testing.assert_frame_equal(counts.obs, two.obs)
    np.testing.assert_array_equal(counts.X.toarray(), two.X.toarray())


@pytest.mark.parametrize(
    "values, expected",
    [
        (pd.Series(pd.Categorical(["b", None, "a"], categories=["a", "b", "unused"])), ["b", "nan", "a"]),
        (pd.Series(["x", None, np.nan, 1.0, pd.NA], dtype=object), ["x", "None", "nan", "1.0", "<NA>"]),
        (pd.Series(["x", None]).astype("string"), ["x", "<NA>"]),
        (pd.Series([2.0, np.nan]), ["2.0", "nan"]),
        (pd.Series([], dtype=object), []),
    ],
)
def test_labels_as_text_are_those_of_pandas_2(values, expected):
    from lumora._text import as_text

    values.index = [f"c{i}" for i in range(len(values))]
    values.name = "label"
    text = as_text(values)
    assert text.tolist() == expected and text.dtype == object
    assert list(text.index) == list(values.index) and text.name == "label"


@pytest.mark.parametrize("mapping", [{"a": "b", "b": "c"}, {"a": np.nan}, {}, {1: "one"}])
def test_value_replacement_matches_pandas_replace(mapping):
    # all at once, not chained: "a" becomes "b", never "c"
    series = pd.Series(["a", "b", "c", "a", "1"], index=list("vwxyz"), name="n")
    expected = series.replace(mapping).astype(object)
    pd.testing.assert_series_equal(_replace_values(series, mapping), expected)


# ------------------------------------------------------------- feature selection

_INDEX = ["IL7R", "CD3E", "CD8A", "GZMB", "CD3D"]


@pytest.mark.parametrize(
    "cfg, expected",
    [
        ({"genes_to_plot": ["CD8A", "FOO", "CD3E"], "max_n_genes_to_plot": 1}, ["CD8A", "CD3E"]),
        ({"genes_to_plot": ("CD3E", "CD3E")}, ["CD3E", "CD3E"]),
        ({"target_keywords": ["CD3", "GZ"], "keyword_match": "contains"}, ["CD3E", "GZMB", "CD3D"]),
        ({"target_keywords": ["CD3", "GZ"], "keyword_match": "exact"}, []),
        ({"target_keywords": ["CD3D", "IL7R", "CD3D", "XYZ"]}, ["CD3D", "IL7R"]),
        # names as arrays or pandas objects, and a bare text as one name
        ({"genes_to_plot": np.array(["CD8A", "FOO", "CD3E"])}, ["CD8A", "CD3E"]),
        ({"genes_to_plot": pd.Index(["CD3E"])}, ["CD3E"]),
        ({"target_keywords": pd.Series(["CD3", "GZ"]), "keyword_match": "contains"}, ["CD3E", "GZMB", "CD3D"]),
        ({"target_keywords": "CD3D"}, ["CD3D"]),
        ({"genes_to_plot": "CD3E"}, ["CD3E"]),
        ({"target_keywords": ["CD3", "CD3E"], "keyword_match": "Exact"}, ["CD3E", "CD3D"]),
        ({"target_keywords": ["GZ"], "keyword_match": None}, ["GZMB"]),
        ({"max_n_genes_to_plot": 2}, ["IL7R", "CD3E"]),
        ({}, _INDEX),
        ({"max_n_genes_to_plot": -1}, _INDEX[:-1]),
    ],
)
def test_select_features_from_dfres(cfg, expected):
    df = pd.DataFrame({"pval": np.arange(5.0)}, index=_INDEX)
    assert h._select_features_from_dfres(df, select_cfg=GeneSelectConfig(**cfg)) == expected


def test_select_features_integer_index_and_bad_caps():
    df = pd.DataFrame({"pval": [0.1, 0.2, 0.3]}, index=[1, 2, 3])
    assert h._select_features_from_dfres(df, select_cfg=GeneSelectConfig()) == ["1", "2", "3"]
    with pytest.raises(TypeError):
        h._select_features_from_dfres(df, select_cfg=GeneSelectConfig(max_n_genes_to_plot=2.0))
    with pytest.raises(TypeError):
        h._select_features_from_dfres(df, select_cfg=GeneSelectConfig(target_keywords=[1], keyword_match="contains"))


# ---------------------------------------------------------- test configuration


@pytest.mark.parametrize(
    "x, ref_group, pval_cutoff",
    [
        (None, None, 0.01),
        ({}, None, 0.1),
        ({"ref_group": "Normal", "pval_cutoff": "0.05", "other": 1}, "Normal", 0.05),
        (SignifTestConfig(), None, 0.1),
        (SignifTestConfig(ref_group="Normal", pval_cutoff=0.2), "Normal", 0.2),
    ],
)
def test_coerce_test_cfg(x, ref_group, pval_cutoff):
    cfg = h._coerce_test_cfg(x)
    assert type(cfg) is ViolinSignifTestConfig
    assert (cfg.ref_group, cfg.pval_cutoff, cfg.log2_FC_cutoff) == (ref_group, pval_cutoff, 0.1)


def test_coerce_test_cfg_returns_a_record_itself_and_refuses_other_shapes():
    cfg = ViolinSignifTestConfig(ref_group="Normal")
    assert h._coerce_test_cfg(cfg) is cfg
    with pytest.raises(TypeError) as err:
        h._coerce_test_cfg(5)
    assert str(err.value) == "test_cfg must be None, dict, or ViolinSignifTestConfig-like. Got: <class 'int'>"
    with pytest.raises(ValueError):
        h._coerce_test_cfg({"pval_cutoff": "small"})
    with pytest.raises(TypeError):
        h._coerce_test_cfg({"pval_cutoff": None})
