"""Copy-number conversion: time and peak memory of ``lumora.prepare.cnv_from_infercnvpy``.

infercnvpy's results come from another AnnData whose cells are in another order, so the
conversion must at least reorder the rows of ``X_cnv`` once: that one reordered copy is
the reference, run in the same process. The rest (gene spots and bands over 20,000
genes, the per-cell score over every stored value, the tumour columns) should add little
to it, and the memory should stay near one copy of ``X_cnv``.

Run: python benchmarks/bench_prepare_cnv.py [--cells N [N ...] --genes N]
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
from _common import best_of, goal, peak_extra_bytes, random_cnv_csr, random_counts_csr, sized

import lumora.prepare as lp

WINDOW, STEP = 100, 10


def datasets(n_cells: int, n_genes: int):
    """(a prepared dataset, the AnnData infercnvpy ran on: same cells reversed, genes with positions)."""
    import anndata

    rng = np.random.default_rng(0)
    bands = lp.load_cytobands()
    lengths = bands.groupby("chromosome", sort=False)["end"].max()
    chrom = rng.choice(lengths.index.to_numpy(), size=n_genes, p=(lengths / lengths.sum()).to_numpy())
    start = (rng.random(n_genes) * lengths[chrom].to_numpy()).astype(np.int64)
    genes = pd.Index([f"G{i}" for i in range(n_genes)])
    var = pd.DataFrame({"chromosome": chrom, "start": start, "end": start + 1000}, index=genes)
    chr_pos, n_spots = {}, 0
    # infercnvpy leaves chrX and chrY out by default (exclude_chromosomes): their genes get no spot
    for name in sorted((c for c in lengths.index if c[3:].isdigit()), key=lambda c: int(c[3:])):
        n = int((chrom == name).sum())
        chr_pos[name] = n_spots
        n_spots += 1 if n <= WINDOW else -(-(n - WINDOW + 1) // STEP)
    cells = pd.Index([f"c{i}" for i in range(n_cells)])
    major = pd.Categorical(rng.choice(["Epithelial cell", "T cell", "Myeloid cell"], n_cells))
    obs = pd.DataFrame(
        {"condition": pd.Categorical(rng.choice(["healthy", "tumour"], n_cells)), "celltype_major": major}, index=cells
    )
    for col in ("celltype_minor", "celltype_subset", "celltype_for_deg", "sample_for_deg", "condition_for_deg"):
        obs[col] = major
    adata = anndata.AnnData(X=random_counts_csr(n_cells, n_genes, 0.02), obs=obs, var=pd.DataFrame(index=genes))
    adata.uns["analysis_parameters"] = {
        "CCI_DEG_BASE": "celltype_minor",
        "DEG_REF_GROUP": "healthy",
        "REF_NORMAL_CONDITIONS": ["healthy"],
    }
    adata.uns["usr_param"] = {"species": "human", "tissue": "breast", "tumor_id": False}
    ran = anndata.AnnData(obs=pd.DataFrame(index=cells[::-1]), var=var)
    ran.obsm["X_cnv"] = random_cnv_csr(n_cells, n_spots)
    ran.uns["cnv"] = {"chr_pos": chr_pos}
    return adata, ran


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cells", type=int, nargs="+", default=sized([50_000, 200_000], [1_000, 2_000]))
    ap.add_argument("--genes", type=int, default=sized(20_000, 2_000))
    args = ap.parse_args(argv)

    for n_cells in args.cells:
        adata, ran = datasets(n_cells, args.genes)
        X = ran.obsm["X_cnv"]
        stored = X.data.nbytes + X.indices.nbytes + X.indptr.nbytes
        order = ran.obs_names.get_indexer(adata.obs_names)

        def convert():
            lp.cnv_from_infercnvpy(adata, ran, window_size=WINDOW, step=STEP, tumor_origin="Epithelial cell")

        t_conv, t_copy = best_of(convert), best_of(lambda: X[order])
        m_conv = peak_extra_bytes(convert)
        print(
            f"cnv_from_infercnvpy: {n_cells} cells, {args.genes} genes, X_cnv {X.shape[1]} spots "
            f"({stored / 1e6:.0f} MB stored)"
        )
        print(
            f"  conversion {t_conv:6.2f} s, one reordered copy of X_cnv {t_copy:6.2f} s "
            f"({t_conv / t_copy:.1f} x); peak extra {m_conv / 1e6:.0f} MB ({m_conv / stored:.2f} x X_cnv)"
        )
        goal(
            f"cnv_from_infercnvpy time at {n_cells:,} cells",
            "at most 10x one reordered copy of X_cnv",
            f"{t_conv / t_copy:.1f}x",
            t_conv <= 10 * t_copy,
        )
        goal(
            f"cnv_from_infercnvpy peak extra memory at {n_cells:,} cells",
            "at most 1.5x X_cnv",
            f"{m_conv / stored:.2f}x",
            m_conv <= 1.5 * stored,
        )
        adata = ran = X = None  # let go before the next size is built


if __name__ == "__main__":
    main()
