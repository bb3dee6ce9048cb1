"""The data-selection helpers on a realistic processed dataset: results agree with it, and it is never changed."""

import copy

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

from lumora.toolhub import helpers as h
from lumora.toolhub.records import CNVComputeConfig, ObsFilter

dataset = pytest.importorskip("support.dataset")


@pytest.fixture(scope="module")
def processed():
    return dataset.make_dataset(n_cells=400, n_genes=300, seed=0, tumor=True)


def _same(a, b):
    """Deep equality over the kinds of values a processed dataset holds."""
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, (pd.DataFrame, pd.Series)):
        return type(a) is type(b) and a.equals(b) and a.index.equals(b.index)
    if sp.issparse(a):
        return sp.issparse(b) and a.shape == b.shape and (a != b).nnz == 0
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and np.array_equal(a, b, equal_nan=a.dtype.kind == "f")
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b, strict=False))
    return a == b or (a != a and b != b)


def _snapshot(adata):
    return {
        "obs": adata.obs.copy(deep=True),
        "var": adata.var.copy(deep=True),
        "X": adata.X.copy(),
        "obsm": {k: v.copy() for k, v in adata.obsm.items()},
        "uns": copy.deepcopy(dict(adata.uns)),
    }


def _assert_unchanged(adata, snap):
    now = _snapshot(adata)
    for part in snap:
        assert _same(now[part], snap[part]), f"the dataset's {part} changed"


def _scribble(value):
    """Write into a helper's result the way a tool may."""
    if isinstance(value, tuple):
        value = value[0]
    if isinstance(value, dict):
        for v in value.values():
            _scribble(v)
    elif isinstance(value, pd.DataFrame) and len(value):
        value.iloc[:, -1] = value.iloc[::-1, -1].to_numpy()
        value["scribbled"] = 1
    elif hasattr(value, "obs") and hasattr(value, "X"):
        value.obs["cell_group"] = "x"
        value.X = value.X * 0 if sp.issparse(value.X) else np.zeros_like(value.X)
        value.uns["scribbled"] = True
        for key in list(value.obsm):
            value.obsm[key] = value.obsm[key] * 0


def _first_condition(adata):
    return adata.obs["condition"].astype(str).iloc[0]


_CALLS = {
    "subset_adata": lambda a: h._subset_adata(a, ObsFilter(obs_col="condition", value=a.obs["condition"].iloc[0])),
    "subset_adata_whole": lambda a: h._subset_adata(a, None),
    "subset_mkr_exp": lambda a: h._subset_adata_mkr_exp(
        a, ObsFilter(obs_col="celltype_major", value=a.obs["celltype_major"].iloc[0])
    ),
    "subset_obs_filter": lambda a: h._subset_by_obs_filter(
        a, ObsFilter(obs_col="sample", value=a.obs["sample"].iloc[0])
    ),
    "subset_umap": lambda a: h._subset_adata_umap(
        a, {"obs_col": "celltype_minor", "value": a.obs["celltype_minor"].iloc[0]}
    ),
    "subset_pop": lambda a: h._subset_adata_pop(a, ("condition", a.obs["condition"].iloc[0])),
    "subset_by_celltype": lambda a: h._subset_by_celltype(
        a, taxo_level="major", target_cells=[a.obs["celltype_major"].iloc[0]]
    ),
    "cci_condition": lambda a: h._select_cci_object(a, _first_condition(a), "condition"),
    "cci_all_conditions": lambda a: h._select_cci_object(a, None, "condition"),
    "cci_samples": lambda a: h._select_cci_object(a, _first_condition(a), "sample"),
    "cci_filter": lambda a: h._filter_cci_df(next(iter(a.uns["CCI"].values())), 5, pval_cutoff=1, mean_cutoff=0),
    "gsea_filter": lambda a: h._filter_gsea(_first_table(a.uns["GSEA"]), pval_cutoff=1, nes_cutoff=0),
    "tumour_origin": lambda a: h._expand_target_cells_with_ploidy(
        a, list(a.obs["celltype_major"].unique()), enabled=True
    ),
}


def _first_table(nested):
    value = nested
    while isinstance(value, dict):
        value = next(iter(value.values()))
    return value


@pytest.mark.parametrize("name", list(_CALLS))
def test_helpers_leave_the_callers_dataset_unchanged(processed, name):
    snap = _snapshot(processed)
    result = _CALLS[name](processed)
    assert result is not None
    _scribble(result)
    _assert_unchanged(processed, snap)


def test_cnv_grouping_on_a_working_copy(processed):
    snap = _snapshot(processed)
    level = h._resolve_taxo_level(processed, CNVComputeConfig(), None)
    origin = processed.obs["celltype_major"].iloc[0]
    adata_s, b_sel = h._subset_by_celltype(processed, taxo_level=level, target_cells=[origin])
    groupby = h._auto_groupby("not specified", b_sel)
    used, ns_min, spots, n_min = h._prepare_cell_group(
        adata_s, groupby=groupby, rename_dict={}, add_condition_prefix_to_aneuploid=True, compute_cfg=CNVComputeConfig()
    )
    assert (level, groupby, used, ns_min, spots) == ("major", "sample_for_deg", "sample_for_deg", 0.5, False)
    assert adata_s.obs["cell_group"].tolist() == adata_s.obs["sample_for_deg"].astype(str).tolist()
    assert (adata_s.obs["celltype_major"] == origin).all() and n_min == 100.0
    _assert_unchanged(processed, snap)


def test_stored_results_are_found(processed):
    origin = h.find_tumor_origin_celltype(processed)
    assert isinstance(origin, str)
    assert origin.split(", ")[-1] in set(processed.obs["celltype_major"].astype(str))
    samples = h._select_cci_object(processed, None, "sample")
    lut = processed.uns["lut_sample_to_cond"]
    assert list(samples) == [f"{s} ({lut[s]})" for s in lut]
    for mode, use_ref in [("gsea", False), ("gsea", True), ("go", False), ("go", True)]:
        assert h._select_gsa_item(processed, gsa_mode=mode, use_ref=use_ref) in processed.uns
    assert h._infer_taxo_level(processed, None) == processed.uns["analysis_parameters"]["CCI_DEG_BASE"]


_NAME_TAKERS = {
    "subset_by_celltype": lambda a, names: h._subset_by_celltype(a, taxo_level="minor", target_cells=names)[0].n_obs,
    "tumour_origin": lambda a, names: h._expand_target_cells_with_ploidy(a, names, enabled=True),
    "cci_filter": lambda a, names: (
        h._filter_cci_df(next(iter(a.uns["CCI"].values())), target_cells=names, pval_cutoff=1, mean_cutoff=0).shape
    ),
    "final_items": lambda a, names: h._final_items_to_plot(a.copy(), names),
}
_ONE_NAME = {
    "subset_by_celltype": "Macrophage",
    "tumour_origin": "Epithelial cell",
    "cci_filter": "Macrophage",
    "final_items": "condition",
}


@pytest.mark.parametrize("name", list(_NAME_TAKERS))
@pytest.mark.parametrize("shape", [np.array, pd.Index, pd.Series])
def test_names_in_any_sequence_and_a_text_as_one_name(processed, name, shape):
    names = ["Macrophage", "Epithelial cell", "condition"]
    take = _NAME_TAKERS[name]
    assert take(processed, shape(names)) == take(processed, names)
    one = _ONE_NAME[name]
    assert take(processed, one) == take(processed, [one])
