"""Real size: the tested box and violin tools on a 10,000-cell builder dataset.

At this size every condition's samples hold hundreds of cells of each type, so the
builder's truths are recovered through the tools themselves: the planted genes, also
within the cell type they were planted in, the planted interactions, and the cell
types whose planted share moves between the conditions.  Each tool draws its figure
here, over all cells for the violins.
"""

import base64

import pytest
from anndata.tests.helpers import assert_equal

from lumora.toolhub import (
    plot_box_for_cci_with_signif_difference,
    plot_box_for_celltype_population_with_signif_difference,
    plot_box_for_gene_expression_with_signif_difference,
    plot_violin_for_gene_expression_with_signif_difference,
)
from support.dataset import PLANTED_CCI_UP, PLANTED_DE, TAXONOMY

N_CELLS = 10_000
UP = list(PLANTED_DE["up"])


@pytest.fixture(scope="module")
def adata_10k():
    from support.dataset import make_dataset

    return make_dataset(n_cells=N_CELLS, n_genes=500)


def is_png(text):
    return base64.b64decode(text).startswith(b"\x89PNG\r\n\x1a\n")


def shifted_minor_types(factor):
    """Minor cell types whose planted share in the other conditions is at least ``factor`` times
    (or at most 1 / ``factor`` times) that in the reference condition, with the direction
    (True: higher in the others), and those whose share moves by less than 10 %."""
    ref, alt = {}, {}
    for minor, _major, _markers, w_ref, w_alt in TAXONOMY.values():
        ref[minor] = ref.get(minor, 0) + w_ref
        alt[minor] = alt.get(minor, 0) + w_alt
    ratio = {m: (alt[m] / sum(alt.values())) / (ref[m] / sum(ref.values())) for m in ref}
    shifted = {m: r > 1 for m, r in ratio.items() if r >= factor or r <= 1 / factor}
    steady = {m for m, r in ratio.items() if 1 / 1.1 < r < 1.1}
    return shifted, steady


def test_gene_box_and_violin_find_the_planted_genes(adata_10k):
    adata = adata_10k
    before = adata.copy()
    res = plot_box_for_gene_expression_with_signif_difference(adata, show=False)
    assert set(UP) <= set(res["features_plotted"]) and is_png(res["img_base64"])
    assert not set(PLANTED_DE["never"]) & set(res["df_raw"].columns)

    cells = {"obs_col": "celltype_minor", "value": PLANTED_DE["celltype"]}
    res = plot_box_for_gene_expression_with_signif_difference(adata, targets=cells, target_genes=UP, show=False)
    assert res["features_plotted"] == UP

    res = plot_violin_for_gene_expression_with_signif_difference(adata, targets=cells, show=False)
    assert set(UP) <= set(res["df_test"].index) and set(UP) <= set(res["genes_plotted"])
    assert (res["table_summaries"]["Tumor_vs_others"].loc[UP, "log2_FC"] > 0).all()
    res = plot_violin_for_gene_expression_with_signif_difference(adata, target_genes=UP, show=False)
    assert res["genes_plotted"] == UP and is_png(res["img_base64"])
    assert_equal(adata, before)


def test_interaction_box_finds_the_planted_interactions(adata_10k):
    res = plot_box_for_cci_with_signif_difference(adata_10k, show=False)
    assert set(PLANTED_CCI_UP) <= set(res["sample_means"].columns) and is_png(res["img_base64"])
    raised = res["table_summaries"]["Tumor_vs_others"]
    assert (raised.loc[list(PLANTED_CCI_UP), "log2_FC"] > 0).all()


def test_population_box_finds_the_shifted_cell_types(adata_10k):
    shifted, steady = shifted_minor_types(1.5)
    res = plot_box_for_celltype_population_with_signif_difference(adata_10k, show=False)
    found = res["table_summaries"]["Tumor_vs_others"]
    assert set(shifted) <= set(found.index) and not steady & set(found.index)
    assert all((found.loc[m, "log2_FC"] > 0) == up for m, up in shifted.items())
    assert is_png(res["img_base64"])
