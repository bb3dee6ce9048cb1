"""Marker dicts from DEG tables, the cell-surface gene list, and marker-dict utilities.

A marker dict maps a group name to a list of gene symbols.  Nothing here
changes the maps or tables it is given: every result holds new lists.
"""

from __future__ import annotations

import os
from collections import Counter
from collections.abc import Mapping
from importlib.resources import files
from typing import TYPE_CHECKING

import pandas as pd

from lumora._names import _as_list

if TYPE_CHECKING:
    from collections.abc import Sequence

__all__ = [
    "get_markers_from_deg",
    "find_condition_specific_markers",
    "load_surfaceome_genes",
    "remove_common",
    "get_markers_all4",
    "remove_mac_common_markers",
]


_SEP = "_vs_"
_REST = ("rest", "others")


def _splits(key: str) -> list:
    """Every reading (group, reference) of a comparison key, the first "_vs_" first."""
    found, at = [], key.find(_SEP)
    while at != -1:
        found.append((key[:at], key[at + len(_SEP) :]))
        at = key.find(_SEP, at + 1)
    return found


def _comparison_groups(keys, groups=None) -> dict:
    """The group of each comparison key (group + "_vs_" + reference), as a map key -> group.

    A condition may hold "_vs_" itself ('pre_vs_post_vs_rest'), so a key is not cut at its
    first "_vs_" where another reading fits better:

    - with the known ``groups`` (the dataset's conditions), the reading whose group is one of
      them and whose reference is another (or "rest", "others"), the longer group winning;
    - without them, or for a key none of them reads, the reading whose reference is "rest" or
      "others", else the one whose reference the most keys of the map share (the references of
      one map are one condition, or the rest), a tie going to the first "_vs_".

    A key without "_vs_" is its own group.
    """
    keys = [str(k) for k in keys]
    readings = {key: _splits(key) for key in keys}
    shared: dict = {}
    for rs in readings.values():
        for reference in {r for _, r in rs}:
            shared[reference] = shared.get(reference, 0) + 1

    def guessed(rs):
        # max keeps the first of equal ranks: the first "_vs_"
        return max(rs, key=lambda r: (r[1] in _REST, shared[r[1]]), default=None)

    known = None if groups is None else {str(g) for g in groups}
    chosen = {}
    for key, rs in readings.items():
        fit = None
        if known is not None:
            fits = [r for r in rs if r[0] in known and (r[1] in known or r[1] in _REST)]
            fit = max(fits, key=lambda r: len(r[0]), default=None)
        chosen[key] = fit if fit is not None else guessed(rs)
    return {k: (chosen[k][0] if chosen[k] is not None else k) for k in keys}


def _shared_genes(lists) -> set:
    """Genes found in two or more of the lists (a list naming a gene twice counts once)."""
    counts = Counter(g for genes in lists for g in dict.fromkeys(genes))
    return {g for g, n in counts.items() if n >= 2}


def get_markers_from_deg(
    df_dct: Mapping[str, pd.DataFrame],
    ref_col: str = "score",
    N_mkrs: int = 30,
    rem_common: bool = True,
    groups: Sequence[str] | None = None,
) -> dict[str, list[str]] | None:
    """Top genes of each DEG table, filed under the comparison's group.

    Parameters
    ----------
    df_dct
        Map comparison key (group + "_vs_" + reference) -> DEG table indexed by gene.
    ref_col
        Column the rows are ranked on, highest first (missing values last).
    N_mkrs
        Genes taken per table.
    rem_common
        Remove every gene listed by two or more groups.
    groups
        The groups the keys may name (the dataset's conditions), for groups whose
        names hold "_vs_"; None reads them from the keys themselves (see
        :func:`_comparison_groups`).

    Returns
    -------
    dict or None
        Group -> gene list; a later key of the same group replaces an earlier
        one.  None (after an "ERROR: " line) when a table lacks ``ref_col``.
    """
    for table in df_dct.values():
        if ref_col not in table.columns:
            print("ERROR: %s not found in column name of DEG results." % ref_col)
            return None

    group_of = _comparison_groups(df_dct.keys(), groups)
    mkr_dict = {}
    for key, table in df_dct.items():
        ranked = table.sort_values(ref_col, ascending=False, na_position="last", kind="stable")
        mkr_dict[group_of[str(key)]] = list(ranked.index[:N_mkrs])

    if rem_common:
        shared = _shared_genes(mkr_dict.values())
        # Ranking order is kept; each gene appears once.
        mkr_dict = {g: [x for x in dict.fromkeys(genes) if x not in shared] for g, genes in mkr_dict.items()}
    return mkr_dict


def load_surfaceome_genes() -> list[str] | None:
    """The cell-surface gene list of the package, lower-cased, in file order.

    Returns
    -------
    list of str or None
        The genes; None when the package's data folder cannot be found.

    Raises
    ------
    OSError
        The list's file exists but cannot be read.
    """
    try:
        folder = str(files("lumora").joinpath("data"))
        if not os.path.isdir(folder):
            return None
    except Exception:  # noqa: BLE001  (no package data folder: no surface list)
        return None
    with open(folder + "/surfaceome_genes.txt", encoding="utf-8") as fh:
        lines = fh.readlines()
    # Only the line feed goes: a last line written without one keeps its final letter.
    return [(line[:-1] if line.endswith("\n") else line).lower() for line in lines]


def find_condition_specific_markers(
    df_deg_dct: Mapping[str, pd.DataFrame],
    score_col: str = "nz_pct_score",
    pval_col: str = "nz_pct_pval",
    n_markers_max: int = 100,
    score_cutoff: float = 0.25,
    pval_cutoff: float = 0.05,
    nz_pct_fc_cutoff: float = 1.2,
    verbose: bool = False,
    surfaceome_only: bool = True,
    groups: Sequence[str] | None = None,
) -> tuple[dict[str, list[str]], dict[str, pd.DataFrame]]:
    """Markers of each group from stored DEG tables, with the tables of the rows that passed.

    A row passes when its score is at least ``score_cutoff`` and its p-value at
    most ``pval_cutoff``; with ``score_col`` "nz_pct_score" and
    ``nz_pct_fc_cutoff`` above 1 also ``nz_pct_test > nz_pct_ref * nz_pct_fc_cutoff``;
    with ``surfaceome_only`` (and the cell-surface list available) only genes of
    that list, matched without regard to case. ``groups``: the groups the
    comparison keys may name, as for :func:`get_markers_from_deg`.

    Parameters
    ----------
    df_deg_dct
        Map comparison key -> stored DEG table.
    score_col, pval_col
        The columns of the score and of the p-value a row is judged by.
    n_markers_max
        Most markers kept per group.
    score_cutoff, pval_cutoff, nz_pct_fc_cutoff
        What a row must pass (see above).
    verbose
        Print what passed.
    surfaceome_only
        Keep only genes of the package's cell-surface list.
    groups
        The groups the comparison keys may name, or None.

    Returns
    -------
    (mkr_dict, df_deg_dct_updated)
        Group -> up to ``n_markers_max`` genes of the highest scores, sorted by
        code point; and comparison key -> the passing rows without ``Rp``,
        indexed by ``gene``.
    """
    surface = load_surfaceome_genes() if surfaceome_only else None
    surface = None if surface is None else set(surface)
    ratio_test = nz_pct_fc_cutoff > 1 and score_col == "nz_pct_score"

    updated = {}
    progress = ""
    for key, table in df_deg_dct.items():
        keep = (table[score_col] >= score_cutoff) & (table[pval_col] <= pval_cutoff)
        if ratio_test:
            keep &= table["nz_pct_test"] > table["nz_pct_ref"] * nz_pct_fc_cutoff
        if surface is not None:
            keep &= pd.Index([str(g).lower() for g in table.index]).isin(surface)
        kept = table.loc[keep.to_numpy(dtype=bool)].drop(columns="Rp").set_index("gene")
        updated[key] = kept
        progress += "   %s (%i -> %i) \n" % (key, table.shape[0], kept.shape[0])

    if verbose:
        print("N_markers: \n" + progress[:-2])

    mkr_dict = get_markers_from_deg(updated, N_mkrs=n_markers_max, ref_col=score_col, rem_common=False, groups=groups)
    if mkr_dict is None:
        raise KeyError("%s is not a column of the filtered DEG tables" % score_col)

    if verbose:
        counts = "".join("%s (%i), " % (g, len(genes)) for g, genes in mkr_dict.items())
        print("N_markers_selected: " + counts[:-2])

    mkr_dict = {g: sorted(genes) for g, genes in mkr_dict.items()}
    return mkr_dict, updated


def remove_common(mkr_dict: Mapping[str, Sequence[str]], prn: bool = True) -> dict[str, list[str]]:
    """Keep, for every group, the markers no other group lists (sorted, each once).

    Groups left without markers are dropped.  With ``prn`` one line reports
    "group: before > after" for every group whose count changed.

    Parameters
    ----------
    mkr_dict
        Map group -> marker genes.
    prn
        Print the groups whose count changed.

    Returns
    -------
    dict
        Group -> its own markers; groups without any are left out.
    """
    groups = list(mkr_dict.keys())
    counts = Counter(g for genes in mkr_dict.values() for g in set(genes))
    result = {}
    report = []
    for group in groups:
        listed = mkr_dict[group]
        kept = sorted(g for g in set(listed) if counts[g] == 1)
        if prn and len(listed) != len(kept):
            report.append("%s: %i > %i" % (group, len(listed), len(kept)))
        if kept:
            result[group] = kept
    if prn and report:
        print(", ".join(report))
    return result


def get_markers_all4(
    mkr_file: Mapping[str, Sequence[str]],
    target_lst: Sequence[str] | None,
    genes: Sequence[str] | None = None,
    rem_cmn: bool = False,
) -> tuple[list[str], dict[str, list[str]]]:
    """Select groups from a marker database and the distinct markers among ``genes``.

    Parameters
    ----------
    mkr_file
        Marker dict used as the database.
    target_lst
        Groups to take, in this order (missing ones are skipped); None or empty
        takes every group.
    genes
        Gene universe restricting the returned marker list (not the dict).
    rem_cmn
        Pass the selection through :func:`remove_common`.

    Returns
    -------
    (mkrs_all, mkr_dict)
        The distinct markers (in order of first appearance) and the selected
        marker dict; None after an "ERROR: " line when ``mkr_file`` is not a map.
    """
    if not isinstance(mkr_file, Mapping):
        print("ERROR: marker input must be a dictionary.")
        return None

    target_lst = _as_list(target_lst)  # a text is one group, never its letters
    if target_lst:
        selected = [t for t in dict.fromkeys(target_lst) if t in mkr_file]
    else:
        selected = list(mkr_file.keys())
    mkr_dict = {t: list(mkr_file[t]) for t in selected}

    if rem_cmn:
        mkr_dict = remove_common(mkr_dict, prn=True)

    mkrs_all = list(dict.fromkeys(g for lst in mkr_dict.values() for g in lst))
    if genes is not None:
        universe = set(_as_list(genes))
        mkrs_all = [g for g in mkrs_all if g in universe]
    return mkrs_all, mkr_dict


def remove_mac_common_markers(mkrs_dict: Mapping[str, Sequence[str]]) -> dict[str, list[str]]:
    """Remove from the groups named "Mac..." the markers that all of them share.

    Returns the input map itself when fewer than two such groups exist or they
    share nothing; otherwise a new map in the same key order.

    Parameters
    ----------
    mkrs_dict
        Map group -> marker genes.

    Returns
    -------
    dict
        The map without the markers the "Mac..." groups share.
    """
    mac_keys = [k for k in mkrs_dict if str(k).startswith("Mac")]
    if len(mac_keys) < 2:
        return mkrs_dict
    common = set(mkrs_dict[mac_keys[0]])
    for key in mac_keys[1:]:
        common &= set(mkrs_dict[key])
    if not common:
        return mkrs_dict
    mac = set(mac_keys)
    return {k: ([g for g in v if g not in common] if k in mac else list(v)) for k, v in mkrs_dict.items()}
