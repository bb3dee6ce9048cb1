"""Best markers per group: the library's kernel path against the dense way.

``lumora.figkit.get_best_markers`` on a builder dataset with its marker
database (the groups are the cell subsets), against the pipeline spelled out
over dense tables of the working subsets with one mask per group
(``tests/support/dense_markers.py``), run on a slice of the cells and scaled to
the full cell count.  Both return the same copy of the chosen cells, so the
memory is reported twice: the peak while the call runs, and the working part
of it (peak minus what the returned result still holds).

Run under the heavy-run lock at full size:
    flock /work/heavy.lock python benchmarks/bench_markers.py [--cells N --genes N --dense-rows N]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import sys
import tracemalloc

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import anndata
from _common import best_of, goal, sized
from support.dataset import make_dataset
from support.dense_markers import dense_best_markers

from lumora.figkit import get_best_markers, marker_refine


def best(adata):
    # the total-cap message is printed whatever prn says; keep it out of the report
    with contextlib.redirect_stdout(io.StringIO()):
        return get_best_markers(adata, prn=False)


def memory(fn) -> tuple[int, int]:
    """(peak extra bytes, peak minus the bytes the result keeps) while ``fn`` runs."""
    tracemalloc.start()
    tracemalloc.reset_peak()
    try:
        result = fn()
        current, peak = tracemalloc.get_traced_memory()
        del result
        return peak, peak - current
    finally:
        tracemalloc.stop()


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cells", type=int, default=sized(50_000, 2_000))
    ap.add_argument("--genes", type=int, default=sized(2_000, 300))
    ap.add_argument("--dense-rows", type=int, default=sized(10_000, 1_000), help="cells of the slice for the dense way")
    args = ap.parse_args(argv)

    print(f"figkit get_best_markers: builder dataset, {args.cells} cells x {args.genes} genes", flush=True)
    adata = make_dataset(n_cells=args.cells, n_genes=args.genes, seed=1)
    n_dense = min(args.dense_rows, args.cells)
    part = adata[:n_dense].copy()
    scale = args.cells / n_dense

    got, want = best(part), dense_best_markers(part)
    assert got[0] == want[0] and list(got[1].obs_names) == list(want[1].obs_names), "paths disagree"
    mkrs, _, _ = best(adata)
    n_groups = len(adata.uns["Celltype_marker_DB"]["subset_markers_dict"])
    n_candidates = len({g for v in adata.uns["Celltype_marker_DB"]["subset_markers_dict"].values() for g in v})
    print(
        f"  {len(mkrs)} groups kept of {n_groups}; {n_candidates} candidate markers; dense way on "
        f"{n_dense} cells, scaled x{scale:g}",
        flush=True,
    )

    # The returned copy of the chosen cells carries every .obsm matrix and the
    # whole .uns: the same work on both paths, and most of the time at this
    # size.  A lean dataset (expression, annotations and the marker database
    # only) shows the selection itself.
    lean = anndata.AnnData(
        X=adata.X, obs=adata.obs, var=adata.var, uns={"Celltype_marker_DB": adata.uns["Celltype_marker_DB"]}
    )
    lean_part = lean[:n_dense].copy()
    print()
    print(f"  {'dataset / path':<22s} {'time':>10s} {'peak extra':>12s} {'working':>10s}")
    floor = (n_groups + 1) * n_candidates * 8 * 2
    for label, full, sliced in (("builder dataset", adata, part), ("lean dataset", lean, lean_part)):
        t_kernel = best_of(lambda: best(full), repeat=3)
        t_dense = best_of(lambda: dense_best_markers(sliced), repeat=2) * scale
        m_kernel, w_kernel = memory(lambda: best(full))
        m_dense, w_dense = memory(lambda: dense_best_markers(sliced))
        m_dense, w_dense = m_dense * scale, w_dense * scale
        print(f"  {label + ', kernel':<22s} {t_kernel * 1e3:8.1f}ms {m_kernel / 1e6:10.1f}MB {w_kernel / 1e6:8.2f}MB")
        print(
            f"  {label + ', dense':<22s} {t_dense * 1e3:8.1f}ms {m_dense / 1e6:10.1f}MB {w_dense / 1e6:8.2f}MB"
            "  (scaled)"
        )
        print(
            f"    speed-up {t_dense / t_kernel:.1f}x; working memory {w_dense / max(w_kernel, 1):.1f}x less;"
            f" kernel working memory = {w_kernel / floor:.0f} x groups x candidates x 16 bytes"
            f" ({floor / 1e3:.1f} kB)"
        )
        goal(f"best markers, {label}: dense way / kernel", "> 1", f"{t_dense / t_kernel:.1f}x", t_dense > t_kernel)

    # The selection alone: the kernel path on the lean dataset with a two-cell stand-in
    # for the returned copy.
    real_copy = marker_refine._subset_copy
    marker_refine._subset_copy = lambda adata, cells, genes: adata[:2, :2].copy()
    try:
        t_select = best_of(lambda: best(lean), repeat=3)
        m_select, w_select = memory(lambda: best(lean))
    finally:
        marker_refine._subset_copy = real_copy
    print(
        f"  {'selection only, kernel':<22s} {t_select * 1e3:8.1f}ms {m_select / 1e6:10.1f}MB {w_select / 1e6:8.2f}MB"
        f"  ({t_dense / t_select:.0f}x faster than the whole dense way on the lean dataset)"
    )


if __name__ == "__main__":
    main()
