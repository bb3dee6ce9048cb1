"""Straightforward version of the copy-number gain-region detection, for comparison.

Written step by step the plain way: the whole copy-number matrix made dense (twice,
once for the search and once for the scoring), membership tested in lists, one
``isin`` over all genes per spot, every region scanned for every spot.  The tests
check the library against it on small inputs, and the benchmark times it on a
slice.  It shares no code with the library beyond the three mixture primitives and
``break_regions``, whose own tests pin them down.

The two documented corrections are applied here too, so the outputs are comparable:
regions with an already used label get "<label> (k)", and a search without tumour
or reference cells gives None, which the entry passes on.
"""

from __future__ import annotations

import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd
from scipy import signal
from sklearn import mixture

from lumora.figkit import break_regions, get_cnv_gain_dec, get_mean_and_std_from_gmm


def spot_chromosomes(adata, n):
    """The chromosome of each spot, the plain way: its genes' most frequent one, else the spot's before."""
    var = adata.var
    out, last = [], None
    for s in range(n):
        chrs = [str(c) for c, no in zip(var["chr"], var["spot_no"], strict=False) if no == s and pd.notna(c)]
        if chrs:
            last = max(sorted(set(chrs)), key=lambda c: (chrs.count(c), -chrs.index(c)))
        out.append(last)
    first = next((c for c in out if c is not None), "")
    return [first if c is None else c for c in out]


def genes_in_spots(adata_s, spots, spot_ext=0):
    if isinstance(spots, int):
        spot_lst = [spots]
    elif isinstance(spots, (list, np.ndarray)):
        spot_lst = list(spots)
    else:
        spot_lst = []
    s_max = adata_s.obsm["X_cnv"].shape[1]
    genes = {}
    for s in spot_lst:
        slst = []
        for i in range(-spot_ext, spot_ext + 1):
            si = s + i
            if 0 <= si <= s_max - 1:
                slst.append(si)
        b = adata_s.var["spot_no"].isin(slst)
        genes[s] = adata_s.var.index.values[b.to_numpy()]
    return genes


def band_of_spot(spot, adata, g2cgloc):
    gene_first = gene_last = None
    genes = genes_in_spots(adata, list(spot), spot_ext=0)
    if g2cgloc is not None:
        keys = list(g2cgloc.keys())
    else:
        keys = []
        for k in genes:
            keys = keys + list(genes[k])
    genes_lst = []
    for k in genes:
        for g in genes[k]:
            if g in keys:
                if gene_first is None:
                    gene_first = g
                if g not in genes_lst:
                    genes_lst.append(g)
    if gene_first is not None:
        done = False
        for k in reversed(list(genes.keys())):
            for g in reversed(list(genes[k])):
                if g in keys:
                    gene_last = g
                    done = True
                    break
            if done:
                break
    band_lst = []
    if gene_first is not None and g2cgloc is not None:
        label = "%s:%s" % (g2cgloc[gene_first], g2cgloc[gene_last])
        for g in genes_lst:
            if g2cgloc[g] not in band_lst:
                band_lst.append(g2cgloc[g])
    else:
        label = "Unknown band"
    return label, np.array(genes_lst), np.array(band_lst)


def _target(adata):
    counts = adata.obs.loc[adata.obs["tumor_origin_ind"] == True, "celltype_major"].value_counts()  # noqa: E712
    counts = counts[counts > 0]
    target = counts.index[0]
    if target == "unassigned":
        target = counts.index[1]
    return target


def _sample_stats(g):
    """Top-mean statistics of a sample's mixture over its components holding at least a tenth of its cells."""
    keep = g.weights_ >= 0.1
    if keep.all() or not keep.any() or g.covariance_type == "tied":
        return get_mean_and_std_from_gmm(g)
    kept = SimpleNamespace(
        means_=g.means_[keep],
        covariances_=g.covariances_[keep],
        weights_=g.weights_[keep],
        covariance_type=g.covariance_type,
    )
    return get_mean_and_std_from_gmm(kept)


def _gmm(n, cov_type, reg_covar):
    return mixture.GaussianMixture(n_components=int(n), covariance_type=cov_type, random_state=0, reg_covar=reg_covar)


def _filt(b, k, chrom):
    """The median filter, one chromosome at a time, each padded at its own ends."""
    if k <= 1:
        return b
    out = np.zeros(len(b), dtype=bool)
    for c in dict.fromkeys(chrom):
        at = [i for i in range(len(b)) if chrom[i] == c]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # a chromosome shorter than the kernel
            out[at] = signal.medfilt(b[at].astype(int), kernel_size=k) > 0
    return out


def search(
    adata,
    gmm_ncomp_t=4,
    gmm_ncomp_n=2,
    gmm_ncomp_t_per_sample=2,
    cov_type="diag",
    reg_covar=0.001,
    std_scale=1,
    t_gain_min=0.05,
    sample_col="sample",
    cond_col="condition",
    n_cells_min=50,
    n_samples_min=2,
    n_ext=2,
    med_filter_len=5,
    N_spots_min=10,
    prn=True,
):
    obs = adata.obs
    if n_samples_min < 1:
        b1 = obs["ploidy_dec"] == "Aneuploid"
        pcnt = obs.loc[b1, sample_col].value_counts()
        ilst = list(pcnt.index[pcnt >= n_cells_min])
        cond_lst = list(obs.loc[b1 & obs[sample_col].isin(ilst), cond_col].unique())
        ns_mins = {}
        for c in cond_lst:
            ns_mins[c] = len(obs.loc[obs[cond_col] == c, sample_col].unique())
        v = min(ns_mins.values()) * n_samples_min if ns_mins else 2
        n_samples_min = v if v > 2 else 2
    target = _target(adata)
    X_cnv = np.asarray(adata.obsm["X_cnv"].todense())
    n = X_cnv.shape[1]
    bt = (obs["celltype_for_cci"] == "Aneuploid %s" % target).to_numpy()
    bn = ((obs["celltype_for_cci"] == "Diploid %s" % target) | (obs["celltype_for_cci"] == target)).to_numpy()
    if bt.sum() == 0 or bn.sum() == 0:
        return None
    gmm_tumor = _gmm(gmm_ncomp_t, cov_type, reg_covar).fit(X_cnv[bt, :])
    gmm_normal = _gmm(gmm_ncomp_n, cov_type, reg_covar).fit(X_cnv[bn, :])
    n_t, n_n = int(bt.sum()), int(bn.sum())
    mn, sn, _ = get_mean_and_std_from_gmm(gmm_normal)
    chrom = spot_chromosomes(adata, n)
    llst = []
    slst = list(obs[sample_col].unique())
    spot_lst_all = []
    df_z = pd.DataFrame(0.0, index=slst, columns=list(range(n)))
    for s in slst:
        bts = bt & (obs[sample_col] == s).to_numpy()
        if bts.sum() < n_cells_min:
            continue
        g = _gmm(gmm_ncomp_t_per_sample, cov_type, reg_covar).fit(X_cnv[bts, :])
        mta, sta, _ = _sample_stats(g)
        z = (mta - mn) / (sta + sn)
        b = _filt(get_cnv_gain_dec(mta, sta, mn, sn, std_scale, t_gain_min), med_filter_len, chrom)
        df_z.loc[s] = z * b
        spot_lst_all = spot_lst_all + list(np.arange(n)[b])
    pcnt = pd.Series(spot_lst_all, name="spot", dtype=np.int64).value_counts()
    n_samples_min_org = n_samples_min
    nM = 10
    spot_lst = []
    for i in range(nM):
        n_samples_min = n_samples_min_org * (nM - i) / nM
        bz = (df_z > 0).sum(axis=0) >= n_samples_min
        spot_lst = sorted(df_z.columns[bz])
        if len(spot_lst) > 0:
            bx = np.zeros(n, dtype=bool)
            bx[spot_lst] = True
            bx = _filt(bx, med_filter_len, chrom)
            spot_lst = list(np.arange(n)[bx])
            if len(spot_lst) > 0:
                llst = break_regions(spot_lst, n_ext=n_ext, lmax=n, chrom=chrom)
        if len(llst) >= N_spots_min:
            break
        n_samples_min = n_samples_min if n_samples_min > 2 else 2
    line = "INFO: n_samples_min: %i -> %i " % (n_samples_min_org, n_samples_min)
    print(line)
    g2cgloc = {}
    for g, band in zip(adata.var.index, adata.var["cytogenetic_band"], strict=False):
        if not pd.isnull(band):
            g2cgloc[g] = band
    bname_lst, genes_llst, band_llst = [], [], []
    for region in llst:
        label, genes, bands = band_of_spot(region, adata, g2cgloc)
        bname_lst.append(label)
        genes_llst.append(genes)
        band_llst.append(bands)
    labels = []
    for label in bname_lst:
        new, k = label, 1
        while new in labels:
            k += 1
            new = "%s (%i)" % (label, k)
        labels.append(new)
    cnt = np.zeros(len(llst))
    for s in spot_lst:
        for j, region in enumerate(llst):
            if s in list(region) and s in list(pcnt.index):
                cnt[j] += pcnt[s]
    for j, region in enumerate(llst):
        cnt[j] = cnt[j] / len(region)
    return {
        "genes": dict(zip(labels, genes_llst, strict=False)),
        "bands": dict(zip(labels, band_llst, strict=False)),
        "spots": dict(zip(labels, llst, strict=False)),
        "gmm (Aneuploid)": gmm_tumor,
        "gmm (Diploid)": gmm_normal,
        "N_cells_used": {"Aneuploid": n_t, "Diploid": n_n},
        "dfZ": df_z,
        "sample_count": {lab: round(c * 100) / 100 for lab, c in zip(labels, cnt, strict=False)},
    }


def score(
    cnv_spot_lst,
    adata,
    gmm_ncomp_t=4,
    gmm_ncomp_n=2,
    sample_col="sample",
    cov_type="diag",
    reg_covar=0.001,
    std_scale=1,
    t_gain_min=0.05,
    n_cells_min=50,
    n_ext=1,
    med_filter_len=5,
):
    obs = adata.obs
    target = _target(adata)
    X_cnv = np.asarray(adata.obsm["X_cnv"].todense())
    n = X_cnv.shape[1]
    bn = ((obs["celltype_for_cci"] == "Diploid %s" % target) | (obs["celltype_for_cci"] == target)).to_numpy()
    mn, sn, _ = get_mean_and_std_from_gmm(_gmm(gmm_ncomp_n, cov_type, reg_covar).fit(X_cnv[bn, :]))
    chrom = spot_chromosomes(adata, n)
    if isinstance(cnv_spot_lst, list):
        regions, cols = cnv_spot_lst, list(range(len(cnv_spot_lst)))
    else:
        regions, cols = list(cnv_spot_lst.values()), list(cnv_spot_lst.keys())
    rows, index = [], []
    for s in list(obs[sample_col].unique()):
        bt = ((obs["celltype_for_cci"] == "Aneuploid %s" % target) & (obs[sample_col] == s)).to_numpy()
        if bt.sum() < n_cells_min:
            continue
        g = _gmm(gmm_ncomp_t, cov_type, reg_covar).fit(X_cnv[bt, :])
        mta, sta, _ = _sample_stats(g)
        z = (mta - mn) / (sta + sn)
        b = _filt(get_cnv_gain_dec(mta, sta, mn, sn, std_scale, t_gain_min), med_filter_len, chrom)
        index.append(s)
        if b.sum() == 0:
            rows.append([0] * len(regions))
            continue
        llst = break_regions(list(np.arange(n)[b]), n_ext=n_ext, lmax=n, chrom=chrom)
        row = []
        for w in regions:
            zs = 0
            for t in llst:
                if len(set(w).intersection(set(t))) > 0:
                    zst = np.mean(z[list(w)])
                    if zst > zs:
                        zs = zst
            row.append(zs)
        rows.append(row)
    df = pd.DataFrame(rows, index=pd.Index(index, dtype=object), columns=pd.Index(cols, dtype=object), dtype=float)
    if isinstance(cnv_spot_lst, list):
        df.columns = ["%i-%i" % (w[0], w[-1]) for w in regions]
    return df


def entry(
    adata_in,
    groupby="sample_ext_for_deg",
    N_cells_min=50,
    N_cells_max=0.5,
    gmm_ncomp_t=3,
    gmm_ncomp_n=1,
    gmm_ncomp_t_per_sample=2,
    cov_type="diag",
    reg_covar=0.001,
    std_scale=1,
    t_gain_min=0.05,
    sample_col="sample",
    n_samples_min=0.5,
    n_ext=2,
    med_filter_len=3,
    N_spots_min=8,
    prn=True,
    random_state=0,
):
    if groupby not in adata_in.obs.columns:
        print("ERROR: %s not in the obs.columns. " % groupby)
        return None
    pcnt = adata_in.obs[groupby].value_counts()
    if 0 < N_cells_max < 1:
        N_cells_max = int(pcnt.quantile(N_cells_max))
        if 0 < N_cells_min < 1:
            N_cells_min = int(N_cells_max * N_cells_min)
        print("N_cells_max: %i, %i (%i, %i) " % (N_cells_max, N_cells_min, pcnt.iloc[0], pcnt.iloc[-1]))
    bp = pcnt >= N_cells_min
    b = adata_in.obs[groupby].isin(list(pcnt.index[bp]))
    adata = adata_in[b.to_numpy(), :].copy()
    if N_cells_max > 0:
        rng = np.random.default_rng(random_state)
        idx_sel = []
        idx_all = list(adata.obs.index)
        for s in list(adata.obs[groupby].unique()):
            bs = (adata.obs[groupby] == s).to_numpy()
            names = [idx_all[i] for i in np.flatnonzero(bs)]
            if np.sum(bs) <= N_cells_max:
                idx_sel = idx_sel + names
            else:
                idx_sel = idx_sel + [names[i] for i in rng.choice(len(names), int(N_cells_max), replace=False)]
        adata = adata[idx_sel, :]
    results = search(
        adata,
        gmm_ncomp_t=gmm_ncomp_t,
        gmm_ncomp_n=gmm_ncomp_n,
        gmm_ncomp_t_per_sample=gmm_ncomp_t_per_sample,
        cov_type=cov_type,
        reg_covar=reg_covar,
        std_scale=std_scale,
        t_gain_min=t_gain_min,
        sample_col=sample_col,
        n_cells_min=N_cells_min,
        n_samples_min=n_samples_min,
        n_ext=n_ext,
        med_filter_len=med_filter_len,
        N_spots_min=N_spots_min,
        prn=prn,
    )
    if results is None:
        return None
    results["cnv_peaks_pos"] = score(
        results["spots"],
        adata,
        gmm_ncomp_t=gmm_ncomp_t,
        gmm_ncomp_n=gmm_ncomp_n,
        sample_col=sample_col,
        std_scale=std_scale,
        t_gain_min=t_gain_min,
        n_cells_min=N_cells_min,
        med_filter_len=med_filter_len,
    )
    return results
