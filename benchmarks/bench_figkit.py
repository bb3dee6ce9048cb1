"""Per-group expression means of the analysis library: kernel path against the dense way.

``lumora.figkit.get_gene_expression_mean`` (fraction and mean tables, all genes
and a short gene list) on a CSR dataset, against the straightforward
computation (the cells x genes matrix as a dense table,
one selection per group for fractions, a group-by for means), run on a slice
of the cells and scaled to the full cell count.  Reports the speed ratio and
the peak extra memory of each (numpy/pandas allocations; the matrix itself is
not counted).  Goal: every table within 2x of its floor, the least numpy work of its kind over the same
arrays without any groups: every value added into its gene's total (a weighted bincount of the column
indices) for all genes, every column index looked up in the list (a gather through a table of the listed
genes) for a list.  A streaming pass (max) over the same arrays is shown beside it: no per-gene table streams.

Run: python benchmarks/bench_figkit.py [--cells N --genes N --samples N --density D --dense-rows N]
"""

from __future__ import annotations

import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
from _common import best_of, goal, sized
from bench_deg import build_dataset, kernel_against_dense, parse_arguments, print_rows
from support.tables import dense_table

from lumora._kernels import encode_groups, group_stats
from lumora.figkit import get_gene_expression_mean, get_sample_to_group_map


def dense_way(adata, genes, group_col="sample", nz_pct=True):
    """The computation spelled out over a dense cells x genes table."""
    obs = adata.obs
    group_list = sorted(obs[group_col].unique())
    sg_map = get_sample_to_group_map(obs[group_col], obs["condition"])
    Xs = dense_table(adata if not genes else adata[:, genes])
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
    extra = [(("--listed",), {"type": int, "default": 100, "help": "length of the short gene list"})]
    args = parse_arguments(argv, __doc__, cells=sized(40_000, 2_000), genes=sized(10_000, 1_000), extra=extra)
    adata, part, scale = build_dataset(args, "figkit get_gene_expression_mean")
    listed = list(adata.var_names[:: max(1, args.genes // args.listed)][: args.listed])

    cases = []
    for what, genes in (("all genes", []), (f"{len(listed)} genes", listed)):
        for kind, nz in (("fraction", True), ("mean", False)):
            cases.append(
                (
                    f"{kind}, {what}",
                    lambda a, genes=genes, nz=nz: get_gene_expression_mean(a, genes, nz_pct=nz),
                    lambda a, genes=genes, nz=nz: dense_way(a, genes, nz_pct=nz),
                )
            )
    # Same tables on the slice before anything is timed.
    for _, kernel, dense in cases:
        pd.testing.assert_frame_equal(kernel(part), dense(part), check_exact=False, rtol=1e-6, check_dtype=False)

    rows = kernel_against_dense(cases, adata, part, scale)
    # the speed goal is against the floor below, not the dense way: how far the dense way lags says little
    print_rows(rows, args, adata, "figkit sample means", speed_goal=False)

    # Any way of finding a gene list's entries in CSR reads every stored column index once;
    # a plain numpy pass over them bounds what the worst table's speed-up can be.
    label, t_kernel, t_dense, *_ = min(rows, key=lambda row: row[2] / row[1])
    indices = adata.X.indices
    t_floor = best_of(lambda: indices.max(), repeat=5)
    # each table against its own floor.  A streaming pass (max) reads the arrays at memory speed, but no
    # per-gene table can stream: every stored value goes to its gene's slot, wherever that lies.  The floor
    # of a table is therefore the least numpy work of its kind over the same arrays, with no groups at all:
    # all genes, every value added into its gene's total (one weighted bincount); a gene list, every column
    # index looked up in the list (one gather through a table of the genes).
    data = adata.X.data
    t_stream_all = t_floor + best_of(lambda: data.max(), repeat=5)
    t_scatter = best_of(lambda: np.bincount(indices, weights=data, minlength=adata.n_vars), repeat=5)
    listed_at = np.zeros(adata.n_vars, dtype=np.uint8)
    listed_at[adata.var_names.get_indexer(listed)] = 1
    t_gather = best_of(lambda: listed_at[indices], repeat=5)
    floors = {lab: (t_scatter if lab.endswith("all genes") else t_gather) for lab, *_ in rows}
    streams = {lab: (t_stream_all if lab.endswith("all genes") else t_floor) for lab, *_ in rows}
    ratios = {lab: t_k / floors[lab] for lab, t_k, *_ in rows}
    for lab, t_k, *_ in rows:
        print(
            f"  {lab:<20s} kernel {t_k * 1e3:7.1f} ms = {ratios[lab]:5.2f}x its floor ({floors[lab] * 1e3:.1f} ms),"
            f" {t_k / streams[lab]:5.1f}x a streaming pass ({streams[lab] * 1e3:.1f} ms)"
        )
    worst_label = max(ratios, key=ratios.get)
    goal(
        "figkit sample means: worst table / its one-pass floor",
        "<= 2x",
        f"{ratios[worst_label]:.2f}x ({worst_label})",
        ratios[worst_label] <= 2,
    )
    print(
        f"  floor: one numpy pass over the {indices.nbytes / 1e6:.0f} MB of column indices {t_floor * 1e3:.1f} ms;"
        f" {label}: kernel {t_kernel / t_floor:.1f}x the floor, dense way (scaled) {t_dense / t_floor:.0f}x it"
        f" (the best speed-up any reader of the matrix could show)"
    )
    # Where that table's time goes: the compiled pass alone, the rest is labels, gene lookup and the table.
    codes, groups = encode_groups(adata.obs["sample"])
    columns = None if label.endswith("all genes") else adata.var_names.get_indexer(listed)
    t_pass = best_of(lambda: group_stats(adata.X, codes, len(groups), columns=columns), repeat=5)
    print(
        f"  of the {t_kernel * 1e3:.1f} ms, the compiled pass over the matrix takes {t_pass * 1e3:.1f} ms"
        f" ({t_pass / t_floor:.1f}x the floor); labels, gene lookup and the table the rest"
    )


if __name__ == "__main__":
    main()
