"""Copy-number primitives: mixture spot statistics, gain call, region breaking, spot lookups, band labels, hotspots."""

from types import SimpleNamespace

import anndata as ad
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from sklearn import mixture
from support import cnv_reference as ref

from lumora import figkit as fk


def _mixture(means, variances, weights):
    return SimpleNamespace(
        means_=np.array(means, float),
        covariances_=np.array(variances, float),
        weights_=np.array(weights, float),
        covariance_type="diag",
    )


def test_mixture_statistics_take_each_spots_own_top_component():
    # spot 0: component 2 on top; spot 1: tie of 0 and 1 -> 0; spot 2: component 0
    gmm = _mixture(
        [[0.1, 0.5, 0.9], [0.2, 0.5, 0.1], [0.7, 0.4, 0.3]],
        [[0.01, 0.04, 0.09], [0.16, 0.25, 0.36], [0.49, 0.64, 0.81]],
        [0.2, 0.3, 0.5],
    )
    mt, st, wt = fk.get_mean_and_std_from_gmm(gmm)
    np.testing.assert_allclose(mt, [0.7, 0.5, 0.9])
    np.testing.assert_allclose(st, [0.7, 0.2, 0.3])
    np.testing.assert_allclose(wt, [0.5, 0.2, 0.2])
    mt2, st2 = fk.get_mean_and_std_from_gmm_250318(gmm)
    np.testing.assert_allclose(mt2, mt)
    np.testing.assert_allclose(st2, st)


def test_mixture_statistics_of_fitted_mixtures():
    X = np.random.default_rng(0).normal(size=(120, 6)).astype(np.float32)
    one = mixture.GaussianMixture(1, covariance_type="diag", random_state=0).fit(X)
    mt, st, wt = fk.get_mean_and_std_from_gmm(one)
    np.testing.assert_allclose(mt, one.means_[0])
    np.testing.assert_allclose(st, np.sqrt(one.covariances_[0]))
    np.testing.assert_allclose(wt, 1.0)
    diag = mixture.GaussianMixture(3, covariance_type="diag", random_state=0).fit(X)
    for kind in ("full", "tied", "spherical"):
        other = mixture.GaussianMixture(3, covariance_type=kind, random_state=0).fit(X)
        top = other.means_.argmax(axis=0)
        cov = other.covariances_
        expected = {
            "full": lambda cov, top: cov[top, np.arange(6), np.arange(6)],
            "tied": lambda cov, top: np.diag(cov),
            "spherical": lambda cov, top: cov[top],
        }[kind](cov, top)
        np.testing.assert_allclose(fk.get_mean_and_std_from_gmm(other)[1], np.sqrt(expected), rtol=1e-6)
    top = diag.means_.argmax(axis=0)
    np.testing.assert_allclose(fk.get_mean_and_std_from_gmm(diag)[1], np.sqrt(diag.covariances_[top, np.arange(6)]))
    with pytest.raises(AttributeError):
        fk.get_mean_and_std_from_gmm(mixture.GaussianMixture(2))


@pytest.mark.parametrize(
    "mt, st, mn, sn, std_scale, t_gain_min, gained",
    [
        (0.75, 0.125, 0.0, 0.125, 3.0, 0.75, True),  # both comparisons exactly at their limits
        (0.04, 0.05, -0.2, 0.05, 1.0, 0.05, False),  # high score, tumour mean below the minimum
        (0.3, 0.2, 0.2, 0.2, 1.0, 0.05, False),  # tumour mean above the minimum, score 0.25
        (-0.1, 0.01, -0.9, 0.01, 1.0, 0.05, False),  # a negative tumour mean is never gained
        (0.2, 0.0, 0.1, 0.0, 1.0, 0.05, True),  # zero spread: infinite score
        (0.1, 0.0, 0.1, 0.0, 0.0, 0.05, False),  # zero spread and no difference: not a number
    ],
)
def test_gain_call(mt, st, mn, sn, std_scale, t_gain_min, gained):
    out = fk.get_cnv_gain_dec(np.array([mt]), np.array([st]), np.array([mn]), np.array([sn]), std_scale, t_gain_min)
    assert out.tolist() == [gained]


@pytest.mark.parametrize(
    "loci, n_ext, lmax, expected",
    [
        ([5, 6, 9, 10], 2, 100, [[3, 4, 5, 6, 7, 8], [7, 8, 9, 10, 11, 12]]),
        ([0, 1, 2, 10], 2, 12, [[0, 1, 2, 3, 4], [8, 9, 10, 11]]),
        ([5], 1, 100, [[4, 5, 6]]),
        ([1, 2, 98], 3, 100, [[0, 1, 2, 3, 4, 5], [95, 96, 97, 98, 99]]),
        ([5, 6, 9, 10], 0, 100, [[5, 6], [9, 10]]),
        ([5, 6, 9, 10], -1, 100, [[5, 6], [9, 10]]),
        ([4, 6], 1, 100, [[3, 4, 5], [5, 6, 7]]),
        ([4, 6], 2, 100, [[2, 3, 4, 5, 6], [4, 5, 6, 7, 8]]),
        ([6, 7, 7, 8], 1, 100, [[5, 6, 7, 8], [6, 7, 8, 9]]),  # a repeated index starts a new run
        ([8, 9, 3, 4], 0, 100, [[8, 9], [3, 4]]),  # so does a step backwards
        (np.arange(20, 40), 1, 100, [list(range(19, 41))]),
        ([120], 2, 100, [[118, 119, 120]]),  # entries themselves are not clipped
    ],
)
def test_break_regions(loci, n_ext, lmax, expected):
    out = fk.break_regions(loci, n_ext=n_ext, lmax=lmax)
    assert [r.tolist() for r in out] == expected
    assert all(np.issubdtype(r.dtype, np.integer) for r in out)


@pytest.mark.parametrize(
    "loci, n_ext, expected",
    [
        ([3, 4], 2, [[3, 4, 5]]),  # chromosomes at spots 0-2 | 3-5 | 6-9: widened within its own only
        ([5], 3, [[3, 4, 5]]),  # the chromosome's last spot
        ([2, 3], 1, [[1, 2], [3, 4]]),  # a run across an end: one region on each side
        ([7], 2, [[6, 7, 8, 9]]),  # the genome's last spot: both limits hold
    ],
)
def test_break_regions_stay_within_the_chromosome(loci, n_ext, expected):
    chrom = np.array(["1"] * 3 + ["2"] * 3 + ["3"] * 4, dtype=object)
    out = fk.break_regions(loci, n_ext=n_ext, lmax=10, chrom=chrom)
    assert [r.tolist() for r in out] == expected


def test_break_regions_needs_a_spot():
    with pytest.raises(IndexError):
        fk.break_regions([], n_ext=1, lmax=10)


def _spots_adata(n_spots=20):
    # two genes per spot in .var order except spot 3 (none) and spot 7 (three, one on another chromosome);
    # a gene placed outside the spot range and one without a spot
    rows = []
    for s in range(n_spots):
        if s == 3:
            continue
        rows += [("G%da" % s, s, "chr1" if s < 10 else "chr2"), ("G%db" % s, s, "chr1" if s < 10 else "chr2")]
        if s == 7:
            rows.append(("G7c", 7, "chr5"))
    rows += [("OUT", n_spots + 1, "chr2"), ("NOSPOT", np.nan, "chr2")]
    order = np.random.default_rng(1).permutation(len(rows))  # .var order is not spot order
    var = pd.DataFrame([rows[i] for i in order], columns=["gene", "spot_no", "chr"]).set_index("gene")
    var.index.name = None
    var["cytogenetic_band"] = ["b%s" % (int(s) // 4) if s == s else None for s in var["spot_no"]]
    a = ad.AnnData(X=sp.csr_matrix((4, var.shape[0]), dtype=np.float32), var=var)
    a.obsm["X_cnv"] = sp.csr_matrix((4, n_spots), dtype=np.float32)
    return a


@pytest.mark.parametrize(
    "spots, spot_ext",
    [
        (7, 0),
        (7, 1),
        ([10, 14], 1),
        ([0], 2),
        ([19], 2),
        ([3], 0),
        ([5, 5, 2], 1),
        ([21], 1),
        ([22], 0),
        ([4], -1),
        (np.array([2, 9]), 1),
        ([], 0),
        (True, 0),
        ([2.0], 1),
        ([2.5], 1),
        ((2, 3), 0),
        (range(3), 0),
        (pd.Series([2, 3]), 0),
        (np.int64(4), 0),
        (None, 0),
    ],
)
def test_gene_lookup_matches_the_plain_way(spots, spot_ext):
    a = _spots_adata()
    got = fk.find_genes_in_genomic_spots(a, spots, spot_ext)
    want = ref.genes_in_spots(a, spots, spot_ext)
    assert list(got) == list(want)
    for k in want:
        assert got[k].tolist() == want[k].tolist()


def test_gene_lookup_keys_and_values():
    a = _spots_adata()
    got = fk.find_genes_in_genomic_spots(a, np.array([9, 10]), spot_ext=1)
    assert list(got) == [9, 10] and all(isinstance(k, np.integer) for k in got)
    assert sorted(got[9].tolist()) == ["G10a", "G10b", "G8a", "G8b", "G9a", "G9b"]
    order = {g: i for i, g in enumerate(a.var_names)}
    assert [order[g] for g in got[9]] == sorted(order[g] for g in got[9])  # .var order
    assert fk.find_genes_in_genomic_spots(a, [3])[3].size == 0
    with pytest.raises(KeyError):
        fk.find_genes_in_genomic_spots(ad.AnnData(var=a.var), [1])


def test_chromosome_lookup():
    a = _spots_adata()
    assert fk.find_chrm_of_genomic_spots(a, [7, 12, 3, 7]) == {7: "chr1", 12: "chr2", 3: None}
    assert fk.find_chrm_of_genomic_spots(a, (7,)) == {}
    a.var["chr"] = a.var["chr"].astype("category")  # unused labels of a category are not counted
    assert fk.find_chrm_of_genomic_spots(a, 3) == {3: None}
    assert fk.find_chrm_of_genomic_spots(a, 21) == {21: "chr2"}  # the exact spot, beyond the range


def test_band_labels():
    a = _spots_adata()
    g2c = {g: b for g, b in zip(a.var_names, a.var["cytogenetic_band"], strict=False) if b is not None}
    # spots 2..9: bands b0, b1, b2 in spot order
    label, genes, bands = fk.get_band_from_a_spot(np.arange(2, 10), a, g2c)
    assert label == "b0:b2" and bands.tolist() == ["b0", "b1", "b2"]
    assert fk.get_band_from_a_spot([9, 8, 7, 6, 5, 4], a, g2c)[0] == "b2:b1"  # order as supplied
    assert fk.get_band_from_a_spot([5, 6], a, g2c)[0] == "b1:b1"
    empty = [fk.get_band_from_a_spot(r, a, m) for r, m in (([], g2c), ([3], g2c), ([5, 6], {}), ([5], {"X": "b"}))]
    assert all(lab == "Unknown band" and g.size == 0 and b.size == 0 for lab, g, b in empty)
    label, genes, bands = fk.get_band_from_a_spot([6, 5, 6], a, None)
    assert label == "Unknown band" and bands.size == 0 and len(genes) == len(set(genes)) == 4
    partial = {g: b for g, b in g2c.items() if g.endswith("a")}
    label, genes, bands = fk.get_band_from_a_spot([4, 5, 6], a, partial)
    assert label == "b1:b1" and sorted(genes.tolist()) == ["G4a", "G5a", "G6a"]
    slst, glst, blst = fk.get_band_from_spot_list([[5, 6], [4, 5], [3]], a, g2c)
    assert slst == ["b1:b1", "b1:b1", "Unknown band"] and len(glst) == len(blst) == 3
    assert fk.get_band_from_spot_list([], a, g2c) == ([], [], [])


def test_band_labels_match_the_plain_way(adata):
    var = adata.var
    g2c = {g: b for g, b in zip(var.index, var["cytogenetic_band"], strict=False) if b == b}
    rng = np.random.default_rng(3)
    n = adata.obsm["X_cnv"].shape[1]
    regions = [np.arange(s, min(n, s + rng.integers(1, 12))) for s in rng.integers(0, n, size=25)]
    regions += [np.arange(20, 5, -1), [n - 1], []]
    got = fk.get_band_from_spot_list(regions, adata, g2c)
    for i, region in enumerate(regions):
        label, genes, bands = ref.band_of_spot(region, adata, g2c)
        assert got[0][i] == label
        assert got[1][i].tolist() == genes.tolist() and got[2][i].tolist() == bands.tolist()


# --- hotspots ----------------------------------------------------------------------------------


def _profile_adata():
    rng = np.random.default_rng(0)
    n_cells, n_spots = 60, 80
    X = rng.normal(0.0, 0.02, size=(n_cells, n_spots))
    group = np.array(["A", "B", "A"] * 20)
    X[group == "A", 20:30] += 0.5
    X[group == "B", 50:58] += 0.4
    X[np.abs(X) < 0.01] = 0.0
    var = pd.DataFrame({"spot_no": np.repeat(np.arange(n_spots), 2)}, index=["g%d" % i for i in range(2 * n_spots)])
    a = ad.AnnData(
        X=sp.csr_matrix((n_cells, 2 * n_spots), dtype=np.float32),
        var=var,
        obs=pd.DataFrame({"grp": group}, index=["c%d" % i for i in range(n_cells)]),
    )
    a.obsm["X_cnv"] = sp.csr_matrix(X.astype(np.float32))
    return a


def _plain_peaks(a, rows, width=5, std_scale=1, q=None, spot_ext=1):
    from scipy import signal

    df = pd.DataFrame(np.asarray(a.obsm["X_cnv"][rows].todense()))
    prof = df.mean() if q is None else df.quantile(q)
    peaks, _ = signal.find_peaks(prof, height=prof.std() * std_scale, width=width)
    return ref.genes_in_spots(a, peaks, spot_ext)


@pytest.mark.parametrize(
    "kw", [{}, {"q": 0.5}, {"q": 0.9, "spot_ext": 0}, {"std_scale": 0, "width": 2}, {"std_scale": 3}]
)
def test_hotspots_match_the_plain_way(kw):
    a = _profile_adata()
    got = fk.find_genomic_spots_of_cnv_peaks(a, **kw)
    want = _plain_peaks(a, np.arange(a.n_obs), **kw)
    assert list(got) == list(want) and all(got[k].tolist() == want[k].tolist() for k in want)
    grouped = fk.find_genomic_spots_of_cnv_peaks(a, "grp", **kw)
    assert list(grouped) == ["A", "B"]
    for g in grouped:
        want = _plain_peaks(a, np.flatnonzero(a.obs["grp"] == g), **kw)
        assert list(grouped[g]) == list(want)


def test_hotspots_find_the_planted_peaks():
    a = _profile_adata()
    grouped = fk.find_genomic_spots_of_cnv_peaks(a, "grp")
    assert all(20 <= p < 30 for p in grouped["A"]) and len(grouped["A"]) >= 1
    assert all(50 <= p < 58 for p in grouped["B"]) and len(grouped["B"]) >= 1
    p = next(iter(grouped["A"]))
    assert sorted(grouped["A"][p].tolist()) == sorted("g%d" % i for i in range(2 * (p - 1), 2 * (p + 2)))
    assert fk.find_genomic_spots_of_cnv_peaks(a, "missing") is None
    a.obsm["X_cnv"] = -abs(a.obsm["X_cnv"])  # all spots negative: nothing reaches the threshold
    assert fk.find_genomic_spots_of_cnv_peaks(a) == {}
