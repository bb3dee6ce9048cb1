"""The gene-set and marker tools on a dataset of real size: every drawing path works, the planted
truths come through, and the caller's dataset is left as it was."""

import base64
import pickle

import pandas as pd
import pytest

from lumora.toolhub import MarkerFindConfig, plot_gsea_go, plot_markers_and_expression_dot
from support.dataset import make_dataset
from support.planted import PLANTED_DE

CELL = PLANTED_DE["celltype"]
NEVER = "Neural stem cell maintenance"  # its genes are expressed by no cell


@pytest.fixture(scope="module")
def real():
    return make_dataset(n_cells=10_000, n_genes=1000, seed=3)


def _png(b64):
    return base64.b64decode(b64).startswith(b"\x89PNG")


def _tables(tree):
    for entry in tree.values():
        yield from (entry.values() if isinstance(entry, dict) else [entry])


@pytest.mark.parametrize("target_cells, plot_type", [
    ([CELL], "bar"), ([CELL, "Macrophage", "Epithelial cell"], "dot"), (None, "dot")])
def test_gene_set_tool_at_real_size(real, target_cells, plot_type):
    stored = pickle.dumps(real.uns["GSEA"])
    res = plot_gsea_go(real, target_cells=target_cells, plot_type=plot_type, show=False)
    assert "error" not in res and res["warnings"] == []
    images = res["img_base64"]
    assert all(map(_png, images.values())) if isinstance(images, dict) else _png(images)
    assert all(NEVER not in t.index for t in _tables(res["table_summaries"]))
    assert pickle.dumps(real.uns["GSEA"]) == stored


def test_marker_tool_at_real_size(real):
    obs = real.obs.copy()
    nnz = real.X.nnz
    res = plot_markers_and_expression_dot(real, target_cell=CELL, deg_key="DEG", show=False,
                                          targets={"obs_col": "condition", "value": "Tumor"},
                                          find_cfg=MarkerFindConfig(surfaceome_only=False))
    assert "error" not in res and _png(res["img_base64"])
    assert set(PLANTED_DE["up"]) <= set(res["markers_used_for_plot"]["Tumor"])
    pd.testing.assert_frame_equal(real.obs, obs)
    assert real.X.nnz == nnz
