"""A stored DEG table compared with scanpy's own ``rank_genes_groups`` ranking of the same cells.

The scores are equal up to rounding, not bit for bit: ``prepare`` takes a group's
variance as ``E[x^2] - E[x]^2`` over float64 squares, scanpy 1.11 by its own pass and
scanpy 1.13 by Welford's algorithm in float64.  Genes whose scores are equal in exact
arithmetic (a gene seen in a single cell of one side and none of the other scores
exactly 1 or -1) then come out in whatever order the last bits give.  So the equality is:
every gene's score within :data:`SCORE_RTOL` of scanpy's, and the same genes at the
same ranks except that genes within a run of scores tied to that tolerance may come in
any order among themselves.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

#: Relative tolerance of a score: a few float32 roundings (scores are stored as float32, 6e-8 apart at most
#: per rounding), far below any difference that reorders genes that are not tied.
SCORE_RTOL = 1e-6
#: Other columns (fold changes, p values): computed from the scores and means, so a little looser.
RTOL = 1e-5


def tied_runs(scores) -> list[slice]:
    """The runs of a ranking (scores highest first) whose neighbouring scores are equal within :data:`SCORE_RTOL`."""
    scores = np.asarray(scores, dtype=np.float64)
    runs, start = [], 0
    for i in range(1, len(scores) + 1):
        if i == len(scores) or not np.isclose(scores[i], scores[i - 1], rtol=SCORE_RTOL, atol=0):
            runs.append(slice(start, i))
            start = i
    return runs


def assert_same_ranking(table: pd.DataFrame, ranked: pd.DataFrame, what: str = "") -> None:
    """``table`` (a stored DEG table, genes as its index) ranks as ``ranked`` (scanpy's
    ``rank_genes_groups_df`` with the genes as its index) within the tolerances above."""
    assert len(table.index) == len(ranked.index) and set(table.index) == set(ranked.index), what
    aligned = ranked.loc[table.index]
    np.testing.assert_allclose(
        table["score"].to_numpy(np.float64),
        aligned["scores"].to_numpy(np.float64),
        rtol=SCORE_RTOL,
        atol=1e-12,
        err_msg=f"{what} score",
    )
    for ours, theirs in (("log2_FC", "logfoldchanges"), ("pval", "pvals"), ("pval_adj", "pvals_adj")):
        np.testing.assert_allclose(
            table[ours].to_numpy(np.float64),
            aligned[theirs].to_numpy(np.float64),
            rtol=RTOL,
            atol=1e-12,
            err_msg=f"{what} {ours}",
        )
    # both rankings run highest score first, and hold the same genes at each run of tied scores
    assert (np.diff(table["score"].to_numpy(np.float64)) <= 0).all(), what
    ours, theirs = list(table.index), list(ranked.index)
    for run in tied_runs(table["score"]):
        assert set(ours[run]) == set(theirs[run]), f"{what}: ranks {run.start}-{run.stop - 1} hold other genes"
