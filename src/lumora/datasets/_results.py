"""The results an upstream pipeline stores, computed from the synthetic counts.

Differential expression, gene-set enrichment and over-representation, and cell-cell interactions.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import scipy.sparse as sp

from ._planted import PLANTED_DE

#: Ligand-receptor pairs the interaction tables are computed over; "+" joins the members of a
#: complex.
LR_PAIRS = [
    ("APP", "CD74"),
    ("AREG", "EGFR"),
    ("CCL5", "CCR5"),
    ("CD274", "PDCD1"),
    ("CD40LG", "CD40"),
    ("CD80", "CTLA4"),
    ("CD86", "CD28"),
    ("COL1A1", "ITGA1+ITGB1"),
    ("CSF1", "CSF1R"),
    ("CXCL12", "CXCR4"),
    ("CXCL13", "CXCR5"),
    ("CXCL9", "CXCR3"),
    ("DLL4", "NOTCH1"),
    ("EGF", "EGFR"),
    ("FN1", "ITGA5+ITGB1"),
    ("HBEGF", "EGFR"),
    ("HLA-E", "KLRC1"),
    ("ICAM1", "ITGAL+ITGB2"),
    ("IL7", "IL7R"),
    ("JAG1", "NOTCH2"),
    ("LGALS9", "HAVCR2"),
    ("MIF", "CD74+CD44"),
    ("MIF", "CD74+CXCR4"),
    ("PDCD1LG2", "PDCD1"),
    ("SPP1", "CD44"),
    ("SPP1", "ITGA4+ITGB1"),
    ("TGFB1", "TGFBR1+TGFBR2"),
    ("TNF", "TNFRSF1A"),
    ("VCAM1", "ITGA4+ITGB1"),
    ("VEGFA", "FLT1"),
    ("VEGFA", "KDR"),
]

_PATHWAYS = {
    "Angiogenesis": ["VEGFA", "KDR", "FLT1", "PECAM1", "VWF", "DLL4", "NOTCH1", "JAG1", "HIF1A"],
    "Antigen processing and presentation": ["HLA-A", "HLA-B", "HLA-E", "B2M", "HLA-DRA", "CD74", "TAP1", "CIITA"],
    "Chemokine signaling": ["CCL5", "CCR5", "CXCL9", "CXCL10", "CXCL12", "CXCL13", "CXCR3", "CXCR4", "CXCR5"],
    "Collagen formation": ["COL1A1", "COL1A2", "COL3A1", "DCN", "MMP2", "FN1", "ACTA2", "TAGLN"],
    "ERBB2 signaling": [
        "ERBB2",
        "ERBB3",
        "EGFR",
        "GRB2",
        "GRB7",
        "SHC1",
        "PIK3CA",
        "AKT1",
        "NRG1",
        "EGF",
        "AREG",
        "HBEGF",
    ],
    "Epithelial mesenchymal transition": ["VIM", "SNAI2", "ZEB1", "TWIST1", "FN1", "COL3A1", "MMP2", "TGFB1"],
    "Interferon gamma response": ["IFNG", "STAT1", "IRF1", "ISG15", "IFIT1", "CXCL9", "CXCL10", "HLA-A", "B2M"],
    "Hypoxia": ["HIF1A", "LDHA", "PGK1", "VEGFA", "GAPDH"],
    "T cell activation": ["CD3D", "CD3E", "CD3G", "CD28", "ZAP70", "LCK", "IL2", "IL2RA", "CD2", "IL7R"],
    "T cell exhaustion": ["PDCD1", "HAVCR2", "LAG3", "CTLA4", "TOX", "CXCL13"],
    # a Korean pathway name, as a user's own database may hold
    "세포 주기 (cell cycle)": ["MKI67", "TOP2A", "CCNB1", "CDK1", "PCNA", "MCM2", "MYC", "CCND1"],
    # genes no cell expresses: nothing to rank, so an enrichment of exactly 0
    "Neural stem cell maintenance": list(PLANTED_DE["never"]),
}

# (symbol, chromosome, band) of every named gene; filler genes are added around them
# --- differential expression --------------------------------------------------------------------


def _bh(p):
    p = np.asarray(p, dtype=float)
    n = p.size
    order = np.argsort(p)
    ranked = p[order] * n / np.arange(1, n + 1)
    ranked = np.minimum.accumulate(ranked[::-1])[::-1]
    out = np.empty(n)
    out[order] = np.minimum(ranked, 1.0)
    return out


class _GroupSums:
    """Per-gene sums, sums of squares and expressing counts of groups of cells, taken in one pass.

    The moments of any union of groups then cost no further pass over L.
    """

    def __init__(self, L, codes, n_groups):
        G = sp.csr_matrix((np.ones(len(codes)), (codes, np.arange(len(codes)))), shape=(n_groups, len(codes)))
        self.n = np.bincount(codes, minlength=n_groups)
        self.s1 = np.asarray((G @ L).todense())
        self.s2 = np.asarray((G @ L.multiply(L)).todense())
        self.nz = np.asarray((G @ (L > 0).astype(np.float64)).todense())

    def moments(self, groups):
        n = int(self.n[groups].sum())
        mean = self.s1[groups].sum(axis=0) / n
        var = np.maximum(self.s2[groups].sum(axis=0) / n - mean**2, 0.0) * n / max(n - 1, 1)
        return n, mean, var, self.nz[groups].sum(axis=0) / n


def _snap(values, targets=(0.05, 0.01)):
    """Move the value nearest to each common cut-off onto it exactly."""
    values = values.copy()
    for t in targets:
        i = int(np.argmin(np.abs(values - t)))
        if abs(values[i] - t) < 0.25 * t:  # only a small nudge, so the table still tells the truth
            values[i] = t
    return values


def _deg_table(sums, test, ref, genes):
    from scipy import stats  # on first use: it takes as long to import as the rest of lumora.datasets

    n_t, m_t, v_t, f_t = sums.moments(test)
    n_r, m_r, v_r, f_r = sums.moments(ref)
    with np.errstate(divide="ignore", invalid="ignore"):
        t, p = stats.ttest_ind_from_stats(m_t, np.sqrt(v_t), n_t, m_r, np.sqrt(v_r), n_r, equal_var=False)
    t = np.nan_to_num(t, nan=0.0)
    p = np.nan_to_num(p, nan=1.0)
    lfc = np.log2((np.expm1(m_t) + 1e-9) / (np.expm1(m_r) + 1e-9))
    pooled = (f_t * n_t + f_r * n_r) / (n_t + n_r)
    se = np.sqrt(pooled * (1 - pooled) * (1 / n_t + 1 / n_r))
    with np.errstate(divide="ignore", invalid="ignore"):
        z = np.where(se > 0, (f_t - f_r) / se, 0.0)
    nz_p = 2 * stats.norm.sf(np.abs(z))
    p = _snap(p)
    nz_p = _snap(nz_p)
    df = pd.DataFrame(
        {
            "log2_FC": lfc,
            "pval": p,
            "pval_adj": _bh(p),
            "score": t,
            "nz_pct_score": f_t - f_r,
            "nz_pct_pval": nz_p,
            "nz_pct_test": f_t,
            "nz_pct_ref": f_r,
            "Rp": (f_t + 1e-3) / (f_r + 1e-3),
            "gene": genes,
        },
        index=pd.Index(genes),
    )
    df = df.sort_values("score", ascending=False, kind="stable")
    stat = {
        "N_DEG_up": int(((df["pval_adj"] <= 0.05) & (df["log2_FC"] > 0.25)).sum()),
        "N_cells_ref": int(n_r),
        "N_cells_test": int(n_t),
    }
    return df, stat


def _snap_smallest_to_zero(tables: dict, below=1e-6):
    """Store the smallest p-value of these tables as 0, as a test reports one that underflows.

    Only when it is already far below any cut-off.
    """
    if not tables:
        return
    key = min(tables, key=lambda k: tables[k]["pval"].min())
    tab = tables[key]
    i = int(np.argmin(tab["pval"].to_numpy()))
    if tab["pval"].iloc[i] < below:
        pval = tab["pval"].to_numpy().copy()
        pval[i] = 0.0
        tab["pval"] = pval
        tab["pval_adj"] = _bh(pval)


def _compute_degs(L, obs, genes, conditions, min_cells=3):
    minor = obs["celltype_minor"].astype(str).to_numpy()
    cond = obs["condition"].astype(str).to_numpy()
    ref = conditions[0]
    codes, keys = pd.factorize(pd.MultiIndex.from_arrays([minor, cond]))
    sums = _GroupSums(L, codes, len(keys))
    g_minor = keys.get_level_values(0).to_numpy()
    g_cond = keys.get_level_values(1).to_numpy()
    deg, deg_stat, deg_ref, deg_ref_stat = {}, {}, {}, {}
    for ct in sorted(set(minor)):
        in_ct = g_minor == ct
        rest_tabs, rest_stats, ref_tabs, ref_stats = {}, {}, {}, {}
        for c in sorted(conditions):
            test = np.flatnonzero(in_ct & (g_cond == c))
            other = np.flatnonzero(in_ct & (g_cond != c))
            if sums.n[test].sum() >= min_cells and sums.n[other].sum() >= min_cells:
                rest_tabs[f"{c}_vs_rest"], rest_stats[f"{c}_vs_rest"] = _deg_table(sums, test, other, genes)
            if c != ref:
                base = np.flatnonzero(in_ct & (g_cond == ref))
                if sums.n[test].sum() >= min_cells and sums.n[base].sum() >= min_cells:
                    key = f"{c}_vs_{ref}"
                    ref_tabs[key], ref_stats[key] = _deg_table(sums, test, base, genes)
        if rest_tabs:
            deg[ct], deg_stat[ct] = rest_tabs, rest_stats
        if ref_tabs:
            deg_ref[ct], deg_ref_stat[ct] = ref_tabs, ref_stats
    return deg, deg_stat, deg_ref, deg_ref_stat


# --- gene-set results ----------------------------------------------------------------------------


def _neglog(p, floor):
    return -np.log10(np.maximum(np.asarray(p, dtype=float), floor))


def _running_es(hits, weights):
    """Enrichment scores of the rows of ``hits`` (sets x ranked genes), and the peak positions."""
    w = np.where(hits, weights[None, :], 0.0)
    tot = w.sum(axis=1, keepdims=True)
    k = hits.sum(axis=1, keepdims=True)
    n = hits.shape[1]
    p_hit = np.cumsum(w, axis=1) / np.where(tot > 0, tot, 1)
    p_miss = np.cumsum(~hits, axis=1) / np.maximum(n - k, 1)
    run = p_hit - p_miss
    imax, imin = run.argmax(axis=1), run.argmin(axis=1)
    vmax = run[np.arange(len(run)), imax]
    vmin = run[np.arange(len(run)), imin]
    es = np.where(np.abs(vmax) >= np.abs(vmin), vmax, vmin)
    peak = np.where(np.abs(vmax) >= np.abs(vmin), imax, imin)
    return es, peak


def _null_es(positions, weights):
    """Enrichment scores of sets given by the positions of their genes (one set per row).

    The running sum rises only at a member and falls only elsewhere, so its maximum lies
    at a member (or at the first position) and its minimum just before a member (or at
    the last position): scoring those points alone gives what _running_es gives.
    """
    n = len(weights)
    pos = np.sort(positions, axis=1)
    k = pos.shape[1]
    w = weights[pos]
    cum = np.cumsum(w, axis=1)
    tot = w.sum(axis=1, keepdims=True)
    tot = np.where(tot > 0, tot, 1)
    prev = np.concatenate([np.zeros((len(pos), 1)), cum[:, :-1]], axis=1)
    misses = (pos - np.arange(k)) / max(n - k, 1)  # share of non-members up to each member
    at_member = cum / tot - misses
    before = np.where(pos > 0, prev / tot - misses, np.inf)
    first = np.where(pos[:, 0] > 0, -1.0 / max(n - k, 1), -np.inf)  # the first position, a non-member
    last = cum[:, -1] / tot[:, 0] - (n - k) / max(n - k, 1)
    vmax = np.maximum(at_member.max(axis=1), first)
    vmin = np.minimum(before.min(axis=1), last)
    return np.where(np.abs(vmax) >= np.abs(vmin), vmax, vmin)


def _gsea_table(deg_df, pathways, rng, n_perm=100):
    ranked = deg_df.sort_values("score", ascending=False, kind="stable")
    genes = ranked.index.to_numpy()
    weights = np.abs(ranked["score"].to_numpy())
    pos = {g: i for i, g in enumerate(genes)}
    n = len(genes)
    rows, tested = [], []
    for name, gl in pathways.items():
        idx = [pos[g] for g in gl if g in pos]
        if len(idx) < 3:
            continue
        if not weights[idx].any():
            # no member carries any signal (none is expressed): nothing is enriched
            rows.append((name, 0.0, 0.0, 1.0, ""))
            continue
        tested.append((name, idx))
    if tested:
        # a random set of each size per permutation: the ranks of the first k of n random
        # keys are the positions a random permutation gives k genes
        keys = rng.random((len(tested), n_perm, n))
        k_max = max(len(idx) for _, idx in tested)
        ranks = (keys[:, :, None, :] < keys[:, :, :k_max, None]).sum(axis=3)
        null_hits = [ranks[r, :, : len(idx)] for r, (_, idx) in enumerate(tested)]
        hits = np.zeros((len(tested), n), dtype=bool)
        for r, (_, idx) in enumerate(tested):
            hits[r, idx] = True
        observed, peaks = _running_es(hits, weights)
    for r, (name, idx) in enumerate(tested):
        es, peak, null = float(observed[r]), int(peaks[r]), _null_es(null_hits[r], weights)
        same = null[null >= 0] if es >= 0 else null[null < 0]
        norm = np.abs(same).mean() if same.size else 1.0
        nes = es / norm if norm > 0 else 0.0
        p = float((np.abs(same) >= abs(es)).sum() / max(same.size, 1))
        lead = [genes[i] for i in sorted(idx) if (i <= peak if es >= 0 else i >= peak)]
        rows.append((name, es, nes, p, ";".join(lead)))
    order = {name: i for i, name in enumerate(pathways)}
    rows.sort(key=lambda row: order[row[0]])
    term, es, nes, p, lead = (list(c) for c in zip(*rows, strict=False)) if rows else ([], [], [], [], [])
    p = np.array(p, dtype=np.float64)
    q = _bh(p) if len(p) else p
    cols = {
        "Term": term,
        "ES": np.array(es, dtype=np.float64),
        "NES": np.array(nes, dtype=np.float64),
        "NOM p-val": p,
        "FDR q-val": q,
        "FWER p-val": np.minimum(p * len(p), 1.0),
        "Lead_genes": lead,
        "-log(p-val)": _neglog(p, 1.0 / (10 * n_perm)),
        "-log(q-val)": _neglog(q, 1.0 / (10 * n_perm)),
    }
    return _table(cols, order=np.argsort(-cols["NES"], kind="stable"))


def _gsea_all(deg, pathways, rng):
    return {ct: {key: _gsea_table(tab, pathways, rng) for key, tab in comps.items()} for ct, comps in deg.items()}


def _gsa_table(deg_df, pathways, n_universe):
    from scipy import stats

    chosen = (deg_df["pval_adj"].to_numpy() <= 0.05) & (deg_df["log2_FC"].to_numpy() > 0.25)
    up = set(deg_df.index[chosen])
    rows, ks, sizes = [], [], []
    n_up = len(up)
    for name, gl in pathways.items():
        members = list(gl)
        overlap = sorted(up.intersection(members))
        if not overlap:
            continue
        k, n_set = len(overlap), len(members)
        odds = (k / max(n_set - k, 1)) / (max(n_up - k, 1) / max(n_universe - n_set - n_up + k, 1))
        rows.append((name, f"{k}/{n_set}", odds, ";".join(overlap)))
        ks.append(k)
        sizes.append(n_set)
    term, overlap, odds, genes = (list(c) for c in zip(*rows, strict=False)) if rows else ([], [], [], [])
    p = stats.hypergeom.sf(np.array(ks) - 1, n_universe, np.array(sizes), n_up) if rows else np.zeros(0)
    q = _bh(p) if len(p) else p
    cols = {
        "Term": term,
        "Overlap": overlap,
        "P-value": p,
        "Adjusted P-value": q,
        "Odds Ratio": np.array(odds, dtype=np.float64),
        "Genes": genes,
        "-log(p-val)": _neglog(p, 1e-300),
        "-log(q-val)": _neglog(q, 1e-300),
    }
    return _table(cols, order=np.argsort(p, kind="stable"))


def _table(cols: dict, order) -> pd.DataFrame:
    """A result table indexed by its terms, rows in ``order``; text columns stay object."""
    cols = {k: (np.array(v, dtype=object) if isinstance(v, list) else v)[order] for k, v in cols.items()}
    return pd.DataFrame(cols, index=pd.Index(cols["Term"]))


def _gsa_all(deg, pathways, n_universe):
    return {ct: {key: _gsa_table(tab, pathways, n_universe) for key, tab in comps.items()} for ct, comps in deg.items()}


# --- cell-cell interactions ----------------------------------------------------------------------


#: p-value at or below which an interaction counts as detected in a condition or sample.
CCI_DETECTED_PVAL = 0.05


def _compute_cci(L, obs, gidx, groups, rng, n_perm=100, min_frac=0.1):
    """CellPhoneDB-like tables of the interactions detected in each group.

    Mean of ligand (sender) and receptor (receiver) expression, complexes by their weakest
    member, p-value from label permutations within the group.

    Each table keeps only the interactions detected in its group (p-value at most
    ``CCI_DETECTED_PVAL``), as an upstream pipeline stores them: which ones pass depends
    on the group's own cells, so the tables differ between conditions and samples.
    """
    pairs = [(a, b) for a, b in LR_PAIRS if all(g in gidx for g in a.split("+") + b.split("+"))]
    lr_genes = sorted({g for a, b in pairs for g in a.split("+") + b.split("+")})
    col = {g: i for i, g in enumerate(lr_genes)}
    specs = sorted({x for pair in pairs for x in pair})
    members = [[col[g] for g in x.split("+")] for x in specs]
    # complexes padded with their first member, so one min over the last axis serves all
    width = max(len(mb) for mb in members)
    member_idx = np.array([mb + mb[:1] * (width - len(mb)) for mb in members])
    ia = np.array([specs.index(a) for a, _ in pairs])
    ib = np.array([specs.index(b) for _, b in pairs])
    E_all = L[:, [gidx[g] for g in lr_genes]].toarray()
    labels_all = obs["celltype_for_cci"].astype(str).to_numpy()
    columns = ["cell_A", "cell_B", "gene_A", "gene_B", "gene_pair", "cell_pair", "mean", "pval"]
    out = {}
    for name in sorted(groups):
        mask = groups[name]
        E = E_all[mask]
        types, codes = np.unique(labels_all[mask], return_inverse=True)
        nt, n = len(types), len(codes)
        counts = np.maximum(np.bincount(codes, minlength=nt), 1).astype(float)[:, None]

        S0 = sp.csr_matrix((np.ones(n), (codes, np.arange(n))), shape=(nt, n))
        frac = (S0 @ (E > 0).astype(float)) / counts
        frac = frac[:, member_idx].min(axis=2)
        # the observed labels and every permutation at once: one block of type rows each
        C = np.stack([codes] + [rng.permutation(codes) for _ in range(n_perm)])
        block = (np.arange(n_perm + 1)[:, None] * nt + C).ravel()
        S = sp.csr_matrix(
            (np.ones(block.size), (block, np.tile(np.arange(n), n_perm + 1))), shape=((n_perm + 1) * nt, n)
        )
        sm = ((S @ E).reshape(n_perm + 1, nt, -1) / counts)[:, :, member_idx].min(axis=3)  # perm x types x specs
        # (perm, pair, sender, receiver)
        M = (sm[:, :, ia].transpose(0, 2, 1)[:, :, :, None] + sm[:, :, ib].transpose(0, 2, 1)[:, :, None, :]) / 2.0
        obs_mean = M[0]
        pv = (M[1:] >= obs_mean[None]).sum(axis=0) / n_perm
        expressed = (frac[:, ia].T[:, :, None] >= min_frac) & (frac[:, ib].T[:, None, :] >= min_frac)
        pv = np.where(expressed, pv, 1.0)
        k, i, j = np.nonzero((obs_mean > 0) & (pv <= CCI_DETECTED_PVAL))
        gene_a = np.array([a for a, _ in pairs], dtype=object)[k]
        gene_b = np.array([b for _, b in pairs], dtype=object)[k]
        cell_a, cell_b = types.astype(object)[i], types.astype(object)[j]
        gene_pair = gene_a + "_" + gene_b
        cell_pair = cell_a + "|" + cell_b
        df = pd.DataFrame(
            dict(
                zip(
                    columns,
                    [cell_a, cell_b, gene_a, gene_b, gene_pair, cell_pair, obs_mean[k, i, j], pv[k, i, j]],
                    strict=False,
                )
            ),
            index=pd.Index(gene_pair + "--" + cell_pair),
        )
        for c in columns[:6]:
            df[c] = df[c].astype(str)
        if len(df):
            df["mean"] = _snap(df["mean"].to_numpy(), targets=(0.1,))
        out[name] = df
    return out
