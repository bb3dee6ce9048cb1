"""Cell-cell interaction tables: the library functions against the straightforward pandas/SciPy way.

Synthetic per-sample CCI tables (every ligand-receptor pair between many cell
types, a random share of them present in each sample) feed:

- ``get_cci_means`` against concatenating the samples' ``mean`` columns and
  reindexing them to the selected ids;
- ``cci_get_diff_interactions`` against ``scipy.stats.ttest_ind(nan_policy="omit")``
  on the same sub-tables (SciPy tests column by column once a value is missing);
- ``cci_get_ni_mat`` against ``pandas.crosstab`` reindexed to the cell list;
- the leading gene-pair cut against a row loop with a set of seen pairs;
- ``cci_get_df_to_plot`` against ``.loc`` assignment of the held rows.

Each line reports both times and the ratio reference / library (above 1: the
library is faster), measured in the same run.

Run: python benchmarks/bench_cci.py [--samples N --cells N --pairs N --present F]
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np
import pandas as pd
from scipy import stats

sys.path.insert(0, os.path.dirname(__file__))
from _common import best_of, goal, sized

from lumora import figkit
from lumora.figkit.cci import top_gene_pair_rows


def make_tables(n_samples, n_cells, n_pairs, present, seed=0):
    rng = np.random.default_rng(seed)
    cells = np.array([f"Cell type {i:02d}" for i in range(n_cells)], dtype=object)
    genes = np.array([f"L{i}_R{i}+R{i}b" for i in range(n_pairs)], dtype=object)
    gp, ca, cb = (a.ravel() for a in np.meshgrid(genes, cells, cells, indexing="ij"))
    cp = ca + "|" + cb
    ids = gp + "--" + cp
    gA = np.array([g.split("_")[0] for g in genes], dtype=object).repeat(n_cells * n_cells)
    gB = np.array([g.split("_")[1] for g in genes], dtype=object).repeat(n_cells * n_cells)
    tables = {}
    for s in range(n_samples):
        keep = rng.random(ids.size) < present
        n = int(keep.sum())
        tables[f"{'Tumor' if s % 2 else 'Normal'} S{s:02d}"] = pd.DataFrame(
            {
                "cell_A": ca[keep],
                "cell_B": cb[keep],
                "gene_A": gA[keep],
                "gene_B": gB[keep],
                "gene_pair": gp[keep],
                "cell_pair": cp[keep],
                "mean": rng.gamma(2.0, 0.5, n),
                "pval": np.round(rng.random(n) ** 3, 2),
            },
            index=pd.Index(ids[keep]),
        )
    return tables


def means_reference(tables, ids):
    wide = pd.concat({s: t["mean"] for s, t in tables.items()}, axis=1).T
    return wide.reindex(columns=ids).astype(float)


def diff_reference(df, groups):
    a, b = df[groups == "Tumor"], df[groups == "Normal"]
    ok = (a.notna().sum() > 1) & (b.notna().sum() > 1) & (a.std() >= 1e-8) & (b.std() >= 1e-8)
    return stats.ttest_ind(a.loc[:, ok], b.loc[:, ok], axis=0, equal_var=False, nan_policy="omit").pvalue


def counts_reference(tables):
    cells = sorted(set().union(*[set(t["cell_A"]) | set(t["cell_B"]) for t in tables.values()]))
    return {
        k: pd.crosstab(t["cell_A"], t["cell_B"]).reindex(index=cells, columns=cells, fill_value=0)
        for k, t in tables.items()
    }


def top_reference(gene_pairs, pval, mean, n):
    order = np.lexsort((-mean, pval))
    seen = set()
    for j, k in enumerate(order):
        if gene_pairs[k] not in seen:
            if len(seen) == n:
                return order[:j]
            seen.add(gene_pairs[k])
    return order


def union_reference(tables, ids):
    out = {}
    for key, t in tables.items():
        new = pd.DataFrame(index=ids, columns=t.columns)
        new["mean"], new["pval"] = 0.0, 1.0
        common = ids.intersection(t.index)
        new.loc[common, list(t.columns)] = t.loc[common, list(t.columns)]
        out[key] = new
    return out


def line(name, ours, ref):
    print(f"  {name:<44s} library {ours * 1e3:9.1f} ms   reference {ref * 1e3:9.1f} ms   ratio {ref / ours:7.2f}")
    goal(f"{name}: reference / library", ">= 1", f"{ref / ours:.2f}", ref >= ours)


def main(argv=None) -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--samples", type=int, default=sized(24, 6))
    p.add_argument("--cells", type=int, default=sized(20, 6))
    p.add_argument("--pairs", type=int, default=sized(120, 20))
    p.add_argument("--present", type=float, default=0.6)
    args = p.parse_args(argv)
    tables = make_tables(args.samples, args.cells, args.pairs, args.present)
    n_rows = sum(len(t) for t in tables.values())
    print(f"CCI tables: {args.samples} samples, {n_rows:,} rows in all")

    means = figkit.get_cci_means(tables, pval_cutoff=0.05)
    ids = list(means.columns[1:])
    line(
        f"get_cci_means ({len(ids):,} ids)",
        best_of(lambda: figkit.get_cci_means(tables, pval_cutoff=0.05)),
        best_of(lambda: means_reference(tables, ids)),
    )

    groups = means["Group"].to_numpy()
    values = means.drop(columns="Group")
    line(
        "cci_get_diff_interactions vs ttest_ind(omit)",
        best_of(lambda: figkit.cci_get_diff_interactions(means)),
        best_of(lambda: diff_reference(values, groups), repeat=1),
    )

    line(
        "cci_get_ni_mat vs crosstab",
        best_of(lambda: figkit.cci_get_ni_mat(tables, remove_common=False)),
        best_of(lambda: counts_reference(tables)),
    )

    big = pd.concat(tables.values())
    gp, pv, mn = big["gene_pair"].to_numpy(), big["pval"].to_numpy(), big["mean"].to_numpy()
    n = args.pairs // 2
    assert np.array_equal(top_gene_pair_rows(gp, pv, mn, n), top_reference(gp, pv, mn, n))
    line(
        f"leading {n} gene pairs of {len(big):,} rows",
        best_of(lambda: top_gene_pair_rows(gp, pv, mn, n)),
        best_of(lambda: top_reference(gp, pv, mn, n)),
    )

    import lumora.figkit.cci as cci_module

    cci_module.display = lambda *a: None  # the count line is not what is measured
    sel = dict(list(tables.items())[:4])
    union_ids = pd.Index(next(iter(figkit.cci_get_df_to_plot(sel, 0.05, 0.5).values())).index)
    line(
        f"cci_get_df_to_plot ({len(union_ids):,} ids x 4)",
        best_of(lambda: figkit.cci_get_df_to_plot(sel, 0.05, 0.5)),
        best_of(lambda: union_reference(sel, union_ids), repeat=1),
    )


if __name__ == "__main__":
    main()
