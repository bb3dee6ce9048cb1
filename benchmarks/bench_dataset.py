"""Build time of the test dataset, and the gene-set null scores it computes most often.

The builder runs at the start of nearly every test module, so its default size must
stay cheap. Reported: the build time at the default, the copy-number-ready and the
LARGE size (plain seconds, for orientation), and the ratio of scoring permuted gene
sets from their members' positions alone (what the builder does) to scoring them
from the whole running sum over every ranked gene (the reference, same results).

Run: python benchmarks/bench_dataset.py [--skip-large]
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

here = os.path.dirname(__file__)
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "tests"))
from _common import best_of, goal, sized  # noqa: E402
from support import dataset  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--skip-large", action="store_true", default=sized(False, True))
    args = parser.parse_args()

    dataset.make_dataset()  # imports and first-call set-up out of the timing
    sizes = [("default", {}), ("CNV_READY", dataset.CNV_READY)]
    if not args.skip_large:
        sizes.append(("LARGE", dataset.LARGE))
    for name, kw in sizes:
        t = best_of(lambda: dataset.make_dataset(**kw), repeat=3 if name == "default" else 1)
        print(f"build {name:9s} {kw or ''}: {t:.2f} s")

    rng = np.random.default_rng(0)
    n_sets = sized(1000, 100)
    for n_genes, k in [(300, 8), (2000, 12)]:
        weights = np.abs(rng.normal(size=n_genes))
        positions = np.argsort(rng.random((n_sets, n_genes)), axis=1)[:, :k]
        hits = np.zeros((n_sets, n_genes), dtype=bool)
        hits[np.arange(n_sets)[:, None], positions] = True
        ref = dataset._running_es(hits, weights)[0]
        got = dataset._null_es(positions, weights)
        assert np.allclose(ref, got, rtol=0, atol=1e-12)
        t_ref = best_of(lambda: dataset._running_es(hits, weights))
        t_new = best_of(lambda: dataset._null_es(positions, weights))
        print(
            f"null scores of {n_sets} sets of {k} in {n_genes} genes: members only / full running sum = "
            f"{t_new / t_ref:.3f}"
        )
        goal(
            f"null scores, {k} of {n_genes} genes: members only / running sum",
            "< 1",
            f"{t_new / t_ref:.3f}",
            t_new < t_ref,
        )


if __name__ == "__main__":
    main()
