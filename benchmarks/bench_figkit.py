"""Per-group expression means of the analysis library: kernel path against the dense way.

``lumora.figkit.get_gene_expression_mean`` (fraction and mean tables, all genes
and a short gene list) on a CSR dataset, against the straightforward
computation (the cells x genes matrix as a dense table through ``to_df()``,
one selection per group for fractions, a group-by for means), run on a slice
of the cells and scaled to the full cell count.  Reports the speed ratio and
the peak extra memory of each (numpy/pandas allocations; the matrix itself is
not counted).

Run: python benchmarks/bench_figkit.py [--cells N --genes N --samples N --density D --dense-rows N]
"""

from __future__ import annotations

import argparse
import os
import sys

import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
from _common import best_of, peak_extra_bytes  # noqa: E402
from bench_deg import make_dataset  # noqa: E402

from lumora.figkit import get_gene_expression_mean, get_sample_to_group_map  # noqa: E402


def dense_way(adata, genes, group_col="sample", nz_pct=True):
    """The computation spelled out over a dense cells x genes table."""
    obs = adata.obs
    group_list = sorted(obs[group_col].unique())
    sg_map = get_sample_to_group_map(obs[group_col], obs["condition"])
    Xs = adata.to_df() if not genes else adata[:, genes].to_df()
    if nz_pct:
        df = pd.DataFrame(index=group_list, columns=Xs.columns)
        for g in group_list:
            cells = (obs[group_col] == g).to_numpy()
            df.loc[g] = list((Xs.loc[cells] > 0).mean())
        df = df.astype(float)
    else:
        Xs["Group"] = obs[group_col]
        df = Xs.groupby("Group").mean(numeric_only=True)
    df.insert(0, "Group", list(df.index))
    df["Group"] = [sg_map.get(g, g) for g in df["Group"]]
    return df


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cells", type=int, default=40_000)
    ap.add_argument("--genes", type=int, default=10_000)
    ap.add_argument("--samples", type=int, default=24)
    ap.add_argument("--density", type=float, default=0.05)
    ap.add_argument("--listed", type=int, default=100, help="length of the short gene list")
    ap.add_argument("--dense-rows", type=int, default=2_000, help="cells of the slice for the dense way")
    args = ap.parse_args(argv)

    print(f"figkit get_gene_expression_mean: {args.cells} cells x {args.genes} genes CSR, "
          f"density {args.density}, {args.samples} samples", flush=True)
    adata = make_dataset(args.cells, args.genes, args.samples, args.density)
    n_dense = min(args.dense_rows, args.cells)
    part = adata[:n_dense].copy()
    scale = args.cells / n_dense
    listed = list(adata.var_names[:: max(1, args.genes // args.listed)][: args.listed])
    print(f"  nnz {adata.X.nnz:,}; dense way on {n_dense} cells, scaled x{scale:g}", flush=True)

    cases = [
        ("fraction, all genes", [], True),
        ("mean, all genes", [], False),
        (f"fraction, {len(listed)} genes", listed, True),
        (f"mean, {len(listed)} genes", listed, False),
    ]
    # Same tables on the slice before anything is timed.
    for _, genes, nz in cases:
        pd.testing.assert_frame_equal(
            get_gene_expression_mean(part, genes, nz_pct=nz), dense_way(part, genes, nz_pct=nz),
            check_exact=False, rtol=1e-6, check_dtype=False,
        )

    rows = []
    for label, genes, nz in cases:
        t_kernel = best_of(lambda: get_gene_expression_mean(adata, genes, nz_pct=nz), repeat=3)
        m_kernel = peak_extra_bytes(lambda: get_gene_expression_mean(adata, genes, nz_pct=nz))
        t_dense = best_of(lambda: dense_way(part, genes, nz_pct=nz), repeat=2) * scale
        m_dense = peak_extra_bytes(lambda: dense_way(part, genes, nz_pct=nz)) * scale
        rows.append((label, t_kernel, t_dense, m_kernel, m_dense))

    print()
    print(f"  {'table':<22s} {'kernel':>10s} {'dense (scaled)':>15s} {'speed-up':>9s}"
          f" {'kernel mem':>11s} {'dense mem (scaled)':>19s}")
    for label, t_k, t_d, m_k, m_d in rows:
        print(f"  {label:<22s} {t_k * 1e3:8.1f}ms {t_d:14.2f}s {t_d / t_k:8.0f}x"
              f" {m_k / 1e6:9.1f}MB {m_d / 1e6:16.1f}MB")
    table_bytes = args.samples * args.genes * 8
    print()
    print(f"  one samples x genes float table: {table_bytes / 1e6:.1f} MB;"
          f" the matrix itself: {(adata.X.data.nbytes + adata.X.indices.nbytes) / 1e6:.0f} MB")
    print("  (numpy-tracked; the compiled kernel's per-thread accumulators add at most"
          f" threads x {args.samples * args.genes * 16 / 1e6:.1f} MB)")


if __name__ == "__main__":
    main()
