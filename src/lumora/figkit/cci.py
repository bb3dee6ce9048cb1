"""Cell-cell interaction tables: identifiers, gene subsets, per-sample means, group tests and counts.

A CCI table holds one ligand-receptor interaction per row, indexed by the id
``gene_A + "_" + gene_B + "--" + cell_A + "|" + cell_B``, with the columns
``cell_A``, ``cell_B``, ``gene_A``, ``gene_B`` (a complex as its members joined
by "+"), ``gene_pair``, ``cell_pair``, ``mean`` and ``pval``.  A CCI table map
is ``{group: CCI table}``, a group being a condition or a sample.
"""

from __future__ import annotations

import re
from collections.abc import Mapping
from typing import TYPE_CHECKING

import numpy as np
import pandas as pd
from IPython.display import display
from scipy import stats

from lumora._names import _as_list, _as_list_or_none
from lumora._order import ordered_entry

from .samples import get_sample_and_group_from_sample_ext

if TYPE_CHECKING:
    from collections.abc import Sequence

    from anndata import AnnData

__all__ = [
    "cpdb_get_gp_n_cp",
    "cci_get_all_pairs",
    "get_subset_from_cci_result_df",
    "get_cci_means",
    "cci_get_diff_interactions",
    "test_group_diff",
    "cci_remove_common",
    "cci_get_ni_mat",
    "get_cci_ni_mat",
    "cci_get_df_to_plot",
    "top_gene_pair_rows",
]

_ID_COLUMNS = ["gene_pair", "cell_pair", "gene_A", "gene_B", "cell_A", "cell_B"]
_ABSENT_FILL = {"mean": 0, "pval": 1}  # neutral values where a group lacks an interaction


# ------------------------------------------------------------------ identifiers


def cpdb_get_gp_n_cp(idx: str) -> tuple[str, str, str, str, str, str]:
    """Split an interaction id into (gene pair, cell pair, gene A, gene B, cell A, cell B).

    Pieces beyond the second at any separator are ignored: "A_B_C--X|Y" gives the
    gene pair "A_B_C" with gene A "A" and gene B "B".

    Parameters
    ----------
    idx
        An interaction id such as "CXCL9_CXCR3--Macrophage|CD8+ T cell".

    Returns
    -------
    tuple of str
        Gene pair, cell pair, gene A, gene B, cell A and cell B.

    Raises
    ------
    IndexError
        When the id has no "--", its gene pair no "_" or its cell pair no "|".
    """
    parts = idx.split("--")
    gene_pair, cell_pair = parts[0], parts[1]
    genes = gene_pair.split("_")
    cells = cell_pair.split("|")
    return gene_pair, cell_pair, genes[0], genes[1], cells[0], cells[1]


def _first_two(texts: list, sep: str) -> np.ndarray:
    """(n, 2) object array of the first two pieces of each text split at ``sep``; ValueError if one lacks it."""
    table = np.empty((len(texts), 2), dtype=object)
    if texts:
        # unpacking raises for a text without ``sep``; a short row would otherwise broadcast
        table[:] = [(a, b) for a, b, *_ in (t.split(sep, 2) for t in texts)]
    return table


def _split_ids(ids) -> list:
    """The six identifier parts of many ids at once, as arrays in ``_ID_COLUMNS`` order."""
    ids = list(ids)
    try:
        # Plain str.split is several times faster than pandas' string methods, and the
        # gene and cell pairs repeat across ids, so each distinct pair is split once.
        # An id that cannot be split goes to the path below, which names it.
        pair_halves = _first_two(ids, "--")
        out = [pair_halves[:, 0].copy(), pair_halves[:, 1].copy()]
        for column, sep in ((out[0], "_"), (out[1], "|")):
            codes, distinct = pd.factorize(column)
            members = _first_two(list(distinct), sep)
            out += [members[codes, 0], members[codes, 1]]
    except (ValueError, AttributeError, TypeError):
        pass
    else:
        return [out[k] for k in (0, 1, 2, 3, 4, 5)]
    s = pd.Series(ids, dtype=object)

    def halves(texts: pd.Series, sep: str):
        pieces = texts.str.split(sep, regex=False)
        first, second = pieces.str[0], pieces.str[1]
        if second.isna().any():
            bad = s[second.isna().to_numpy()].iloc[0]
            raise IndexError(f"interaction id {bad!r} lacks the separator {sep!r}")
        return first, second

    gene_pair, cell_pair = halves(s, "--")
    gene_a, gene_b = halves(gene_pair, "_")
    cell_a, cell_b = halves(cell_pair, "|")
    return [p.to_numpy(dtype=object) for p in (gene_pair, cell_pair, gene_a, gene_b, cell_a, cell_b)]


def cci_get_all_pairs(cci_df_dct: Mapping[str, pd.DataFrame]) -> tuple[list[str], list[str]]:
    """Every distinct ``gene_pair`` and every distinct ``cell_pair`` of the tables of a map.

    Parameters
    ----------
    cci_df_dct
        Map group -> CCI table.

    Returns
    -------
    (gene_pairs, cell_pairs)
        Two lists in no particular order; sort them where order matters.
    """
    gene_pairs, cell_pairs = set(), set()
    for df in cci_df_dct.values():
        gene_pairs.update(df["gene_pair"])
        cell_pairs.update(df["cell_pair"])
    return list(gene_pairs), list(cell_pairs)


def get_subset_from_cci_result_df(
    cci_res_df: pd.DataFrame, target_genes: Sequence[str], colA: str = "gene_A", colB: str = "gene_B"
) -> pd.DataFrame:
    """Rows of a CCI table in which a target gene is a whole partner or a whole complex member.

    The target "L" matches "L", "L+M" and "K+L", never "LX" or "KL"; targets are
    matched literally ("." is a dot).  An empty target list matches nothing on a
    well-formed table.

    Parameters
    ----------
    cci_res_df
        A CCI table.
    target_genes
        Gene names to match.
    colA, colB
        The columns of the two partners' genes.

    Returns
    -------
    pandas.DataFrame
        A deep copy of the matching rows, with the input's columns, index labels and
        order; possibly empty.  The input is not changed.
    """
    return cci_res_df[gene_member_mask(cci_res_df, target_genes, colA, colB)].copy(deep=True)


def gene_member_mask(cci_res_df, target_genes, colA="gene_A", colB="gene_B") -> np.ndarray:
    """Boolean mask of the rows in which a target gene is a whole partner or a whole complex member.

    The matching rule of :func:`get_subset_from_cci_result_df`, as a mask over the rows.
    """
    pattern = r"(?:^|\+)(?:%s)(?:\+|$)" % "|".join(re.escape(g) for g in _as_list(target_genes))
    # not in place: under copy-on-write (pandas 3) to_numpy hands out read-only views
    hit_a = cci_res_df[colA].str.contains(pattern, regex=True, na=False).to_numpy(dtype=bool)
    return hit_a | cci_res_df[colB].str.contains(pattern, regex=True, na=False).to_numpy(dtype=bool)


def top_gene_pair_rows(gene_pairs, pval, mean, n_gene_pairs: int) -> np.ndarray:
    """Positions of the best rows of the leading ``n_gene_pairs`` gene pairs.

    Rows are ranked by ascending ``pval``, then descending ``mean``, ties keeping
    their given order; the longest ranked prefix holding at most ``n_gene_pairs``
    distinct gene pairs is kept: every row when all pairs fit, none for 0 or less.
    The positions come back in ranked order.
    """
    pval = np.asarray(pval, dtype=float)
    mean = np.asarray(mean, dtype=float)
    if n_gene_pairs < 1:
        return np.empty(0, dtype=np.intp)
    gene_pairs = np.asarray(gene_pairs, dtype=object)
    # Rows with a p-value at most the k-th smallest rank ahead of all others, so ranking
    # them alone gives the head of the full ranking; when the cut falls inside it, the
    # rest is never sorted.  k grows fourfold, and the whole table is ranked at last.
    k = 4096
    while k < pval.size and pval.ndim == 1 and mean.shape == pval.shape:
        bound = np.partition(pval, k - 1)[k - 1]
        if np.isnan(bound):  # NaN sorts last: fewer than k ranked values
            break
        head = np.flatnonzero(pval <= bound)  # ascending positions keep the tie order
        head = head[np.lexsort((-mean[head], pval[head]))]
        cut = _pair_cut(gene_pairs, head, n_gene_pairs)
        if cut is not None:
            return head[:cut]
        k *= 4
    order = np.lexsort((-mean, pval))  # stable: the last key is the primary one
    cut = _pair_cut(gene_pairs, order, n_gene_pairs)
    return order if cut is None else order[:cut]


def _pair_cut(gene_pairs, order, n_gene_pairs: int):
    """Length of the longest prefix of ``order`` with at most ``n_gene_pairs`` pairs; None when all of it fits."""
    # Factorising a ranked prefix numbers its pairs by first appearance; the cut falls
    # at the first row of the pair numbered n.  The prefix grows fourfold until it
    # holds that row, so the leading pairs are found without ranking every row's pair.
    size = 4096
    while True:
        pair_rank = pd.factorize(gene_pairs[order[:size]])[0]
        beyond = np.flatnonzero(pair_rank >= n_gene_pairs)
        if beyond.size:
            return int(beyond[0])
        if size >= len(order):
            return None
        size *= 4


# --------------------------------------------------------------- per-sample means


def get_cci_means(
    obj: AnnData | Mapping[str, pd.DataFrame],
    cci_idx_lst: Sequence[str] | None = None,
    cells: Sequence[str] = [],
    genes: Sequence[str] = [],
    pval_cutoff: float = 0.05,
) -> pd.DataFrame | None:
    """Sample x interaction table of ``mean`` values from per-sample CCI tables.

    Parameters
    ----------
    obj
        The processed dataset (its ``.uns["CCI_sample"]`` is used) or a CCI table map
        ``{sample: table}``.
    cci_idx_lst
        The interaction ids to tabulate, in order.  None selects every id that is
        significant (``pval <= pval_cutoff``) in at least one sample and, when given,
        has ``cell_A`` or ``cell_B`` among ``cells`` and one of ``genes`` as a whole
        partner or whole complex member ("CD74" matches "CD74+CXCR4"), as the CCI dot
        plot's gene filter matches.
    cells, genes
        With ``cci_idx_lst`` None, keep only interactions of these cell types
        and genes (empty: no restriction).
    pval_cutoff
        Significance threshold of the selection, inclusive.

    Returns
    -------
    pandas.DataFrame or None
        One row per sample (map order; for a dataset, the order of the
        ``sample`` categories, then any other sample sorted): ``Group`` first, then one float column per id
        (NaN where the sample's table lacks it).  For a dataset, ``Group`` is the
        sample's condition from ``.uns["lut_sample_to_cond"]`` (the sample itself when
        absent) and, in samples of the ``REF_NORMAL_CONDITIONS`` of
        ``.uns["analysis_parameters"]``, each "Aneuploid" interaction takes the values
        of its "Diploid" counterpart.  For a map, ``Group`` is the text before the
        first blank of the sample name ("-" without one).  None, with an "ERROR: "
        line, for any other input.
    """
    import anndata

    is_dataset = isinstance(obj, anndata.AnnData)
    if is_dataset:
        # samples (the rows, and the first table's ids first) in the dataset's one order
        cci = ordered_entry(obj, "CCI_sample")
    elif isinstance(obj, Mapping):
        cci = obj
    else:
        print("ERROR: Input object must be either AnnData or dictionary containing CCI results. ")
        return None

    if cci_idx_lst is None:
        ids = _significant_ids(cci, _as_list(cells), _as_list(genes), pval_cutoff)
    else:
        ids = _as_list(cci_idx_lst)

    samples = list(cci.keys())
    wanted = pd.Index(ids, dtype=object)
    values = np.full((len(samples), len(ids)), np.nan)
    for r, sample in enumerate(samples):
        table = cci[sample]
        at = table.index.get_indexer(wanted)
        found = at >= 0
        values[r, found] = table["mean"].to_numpy(dtype=float, na_value=np.nan)[at[found]]
    df = pd.DataFrame(values, index=pd.Index(samples, dtype=object), columns=wanted)

    if is_dataset:
        lut = ordered_entry(obj, "lut_sample_to_cond")
        group = [lut[s] if s in lut else s for s in samples]
    else:
        group = get_sample_and_group_from_sample_ext(samples)[1]
    df.insert(0, "Group", group)

    if is_dataset:
        _use_diploid_in_reference(df, obj.uns["analysis_parameters"]["REF_NORMAL_CONDITIONS"])
    return df


def _significant_ids(cci, cells, genes, pval_cutoff) -> list:
    """Ids qualifying in at least one table, first table's in row order, each once."""
    ids: dict = {}
    for table in cci.values():
        keep = table["pval"].to_numpy(dtype=float, na_value=np.nan) <= pval_cutoff
        if len(cells) > 0:
            keep &= (table["cell_A"].isin(cells) | table["cell_B"].isin(cells)).to_numpy()
        if len(genes) > 0:
            keep &= gene_member_mask(table, genes)
        ids.update(dict.fromkeys(table.index[keep]))
    return list(ids)


def _use_diploid_in_reference(df: pd.DataFrame, ref) -> None:
    """In reference-normal rows, give each "Aneuploid" id column its "Diploid" partner's values."""
    if ref is None:
        return
    if isinstance(ref, str):
        ref = [ref]
    rows = df["Group"].isin(list(ref)).to_numpy()
    if not rows.any():
        return
    columns = list(df.columns[1:])
    present = set(columns)
    for col in columns:
        if "Aneuploid" in str(col):
            partner = str(col).replace("Aneuploid", "Diploid")
            if partner in present:
                df.loc[rows, col] = df.loc[rows, partner].to_numpy()


# -------------------------------------------------------------------- group tests


def cci_get_diff_interactions(
    df_cci_sample: pd.DataFrame,
    sample_group_map: Mapping[str, str] | None = None,
    ref_group: str | None = None,
    pval_cutoff: float = 0.05,
    equal_var: bool = False,
) -> pd.DataFrame:
    """Test every item of a sample x item table between groups of samples.

    Parameters
    ----------
    df_cci_sample
        Samples as rows, numeric items as columns, optionally a ``Group`` column
        (which then takes precedence over ``sample_group_map``).
    sample_group_map
        ``{sample: group}``, used only without a ``Group`` column.
    ref_group
        None tests every pair of groups (the later group first: "Y_vs_X" for X < Y);
        a group tests every other group against it ("G_vs_<ref_group>").  A reference
        that is no group makes no comparison.
    pval_cutoff
        Significance threshold, inclusive.
    equal_var
        False for Welch's t-test, True for Student's pooled-variance test.

    Returns
    -------
    pandas.DataFrame
        Items significant in at least one comparison, one p-value column per
        comparison (1 where the item was not tested: fewer than two values in a
        group, or constant in both groups), ordered by the number of
        significant comparisons, then by the product of the p-values, both from
        the most significant.
    """
    df = df_cci_sample.copy(deep=True)
    if "Group" in list(df.columns):
        sample_group_map = dict(zip(df.index, df["Group"], strict=False))
        df = df.drop(columns=["Group"])
    groups = pd.Series([sample_group_map[s] for s in df.index], index=df.index, dtype=object)
    group_list = sorted(set(groups))

    pairs = []
    if ref_group is None:
        for i, g in enumerate(group_list):
            pairs += [(g, h) for h in group_list[:i]]
    elif ref_group in group_list:
        pairs = [(g, ref_group) for g in group_list if g != ref_group]

    result = pd.DataFrame(index=df.columns)
    for test, other in pairs:
        a, b = df[(groups == test).to_numpy()], df[(groups == other).to_numpy()]
        if len(a) == 0 or len(b) == 0:
            continue
        result["%s_vs_%s" % (test, other)] = _ttest_columns(a, b, equal_var)

    result = result.fillna(1.0).astype(float)
    p = result.to_numpy()
    if p.shape[1] == 0:
        return result.iloc[:0]
    keep = p.min(axis=1) <= pval_cutoff
    p = p[keep]
    ss = (p <= pval_cutoff).sum(axis=1)
    pp = -np.log10(p.prod(axis=1) + 1e-30)
    order = np.lexsort((-pp, -ss))  # stable: ties keep the item order
    return result[keep].iloc[order]


def _ttest_columns(a: pd.DataFrame, b: pd.DataFrame, equal_var) -> np.ndarray:
    """Per-column two-sided t-test p-values, missing values omitted; NaN where a column is not testable.

    The test runs from the per-column summaries in one vectorised call: it gives
    ``ttest_ind(..., nan_policy="omit")``'s p-values, which SciPy computes one
    column at a time as soon as any value is missing.
    """
    na, nb = a.notna().sum().to_numpy(), b.notna().sum().to_numpy()
    sa, sb = a.std().to_numpy(), b.std().to_numpy()
    # As in the differential-expression test: one varying side makes the test
    # defined, and an item absent from every sample of one group is often the
    # strongest difference there is.
    testable = (na > 1) & (nb > 1) & ((sa >= 1e-8) | (sb >= 1e-8))
    out = np.full(a.shape[1], np.nan)
    if testable.any():
        res = stats.ttest_ind_from_stats(
            a.mean().to_numpy()[testable],
            sa[testable],
            na[testable],
            b.mean().to_numpy()[testable],
            sb[testable],
            nb[testable],
            equal_var=bool(equal_var),
            alternative="two-sided",
        )
        out[testable] = np.asarray(res.pvalue, dtype=float)
    return out


def test_group_diff(
    df_sample_by_items: pd.DataFrame,
    sample_group_map: Mapping[str, str] | None = None,
    ref_group: str | None = None,
    pval_cutoff: float = 0.05,
    equal_var: bool = False,
) -> pd.DataFrame:
    """Test every item of a sample x item table between groups of samples.

    The same as :func:`cci_get_diff_interactions`, under the name for any sample x item table.

    Parameters
    ----------
    df_sample_by_items
        Samples as rows, numeric items as columns, optionally a ``Group`` column
        (which then takes precedence over ``sample_group_map``).
    sample_group_map
        ``{sample: group}``, used only without a ``Group`` column.
    ref_group
        None tests every pair of groups; a group tests every other group against it
        ("G_vs_<ref_group>").
    pval_cutoff
        Significance threshold, inclusive.
    equal_var
        False for Welch's t-test, True for Student's pooled-variance test.

    Returns
    -------
    pandas.DataFrame
        Items significant in at least one comparison, one p-value column per
        comparison, the most significant first.
    """
    return cci_get_diff_interactions(df_sample_by_items, sample_group_map, ref_group, pval_cutoff, equal_var)


test_group_diff.__test__ = False  # a library function, not a test for pytest to collect


# ------------------------------------------------------------------ count matrices


def cci_remove_common(df_dct: Mapping[str, pd.DataFrame]) -> dict[str, pd.DataFrame]:
    """Each table of the map without the interactions that every table of the map holds.

    Parameters
    ----------
    df_dct
        Map group -> CCI table.

    Returns
    -------
    dict
        The same keys, each a table without the shared interactions.
    """
    tables = list(df_dct.values())
    if not tables:
        return {}
    common = tables[0].index
    for table in tables[1:]:
        common = common.intersection(table.index)
    return {key: table[~table.index.isin(common)] for key, table in df_dct.items()}


def cci_get_ni_mat(df_dct: Mapping[str, pd.DataFrame], remove_common: bool = True) -> dict[str, pd.DataFrame]:
    """Sender x receiver interaction counts per table of a CCI table map.

    Every matrix of one result has the sorted cell types of all tables as rows
    (``cell_A``, senders) and columns (``cell_B``, receivers), integer counts, 0 where
    a pair has none.  With ``remove_common`` the interactions held by every table
    are dropped first.

    Parameters
    ----------
    df_dct
        Map group -> CCI table.
    remove_common
        Drop the interactions every table holds first.

    Returns
    -------
    dict
        Group -> sender x receiver count table.
    """
    if remove_common:
        df_dct = cci_remove_common(df_dct)
    cell_set: set = set()
    for table in df_dct.values():
        cell_set.update(pd.unique(table["cell_A"]))
        cell_set.update(pd.unique(table["cell_B"]))
    cells = sorted(cell_set)
    labels = pd.Index(cells, dtype=object)
    n = len(cells)
    out = {}
    for key, table in df_dct.items():
        a = labels.get_indexer(table["cell_A"])
        b = labels.get_indexer(table["cell_B"])
        counts = np.bincount(a * n + b, minlength=n * n).reshape(n, n) if n else np.zeros((0, 0), dtype=np.int64)
        out[key] = pd.DataFrame(counts.astype(np.int64), index=labels.copy(), columns=labels.copy())
    return out


def get_cci_ni_mat(df_dct: Mapping[str, pd.DataFrame], remove_common: bool = True) -> dict[str, pd.DataFrame]:
    """Same as :func:`cci_get_ni_mat`.

    Parameters
    ----------
    df_dct
        Map group -> CCI table.
    remove_common
        Drop the interactions every table holds first.

    Returns
    -------
    dict
        Group -> sender x receiver count table, as :func:`cci_get_ni_mat` gives it.
    """
    return cci_get_ni_mat(df_dct, remove_common)


# --------------------------------------------------------------------- union table


def cci_get_df_to_plot(
    df_dct: Mapping[str, pd.DataFrame],
    pval_cutoff: float = 0.01,
    mean_cutoff: float = 1,
    target_cells: Sequence[str] | None = None,
) -> dict[str, pd.DataFrame]:
    """Line the tables of a map up on the interactions significant in at least one of them.

    An interaction passes in a table when ``pval <= pval_cutoff`` and
    ``mean >= mean_cutoff`` and, when ``target_cells`` is given, its ``cell_A`` or
    ``cell_B`` is a target.  "Union of Interactions: <n>" is displayed.

    Parameters
    ----------
    df_dct
        Map group -> CCI table.
    pval_cutoff, mean_cutoff
        An interaction passes with ``pval`` at most and ``mean`` at least these.
    target_cells
        Cell types of which the sender or the receiver must be one; None for any.

    Returns
    -------
    dict
        The map's keys, each a new table with the union ids as rows (same order in
        every table) and the group's columns plus any missing identifier column; a
        group lacking an id has ``mean`` 0, ``pval`` 1 and other values missing.  The
        six identifier columns are rebuilt from the ids.
    """
    target_cells = _as_list_or_none(target_cells)
    union: dict = {}
    for table in df_dct.values():
        keep = (table["pval"].to_numpy(dtype=float, na_value=np.nan) <= pval_cutoff) & (
            table["mean"].to_numpy(dtype=float, na_value=np.nan) >= mean_cutoff
        )
        if target_cells is not None:
            keep &= (table["cell_A"].isin(target_cells) | table["cell_B"].isin(target_cells)).to_numpy()
        union.update(dict.fromkeys(table.index[keep]))
    ids = pd.Index(list(union), dtype=object)
    display("Union of Interactions: %i" % len(ids))

    parts = _split_ids(ids)
    out = {}
    for key, table in df_dct.items():
        absent = table.index.get_indexer(ids) < 0
        aligned = table.reindex(ids)  # a new table: the group's own values where it holds the id
        for col, fill in _ABSENT_FILL.items():
            aligned[col] = np.where(absent, fill, aligned[col].to_numpy())
        for col, values in zip(_ID_COLUMNS, parts, strict=False):
            aligned[col] = values
        out[key] = aligned
    return out
