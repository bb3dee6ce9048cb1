"""Marker refinement the straightforward way: fractions by masking dense cells x genes tables.

The reference the tests and the benchmark hold the library's kernel path to:
each step spelled out over dense tables of the working subsets.
"""

import copy

import numpy as np
import pandas as pd

from lumora.figkit import get_markers_all4, remove_mac_common_markers

from .tables import dense_table

__all__ = ["dense_update", "dense_best_markers"]


def _candidates(listed, allowed):
    listed = set(listed)
    return [g for g in dict.fromkeys(allowed) if g in listed]


def _dense_fractions(X, y, g, cands):
    inside = X.loc[(y == g).to_numpy(), cands] > 0
    outside = X.loc[(y != g).to_numpy(), cands] > 0
    return inside.mean(axis=0).to_numpy(float), outside.mean(axis=0).to_numpy(float)


def dense_update(mkrs_all, mkr_dict, X, y, rend=None, cutoff=0.3, Npt=20, Npt_tot=0):
    y = y.loc[X.index]
    if rend is None:
        ct_list = sorted(mkr_dict)
        rend = {g: g for g in ct_list}
    else:
        ct_list = list(rend)
    df = pd.DataFrame(0.0, index=ct_list, columns=list(mkrs_all))
    for g in ct_list:
        if g in mkr_dict:
            cands = _candidates(mkr_dict[g], mkrs_all)
            df.loc[g, cands] = _dense_fractions(X, y, g, cands)[0]

    def rank(pe):
        return sorted(range(len(pe)), key=lambda i: (np.isnan(pe[i]), -pe[i] if not np.isnan(pe[i]) else 0))

    if len(df) == 1:
        g = ct_list[0]
        cands = _candidates(mkr_dict[g], mkrs_all)
        pe, pex = _dense_fractions(X, y, g, cands)
        coll = [cands[i] for i in rank(pe) if pe[i] >= cutoff]
        chosen = (coll or cands)[: min(Npt, len(coll or cands))]
        return {rend[g]: chosen}, df, [v for v in pe if not np.isnan(v)], [v for v in pex if not np.isnan(v)]

    df = df.loc[:, df.max(axis=0, skipna=True) > 0] if len(df) else df.iloc[:, :0]
    refined, ped, pexd = {}, {}, {}
    for g in ct_list:
        if g not in mkr_dict:
            continue
        cands = _candidates(mkr_dict[g], list(df.columns))
        pe, pex = _dense_fractions(X, y, g, cands)
        sel = [i for i in rank(pe) if pe[i] >= cutoff] or list(range(len(cands)))
        sel = sel[: min(Npt, len(sel))]
        refined[rend[g]] = [cands[i] for i in sel]
        ped[rend[g]], pexd[rend[g]] = [pe[i] for i in sel], [pex[i] for i in sel]
    names = [rend[g] for g in ct_list if g in mkr_dict]
    pe_lst = [v for n in names for v in ped[n]]
    pex_lst = [v for n in names for v in pexd[n]]
    if Npt_tot is not None and Npt_tot > 20 and pe_lst:
        vals = np.sort(np.array(pe_lst))
        th = vals[len(vals) - Npt_tot] if len(vals) > Npt_tot else vals[0]
        pe_lst, pex_lst = [], []
        for n in names:
            keep = [i for i, v in enumerate(ped[n]) if v >= th]
            refined[n] = [refined[n][i] for i in keep]
            pe_lst += [ped[n][i] for i in keep]
            pex_lst += [pexd[n][i] for i in keep]
    out = {}
    for k in mkr_dict:
        name = rend.get(k, k)
        if name in refined:
            out[name] = refined[name]
    return out, df, pe_lst, pex_lst


def dense_best_markers(
    adata, markers_in=None, var_group_col=None, nz_frac_cutoff=0.1, rem_n=3, N_cells_min=20, N_per_group=15, N_total=200
):
    """The straightforward pipeline, with dense tables of the working subsets."""
    if markers_in is None:
        start = copy.deepcopy(adata.uns["Celltype_marker_DB"]["subset_markers_dict"])
        var_group_col = "celltype_subset"
    else:
        start = copy.deepcopy(markers_in)
    mkrs_all, cand = get_markers_all4(start, sorted(start), genes=list(adata.var_names))
    sub = adata[adata.obs[var_group_col].isin(list(cand)).to_numpy(), mkrs_all].copy()
    d1 = dense_update(
        mkrs_all, cand, dense_table(sub), sub.obs[var_group_col], None, cutoff=0, Npt=2 * N_per_group, Npt_tot=0
    )[0]
    d1 = remove_mac_common_markers(d1)
    if rem_n > 0:
        n = pd.Series([g for v in d1.values() for g in set(v)]).value_counts()
        d1 = {k: [g for g in v if n[g] < rem_n] for k, v in d1.items()}
    tally = sub.obs[var_group_col].value_counts()
    kept = {k: v for k, v in d1.items() if k in tally.index and tally[k] >= N_cells_min}
    if not kept:
        return None, None, None
    sub = sub[sub.obs[var_group_col].isin(list(kept)).to_numpy()].copy()
    d2 = dense_update(
        sorted({g for v in kept.values() for g in v}),
        kept,
        dense_table(sub),
        sub.obs[var_group_col],
        None,
        cutoff=nz_frac_cutoff,
        Npt=N_per_group,
        Npt_tot=N_total,
    )[0]
    d2 = {k: v for k, v in d2.items() if v}
    if markers_in is None:
        # plain text labels in an object column, as astype(str) gave before pandas 3
        labels = sub.obs[var_group_col]
        sub.obs[var_group_col] = pd.Series([str(v) for v in labels], index=labels.index, dtype=object)
        sub = sub[sub.obs[var_group_col].isin(list(d2)).to_numpy()].copy()
    return d2, sub, var_group_col
