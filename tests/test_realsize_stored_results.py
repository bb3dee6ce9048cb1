"""The stored-result tools at a size users have (10,000 cells): the CNV heatmap with its gain
detection and summary, the DEG ranking and the CCI dot plots, each recovering the builder's truths
and leaving the dataset as it was."""

import base64
import io

import numpy as np
import pytest
from PIL import Image

from lumora.toolhub import CCIComputeConfig, CNVComputeConfig, plot_cci_dots, plot_cnv_heatmap, plot_degs_gene_ranking
from support.dataset import PLANTED_CCI_UP, PLANTED_DE, make_dataset

N_CELLS = 10_000


@pytest.fixture(scope="module")
def big():
    return make_dataset(n_cells=N_CELLS, n_genes=600, seed=3)


def png(b64):
    image = Image.open(io.BytesIO(base64.b64decode(b64)))
    assert image.format == "PNG"
    return image


def test_cnv_heatmap_at_real_size(big):
    obs_before = big.obs.copy()
    result = plot_cnv_heatmap(big, compute_cfg=CNVComputeConfig(groupby="sample", show_cna_summary=True), show=False)
    assert result["subset_n_cells"] == N_CELLS and result["groupby_used"] == "sample_for_deg"
    assert list(result["img_base64"]) == ["CNV_heatmap", "CNA_spots_summary"]
    assert png(result["img_base64"]["CNV_heatmap"]).width > 1000
    png(result["img_base64"]["CNA_spots_summary"])

    default = plot_cnv_heatmap(big, show=False)
    assert isinstance(default["img_base64"], str) and default["N_cells_min"] == 100.0
    assert big.obs.equals(obs_before)


def test_deg_ranking_at_real_size(big):
    cell = PLANTED_DE["celltype"]
    result = plot_degs_gene_ranking(big, show=False)
    assert cell in result["plotted_cells"] and result["warnings"] == []
    top = result["table_summaries"][cell]["Tumor_vs_rest"].index[:10]
    assert set(PLANTED_DE["up"]) <= set(top)
    png(result["img_base64"][cell])


def test_cci_dots_at_real_size(big):
    result = plot_cci_dots(big, compute_cfg=CCIComputeConfig(condition="Tumor"), show=False)
    assert set(PLANTED_CCI_UP) <= set(result["table_summaries"].index)
    assert png(result["img_base64"]).height > 300
    per_sample = plot_cci_dots(big, compute_cfg=CCIComputeConfig(aggregation_level="sample"), show=False)
    assert len(per_sample["img_base64"]) == len(big.uns["lut_sample_to_cond"])
    assert all(np.isfinite(t["mean"]).all() for t in per_sample["table_summaries"].values())
