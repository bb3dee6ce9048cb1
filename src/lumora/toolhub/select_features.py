"""Genes to draw and the test configuration of the tested violin tool."""

from __future__ import annotations

from lumora._names import _as_list

from .records import ViolinSignifTestConfig

__all__ = ["_select_features_from_dfres", "_coerce_test_cfg"]

_DEFAULT_PVAL_CUTOFF = 0.1


def _select_features_from_dfres(df_res, *, select_cfg):
    """The genes to draw from a result table indexed by gene, under a ``GeneSelectConfig``.

    1. ``genes_to_plot`` (when not empty): those in the table, in their order, repeats kept.
    2. else ``target_keywords``: with ``keyword_match == "exact"`` the keywords
       that are features (keyword order); otherwise the features containing a
       keyword (table order); repeats removed.
    3. else the first ``max_n_genes_to_plot`` features.

    No step falls back to the next when it selects nothing.
    """
    features = df_res.index.astype(str).tolist()
    genes_to_plot = _as_list(select_cfg.genes_to_plot)
    if genes_to_plot:
        present = set(features)
        return [g for g in genes_to_plot if _is_in(g, present, features)]
    keywords = _as_list(select_cfg.target_keywords)
    if keywords:
        if select_cfg.keyword_match == "exact":
            present = set(features)
            selected = [k for k in keywords if k in present]
        else:
            selected = [f for f in features if any(k in f for k in keywords)]
        return list(dict.fromkeys(selected))
    m = min(select_cfg.max_n_genes_to_plot, len(features))
    return features[:m]


def _is_in(gene, present, features):
    # list membership is equality-based; the set is the fast path for the hashable, usual case
    try:
        return gene in present
    except TypeError:
        return gene in features


def _coerce_test_cfg(x):
    """Turn a test configuration of any accepted shape into a ``ViolinSignifTestConfig``.

    None gives the defaults; a ``ViolinSignifTestConfig`` comes back as is; a map
    or an object with ``ref_group`` and ``pval_cutoff`` gives a new record from
    those two values (fallbacks None and 0.1).  Anything else is a ``TypeError``.
    """
    if x is None:
        return ViolinSignifTestConfig()
    if isinstance(x, ViolinSignifTestConfig):
        return x
    if isinstance(x, dict):
        return ViolinSignifTestConfig(
            ref_group=x.get("ref_group", None),
            pval_cutoff=float(x.get("pval_cutoff", _DEFAULT_PVAL_CUTOFF)),
        )
    if hasattr(x, "ref_group") and hasattr(x, "pval_cutoff"):
        return ViolinSignifTestConfig(
            ref_group=getattr(x, "ref_group", None),
            pval_cutoff=float(getattr(x, "pval_cutoff", _DEFAULT_PVAL_CUTOFF)),
        )
    raise TypeError(f"test_cfg must be None, dict, or ViolinSignifTestConfig-like. Got: {type(x)}")
