"""Gene-set summary matrices at the size of GO results over many samples.

``lumora.figkit.get_gsa_summary`` on a tree of groups x samples x GSEA tables
(thousands of terms each, every table holding a random part of the term set),
against the straightforward pandas way: every table's columns stacked into one
long table with ``pd.concat`` and pivoted to terms x columns.  Both give the
same matrices (checked before timing); the report is the time ratio and the
peak extra memory of each.

Run: python benchmarks/bench_gsa.py [--groups N --samples N --terms N]
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
from _common import best_of, goal, peak_extra_bytes, sized

from lumora.figkit import get_gsa_summary


def make_tree(n_groups: int, n_samples: int, n_terms: int, seed: int = 0) -> dict:
    rng = np.random.default_rng(seed)
    names = np.array([f"GO:{i:07d} term {i}" for i in range(n_terms)], dtype=object)
    tree = {}
    for g in range(n_groups):
        inner = {}
        for s in range(n_samples):
            part = names[rng.random(n_terms) < 0.7]
            logp = rng.exponential(2.0, part.size)
            logp[rng.random(part.size) < 0.02] = np.nan
            inner[f"s{s}"] = pd.DataFrame(
                {"-log(p-val)": logp, "NES": rng.normal(0.0, 1.5, part.size), "Term": part}, index=part
            )
        tree[f"G{g}"] = inner
    return tree


def concat_way(gsa_res, max_log_p=10):
    """The same matrices through one long table and a pivot."""
    one_group = len(gsa_res) == 1
    named = {}
    for group, inner in gsa_res.items():
        for sample, table in inner.items():
            named["%s" % (sample,) if one_group else f"{group}: {sample}"] = table
    long = pd.concat(
        [t[["-log(p-val)", "NES"]].assign(column=name, term=t.index) for name, t in named.items()],
        ignore_index=True,
    )
    terms = sorted(set(long["term"]), reverse=True)
    cols = list(named)
    df_qv = long.pivot(index="term", columns="column", values="-log(p-val)").reindex(index=terms, columns=cols)
    df_es = long.pivot(index="term", columns="column", values="NES").reindex(index=terms, columns=cols)
    df_qv, df_es = df_qv.fillna(0.0), df_es.fillna(0.0)
    keep = df_es.max(axis=1) > 0
    df_qv, df_es = df_qv.loc[keep], df_es.loc[keep]
    df_qv.index.name = df_es.index.name = None
    df_qv.columns.name = df_es.columns.name = None
    return df_qv.clip(upper=max_log_p), df_es


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--groups", type=int, default=sized(3, 2))
    parser.add_argument("--samples", type=int, default=sized(20, 4))
    parser.add_argument("--terms", type=int, default=sized(8000, 500))
    args = parser.parse_args(argv)

    tree = make_tree(args.groups, args.samples, args.terms)
    ours, ref = get_gsa_summary(tree), concat_way(tree)
    pd.testing.assert_frame_equal(ours[0], ref[0])
    pd.testing.assert_frame_equal(ours[1], ref[1])

    t_ours = best_of(lambda: get_gsa_summary(tree))
    t_ref = best_of(lambda: concat_way(tree))
    m_ours = peak_extra_bytes(lambda: get_gsa_summary(tree))
    m_ref = peak_extra_bytes(lambda: concat_way(tree))
    print(
        f"get_gsa_summary: {args.groups} groups x {args.samples} samples, {args.terms} terms, "
        f"matrices {ours[0].shape[0]} x {ours[0].shape[1]}"
    )
    print(f"  get_gsa_summary      {t_ours * 1e3:9.1f} ms   {m_ours / 2**20:8.1f} MiB")
    print(f"  concat + pivot       {t_ref * 1e3:9.1f} ms   {m_ref / 2**20:8.1f} MiB")
    print(f"  time ratio (ours / concat way): {t_ours / t_ref:5.2f}   memory ratio: {m_ours / m_ref:5.2f}")
    goal("gene-set summary: library / concat way, time", "<= 1", f"{t_ours / t_ref:.2f}", t_ours <= t_ref)


if __name__ == "__main__":
    main()
