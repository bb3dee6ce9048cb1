"""lumora demo: builds a realistic processed dataset and shows what the library draws.

Run with `make demo`.  The page is written to examples/out/demo.html: every tool's figure
and the library's main figures, each with a one-line caption. It works offline (it carries
plotly.js for its Sankey diagrams). With OPENAI_API_KEY or GEMINI_API_KEY set, it also asks the
real model three questions and shows the answers.
"""

from __future__ import annotations

import base64
import html
import os
import pathlib
import re
import sys
import time

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt

from lumora import datasets
from lumora.toolhub import MarkerFindConfig

ROOT = pathlib.Path(__file__).resolve().parents[1]

OUT = ROOT / "examples" / "out"


def _section(title: str, body: str, caption: str = "") -> str:
    cap = f"<p class='caption'>{html.escape(caption)}</p>" if caption else ""
    return f"<section><h3>{html.escape(title)}</h3>{cap}{body}</section>"


def _img(b64: str) -> str:
    return f'<img src="data:image/png;base64,{b64}" style="max-width:100%">'


_CDN_SCRIPT = re.compile(r'<script[^>]*\bsrc="https://cdn\.plot\.ly/[^"]*"[^>]*>\s*</script>')


def _sankey(b64_html: str) -> str:
    """A tool's Sankey page laid into this one: its CDN reference dropped, since the page
    carries plotly.js itself (once) and so works offline."""
    doc = base64.b64decode(b64_html).decode("utf-8")
    body = doc.split("<body>", 1)[-1].rsplit("</body>", 1)[0]
    return _CDN_SCRIPT.sub("", body)


def _figure(result) -> str:
    """A tool result as the user sees it: its PNG(s), its Sankey, or the one line it refused with."""
    if isinstance(result, str):
        return f"<p><em>{html.escape(result)}</em></p>"
    if not isinstance(result, dict):
        return "<p><em>no figure</em></p>"
    if result.get("error"):
        return f"<p><em>{html.escape(str(result.get('error_message', 'refused')))}</em></p>"
    if result.get("html_base64"):
        return _sankey(result["html_base64"])
    b64 = result.get("img_base64")
    if isinstance(b64, dict) and b64:  # one figure per table, named by its comparison
        return "".join(f"<h4>{html.escape(str(name))}</h4>{_img(img)}" for name, img in b64.items())
    if isinstance(b64, list) and b64:  # one figure per condition: the CCI dot plots
        return "".join(_img(img) for img in b64 if isinstance(img, str) and img)
    return _img(b64) if isinstance(b64, str) and b64 else "<p><em>no figure</em></p>"


class Failures(list):
    """The calls on the page that failed, as "section: message" lines; the run exits non-zero
    when it holds any, so a broken page cannot pass for a working one."""

    def add(self, where: str, message: str) -> None:
        self.append(f"{where}: {message}")


def _library_call(failures: Failures, where: str, fn, *args, **kwargs):
    """``fn(*args, **kwargs)``, with an exception or a printed "ERROR" line (the library's way
    of refusing) kept as a failure of ``where``; the printed lines still reach the console.
    Returns the call's result, or None when it raised."""
    import contextlib
    import io

    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            result = fn(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001  (None)
        failures.add(where, f"{type(exc).__name__}: {exc}")
        result = None
    finally:
        sys.stdout.write(out.getvalue())
    for line in out.getvalue().splitlines():
        if "ERROR" in line:
            failures.add(where, line.strip())
    return result


def _tool_failure(result) -> str | None:
    """Why a tool result shows no figure, or None when it shows one."""
    if isinstance(result, str):  # some tools refuse with one line of text
        return result
    if not isinstance(result, dict):
        return f"returned {type(result).__name__}, not a result map"
    if result.get("error"):
        return str(result.get("error_message", "refused"))
    if result.get("html_base64") or result.get("img_base64"):
        return None
    return "no figure"


def summary(adata) -> str:
    lines = [repr(adata), "", "cells per condition and sample:"]
    lines.append(adata.obs.groupby(["condition", "sample"], observed=True).size().to_string())
    lines.append("")
    lines.append("stored results in .uns: " + ", ".join(sorted(adata.uns.keys())))
    return "\n".join(lines)


T_NK = {"obs_col": "celltype_major", "value": "T/NK cell"}
CD8 = "CD8+ T cell"

#: Every tool of the assistant, as the assistant calls it: (tool, keyword arguments, caption).
TOOL_REQUESTS = [
    (
        "plot_umap",
        {"items_to_plot": ["condition", "celltype_major", "CD3E"]},
        "UMAP of all cells from the stored embedding, coloured by condition, major cell type and CD3E expression.",
    ),
    (
        "plot_umap",
        {"targets": T_NK, "items_to_plot": ["condition", "celltype_subset", "cluster"], "auto_tune_subset": "safe"},
        "UMAP recomputed on the T/NK cells alone, coloured by condition, cell subset and cluster.",
    ),
    (
        "plot_celltype_population",
        {},
        "Share of each minor cell type in every sample, one stacked bar per sample, grouped by condition.",
    ),
    (
        "plot_sankey",
        {
            "obs_columns": ["celltype_major", "celltype_minor", "celltype_subset"],
            "level_names": ["Major", "Minor", "Subset"],
            "min_th": 10,
        },
        "How the cells flow from major to minor types and on to subsets (flows under 10 cells left out).",
    ),
    (
        "plot_degs_gene_ranking",
        {"target_cells": [CD8]},
        "Genes of CD8+ T cells ranked by their differential expression in each condition against the rest.",
    ),
    (
        "plot_gsea_go",
        {"target_cells": [CD8]},
        "Gene sets enriched in CD8+ T cells, from the stored GSEA results: one bar figure per comparison (a condition"
        " against the rest) that keeps a significant gene set.",
    ),
    (
        "plot_gsea_go",
        {"target_cells": [CD8, "Macrophage", "Epithelial cell"], "plot_type": "dot"},
        "Gene sets enriched in three cell types side by side (size: p-value, colour: enrichment score).",
    ),
    (
        "plot_cci_dots",
        {"target_cells": ["Macrophage", CD8]},
        "Leading ligand-receptor pairs between macrophages and CD8+ T cells, per condition (size: p-value, colour: mean).",
    ),
    (
        "plot_cnv_heatmap",
        {},
        "Inferred copy-number profile along the genome, one row per drawn cell, grouped by major cell type; the"
        " aneuploid tumour cells form a group of their own.",
    ),
    (
        "plot_markers_and_expression_dot",
        {"target_cell": CD8, "deg_key": "DEG", "find_cfg": MarkerFindConfig(surfaceome_only=False)},
        "Condition-specific markers of CD8+ T cells from the stored DEG tables, per condition and sample.",
    ),
    (
        "plot_markers_and_expression_dot",
        {},
        "Without a cell type: the marker database's subsets and how many cells of each express their markers.",
    ),
    (
        "plot_violin_for_gene_expression_with_signif_difference",
        {"target_genes": ["KRAS", "SMAD4", "CD3E"]},
        "Expression per cell, by condition, of those of KRAS, SMAD4 and CD3E whose difference between conditions the"
        " test finds significant; the violins carry no p-value.",
    ),
    (
        "plot_box_for_gene_expression_with_signif_difference",
        {"targets": {"obs_col": "celltype_minor", "value": CD8}, "target_genes": ["KRAS", "SMAD4"]},
        "Share of the CD8+ T cells of each sample that express KRAS and SMAD4, by condition, with the test of their"
        " difference.",
    ),
    (
        "plot_box_for_cci_with_signif_difference",
        {"target_cells": ["Macrophage", CD8]},
        "Per-sample strength of the interactions involving macrophages or CD8+ T cells that differ most between"
        " conditions, one panel per gene pair and sender|receiver cell types.",
    ),
    (
        "plot_box_for_celltype_population_with_signif_difference",
        {"taxo_level": "minor"},
        "Per-sample share of the minor cell types whose population differs most between conditions.",
    ),
]


def tool_sections(adata, failures: Failures) -> list[str]:
    """One figure per tool, each drawn by the tool itself on a copy of the dataset."""
    from lumora import toolhub

    sections = []
    for name, kwargs, caption in TOOL_REQUESTS:
        try:
            result = toolhub.TOOL_FUNCS[name](adata.copy(), show=False, **kwargs)
        except Exception as exc:  # noqa: BLE001  (None)
            result = {"error": True, "error_message": f"{type(exc).__name__}: {exc}"}
        plt.close("all")
        why = _tool_failure(result)
        if why is not None:
            failures.add(f"Tool: {name}", why)
        sections.append(_section(f"Tool: {name}", _figure(result), caption))
    return sections


#: The circle plots' cell types: the epithelium and the cells it talks to most.
CIRCLE_CELLS = {"Aneuploid Epithelial cell": "Aneuploid Epi", "Diploid Epithelial cell": "Diploid Epi"}


def cci_sections(adata, failures: Failures) -> list[str]:
    """Cell-cell interactions of the stored per-condition results."""
    import warnings

    from lumora import figkit
    from lumora._figure import fig_to_base64_png

    sections = []
    where = "CCI dot plots"
    cells = sorted({c for t in adata.uns["CCI"].values() for c in t["cell_A"] if "Epithelial" in c or "T cell" in c})
    images = (
        _library_call(
            failures,
            where,
            figkit.plot_cci_dot,
            adata.uns["CCI"],
            n_gene_pairs=8,
            target_cells=cells,
            rename_cells={"Epithelial cell": "Epi"},
            show=False,
        )
        or []
    )
    body = "".join(_img(b64) for b64 in images if b64 is not None)
    if not body:
        failures.add(where, "no figure")
    sections.append(
        _section(
            "CCI dot plots: the leading 8 gene pairs among epithelial and T cells",
            body,
            "figkit.plot_cci_dot: one panel per condition; every cell pair whose sender and receiver"
            " are both epithelial or T cells (within each kind too); dot size is the p-value, colour"
            " the mean.",
        )
    )

    # The stored tables hold the interactions detected in each condition; the counts per cell
    # pair are drawn as stored, then with the interactions detected in every condition left out,
    # which leaves what sets one condition apart.
    circles = [
        (False, "all detected", "every interaction detected in the condition, the common ones kept"),
        (
            True,
            "common interactions removed",
            "common interactions removed: those detected in every condition are left out",
        ),
    ]
    for remove_common, what, caption in circles:
        where = f"CCI circle plots ({what})"
        plt.close("all")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # show() on the non-interactive backend
            _library_call(
                failures,
                where,
                figkit.plot_cci_circ_group,
                adata.uns["CCI"],
                target=list(CIRCLE_CELLS.values()),
                rename_cells=CIRCLE_CELLS,
                remove_common=remove_common,
                ncol=2,
                figsize=(7, 7),
                text_fs=11,
                num_fs=9,
                title_y_pos=1.04,
                title=f"Interactions with epithelial cells: {what}",
            )
        fig = plt.gcf()
        if not fig.axes:
            failures.add(where, "no figure")
            body = "<p><em>no figure</em></p>"
        else:
            body = _img(fig_to_base64_png(fig))
        sections.append(
            _section(
                f"CCI circle plots per condition: {what}",
                body,
                "figkit.plot_cci_circ_group: number of interactions between each pair of cell types"
                f" with epithelial cells, one circle per condition; {caption}.",
            )
        )
    return sections


def _image_or_failure(failures: Failures, where: str, img) -> str:
    if isinstance(img, str) and img:
        return _img(img)
    failures.add(where, "no figure")
    return "<p><em>no figure</em></p>"


def marker_sections(adata, failures: Failures) -> list[str]:
    """The marker expression dot plot and the DEG ranking panels of the library."""
    from lumora import figkit

    sections = []
    where = "Marker expression dot plot: all cell subsets"
    # The library's defaults: the subset names above the groups are turned only where they
    # would overlap. The section's heading names the figure.
    _, img = _library_call(failures, where, figkit.plot_marker_exp, adata, show=False) or (None, None)
    sections.append(
        _section(
            where,
            _image_or_failure(failures, where, img),
            "figkit.plot_marker_exp: database markers refined on the data, per cell subset.",
        )
    )

    where = "Marker expression dot plot: CD8+ T cells by condition and sample"
    cd8 = adata.uns["DEG"]["CD8+ T cell"]
    found, _ = _library_call(
        failures, where, figkit.find_condition_specific_markers, cd8, n_markers_max=8, surfaceome_only=False
    ) or (None, None)
    _, img = _library_call(
        failures,
        where,
        figkit.plot_marker_exp,
        adata,
        markers=found,
        celltype_selection="CD8+ T cell",
        N_cells_per_group_min=10,
        title="CD8+ T cell: condition-specific markers per sample",
        legend=True,
        show=False,
    ) or (None, None)
    sections.append(
        _section(
            where,
            _image_or_failure(failures, where, img),
            "Markers that set one condition's CD8+ T cells apart, shown per sample.",
        )
    )

    where = "DEG ranking panels: CD8+ T cells, each condition against the rest"
    img = _library_call(
        failures,
        where,
        figkit.plot_deg,
        cd8,
        title="CD8+ T cell",
        deg_stat_dct=adata.uns["DEG_stat"]["CD8+ T cell"],
        n_genes_to_show=20,
        show=False,
    )
    sections.append(
        _section(
            where,
            _image_or_failure(failures, where, img),
            "figkit/deg plot_deg: the stored DEG tables ranked by log2 fold change, the leading 20 genes named.",
        )
    )
    return sections


MODEL_QUESTIONS = [
    "Show the UMAP of the T/NK cells coloured by condition and explain what it shows.",
    "Plot the cell-type population of each sample and explain how tumour and normal samples differ.",
    "CD8+ T 세포에서 조건별로 차이 나는 유전자를 보여주고 설명해줘.",
]


def model_sections(adata, failures: Failures) -> list[str]:
    """Three questions to the real model, when a key is set; the key itself is never shown."""
    if os.environ.get("OPENAI_API_KEY"):
        key, model = os.environ["OPENAI_API_KEY"], "gpt-5"
    elif os.environ.get("GEMINI_API_KEY"):
        key, model = os.environ["GEMINI_API_KEY"], "gemini-2.5-flash"
    else:
        line = "No OPENAI_API_KEY or GEMINI_API_KEY is set, so the assistant was not asked anything on this page."
        print(line)
        return [_section("The assistant, asked by a real model", f"<p>{html.escape(line)}</p>")]

    import contextlib
    import io

    from lumora.lumora_main import lumora
    from lumora.lumora_supp.notebook import ModelText

    sections = []
    bot = lumora(key, model, adata.copy())
    for question in MODEL_QUESTIONS:
        print(f"asking {model}: {question}")
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                record = bot.ask(question)
        except Exception as exc:  # noqa: BLE001  (None)
            record = {"error": True, "error_message": f"the request failed ({type(exc).__name__})"}
            failures.add(f"Asked {model}: {question}", record["error_message"])
        plt.close("all")
        if not isinstance(record, dict):
            body = "<p><em>the assistant showed no figure for this question</em></p>"
        else:
            body = _figure(record.get("plot_result") or record)
            if record.get("explanation"):
                # Markdown, rendered as the notebook renders it (raw HTML in it shown as text)
                body += f"<div class='explanation'>{ModelText(record['explanation']).data}</div>"
        sections.append(
            _section(
                f"Asked {model}: {question}",
                body,
                "The real model's answer: the tool it chose, the figure, and its explanation.",
            )
        )
    return sections


def cnv_sections(adata, failures: Failures) -> list[str]:
    """The genome-wide CNV heatmap with its detected gain regions, and their per-sample summary."""
    from lumora import figkit

    sections = []
    where = "CNV heatmap by sample, at most 300 cells each, with the detected gain regions"
    img, result = _library_call(
        failures,
        where,
        figkit.plot_cnv,
        adata,
        groupby="sample",
        N_cells_min=20,
        N_cells_max=300,
        show_cna_spots=True,
        title="log2(CNR) of every sample, gain regions boxed",
        show=False,
    ) or (None, None)
    sections.append(
        _section(
            where,
            _image_or_failure(failures, where, img),
            "figkit.plot_cnv: each row a cell, each column a genomic spot; red is a gain.",
        )
    )
    if result is not None and (result["cnv_peaks_pos"].sum(axis=0) > 0).any():
        where = "Gain-region summary: scores per sample and share of samples carrying each gain"
        img, _ = _library_call(
            failures, where, figkit.plot_cnv_hit, result, adata, title="Gain regions per sample", show=False
        ) or (None, None)
        sections.append(
            _section(
                where,
                _image_or_failure(failures, where, img),
                "figkit.plot_cnv_hit: which detected gains each sample carries, and how strongly.",
            )
        )
    return sections


def dataset_section(text: str) -> str:
    """The dataset summary, its long lines (the AnnData repr lists every column) wrapped within the page."""
    style = "white-space:pre-wrap;overflow-wrap:anywhere"
    return _section("Dataset", f"<pre style='{style}'>{html.escape(text)}</pre>")


def build_page(adata, failures: Failures) -> str:
    """The page's HTML: the dataset, every tool's figure, the library's main figures and,
    with a key, the real model's answers; every failed call is added to ``failures``."""
    from plotly.offline import get_plotlyjs

    text = summary(adata)
    print(text)
    parts = [dataset_section(text)]
    parts.append("<h2>The twelve tools</h2>")
    parts.extend(tool_sections(adata, failures))
    parts.append("<h2>The library's main figures</h2>")
    parts.extend(cci_sections(adata, failures))
    parts.extend(marker_sections(adata, failures))
    parts.extend(cnv_sections(adata, failures))
    parts.extend(model_sections(adata, failures))
    return (
        "<!doctype html><meta charset='utf-8'><title>lumora demo</title>"
        # plotly.js once, from the installed package, for every Sankey on the page.
        f"<script>{get_plotlyjs()}</script>"
        "<style>.caption{color:#444;font-style:italic}</style>"
        "<body style='font-family:sans-serif;max-width:1100px;margin:auto'>"
        "<h1>lumora demo</h1>" + "".join(parts) + "</body>"
    )


def main(n_cells: int = 5000, n_genes: int = 1500) -> int:
    """Build the dataset, write the page, list every failed call; 1 when any failed, else 0."""
    t0 = time.perf_counter()
    adata = datasets.synthetic(n_cells=n_cells, n_genes=n_genes, random_state=0)
    print(f"built in {time.perf_counter() - t0:.1f} s\n")

    failures = Failures()
    page_html = build_page(adata, failures)
    OUT.mkdir(parents=True, exist_ok=True)
    page = OUT / "demo.html"
    page.write_text(page_html, encoding="utf-8")
    print(f"page written to {page}")
    if failures:
        print(f"\n{len(failures)} call(s) on the page failed:", file=sys.stderr)
        for line in failures:
            print(f"  FAILED {line}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
