"""Time and peak extra memory of the gene-set and marker tools on a large builder dataset.

Each request runs on the dataset as the assistant holds it; its peak (numpy and
Python allocations, traced) is reported against the dataset's own size
(expression matrix, embeddings, ``.obs``) and against a reference run in this
process: one plain copy of the dataset, which is what a tool working on a whole
copy would pay before doing anything.  Goals: the gene-set tool below 0.2x the
dataset (it reads ``.uns``), the marker tool below 0.5x (it reads the genes it
draws).

Run under the heavy-run lock at full size:
    flock /work/heavy.lock python benchmarks/bench_tool_gsea_markers.py [--cells N --genes N]
"""

from __future__ import annotations

import argparse
import contextlib
import gc
import io
import os
import sys
import time
import warnings

import matplotlib

matplotlib.use("Agg")

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from _common import dataset_nbytes, goal, peak_extra_bytes, sized
from support.dataset import make_dataset
from support.planted import PLANTED_DE

from lumora.toolhub import MarkerFindConfig, plot_gsea_go, plot_markers_and_expression_dot

CELL = PLANTED_DE["celltype"]


def requests(adata):
    find = MarkerFindConfig(surfaceome_only=False)
    return [
        ("gsea: bar, one cell type", lambda: plot_gsea_go(adata, target_cells=[CELL], show=False)),
        (
            "gsea: dot, two cell types",
            lambda: plot_gsea_go(adata, target_cells=[CELL, "Macrophage"], plot_type="dot", show=False),
        ),
        ("gsea: dot, every cell type", lambda: plot_gsea_go(adata, plot_type="dot", show=False)),
        (
            "markers: planted cell type",
            lambda: plot_markers_and_expression_dot(adata, target_cell=CELL, deg_key="DEG", find_cfg=find, show=False),
        ),
        (
            "markers: tumour cells only",
            lambda: plot_markers_and_expression_dot(
                adata,
                target_cell=CELL,
                deg_key="DEG",
                find_cfg=find,
                show=False,
                targets={"obs_col": "condition", "value": "Tumor"},
            ),
        ),
        ("markers: database markers", lambda: plot_markers_and_expression_dot(adata, show=False)),
    ]


def quiet(fn):
    with contextlib.redirect_stdout(io.StringIO()):
        return fn()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=sized(50_000, 2_000))
    parser.add_argument("--genes", type=int, default=sized(2_000, 300))
    args = parser.parse_args()
    warnings.simplefilter("ignore")

    adata = make_dataset(n_cells=args.cells, n_genes=args.genes, seed=0)
    size = dataset_nbytes(adata)
    gc.collect()
    ref_peak = peak_extra_bytes(lambda: adata.copy())
    t0 = time.perf_counter()
    adata.copy()
    ref_time = time.perf_counter() - t0
    print(f"dataset: {adata.n_obs} cells x {adata.n_vars} genes, {size / 2**20:.1f} MiB (X, embeddings, obs)")
    print(
        f"reference, one copy of the dataset: {ref_time:.2f} s, peak {ref_peak / 2**20:.1f} MiB "
        f"({ref_peak / size:.2f}x the dataset)"
    )
    print(f"  {'request':<30s} {'time':>7s} {'x copy':>7s} {'peak':>9s} {'x data':>7s} {'x copy':>7s}")
    for name, fn in requests(adata):
        quiet(fn)  # warm-up: imports and font caches do not count
        gc.collect()
        t0 = time.perf_counter()
        result = quiet(fn)
        elapsed = time.perf_counter() - t0
        assert isinstance(result, dict) and "error" not in result, (name, result)
        del result
        gc.collect()
        peak = quiet(lambda: peak_extra_bytes(fn))
        print(
            f"  {name:<30s} {elapsed:6.2f}s {elapsed / ref_time:7.1f} {peak / 2**20:7.1f}Mi "
            f"{peak / size:7.3f} {peak / ref_peak:7.3f}"
        )
        limit = 0.2 if name.startswith("gsea") else 0.5
        goal(f"{name}: peak extra / dataset", f"< {limit}", f"{peak / size:.3f}", peak / size < limit)


if __name__ == "__main__":
    main()
