"""Copy-number gain regions: the recurrent region search, per-sample region scores and the detection entry.

The detection entry balances the cells before both.

Tumour cells are the cells whose ``celltype_for_cci`` is "Aneuploid <type>", reference
cells those labelled "Diploid <type>" or the bare "<type>", where <type> is the
tumour-origin cell type (the most frequent ``celltype_major`` among the cells whose
``tumor_origin_ind`` is true, the runner-up when that is "unassigned").
"""

from __future__ import annotations

from types import SimpleNamespace
from typing import TYPE_CHECKING

import numpy as np
import pandas as pd
import scipy.sparse as sp
from sklearn import mixture

from lumora._chunks import is_out_of_core, take_rows
from lumora._draws import RANDOM_STATE, draw_positions, generator
from lumora._lines import print_warning

from .cnv_spots import (
    _bands_of_regions,
    _median_filtered,
    _spot_chromosomes,
    _SpotIndex,
    break_regions,
    get_cnv_gain_dec,
    get_mean_and_std_from_gmm,
)

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence
    from typing import Any

    from anndata import AnnData

__all__ = ["find_signif_CNV_gain_regions_", "check_cnv_hit", "find_signif_CNV_gain_regions", "not_scored_line"]

_DENSE_BLOCK_ROWS = 2048

#: Default of ``find_signif_CNV_gain_regions(..., N_rows_max=...)``: the most cells of one
#: kind (tumour, reference, other) per group and sample the detection works on.  A
#: thousand cells pin a sample's mixture down well; beyond them the memory grew with the
#: dataset and the regions found stayed the same.
N_ROWS_MAX = 1000


#: Cells handled at a time where the detection reads an ``.obs`` column over the kept cells:
#: the temporaries of each step then stay a few hundred kilobytes whatever the dataset's size.
_OBS_CHUNK = 1 << 16


def _chunks(n: int):
    return ((a, min(n, a + _OBS_CHUNK)) for a in range(0, n, _OBS_CHUNK))


def _position_dtype(n: int):
    """The narrowest integer type that holds the positions of ``n`` cells."""
    return np.int32 if n <= np.iinfo(np.int32).max else np.int64


def _tumour_origin(obs: pd.DataFrame, pos: np.ndarray | None = None):
    """The tumour-origin cell type among the cells at ``pos`` (None: every cell), or None when no cell names one.

    Only the cell types of the tumour-origin cells are gathered: a table of every cell's
    two columns would cost tens of bytes a cell at a million cells.
    """
    flag = obs["tumor_origin_ind"].array
    n = obs.shape[0] if pos is None else pos.shape[0]
    parts = []
    for a, b in _chunks(n):
        at = np.arange(a, b) if pos is None else pos[a:b]
        f = (pd.Series(flag[at], copy=False) == True).to_numpy()  # noqa: E712
        parts.append(at[f].astype(_position_dtype(obs.shape[0]), copy=False))
    where = np.concatenate(parts) if parts else np.zeros(0, dtype=np.int64)
    del parts
    counts = pd.Series(obs["celltype_major"].array[where], copy=False).value_counts()
    labels = list(counts.index[counts.to_numpy() > 0])  # a categorical column lists unused types too
    if labels and labels[0] == "unassigned":
        labels = labels[1:]
    return labels[0] if labels else None


def _take_rows(matrix, rows: np.ndarray) -> np.ndarray:
    """The given rows of the copy-number matrix as one dense array, read block by block.

    The only place the detection reads the matrix: nothing but these rows is ever copied.
    """
    if is_out_of_core(matrix):
        part = take_rows(matrix, rows)
        return part.toarray() if sp.issparse(part) else np.asarray(part)
    out = np.empty((rows.shape[0], matrix.shape[1]), dtype=matrix.dtype)
    for a in range(0, rows.shape[0], _DENSE_BLOCK_ROWS):
        part = matrix[rows[a : a + _DENSE_BLOCK_ROWS]]
        out[a : a + _DENSE_BLOCK_ROWS] = part.toarray() if sp.issparse(part) else np.asarray(part)
    return out


def _cnv_source(adata):
    """The copy-number matrix the dataset's rows live in, and their positions in it (None: row i is row i).

    A view of a larger dataset (as the heatmap hands its shown cells over) would copy
    every one of its rows on reading ``.obsm``; its parent's matrix is read instead,
    at the view's positions, so that only the rows the detection draws are copied.
    """
    ref = getattr(adata, "_adata_ref", None) if getattr(adata, "is_view", False) else None
    oidx = getattr(adata, "_oidx", None)
    if ref is not None and oidx is not None and "X_cnv" in ref.obsm:
        rows = np.arange(ref.n_obs, dtype=np.int64)[oidx]
        if rows.shape[0] == adata.n_obs:
            return ref.obsm["X_cnv"], rows
    return adata.obsm["X_cnv"], None


class _CnvCells:
    """The cells one detection works on.

    Holds their annotations, the copy-number rows of the tumour cells made dense
    once (in cell order, so the rows of one sample are usually one contiguous
    slice) and the mixtures fitted so far, so the search and the scoring share
    both.  The reference rows are made dense only for their fit and dropped after
    it, so they and the tumour rows never take memory at the same time.
    """

    def __init__(self, obs: pd.DataFrame, X, var: pd.DataFrame, rows=None, target=False):
        if sp.issparse(X):
            X = X if X.format == "csr" else X.tocsr()
        elif not is_out_of_core(X):  # a matrix not in memory is read for the drawn rows only
            X = np.asarray(X)
        self.obs, self.var, self._X = obs, var, X
        self._rows = None if rows is None else np.asarray(rows, dtype=np.int64)
        self.n_spots = X.shape[1]
        # ``target`` False: found from ``obs``; a caller that has drawn the cells passes the
        # type it found before the draw, which may have thinned the tumour-origin cells.
        self.target = _tumour_origin(obs) if target is False else target
        n = obs.shape[0]
        if self.target is None:
            self.tumour = self.reference = np.zeros(n, dtype=bool)
        else:
            label = obs["celltype_for_cci"]
            self.tumour = (label == "Aneuploid %s" % self.target).to_numpy()
            self.reference = ((label == "Diploid %s" % self.target) | (label == self.target)).to_numpy()
        self._tumour_dense = None
        self._tumour_where = None
        self._fits = {}

    @classmethod
    def of(cls, adata):
        X, rows = _cnv_source(adata)
        return cls(adata.obs, X, adata.var, rows=rows)

    def _dense(self, cells: np.ndarray) -> np.ndarray:
        rows = _take_rows(self._X, cells if self._rows is None else self._rows[cells])
        # The mixture fit fails on NaN or infinity with a message that names neither the matrix nor the cells.
        bad = ~np.isfinite(rows).all(axis=1)
        if bad.any():
            raise ValueError(
                "X_cnv holds non-finite values (NaN or infinity) in %i of the cells used; replace or drop them "
                "before detecting gain regions" % int(bad.sum())
            )
        return rows

    def tumour_rows(self, mask: np.ndarray) -> np.ndarray:
        """Dense rows of the masked tumour cells, in cell order."""
        if self._tumour_dense is None:
            pos = np.flatnonzero(self.tumour)
            self._tumour_dense = self._dense(pos)
            self._tumour_where = np.full(self.obs.shape[0], -1, dtype=np.int64)
            self._tumour_where[pos] = np.arange(pos.shape[0])
        idx = self._tumour_where[np.flatnonzero(mask)]
        if idx.size and idx[-1] - idx[0] + 1 == idx.size:
            return self._tumour_dense[idx[0] : idx[-1] + 1]  # positions ascend, so these are the same rows
        return self._tumour_dense[idx]

    def _fit(self, key, rows, n_components, cov_type, reg_covar):
        full_key = (key, int(n_components), cov_type, reg_covar)
        gmm = self._fits.get(full_key)
        if gmm is None:
            gmm = mixture.GaussianMixture(
                n_components=int(n_components), covariance_type=cov_type, random_state=0, reg_covar=reg_covar
            )
            gmm.fit(rows())
            self._fits[full_key] = gmm
        return gmm

    def fit_reference(self, n_components, cov_type, reg_covar):
        """The mixture of the reference cells, fitted once per setting."""
        return self._fit(
            "reference", lambda: self._dense(np.flatnonzero(self.reference)), n_components, cov_type, reg_covar
        )

    def fit_tumour(self, key, mask, n_components, cov_type, reg_covar):
        """The mixture of the masked tumour cells, fitted once per key and setting."""
        return self._fit(key, lambda: self.tumour_rows(mask), n_components, cov_type, reg_covar)

    def samples(self, sample_col):
        """Distinct samples in order of first appearance, with each one's tumour-cell mask."""
        col = self.obs[sample_col]
        slst = col.unique()
        return slst, [(self.tumour & (col == s).to_numpy()) for s in slst]

    def sample_gain(
        self, s, mask, mn, sn, n_components, cov_type, reg_covar, std_scale, t_gain_min, med_filter_len, chrom=None
    ):
        """Gain score per spot and the median-filtered gain call of one sample against the reference.

        The call is filtered chromosome by chromosome when ``chrom`` labels the spots.
        """
        gmm = self.fit_tumour(("sample", s), mask, n_components, cov_type, reg_covar)
        mta, sta, _ = get_mean_and_std_from_gmm(_without_small_components(gmm))
        with np.errstate(divide="ignore", invalid="ignore"):
            z = (mta - mn) / (sta + sn)
        b = get_cnv_gain_dec(mta, sta, mn, sn, std_scale, t_gain_min)
        return z, _median_filtered(b, med_filter_len, chrom)


#: The least share of a sample's tumour cells a mixture component must hold to call that sample's gains.
MIN_COMPONENT_SHARE = 0.1


def _without_small_components(gmm):
    """The sample mixture's components that hold at least ``MIN_COMPONENT_SHARE`` of its cells.

    A component fitted to a cell or two has the regularisation floor for its
    variance and one cell's noise for its mean, so it "gains" wherever that
    noise runs high: gains of a sample come from the components that hold a
    share of its cells (all of them when none or every one does).
    """
    weights = np.asarray(gmm.weights_)
    keep = weights >= MIN_COMPONENT_SHARE
    if keep.all() or not keep.any() or getattr(gmm, "covariance_type", "diag") == "tied":
        return gmm
    return SimpleNamespace(
        means_=np.asarray(gmm.means_)[keep],
        covariances_=np.asarray(gmm.covariances_)[keep],
        weights_=weights[keep],
        covariance_type=getattr(gmm, "covariance_type", "diag"),
    )


def _tested(mask: np.ndarray, n_cells_min, n_components) -> bool:
    # A sample with fewer tumour cells than mixture components cannot be fitted: it
    # is left untested like a sample below the cell minimum.
    n = int(mask.sum())
    return n >= n_cells_min and n >= int(n_components)


def _fraction_threshold(obs, sample_col, cond_col, n_cells_min, n_samples_min):
    """A fractional sample minimum as a share of the smallest condition's sample count, at least 2."""
    b1 = (obs["ploidy_dec"] == "Aneuploid").to_numpy()
    pcnt = obs.loc[b1, sample_col].value_counts()
    ilst = pcnt.index[pcnt.to_numpy() >= n_cells_min]
    in_ilst = obs[sample_col].isin(ilst).to_numpy()
    cond_lst = obs.loc[b1 & in_ilst, cond_col].unique()
    ns_mins = [len(obs.loc[(obs[cond_col] == c).to_numpy(), sample_col].unique()) for c in cond_lst]
    if not ns_mins:
        return 2  # no sample with enough aneuploid cells to count conditions by: the floor
    v = min(ns_mins) * n_samples_min
    return v if v > 2 else 2


def _unique_labels(labels):
    """Later duplicates of a label become "<label> (2)", "<label> (3)", ... so no region is lost."""
    seen, out = set(), []
    for label in labels:
        new, k = label, 1
        while new in seen:
            k += 1
            new = "%s (%i)" % (label, k)
        seen.add(new)
        out.append(new)
    return out


def _search(
    cells: _CnvCells,
    gmm_ncomp_t,
    gmm_ncomp_n,
    gmm_ncomp_t_per_sample,
    cov_type,
    reg_covar,
    std_scale,
    t_gain_min,
    sample_col,
    cond_col,
    n_cells_min,
    n_samples_min,
    n_ext,
    med_filter_len,
    N_spots_min,
    prn,
):
    obs = cells.obs
    if sample_col is None or sample_col not in list(obs.columns):
        raise KeyError("sample column %r is not a column of .obs" % (sample_col,))
    if n_samples_min < 1:
        n_samples_min = _fraction_threshold(obs, sample_col, cond_col, n_cells_min, n_samples_min)

    n_t, n_n = int(cells.tumour.sum()), int(cells.reference.sum())
    # No tumour-origin type, or too few tumour or reference cells to fit: no regions.
    if cells.target is None or n_t == 0 or n_n == 0 or n_t < int(gmm_ncomp_t) or n_n < int(gmm_ncomp_n):
        return None
    # the two fits are independent; the reference goes first so its dense rows are gone
    # before the tumour rows are made dense
    gmm_normal = cells.fit_reference(gmm_ncomp_n, cov_type, reg_covar)
    gmm_tumor = cells.fit_tumour("tumour", cells.tumour, gmm_ncomp_t, cov_type, reg_covar)
    mn, sn, _ = get_mean_and_std_from_gmm(gmm_normal)
    n = cells.n_spots
    chrom = _spot_chromosomes(cells.var, n)  # runs, filters and widening stay within their chromosome

    slst, masks = cells.samples(sample_col)
    z_rows = np.zeros((len(slst), n))
    gained = np.zeros(n, dtype=np.int64)  # tested samples whose filtered call gains each spot
    for i, (s, mask) in enumerate(zip(slst, masks, strict=False)):
        if not _tested(mask, n_cells_min, gmm_ncomp_t_per_sample):
            continue
        z, b = cells.sample_gain(
            s, mask, mn, sn, gmm_ncomp_t_per_sample, cov_type, reg_covar, std_scale, t_gain_min, med_filter_len, chrom
        )
        z_rows[i] = z * b
        gained += b
    df_z = pd.DataFrame(z_rows, index=list(slst), columns=range(n))
    support = (z_rows > 0).sum(axis=0)

    n_samples_min_org = n_samples_min
    nM = 10
    llst = []
    spot_lst = np.array([], dtype=np.int64)
    for i in range(nM):
        n_samples_min = n_samples_min_org * (nM - i) / nM
        spot_lst = np.flatnonzero(support >= n_samples_min)
        if spot_lst.size:
            bx = np.zeros(n, dtype=bool)
            bx[spot_lst] = True
            spot_lst = np.flatnonzero(_median_filtered(bx, med_filter_len, chrom))
            if spot_lst.size:
                llst = break_regions(spot_lst, n_ext=n_ext, lmax=n, chrom=chrom)
        if len(llst) >= N_spots_min:
            break
        n_samples_min = n_samples_min if n_samples_min > 2 else 2
    # Ended whatever ``prn`` says: an unended line runs into the next message printed.
    print("INFO: n_samples_min: %i -> %i " % (n_samples_min_org, n_samples_min))

    band = cells.var["cytogenetic_band"]
    known = band.notna().to_numpy()
    g2cgloc = dict(zip(cells.var.index[known], band[known], strict=False))
    bname_lst, genes_llst, band_llst = _bands_of_regions(llst, _SpotIndex(cells.var, n), g2cgloc)
    labels = _unique_labels(bname_lst)

    selected = np.zeros(n, dtype=bool)
    selected[spot_lst] = True
    sample_count = {}
    for label, region in zip(labels, llst, strict=False):
        inside = region[selected[region]]
        cnt = gained[inside].sum() / len(region)
        sample_count[label] = round(float(cnt) * 100) / 100  # ties to even, as round() does

    return {
        "genes": dict(zip(labels, genes_llst, strict=False)),
        "bands": dict(zip(labels, band_llst, strict=False)),
        "spots": dict(zip(labels, llst, strict=False)),
        "gmm (Aneuploid)": gmm_tumor,
        "gmm (Diploid)": gmm_normal,
        "N_cells_used": {"Aneuploid": n_t, "Diploid": n_n},
        "dfZ": df_z,
        "sample_count": sample_count,
    }


def find_signif_CNV_gain_regions_(
    adata: AnnData,
    gmm_ncomp_t: int = 4,
    gmm_ncomp_n: int = 2,
    gmm_ncomp_t_per_sample: int = 2,
    cov_type: str = "diag",
    reg_covar: float = 0.001,
    std_scale: float = 1,
    t_gain_min: float = 0.05,
    sample_col: str = "sample",
    cond_col: str = "condition",
    n_cells_min: int = 50,
    n_samples_min: float = 2,
    n_ext: int = 2,
    med_filter_len: int = 5,
    N_spots_min: int = 10,
    prn: bool = True,
) -> dict[str, Any] | None:
    """Copy-number gain regions that recur across the samples of a dataset.

    Fits a Gaussian mixture to the tumour cells and one to the reference cells,
    calls the spots each tested sample (at least ``n_cells_min`` tumour cells)
    gains against the reference, and lowers the required number of supporting
    samples from ``n_samples_min`` in ten steps until at least ``N_spots_min``
    regions appear.  Regions are named by their cytogenetic bands.

    Prints the line "INFO: n_samples_min: <start> -> <final> ".

    Parameters
    ----------
    adata : anndata.AnnData
        The dataset: copy-number rows in ``.obsm["X_cnv"]``, spot annotations
        (``cytogenetic_band``) in ``.var``, and the ``.obs`` columns
        ``celltype_for_cci``, ``celltype_major``, ``tumor_origin_ind``,
        ``sample_col`` (and ``ploidy_dec`` and ``cond_col`` when
        ``n_samples_min`` is below 1).
    gmm_ncomp_t, gmm_ncomp_n : int
        Components of the mixture of all tumour cells and of the reference
        cells' mixture.
        Defaults: ``gmm_ncomp_t=4``, ``gmm_ncomp_n=2``.
    gmm_ncomp_t_per_sample : int, default 2
        Components of each sample's tumour mixture; a sample with fewer tumour
        cells is not tested.
    cov_type : str, default 'diag'
        Covariance type of the mixtures (as ``sklearn.mixture.GaussianMixture``
        takes it).
    reg_covar : float, default 0.001
        Regularisation added to the mixtures' covariances.
    std_scale : float, default 1
        Least separation of a gain from the reference, in summed standard
        deviations of the top components.
    t_gain_min : float, default 0.05
        Least tumour mean of a gained spot.
    sample_col : str, default 'sample'
        ``.obs`` column of each cell's sample.
    cond_col : str, default 'condition'
        ``.obs`` column of each cell's condition, read only for a fractional
        ``n_samples_min``.
    n_cells_min : int, default 50
        A sample is tested when it has at least this many tumour cells.
    n_samples_min : float, default 2
        Supporting samples a gained spot needs at first; below 1, that share
        of the smallest condition's number of samples (at least 2).
    n_ext : int, default 2
        Spots by which each region is widened on either side, within its
        chromosome.
    med_filter_len : int, default 5
        Kernel of the median filter of the gain calls (1 or less: none).
    N_spots_min : int, default 10
        Regions wanted: the sample minimum is lowered until this many appear
        or the ten steps are spent.
    prn : bool, default True
        Not read: the INFO line is printed either way.

    Returns
    -------
    dict or None
        The gain-region result: "genes", "bands", "spots" (band label -> region
        spots), "gmm (Aneuploid)", "gmm (Diploid)", "N_cells_used", "dfZ" and
        "sample_count".  None when there is no tumour-origin cell type, or too
        few tumour or reference cells to fit their mixtures.

    Raises
    ------
    KeyError
        When ``sample_col`` (or another column the search reads) is not an
        ``.obs`` column, or the dataset has no ``.obsm["X_cnv"]``.
    ValueError
        When the copy-number rows of the cells used hold NaN or infinity.
    """
    return _search(
        _CnvCells.of(adata),
        gmm_ncomp_t,
        gmm_ncomp_n,
        gmm_ncomp_t_per_sample,
        cov_type,
        reg_covar,
        std_scale,
        t_gain_min,
        sample_col,
        cond_col,
        n_cells_min,
        n_samples_min,
        n_ext,
        med_filter_len,
        N_spots_min,
        prn,
    )


def _score(
    cells: _CnvCells,
    cnv_spot_lst,
    gmm_ncomp_t,
    gmm_ncomp_n,
    sample_col,
    cov_type,
    reg_covar,
    std_scale,
    t_gain_min,
    n_cells_min,
    n_ext,
    med_filter_len,
) -> pd.DataFrame:
    if cells.target is None:
        raise ValueError("no tumour-origin cell type: no cell with tumor_origin_ind true names a celltype_major")
    n_n = int(cells.reference.sum())
    if n_n < max(1, int(gmm_ncomp_n)):
        raise ValueError(
            "%i reference cells of %r, too few for a %i-component mixture" % (n_n, cells.target, int(gmm_ncomp_n))
        )
    list_form = isinstance(cnv_spot_lst, list)
    regions = list(cnv_spot_lst) if list_form else list(cnv_spot_lst.values())
    columns = list(range(len(regions))) if list_form else list(cnv_spot_lst.keys())
    region_arrays = [np.asarray(w) for w in regions]
    n = cells.n_spots
    chrom = _spot_chromosomes(cells.var, n)

    gmm_normal = cells.fit_reference(gmm_ncomp_n, cov_type, reg_covar)
    mn, sn, _ = get_mean_and_std_from_gmm(gmm_normal)
    slst, masks = cells.samples(sample_col)
    # Rows gathered first and framed once: a row set into a frame of integers would have pandas
    # upcast the columns it holds a fraction in (an error in pandas 4).
    scored: dict = {}
    tested = []
    for s, mask in zip(slst, masks, strict=False):
        if not _tested(mask, n_cells_min, gmm_ncomp_t):
            continue
        tested.append(s)
        if not regions:
            continue
        z, b = cells.sample_gain(
            s, mask, mn, sn, gmm_ncomp_t, cov_type, reg_covar, std_scale, t_gain_min, med_filter_len, chrom
        )
        if not b.any():
            scored[s] = [0] * len(regions)
            continue
        covered = np.zeros(n, dtype=bool)
        for stretch in break_regions(np.flatnonzero(b), n_ext=n_ext, lmax=n, chrom=chrom):
            covered[stretch] = True
        row = []
        for w in region_arrays:
            # the spots the region shares with the gained stretches (spots are whole numbers in 0 .. n-1)
            inside = w[(w >= 0) & (w < n) & (w == np.floor(w))] if w.size else w
            zs = 0
            if inside.size and covered[inside.astype(np.int64)].any():
                zst = np.mean(z[w])
                if zst > zs:
                    zs = zst
            row.append(zs)
        scored[s] = row
    if scored:
        # one number type for the whole table, as setting whole rows made it: fractions once any row has one
        df = pd.DataFrame(np.asarray(list(scored.values())), index=pd.Index(list(scored)), columns=columns)
    else:
        df = pd.DataFrame(columns=columns, dtype=int)
    if not regions:
        # a table without region columns still lists the tested samples
        df = pd.DataFrame(index=pd.Index(tested, dtype=object), columns=pd.Index([], dtype=object))
    if list_form:
        df.columns = ["%i-%i" % (w[0], w[-1]) for w in regions]
    return df


def check_cnv_hit(
    cnv_spot_lst: list[Sequence[int]] | Mapping[str, Sequence[int]],
    adata: AnnData,
    gmm_ncomp_t: int = 4,
    gmm_ncomp_n: int = 2,
    sample_col: str = "sample",
    cov_type: str = "diag",
    reg_covar: float = 0.001,
    std_scale: float = 1,
    t_gain_min: float = 0.05,
    n_cells_min: int = 50,
    n_ext: int = 1,
    med_filter_len: int = 5,
) -> pd.DataFrame:
    """Gain score of each region in each sample with enough tumour cells.

    Parameters
    ----------
    cnv_spot_lst
        The regions: a list of spot sequences (columns labelled "<first>-<last>"),
        or a map label -> spot sequence (columns labelled by the keys).
    adata
        The dataset.
    gmm_ncomp_t, gmm_ncomp_n
        Components of each sample's tumour mixture and of the reference mixture.
    sample_col
        ``.obs`` column of each cell's sample.
    cov_type, reg_covar
        Covariance type and regularisation of the mixtures.
    std_scale, t_gain_min
        The gain call's score threshold and least tumour mean.
    n_cells_min
        A sample is scored when it has at least this many tumour cells.
    n_ext
        Widening of the sample's gained stretches.
    med_filter_len
        Median-filter kernel of the gain call (1 or less: no filter).

    Returns
    -------
    pandas.DataFrame
        One row per scored sample (order of first appearance), one column per
        region: the mean gain score over the region when it meets a gained
        stretch of the sample and that mean is positive, else 0.
    """
    return _score(
        _CnvCells.of(adata),
        cnv_spot_lst,
        gmm_ncomp_t,
        gmm_ncomp_n,
        sample_col,
        cov_type,
        reg_covar,
        std_scale,
        t_gain_min,
        n_cells_min,
        n_ext,
        med_filter_len,
    )


def _value_counts(labels: pd.Series) -> pd.Series:
    """``labels.value_counts()``; for a categorical column counted a slice of codes at a time.

    pandas counts a categorical column from a copy of its codes as 64-bit integers,
    8 bytes a cell; the same counts, labelled and sorted as pandas does, cost nothing a cell.
    """
    if not isinstance(labels.dtype, pd.CategoricalDtype):
        return labels.value_counts()
    codes, n_cats = labels.cat.codes.to_numpy(), len(labels.cat.categories)
    counts = np.zeros(n_cats, dtype=np.int64)
    for a, b in _chunks(codes.shape[0]):
        part = codes[a:b]
        counts += np.bincount(part[part >= 0], minlength=n_cats)[:n_cats]
    index = pd.CategoricalIndex(pd.Categorical.from_codes(np.arange(n_cats), dtype=labels.dtype), name=labels.name)
    return pd.Series(counts, index=index, name="count", copy=False).sort_values(ascending=False)


def _balanced_rows(labels: pd.Series, N_cells_min, N_cells_max, rng):
    """Positions of the cells kept by the group filter and the per-group cap, and the settled minimum."""
    pcnt = _value_counts(labels)
    if 0 < N_cells_max < 1:
        N_cells_max = int(pcnt.quantile(N_cells_max))
        if 0 < N_cells_min < 1:
            N_cells_min = int(N_cells_max * N_cells_min)
        print("N_cells_max: %i, %i (%i, %i) " % (N_cells_max, N_cells_min, pcnt.iloc[0], pcnt.iloc[-1]))
    kept = pcnt.index[(pcnt >= N_cells_min).to_numpy()]
    # filled a slice at a time: the group counts give its length
    pos = np.empty(int(pcnt[(pcnt >= N_cells_min).to_numpy()].sum()), dtype=_position_dtype(labels.shape[0]))
    end = 0
    for a, b in _chunks(labels.shape[0]):
        part = np.flatnonzero(labels.iloc[a:b].isin(kept).to_numpy()) + a
        pos[end : end + part.shape[0]] = part
        end += part.shape[0]
    pos = pos[:end]
    if N_cells_max > 0:
        # groups in order of first appearance; read through the column's codes, not as an array of its labels
        codes, _ = pd.factorize(_codes(labels, pos)[0])
        sel = []
        for k in range(codes.max() + 1 if codes.size else 0):
            members = pos[codes == k]
            if len(members) <= N_cells_max:
                sel.append(members)
            else:
                sel.append(members[draw_positions(len(members), int(N_cells_max), rng)])
        pos = np.concatenate(sel) if sel else pos[:0]
    return pos, N_cells_min


def _coder(column: pd.Series, pos: np.ndarray):
    """The values coded in ``column`` and a reader of the codes (missing: -1) of ``pos[a:b]``.

    Hashing every cell's text costs some 50 bytes a cell; a column of a few distinct
    values is compared value by value instead, a categorical one gives its own codes.
    Both are read a slice at a time, so that no array of every cell's codes need exist.
    """
    if isinstance(column.dtype, pd.CategoricalDtype):
        codes = column.cat.codes.to_numpy()
        return list(column.cat.categories), lambda a, b: codes[pos[a:b]].astype(np.int32)
    uniques = list(column.value_counts(sort=False, dropna=True).index)
    if len(uniques) > 64:
        codes, found = pd.factorize(pd.Series(column.array[pos]))
        codes = codes.astype(np.int64, copy=False)
        return list(found), lambda a, b: codes[a:b]
    values = column.array

    def read(a, b):
        part = pd.Series(values[pos[a:b]], copy=False)
        out = np.full(b - a, -1, dtype=np.int32)
        for k, u in enumerate(uniques):
            out[(part == u).to_numpy(dtype=bool, na_value=False)] = k
        return out

    return uniques, read


def _codes(column: pd.Series, pos: np.ndarray):
    """Integer codes of the column's values at ``pos`` (missing: -1) and the values coded."""
    found, read = _coder(column, pos)
    parts = [read(a, b) for a, b in _chunks(pos.shape[0])]
    return (np.concatenate(parts) if parts else np.zeros(0, dtype=np.int32)), found


def _narrow_key_dtype(n_keys: int):
    for dtype in (np.uint8, np.uint16, np.uint32):
        if n_keys <= np.iinfo(dtype).max:
            return dtype
    return np.int64


def _bounded_rows(obs: pd.DataFrame, pos: np.ndarray, groupby, sample_col, target, bound, rng) -> np.ndarray:
    """The kept cells with at most ``bound`` of each kind (tumour, reference, other cells) per group and sample.

    They are drawn uniformly; all in their order.

    What the detection reads and copies then stays level whatever the dataset's size.
    Each kind is drawn apart, so a sample's tumour cells are never thinned by its other
    cells; a group and sample with no kind above the bound is left as it is, without a draw.
    The cells' keys are built a slice at a time into the narrowest type that holds them
    (a byte a cell for a few groups and samples): the memory of the bound grows with
    the groups and samples, and hardly with the cells.
    """
    if sample_col not in obs.columns or pos.size <= bound:
        return pos
    samples, sample = _coder(obs[sample_col], pos)
    groups, group = _coder(obs[groupby], pos)
    n_samples = len(samples) + 1
    # one key per group, kind and sample (missing sample: code -1, shifted to 0)
    key = np.empty(pos.shape[0], dtype=_narrow_key_dtype(3 * (len(groups) + 1) * n_samples))
    label = obs["celltype_for_cci"].array if target is not None else None
    for a, b in _chunks(pos.shape[0]):
        part = group(a, b).astype(np.int64) * 3
        if label is not None:
            cci = pd.Series(label[pos[a:b]], copy=False)
            part += (cci == "Aneuploid %s" % target).to_numpy(dtype=bool, na_value=False)
            part += 2 * ((cci == "Diploid %s" % target) | (cci == target)).to_numpy(dtype=bool, na_value=False)
        part *= n_samples
        part += sample(a, b)
        part += 1
        key[a:b] = part
    del part, sample, group
    sizes = np.bincount(key)
    if not (sizes > bound).any():
        return pos
    keep = np.ones(pos.shape[0], dtype=bool)
    for k in np.flatnonzero(sizes > bound):
        members = np.flatnonzero(key == k)
        keep[members] = False
        keep[members[draw_positions(len(members), bound, rng)]] = True
    return pos[keep]


def find_signif_CNV_gain_regions(
    adata_in: AnnData,
    groupby: str = "sample_ext_for_deg",
    N_cells_min: float = 50,
    N_cells_max: float = 0.5,
    gmm_ncomp_t: int = 3,
    gmm_ncomp_n: int = 1,
    gmm_ncomp_t_per_sample: int = 2,
    cov_type: str = "diag",
    reg_covar: float = 0.001,
    std_scale: float = 1,
    t_gain_min: float = 0.05,
    sample_col: str = "sample",
    n_samples_min: float = 0.5,
    n_ext: int = 2,
    med_filter_len: int = 3,
    N_spots_min: int = 8,
    prn: bool = True,
    *,
    N_rows_max: int | None = N_ROWS_MAX,
    random_state: int | np.random.Generator = RANDOM_STATE,
) -> dict[str, Any] | None:
    """Copy-number gain regions of a dataset, balanced over groups and scored per sample.

    Groups of ``groupby`` below ``N_cells_min`` cells are dropped and groups above
    ``N_cells_max`` cells are cut to it by a uniform draw (a cap strictly
    between 0 and 1 is that quantile of the group sizes, and only then a minimum
    strictly between 0 and 1 is that share of the cap; the line "N_cells_max: cap,
    min (largest, smallest) " is printed).  The recurrent region search
    (``find_signif_CNV_gain_regions_``) and the per-sample scores
    (``check_cnv_hit``) then run on the kept cells.

    ``N_rows_max`` (default :data:`N_ROWS_MAX`, never below ``N_cells_min``; None
    switches it off) bounds what the detection reads and copies: within each group
    and sample, the tumour cells, the reference cells and the other cells above it
    are each drawn down to it by the same kind of draw, so the memory stays level
    as the dataset grows.  Groups under the bound are worked on as they are.

    ``random_state`` seeds the draws (an int, or a ``numpy.random.Generator``):
    the same call keeps the same cells and finds the same regions; the
    process-wide generators are left alone.

    Samples holding tumour cells among the given cells but fewer than the minimum
    (``N_cells_min``, at least ``gmm_ncomp_t``) among the cells worked on get no
    score: one "WARNING: " line names them with their counts, and the score table
    carries them in ``attrs["samples_not_scored"]`` (see :func:`not_scored_line`).

    Parameters
    ----------
    adata_in : anndata.AnnData
        The dataset: copy-number rows in ``.obsm["X_cnv"]``, spot annotations
        (``cytogenetic_band``) in ``.var``, and the ``.obs`` columns ``groupby``,
        ``sample_col``, ``celltype_for_cci``, ``celltype_major`` and
        ``tumor_origin_ind`` (and ``ploidy_dec`` and ``condition`` when
        ``n_samples_min`` is below 1).
    groupby : str, default 'sample_ext_for_deg'
        ``.obs`` column of the groups the cells are balanced over.
    N_cells_min : float, default 50
        Least cells of a kept group, and least tumour cells of a tested and of
        a scored sample; strictly between 0 and 1 with a fractional
        ``N_cells_max``, a share of the cap.
    N_cells_max : float, default 0.5
        Most cells kept per group (0 or less: no cap); strictly between 0 and
        1, that quantile of the group sizes.
    gmm_ncomp_t : int, default 3
        Components of the mixture of all tumour cells in the search, and of
        each sample's tumour mixture in the scores.
    gmm_ncomp_n : int, default 1
        Components of the reference cells' mixture.
    gmm_ncomp_t_per_sample : int, default 2
        Components of each sample's tumour mixture in the search.
    cov_type : str, default 'diag'
        Covariance type of the search's mixtures (the scores always use "diag").
    reg_covar : float, default 0.001
        Regularisation added to the search's mixtures' covariances (the scores
        always use 0.001).
    std_scale : float, default 1
        Least separation of a gain from the reference, in summed standard
        deviations of the top components.
    t_gain_min : float, default 0.05
        Least tumour mean of a gained spot.
    sample_col : str, default 'sample'
        ``.obs`` column of each cell's sample.
    n_samples_min : float, default 0.5
        Supporting samples a gained spot needs at first; below 1, that share
        of the smallest condition's number of samples (at least 2).
    n_ext : int, default 2
        Spots by which each region is widened on either side, within its
        chromosome (the scores widen a sample's gains by 1).
    med_filter_len : int, default 3
        Kernel of the median filter of the gain calls (1 or less: none).
    N_spots_min : int, default 8
        Regions wanted: the sample minimum is lowered until this many appear
        or the ten steps are spent.
    prn : bool, default True
        Not read: the INFO line is printed either way.
    N_rows_max : int or None, default N_ROWS_MAX (1000)
        Most cells of one kind per group and sample that are read (see above).
    random_state : int or numpy.random.Generator, default RANDOM_STATE
        Seed of the draws.

    Returns
    -------
    dict or None
        The search's gain-region result with "cnv_peaks_pos", the per-sample
        region score table, added.  None, after an "ERROR: " line, when
        ``groupby`` is not an ``.obs`` column; None when the search finds no
        tumour or reference cells to work with.

    Raises
    ------
    KeyError
        When ``sample_col`` (or another column the detection reads) is not an
        ``.obs`` column, or the dataset has no ``.obsm["X_cnv"]``.
    ValueError
        When the copy-number rows of the cells used hold NaN or infinity.
    """
    if groupby not in adata_in.obs.columns:
        print("ERROR: %s not in the obs.columns. " % groupby)
        return None
    obs = adata_in.obs
    rng = generator(random_state)
    pos, N_cells_min = _balanced_rows(obs[groupby], N_cells_min, N_cells_max, rng)
    target = _tumour_origin(obs, pos)
    if N_rows_max is not None:
        bound = max(int(N_rows_max), int(np.ceil(N_cells_min)))
        pos = _bounded_rows(obs, pos, groupby, sample_col, target, bound, rng)
    X, rows = _cnv_source(adata_in)
    cells = _CnvCells(obs.iloc[pos], X, adata_in.var, rows=pos if rows is None else rows[pos], target=target)
    results = _search(
        cells,
        gmm_ncomp_t,
        gmm_ncomp_n,
        gmm_ncomp_t_per_sample,
        cov_type,
        reg_covar,
        std_scale,
        t_gain_min,
        sample_col,
        "condition",
        N_cells_min,
        n_samples_min,
        n_ext,
        med_filter_len,
        N_spots_min,
        prn,
    )
    if results is None:
        return None
    table = _score(
        cells,
        results["spots"],
        gmm_ncomp_t,
        gmm_ncomp_n,
        sample_col,
        "diag",
        0.001,
        std_scale,
        t_gain_min,
        N_cells_min,
        1,
        med_filter_len,
    )
    table.attrs["samples_not_scored"] = _samples_not_scored(obs, cells, sample_col, table.index)
    table.attrs["tumour_cells_min"] = max(N_cells_min, int(gmm_ncomp_t))
    line = not_scored_line(table)
    if line is not None:
        print_warning(line)
    results["cnv_peaks_pos"] = table
    return results


def _samples_not_scored(obs: pd.DataFrame, cells: _CnvCells, sample_col, scored) -> dict:
    """Sample -> (tumour cells given, tumour cells kept by the group filter and draws), for the unscored samples.

    The samples are those with tumour cells among ``obs`` that got no score, in order of first
    appearance.
    """
    label, name = obs["celltype_for_cci"], "Aneuploid %s" % cells.target
    dtype = _position_dtype(obs.shape[0])
    parts = [
        (np.flatnonzero((label.iloc[a:b] == name).to_numpy(dtype=bool, na_value=False)) + a).astype(dtype)
        for a, b in _chunks(obs.shape[0])
    ]
    tumour = np.concatenate(parts) if parts else np.zeros(0, dtype=dtype)
    del parts
    codes, samples = _codes(obs[sample_col], tumour)
    codes = codes[codes >= 0]
    given = np.bincount(codes, minlength=len(samples))
    _, first = np.unique(codes, return_index=True)
    order = [samples[codes[i]] for i in np.sort(first)]
    kept = dict(zip(*cells.samples(sample_col), strict=False))
    scored = set(scored)
    return {s: (int(given[samples.index(s)]), int(kept[s].sum()) if s in kept else 0) for s in order if s not in scored}


def not_scored_line(table) -> str | None:
    """The line naming the samples a gain score table leaves out for too few tumour cells, or None.

    Reads what ``find_signif_CNV_gain_regions`` notes on its table ("cnv_peaks_pos"):
    each sample with its tumour cells, and how many the group filter and the draws
    kept when that is fewer.
    """
    missing = getattr(table, "attrs", {}).get("samples_not_scored")
    if not missing:
        return None
    named = ", ".join("%s (%i)" % (s, n) if k == n else "%s (%i, %i kept)" % (s, n, k) for s, (n, k) in missing.items())
    return (
        "samples with fewer than %g tumour cells (N_cells_min) get no gain score and do not count in the "
        "region frequencies: %s" % (table.attrs["tumour_cells_min"], named)
    )
