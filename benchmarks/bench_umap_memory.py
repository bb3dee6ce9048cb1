"""Peak memory of one embedding-tool request on the demo-sized dataset.

Each request runs on a fresh copy of the dataset; its peak (numpy and Python
allocations, traced) is reported against the dataset's own size and against a
reference run in this process: the same request done the straightforward way,
with full copies of the dataset for the working and the drawn data and the
embedding computed into a further copy.
"""

from __future__ import annotations

import gc
import pathlib
import sys
import warnings

import matplotlib

matplotlib.use("Agg")

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import matplotlib.pyplot as plt  # noqa: E402
import scanpy as sc  # noqa: E402
from _common import dataset_nbytes, goal, peak_extra_bytes, sized  # noqa: E402
from support.dataset import make_dataset  # noqa: E402

from lumora.toolhub import plot_umap  # noqa: E402

ITEMS = ["condition", "celltype_major", "CD3E"]
T_CELLS = {"obs_col": "celltype_major", "value": "T/NK cell"}


def straightforward(adata_t, *, targets=None, force=False):
    """The request with full copies: working copy, embedding into a copy, drawn copy."""
    adata = (
        adata_t[:, :].copy() if targets is None else adata_t[adata_t.obs[targets["obs_col"]] == targets["value"]].copy()
    )
    if targets is not None or force or "X_umap" not in adata_t.obsm:
        if targets is not None or "X_pca" not in adata.obsm:
            sc.pp.normalize_total(adata, target_sum=1e4)
            sc.pp.log1p(adata)
            sc.pp.highly_variable_genes(adata, n_top_genes=2000)
            sc.tl.pca(adata, n_comps=15, mask_var="highly_variable")
        sc.pp.neighbors(adata, n_neighbors=11, use_rep="X_pca", key_added="neighbors_info")
        tmp = sc.tl.umap(adata, neighbors_key="neighbors_info", copy=True)
        if targets is None:
            adata_t.obsm["X_umap"] = tmp.obsm["X_umap"]
        else:
            adata.obsm["X_umap"] = tmp.obsm["X_umap"]
        del tmp
    if targets is None:
        adata = adata_t[:, :].copy()
    if "log1p" not in adata.uns:
        sc.pp.normalize_total(adata, target_sum=1e4)
        sc.pp.log1p(adata)
    sc.pl.embedding(adata, basis="X_umap", color=ITEMS, show=False)
    plt.close("all")


CASES = [
    ("reuse stored embedding", {}, lambda a: None),
    ("recompute embedding (stored PCA)", {"force": True}, lambda a: None),
    ("full pipeline (no stored PCA)", {"force": True}, lambda a: a.obsm.pop("X_pca")),
    ("T/NK subset", {"targets": T_CELLS}, lambda a: None),
]


def main() -> None:
    warnings.simplefilter("ignore")
    base = make_dataset(n_cells=sized(5000, 1000), n_genes=sized(1500, 300), seed=0)
    size = dataset_nbytes(base)
    print(f"dataset: {base.n_obs} cells x {base.n_vars} genes, {size / 2**20:.1f} MiB (X, embeddings, graphs, obs)")
    # Warm up numba and friends so compilation does not count as request memory.
    warm = base.copy()
    plot_umap(warm, items_to_plot=ITEMS, force_recompute_full=True, show=False)
    straightforward(base.copy(), force=True)
    del warm

    print(f"  {'request':<36s} {'tool':>9s} {'x data':>7s} {'reference':>10s} {'x data':>7s} {'tool/ref':>9s}")
    for name, kwargs, prepare in CASES:
        tool_kwargs = {"targets": kwargs.get("targets"), "force_recompute_full": kwargs.get("force", False)}
        a = base.copy()
        prepare(a)
        gc.collect()
        tool = peak_extra_bytes(lambda: plot_umap(a, items_to_plot=ITEMS, show=False, **tool_kwargs))
        b = base.copy()
        prepare(b)
        gc.collect()
        ref = peak_extra_bytes(lambda: straightforward(b, **kwargs))
        print(
            f"  {name:<36s} {tool / 2**20:7.1f}Mi {tool / size:7.2f} {ref / 2**20:8.1f}Mi {ref / size:7.2f} "
            f"{tool / ref:9.2f}"
        )
        goal(f"embedding tool memory, {name}: tool / straightforward", "<= 1", f"{tool / ref:.2f}", tool <= ref)
        a = b = None  # let go before the next case's copies


if __name__ == "__main__":
    main()
