"""Arguments the data-selection helpers refuse by type, before anything is read or written."""

from collections import OrderedDict

import anndata as ad
import pandas as pd
import pytest

from lumora.toolhub import helpers as h
from lumora.toolhub.records import CNVComputeConfig


class _Text(str):
    pass


class _Cfg:
    def __init__(self, taxo_level):
        self.taxo_level = taxo_level


def _obs():
    return ad.AnnData(obs=pd.DataFrame({"celltype_major": ["T", "B"], "sample": ["S1", "S2"]}, index=["a", "b"]))


_MISSING = object()


def _prepare(**changes):
    kwargs = {
        "groupby": "celltype_major",
        "rename_dict": {},
        "add_condition_prefix_to_aneuploid": True,
        "compute_cfg": CNVComputeConfig(),
    }
    kwargs.update(changes)
    kwargs = {k: v for k, v in kwargs.items() if v is not _MISSING}
    adata = _obs()
    try:
        h._prepare_cell_group(adata, **kwargs)
    finally:
        assert "cell_group" not in adata.obs  # refused before anything is written


_REFUSALS = [
    # (call, parameter named in the message or None)
    (lambda: h._keys_for(False, None), "use_coord"),
    (lambda: h._keys_for(True, _Text("umap")), "use_coord"),
    (lambda: h._keys_for(True, 1), "use_coord"),
    (lambda: h._resolve_taxo_level(None, _Cfg(1), None), "taxo_level"),
    (lambda: h._resolve_taxo_level(None, _Cfg(["major"]), None), "taxo_level"),
    (lambda: h._subset_by_celltype(_obs(), taxo_level=None, target_cells=["T"]), "taxo_level"),
    (lambda: h._subset_by_celltype(_obs(), taxo_level=_Text("major"), target_cells=["T"]), "taxo_level"),
    (lambda: h._subset_by_celltype(_obs(), taxo_level="major", target_cells=None), None),
    (lambda: h._subset_by_celltype(_obs(), taxo_level="major"), None),
    (lambda: h._auto_groupby(None, None), "groupby"),
    (lambda: h._auto_groupby(_Text("not specified"), None), "groupby"),
    (lambda: _prepare(groupby=None), "groupby"),
    (lambda: _prepare(rename_dict=None), "rename_dict"),
    (lambda: _prepare(rename_dict=OrderedDict()), "rename_dict"),
    (lambda: _prepare(compute_cfg=_MISSING), None),
    (lambda: h._auto_tune_subset_params("100", n_pcs=15, n_neighbors=11, mode="off"), "n_obs"),
    (lambda: h._auto_tune_subset_params(100, n_pcs="15", n_neighbors=11, mode="off"), "n_pcs"),
    (lambda: h._auto_tune_subset_params(100, n_pcs=15, n_neighbors=None), "n_neighbors"),
    (lambda: h._auto_tune_subset_params(100, n_pcs=15, n_neighbors=[11]), "n_neighbors"),
    (lambda: h._auto_tune_subset_params(100, 15, n_neighbors=11), None),
    (lambda: h._auto_tune_subset_params(100, n_pcs=15), None),
    (lambda: h._select_gsa_item(_obs(), gsa_mode="gsea"), None),
    (lambda: h._select_features_from_dfres(pd.DataFrame(index=["G"])), None),
    (lambda: h._coerce_test_cfg([0.05]), None),
]


@pytest.mark.parametrize("call, name", _REFUSALS)
def test_refused_with_type_error(call, name):
    with pytest.raises(TypeError) as err:
        call()
    if name is not None:
        assert name in str(err.value)
