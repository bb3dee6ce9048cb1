"""scanpy's t-test ranking computed from per-group moments of the normalised log expression.

A Welch t-test needs, per group and gene, the cells, the mean and the
variance; these come from the count, the sum and the sum of squares of the
values, which one chunked pass of the group-stats kernel gathers for every
group at once. So ranking the cells of a cell type, or every subset against
the rest, needs memory for the moments and one chunk, not for the cells: an
atlas is ranked where its matrix lies (in memory, backed or as a dask array).

The values are the ones scanpy ranks after ``normalize_total(target_sum=1e4)``
and ``log1p``: each row is normalised and log-transformed on the fly, with
numpy's own operations in scanpy's dtype, so that the moments are those of
scanpy's values; the mean, the variance, the test, the Benjamini-Hochberg
adjustment, the fold change and the order of the genes follow
``scanpy.tl.rank_genes_groups(method="t-test")`` step by step.
"""

from __future__ import annotations

import functools

import numpy as np
import scipy.sparse as sp

from lumora._chunks import _in_slices, is_dask, is_out_of_core, reduce_row_chunks, settings
from lumora._kernels import GroupStats, _added, _canonical, _narrow_int, group_stats

__all__ = ["log_moments", "welch_ranking"]

_TARGET_SUM = 1e4


def _log_normalised_block(block):
    """log1p of the counts of an in-memory block normalised to 10,000 per row, exactly as scanpy computes them.

    scanpy holds the values in float32 unless the counts are float64, sums each
    row in float64 and stores the total in that dtype, divides the total by the
    target sum and the values by the result (a row without counts by 1), and
    takes ``numpy.log1p`` in that dtype: the same steps here give its values
    bit for bit.
    """
    dtype = block.dtype if block.dtype in (np.float32, np.float64) else np.dtype(np.float32)
    if sp.issparse(block):
        block = _canonical(block if block.format == "csr" else block.tocsr())
        totals = np.asarray(block.sum(axis=1, dtype=np.float64)).ravel().astype(dtype)
        factors = totals / _TARGET_SUM
        factors += factors == 0
        data = np.divide(block.data.astype(dtype, copy=False), np.repeat(factors, np.diff(block.indptr)), dtype=dtype)
        np.log1p(data, out=data)
        return sp.csr_matrix((data, block.indices, block.indptr), shape=block.shape, copy=False)
    x = np.asarray(block)
    totals = x.sum(axis=1, dtype=np.float64).astype(dtype)
    factors = totals / _TARGET_SUM
    factors += factors == 0
    values = np.divide(x.astype(dtype, copy=False), factors[:, None], dtype=dtype)
    np.log1p(values, out=values)
    return values


def _block_log_moments(block, codes, *, n_groups: int, n_threads: int | None) -> GroupStats:
    """The moments of one block's log values (see :func:`log_moments`).

    The values are scanpy's float32 ones; each is squared and summed in float64 (a row scale of 1 has the kernel
    take every value in float64), so a variance is that of these values up to float64 rounding, as scanpy 1.13's
    Welford pass gives it.  A float32 square would carry a relative error of up to 6e-8, which ``E[x^2] - E[x]^2``
    multiplies by ``E[x^2] / var``: a gene expressed in every cell of a group, GNLY in NK cells, lost 1e-6.
    """
    values = _log_normalised_block(block)
    ones = np.ones(values.shape[0])
    return group_stats(values, codes, n_groups, threshold=0.0, row_scale=ones, squares=True, n_threads=n_threads)


def log_moments(X, codes, n_groups: int) -> GroupStats:
    """Per group and gene, the moments of the normalised log expression, in one pass over ``X``.

    ``X`` holds counts (in memory, backed or a dask array); ``codes`` gives
    each row's group (-1: left out). The result's ``sums`` and ``sumsq`` are
    of ``log1p(counts / total x 10,000)`` per row, ``above`` counts the rows
    expressing each gene (a count above 0) and ``rows`` the rows of each group.
    The log values are made a slice of rows of at most
    ``settings.chunk_bytes`` at a time, so memory is that slice and the moments.
    """
    codes = np.ascontiguousarray(codes, dtype=np.int64)
    if is_out_of_core(X):
        threads = None
        if is_dask(X):
            # dask runs a block on every thread already, and the codes travel in the graph: as few bytes as they need
            threads, codes = 1, codes.astype(_narrow_int(n_groups))
        partial = functools.partial(_block_log_moments, n_groups=n_groups, n_threads=threads)
        total = reduce_row_chunks(X, partial, _added, row_args=(codes,))
    else:
        if sp.issparse(X) and X.format != "csr":
            X = X.tocsr()
        elif not sp.issparse(X):
            X = np.asarray(X)
        partial = functools.partial(_block_log_moments, n_groups=n_groups, n_threads=None)
        total = _in_slices(partial, _added, settings.chunk_bytes, X, codes) if X.shape[0] else None
    if total is None:
        n_cols = X.shape[1]
        total = GroupStats(
            np.zeros((n_groups, n_cols)),
            np.zeros((n_groups, n_cols), dtype=np.int64),
            np.zeros(n_groups, dtype=np.int64),
            np.zeros((n_groups, n_cols)),
        )
    return total


def _mean_var(n: int, sums: np.ndarray, sumsq: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Scanpy's mean and unbiased variance from the moments of ``n`` rows (its formula, in its order).

    Over float64 squares this is the variance of the values up to float64 rounding (the subtraction loses
    ``E[x^2] / var`` units of 1e-16), as scanpy 1.13's Welford pass gives it; scanpy 1.11 uses the same formula
    over float32 squares.  Genes whose scores are equal in exact arithmetic may then be ranked in another order
    among themselves than a release ranks them.
    """
    mean = sums / n
    var = sumsq / n - mean**2
    if n != 1:
        var *= n / (n - 1)
    return mean, var


def _top_order(scores: np.ndarray) -> np.ndarray:
    """The genes by score, highest first, ordered as scanpy orders them (ties included): its own steps."""
    n = scores.shape[0]
    partition = np.argpartition(scores, -n)[-n:]
    return np.arange(n)[partition][np.argsort(scores[partition])[::-1]]


def welch_ranking(n_test: int, sums_test, sumsq_test, n_ref: int, sums_ref, sumsq_ref, var_names) -> dict:
    """Scanpy's t-test ranking of a test group against a reference group, from their moments.

    Returns the arrays "names", "scores", "logfoldchanges", "pvals" and
    "pvals_adj" in scanpy's rank order and dtypes (scores and fold changes
    are float32, as scanpy stores them).
    """
    from scipy import stats
    from statsmodels.stats.multitest import multipletests

    mean_test, var_test = _mean_var(n_test, sums_test, sumsq_test)
    mean_ref, var_ref = _mean_var(n_ref, sums_ref, sumsq_ref)
    with np.errstate(invalid="ignore"):
        scores, pvals = stats.ttest_ind_from_stats(
            mean1=mean_test,
            std1=np.sqrt(var_test),
            nobs1=n_test,
            mean2=mean_ref,
            std2=np.sqrt(var_ref),
            nobs2=n_ref,
            equal_var=False,
        )
    # a gene without variance on either side has no statistic: scanpy ranks it 0 with p = 1
    scores[np.isnan(scores)] = 0
    pvals[np.isnan(pvals)] = 1
    _, pvals_adj, _, _ = multipletests(pvals, alpha=0.05, method="fdr_bh")
    foldchanges = np.log2((np.expm1(mean_test) + 1e-9) / (np.expm1(mean_ref) + 1e-9))
    order = _top_order(scores)
    return {
        "names": np.asarray(var_names, dtype=object)[order],
        "scores": scores[order].astype(np.float32),
        "logfoldchanges": foldchanges[order].astype(np.float32),
        "pvals": pvals[order],
        "pvals_adj": pvals_adj[order],
    }
