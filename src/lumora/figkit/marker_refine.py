"""Refinement of marker dicts by how many of a group's cells express each marker.

The in-group fraction of a marker is the share of a group's cells whose value
is above zero; the out-group fraction the same over every other cell.  Both
come from per-group counts of expressing cells, which the group-statistics
kernel computes for all groups in one pass over the (sparse) matrix, restricted
to the candidate genes: no cells x genes table is ever built.
"""

from __future__ import annotations

import copy
from collections import Counter
from typing import TYPE_CHECKING

import numpy as np
import pandas as pd
import scipy.sparse as sp

from lumora._chunks import is_out_of_core, subset_in_memory
from lumora._kernels import encode_groups, group_stats
from lumora._names import gene_positions
from lumora._order import ordered_entry
from lumora._text import anndata_name_checks, as_text

from .markers import get_markers_all4, remove_mac_common_markers

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence

    from anndata import AnnData

__all__ = ["update_markers_dict2", "get_best_markers"]


class _ExpressingCounts:
    """Cells expressing each gene, per group, plus the cells of no listed group.

    ``above`` is (groups + 1) x genes and ``rows`` has groups + 1 entries; the
    last row holds the cells whose label is none of the groups, which count only
    on the out-of-group side.
    """

    def __init__(self, groups, genes, above, rows):
        self.group_index = {g: i for i, g in enumerate(groups)}
        self.gene_index = {g: i for i, g in enumerate(genes)}
        self.above = np.asarray(above, dtype=np.float64)
        self.rows = np.asarray(rows, dtype=np.float64)
        self.total_above = self.above.sum(axis=0)
        self.total_rows = self.rows.sum()

    def fractions(self, group, genes) -> tuple[np.ndarray, np.ndarray]:
        """In-group and out-of-group fractions of ``genes`` (NaN where a side has no cell)."""
        gi = self.group_index[group]
        cols = np.fromiter((self.gene_index[g] for g in genes), dtype=np.int64, count=len(genes))
        inside = self.above[gi, cols]
        n_in = self.rows[gi]
        n_out = self.total_rows - n_in
        with np.errstate(invalid="ignore", divide="ignore"):
            pe = inside / n_in if n_in > 0 else np.full(len(genes), np.nan)
            pex = (self.total_above[cols] - inside) / n_out if n_out > 0 else np.full(len(genes), np.nan)
        return pe, pex

    def restricted(self, groups) -> _ExpressingCounts:
        """The counts over the cells of ``groups`` only (others dropped from both sides)."""
        pos = [self.group_index[g] for g in groups]
        above = np.vstack([self.above[pos], np.zeros((1, self.above.shape[1]))])
        rows = np.append(self.rows[pos], 0.0)
        return _ExpressingCounts(groups, list(self.gene_index), above, rows)


def _count_expressing(X, codes, n_groups, positions) -> tuple[np.ndarray, np.ndarray]:
    """Kernel counts of values above zero; code -1 rows go to the extra last group."""
    codes = np.where(codes < 0, n_groups, codes)
    stats = group_stats(X, codes, n_groups + 1, threshold=0.0, columns=positions)
    return stats.above, stats.rows


def _counts_from_table(X: pd.DataFrame, y, groups, genes) -> _ExpressingCounts:
    labels = y if y.index.equals(X.index) else y.loc[X.index]
    indexer = X.columns.get_indexer(genes)
    if (indexer < 0).any():
        missing = [g for g, i in zip(genes, indexer, strict=False) if i < 0]
        raise KeyError(f"{missing} not in the columns of X")
    codes, _ = encode_groups(labels, categories=groups)
    above, rows = _count_expressing(np.asarray(X.to_numpy()), codes, len(groups), indexer)
    return _ExpressingCounts(groups, genes, above, rows)


def _candidates(listed, allowed) -> list:
    """The entries of ``allowed`` (distinct, in its order) that the group lists."""
    listed = set(listed)
    return [g for g in allowed if g in listed]


def _ranked(pe: np.ndarray) -> np.ndarray:
    # highest first, NaN last (a negated NaN still sorts last)
    return np.argsort(-pe, kind="stable")


def _first(items, cap) -> list:
    return list(items)[: int(min(cap, len(items)))]


def _refine(mkrs_all, mkr_dict, rend, counts_for, cutoff, Npt, Npt_tot, prn):
    """The refinement itself, given ``counts_for(groups, genes)`` -> :class:`_ExpressingCounts`."""
    if rend is None:
        ct_list = sorted(mkr_dict.keys())
        name_of = {g: g for g in ct_list}
    else:
        ct_list = list(rend.keys())
        name_of = dict(rend)
    columns = list(mkrs_all)
    distinct = list(dict.fromkeys(columns))
    listed_groups = [g for g in ct_list if g in mkr_dict]
    if len(ct_list) == 1:
        listed_groups = ct_list  # the lone group must be listed (a missing key fails below)

    cand_sets = {g: _candidates(mkr_dict[g], distinct) for g in listed_groups}
    needed = list(dict.fromkeys(x for g in listed_groups for x in cand_sets[g]))
    counts = counts_for(ct_list, needed)

    positions = {}
    for j, gene in enumerate(columns):
        positions.setdefault(gene, []).append(j)
    table = np.zeros((len(ct_list), len(columns)))
    fractions = {}
    for gi, g in enumerate(ct_list):
        if g not in cand_sets:
            continue
        pe, pex = counts.fractions(g, cand_sets[g])
        fractions[g] = dict(zip(cand_sets[g], zip(pe.tolist(), pex.tolist(), strict=False), strict=False))
        for gene, value in zip(cand_sets[g], pe.tolist(), strict=False):
            table[gi, positions[gene]] = value

    with np.errstate(invalid="ignore"):
        if len(ct_list) == 1:
            g = ct_list[0]
            cands = cand_sets[g]
            pe = np.array([fractions[g][c][0] for c in cands], dtype=float)
            pex = np.array([fractions[g][c][1] for c in cands], dtype=float)
            collected = [cands[i] for i in _ranked(pe) if pe[i] >= cutoff]
            pe_lst = [v for v in pe.tolist() if not np.isnan(v)]
            pex_lst = [v for v in pex.tolist() if not np.isnan(v)]
            chosen = _first(collected, Npt) if collected else _first(cands, Npt)
            df = pd.DataFrame(table, index=ct_list, columns=columns)
            return {name_of[g]: chosen}, df, pe_lst, pex_lst

        # A marker that no group expresses in any cell cannot be chosen.
        if len(ct_list):
            col_max = np.nanmax(np.where(np.isnan(table), -np.inf, table), axis=0)
            keep = col_max > 0
        else:
            keep = np.zeros(len(columns), dtype=bool)
        df = pd.DataFrame(table[:, keep], index=ct_list, columns=[c for c, k in zip(columns, keep, strict=False) if k])
        allowed = set(df.columns)

        refined, pe_dict, pex_dict = {}, {}, {}
        for g in listed_groups:
            cands = [c for c in cand_sets[g] if c in allowed]
            pe = np.array([fractions[g][c][0] for c in cands], dtype=float)
            pex = np.array([fractions[g][c][1] for c in cands], dtype=float)
            picked = [i for i in _ranked(pe) if pe[i] >= cutoff]
            if not picked:
                picked = list(range(len(cands)))
            picked = _first(picked, Npt)
            name = name_of[g]
            refined[name] = [cands[i] for i in picked]
            pe_dict[name] = [float(pe[i]) for i in picked]
            pex_dict[name] = [float(pex[i]) for i in picked]

        names = [name_of[g] for g in listed_groups]
        pe_lst = [v for n in names for v in pe_dict[n]]
        pex_lst = [v for n in names for v in pex_dict[n]]
        if Npt_tot is not None and Npt_tot > 20 and pe_lst:
            total_before = sum(len(refined[n]) for n in names)
            ordered = np.sort(np.array(pe_lst, dtype=float))  # NaN after all numbers
            n = len(ordered)
            threshold = ordered[n - int(Npt_tot)] if n > Npt_tot else ordered[0]
            pe_lst, pex_lst = [], []
            for name in names:
                keep_at = [i for i, v in enumerate(pe_dict[name]) if v >= threshold]
                refined[name] = [refined[name][i] for i in keep_at]
                pe_lst += [pe_dict[name][i] for i in keep_at]
                pex_lst += [pex_dict[name][i] for i in keep_at]
            total_after = sum(len(refined[n]) for n in names)
            # Ended whatever ``prn`` says: an unended line runs into the next message printed.
            print("Num markers selected: %i -> %i " % (total_before, total_after))

    result = {}
    for key in mkr_dict:
        name = name_of.get(key, key) if rend is not None else key
        if name in refined:
            result[name] = refined[name]
    return result, df, pe_lst, pex_lst


def _text_label_in(labels: pd.Series, keys: set) -> np.ndarray:
    """Whether each label, as text, is one of ``keys`` (a categorical column is judged per category)."""
    if isinstance(labels.dtype, pd.CategoricalDtype):
        per_category = np.array([str(c) in keys for c in labels.cat.categories] + [False])
        return per_category[labels.cat.codes.to_numpy()]  # code -1 (missing) takes the last entry
    return as_text(labels).isin(keys).to_numpy()


def _subset_copy(adata, cells, genes):
    """``adata[cells, genes].copy()``, with less transient memory.

    AnnData selects the rows of every gene before the columns (a transient copy
    of the cells' whole expression) and copies each sliced ``.obsm`` matrix once
    more; here the few gene columns are taken first and every matrix is sliced
    once.  The result is the same.
    """
    if is_out_of_core(adata.X) or any(is_out_of_core(m) for m in adata.obsm.values()):
        return subset_in_memory(adata, np.flatnonzero(cells), columns=genes)
    view = adata[cells, genes]
    mutated_copy = getattr(view, "_mutated_copy", None)
    sliceable = all(sp.issparse(m) or isinstance(m, np.ndarray) for m in adata.obsm.values())
    if adata.is_view or not sp.issparse(adata.X) or mutated_copy is None or not sliceable or len(adata.layers):
        return view.copy()
    rows = np.flatnonzero(cells)
    obsm = {key: m[rows] for key, m in adata.obsm.items()}
    return mutated_copy(X=adata.X[:, genes][rows], obsm=obsm)


def update_markers_dict2(
    mkrs_all: Sequence[str],
    mkr_dict: Mapping[str, Sequence[str]],
    X: pd.DataFrame,
    y: pd.Series,
    rend: Mapping[str, str] | None = None,
    cutoff: float = 0.3,
    Nall: int = 20,
    Npt: int = 20,
    Npt_tot: int = 0,
    prn: bool = True,
) -> tuple[dict[str, list[str]], pd.DataFrame, list, list]:
    """Refine a marker dict by the in-group expressing fraction of each marker.

    Parameters
    ----------
    mkrs_all
        Candidate genes; only these can be chosen.
    mkr_dict
        Group -> marker genes.
    X
        Cells x genes table (only values above zero matter).
    y
        Group label per cell, matched to the rows of ``X`` by cell identifier.
    rend
        Group -> name in the result; its keys are then the groups processed, in
        its order.  None processes the groups of ``mkr_dict`` in sorted order.
    cutoff
        Least in-group fraction of a selected marker.
    Nall
        Accepted for compatibility; unused.
    Npt
        Markers kept per group.
    Npt_tot
        Total cap over all groups, active above 20 (one pooled threshold).
    prn
        Kept for callers; the total-cap message always ends its line.

    Returns
    -------
    (mkrs_dict2, df, pe_lst, pex_lst)
        The refined dict (in the key order of ``mkr_dict``), the in-group
        fraction table (groups x candidates), and the in-group and out-of-group
        fractions of the kept markers (of all candidates for a single group).
    """
    return _refine(
        mkrs_all,
        mkr_dict,
        rend,
        lambda groups, genes: _counts_from_table(X, y, groups, genes),
        cutoff,
        Npt,
        Npt_tot,
        prn,
    )


def get_best_markers(
    adata: AnnData,
    markers_in: Mapping[str, Sequence[str]] | None = None,
    var_group_col: str | None = None,
    nz_frac_cutoff: float = 0.1,
    rem_mkrs_common_in_N_groups_or_more: int = 3,
    N_cells_min: int = 20,
    N_markers_per_group_max: int = 15,
    N_markers_total: int = 200,
    prn: bool = True,
) -> tuple[dict[str, list[str]], AnnData, str] | tuple[None, None, None]:
    """Markers worth showing for each group of cells, for the marker expression dot plot.

    Starting from ``markers_in`` (or the dataset's
    ``.uns["Celltype_marker_DB"]["subset_markers_dict"]``, grouped by
    ``celltype_subset``), two refinement passes keep markers expressed in many
    of a group's cells, with the markers shared by the "Mac..." groups and by
    ``rem_mkrs_common_in_N_groups_or_more`` or more groups removed in between;
    groups with fewer than ``N_cells_min`` cells are dropped.

    Parameters
    ----------
    adata
        The dataset.
    markers_in
        Map group -> candidate markers; None takes the dataset's marker database.
    var_group_col
        The ``.obs`` column of the groups; None takes ``celltype_subset``.
    nz_frac_cutoff
        Least share of a group's cells that must express a kept marker.
    rem_mkrs_common_in_N_groups_or_more
        Markers listed by this many groups or more are removed.
    N_cells_min
        Groups with fewer cells are dropped.
    N_markers_per_group_max, N_markers_total
        Most markers kept per group and in all.
    prn
        Print the refinement's progress lines.

    Returns
    -------
    (mkrs_dict, adata_t, var_group_col)
        The refined dict (groups in sorted order), a copy of the dataset holding
        the cells of the kept groups and every candidate marker as genes, and
        the group column used; ``(None, None, None)`` when no group has enough
        cells.  Neither ``adata`` nor ``markers_in`` is changed.
    """
    refined = refined_markers(
        adata,
        markers_in,
        var_group_col,
        nz_frac_cutoff,
        rem_mkrs_common_in_N_groups_or_more,
        N_cells_min,
        N_markers_per_group_max,
        N_markers_total,
        prn,
    )
    if refined is None:
        return None, None, None
    final, cells, genes, var_group_col, from_db = refined
    return final, marker_cells(adata, cells, genes, var_group_col if from_db else None), var_group_col


def marker_cells(adata, cells, genes, text_column=None, *, lend_matrix: bool = False):
    """The cells ``cells`` of ``adata`` with the candidate ``genes``, their ``text_column`` made text.

    A copy; with ``lend_matrix``, a dataset in memory whose cells are all kept
    lends its matrix instead (for a caller that only reads ``.X``), under an
    ``.obs`` of its own and without its layers.
    """
    if lend_matrix and cells.all() and not adata.is_view and adata.raw is None and not is_out_of_core(adata.X):
        import anndata as ad  # optional for the library as a whole: needed here only

        with anndata_name_checks(adata.obs_names, count_repeats=False):
            adata_t = ad.AnnData(X=adata.X, obs=adata.obs.copy(), var=adata.var.copy())
    else:
        adata_t = _subset_copy(adata, cells, genes)
    if text_column is not None:
        adata_t.obs[text_column] = as_text(adata_t.obs[text_column])
    return adata_t


def refined_markers(
    adata,
    markers_in=None,
    var_group_col=None,
    nz_frac_cutoff=0.1,
    rem_mkrs_common_in_N_groups_or_more=3,
    N_cells_min=20,
    N_markers_per_group_max=15,
    N_markers_total=200,
    prn=True,
):
    """:func:`get_best_markers` up to its copy.

    Returns (refined dict, mask of the cells kept, positions of the candidate genes, group column,
    whether the markers came from the database); None when no group has enough cells.
    """
    from_db = markers_in is None
    if from_db:
        start = copy.deepcopy(ordered_entry(adata, "Celltype_marker_DB")["subset_markers_dict"])
        var_group_col = "celltype_subset"
    else:
        start = copy.deepcopy(markers_in)

    mkrs_all, cand_dict = get_markers_all4(start, sorted(start.keys()), genes=adata.var_names, rem_cmn=False)
    labels = adata.obs[var_group_col]
    groups = sorted(cand_dict.keys())
    codes, _ = encode_groups(labels, categories=groups)
    in_subset = codes >= 0

    # One kernel pass serves both refinements: the second one works on the
    # cells of a subset of the same groups.
    above, rows = _count_expressing(adata.X, codes, len(groups), gene_positions(adata.var_names, mkrs_all))
    counts = _ExpressingCounts(groups, mkrs_all, above, rows)

    pass1, _, _, _ = _refine(
        mkrs_all, cand_dict, None, lambda g, _genes: counts, 0, 2 * N_markers_per_group_max, 0, prn
    )
    pass1 = remove_mac_common_markers(pass1)

    if rem_mkrs_common_in_N_groups_or_more > 0:
        listed_by = Counter(g for genes in pass1.values() for g in set(genes))
        common = {g for g, n in listed_by.items() if n >= rem_mkrs_common_in_N_groups_or_more}
        pass1 = {k: [g for g in v if g not in common] for k, v in pass1.items()}

    tally = labels[in_subset].value_counts()
    kept = {k: v for k, v in pass1.items() if k in tally.index and tally[k] >= N_cells_min}
    if not kept:
        return None

    kept_groups = list(kept.keys())
    counts2 = counts.restricted(kept_groups)
    pass2_genes = sorted({g for v in kept.values() for g in v})
    final, _, _, _ = _refine(
        pass2_genes,
        kept,
        None,
        lambda g, _genes: counts2,
        nz_frac_cutoff,
        N_markers_per_group_max,
        N_markers_total,
        prn,
    )
    final = {k: v for k, v in final.items() if len(v) > 0}

    kept_codes, _ = encode_groups(labels, categories=kept_groups)
    cells = kept_codes >= 0
    if from_db:
        cells &= _text_label_in(labels, set(final.keys()))
    return final, cells, gene_positions(adata.var_names, mkrs_all), var_group_col, from_db
