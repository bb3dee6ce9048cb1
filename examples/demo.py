"""lumora demo: builds a realistic processed dataset and shows what the library draws.

Run with `make demo`.  The page is written to examples/out/demo.html.
"""

from __future__ import annotations

import base64
import html
import pathlib
import sys
import time

import matplotlib

matplotlib.use("Agg")

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))  # the dataset builder lives with the test harness

from support.dataset import make_dataset  # noqa: E402

OUT = ROOT / "examples" / "out"


def _section(title: str, body: str) -> str:
    return f"<section><h2>{html.escape(title)}</h2>{body}</section>"


def _img(b64: str) -> str:
    return f'<img src="data:image/png;base64,{b64}" style="max-width:100%">'


def _iframe(b64_html: str) -> str:
    doc = base64.b64decode(b64_html).decode("utf-8")
    return f'<iframe sandbox="allow-scripts" style="width:100%;height:520px;border:0" srcdoc="{html.escape(doc)}"></iframe>'


def summary(adata) -> str:
    lines = [repr(adata), "", "cells per condition and sample:"]
    lines.append(adata.obs.groupby(["condition", "sample"], observed=True).size().to_string())
    lines.append("")
    lines.append("stored results in .uns: " + ", ".join(sorted(adata.uns.keys())))
    return "\n".join(lines)


def tool_sections(adata) -> list[str]:
    """Figures of the tools that exist so far, each drawn straight from the dataset."""
    from lumora.toolhub import plot_celltype_population, plot_sankey, plot_umap

    sections = []

    res = plot_umap(adata, items_to_plot=["condition", "celltype_major", "CD3E"], show=False)
    sections.append(_section("UMAP of all cells (stored embedding)", _img(res["img_base64"])))
    res = plot_umap(adata, targets={"obs_col": "celltype_major", "value": "T/NK cell"},
                    items_to_plot=["condition", "celltype_subset", "cluster"], auto_tune_subset="safe", show=False)
    sections.append(_section("UMAP of the T/NK cells, recomputed on the subset", _img(res["img_base64"])))

    res = plot_celltype_population(adata, show=False)
    sections.append(_section("Cell-type population per sample", _img(res["img_base64"])))

    res = plot_sankey(adata, obs_columns=["celltype_major", "celltype_minor", "celltype_subset"],
                      level_names=["Major", "Minor", "Subset"], min_th=10, show=False)
    sections.append(_section("Sankey: cell-type taxonomy", _iframe(res["html_base64"])))
    return sections


def cci_sections(adata) -> list[str]:
    """Cell-cell interactions of the stored per-condition results."""
    from lumora import figkit

    sections = []
    images = figkit.plot_cci_dot(adata.uns["CCI"], n_gene_pairs=8, target_cells=sorted(
        {c for t in adata.uns["CCI"].values() for c in t["cell_A"] if "Epithelial" in c or "T cell" in c}),
        rename_cells={"Epithelial cell": "Epi"}, show=False)
    body = "".join(_img(b64) for b64 in images if b64 is not None)
    sections.append(_section("CCI dot plots: the leading 8 gene pairs between epithelial and T cells", body))

    import warnings

    import matplotlib.pyplot as plt

    from lumora._figure import fig_to_base64_png

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # show() on the non-interactive backend
        epi = {"Aneuploid Epithelial cell": "Aneuploid Epi", "Diploid Epithelial cell": "Diploid Epi"}
        figkit.plot_cci_circ_group(adata.uns["CCI"], target=list(epi.values()), rename_cells=epi, ncol=2,
                                   figsize=(7, 7), text_fs=11, num_fs=9, title_y_pos=1.04,
                                   title="Interactions with epithelial cells")
    sections.append(_section("CCI circle plots per condition", _img(fig_to_base64_png(plt.gcf()))))
    return sections


def marker_sections(adata) -> list[str]:
    """The marker expression dot plot and the DEG ranking panels of the library."""
    from lumora.figkit import find_condition_specific_markers, plot_deg, plot_marker_exp

    sections = []
    markers, img = plot_marker_exp(adata, title="Marker genes of the cell subsets (refined from the database)",
                                   show=False)
    sections.append(_section("Marker expression dot plot: all cell subsets", _img(img)))

    cd8 = adata.uns["DEG"]["CD8+ T cell"]
    found, _ = find_condition_specific_markers(cd8, n_markers_max=8, surfaceome_only=False)
    markers, img = plot_marker_exp(adata, markers=found, celltype_selection="CD8+ T cell", N_cells_per_group_min=10,
                                   title="CD8+ T cell: condition-specific markers per sample", legend=True, show=False)
    if img is not None:
        sections.append(_section("Marker expression dot plot: CD8+ T cells by condition and sample", _img(img)))

    img = plot_deg(cd8, title="CD8+ T cell", deg_stat_dct=adata.uns["DEG_stat"]["CD8+ T cell"], n_genes_to_show=20,
                   show=False)
    sections.append(_section("DEG ranking panels: CD8+ T cells, each condition against the rest", _img(img)))
    return sections


def cnv_sections(adata) -> list[str]:
    """The genome-wide CNV heatmap with its detected gain regions, and their per-sample summary."""
    from lumora import figkit

    sections = []
    img, result = figkit.plot_cnv(adata, groupby="sample", N_cells_min=20, N_cells_max=300, show_cna_spots=True,
                                  title="log2(CNR) of every sample, gain regions boxed", show=False)
    sections.append(_section("CNV heatmap by sample, at most 300 cells each, with the detected gain regions",
                             _img(img)))
    if result is not None and (result["cnv_peaks_pos"].sum(axis=0) > 0).any():
        img, _ = figkit.plot_cnv_hit(result, adata, title="Gain regions per sample", show=False)
        sections.append(_section("Gain-region summary: scores per sample and share of samples carrying each gain",
                                 _img(img)))
    return sections


def main() -> None:
    t0 = time.perf_counter()
    adata = make_dataset(n_cells=5000, n_genes=1500, seed=0)
    text = summary(adata)
    print(text)
    print(f"\nbuilt in {time.perf_counter() - t0:.1f} s")

    parts = [_section("Dataset", f"<pre>{html.escape(text)}</pre>")]
    parts.extend(tool_sections(adata))
    parts.extend(cci_sections(adata))
    parts.extend(marker_sections(adata))
    parts.extend(cnv_sections(adata))
    OUT.mkdir(parents=True, exist_ok=True)
    page = OUT / "demo.html"
    page.write_text(
        "<!doctype html><meta charset='utf-8'><title>lumora demo</title>"
        "<body style='font-family:sans-serif;max-width:1100px;margin:auto'>"
        "<h1>lumora demo</h1>" + "".join(parts) + "</body>",
        encoding="utf-8",
    )
    print(f"page written to {page}")


if __name__ == "__main__":
    main()
