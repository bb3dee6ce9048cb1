"""Figures of many cells drawn through a pixel grid, against drawing every cell.

1. The splatting kernel against numpy (bincount for sums and counts,
   ``maximum.at`` for maxima, fancy assignment for the last code) and against a
   bandwidth floor (one pass summing the coordinates).
2. The embedding drawing (a gene and a category panel, scanpy's outline) with
   the points rasterised against scanpy's scatter of every cell: time and peak
   memory (traced allocations and resident memory) per size, and how alike
   the two drawings look (the mean difference of the pixels either paints).
3. Violins from binned densities gathered chunk by chunk against seaborn over
   every value (the tool's drawing).

Run: python benchmarks/bench_raster.py [--sizes 500000 2000000] [--out DIR]
``--out`` saves each size's embedding and violin PNGs, both ways, for a look.
"""

from __future__ import annotations

import argparse
import base64
import gc
import io
import os
import pathlib
import sys
import time

import matplotlib

matplotlib.use("Agg")

sys.path.insert(0, os.path.dirname(__file__))
import anndata
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import scipy.sparse as sp
from _common import best_of, goal, peak_extra_bytes, peak_rss_extra_bytes, sized

from lumora._figure import fig_to_base64_png
from lumora._kernels import PointGrid
from lumora.figkit import _raster
from lumora.figkit.violin import ViolinBins, plot_violin, plot_violin_binned
from lumora.toolhub import embed_draw


def drawn_dataset(n: int, seed: int = 0):
    """What the embedding tool draws: clustered coordinates, a 12-type label and one gene's log values."""
    rng = np.random.default_rng(seed)
    k = 12
    centres = rng.uniform(-10, 10, size=(k, 2))
    types = rng.integers(0, k, n)
    coords = (centres[types] + rng.normal(scale=1.0 + 0.1 * types[:, None], size=(n, 2))).astype(np.float32)
    expressing = rng.random(n) < np.where(types % 3 == 0, 0.7, 0.1)
    values = np.where(expressing, np.log1p(rng.gamma(2.0, 2.0, n)), 0.0).astype(np.float32)
    obs = pd.DataFrame(
        {"celltype": pd.Categorical([f"type {t}" for t in range(k)])[types]}, index=pd.RangeIndex(n).astype(str)
    )
    X = sp.csr_matrix(values.reshape(-1, 1))
    return anndata.AnnData(
        X=X, obs=obs, var=pd.DataFrame(index=["GENE1"]), obsm={"X_umap": coords}, uns={"log1p": {"base": None}}
    )


def draw(adata, raster: bool) -> str:
    saved = embed_draw.rasterise_above
    # either way whatever the size, so that the smoke run's few cells take the pixel path too
    embed_draw.rasterise_above = (lambda figsize: 0) if raster else (lambda figsize: 1 << 62)
    try:
        with plt.rc_context({"figure.figsize": (4, 4)}):
            embed_draw.draw_embedding(
                adata,
                basis="X_umap",
                color=["GENE1", "celltype"],
                add_outline=True,
                palette="Spectral",
                vmin=0,
                vmax="p99",
                figsize=(4, 4),
            )
            return fig_to_base64_png(plt.gcf())
    finally:
        embed_draw.rasterise_above = saved


def bench_kernel(n: int) -> None:
    rng = np.random.default_rng(1)
    x, y = rng.random(n, dtype=np.float32), rng.random(n, dtype=np.float32)
    v = rng.random(n, dtype=np.float32)
    codes = rng.integers(0, 12, n).astype(np.int32)
    shape, extent = (540, 540), (0.0, 1.0, 0.0, 1.0)

    def kernel():
        g = PointGrid(extent, shape)
        g.add_values(x, y, v)
        g.add_codes(x, y, codes)
        return g

    def numpy_way():
        h, w = shape
        c = np.minimum((x.astype(np.float64) * w).astype(np.int64), w - 1)
        r = np.minimum((y.astype(np.float64) * h).astype(np.int64), h - 1)
        p = r * w + c
        sums = np.bincount(p, weights=v, minlength=h * w)
        counts = np.bincount(p, minlength=h * w)
        maxes = np.full(h * w, -np.inf)
        np.maximum.at(maxes, p, v)
        last = np.full(h * w, -1, dtype=np.int32)
        last[p] = codes
        return sums, counts, maxes, last

    def floor():
        return float(x.sum()) + float(y.sum()) + float(v.sum())

    t_k, t_np, t_f = best_of(kernel), best_of(numpy_way), best_of(floor)
    m_k, m_np = peak_extra_bytes(kernel), peak_extra_bytes(numpy_way)
    print(f"splat {n:,} points into {shape[0]}x{shape[1]}:")
    print(
        f"  kernel {t_k * 1e3:8.1f} ms   numpy {t_np * 1e3:8.1f} ms ({t_np / t_k:5.1f} x kernel)   "
        f"floor {t_f * 1e3:6.1f} ms (kernel {t_k / t_f:4.1f} x floor)"
    )
    print(f"  peak traced: kernel {m_k / 2**20:7.1f} MiB   numpy {m_np / 2**20:7.1f} MiB")
    goal(f"splat kernel vs numpy, {n:,} points", ">= 2x faster", f"{t_np / t_k:.1f}x", t_np / t_k >= 2)


def bench_embedding(n: int, out: pathlib.Path | None) -> dict:
    adata = drawn_dataset(n)
    row, row_png = {}, {}
    for raster in (True, False):
        gc.collect()
        box = {}

        def run():
            t0 = time.perf_counter()
            box["traced"] = peak_extra_bytes(lambda: box.setdefault("png", draw(adata, raster)))
            box["seconds"] = time.perf_counter() - t0

        # one run for both figures: scanpy's scatter of millions of cells takes minutes to render
        rss = peak_rss_extra_bytes(run)
        row[raster] = (box["seconds"], box["traced"], rss)
        row_png[raster] = box["png"]
        if out is not None:
            out.mkdir(parents=True, exist_ok=True)
            name = out / f"umap_{n}_{'raster' if raster else 'scatter'}.png"
            name.write_bytes(base64.b64decode(box["png"]))
    (tr, mr, rr), (ts, ms, rs) = row[True], row[False]
    print(f"embedding, 2 panels, {n:,} cells (threshold {_raster.rasterise_above((4, 4)):,} points per panel):")
    print(f"  rasterised {tr:6.2f} s  traced {mr / 2**20:8.1f} MiB  rss {rr / 2**20:8.1f} MiB")
    print(f"  scatter    {ts:6.2f} s  traced {ms / 2**20:8.1f} MiB  rss {rs / 2**20:8.1f} MiB")
    print(
        f"  ratios: time {ts / tr:5.1f}x  traced {ms / max(mr, 1):5.1f}x  rss {rs / max(rr, 1):5.1f}x (scatter / rasterised)"
    )
    goal(f"embedding drawing, {n:,} cells", "rasterised peak RSS < scatter's", f"{rs / max(rr, 1):.1f}x", rr < rs)
    if n >= _raster.rasterise_above((4, 4)):
        # how alike the two drawings look where the tool draws pixels: the mean difference of the pixels
        # either one paints (below the threshold, far fewer cells than pixels, they need not look alike)
        a, b = (_rgb(row_png[r]) for r in (True, False))
        painted = (a.min(axis=-1) < 245) | (b.min(axis=-1) < 245)
        diff = float(np.abs(a - b)[painted].mean())
        goal(f"pixel layer like the scatter, {n:,} cells", "mean |difference| < 12 of 255", f"{diff:.1f}", diff < 12)
    return row


def _rgb(png_b64: str) -> np.ndarray:
    return plt.imread(io.BytesIO(base64.b64decode(png_b64)))[..., :3].astype(float) * 255


def violin_values(n: int, genes=("GENE1", "GENE2"), n_groups: int = 6) -> pd.DataFrame:
    """Log-normalised-like values of ``n`` cells: zeros for most, a lognormal bump for the rest, per group."""
    rng = np.random.default_rng(3)
    group = rng.integers(0, n_groups, n)
    # text labels, as the tool hands seaborn: groups in order of first appearance both ways
    frame = {"group": np.array([f"type {g}" for g in range(n_groups)], dtype=object)[group]}
    for k, gene in enumerate(genes):
        expressed = rng.random(n) < 0.3 + 0.08 * group
        bump = rng.normal(1.5 + 0.3 * k + 0.2 * group, 0.5)  # a log-normalised value stays under log1p(10,000)
        frame[gene] = np.where(expressed, np.clip(bump, 0.0, 9.0), 0.0).astype(np.float32)
    return pd.DataFrame(frame)


def binned(df: pd.DataFrame, genes) -> ViolinBins:
    """The histograms the violin tool gathers chunk by chunk, here from values in memory."""
    groups = list(dict.fromkeys(df["group"].astype(str)))
    edges = np.linspace(0.0, np.log1p(1e4), 1025)
    codes = pd.Categorical(df["group"].astype(str), categories=groups).codes
    counts = np.stack(
        [
            np.stack([np.histogram(df[g].to_numpy()[codes == k], bins=edges)[0] for k in range(len(groups))])
            for g in genes
        ]
    )
    return ViolinBins(counts, edges, list(genes), groups)


def bench_violin(n: int, out: pathlib.Path | None) -> None:
    genes = ["GENE1", "GENE2"]
    df = violin_values(n, genes)
    bins = binned(df, genes)
    pngs, row = {}, {}
    for name, draw_violins in (
        ("binned", lambda: plot_violin_binned(bins, genes_lst=genes, group_col="group", show=False)),
        ("seaborn", lambda: plot_violin(df, genes, group_col="group", show=False)),
    ):
        gc.collect()
        t0 = time.perf_counter()
        row[name] = (peak_extra_bytes(lambda: pngs.setdefault(name, draw_violins())), time.perf_counter() - t0)
    (mb, tb), (ms, ts) = row["binned"], row["seaborn"]
    print(f"violins, 2 genes x 6 groups, {n:,} cells:")
    print(f"  binned  {tb:6.2f} s  traced {mb / 2**20:8.1f} MiB (drawing from the histograms)")
    print(f"  seaborn {ts:6.2f} s  traced {ms / 2**20:8.1f} MiB (every value)")
    goal(f"violin drawing, {n:,} cells", "binned peak traced < seaborn's", f"{ms / max(mb, 1):.1f}x", mb < ms)
    if out is not None:
        out.mkdir(parents=True, exist_ok=True)
        for name, text in pngs.items():
            (out / f"violin_{n}_{name}.png").write_bytes(base64.b64decode(text))


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", type=int, nargs="+", default=sized([500_000, 2_000_000], [20_000]))
    ap.add_argument("--out", type=pathlib.Path, default=None)
    ap.add_argument("--only", choices=("kernel", "embedding", "violin"))
    args = ap.parse_args(argv)
    for n in args.sizes:
        if args.only in (None, "kernel"):
            bench_kernel(n)
        if args.only in (None, "embedding"):
            bench_embedding(n, args.out)
        if args.only in (None, "violin"):
            bench_violin(n, args.out)


if __name__ == "__main__":
    main()
