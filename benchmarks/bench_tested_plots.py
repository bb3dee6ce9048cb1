"""Time and peak memory of the tested gene box and violin tools on a large dataset.

Each tool is measured against a reference run in this process: the same
request done the straightforward way, on a copy of the whole dataset that is
normalised (10,000 counts per cell, log1p) and turned into a dense cells x
genes table for the per-sample expressing fractions; the violin's drawn genes
are read from that normalised copy.  Both ways feed the same test, choice and
figure, and their tables are checked equal before anything is timed.

Reported: whole-call times and their ratio, the table step alone (where the
two ways differ) and the peak of memory allocated during a call (numpy and
Python allocations, traced) against the dataset's own size.

    flock /work/heavy.lock .venv/bin/python benchmarks/bench_tested_plots.py [n_cells]
"""

from __future__ import annotations

import contextlib
import gc
import pathlib
import sys
import warnings

import matplotlib

matplotlib.use("Agg")

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import pandas as pd  # noqa: E402
import scanpy as sc  # noqa: E402
from _common import best_of, dataset_nbytes, goal, peak_extra_bytes, sized  # noqa: E402
from support.dataset import LARGE, PLANTED_DE, make_dataset  # noqa: E402
from support.tables import dense_table  # noqa: E402

from lumora.deg import get_deg_summary, get_gene_expression_mean, simple_DEG  # noqa: E402
from lumora.figkit import plot_violin  # noqa: E402
from lumora.toolhub import (  # noqa: E402
    GeneSelectConfig,
    ViolinPlotStyle,
    plot_box_for_gene_expression_with_signif_difference,
    plot_box_with_signif_from_df,
    plot_violin_for_gene_expression_with_signif_difference,
)
from lumora.toolhub.select_cells import _light_subset  # noqa: E402
from lumora.toolhub.select_features import _select_features_from_dfres  # noqa: E402

N_CELLS = int(sys.argv[1]) if len(sys.argv) > 1 else sized(50000, 2000)
MIN_NZ_PCT = 0.2


# --- the straightforward way -------------------------------------------------------------------


def normalised_copy(adata_t):
    work = adata_t.copy()
    sc.pp.normalize_total(work, target_sum=1e4)
    sc.pp.log1p(work)
    return work


def dense_fraction_table(work) -> pd.DataFrame:
    """Per-sample expressing fractions from the dense normalised table, genes kept at the threshold."""
    dense = dense_table(work)
    samples = work.obs["sample"].astype(str)
    table = (dense > 0).groupby(samples.to_numpy()).mean()
    condition = work.obs.groupby(samples.to_numpy(), observed=True)["condition"].first().astype(str)
    table.insert(0, "Group", condition.reindex(table.index).to_numpy())
    best = table.iloc[:, 1:].groupby(table["Group"].to_numpy()).mean().max(axis=0)
    return table[["Group"] + list(best.index[best.to_numpy() >= MIN_NZ_PCT])]


def reference_gene_box(adata_t):
    table = dense_fraction_table(normalised_copy(adata_t))
    return plot_box_with_signif_from_df(table, ylabel="Gene expression (sample mean)", show=False)


def reference_violin(adata_t, target_genes):
    work = normalised_copy(adata_t)
    table = dense_fraction_table(work)
    table = table[["Group"] + [g for g in target_genes if g in table.columns]]
    significant, _ = simple_DEG(
        table.drop(columns="Group").T,
        table["Group"],
        pval_cutoff=0.01,
        logFC_cutoff=0.5,
        test_method="ttest",
        verbose=False,
    )
    summary = get_deg_summary(significant)
    chosen = _select_features_from_dfres(summary, select_cfg=GeneSelectConfig(target_keywords=list(target_genes)))
    df = dense_table(work[:, chosen])
    df["Group"] = work.obs["condition"].astype(str).to_numpy()
    style = ViolinPlotStyle()
    return plot_violin(
        df,
        genes_lst=chosen,
        group_col="Group",
        figsize=style.figsize,
        ncols=style.ncols,
        title=None,
        xtick_rot=style.xtick_rotation,
        xtick_ha=style.xtick_ha,
        show=False,
    )


# --- the tools ---------------------------------------------------------------------------------


def tool_table(adata_t) -> pd.DataFrame:
    cells = _light_subset(adata_t, None, plain_values=False, matrix=True)
    return get_gene_expression_mean(cells, genes=[], group_col="sample", nz_pct=True, min_nz_pct=MIN_NZ_PCT)


def report(label, ours, ref, size, goals=False):
    t_ours, m_ours = ours
    t_ref, m_ref = ref
    if goals:
        goal(f"{label}: reference / tool, time", ">= 10", f"{t_ref / t_ours:.1f}", t_ref / t_ours >= 10)
        goal(f"{label}: peak extra memory / dataset", "< 0.5", f"{m_ours / size:.3f}", m_ours / size < 0.5)
    print(f"  {label:<22} time {t_ours:7.3f} s   reference {t_ref:7.3f} s   speed-up {t_ref / t_ours:6.1f}x")
    print(
        f"  {'':<22} peak {m_ours / 1e6:7.1f} MB ({m_ours / size:.2f}x data)   "
        f"reference {m_ref / 1e6:7.1f} MB ({m_ref / size:.2f}x data)   memory ratio {m_ref / m_ours:5.1f}x"
    )


def measure(fn, repeat=2):
    gc.collect()
    t = best_of(fn, repeat=repeat)
    gc.collect()
    return t, peak_extra_bytes(fn)


def main() -> None:
    warnings.filterwarnings("ignore")
    adata = make_dataset(n_cells=N_CELLS, n_genes=sized(LARGE["n_genes"], 300), seed=0)
    size = dataset_nbytes(adata)
    print(
        f"dataset: {adata.n_obs} cells x {adata.n_vars} genes, {adata.X.nnz} stored counts, "
        f"{size / 1e6:.0f} MB (matrix, embeddings, annotations)"
    )

    ours, ref = tool_table(adata), dense_fraction_table(normalised_copy(adata))
    pd.testing.assert_frame_equal(ours, ref, check_dtype=False, check_names=False)
    print(f"fraction tables equal ({ours.shape[1] - 1} genes kept)")
    report(
        "fraction table",
        measure(lambda: tool_table(adata)),
        measure(lambda: dense_fraction_table(normalised_copy(adata)), repeat=1),
        size,
    )

    box = lambda: plot_box_for_gene_expression_with_signif_difference(adata, show=False)
    assert box()["features_plotted"] == reference_gene_box(adata)["features_plotted"]
    report(
        "gene box (whole call)", measure(box), measure(lambda: reference_gene_box(adata), repeat=1), size, goals=True
    )

    genes = list(PLANTED_DE["up"]) + ["CD3E", "CD8A", "GZMB", "PDCD1", "SPP1", "APOE"]
    violin = lambda: plot_violin_for_gene_expression_with_signif_difference(adata, target_genes=genes, show=False)
    report(
        "violin (whole call)",
        measure(violin),
        measure(lambda: reference_violin(adata, genes), repeat=1),
        size,
        goals=True,
    )

    # Drawing is the same library call on the same data both ways and takes most of a
    # whole call; without it the calls compare what the tools themselves do.
    with no_figures():
        report(
            "gene box (no figure)", measure(box), measure(lambda: reference_gene_box(adata), repeat=1), size, goals=True
        )
        report(
            "violin (no figure)",
            measure(violin),
            measure(lambda: reference_violin(adata, genes), repeat=1),
            size,
            goals=True,
        )


@contextlib.contextmanager
def no_figures():
    from lumora.toolhub import box_engine, tool_violin

    saved = box_engine.plot_pct_box, tool_violin.plot_violin, globals()["plot_violin"]
    box_engine.plot_pct_box = tool_violin.plot_violin = globals()["plot_violin"] = lambda *a, **k: ""
    try:
        yield
    finally:
        box_engine.plot_pct_box, tool_violin.plot_violin, globals()["plot_violin"] = saved


if __name__ == "__main__":
    main()
