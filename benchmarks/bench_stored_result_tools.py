"""Time and peak memory of the three stored-result tools on a 50,000-cell builder dataset.

Each tool's peak extra memory (numpy and Python allocations, traced) is reported
as a multiple of the dataset's size, beside a reference run in this process: the
same request made the straightforward way, on a full copy of the dataset (the
CNV heatmap) or on a deep copy of the stored results it reads (DEG, CCI).
For the CNV heatmap the cells x spots image is also given: drawing it (the
plotting library's dense and colour-mapped copies of every cell's row) is what
dominates that tool's peak, whatever data the tool hands it.  Goal, for each request
with a reference: the tool's peak at most the reference's.

Run: python benchmarks/bench_stored_result_tools.py [n_cells]
"""

from __future__ import annotations

import contextlib
import copy
import gc
import io
import pathlib
import sys
import time

import matplotlib

matplotlib.use("Agg")

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import matplotlib.pyplot as plt  # noqa: E402
from _common import dataset_nbytes, goal, peak_extra_bytes, sized  # noqa: E402
from support.dataset import make_dataset  # noqa: E402

from lumora import figkit  # noqa: E402
from lumora.toolhub import CCIComputeConfig, CNVComputeConfig, plot_cci_dots, plot_cnv_heatmap, plot_degs_gene_ranking  # noqa: E402

N_CELLS = int(sys.argv[1]) if len(sys.argv) > 1 else sized(50_000, 2_000)
N_GENES = sized(2000, 300)
MB = 2**20


def cnv_straightforward(adata):
    """The heatmap on a full copy of the dataset, labels written into it."""
    work = adata.copy()
    work.obs["cell_group"] = work.obs["celltype_major"].astype(str)
    figkit.plot_cnv(work, groupby="cell_group", N_cells_min=100.0, show=False)


def deg_straightforward(adata):
    stored = copy.deepcopy(adata.uns["DEG"])  # noqa: F841 - the copy is the point
    plot_degs_gene_ranking(adata, show=False)


def cci_straightforward(adata):
    stored = copy.deepcopy({k: adata.uns[k] for k in ("CCI", "CCI_sample")})  # noqa: F841
    plot_cci_dots(adata, show=False)


CASES = [
    ("CNV heatmap (major cell types)", lambda a: plot_cnv_heatmap(a, show=False), cnv_straightforward),
    (
        "CNV heatmap + gain summary (samples)",
        lambda a: plot_cnv_heatmap(
            a, compute_cfg=CNVComputeConfig(groupby="sample", show_cna_summary=True), show=False
        ),
        None,
    ),
    ("DEG gene ranking (all cell types)", lambda a: plot_degs_gene_ranking(a, show=False), deg_straightforward),
    ("CCI dots (both conditions)", lambda a: plot_cci_dots(a, show=False), cci_straightforward),
    (
        "CCI dots (per sample)",
        lambda a: plot_cci_dots(a, compute_cfg=CCIComputeConfig(aggregation_level="sample"), show=False),
        None,
    ),
]


def measure(fn, adata):
    """Wall time of one call, then the traced peak of another (progress lines are not shown)."""
    with contextlib.redirect_stdout(io.StringIO()):
        gc.collect()
        t0 = time.perf_counter()
        fn(adata)
        seconds = time.perf_counter() - t0
        plt.close("all")
        gc.collect()
        peak = peak_extra_bytes(lambda: fn(adata))
        plt.close("all")
    return seconds, peak


def main():
    t0 = time.perf_counter()
    adata = make_dataset(n_cells=N_CELLS, n_genes=N_GENES)
    size = dataset_nbytes(adata)
    n_spots = adata.obsm["X_cnv"].shape[1]
    print(
        f"dataset: {N_CELLS} cells x {N_GENES} genes, {size / MB:.0f} MB (built in {time.perf_counter() - t0:.0f} s); "
        f"copy-number image {N_CELLS} x {n_spots} float32 = {N_CELLS * n_spots * 4 / MB:.0f} MB"
    )
    print(
        f"{'request':40s} {'time s':>7s} {'peak MB':>8s} {'x data':>7s} {'ref time':>9s} {'ref MB':>7s} {'x data':>7s}"
    )
    for name, tool, reference in CASES:
        seconds, peak = measure(tool, adata)
        line = f"{name:40s} {seconds:7.2f} {peak / MB:8.0f} {peak / size:7.2f}"
        if reference is not None:
            ref_seconds, ref_peak = measure(reference, adata)
            line += f" {ref_seconds:9.2f} {ref_peak / MB:7.0f} {ref_peak / size:7.2f}"
        print(line, flush=True)
        if reference is not None:
            goal(f"{name}: peak extra, tool / reference", "<= 1", f"{peak / ref_peak:.2f}", peak <= ref_peak)


if __name__ == "__main__":
    main()
