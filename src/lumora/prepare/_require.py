"""What the computing functions of this package ask of a dataset before they start."""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp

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
    if not adata.var_names.is_unique:
        repeated = adata.var_names[adata.var_names.duplicated()].unique()[:5]
        raise ValueError("gene names are not unique (" + ", ".join(map(repr, map(str, repeated))) + " repeat); "
                         "make them unique first: adata.var_names_make_unique()")
    problem = counts_problem(adata)
    if problem is not None:
        raise ValueError(problem)


def log_normalised(adata):
    """The counts of ``adata.X`` normalised to 10,000 per cell and log1p-transformed, as a new CSR matrix.

    scanpy's own ``normalize_total`` and ``log1p`` are used so that a ranking
    over these values is the one scanpy gives on the same cells.
    """
    import anndata as ad
    import scanpy as sc

    X = adata.X
    X = sp.csr_matrix(X, dtype=np.float32) if not np.issubdtype(X.dtype, np.floating) else sp.csr_matrix(X, copy=True)
    work = ad.AnnData(X=X)
    sc.pp.normalize_total(work, target_sum=1e4)
    sc.pp.log1p(work)
    return work.X
