"""scanpy's bundled PBMC data as a user brings it: counts in ``.X``, their own column names.

``scanpy.datasets.pbmc68k_reduced()`` ships with scanpy (no download). Its
``.X`` is scaled and its ``.raw`` holds log1p of counts normalised to 10,000
per cell, stored to three decimals; ``obs["n_counts"]`` keeps each cell's
total, so the counts come back as ``round(expm1(raw) * n_counts / 10,000)``.

The data has no samples or conditions: six donors are drawn per cell (fixed
seed), three per condition. The columns, in a user's own names:

- ``donor`` and ``disease`` ("healthy", the reference, and "asthma");
- ``bulk_labels`` as shipped (some labels hold "/": 'CD4+/CD25 T Reg') and
  ``cell_type``, the same labels with " " for "/";
- ``lineage``, the coarse level of ``cell_type``.

In the "asthma" cells the counts of ``PLANTED_UP`` gain Poisson counts of mean ``PLANTED_EXTRA``.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import scipy.sparse as sp

DONORS = {"H1": "healthy", "H2": "healthy", "H3": "healthy", "A1": "asthma", "A2": "asthma", "A3": "asthma"}
REFERENCE = "healthy"
# Interferon-response genes raised in every cell of the "asthma" donors (Poisson counts of this mean
# added), so that the conditions differ where a test can find it; the rest is as scanpy ships it.
PLANTED_UP = ("IFITM1", "IFITM3", "IRF7", "ISG20", "LY6E", "OAS1", "BST2")
PLANTED_EXTRA = 3.0

LINEAGE = {
    "CD14+ Monocyte": "Myeloid cell",
    "Dendritic": "Myeloid cell",
    "CD19+ B": "B cell",
    "CD56+ NK": "NK cell",
    "CD34+": "Progenitor",
    "CD8+ Cytotoxic T": "T cell",
    "CD4+ CD25 T Reg": "T cell",
    "CD4+ CD45RO+ Memory": "T cell",
    "CD4+ CD45RA+ CD25- Naive T": "T cell",
    "CD8+ CD45RA+ Naive Cytotoxic": "T cell",
}


def recovered_counts(log_normalised: sp.spmatrix, totals) -> sp.csr_matrix:
    """Counts from log1p values of counts normalised to 10,000 per cell, given each cell's total."""
    X = sp.csr_matrix(log_normalised, dtype=np.float64, copy=True)
    scale = np.repeat(np.asarray(totals, dtype=np.float64) / 1e4, np.diff(X.indptr))
    X.data = np.round(np.expm1(X.data) * scale)
    X.eliminate_zeros()
    return X.astype(np.float32)


def pbmc_counts(seed: int = 0):
    """The PBMC data with counts in ``.X`` and the columns above (a new object each call)."""
    import anndata as ad
    import scanpy as sc

    shipped = sc.datasets.pbmc68k_reduced()
    counts = recovered_counts(shipped.raw.X, shipped.obs["n_counts"])
    obs = shipped.obs[["bulk_labels", "louvain", "n_counts"]].copy()
    rng = np.random.default_rng(seed)
    donors = rng.choice(list(DONORS), size=shipped.n_obs)
    obs["donor"] = pd.Categorical(donors, categories=list(DONORS))
    obs["disease"] = pd.Categorical([DONORS[d] for d in donors], categories=["healthy", "asthma"])
    cell_type = obs["bulk_labels"].astype(str).str.replace("/", " ", regex=False)
    obs["cell_type"] = pd.Categorical(cell_type)
    obs["lineage"] = pd.Categorical(cell_type.map(LINEAGE))
    planted = np.flatnonzero(shipped.raw.var_names.isin(PLANTED_UP))
    asthma = np.flatnonzero((obs["disease"] == "asthma").to_numpy())
    extra = sp.coo_matrix(
        (
            rng.poisson(PLANTED_EXTRA, asthma.size * planted.size).astype(np.float32),
            (np.repeat(asthma, planted.size), np.tile(planted, asthma.size)),
        ),
        shape=counts.shape,
    )
    counts = (counts + extra.tocsr()).tocsr()
    counts.eliminate_zeros()
    adata = ad.AnnData(X=counts, obs=obs, var=pd.DataFrame(index=shipped.raw.var_names.copy()))
    adata.obsm["X_umap"] = shipped.obsm["X_umap"].copy()
    adata.obsm["X_pca"] = shipped.obsm["X_pca"].copy()
    return adata
