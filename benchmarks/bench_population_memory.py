"""Peak memory of one population-tool request on the demo-sized dataset.

The tool counts ``.obs`` labels, so its working data holds ``.obs`` alone.  Its
peak (numpy and Python allocations, traced) is reported against the size of the
expression matrix and against a reference run in this process: the same tables
built the straightforward way, from a full copy of the dataset.  Goal: the tool's
peak at most a tenth of the reference's.

Run: python benchmarks/bench_population_memory.py [n_cells]
"""

from __future__ import annotations

import gc
import pathlib
import sys

import matplotlib

matplotlib.use("Agg")

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

from _common import goal, peak_extra_bytes, sized  # noqa: E402
from support.dataset import LARGE, make_dataset  # noqa: E402

from lumora.figkit import get_population_per_sample  # noqa: E402
from lumora.toolhub import plot_celltype_population  # noqa: E402


def straightforward(adata):
    work = adata.copy()
    return get_population_per_sample(work, "celltype_minor", [], sample_col="sample")


def main():
    if len(sys.argv) > 1:
        adata = make_dataset(n_cells=int(sys.argv[1]), n_genes=2000)
    else:
        adata = make_dataset(**sized(LARGE, {"n_cells": 1000, "n_genes": 300}))
    X = adata.X
    matrix = X.data.nbytes + X.indices.nbytes + X.indptr.nbytes
    gc.collect()
    reference = peak_extra_bytes(lambda: straightforward(adata))
    gc.collect()
    tool = peak_extra_bytes(lambda: plot_celltype_population(adata, show=False))
    print(f"dataset {adata.n_obs} cells x {adata.n_vars} genes, expression matrix {matrix / 2**20:.1f} MiB")
    print(f"population tool peak   {tool / 2**20:8.1f} MiB  ({tool / matrix:.2f} x matrix)")
    print(f"full-copy reference    {reference / 2**20:8.1f} MiB  ({reference / matrix:.2f} x matrix)")
    print(f"tool / reference       {tool / reference:.3f}")
    goal("population tool peak / full-copy reference", "<= 0.1", f"{tool / reference:.3f}", tool <= 0.1 * reference)


if __name__ == "__main__":
    main()
