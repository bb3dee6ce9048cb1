"""Copy-number primitives: mixture spot statistics, the gain call, region breaking and genomic-spot lookups.

The lookups give the genes, chromosomes and cytogenetic bands of genomic spots.

A genomic spot is a column of ``.obsm["X_cnv"]``; each gene's spot is its
``.var["spot_no"]``.
"""

from __future__ import annotations

import numbers
import warnings
from typing import TYPE_CHECKING

import numpy as np
import pandas as pd
import scipy.sparse as sp
from scipy import signal

from lumora._chunks import is_out_of_core
from lumora._kernels import column_quantiles, group_stats

if TYPE_CHECKING:
    from collections.abc import Iterable, Mapping, Sequence

    from anndata import AnnData
    from sklearn.mixture import GaussianMixture

__all__ = [
    "get_mean_and_std_from_gmm",
    "get_mean_and_std_from_gmm_250318",
    "get_cnv_gain_dec",
    "break_regions",
    "find_genes_in_genomic_spots",
    "find_chrm_of_genomic_spots",
    "get_band_from_a_spot",
    "get_band_from_spot_list",
    "find_genomic_spots_of_cnv_peaks",
]


# --- mixture statistics and the gain call -------------------------------------------------------


def _top_component_variance(gmm, idx_t: np.ndarray) -> np.ndarray:
    cov = np.asarray(gmm.covariances_)
    spots = np.arange(idx_t.shape[0])
    kind = getattr(gmm, "covariance_type", "diag")
    # Only "diag" stores one variance per component and spot; the other types are
    # served by the diagonal entry of the top component's covariance at the spot.
    if kind == "spherical":
        return cov[idx_t]
    if kind == "full":
        return cov[idx_t, spots, spots]
    if kind == "tied":
        return np.diagonal(cov)[spots]
    return cov[idx_t, spots]


def get_mean_and_std_from_gmm(gmm: GaussianMixture) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Per-spot statistics of the component with the largest mean at each spot.

    Parameters
    ----------
    gmm
        A fitted ``sklearn.mixture.GaussianMixture`` over the genomic spots.

    Returns
    -------
    (mt, st, wt)
        One value per spot: the largest component mean, the standard deviation
        and the mixture weight of that component (the lowest component index on
        a tie).
    """
    means = np.asarray(gmm.means_)
    mt = means.max(axis=0)
    idx_t = means.argmax(axis=0)
    st = np.sqrt(_top_component_variance(gmm, idx_t))
    wt = np.asarray(gmm.weights_)[idx_t]
    return mt, st, wt


def get_mean_and_std_from_gmm_250318(gmm: GaussianMixture) -> tuple[np.ndarray, np.ndarray]:
    """``get_mean_and_std_from_gmm`` without the weights: ``(mt, st)``.

    Parameters
    ----------
    gmm
        A fitted ``sklearn.mixture.GaussianMixture``.

    Returns
    -------
    (numpy.ndarray, numpy.ndarray)
        The largest component mean at each spot and that component's standard deviation.
    """
    mt, st, _ = get_mean_and_std_from_gmm(gmm)
    return mt, st


def get_cnv_gain_dec(
    mt: np.ndarray, st: np.ndarray, mn: np.ndarray, sn: np.ndarray, std_scale: float, t_gain_min: float
) -> np.ndarray:
    """Gain mask of a tumour mixture's spot statistics against a reference's.

    A spot is gained when ``(mt - mn) / (st + sn) >= std_scale`` and
    ``mt >= t_gain_min``.

    Parameters
    ----------
    mt, st
        Mean and standard deviation of the tumour mixture at every spot.
    mn, sn
        Mean and standard deviation of the reference at every spot.
    std_scale
        Least separation, in summed standard deviations.
    t_gain_min
        Least tumour mean of a gain.

    Returns
    -------
    numpy.ndarray
        Boolean mask of the gained spots.
    """
    with np.errstate(divide="ignore", invalid="ignore"):
        z = (mt - mn) / (st + sn)
        return (z >= std_scale) & (mt >= t_gain_min)


def _median_filtered(mask: np.ndarray, med_filter_len, chrom=None) -> np.ndarray:
    """The gain mask through the zero-padded median filter (off at a kernel of 1 or less).

    With ``chrom`` (one chromosome label per spot) each chromosome is filtered on
    its own, padded at its own ends: a gain at the end of one chromosome neither
    keeps nor fills spots at the start of the next.
    """
    if not med_filter_len > 1:
        return mask
    values = mask.astype(int)
    if chrom is None:
        return signal.medfilt(values, kernel_size=med_filter_len) != 0
    out = np.empty(values.shape[0], dtype=bool)
    with warnings.catch_warnings():
        # a chromosome of fewer spots than the kernel is zero-padded, as the whole genome's ends are
        warnings.filterwarnings("ignore", message="kernel_size exceeds volume extent", category=UserWarning)
        for a, b in _chromosome_spans(chrom):
            out[a:b] = signal.medfilt(values[a:b], kernel_size=med_filter_len) != 0
    return out


def _chromosome_spans(chrom):
    """(start, stop) of each stretch of consecutive spots of one chromosome label."""
    labels = np.asarray(chrom, dtype=object)
    if labels.shape[0] == 0:
        return []
    cuts = np.flatnonzero(labels[1:] != labels[:-1]) + 1
    starts = np.concatenate(([0], cuts))
    stops = np.concatenate((cuts, [labels.shape[0]]))
    return list(zip(starts.tolist(), stops.tolist(), strict=False))


# --- regions ------------------------------------------------------------------------------------


def break_regions(
    loci: Sequence[int] | np.ndarray, n_ext: int, lmax: int, chrom: Sequence[str] | np.ndarray | None = None
) -> list[np.ndarray]:
    """Cut spot indices into regions of consecutive spots, each widened by ``n_ext``.

    Every run of consecutive entries of ``loci`` (each one more than the one
    before) becomes one integer array, widened by up to ``n_ext`` spots on each
    side within ``0 .. lmax - 1``.  Regions are never merged, so neighbouring
    regions may share spots.  A repeated index or a step backwards starts a new
    run.  An empty ``loci`` raises ``IndexError``.

    ``chrom``, when given, holds one chromosome label per spot (``lmax`` of
    them); a run then also ends where the chromosome changes, and a region is
    widened only over spots of the chromosome of its own end, so no region
    runs across a chromosome's end: a gain at the end of one chromosome and
    one at the start of the next are two regions.

    Parameters
    ----------
    loci
        Spot indices, in order.
    n_ext
        Spots added on each side of a region.
    lmax
        Number of spots: regions stay within 0 .. lmax - 1.
    chrom
        Chromosome label of every spot, or None.

    Returns
    -------
    list of numpy.ndarray
        One integer array of spots per region, in order.
    """
    arr = np.asarray(loci)
    if arr.shape[0] == 0:
        raise IndexError("break_regions needs at least one spot")
    arr = arr.astype(np.int64, copy=False)
    step = arr[1:] != arr[:-1] + 1
    if chrom is not None:
        labels = np.asarray(chrom, dtype=object)
        inside = (arr >= 0) & (arr < labels.shape[0])
        here = labels[np.clip(arr, 0, max(labels.shape[0] - 1, 0))] if labels.shape[0] else arr.astype(object)
        # an entry outside the labelled spots has no chromosome to compare
        step |= inside[1:] & inside[:-1] & (here[1:] != here[:-1])
    breaks = np.flatnonzero(step) + 1
    starts = np.concatenate(([0], breaks))
    ends = np.concatenate((breaks, [arr.shape[0]])) - 1
    lst = []
    for a, b in zip(arr[starts].tolist(), arr[ends].tolist(), strict=False):
        # widening stops at the first spot outside 0 .. lmax - 1; an entry that is
        # already outside stays as it is
        lo = min(a, max(a - n_ext, 0)) if n_ext > 0 else a
        hi = max(b, min(b + n_ext, lmax - 1)) if n_ext > 0 else b
        if chrom is not None:
            lo, hi = _within_chromosome(chrom, a, b, lo, hi)
        lst.append(np.arange(lo, hi + 1, dtype=np.int64))
    return lst


def _within_chromosome(chrom, a, b, lo, hi):
    """``lo .. hi`` shrunk so the spots added before ``a`` and after ``b`` share their chromosome."""
    n = len(chrom)
    if 0 <= a < n:
        while lo < a and chrom[lo] != chrom[a]:
            lo += 1
    if 0 <= b < n:
        while hi > b and chrom[hi] != chrom[b]:
            hi -= 1
    return lo, hi


def _spot_chromosomes(var: pd.DataFrame, n_spots: int) -> np.ndarray:
    """One chromosome label per spot ``0 .. n_spots - 1``: the most frequent ``var["chr"]`` of its genes.

    A spot no gene lies in takes the label of the nearest spot before it that
    has one (the first such spots that of the first labelled spot), so it counts
    as part of the chromosome it sits in; without any label, every spot is "".
    """
    out = np.full(int(n_spots), None, dtype=object)
    if "chr" in var.columns and "spot_no" in var.columns:
        # a nullable integer column (genes without a window) reads as NaN there
        spot = pd.to_numeric(var["spot_no"], errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)
        chrom = var["chr"].astype(object).to_numpy()
        ok = np.isfinite(spot) & (spot == np.floor(spot)) & (spot >= 0) & (spot < n_spots) & pd.notna(chrom)
        if ok.any():
            table = pd.DataFrame({"spot": spot[ok].astype(np.int64), "chr": chrom[ok].astype(str)})
            mode = table.groupby("spot")["chr"].agg(lambda c: c.value_counts().index[0])
            out[mode.index.to_numpy()] = mode.to_numpy()
    filled = pd.Series(out).ffill().bfill()
    return filled.fillna("").to_numpy(dtype=object)


# --- gene and chromosome lookups ----------------------------------------------------------------


def _spot_list(spots) -> list:
    if isinstance(spots, int):  # booleans included, numpy integer scalars not
        return [spots]
    if isinstance(spots, (list, np.ndarray)):
        return list(spots)
    return []


class _SpotIndex:
    """The genes of each spot number, built once from ``.var["spot_no"]``.

    ``spot_no`` is compared with spot numbers by equality, so only whole-number
    entries can ever match; the others are left out of the index.
    """

    def __init__(self, var: pd.DataFrame, n_spots: int):
        self.var = var
        self.n_spots = int(n_spots)
        self._sorted = None

    def _build(self):
        values = self.var["spot_no"].to_numpy()
        if values.dtype == object:
            values = np.array([float(v) if isinstance(v, numbers.Real) else np.nan for v in values])
        with np.errstate(invalid="ignore"):
            values = values.astype(np.float64)
            whole = np.isfinite(values) & (values == np.floor(values))
        rows = np.flatnonzero(whole)
        order = np.argsort(values[rows], kind="stable")
        self._sorted = (values[rows][order], rows[order], self.var.index.to_numpy())

    def rows_between(self, lo, hi) -> np.ndarray:
        """``.var`` rows whose spot lies in ``lo .. hi`` (whole numbers), in ``.var`` order."""
        if self._sorted is None:
            self._build()
        spot, rows, _ = self._sorted
        a = np.searchsorted(spot, lo, side="left")
        b = np.searchsorted(spot, hi, side="right")
        return np.sort(rows[a:b])

    def window(self, s, spot_ext):
        """The spot window of ``s`` clipped to ``0 .. n - 1``, as (first, last), or None when empty."""
        offsets = range(-spot_ext, spot_ext + 1)  # the half-width must be a whole number
        if not offsets or s != np.floor(s):
            return None  # a negative half-width, or a window no whole spot number lies in
        lo, hi = max(s - spot_ext, 0), min(s + spot_ext, self.n_spots - 1)
        return (lo, hi) if lo <= hi else None

    def genes(self, s, spot_ext) -> np.ndarray:
        win = self.window(s, spot_ext)
        if win is None:
            return self.var.index.to_numpy()[:0]
        rows = self.rows_between(*win)
        return self._sorted[2][rows]


def _spot_index(adata_s) -> _SpotIndex:
    n_spots = adata_s.obsm["X_cnv"].shape[1]
    return _SpotIndex(adata_s.var, n_spots)


def _genes_of_spots(index: _SpotIndex, spot_lst, spot_ext) -> dict:
    genes = {}
    for s in spot_lst:
        if s not in genes:
            genes[s] = index.genes(s, spot_ext)
    return genes


def find_genes_in_genomic_spots(
    adata_s: AnnData, spots: int | list[int] | np.ndarray | None, spot_ext: int = 0
) -> dict[int, np.ndarray]:
    """Genes lying within ``spot_ext`` spots of each requested genomic spot.

    Parameters
    ----------
    adata_s
        The dataset (reads ``.var["spot_no"]``, the ``.var`` index and the width
        of ``.obsm["X_cnv"]``).
    spots
        One built-in integer, a list or a numpy array of spot indices; any other
        kind (tuple, range, Series, numpy integer scalar, None) counts as no spots.
    spot_ext
        Half-width of the window; the window is clipped to ``0 .. n - 1``.

    Returns
    -------
    dict
        spot -> array of gene symbols in ``.var`` order, one entry per distinct
        spot in the order requested.
    """
    spot_lst = _spot_list(spots)
    n_spots = adata_s.obsm["X_cnv"].shape[1]
    if not spot_lst:
        return {}
    return _genes_of_spots(_SpotIndex(adata_s.var, n_spots), spot_lst, spot_ext)


def find_chrm_of_genomic_spots(adata_s: AnnData, spots: Iterable[int]) -> dict[int, str | None]:
    """The chromosome holding most of the genes of each requested spot.

    Returns a map spot -> the most frequent ``.var["chr"]`` label among the genes
    of exactly that spot; None for a spot that no gene with a chromosome carries.

    Parameters
    ----------
    adata_s
        A dataset whose ``.var`` has ``spot_no`` and ``chr``.
    spots
        The spots to look up.

    Returns
    -------
    dict
        Spot -> chromosome label, or None where no gene of the spot has one.
    """
    spot_lst = _spot_list(spots)
    if not spot_lst:
        return {}
    chrom = adata_s.var["chr"]
    # the exact spot, no window: the spot range plays no part here
    index = _SpotIndex(adata_s.var, np.iinfo(np.int64).max)
    out = {}
    for s in spot_lst:
        if s in out:
            continue
        rows = index.rows_between(s, s) if s == np.floor(s) else []
        counts = chrom.iloc[rows].value_counts()
        counts = counts[counts > 0]  # a categorical column lists its unused labels too
        out[s] = counts.index[0] if len(counts) else None
    return out


# --- cytogenetic band labels --------------------------------------------------------------------


def _band_of_region(spot, index: _SpotIndex, g2cgloc, keys):
    genes = _genes_of_spots(index, list(spot), 0)
    if keys is None:
        counting = [g for arr in genes.values() for g in arr]
    else:
        counting = [g for arr in genes.values() for g in arr if g in keys]
    genes_lst = list(dict.fromkeys(counting))
    if not counting or g2cgloc is None:
        return "Unknown band", np.array(genes_lst), np.array([])
    label = str(g2cgloc[counting[0]]) + ":" + str(g2cgloc[counting[-1]])
    band_lst = list(dict.fromkeys(g2cgloc[g] for g in genes_lst))
    return label, np.array(genes_lst), np.array(band_lst)


def _key_set(g2cgloc):
    return None if g2cgloc is None else set(g2cgloc.keys())


def get_band_from_a_spot(
    spot: Sequence[int], adata: AnnData, g2cgloc: Mapping[str, str] | None
) -> tuple[str, list[str], list[str]]:
    """Band label, genes and bands of one region.

    Parameters
    ----------
    spot
        The region: a sequence of spot numbers, in the order given.
    adata
        The dataset (read through ``find_genes_in_genomic_spots``).
    g2cgloc
        Map gene -> cytogenetic band, or None (every gene counts, no label).

    Returns
    -------
    (label, genes, bands)
        label: "<band of the first counting gene>:<band of the last>", or
        "Unknown band"; genes: the distinct counting genes in spot order;
        bands: their distinct bands in order of first appearance.
    """
    return _band_of_region(spot, _spot_index(adata), g2cgloc, _key_set(g2cgloc))


def get_band_from_spot_list(
    spot_llst: Sequence[Sequence[int]], adata: AnnData, g2cgloc: Mapping[str, str] | None
) -> tuple[list[str], list[list[str]], list[list[str]]]:
    """``get_band_from_a_spot`` for each region: three parallel lists (labels, genes, bands).

    Parameters
    ----------
    spot_llst
        Regions, each a sequence of spots.
    adata
        The dataset whose genes are looked up.
    g2cgloc
        Map gene -> cytogenetic band, or None (every gene counts, no label).

    Returns
    -------
    (list, list, list)
        Region labels, genes and bands, one entry per region.
    """
    index = _spot_index(adata)
    return _bands_of_regions(spot_llst, index, g2cgloc)


def _bands_of_regions(spot_llst, index: _SpotIndex, g2cgloc):
    keys = _key_set(g2cgloc)
    slst, glst, blst = [], [], []
    for region in spot_llst:
        label, genes, bands = _band_of_region(region, index, g2cgloc, keys)
        slst.append(label)
        glst.append(genes)
        blst.append(bands)
    return slst, glst, blst


# --- peak hotspots ------------------------------------------------------------------------------


def _column_sums(X, rows) -> np.ndarray:
    if is_out_of_core(X):
        codes = np.full(X.shape[0], -1, dtype=np.int64)
        codes[rows] = 0
        return group_stats(X, codes, 1).sums[0]
    weights = np.zeros(X.shape[0])
    weights[rows] = 1.0
    # a product with a 0/1 row weight sums the selected rows without copying them
    return np.asarray(X.T @ weights, dtype=np.float64).ravel()


def _spot_profile(X, rows, q) -> pd.Series:
    """Mean (or q-quantile) of each spot over the rows, the sparse zeros counted as values."""
    if q is None:
        profile = _column_sums(X, rows) / len(rows)
    else:
        profile = column_quantiles(X, q, rows=rows)
    return pd.Series(profile)


def _peak_genes(X, rows, width, std_scale, q, spot_ext, index: _SpotIndex) -> dict:
    if len(rows) == 0:
        return {}
    mean_cnv = _spot_profile(X, rows, q)
    std = mean_cnv.std() * std_scale
    peaks, _ = signal.find_peaks(mean_cnv.to_numpy(), height=std, width=width)
    return _genes_of_spots(index, list(peaks), spot_ext)


def find_genomic_spots_of_cnv_peaks(
    adata_s: AnnData,
    group_col: str | None = None,
    width: int = 5,
    std_scale: float = 1,
    q: float | None = None,
    spot_ext: int = 1,
) -> dict[int, np.ndarray] | dict[str, dict[int, np.ndarray]] | None:
    """Hotspots of copy-number gain: peaks of the per-spot profile and the genes around them.

    Parameters
    ----------
    adata_s
        The dataset (reads ``.obsm["X_cnv"]`` and, through the gene lookup, ``.var``).
    group_col
        None: one profile over all cells.  The name of an ``.obs`` column: one
        profile per group, groups in order of first appearance.  Anything else:
        the result is None.
    width
        Least peak width in spots (``scipy.signal.find_peaks``).
    std_scale
        The least peak height is ``std_scale`` times the standard deviation of
        the profile over the spots.
    q
        None: the mean profile; a fraction: the per-spot q-quantile profile.
    spot_ext
        Half-width of the gene window around each peak.

    Returns
    -------
    dict or None
        Ungrouped: peak spot -> gene array; grouped: group -> such a map.
    """
    if group_col is None:
        X = _as_matrix(adata_s.obsm["X_cnv"])
        index = _SpotIndex(adata_s.var, X.shape[1])
        return _peak_genes(X, np.arange(X.shape[0]), width, std_scale, q, spot_ext, index)
    if group_col not in list(adata_s.obs.columns):
        return None
    X = _as_matrix(adata_s.obsm["X_cnv"])
    index = _SpotIndex(adata_s.var, X.shape[1])
    labels = adata_s.obs[group_col]
    genes_in_gspots = {}
    for g in labels.unique():
        rows = np.flatnonzero((labels == g).to_numpy())
        genes_in_gspots[g] = _peak_genes(X, rows, width, std_scale, q, spot_ext, index)
    return genes_in_gspots


def _as_matrix(X):
    """The copy-number matrix as CSR or a plain 2-D array; one not in memory stays where it is."""
    if is_out_of_core(X):
        return X
    if sp.issparse(X):
        return X if X.format == "csr" else X.tocsr()
    return np.asarray(X)
