"""Welch t-test comparisons of conditions over a genes x samples table."""

from __future__ import annotations

import warnings
from collections.abc import Sequence

import numpy as np
import pandas as pd
from scipy import stats
from statsmodels.stats.multitest import multipletests

from lumora._typecheck import check_exact

__all__ = ["simple_DEG_pair", "simple_DEG"]

_DEG_COLUMNS = ["log2_FC", "mean_ref", "mean_test", "pval"]
_MIN_SD = 1e-8
_EPS = 1e-10


def _real(name: str, value) -> float:
    """Accept what converts to a float through its numeric protocol (not text)."""
    cls = type(value)
    if not (hasattr(cls, "__float__") or hasattr(cls, "__index__")):
        raise TypeError(f"Argument '{name}' must be a real number, not {cls.__name__}")
    return float(value)


def _checked_arguments(
    ref_condition, pval_cutoff, logFC_cutoff, test_method, corr_method, pval_ref_col, *, corr_may_be_none: bool
) -> tuple[float, float]:
    """Refuse arguments of the wrong type before any work; return the two cutoffs as floats."""
    check_exact("ref_condition", ref_condition, str, allow_none=True)
    check_exact("test_method", test_method, str)
    check_exact("corr_method", corr_method, str, allow_none=corr_may_be_none)
    check_exact("pval_ref_col", pval_ref_col, str)
    return _real("pval_cutoff", pval_cutoff), _real("logFC_cutoff", logFC_cutoff)


def _float_table(table) -> pd.DataFrame:
    # astype copies (lazily under copy-on-write); its copy keyword is deprecated in pandas 3
    return pd.DataFrame(table).astype(np.float64)


def _condition_series(condition_list, columns) -> pd.Series:
    if isinstance(condition_list, pd.Series):
        return condition_list.copy()
    return pd.Series(condition_list, index=columns)


def _distinct(values: pd.Series) -> list:
    # First-appearance order, a missing value being a value of its own.  Numpy
    # scalars become plain values so that listed conditions read 'A', not np.str_('A').
    return [v.item() if isinstance(v, np.generic) else v for v in pd.unique(values.to_numpy(dtype=object))]


def _row_stats(X: np.ndarray):
    """Per row: count of non-missing values, their mean and sample SD (ddof 1)."""
    present = ~np.isnan(X)
    n = present.sum(axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(present, X, 0.0).sum(axis=1) / n
        dev = np.where(present, X - mean[:, None], 0.0)
        sd = np.sqrt((dev * dev).sum(axis=1) / (n - 1))
    return n, mean, sd


def _welch_pvalues(Xt: np.ndarray, Xr: np.ndarray) -> np.ndarray:
    with warnings.catch_warnings():
        # SciPy warns of precision loss for a group whose values are all equal; its
        # variance is then exactly 0 and the test exact, so the warning is noise.
        warnings.filterwarnings(
            "ignore", message="Precision loss occurred in moment calculation", category=RuntimeWarning
        )
        return _welch_pvalues_quiet(Xt, Xr)


def _welch_pvalues_quiet(Xt: np.ndarray, Xr: np.ndarray) -> np.ndarray:
    kwargs = {"axis": 1, "equal_var": False, "nan_policy": "omit", "alternative": "two-sided", "trim": 0}
    # SciPy tests slice by slice once any value is missing; rows without a
    # missing value go through one vectorised call, which gives the same p-values.
    ragged = np.isnan(Xt).any(axis=1) | np.isnan(Xr).any(axis=1)
    pvals = np.empty(Xt.shape[0], dtype=np.float64)
    if (~ragged).any():
        pvals[~ragged] = stats.ttest_ind(Xt[~ragged], Xr[~ragged], **kwargs).pvalue
    if ragged.any():
        pvals[ragged] = stats.ttest_ind(Xt[ragged], Xr[ragged], **kwargs).pvalue
    return pvals


def _failure(message: str) -> dict:
    return {"error": True, "error_message": message}


def simple_DEG_pair(
    df_gene_by_sample_log_expr: pd.DataFrame,
    condition_list: Sequence | np.ndarray | pd.Series,
    ref_condition: str | None = None,
    pval_cutoff: float = 0.05,
    logFC_cutoff: float = 0.5,
    test_method: str = "ols",
    corr_method: str | None = "fdr_bh",
    pval_ref_col: str = "pval_adj",
    verbose: bool = True,
) -> dict:
    """Compare every gene between exactly two conditions of samples.

    Parameters
    ----------
    df_gene_by_sample_log_expr
        Genes x samples table of log expression values; missing values allowed.
    condition_list
        Condition of each sample column, matched by position.
    ref_condition
        Reference condition; None takes the condition of the first sample.
    pval_cutoff
        Inclusive upper bound on ``pval_ref_col`` for significance.
    logFC_cutoff
        Inclusive lower bound on the absolute ``log2_FC`` for significance.
    test_method
        Accepted for compatibility; the test is always Welch's t-test.
    corr_method
        ``statsmodels`` ``multipletests`` method, or None for no correction.
    pval_ref_col
        ``"pval_adj"`` or ``"pval"``: the column the p-value cutoff applies to.
    verbose
        Print the reference and summary lines.

    Returns
    -------
    dict
        ``{"error": False, "deg": significant genes by absolute log2_FC,
        "deg_raw": every tested gene by pval}`` or
        ``{"error": True, "error_message": text}``.
    """
    pval_cutoff, logFC_cutoff = _checked_arguments(
        ref_condition, pval_cutoff, logFC_cutoff, test_method, corr_method, pval_ref_col, corr_may_be_none=True
    )

    df = _float_table(df_gene_by_sample_log_expr)
    ps_cond = _condition_series(condition_list, df.columns)
    conditions = _distinct(ps_cond)
    if len(conditions) != 2:
        return _failure(f"simple_DEG_pair supports ***exactly 2 groups***. Received groups: {conditions}")

    if ref_condition is None:
        ref = ps_cond.iloc[0]
        if ref is not None and not isinstance(ref, str):
            raise TypeError(f"Expected str, got {type(ref).__name__}")
        if verbose:
            print(f"INFO: reference condition = '{ref}'")
    else:
        ref = ref_condition
        if ref not in conditions:
            return _failure(f"simple_DEG_pair ref_condition '{ref}' must be in {conditions}")
    test = next(c for c in conditions if c != ref)

    cond_values = ps_cond.to_numpy(dtype=object)
    ref_pos = np.flatnonzero(cond_values == ref)
    test_pos = np.flatnonzero(cond_values == test)
    if len(ref_pos) < 2 or len(test_pos) < 2:
        return _failure(f"simple_DEG_pair need >=2 samples per group. ref={len(ref_pos)}, test={len(test_pos)}")

    X = df.to_numpy()
    Xr = X[:, ref_pos]
    Xt = X[:, test_pos]
    n_ref, mean_ref, sd_ref = _row_stats(Xr)
    n_test, mean_test, sd_test = _row_stats(Xt)
    with np.errstate(invalid="ignore", divide="ignore"):
        log2_fc = np.log2(mean_test / (mean_ref + _EPS) + _EPS)

    # Welch's test is defined as soon as one side varies: an item constant in one
    # group (absent from every tumour-free sample, say) is often the strongest
    # difference there is.  Only an item constant on both sides has no test.
    testable = (n_test > 1) & (n_ref > 1) & ((sd_test >= _MIN_SD) | (sd_ref >= _MIN_SD))
    pval = np.full(X.shape[0], np.nan)
    if testable.any():
        pval[testable] = _welch_pvalues(Xt[testable], Xr[testable])

    result = pd.DataFrame(
        {"log2_FC": log2_fc, "mean_ref": mean_ref, "mean_test": mean_test, "pval": pval},
        index=df.index.copy(),
        columns=_DEG_COLUMNS,
    )
    tested = result.loc[result["pval"].notna()].copy()
    if tested.empty:
        return _failure("No valid p-values in simple_DEG_pair. Returning empty DEG result.")

    if corr_method is not None:
        tested["pval_adj"] = multipletests(tested["pval"].to_numpy(), method=corr_method)[1]
    else:
        tested["pval_adj"] = tested["pval"].copy()

    full = tested.sort_values("pval", ascending=True, kind="mergesort")
    full["abs_log2_FC"] = full["log2_FC"].abs()
    significant = (full[pval_ref_col] <= pval_cutoff) & (full["abs_log2_FC"] >= logFC_cutoff)
    deg = (
        full.loc[significant].sort_values("abs_log2_FC", ascending=False, kind="mergesort").drop(columns="abs_log2_FC")
    )

    n_up = int((deg["log2_FC"] > 0).sum())
    n_down = int((deg["log2_FC"] < 0).sum())
    summary = f"Significant DEGs ({test} vs {ref}) = {len(deg)} " + "(up %i, down %i) genes." % (n_up, n_down)
    if verbose:
        print(summary)

    return {"error": False, "deg": deg, "deg_raw": full.drop(columns="abs_log2_FC")}


def simple_DEG(
    df_gene_by_sample_log_expr: pd.DataFrame,
    condition_list: Sequence | np.ndarray | pd.Series,
    ref_condition: str | None = None,
    pval_cutoff: float = 0.05,
    logFC_cutoff: float = 0.5,
    test_method: str = "ols",
    corr_method: str | None = "fdr_bh",
    pval_ref_col: str = "pval_adj",
    verbose: bool = True,
) -> tuple[dict, dict]:
    """Run :func:`simple_DEG_pair` for every condition of a genes x samples table.

    Without ``ref_condition`` each condition is compared with all other samples,
    relabelled ``"others"`` (keys ``<condition>_vs_others``); with it, each other
    condition is compared with the reference alone (keys ``<condition>_vs_<ref>``).
    Comparisons that cannot be run are left out.

    Parameters
    ----------
    df_gene_by_sample_log_expr
        Genes x samples table of log expression values; missing values allowed.
    condition_list
        Condition of each sample column, matched by position.
    ref_condition
        The reference condition, or None to compare each condition with all others.
    pval_cutoff, logFC_cutoff, test_method, corr_method, pval_ref_col, verbose
        As for :func:`simple_DEG_pair`: the significance bounds (inclusive), the
        test (always Welch's t-test), the multiple-testing correction, the column
        the p-value cutoff applies to, and whether to print summary lines.

    Returns
    -------
    (dict, dict)
        Significant-gene tables and full tables, keyed by comparison.

    Raises
    ------
    ValueError
        When ``ref_condition`` is not one of the conditions.
    """
    pval_cutoff, logFC_cutoff = _checked_arguments(
        ref_condition, pval_cutoff, logFC_cutoff, test_method, corr_method, pval_ref_col, corr_may_be_none=False
    )

    df_expr = _float_table(df_gene_by_sample_log_expr)
    ps_cond = _condition_series(condition_list, df_expr.columns)
    unique_groups = _distinct(ps_cond)
    cond_values = ps_cond.to_numpy(dtype=object)
    options = {
        "pval_cutoff": pval_cutoff,
        "logFC_cutoff": logFC_cutoff,
        "test_method": test_method,
        "corr_method": corr_method,
        "pval_ref_col": pval_ref_col,
        "verbose": verbose,
    }

    deg_res: dict = {}
    deg_res_all: dict = {}

    def file(key, res):
        if not res["error"]:
            deg_res[key] = res["deg"]
            deg_res_all[key] = res["deg_raw"]

    if ref_condition is None:
        if verbose:
            print("### MODE: one-vs-rest ###")
        for g in unique_groups:
            groups = np.where(cond_values == g, cond_values, "others").tolist()
            file(f"{g}_vs_others", simple_DEG_pair(df_expr, groups, ref_condition="others", **options))
    else:
        if verbose:
            print(f"### MODE: one-vs-reference ({ref_condition}) ###")
        if ref_condition not in unique_groups:
            raise ValueError(f"ref_condition '{ref_condition}' must be in {unique_groups}")
        is_ref = cond_values == ref_condition
        for g in unique_groups:
            if g == ref_condition:
                continue
            mask = (cond_values == g) | is_ref
            groups = cond_values[mask].tolist()
            file(
                f"{g}_vs_{ref_condition}",
                simple_DEG_pair(df_expr.iloc[:, mask], groups, ref_condition=ref_condition, **options),
            )
    return deg_res, deg_res_all
