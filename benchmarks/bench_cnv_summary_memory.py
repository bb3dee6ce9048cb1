"""CNV heatmap tool with the gain summary: peak memory as the cells grow, and the regions found.

The gain detection reads the copy-number rows of the tumour and reference cells it
works on and makes them dense; it now reads at most ``N_rows_max`` (default
``cnv_regions.N_ROWS_MAX``) of each sample's tumour cells and of each group's
reference cells, and reads them from the caller's matrix instead of a copy of the
shown cells.  Measured: the tool's peak extra resident memory at each size (goal:
flat within 1.5x from the smallest to the largest), and, where it still fits, the
same call without the bound (the way before) with the regions it finds (goal: the
same regions).  At every size each planted gain lies inside the regions found.

The dataset holds what the copy-number tools read (``make_cnv_dataset``: the
builder's cells, genes and planted gains, no expression), about 1,000 genomic
spots: 2.5 GB of copy-number matrix at a million cells.  Measured on this
machine: summary path 83 MiB at 50,000 cells, 96 MiB at 200,000 (495 MiB
without the bound), 109 MiB at 1,000,000 (1.31x); the same four regions at
every size, with and without the bound.  Later, beside other load: 59 MiB at
50,000 and 148 MiB at 1,000,000 (2.49x), then 60 and 101-102 MiB (1.68x, 1.69x)
once the tumour-origin type and the ploidy counts stopped making a table or an
index of every cell.  What is left grows with the kept cells' positions and
draw keys (a few bytes a cell, some 20 MiB at a million) and with the reference
rows until every group reaches the bound (4,525 at 50,000 cells, 6,000 from
300,000 on).  Those reads of ``.obs`` now go a slice at a time (group counts, kept
positions, the bound's keys a byte a cell): their traced peak at a million cells fell
from 17 to 9 MiB, while this figure stayed 59-60 MiB at 50,000 and 101-103 MiB at
1,000,000 beside other load.  The traced peak of the detection is its reference fit:
the dense reference rows and the mixture's two copies of them, 53 MiB at 50,000 and
70 MiB at 1,000,000 (1.32x, the reference rows' 4,525 -> 6,000); the resident figure
adds what the allocator keeps of the freed temporaries, which depends on what the
process ran before, so each size is now measured in a fresh process: 59 MiB at 50,000
and 80 MiB at 1,000,000 (1.36x), the whole call 100 and 135 MiB.

Run: python benchmarks/bench_cnv_summary_memory.py [--cells N [N ...] --genes N --unbounded-up-to N]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import os
import random
import subprocess
import sys
import time

import matplotlib

matplotlib.use("Agg")

import numpy as np

here = os.path.dirname(__file__)
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "tests"))
from _common import flat_memory_goal, goal, peak_rss_extra_bytes, sized  # noqa: E402
from support.dataset import PLANTED_GAINS, make_cnv_dataset  # noqa: E402

from lumora import figkit  # noqa: E402
from lumora.figkit import cnv_heatmap  # noqa: E402
from lumora.toolhub import CNVComputeConfig, plot_cnv_heatmap  # noqa: E402


def summary_call(adata, bounded: bool):
    """(seconds, peak extra bytes of the whole call, of the summary path, the detection's regions) of one
    tool call with the gain summary.

    The summary path is the gain detection on the shown cells and the summary figure;
    its peak is taken from where each of them starts, in a second call.
    """
    real_find, real_detect, real_hit = (
        figkit.find_signif_CNV_gain_regions,
        cnv_heatmap._detect_regions,
        figkit.plot_cnv_hit,
    )
    found, inner = [], []

    def find(*args, **kwargs):
        out = real_find(*args, **kwargs) if bounded else real_find(*args, N_rows_max=None, **kwargs)
        found.append(out)
        return out

    def measured(fn):
        def run(*args, **kwargs):
            out = []
            inner.append(peak_rss_extra_bytes(lambda: out.append(fn(*args, **kwargs))))
            return out[0]

        return run

    def call(measure_inside=False):
        random.seed(0)  # the same cells drawn by every run
        figkit.find_signif_CNV_gain_regions = find
        if measure_inside:
            cnv_heatmap._detect_regions, figkit.plot_cnv_hit = measured(real_detect), measured(real_hit)
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                result = plot_cnv_heatmap(
                    adata, compute_cfg=CNVComputeConfig(groupby="sample", show_cna_summary=True), show=False
                )
        finally:
            figkit.find_signif_CNV_gain_regions = real_find
            cnv_heatmap._detect_regions, figkit.plot_cnv_hit = real_detect, real_hit
        assert "CNA_spots_summary" in result["images"], "no gain summary drawn"

    t0 = time.perf_counter()
    call()
    seconds = time.perf_counter() - t0
    whole = peak_rss_extra_bytes(call)
    call(measure_inside=True)
    return seconds, whole, max(inner), found[-1]["spots"]


def planted_found(adata, spots: dict) -> bool:
    """Each planted gain lies (mostly) inside the regions, and every region holds a planted gain."""
    var = adata.var
    chrom = var["chr"].astype(str).str[3:].to_numpy()
    arm = np.array([b[len(c) :] for b, c in zip(var["cytogenetic_band"].astype(str), chrom, strict=False)])
    boxed = set(np.concatenate(list(spots.values())).tolist()) if spots else set()
    planted = set()
    for ch, prefix, _ in PLANTED_GAINS:
        these = set(var["spot_no"].to_numpy()[(chrom == ch) & np.char.startswith(arm, prefix)].tolist())
        if len(these & boxed) < 0.8 * len(these):
            return False
        planted |= these
    return all(set(np.asarray(r).tolist()) & planted for r in spots.values())


def same_regions(a: dict, b: dict) -> bool:
    return list(a) == list(b) and all(np.array_equal(a[k], b[k]) for k in a)


def measure_size(n_cells: int, n_genes: int, unbounded_up_to: int) -> dict:
    """The tool's summary path at ``n_cells``: prints its lines, returns the peak and the region checks."""
    t0 = time.perf_counter()
    adata = make_cnv_dataset(n_cells, n_genes)
    X = adata.obsm["X_cnv"]
    stored = X.data.nbytes + X.indices.nbytes + X.indptr.nbytes
    print(
        f"CNV tool with gain summary: {n_cells:,} cells x {X.shape[1]} spots ({stored / 2**20:.0f} MiB stored, "
        f"built in {time.perf_counter() - t0:.0f} s)"
    )
    seconds, whole, peak, spots = summary_call(adata, bounded=True)
    found = planted_found(adata, spots)
    print(
        f"  {'bounded (now)':<14s} {seconds:7.2f} s   summary path peak extra {peak / 2**20:8.1f} MiB   "
        f"(whole call {whole / 2**20:7.1f} MiB)   {len(spots)} regions, planted gains found: {found}"
    )
    same = True
    if n_cells <= unbounded_up_to:
        u_seconds, u_whole, u_peak, u_spots = summary_call(adata, bounded=False)
        same = same_regions(spots, u_spots)
        print(
            f"  {'unbounded':<14s} {u_seconds:7.2f} s   summary path peak extra {u_peak / 2**20:8.1f} MiB   "
            f"(whole call {u_whole / 2**20:7.1f} MiB)   {len(u_spots)} regions, the same as bounded: {same}   "
            f"bounded: {peak / u_peak:.2f} x memory"
        )
    return {"peak": peak, "found": bool(found), "same": bool(same)}


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cells", type=int, nargs="+", default=sized([50_000, 200_000, 1_000_000], [3_000, 6_000]))
    ap.add_argument(
        "--genes", type=int, default=sized(1340, 600), help="genes; the builder makes about 3 spots per 4 genes"
    )
    ap.add_argument(
        "--unbounded-up-to",
        type=int,
        default=sized(200_000, 6_000),
        help="also run without the bound up to this many cells (it grows with them)",
    )
    ap.add_argument("--one", action="store_true", help=argparse.SUPPRESS)  # one size, in this process
    args = ap.parse_args(argv)
    if args.one:
        print(json.dumps(measure_size(args.cells[0], args.genes, args.unbounded_up_to)))
        return

    # Each size in a fresh process: what the allocator keeps of a smaller size's freed memory would
    # otherwise move the larger size's resident peak, by an amount that depends on the order of the runs.
    peaks, all_found, all_same = {}, True, True
    for n_cells in args.cells:
        command = [sys.executable, __file__, "--one", "--cells", str(n_cells), "--genes", str(args.genes)]
        out = subprocess.run(command + ["--unbounded-up-to", str(args.unbounded_up_to)], capture_output=True, text=True)
        sys.stdout.write("".join(ln + "\n" for ln in out.stdout.splitlines() if not ln.startswith("{")))
        lines = [ln for ln in out.stdout.splitlines() if ln.startswith("{")]
        if out.returncode or not lines:
            raise RuntimeError(f"the run at {n_cells:,} cells failed: {out.stderr.strip()[-2000:]}")
        result = json.loads(lines[-1])
        peaks[n_cells] = result["peak"]
        all_found &= result["found"]
        all_same &= result["same"]

    flat_memory_goal("CNV summary", peaks)
    goal(
        "CNV summary regions",
        "planted gains found at every size, the same regions as without the bound",
        f"found: {all_found}, same: {all_same}",
        all_found and all_same,
    )


if __name__ == "__main__":
    main()
