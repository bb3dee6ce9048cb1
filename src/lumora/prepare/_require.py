"""What the computing functions of this package ask of a dataset, and the ranking they share."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import scipy.sparse as sp

from .._chunks import is_out_of_core, settings, take_rows
from .._cpus import library_threads
from .._names import refuse_unstorable
from .dataset import counts_problem

# Written by lumora.prepare.dataset and read by every computing function here.
_PREPARED_OBS = ("celltype_major", "celltype_minor", "celltype_subset", "celltype_for_deg",
                 "sample_for_deg", "condition_for_deg")


def require_prepared(adata, function: str) -> None:
    """Refuse a dataset ``function`` cannot use, naming the cause and the remedy."""
    missing = [c for c in _PREPARED_OBS if c not in adata.obs.columns]
    if missing or "analysis_parameters" not in adata.uns:
        what = ", ".join(f".obs[{c!r}]" for c in missing) or ".uns['analysis_parameters']"
        raise KeyError(f"the dataset has no {what}; run lumora.prepare.dataset(adata, ...) before "
                       f"lumora.prepare.{function}(adata).")
    for column in ("celltype_for_deg", "condition_for_deg", "sample_for_deg", "celltype_subset"):
        # labels changed since lumora.prepare.dataset would key the results by names no file can hold
        values = adata.obs[column]
        labels = values.cat.categories if isinstance(values.dtype, pd.CategoricalDtype) else values.dropna().unique()
        refuse_unstorable([str(v) for v in labels], f"labels of adata.obs[{column!r}]",
                          f"Rename them and run lumora.prepare.dataset(adata, ...) again before "
                          f"lumora.prepare.{function}(adata).")
    if not adata.var_names.is_unique:
        repeated = adata.var_names[adata.var_names.duplicated()].unique()[:5]
        raise ValueError("gene names are not unique (" + ", ".join(map(repr, map(str, repeated))) + " repeat); "
                         "make them unique first: adata.var_names_make_unique()")
    problem = counts_problem(adata)
    if problem is not None:
        raise ValueError(problem)


# scanpy's t-test needs a variance on each side, so a group of one cell cannot be ranked whatever min_cells says.
_T_TEST_CELLS = 2


def fewest_cells(min_cells: int) -> tuple[int, str]:
    """The fewest cells a compared group may have, and the reason a smaller group is skipped, for messages."""
    if min_cells >= _T_TEST_CELLS:
        return min_cells, f"fewer than min_cells={min_cells}"
    return _T_TEST_CELLS, f"fewer than {_T_TEST_CELLS}, which the t-test needs (min_cells={min_cells})"


def rows_in_memory(X, rows, what: str):
    """The rows ``rows`` of ``X`` in memory; a matrix not in memory is read chunk by chunk, up to the memory setting.

    Past ``lumora.settings.max_subset_bytes`` the read stops and
    :class:`lumora._chunks.SubsetTooLarge` names ``what`` and the remedy.
    """
    if not is_out_of_core(X):
        return X[rows]
    return take_rows(X, rows, limit=settings.max_subset_bytes, what=what)


def log_normalised(X, *, copy: bool = True):
    """Counts normalised to 10,000 per cell and log1p-transformed, as a new CSR matrix.

    scanpy's own ``normalize_total`` and ``log1p`` are used so that a ranking
    over these values is the one scanpy gives on the same cells. Each cell is
    scaled by its own total, so the rows of a subset come out as they would
    from the whole matrix.
    """
    import anndata as ad
    import scanpy as sc

    # copy=False: X is a fresh matrix (a row subset) the caller gives away
    X = (sp.csr_matrix(X, dtype=np.float32) if not np.issubdtype(X.dtype, np.floating)
         else sp.csr_matrix(X, copy=copy))
    work = ad.AnnData(X=X)
    sc.pp.normalize_total(work, target_sum=1e4)
    sc.pp.log1p(work)
    return work.X


def t_test_ranking(logx, labels: np.ndarray, obs_names, var_names, groups: list, reference: str) -> dict:
    """scanpy's t-test ranking of ``groups`` against ``reference`` ("rest" or a group) over the cells of ``logx``.

    ``logx`` holds log values (:func:`log_normalised`); ``labels`` is the
    group of each row. Returns, per group, the
    arrays "names", "scores", "logfoldchanges", "pvals" and "pvals_adj" in
    scanpy's rank order.
    """
    import anndata as ad
    import scanpy as sc

    present = [g for g in pd.unique(labels)]
    cells = ad.AnnData(X=logx, obs=pd.DataFrame(
        {"group": pd.Categorical(labels, categories=present)}, index=obs_names), var=pd.DataFrame(index=var_names))
    with warnings.catch_warnings():
        # scanpy gathers its per-group results column by column, which pandas flags for many groups
        warnings.simplefilter("ignore", pd.errors.PerformanceWarning)
        # ``cells`` has no .raw, so the ranking reads X without being told (newer scanpy deprecates use_raw).
        with library_threads():
            sc.tl.rank_genes_groups(cells, groupby="group", groups=groups, reference=reference, method="t-test",
                                    n_genes=cells.n_vars)
    result = cells.uns["rank_genes_groups"]
    fields = ("names", "scores", "logfoldchanges", "pvals", "pvals_adj")
    return {g: {f: np.asarray(result[f][g]) for f in fields} for g in result["names"].dtype.names}
