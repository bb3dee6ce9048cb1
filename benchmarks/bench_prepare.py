"""Differential expression of every cell type for a user's own dataset: ``lumora.prepare.deg`` against the
dataset reference's hand-written way.

The hand-written way (docs/dataset.md) copies each cell type's cells, normalises and log-transforms
them, ranks with scanpy's t-test and ``pts=True`` for the expressing fractions, once against the rest
and once against the reference. ``prepare.deg`` takes the moments (cells, sums and sums of squares of
the normalised log values) and the expressing fractions of every (cell type, condition) pair from one
chunked pass of the compiled kernel and computes the same Welch t-tests from them, with scanpy's numbers.
Both on a builder dataset; the ratio is of wall times and of peak traced memory in one run.

With ``--store PATH`` the dataset is one on disk (``bench_large.py``'s h5ad file or zarr store, of any size),
opened with ``lumora.read``: every step of preparing it (``dataset``, ``deg``, ``markers``, ``check``) runs once,
with its wall time and its peak resident memory above the opened dataset. Goal: each under 1.5 GB.

    flock /work/heavy.lock python benchmarks/bench_prepare.py [--cells N --genes N] [--store PATH]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import time

from _common import best_of, goal, peak_extra_bytes, peak_rss_extra_bytes, sized
from support.dataset import make_dataset

import lumora.prepare as lp


def by_hand(adata, reference: str) -> None:
    import scanpy as sc

    for celltype in adata.obs["celltype_minor"].cat.categories:
        cells = adata[adata.obs["celltype_minor"] == celltype].copy()
        sc.pp.normalize_total(cells, target_sum=1e4)
        sc.pp.log1p(cells)
        for ref in ("rest", reference):
            sc.tl.rank_genes_groups(cells, groupby="condition", method="t-test", pts=True, reference=ref)
            for condition in cells.obs["condition"].cat.categories:
                if condition != ref:
                    sc.get.rank_genes_groups_df(cells, group=condition)


def on_store(path: str) -> None:
    """Each step of preparing a dataset opened with ``lumora.read``, timed, with its peak resident memory."""
    import warnings

    import lumora

    warnings.simplefilter("ignore")
    t = time.perf_counter()
    adata = lumora.read(path)
    print(
        f"prepare on {path}: {adata.n_obs:,} cells x {adata.n_vars:,} genes, opened in {time.perf_counter() - t:.1f} s",
        flush=True,
    )
    reference = adata.uns["analysis_parameters"]["DEG_REF_GROUP"]
    steps = [
        (
            "dataset",
            lambda: lp.dataset(
                adata,
                sample="sample",
                condition="condition",
                celltype_major="celltype_major",
                celltype_minor="celltype_minor",
                celltype_subset="celltype_subset",
                reference=reference,
                overwrite=True,
            ),
        ),
        ("deg", lambda: lp.deg(adata)),
        ("markers", lambda: lp.markers(adata)),
        ("check", lambda: lp.check(adata)),
    ]
    for name, step in steps:
        box = {}

        def run():
            start = time.perf_counter()
            with contextlib.redirect_stdout(io.StringIO()):
                step()
            box["time"] = time.perf_counter() - start

        peak = peak_rss_extra_bytes(run)
        print(
            f"  prepare.{name}: {box['time']:.1f} s, peak {peak / 2**20:.0f} MiB above the opened dataset", flush=True
        )
        goal(
            f"prepare.{name} on {adata.n_obs:,} cells on disk: peak memory",
            "< 1.5 GB",
            f"{peak / 1e9:.2f} GB",
            0 <= peak < 1.5e9,
        )


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cells", type=int, default=sized(50_000, 1_000))
    ap.add_argument("--genes", type=int, default=sized(2_000, 300))
    ap.add_argument("--store", help="prepare this dataset on disk, opened with lumora.read, step by step")
    args = ap.parse_args(argv)
    if args.store:
        on_store(args.store)
        return

    print(f"prepare.deg: builder dataset, {args.cells} cells x {args.genes} genes", flush=True)
    adata = make_dataset(n_cells=args.cells, n_genes=args.genes, seed=1, tumor=False)
    reference = adata.uns["analysis_parameters"]["DEG_REF_GROUP"]
    lp.dataset(
        adata,
        sample="sample",
        condition="condition",
        celltype_major="celltype_major",
        celltype_minor="celltype_minor",
        celltype_subset="celltype_subset",
        reference=reference,
    )

    def ours():
        with contextlib.redirect_stdout(io.StringIO()):
            lp.deg(adata, min_cells=1)

    # alternated, so that a load that comes and goes on a shared machine falls on both
    t_hand, t_ours = float("inf"), float("inf")
    for _ in range(sized(3, 1)):
        t_hand = min(t_hand, best_of(lambda: by_hand(adata, reference), 1))
        t_ours = min(t_ours, best_of(ours, 1))
    m_ours, m_hand = peak_extra_bytes(ours), peak_extra_bytes(lambda: by_hand(adata, reference))
    print(f"  time: prepare.deg {t_ours:.2f} s, by hand {t_hand:.2f} s (ratio {t_ours / t_hand:.2f})")
    print(
        f"  peak memory: prepare.deg {m_ours / 2**20:.0f} MiB, by hand {m_hand / 2**20:.0f} MiB "
        f"(ratio {m_ours / m_hand:.2f})"
    )
    # one pass over the matrix instead of a copy, a normalisation and two rankings per cell type: at least 5x
    # faster (ranking each cell type with scanpy's t-test took 0.82x the loop's time)
    goal("prepare.deg time vs by hand", "<= 0.2", f"{t_ours / t_hand:.2f}", t_ours <= 0.2 * t_hand)
    goal("prepare.deg peak memory vs by hand", "<= 1.0", f"{m_ours / m_hand:.2f}", m_ours <= m_hand)


if __name__ == "__main__":
    main()
