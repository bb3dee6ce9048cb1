"""Peak memory of one population-tool request on the demo-sized dataset.

The tool counts ``.obs`` labels, so its working data holds ``.obs`` alone.  Its
peak (numpy and Python allocations, traced) is reported against the size of the
expression matrix and against a reference run in this process: the same tables
built the straightforward way, from a full copy of the dataset.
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

from _common import peak_extra_bytes  # noqa: E402
from support.dataset import LARGE, make_dataset  # noqa: E402

from lumora.figkit import get_population_per_sample  # noqa: E402
from lumora.toolhub import plot_celltype_population  # noqa: E402


def straightforward(adata):
    work = adata.copy()
    return get_population_per_sample(work, "celltype_minor", [], sample_col="sample")


def main():
    adata = make_dataset(n_cells=int(sys.argv[1]), n_genes=2000) if len(sys.argv) > 1 else make_dataset(**LARGE)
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


if __name__ == "__main__":
    main()
