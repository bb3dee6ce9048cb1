"""CNV heatmap: time and peak memory of ``plot_cnv`` on a cells x spots copy-number matrix.

Reported against the dataset's size (the CSR matrix, and the same matrix dense
as float32, which any heatmap of every cell must hold once) and against a
floor run in the same process: the matrix made dense, drawn with one imshow and
rendered at 150 dpi.  The caller's expression matrix is never copied: the
benchmark dataset holds a large ``.X`` to make a copy visible.

Run: python benchmarks/bench_cnv.py [--cells N --spots N --groups N]
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import scipy.sparse as sp  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from _common import peak_rss_extra_bytes, random_cnv_csr  # noqa: E402

from lumora._figure import fig_to_base64_png  # noqa: E402
from lumora.figkit import plot_cnv  # noqa: E402


def cnv_dataset(n_cells: int, n_spots: int, n_groups: int):
    import anndata

    rng = np.random.default_rng(0)
    groups = rng.integers(0, n_groups, n_cells)
    obs = pd.DataFrame({
        "sample": pd.Categorical([f"S{g + 1}" for g in groups]),
        "ploidy_dec": pd.Categorical(np.where(groups % 2 == 0, "Aneuploid", "Diploid")),
    }, index=[f"cell{i}" for i in range(n_cells)])
    X = sp.random(n_cells, 2_000, density=0.05, format="csr", random_state=1, dtype=np.float32)
    adata = anndata.AnnData(X=X, obs=obs)
    adata.obsm["X_cnv"] = random_cnv_csr(n_cells, n_spots)
    starts = np.linspace(0, n_spots, 24, endpoint=False).astype(int)
    adata.uns["cnv"] = {"chr_pos": {f"chr{i + 1}": int(s) for i, s in enumerate(starts)}}
    return adata


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cells", type=int, default=50_000)
    ap.add_argument("--spots", type=int, default=5_000)
    ap.add_argument("--groups", type=int, default=8)
    args = ap.parse_args(argv)

    adata = cnv_dataset(args.cells, args.spots, args.groups)
    X = adata.obsm["X_cnv"]
    stored = X.data.nbytes + X.indices.nbytes + X.indptr.nbytes
    dense32 = args.cells * args.spots * 4
    print(f"plot_cnv: {args.cells} x {args.spots} CSR (nnz {X.nnz:,}, {stored / 1e6:.0f} MB stored,"
          f" {dense32 / 1e6:.0f} MB dense float32), {args.groups} groups")

    def heatmap():
        return plot_cnv(adata, groupby="sample", show=False)

    def floor():
        fig, ax = plt.subplots(figsize=(12, 6))
        ax.imshow(X.toarray(), aspect="auto", interpolation="nearest", interpolation_stage="data", cmap="RdBu_r")
        return fig_to_base64_png(fig)

    timings = {}
    for name, fn in (("plot_cnv", heatmap), ("floor: dense + imshow + PNG", floor)):
        t0 = time.perf_counter()
        fn()
        timings[name] = time.perf_counter() - t0
    for name, fn in (("plot_cnv", heatmap), ("floor: dense + imshow + PNG", floor)):
        extra = peak_rss_extra_bytes(fn)
        t = timings[name]
        print(f"  {name:<30s} {t:7.2f} s ({t / timings['floor: dense + imshow + PNG']:.2f} x floor)"
              f"   peak extra {extra / 1e6:8.0f} MB = {extra / stored:.2f} x stored, {extra / dense32:.2f} x dense")


if __name__ == "__main__":
    main()
