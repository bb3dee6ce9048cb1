"""Copy-number gain-region detection: the library entry against the plain way.

``find_signif_CNV_gain_regions`` at its defaults on the builder's dataset (planted
gains kept; default 50,000 cells x about 5,000 genomic spots), against the plain
way (``tests/support/cnv_reference.entry``: a copy of the kept cells, the whole
copy-number matrix made dense for the search and again for the scoring, list
scans for membership) run on a slice of the cells and scaled to the full count.

Reported, for each: wall time, the part of it spent inside the Gaussian-mixture
fits (the same fits on both sides), the time outside them, and the peak extra
memory (numpy and Python allocations, the dataset itself not counted).  The
memory goal is checked against the dense tumour rows plus the peak of the
largest mixture fit run on its own: the library's peak at full size at most that.
The time goal: outside the fits, the library at least as fast as the plain way on
the slice.

Run: python benchmarks/bench_cnv_regions.py [--cells N --genes N --slice F]
(under ``flock /work/heavy.lock`` on a shared machine: it needs a few GB)
"""

from __future__ import annotations

import argparse
import contextlib
import os
import random
import sys
import time

import numpy as np
from sklearn import mixture

here = os.path.dirname(__file__)
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "tests"))
from _common import goal, peak_extra_bytes, sized  # noqa: E402
from support import cnv_reference  # noqa: E402
from support.dataset import make_dataset  # noqa: E402

from lumora.figkit import find_signif_CNV_gain_regions  # noqa: E402
from lumora.figkit.cnv_regions import _tumour_origin  # noqa: E402


@contextlib.contextmanager
def fit_clock():
    """Adds up the wall time spent in ``GaussianMixture.fit`` while active."""
    spent = [0.0]
    original = mixture.GaussianMixture.fit

    def timed(self, *args, **kwargs):
        t0 = time.perf_counter()
        try:
            return original(self, *args, **kwargs)
        finally:
            spent[0] += time.perf_counter() - t0

    mixture.GaussianMixture.fit = timed
    try:
        yield spent
    finally:
        mixture.GaussianMixture.fit = original


def run(fn, adata, seed=1):
    """(result, wall seconds, seconds in mixture fits, peak extra bytes) of one call."""
    out = {}

    def call():
        random.seed(seed)  # the same cells kept by every run
        with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
            out["r"] = fn(adata)

    with fit_clock() as fits:
        t0 = time.perf_counter()
        call()
        wall = time.perf_counter() - t0
    fit_s = fits[0]
    peak = peak_extra_bytes(call)
    return out["r"], wall, fit_s, peak


def same_regions(a, b) -> bool:
    if a is None or b is None:
        return a is b
    return (
        list(a["spots"]) == list(b["spots"])
        and all(np.array_equal(a["spots"][k], b["spots"][k]) for k in a["spots"])
        and np.allclose(a["cnv_peaks_pos"].to_numpy(float), b["cnv_peaks_pos"].to_numpy(float))
    )


def n_regions(result) -> int:
    return 0 if result is None else len(result["spots"])


def dense_and_fit_sizes(adata) -> dict:
    """Bytes of the dense tumour and reference rows, and the peak of each one's mixture fit run alone."""
    obs = adata.obs
    target = _tumour_origin(obs)
    label = obs["celltype_for_cci"]
    parts = {
        "tumour": ((label == "Aneuploid %s" % target).to_numpy(), 3),
        "reference": (((label == "Diploid %s" % target) | (label == target)).to_numpy(), 1),
    }
    X = adata.obsm["X_cnv"]
    out = {}
    for name, (mask, n_components) in parts.items():
        rows = X[np.flatnonzero(mask)].toarray()
        gmm = mixture.GaussianMixture(
            n_components=n_components, covariance_type="diag", random_state=0, reg_covar=0.001
        )
        out[name] = (rows.nbytes, peak_extra_bytes(lambda: gmm.fit(rows)))
        rows = None  # let go before the next part is densified
    return out


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cells", type=int, default=sized(50_000, 3_000))
    ap.add_argument(
        "--genes", type=int, default=sized(6_667, 600), help="genes; the builder makes about 3 spots per 4 genes"
    )
    ap.add_argument("--slice", type=float, default=sized(0.2, 0.5), help="share of the cells the plain way runs on")
    args = ap.parse_args(argv)

    t0 = time.perf_counter()
    adata = make_dataset(args.cells, args.genes)
    n_spots = adata.obsm["X_cnv"].shape[1]
    print(
        f"gain-region detection: {adata.n_obs} cells x {n_spots} genomic spots "
        f"(built in {time.perf_counter() - t0:.0f} s)"
    )
    rng = np.random.default_rng(0)
    part = adata[np.sort(rng.choice(adata.n_obs, int(adata.n_obs * args.slice), replace=False))].copy()
    scale = adata.n_obs / part.n_obs

    r_lib, lib_s, lib_fit, lib_peak = run(find_signif_CNV_gain_regions, part)
    r_ref, ref_s, ref_fit, ref_peak = run(cnv_reference.entry, part)
    assert same_regions(r_lib, r_ref), "library and plain way disagree on the slice"
    print(f"  slice of {part.n_obs} cells ({n_regions(r_lib)} regions), both ways agree:")
    rows = [("library", lib_s, lib_fit, lib_peak), ("plain way", ref_s, ref_fit, ref_peak)]
    for name, wall, fit_s, peak in rows:
        print(
            f"    {name:<10s} {wall:8.2f} s   fits {fit_s:7.2f} s   outside fits {wall - fit_s:7.2f} s   "
            f"peak extra {peak / 2**20:8.1f} MiB"
        )
    print(
        f"    plain / library: {ref_s / lib_s:5.2f} x overall, "
        f"{(ref_s - ref_fit) / max(lib_s - lib_fit, 1e-9):5.2f} x outside the fits, "
        f"{ref_peak / lib_peak:5.2f} x memory"
    )

    r_full, full_s, full_fit, full_peak = run(find_signif_CNV_gain_regions, adata)
    print(f"  full size ({n_regions(r_full)} regions):")
    print(
        f"    library    {full_s:8.2f} s   fits {full_fit:7.2f} s   outside fits {full_s - full_fit:7.2f} s   "
        f"peak extra {full_peak / 2**20:8.1f} MiB"
    )
    print(
        f"    plain way, slice scaled x{scale:.1f}: {ref_s * scale:8.2f} s, outside fits "
        f"{(ref_s - ref_fit) * scale:7.2f} s  ->  {(ref_s - ref_fit) / max(lib_s - lib_fit, 1e-9):5.2f} x "
        f"the library outside the fits (slice)"
    )
    sizes = dense_and_fit_sizes(adata)
    mib = {k: (d / 2**20, f / 2**20) for k, (d, f) in sizes.items()}
    (t_rows, t_fit), (r_rows, r_fit) = mib["tumour"], mib["reference"]
    bound = t_rows + max(t_fit, r_fit)
    print(
        f"    dense rows: tumour {t_rows:.1f} MiB, reference {r_rows:.1f} MiB; fit alone: tumour {t_fit:.1f} MiB, "
        f"reference {r_fit:.1f} MiB"
    )
    print(
        f"    peak extra / (dense tumour rows + largest fit) = {full_peak / 2**20 / bound:4.2f}; "
        f"/ (both dense parts + largest fit) = {full_peak / 2**20 / (t_rows + r_rows + max(t_fit, r_fit)):4.2f}"
    )
    outside = (ref_s - ref_fit) / max(lib_s - lib_fit, 1e-9)
    goal("gain regions outside the mixture fits: plain way / library (slice)", ">= 1", f"{outside:.2f}", outside >= 1)
    goal(
        "gain regions peak extra / (dense tumour rows + largest fit alone)",
        "<= 1",
        f"{full_peak / 2**20 / bound:.2f}",
        full_peak / 2**20 <= bound,
    )


if __name__ == "__main__":
    main()
