"""The stored differential-expression maps: scanpy's t-test ranking, from per-group moments."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
import pandas as pd

from lumora._kernels import encode_groups
from lumora._names import as_written, named_entry, storable_entry

from ._inputs import note_replaced
from ._moments import log_moments, welch_ranking
from ._require import fewest_cells, require_prepared

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["deg"]

_TABLE_COLUMNS = [
    "log2_FC",
    "pval",
    "pval_adj",
    "score",
    "nz_pct_score",
    "nz_pct_pval",
    "nz_pct_test",
    "nz_pct_ref",
    "Rp",
    "gene",
]


def _fraction_pvalue(f_test: np.ndarray, f_ref: np.ndarray, n_test: int, n_ref: int) -> np.ndarray:
    """Two-sided p-value of the two-proportion z-test of the expressing fractions (1 where both are 0 or 1)."""
    from scipy import stats

    pooled = (f_test * n_test + f_ref * n_ref) / (n_test + n_ref)
    se = np.sqrt(pooled * (1 - pooled) * (1 / n_test + 1 / n_ref))
    z = np.divide(f_test - f_ref, se, out=np.zeros_like(se), where=se > 0)
    return 2 * stats.norm.sf(np.abs(z))


def _table(
    ranked: dict, gene_pos: pd.Index, f_test: np.ndarray, f_ref: np.ndarray, n_test: int, n_ref: int
) -> pd.DataFrame:
    names = ranked["names"].astype(str)
    at = gene_pos.get_indexer(names)
    test, ref = f_test[at], f_ref[at]
    table = pd.DataFrame(
        {
            "log2_FC": ranked["logfoldchanges"].astype(np.float64),
            "pval": ranked["pvals"].astype(np.float64),
            "pval_adj": ranked["pvals_adj"].astype(np.float64),
            "score": ranked["scores"].astype(np.float64),
            "nz_pct_score": test - ref,
            "nz_pct_pval": _fraction_pvalue(test, ref, n_test, n_ref),
            "nz_pct_test": test,
            "nz_pct_ref": ref,
            "Rp": (test + 1e-3) / (ref + 1e-3),
            "gene": names,
        },
        index=pd.Index(names),
    )
    # scanpy ranks by score already; the stable sort keeps its order among equal scores.
    return table.sort_values("score", ascending=False, kind="stable")[_TABLE_COLUMNS]


def _stat(table: pd.DataFrame, n_test: int, n_ref: int, pval_cutoff: float, log2fc_cutoff: float) -> dict:
    up = (table["pval_adj"] <= pval_cutoff) & (table["log2_FC"] > log2fc_cutoff)
    return {"N_DEG_up": int(up.sum()), "N_cells_ref": int(n_ref), "N_cells_test": int(n_test)}


def deg(
    adata: AnnData,
    *,
    min_cells: int = 10,
    pval_cutoff: float = 0.05,
    log2fc_cutoff: float = 0.25,
    celltypes: list | None = None,
) -> None:
    """Compute and store the differential expression of every cell type between its conditions.

    For each cell type of ``.obs["celltype_for_deg"]`` (the minor level, as
    :func:`lumora.prepare.dataset` writes it), the cells' counts are
    normalised to 10,000 per cell and log1p-transformed, and every gene is
    ranked as scanpy's ``rank_genes_groups`` (method "t-test", Welch,
    Benjamini-Hochberg) ranks it, from per-group moments gathered in one
    chunked pass (so a matrix not in memory needs no cell type in memory): each condition against the rest of the cell type's cells
    (``DEG[cell type][condition + "_vs_rest"]``) and each condition against
    the reference condition (``DEG_vs_ref[cell type][condition + "_vs_" +
    reference]``). The expressing fractions (``nz_pct_test``, ``nz_pct_ref``:
    share of cells with a count above 0), their difference, its
    two-proportion z-test and ``Rp`` are added. ``DEG_stat`` and
    ``DEG_vs_ref_stat`` count the up genes (``pval_adj <= pval_cutoff`` and
    ``log2_FC > log2fc_cutoff``) and the cells; ``DEG_grouping_vars`` names
    the sample and condition columns used.

    Parameters
    ----------
    adata
        A dataset prepared by :func:`lumora.prepare.dataset`, with counts in ``.X``; changed in place.
    min_cells
        A comparison needs at least this many cells on each side (and two,
        which the t-test needs, whatever it says); a cell type or comparison
        with fewer is skipped and named in a "WARNING: " line.
    pval_cutoff, log2fc_cutoff
        What counts as an up gene in the ``_stat`` maps.
    celltypes
        Compute only these cell types (default: all), named as written or as stored; the others
        already stored are kept.
        The cell types stored before and computed again are named in an "INFO: " line.

    Returns
    -------
    None
        ``adata`` is changed in place.

    Raises
    ------
    KeyError
        The dataset lacks what :func:`lumora.prepare.dataset` writes, or a
        cell type of ``celltypes`` has no cell.
    ValueError
        ``.X`` does not hold counts, or the gene names are not unique.

    Examples
    --------
    >>> lp.deg(adata, min_cells=20)
    >>> adata.uns["DEG"]["CD8+ T cell"]["Tumor_vs_rest"].head()
    """
    require_prepared(adata, "deg")
    if isinstance(min_cells, bool) or not isinstance(min_cells, (int, np.integer)) or min_cells < 1:
        raise ValueError(f"min_cells must be a whole number of at least 1, got {min_cells!r}")
    fewest, too_few = fewest_cells(min_cells)
    obs = adata.obs
    reference = str(adata.uns["analysis_parameters"]["DEG_REF_GROUP"])
    cell_codes, cell_labels = encode_groups(obs["celltype_for_deg"])
    cond_codes, cond_labels = encode_groups(obs["condition_for_deg"])
    cond_labels = [str(c) for c in cond_labels]
    cell_labels = [str(c) for c in cell_labels]
    if reference not in cond_labels:
        raise KeyError(
            f"the reference condition {reference!r} (analysis_parameters['DEG_REF_GROUP']) is not in "
            ".obs['condition_for_deg']; run lumora.prepare.dataset(adata, ...) again with one of "
            + ", ".join(map(repr, cond_labels))
        )
    if celltypes is not None:
        wanted = as_written([celltypes] if isinstance(celltypes, str) else celltypes, cell_labels)
        unknown = [c for c in wanted if c not in cell_labels]
        if unknown:
            raise KeyError(
                f"no cell of .obs['celltype_for_deg'] is labelled {', '.join(map(repr, unknown))}; "
                "the cell types are: " + ", ".join(map(repr, cell_labels))
            )
    else:
        present = set(cell_codes[cell_codes >= 0].tolist())
        wanted = [c for i, c in enumerate(cell_labels) if i in present]

    # One pass over the matrix gives the moments and expressing cells of every (cell type, condition) pair: the
    # t-tests need no cell in memory, so a cell type of millions of cells is ranked in the memory of one chunk.
    n_cond = len(cond_labels)
    chosen = np.isin(cell_codes, [cell_labels.index(c) for c in wanted])
    pair = np.where(chosen & (cond_codes >= 0), cell_codes * n_cond + cond_codes, -1)
    moments = log_moments(adata.X, pair, len(cell_labels) * n_cond)
    n_genes = adata.n_vars
    above = moments.above.reshape(len(cell_labels), n_cond, n_genes)
    sums = moments.sums.reshape(len(cell_labels), n_cond, n_genes)
    sumsq = moments.sumsq.reshape(len(cell_labels), n_cond, n_genes)
    rows = moments.rows.reshape(len(cell_labels), n_cond)

    gene_pos = pd.Index(adata.var_names.astype(str))
    uns = adata.uns
    # kept by name: keys stored in their escaped form come back as the names they stand for
    stores = {
        key: dict(named_entry(uns, key, {}))
        for key in ("DEG", "DEG_stat", "DEG_vs_ref", "DEG_vs_ref_stat", "DEG_grouping_vars")
    }
    replaced = []
    for i, celltype in enumerate(cell_labels):
        if celltype not in wanted:
            continue
        print(f"INFO: DEG of {celltype} ({wanted.index(celltype) + 1}/{len(wanted)})")
        sizes = rows[i]
        enough = [c for j, c in enumerate(cond_labels) if sizes[j] >= fewest]
        total = int(sizes.sum())
        vs_rest = [c for c in enough if total - sizes[cond_labels.index(c)] >= fewest]
        ref_j = cond_labels.index(reference)
        vs_ref = [c for c in enough if c != reference] if sizes[ref_j] >= fewest else []
        replaced += [f".uns[{key!r}][{celltype!r}]" for key in ("DEG", "DEG_vs_ref") if celltype in stores[key]]
        for key in stores:
            stores[key].pop(celltype, None)
        if not vs_rest and not vs_ref:
            # every condition is named with what it lacks: its own cells, or as many others
            held = [
                f"{c} ({sizes[j]} cells" + (f" against {total - sizes[j]})" if sizes[j] >= fewest else ")")
                for j, c in enumerate(cond_labels)
                if sizes[j] > 0
            ]
            print(
                f"WARNING: DEG of {celltype} skipped: no condition has {fewest} cells against as many others: "
                f"{', '.join(held)}, {too_few}."
            )
            continue
        small = [f"{c} ({sizes[j]} cells)" for j, c in enumerate(cond_labels) if 0 < sizes[j] < fewest]
        if small:
            print(f"WARNING: DEG of {celltype}: skipped {', '.join(small)}, {too_few}.")
        # a condition of enough cells whose other side is too small loses that comparison alone
        short = [f"{c}_vs_rest ({total - sizes[cond_labels.index(c)]} others)" for c in enough if c not in vs_rest]
        if sizes[ref_j] == 0 and any(c != reference for c in enough):
            short.append(f"_vs_{reference} (no {reference} cell)")
        if short:
            print(f"WARNING: DEG of {celltype}: no {', '.join(short)}, fewer than {fewest} on the other side.")

        # a cell whose condition was blanked after lumora.prepare.dataset belongs to no comparison (its pair is -1)
        cell_above, tables, stats = above[i], {}, {}
        cell_sums, cell_sumsq = sums[i].sum(axis=0), sumsq[i].sum(axis=0)
        for comparison, groups, ref_name in (("DEG", vs_rest, "rest"), ("DEG_vs_ref", vs_ref, reference)):
            if not groups:
                continue
            tables[comparison], stats[comparison] = {}, {}
            for cond in groups:
                j = cond_labels.index(cond)
                n_test = int(sizes[j])
                if ref_name == "rest":
                    # the rest of the cell type: every other cell of it with a condition, small conditions included
                    n_ref = total - n_test
                    ref_above = cell_above.sum(axis=0) - cell_above[j]
                    ref_sums, ref_sumsq = cell_sums - sums[i, j], cell_sumsq - sumsq[i, j]
                else:
                    n_ref = int(sizes[ref_j])
                    ref_above = cell_above[ref_j]
                    ref_sums, ref_sumsq = sums[i, ref_j], sumsq[i, ref_j]
                ranked = welch_ranking(n_test, sums[i, j], sumsq[i, j], n_ref, ref_sums, ref_sumsq, gene_pos)
                f_test, f_ref = cell_above[j] / n_test, ref_above / n_ref
                table = _table(ranked, gene_pos, f_test, f_ref, n_test, n_ref)
                key = f"{cond}_vs_{ref_name}"
                tables[comparison][key] = table
                stats[comparison][key] = _stat(table, n_test, n_ref, pval_cutoff, log2fc_cutoff)
        for comparison in tables:
            stores[comparison][celltype] = tables[comparison]
            stores[comparison + "_stat"][celltype] = stats[comparison]
        stores["DEG_grouping_vars"][celltype] = {"condition col": "condition_for_deg", "sample col": "sample_for_deg"}
    for key, value in stores.items():
        uns[key] = storable_entry(key, dict(sorted(value.items())))
    note_replaced("deg", replaced)
