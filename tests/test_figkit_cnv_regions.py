"""Copy-number gain regions: the recurrent search, per-sample scores and the detection entry."""

import anndata as ad
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from support import cnv_reference as ref

from lumora import figkit as fk
from lumora.figkit.cnv_regions import not_scored_line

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
    obs = pd.DataFrame(
        rows, columns=["sample", "condition", "celltype_major", "celltype_for_cci", "ploidy_dec", "tumor_origin_ind"]
    )
    obs.index = ["c%d" % i for i in range(len(obs))]
    obs["sample_ext_for_deg"] = obs["condition"] + " " + obs["sample"]
    X = rng.normal(0.0, 0.05, size=(len(obs), n_spots))
    for i, spots in enumerate(gains):
        X[i, list(spots)] += amp
    genes = ["g%d" % i for i in range(2 * n_spots)]
    spot_no = np.repeat(np.arange(n_spots), 2)
    var = pd.DataFrame(
        {"spot_no": spot_no, "chr": "chr1", "cytogenetic_band": ["1q%d" % (s // band_width) for s in spot_no]},
        index=genes,
    )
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
        pd.testing.assert_frame_equal(
            got["cnv_peaks_pos"],
            want["cnv_peaks_pos"],
            check_dtype=False,
            check_index_type=False,
            check_column_type=False,
        )


@pytest.mark.parametrize(
    "kw",
    [
        {},
        {"N_cells_min": 20, "N_cells_max": 0},
        {"N_cells_min": 20, "N_cells_max": 0, "gmm_ncomp_t": 2, "n_samples_min": 1, "med_filter_len": 1, "n_ext": 0},
        {"N_cells_min": 20, "N_cells_max": 0.6, "std_scale": 0.7, "N_spots_min": 3, "prn": False},
        {"N_cells_min": 0.1, "N_cells_max": 0.5, "groupby": "sample", "cov_type": "spherical", "reg_covar": 0.01},
    ],
)
def test_detection_matches_the_plain_way(adata, capsys, kw):
    got = fk.find_signif_CNV_gain_regions(adata, **kw)
    out_got = capsys.readouterr().out
    want = ref.entry(adata, **kw)  # the same draw: a generator seeded with the default random_state
    out_want = capsys.readouterr().out
    # the plain way drops samples without a word; the library names them in one more line
    warned = [line for line in out_got.splitlines(keepends=True) if line.startswith("WARNING: ")]
    assert "".join(line for line in out_got.splitlines(keepends=True) if line not in warned) == out_want
    assert (got is None) == (want is None)
    if want is not None:
        _assert_same_result(got, want)
        assert warned == (
            ["WARNING: %s\n" % not_scored_line(got["cnv_peaks_pos"])]
            if got["cnv_peaks_pos"].attrs["samples_not_scored"]
            else []
        )


def test_search_and_scores_match_the_plain_way(adata, capsys):
    for kw in ({}, {"n_cells_min": 10, "n_samples_min": 0.5, "N_spots_min": 50, "med_filter_len": 3}):
        _assert_same_result(fk.find_signif_CNV_gain_regions_(adata, **kw), ref.search(adata, **kw))
    regions = [np.arange(10, 20), [40, 41, 42], np.arange(120, 100, -1), [5], [0, 1, 2, 3]]
    for form in (regions, {"first": regions[0], "second": regions[1], "third": regions[2]}):
        for kw in ({}, {"n_cells_min": 20, "gmm_ncomp_t": 2, "n_ext": 3, "med_filter_len": 1, "std_scale": 0.5}):
            pd.testing.assert_frame_equal(
                fk.check_cnv_hit(form, adata, **kw),
                ref.score(form, adata, **kw),
                check_dtype=False,
                check_index_type=False,
                check_column_type=False,
            )


# --- the search on exactly placed gains -----------------------------------------------------------

SHARED, SECOND, THIRD = list(range(10, 16)), list(range(30, 36)), list(range(45, 51))


def _three_samples(**kw):
    return _cnv_dataset({"S1": (60, SHARED), "S2": (60, SHARED + SECOND), "S3": (60, THIRD)}, **kw)


@pytest.mark.parametrize(
    "n_samples_min, N_spots_min, prn, line, spots",
    [
        # no step reaches 10 regions: thresholds 2.0 .. 0.2, the 0.2 step's regions, the floor 2 shown
        (2, 10, True, "INFO: n_samples_min: 2 -> 2 \n", [SHARED, SECOND, THIRD]),
        (2, 1, True, "INFO: n_samples_min: 2 -> 2 \n", [SHARED]),
        # 3.0, 2.7, 2.4, 2.1 find no spot with 3 samples; 1.8 finds the shared one
        (3, 1, False, "INFO: n_samples_min: 3 -> 1 \n", [SHARED]),  # the line ends whatever prn says
        (3, 3, True, "INFO: n_samples_min: 3 -> 0 \n", [SHARED, SECOND, THIRD]),  # found at 0.9
        (1, 0, True, "INFO: n_samples_min: 1 -> 1 \n", [SHARED, SECOND, THIRD]),
        (0, 10, True, "INFO: n_samples_min: 2 -> 2 \n", [SHARED, SECOND, THIRD]),  # a fraction: at least 2
    ],
)
def test_threshold_steps(capsys, n_samples_min, N_spots_min, prn, line, spots):
    a = _three_samples()
    r = fk.find_signif_CNV_gain_regions_(a, n_samples_min=n_samples_min, N_spots_min=N_spots_min, prn=prn)
    assert capsys.readouterr().out == line
    widened = [list(range(s[0] - 2, s[-1] + 3)) for s in spots]
    assert [v.tolist() for v in r["spots"].values()] == widened
    assert list(r["genes"]) == list(r["bands"]) == list(r["spots"]) == list(r["sample_count"])
    assert r["N_cells_used"] == {"Aneuploid": 180, "Diploid": 60}
    # support counted in the samples gaining each selected spot, over the widened region
    shared = list(r["spots"])[0]
    assert r["sample_count"][shared] == 1.2
    dfz = r["dfZ"]
    assert list(dfz.index) == ["S1", "S2", "S3", "N1"] and list(dfz.columns) == list(range(60))
    assert (dfz.loc["N1"] == 0).all() and (dfz.loc["S2", SECOND] > 0).all() and (dfz.loc["S1", SECOND] == 0).all()


def test_region_labels_bands_and_genes():
    a = _three_samples(band_width=10)
    r = fk.find_signif_CNV_gain_regions_(a, N_spots_min=1, prn=False)
    label = "1q0:1q1"  # spots 8..17
    assert list(r["spots"]) == [label]
    assert r["bands"][label].tolist() == ["1q0", "1q1"]
    assert r["genes"][label].tolist() == ["g%d" % i for i in range(16, 36)]


def test_a_gain_at_a_chromosome_end_widens_within_its_chromosome():
    a = _cnv_dataset({"S1": (60, list(range(24, 30))), "S2": (60, list(range(24, 30)))})
    second = a.var["spot_no"] >= 30  # spots 30.. are chromosome 2, banded from its own p arm
    a.var.loc[second, "chr"] = "chr2"
    a.var.loc[second, "cytogenetic_band"] = ["2p%d" % (s // 6) for s in a.var.loc[second, "spot_no"]]
    r = fk.find_signif_CNV_gain_regions_(a, n_samples_min=2, n_ext=2, N_spots_min=1, prn=False)
    ((label, spots),) = r["spots"].items()
    assert spots.tolist() == list(range(22, 30))
    assert label == "1q3:1q4" and all(b.startswith("1q") for b in r["bands"][label])
    scores = fk.check_cnv_hit([np.arange(30, 34)], a, n_ext=3)
    assert (scores.to_numpy() == 0).all()  # a chromosome 2 region is not reached by the chromosome 1 gain


def _two_chromosomes(gained):
    """Two samples gaining ``gained``; spots 30.. are chromosome 2, banded from its own p arm."""
    a = _cnv_dataset({"S1": (60, gained), "S2": (60, gained)})
    second = a.var["spot_no"] >= 30
    a.var.loc[second, "chr"] = "chr2"
    a.var.loc[second, "cytogenetic_band"] = ["2p%d" % (s // 6) for s in a.var.loc[second, "spot_no"]]
    return a


@pytest.mark.parametrize(
    "gained, regions",
    [
        # a gain at the end of chromosome 1 and one at the start of chromosome 2: two regions
        (list(range(24, 36)), {"1q3:1q4": list(range(22, 30)), "2p5:2p6": list(range(30, 38))}),
        # the filter works within each chromosome: a lone gained spot at the start of chromosome 2 is no gain
        (list(range(26, 31)), {"1q4:1q4": list(range(24, 30))}),
    ],
)
def test_no_region_runs_across_a_chromosome_end(gained, regions):
    a = _two_chromosomes(gained)
    r = fk.find_signif_CNV_gain_regions_(a, n_samples_min=2, n_ext=2, N_spots_min=1, prn=False)
    assert {k: v.tolist() for k, v in r["spots"].items()} == regions
    assert list(r["sample_count"]) == list(regions)
    scores = fk.check_cnv_hit(r["spots"], a, n_cells_min=20)
    assert (scores.loc[["S1", "S2"]].to_numpy() > 0).all()


@pytest.mark.parametrize(
    "loci, chrom, want",
    [
        ([3, 4, 5, 6], "aaaaabbbbb", [[2, 3, 4], [5, 6, 7]]),
        ([4, 5], "aaaaabbbbb", [[3, 4], [5, 6]]),
        ([0, 1, 2], "abc", [[0], [1], [2]]),
        ([2, 3, 4], "aaaaabbbbb", [[1, 2, 3, 4]]),  # widened up to the chromosome's end, not past it
    ],
)
def test_break_regions_ends_a_run_at_a_chromosome_end(loci, chrom, want):
    got = fk.break_regions(loci, n_ext=1, lmax=len(chrom), chrom=list(chrom))
    assert [g.tolist() for g in got] == want


@pytest.fixture(scope="module")
def adata_boundary():
    from support.dataset import BOUNDARY_GAINS, CNV_READY, make_dataset

    return make_dataset(**CNV_READY, gains=BOUNDARY_GAINS)


def test_planted_gains_on_either_side_of_a_chromosome_end(adata_boundary, capsys):
    from support.dataset import BOUNDARY_GAINS

    a = adata_boundary
    _, r = fk.plot_cnv(a, groupby="sample", N_cells_min=20, N_cells_max=300, show_cna_spots=True, show=False)
    spot_chrom = fk.find_chrm_of_genomic_spots(a, list(range(a.obsm["X_cnv"].shape[1])))
    on = {}
    for label, spots in r["spots"].items():
        chroms = {spot_chrom[int(s)] for s in spots}
        assert len(chroms) == 1, (label, spots.tolist(), chroms)
        (chrom,) = chroms
        on.setdefault(chrom, []).append(label)
        # the label and the bands name the region's own chromosome
        assert all(part.startswith(chrom[3:]) for part in label.split(" ")[0].split(":")), label
        assert all(str(b).startswith(chrom[3:]) for b in r["bands"][label])
    assert set(on) == {"chr" + ch for ch, _, _ in BOUNDARY_GAINS}
    assert len(on["chr1"]) == len(on["chr2"]) == 1
    # the summary keeps them apart too: one row each
    png, labels = fk.plot_cnv_hit(r, a, show=False)
    assert list(r["cnv_peaks_pos"].columns) == [labels.get(k, k) for k in r["spots"]]


def test_regions_sharing_a_label_are_all_kept():
    a = _three_samples(band_width=100)  # one band for everything
    r = fk.find_signif_CNV_gain_regions(
        a, groupby="sample", N_cells_min=20, N_cells_max=0, n_samples_min=1, N_spots_min=10
    )
    labels = ["1q0:1q0", "1q0:1q0 (2)", "1q0:1q0 (3)"]
    assert list(r["spots"]) == list(r["genes"]) == list(r["sample_count"]) == labels
    assert [v[2] for v in r["spots"].values()] == [SHARED[0], SECOND[0], THIRD[0]]
    assert list(r["cnv_peaks_pos"].columns) == labels
    assert r["sample_count"] == {labels[0]: 1.2, labels[1]: 0.6, labels[2]: 0.6}


@pytest.mark.parametrize(
    "gained, n_ext, share",
    [
        (range(0, 5), 3, 0.62),  # 5 / 8 = 0.625: 62.5 rounds to the even 62
        (range(0, 3), 5, 0.38),  # 3 / 8 = 0.375: 37.5 rounds to the even 38
    ],
)
def test_mean_sample_support_rounds_half_to_even(gained, n_ext, share):
    a = _cnv_dataset({"S1": (60, list(gained))})
    r = fk.find_signif_CNV_gain_regions_(a, n_samples_min=1, n_ext=n_ext, N_spots_min=1, prn=False)
    assert [v.tolist() for v in r["spots"].values()] == [list(range(8))]  # no widening below spot 0
    assert list(r["sample_count"].values()) == [share]


def test_sample_minimum_as_a_share_of_the_smallest_condition(capsys):
    # the tumour condition has six samples, three of them without a single aneuploid cell
    samples = {
        "S1": (60, SHARED),
        "S2": (60, SHARED + SECOND),
        "S3": (60, THIRD),
        "S4": (0, []),
        "S5": (0, []),
        "S6": (0, []),
    }
    a = _cnv_dataset(samples)
    for share, line in ((0.5, "INFO: n_samples_min: 3 -> 2 \n"), (0.2, "INFO: n_samples_min: 2 -> 2 \n")):
        r = fk.find_signif_CNV_gain_regions_(a, n_samples_min=share, N_spots_min=10)
        assert capsys.readouterr().out == line and len(r["spots"]) == 3
    # no sample holds enough aneuploid cells: no regions, and no failure
    r = fk.find_signif_CNV_gain_regions_(a, n_samples_min=0.5, n_cells_min=61)
    assert capsys.readouterr().out == "INFO: n_samples_min: 2 -> 2 \n"
    assert r["spots"] == r["genes"] == r["bands"] == r["sample_count"] == {}
    assert (r["dfZ"].to_numpy() == 0).all() and r["N_cells_used"] == {"Aneuploid": 180, "Diploid": 60}
    a.obs["all"] = "x"
    e = fk.find_signif_CNV_gain_regions(a, groupby="all", N_cells_min=61, N_cells_max=0)
    assert e["spots"] == {} and e["cnv_peaks_pos"].shape == (0, 0)


def test_sample_minimum_takes_the_condition_with_fewest_samples(capsys):
    # Tumor: six samples (first to appear); Met: four, two without aneuploid cells; Normal: one,
    # but without aneuploid cells it is no condition to count by.  0.75 x 4 = 3, where the
    # larger or the first condition would give 4.5.
    samples = {
        "S1": (60, SHARED),
        "S2": (60, SHARED + SECOND),
        "S3": (60, THIRD),
        "S4": (0, []),
        "S5": (0, []),
        "S6": (0, []),
        "M1": (60, SHARED),
        "M2": (60, THIRD),
        "M3": (0, []),
        "M4": (0, []),
    }
    a = _cnv_dataset(samples)
    a.obs.loc[a.obs["sample"].str.startswith("M"), "condition"] = "Met"
    fk.find_signif_CNV_gain_regions_(a, n_samples_min=0.75, N_spots_min=0)
    assert capsys.readouterr().out == "INFO: n_samples_min: 3 -> 3 \n"


def test_a_called_spot_without_a_positive_score_still_counts_for_its_sample():
    # Spot 16 loses copies in S1 but lies between two gained runs: the median filter calls it
    # gained, its score is below 0, and it still counts in the sample gain count of its region.
    a = _cnv_dataset({"S1": (60, list(range(10, 16)) + list(range(17, 23)))})
    X = a.obsm["X_cnv"].toarray()
    X[(a.obs["ploidy_dec"] == "Aneuploid").to_numpy(), 16] -= 0.5
    a.obsm["X_cnv"] = sp.csr_matrix(X)
    r = fk.find_signif_CNV_gain_regions_(a, n_samples_min=1, N_spots_min=1, prn=False)
    assert r["dfZ"].loc["S1", 16] < 0 and (r["dfZ"].loc["S1", [15, 17]] > 0).all()
    (region,) = r["spots"].values()
    assert region.tolist() == list(range(8, 25))
    # 13 called spots (10..22, spot 16 included) over the 17 spots of the widened region
    assert list(r["sample_count"].values()) == [round(13 / 17, 2)]


def test_tumour_origin_and_reference_cells():
    a = _three_samples()
    # more tumour-origin cells of "unassigned" type: the runner-up names the labels
    a.obs.loc[a.obs["celltype_major"] == "T cell", ["celltype_major", "tumor_origin_ind"]] = ["unassigned", True]
    cats = list(a.obs["celltype_for_cci"].unique())
    a.obs["celltype_for_cci"] = pd.Categorical(a.obs["celltype_for_cci"], categories=cats + ["Epithelial cell"])
    a.obs.iloc[-10:, a.obs.columns.get_loc("celltype_for_cci")] = "Epithelial cell"  # a bare name is a reference
    r = fk.find_signif_CNV_gain_regions_(a, prn=False)
    assert r["N_cells_used"] == {"Aneuploid": 180, "Diploid": 60}


@pytest.mark.parametrize(
    "change", ["no tumour origin", "no tumour cells", "no reference", "few reference", "few tumour", "only unassigned"]
)
def test_no_regions_when_there_is_nothing_to_fit(capsys, change):
    a = _three_samples()
    obs = a.obs
    if change == "no tumour origin":
        obs["tumor_origin_ind"] = False
    elif change == "no tumour cells":
        obs["celltype_for_cci"] = obs["celltype_for_cci"].replace(TUMOUR, "T cell")
    elif change == "no reference":
        obs["celltype_for_cci"] = obs["celltype_for_cci"].replace(REFERENCE, "T cell")
    elif change == "few reference":
        keep = np.flatnonzero(obs["celltype_for_cci"] != REFERENCE).tolist() + [len(obs) - 1]
        a = a[keep].copy()
    elif change == "few tumour":
        keep = np.flatnonzero(obs["celltype_for_cci"] != TUMOUR).tolist() + [0, 1, 2]
        a = a[keep].copy()
    else:
        obs.loc[obs["tumor_origin_ind"], "celltype_major"] = "unassigned"
    assert fk.find_signif_CNV_gain_regions_(a, gmm_ncomp_n=2) is None
    assert (
        fk.find_signif_CNV_gain_regions(a, groupby="sample", N_cells_min=0, N_cells_max=0, gmm_ncomp_t=4, gmm_ncomp_n=2)
        is None
    )
    assert capsys.readouterr().out == ""


def test_search_refuses_a_missing_sample_column():
    with pytest.raises(KeyError, match="sample column"):
        fk.find_signif_CNV_gain_regions_(_three_samples(), sample_col="patient")


@pytest.mark.parametrize("value", [np.nan, np.inf])
@pytest.mark.parametrize("where", ["tumour", "reference"])
def test_non_finite_copy_numbers_are_refused_by_name(value, where):
    a = _three_samples()
    X = a.obsm["X_cnv"].toarray()
    row = np.flatnonzero(
        (a.obs["ploidy_dec"] == ("Aneuploid" if where == "tumour" else "Diploid")).to_numpy()
        & a.obs["tumor_origin_ind"].to_numpy()
    )[0]
    X[row, 3] = value
    a.obsm["X_cnv"] = sp.csr_matrix(X)
    with pytest.raises(ValueError, match=r"X_cnv holds non-finite values \(NaN or infinity\) in 1 of the cells"):
        fk.find_signif_CNV_gain_regions(a, groupby="sample", N_cells_min=1, N_cells_max=0, prn=False)


# --- per-sample region scores ---------------------------------------------------------------------


def test_scores_in_list_and_map_form():
    a = _cnv_dataset({"S1": (49, SHARED), "S2": (50, SHARED + SECOND), "S3": (50, [])})
    s2 = np.flatnonzero((a.obs["sample"] == "S2") & (a.obs["celltype_for_cci"] == TUMOUR))
    X = a.obsm["X_cnv"].toarray()
    X[np.ix_(s2, [36, 37])] += 0.05  # raised, but not enough to be called gained
    X[np.ix_(s2, range(16, 27))] -= 0.3  # a loss right after the shared gain
    a.obsm["X_cnv"] = sp.csr_matrix(X)
    regions = [SHARED, SECOND[::-1], [20, 21, 22], [36, 37], [37, 38], list(range(15, 27)), [15, 40, 41]]
    df = fk.check_cnv_hit(regions, a)
    assert list(df.index) == ["S2", "S3"]  # 49 tumour cells are too few, 50 are enough
    assert list(df.columns) == ["10-15", "35-30", "20-22", "36-37", "37-38", "15-26", "15-41"]
    row = df.loc["S2"]
    assert row["10-15"] > 3 and row["35-30"] > 3
    assert row["20-22"] == 0  # shares no spot with a gained stretch
    assert row["36-37"] > 0  # meets the stretch 29..36 only in its widening: the region's mean counts
    assert row["37-38"] == 0  # raised as well, but beyond the widened stretch
    assert row["15-26"] == 0  # shares a gained spot, but its mean is negative
    assert 0 < row["15-41"] < row["10-15"]  # the mean over all its spots, not only the shared one
    assert (df.loc["S3"] == 0).all()  # no gained spot at all
    assert fk.check_cnv_hit([[36, 37]], a, n_ext=0).loc["S2", "36-37"] == 0
    named = fk.check_cnv_hit({"b": SECOND, "a": SHARED}, a)
    assert list(named.columns) == ["b", "a"] and named.loc["S2", "a"] == row["10-15"]
    empty = fk.check_cnv_hit({}, a)
    assert empty.shape == (2, 0) and list(empty.index) == ["S2", "S3"]


def test_scores_skip_samples_too_small_to_fit():
    a = _cnv_dataset({"S1": (2, SHARED), "S2": (50, SHARED)})
    df = fk.check_cnv_hit([SHARED], a, n_cells_min=1, gmm_ncomp_t=3)
    assert list(df.index) == ["S2"]
    with pytest.raises(ValueError, match="tumour-origin"):
        a.obs["tumor_origin_ind"] = False
        fk.check_cnv_hit([SHARED], a)


# --- the entry's balancing ------------------------------------------------------------------------


def _labels(sizes, categories=None):
    values = [name for name, n in sizes for _ in range(n)]
    return pd.Series(pd.Categorical(values, categories=categories) if categories else values)


@pytest.mark.parametrize(
    "sizes, cats, N_cells_min, N_cells_max, line, kept",
    [
        (
            [("a", 10), ("b", 40), ("c", 100), ("d", 300)],
            None,
            0.2,
            0.5,
            "N_cells_max: 70, 14 (300, 10) \n",
            {"b": 40, "c": 70, "d": 70},
        ),
        (
            [("a", 10), ("b", 40), ("c", 100), ("d", 300)],
            None,
            50,
            0.5,
            "N_cells_max: 70, 50 (300, 10) \n",
            {"c": 70, "d": 70},
        ),
        ([("a", 10), ("b", 40)], None, 5, 1, "", {"a": 1, "b": 1}),
        ([("a", 10), ("b", 40)], None, 0.2, 0, "", {"a": 10, "b": 40}),
        ([("a", 1), ("b", 40)], None, 0.1, 2000, "", {"a": 1, "b": 40}),
        ([("a", 10), ("b", 40)], None, 10, 40, "", {"a": 10, "b": 40}),
        # unused categories count as empty groups: the median size is 0, so no cap and no minimum
        (
            [("a", 10), ("b", 40)],
            ["a", "b", "x", "y", "z"],
            0.5,
            0.5,
            "N_cells_max: 0, 0 (40, 0) \n",
            {"a": 10, "b": 40},
        ),
    ],
)
def test_balancing(capsys, sizes, cats, N_cells_min, N_cells_max, line, kept):
    from lumora.figkit.cnv_regions import _balanced_rows

    labels = _labels(sizes, cats)
    pos, n_min = _balanced_rows(labels, N_cells_min, N_cells_max, np.random.default_rng(0))
    assert capsys.readouterr().out == line
    got = labels.iloc[pos].value_counts()
    assert {k: v for k, v in got.items() if v} == kept
    assert len(set(pos.tolist())) == len(pos)
    # groups in order of first appearance, whole groups in dataset order
    firsts = list(pd.unique(labels.iloc[pos].to_numpy()))
    assert firsts == [g for g, _ in sizes if g in kept]
    for g, n in kept.items():
        members = pos[(labels.iloc[pos] == g).to_numpy()]
        if n == (labels == g).sum():
            assert members.tolist() == sorted(members.tolist())


def test_entry_messages_and_pass_through(adata, capsys):
    assert fk.find_signif_CNV_gain_regions(adata, groupby="nope") is None
    assert capsys.readouterr().out == "ERROR: nope not in the obs.columns. \n"
    a = _three_samples()
    r = fk.find_signif_CNV_gain_regions(a, groupby="sample", N_cells_min=20, N_cells_max=0, prn=False)
    assert capsys.readouterr().out == "INFO: n_samples_min: 2 -> 2 \n"
    assert list(r) == [
        "genes",
        "bands",
        "spots",
        "gmm (Aneuploid)",
        "gmm (Diploid)",
        "N_cells_used",
        "dfZ",
        "sample_count",
        "cnv_peaks_pos",
    ]
    assert list(r["cnv_peaks_pos"].columns) == list(r["spots"])
    assert list(r["cnv_peaks_pos"].index) == ["S1", "S2", "S3"]
    assert r["gmm (Diploid)"].n_components == 1 and r["gmm (Aneuploid)"].n_components == 3


# --- the builder's planted gains, recovered at the sizes users have ----------------------------------


def _planted_gains(adata):
    """(spots, carrying samples) of each gain the builder planted, read from its export and ``.var``."""
    from support.dataset import PLANTED_GAINS

    var = adata.var
    chrom = var["chr"].astype(str).str[3:].to_numpy()
    band = var["cytogenetic_band"].fillna("").astype(str).to_numpy()
    arm = np.array([b[len(c) :] for b, c in zip(band, chrom, strict=False)])
    lut = adata.uns["lut_sample_to_cond"]
    reference = adata.uns["analysis_parameters"]["DEG_REF_GROUP"]
    tumour_samples = [s for s in adata.obs["sample"].cat.categories if lut[s] != reference]
    out = []
    for ch, prefix, which in PLANTED_GAINS:
        spots = np.unique(var["spot_no"].to_numpy()[(chrom == ch) & np.char.startswith(arm, prefix)])
        carriers = tumour_samples if which is None else [tumour_samples[i] for i in which]
        out.append((spots, set(carriers)))
    return out


def _assert_planted_gains_found(adata, r):
    assert r is not None
    scores = r["cnv_peaks_pos"]
    tested = set(scores.index)
    assert len(tested) >= 3
    found = {label: set(spots.tolist()) for label, spots in r["spots"].items()}
    covered = set().union(*found.values())
    planted = _planted_gains(adata)
    for spots, carriers in planted:
        if not carriers & tested:
            continue
        # the median filter may trim a run's ends; the rest of the gain lies in the regions
        assert set(spots[1:-1].tolist()) <= covered
        for label, region in found.items():
            if region & set(spots.tolist()):
                assert (scores.loc[sorted(carriers & tested, key=list(scores.index).index), label] > 0).all()
                assert (scores.loc[[s for s in scores.index if s not in carriers], label] == 0).all()
    planted_spots = set().union(*(set(s.tolist()) for s, _ in planted))
    assert all(region & planted_spots for region in found.values())  # no region without a planted gain


@pytest.fixture(scope="module")
def adata_cnv_ready():
    from support.dataset import CNV_READY, make_dataset

    return make_dataset(**CNV_READY)


def test_planted_gains_are_found(adata_cnv_ready, capsys):
    r = fk.find_signif_CNV_gain_regions(adata_cnv_ready)
    _assert_planted_gains_found(adata_cnv_ready, r)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("N_cells_max: ") and lines[1].startswith("INFO: n_samples_min: 2 -> ")


@pytest.mark.parametrize("random_state", [0, 6, 20])  # 6 and 20 once kept a mixture component of one or two cells
def test_the_readme_call_finds_the_planted_gains_and_no_others(adata_cnv_ready, random_state):
    from support.dataset import PLANTED_GAINS

    a = adata_cnv_ready
    _, r = fk.plot_cnv(
        a, groupby="sample", N_cells_min=20, N_cells_max=300, show_cna_spots=True, show=False, random_state=random_state
    )
    spot_chrom = fk.find_chrm_of_genomic_spots(a, list(range(a.obsm["X_cnv"].shape[1])))
    found = [{spot_chrom[int(s)] for s in spots} for spots in r["spots"].values()]
    assert sorted(found, key=sorted) == sorted(({"chr" + ch} for ch, _, _ in PLANTED_GAINS), key=sorted)


def test_no_gains_found_without_planted_gains(adata_normal):
    from support.dataset import CNV_READY, make_dataset

    assert fk.find_signif_CNV_gain_regions(adata_normal) is None  # no tumour at all
    plain = make_dataset(**CNV_READY, gains=[])
    r = fk.find_signif_CNV_gain_regions(plain)
    assert r["spots"] == {} and r["cnv_peaks_pos"].shape[1] == 0 and len(r["cnv_peaks_pos"]) >= 3


def test_planted_gains_are_found_at_real_size(adata_realsize):
    adata = adata_realsize
    _assert_planted_gains_found(adata, fk.find_signif_CNV_gain_regions(adata, prn=False))


# --- samples left unscored, and the bound on the rows read -----------------------------------------


def test_samples_below_the_tumour_cell_minimum_are_named(capsys):
    # S3 carries S1's gain in 40 tumour cells (its group of 50 cells passes the filter); S5's
    # group of 40 cells is dropped whole; S4 has no tumour cell and is no carrier
    a = _cnv_dataset(
        {"S1": (60, SHARED), "S2": (60, SHARED + SECOND), "S3": (40, SHARED), "S4": (0, []), "S5": (30, SHARED)}
    )
    r = fk.find_signif_CNV_gain_regions(a, N_cells_max=0, prn=False)
    table = r["cnv_peaks_pos"]
    assert list(table.index) == ["S1", "S2"]
    assert table.attrs["samples_not_scored"] == {"S3": (40, 40), "S5": (30, 0)}
    line = (
        "samples with fewer than 50 tumour cells (N_cells_min) get no gain score and do not count in the "
        "region frequencies: S3 (40), S5 (30, 0 kept)"
    )
    assert not_scored_line(table) == line
    assert capsys.readouterr().out.splitlines()[-1] == "WARNING: " + line
    # every carrier scored: no line
    r = fk.find_signif_CNV_gain_regions(a, N_cells_min=20, N_cells_max=0, prn=False)
    assert not_scored_line(r["cnv_peaks_pos"]) is None and "WARNING" not in capsys.readouterr().out


def _rows_read(monkeypatch):
    from lumora.figkit import cnv_regions

    read = []
    real = cnv_regions._take_rows
    monkeypatch.setattr(cnv_regions, "_take_rows", lambda m, rows: read.append((m, len(rows))) or real(m, rows))
    return read


def test_rows_read_are_bounded_per_group_and_sample_and_the_regions_stay(monkeypatch):
    a = _three_samples()  # 60 tumour cells per sample, 60 reference cells
    kw = {"groupby": "sample", "N_cells_min": 20, "N_cells_max": 0, "n_samples_min": 1, "N_spots_min": 3, "prn": False}
    whole = fk.find_signif_CNV_gain_regions(a, N_rows_max=None, **kw)
    read = _rows_read(monkeypatch)
    bounded = fk.find_signif_CNV_gain_regions(a, N_rows_max=25, **kw)
    # the reference rows once, the tumour rows of three samples once: 25 of each
    assert sorted(n for _, n in read) == [25, 75]
    assert bounded["N_cells_used"] == {"Aneuploid": 75, "Diploid": 25}
    assert {k: v.tolist() for k, v in bounded["spots"].items()} == {k: v.tolist() for k, v in whole["spots"].items()}
    assert list(bounded["cnv_peaks_pos"].index) == ["S1", "S2", "S3"]
    # the bound never goes below the scoring minimum: every sample keeps 20 tumour cells and is scored
    read.clear()
    low = fk.find_signif_CNV_gain_regions(a, N_rows_max=5, **kw)
    assert low["N_cells_used"] == {"Aneuploid": 60, "Diploid": 20} and len(low["cnv_peaks_pos"]) == 3
    # under the bound nothing is drawn: the result is the unbounded one
    _assert_same_result(fk.find_signif_CNV_gain_regions(a, N_rows_max=60, **kw), whole)


def test_a_view_is_read_from_its_parent_rows(monkeypatch):
    a = _three_samples()
    shown = (a.obs["sample"] != "S3").to_numpy()
    kw = {"groupby": "sample", "N_cells_min": 20, "N_cells_max": 0, "n_samples_min": 1, "N_spots_min": 3, "prn": False}
    want = fk.find_signif_CNV_gain_regions(a[shown].copy(), **kw)
    read = _rows_read(monkeypatch)
    got = fk.find_signif_CNV_gain_regions(a[shown], **kw)
    _assert_same_result(got, want)
    assert all(m is a.obsm["X_cnv"] for m, _ in read) and sum(n for _, n in read) == 60 + 120


@pytest.mark.parametrize(
    "values, categories",
    [
        (["b", "a", "c", "a", "b", "c"], ["a", "b", "c", "unused"]),  # ties: pandas' own order of equal counts
        (["x", None, "y", "y", None, "z"], ["z", "y", "x"]),  # missing labels are not counted
        ([], ["a"]),
    ],
)
def test_group_counts_of_a_categorical_column_are_pandas_own(values, categories, monkeypatch):
    from lumora.figkit import cnv_regions

    monkeypatch.setattr(cnv_regions, "_OBS_CHUNK", 2)  # counted over several slices
    for ordered in (False, True):
        labels = pd.Series(pd.Categorical(values, categories=categories, ordered=ordered), name="grp")
        pd.testing.assert_series_equal(cnv_regions._value_counts(labels), labels.value_counts(), check_exact=True)
        assert list(cnv_regions._value_counts(labels).index) == list(labels.value_counts().index)
