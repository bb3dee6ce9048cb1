"""Copy-number gain regions: the recurrent search, per-sample scores and the detection entry."""

import random

import anndata as ad
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from support import cnv_reference as ref

from lumora import figkit as fk

TUMOUR, REFERENCE = "Aneuploid Epithelial cell", "Diploid Epithelial cell"


def _cnv_dataset(samples, n_reference=60, n_spots=60, n_other=10, seed=0, band_width=6, amp=0.5):
    """A small dataset with exactly placed gains.

    samples: sample -> (tumour cells, gained spots).  Reference cells sit in their own
    sample "N1" of the "Normal" condition, with a few T cells in every sample.
    """
    rng = np.random.default_rng(seed)
    rows, gains = [], []
    for s, (n_t, spots) in samples.items():
        rows += [(s, "Tumor", "Epithelial cell", TUMOUR, "Aneuploid", True)] * n_t
        gains += [spots] * n_t
        rows += [(s, "Tumor", "T cell", "T cell", "Diploid", False)] * n_other
        gains += [[]] * n_other
    rows += [("N1", "Normal", "Epithelial cell", REFERENCE, "Diploid", True)] * n_reference
    gains += [[]] * n_reference
    obs = pd.DataFrame(rows, columns=["sample", "condition", "celltype_major", "celltype_for_cci", "ploidy_dec",
                                      "tumor_origin_ind"])
    obs.index = ["c%d" % i for i in range(len(obs))]
    obs["sample_ext_for_deg"] = obs["condition"] + " " + obs["sample"]
    X = rng.normal(0.0, 0.05, size=(len(obs), n_spots))
    for i, spots in enumerate(gains):
        X[i, list(spots)] += amp
    genes = ["g%d" % i for i in range(2 * n_spots)]
    spot_no = np.repeat(np.arange(n_spots), 2)
    var = pd.DataFrame({"spot_no": spot_no, "chr": "chr1",
                        "cytogenetic_band": ["1q%d" % (s // band_width) for s in spot_no]}, index=genes)
    a = ad.AnnData(X=sp.csr_matrix((len(obs), len(genes)), dtype=np.float32), obs=obs, var=var)
    a.obsm["X_cnv"] = sp.csr_matrix(X.astype(np.float32))
    return a


def _assert_same_result(got, want):
    assert list(got) == list(want)
    for key in ("genes", "bands", "spots"):
        assert list(got[key]) == list(want[key])
        for label in want[key]:
            assert got[key][label].tolist() == want[key][label].tolist()
    assert got["sample_count"] == want["sample_count"]
    assert got["N_cells_used"] == want["N_cells_used"]
    pd.testing.assert_frame_equal(got["dfZ"], want["dfZ"], check_dtype=False, check_index_type=False)
    np.testing.assert_array_equal(got["gmm (Aneuploid)"].means_, want["gmm (Aneuploid)"].means_)
    np.testing.assert_array_equal(got["gmm (Diploid)"].means_, want["gmm (Diploid)"].means_)
    if "cnv_peaks_pos" in want:
        pd.testing.assert_frame_equal(got["cnv_peaks_pos"], want["cnv_peaks_pos"], check_dtype=False,
                                      check_index_type=False, check_column_type=False)


@pytest.mark.parametrize("kw", [
    {},
    {"N_cells_min": 20, "N_cells_max": 0},
    {"N_cells_min": 20, "N_cells_max": 0, "gmm_ncomp_t": 2, "n_samples_min": 1, "med_filter_len": 1, "n_ext": 0},
    {"N_cells_min": 20, "N_cells_max": 0.6, "std_scale": 0.7, "N_spots_min": 3, "prn": False},
    {"N_cells_min": 0.1, "N_cells_max": 0.5, "groupby": "sample", "cov_type": "spherical", "reg_covar": 0.01},
])
def test_detection_matches_the_plain_way(adata, capsys, kw):
    random.seed(7)
    got = fk.find_signif_CNV_gain_regions(adata, **kw)
    out_got = capsys.readouterr().out
    random.seed(7)
    want = ref.entry(adata, **kw)
    out_want = capsys.readouterr().out
    assert out_got == out_want
    assert (got is None) == (want is None)
    if want is not None:
        _assert_same_result(got, want)


def test_search_and_scores_match_the_plain_way(adata, capsys):
    for kw in ({}, {"n_cells_min": 10, "n_samples_min": 0.5, "N_spots_min": 50, "med_filter_len": 3}):
        _assert_same_result(fk.find_signif_CNV_gain_regions_(adata, **kw), ref.search(adata, **kw))
    regions = [np.arange(10, 20), [40, 41, 42], np.arange(120, 100, -1), [5], [0, 1, 2, 3]]
    for form in (regions, {"first": regions[0], "second": regions[1], "third": regions[2]}):
        for kw in ({}, {"n_cells_min": 20, "gmm_ncomp_t": 2, "n_ext": 3, "med_filter_len": 1, "std_scale": 0.5}):
            pd.testing.assert_frame_equal(fk.check_cnv_hit(form, adata, **kw), ref.score(form, adata, **kw),
                                          check_dtype=False, check_index_type=False, check_column_type=False)
