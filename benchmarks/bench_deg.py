"""Per-sample expression tables: the group-statistics kernel path against the dense way.

``get_gene_expression_mean`` (fraction and mean tables) on a CSR dataset, against
the straightforward computation (the whole matrix as a dense table, then one selection per sample), run on a slice of the cells that
fits in memory and scaled to the full cell count. Reports the speed ratio and
the peak extra memory of each.

Run: python benchmarks/bench_deg.py [--cells N --genes N --samples N --density D --dense-rows N]
"""

from __future__ import annotations

import argparse
import os
import sys

import anndata as ad
import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from _common import best_of, goal, peak_extra_bytes, random_counts_csr, sized
from support.tables import dense_table

from lumora.deg import get_gene_expression_mean, get_sample_to_group_map


def dense_way(adata, group_col="sample", nz_pct=True, min_nz_pct=0.2):
    """The computation spelled out over a dense cells x genes table."""
    obs = adata.obs
    slst = sorted(obs[group_col].unique())
    sg_map = get_sample_to_group_map(obs[group_col], obs["condition"])
    Xs = dense_table(adata)
    if nz_pct:
        df = pd.DataFrame(index=slst, columns=adata.var.index)
        for s in slst:
            cells = obs.index[obs[group_col] == s]
            df.loc[s, :] = (Xs.loc[cells] > 0).sum(axis=0) / len(cells)
        df = df.astype(float)
    else:
        Xs["Group"] = obs[group_col]
        df = Xs.groupby("Group").mean()
    df.insert(0, "Group", df.index.values)
    df["Group"] = [sg_map.get(g, g) for g in df["Group"]]
    if nz_pct:
        best = df.groupby("Group").mean().max(axis=0)
        df = df[["Group"] + list(best.index[best >= min_nz_pct])]
    return df


def make_dataset(n_cells, n_genes, n_samples, density, seed=0):
    X = random_counts_csr(n_cells, n_genes, density, seed=seed)
    rng = np.random.default_rng(seed + 1)
    samples = np.array([f"S{i:02d}" for i in range(n_samples)])
    sample_of_cell = samples[rng.integers(0, n_samples, n_cells)]
    condition_of_sample = {s: ("Normal", "Tumor", "Metastasis")[i % 3] for i, s in enumerate(samples)}
    obs = pd.DataFrame(
        {"sample": sample_of_cell, "condition": [condition_of_sample[s] for s in sample_of_cell]},
        index=[f"cell{i}" for i in range(n_cells)],
    )
    var = pd.DataFrame(index=[f"gene{j}" for j in range(n_genes)])
    return ad.AnnData(X, obs=obs, var=var)


def parse_arguments(argv, description, cells, genes, extra=()):
    """The dataset options shared by the per-group expression benchmarks, plus ``extra``."""
    ap = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cells", type=int, default=cells)
    ap.add_argument("--genes", type=int, default=genes)
    ap.add_argument("--samples", type=int, default=24)
    ap.add_argument("--density", type=float, default=0.05)
    ap.add_argument("--dense-rows", type=int, default=sized(2_000, 500), help="cells of the slice for the dense way")
    for flags, options in extra:
        ap.add_argument(*flags, **options)
    return ap.parse_args(argv)


def build_dataset(args, what):
    """The dataset, the slice the dense way runs on, and the factor that scales the slice up."""
    print(
        f"{what}: {args.cells} cells x {args.genes} genes CSR, density {args.density}, {args.samples} samples",
        flush=True,
    )
    adata = make_dataset(args.cells, args.genes, args.samples, args.density)
    n_dense = min(args.dense_rows, args.cells)
    part = adata[:n_dense].copy()
    scale = args.cells / n_dense
    print(f"  nnz {adata.X.nnz:,}; dense way on {n_dense} cells, scaled x{scale:g}", flush=True)
    return adata, part, scale


def kernel_against_dense(cases, adata, part, scale):
    """(label, kernel s, dense s scaled, kernel peak bytes, dense peak bytes scaled) per case.

    ``cases``: (label, kernel(dataset), dense(dataset)); the kernel runs on the
    whole dataset, the dense way on the slice.
    """
    rows = []
    for label, kernel, dense in cases:
        t_kernel = best_of(lambda: kernel(adata), repeat=3)
        m_kernel = peak_extra_bytes(lambda: kernel(adata))
        t_dense = best_of(lambda: dense(part), repeat=2) * scale
        m_dense = peak_extra_bytes(lambda: dense(part)) * scale
        rows.append((label, t_kernel, t_dense, m_kernel, m_dense))
    return rows


def print_rows(rows, args, adata, what: str = "", speed_goal: bool = True) -> None:
    """The table of ``rows``; with ``what``, the goals: the worst table's speed-up over the dense way (unless
    ``speed_goal`` is false, for a caller that states its speed goal against a floor of its own) and the
    kernel's peak extra memory.
    """
    width = max(len(row[0]) for row in rows)
    print()
    print(
        f"  {'table':<{width}s} {'kernel':>10s} {'dense (scaled)':>15s} {'speed-up':>9s}"
        f" {'kernel mem':>11s} {'dense mem (scaled)':>19s}"
    )
    for label, t_k, t_d, m_k, m_d in rows:
        print(
            f"  {label:<{width}s} {t_k * 1e3:8.1f}ms {t_d:14.2f}s {t_d / t_k:8.0f}x"
            f" {m_k / 1e6:9.1f}MB {m_d / 1e6:16.1f}MB"
        )
    print()
    floor = args.samples * args.genes * 8
    worst = min(t_d / t_k for _, t_k, t_d, _, _ in rows)
    mem = max(m_k for *_, m_k, _ in rows)
    print(f"  speed-up (worst row): {worst:.0f}x")
    if what and speed_goal:
        goal(f"{what}: kernel / dense way, worst table", ">= 20x", f"{worst:.0f}x", worst >= 20)
    if what:
        goal(
            f"{what}: kernel peak extra memory",
            "of order samples x genes (<= 10x)",
            f"{mem / floor:.1f}x",
            mem <= 10 * floor,
        )
    print(
        f"  kernel peak extra memory: {mem / 1e6:.1f} MB = {mem / floor:.1f} x (samples x genes x 8 bytes"
        f" = {floor / 1e6:.1f} MB); the matrix itself is "
        f"{(adata.X.data.nbytes + adata.X.indices.nbytes) / 1e6:.0f} MB"
    )
    print(
        "  (numpy-tracked; the compiled kernel's per-thread accumulators add at most"
        f" threads x {args.samples * args.genes * 16 / 1e6:.1f} MB)"
    )


def main(argv=None) -> None:
    args = parse_arguments(argv, __doc__, cells=sized(50_000, 2_000), genes=sized(20_000, 1_000))
    adata, part, scale = build_dataset(args, "deg get_gene_expression_mean")

    # Same tables on the slice before anything is timed.
    for nz in (True, False):
        pd.testing.assert_frame_equal(
            get_gene_expression_mean(part, nz_pct=nz),
            dense_way(part, nz_pct=nz),
            check_exact=False,
            rtol=1e-6,
            check_index_type=False,
            check_names=False,
            check_dtype=False,
        )

    cases = [
        (
            "fraction (nz_pct=True)",
            lambda a: get_gene_expression_mean(a, nz_pct=True),
            lambda a: dense_way(a, nz_pct=True),
        ),
        (
            "mean (nz_pct=False)",
            lambda a: get_gene_expression_mean(a, nz_pct=False),
            lambda a: dense_way(a, nz_pct=False),
        ),
    ]
    rows = kernel_against_dense(cases, adata, part, scale)
    print_rows(rows, args, adata, "sample means")


if __name__ == "__main__":
    main()
