"""CNV heatmap: time and peak memory of ``plot_cnv`` as the cells grow.

The heatmap thins large groups to the rows the image can show before it makes
them dense, so its extra memory is bounded by the image, not by the cells.
Measured at 50,000 and 200,000 cells against the same call drawing every cell
(the way before the thinning) in the same process.  The caller's expression
matrix is never copied: the benchmark dataset holds a large ``.X`` to make a
copy visible.

Run: python benchmarks/bench_cnv.py [--cells N [N ...] --spots N --groups N]
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from unittest import mock

import matplotlib

matplotlib.use("Agg")

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
from _common import flat_memory_goal, peak_rss_extra_bytes, random_cnv_csr, random_counts_csr, sized

from lumora.figkit import cnv_heatmap, plot_cnv


def cnv_dataset(n_cells: int, n_spots: int, n_groups: int):
    import anndata

    rng = np.random.default_rng(0)
    groups = rng.integers(0, n_groups, n_cells)
    obs = pd.DataFrame(
        {
            "sample": pd.Categorical([f"S{g + 1}" for g in groups]),
            "ploidy_dec": pd.Categorical(np.where(groups % 2 == 0, "Aneuploid", "Diploid")),
        },
        index=[f"cell{i}" for i in range(n_cells)],
    )
    adata = anndata.AnnData(X=random_counts_csr(n_cells, sized(2_000, 300), 0.05), obs=obs)
    adata.obsm["X_cnv"] = random_cnv_csr(n_cells, n_spots)
    starts = np.linspace(0, n_spots, 24, endpoint=False).astype(int)
    adata.uns["cnv"] = {"chr_pos": {f"chr{i + 1}": int(s) for i, s in enumerate(starts)}}
    return adata


def measure(adata, every_cell: bool):
    """(seconds, peak extra bytes) of one heatmap; ``every_cell`` draws all rows, as before the thinning."""

    def heatmap():
        if every_cell:
            with mock.patch.object(cnv_heatmap, "_max_drawn_rows", lambda *a: 1 << 62):
                return plot_cnv(adata, groupby="sample", show=False)
        return plot_cnv(adata, groupby="sample", show=False)

    t0 = time.perf_counter()
    heatmap()
    seconds = time.perf_counter() - t0
    return seconds, peak_rss_extra_bytes(heatmap)


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cells", type=int, nargs="+", default=sized([50_000, 200_000], [2_000, 4_000]))
    ap.add_argument("--spots", type=int, default=sized(2_000, 500))
    ap.add_argument("--groups", type=int, default=8)
    args = ap.parse_args(argv)

    peaks = {}
    for n_cells in args.cells:
        adata = cnv_dataset(n_cells, args.spots, args.groups)
        X = adata.obsm["X_cnv"]
        stored = X.data.nbytes + X.indices.nbytes + X.indptr.nbytes
        print(f"plot_cnv: {n_cells} x {args.spots} CSR ({stored / 1e6:.0f} MB stored), {args.groups} groups")
        t_new, m_new = measure(adata, every_cell=False)
        t_old, m_old = measure(adata, every_cell=True)
        print(f"  {'thinned to the image':<24s} {t_new:7.2f} s   peak extra {m_new / 1e6:7.0f} MB")
        print(
            f"  {'every cell (before)':<24s} {t_old:7.2f} s   peak extra {m_old / 1e6:7.0f} MB"
            f"   thinned: {m_new / m_old:.3f} x memory, {t_new / t_old:.2f} x time"
        )
        peaks[n_cells] = m_new
        del adata, X

    flat_memory_goal("plot_cnv", peaks)


if __name__ == "__main__":
    main()
