"""The example data a user makes with ``lumora.datasets``: ready for the assistant as made, the same
for the same seed, and of the size asked for."""

import warnings

import numpy as np
import pandas as pd
import pytest

import lumora.prepare as lp
from lumora import datasets


def _same(a, b) -> bool:
    """Counts, annotations, embeddings and every stored table equal."""
    if (a.X != b.X).nnz or not a.obs.equals(b.obs) or not a.var.equals(b.var):
        return False
    if any(not np.array_equal(_dense(a.obsm[k]), _dense(b.obsm[k])) for k in a.obsm):
        return False
    return _same_tree(a.uns, b.uns)


def _dense(m):
    return m.toarray() if hasattr(m, "toarray") else np.asarray(m)


def _same_tree(x, y) -> bool:
    if isinstance(x, dict):
        return isinstance(y, dict) and list(x) == list(y) and all(_same_tree(x[k], y[k]) for k in x)
    if isinstance(x, pd.DataFrame):
        return isinstance(y, pd.DataFrame) and x.equals(y)
    if isinstance(x, np.ndarray):
        return np.array_equal(x, y)
    return x == y


def test_a_made_dataset_is_ready_for_the_assistant():
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing to warn a user about
        adata = datasets.synthetic(n_cells=500, n_genes=250, random_state=0)
        table = lp.check(adata)
    assert (table["status"] == "present").all(), table[table["status"] != "present"]
    assert adata.shape == (500, 250)
    # counts, as the tools expect of .X
    assert adata.X.format == "csr" and np.array_equal(adata.X.data, np.round(adata.X.data))
    up = list(datasets.PLANTED_DE["up"])
    assert set(up) <= set(adata.var_names)


def test_the_same_seed_gives_the_same_dataset_and_another_seed_another():
    first = datasets.synthetic(random_state=3)
    assert _same(first, datasets.synthetic(random_state=3))
    other = datasets.synthetic(random_state=4)
    assert not _same(first, other)
    assert not np.array_equal(first.obsm["X_umap"], other.obsm["X_umap"])


@pytest.mark.parametrize("n_cells, n_genes, n_samples", [(60, 200, 3), (1200, 400, 6), (900, 300, 12)])
def test_the_size_is_the_one_asked_for(n_cells, n_genes, n_samples):
    adata = datasets.synthetic(n_cells=n_cells, n_genes=n_genes, n_samples=n_samples, conditions=("Ctrl", "Case", "X"))
    assert adata.shape == (n_cells, n_genes)
    assert adata.obs["sample"].nunique() == n_samples
    assert adata.obsm["X_cnv"].shape[0] == n_cells
    assert sorted(adata.uns["lut_sample_to_cond"]) == sorted(adata.obs["sample"].cat.categories)


@pytest.mark.parametrize(
    "kwargs, error, words",
    [
        ({"n_cells": 100.5}, TypeError, "n_cells"),
        ({"n_cells": True}, TypeError, "n_cells"),
        ({"random_state": np.random.default_rng(0)}, TypeError, "random_state"),
        ({"random_state": -1}, ValueError, "random_state"),
        ({"n_genes": 50}, ValueError, "n_genes"),
        ({"n_cells": 4}, ValueError, "n_cells"),
        ({"conditions": "Normal"}, TypeError, "conditions"),
        ({"conditions": ("Normal", "Tumor A")}, ValueError, "conditions"),
        ({"conditions": ("A", "B", "C"), "n_samples": 2}, ValueError, "n_samples"),
    ],
)
def test_bad_arguments_are_refused_by_name(kwargs, error, words):
    with pytest.raises(error, match=words):
        datasets.synthetic(**kwargs)
