"""What every tool costs at 50,000 cells, and what the assistant adds to a request.

Every tool runs once on the builder's dataset at 50,000 cells (the copy-number tool
on a dataset of the builder's copy-number-ready proportions scaled to 50,000 cells),
each on its own copy, after a warm-up call on a small dataset so that imports and
compilation do not count. One line per tool: wall time, peak extra resident memory
(C++ allocations included) and that peak as a multiple of the dataset's in-memory
size (expression matrix, embeddings, graphs and .obs).

The assistant's own overhead is measured on the small dataset: the fake model server
answers at once and the tool is replaced by a stand-in that returns a fixed figure,
so what remains of a request's wall time is the assistant's (prompts, parsing, the
model clients, history, display). Goal: under 100 ms per request.

Run under the heavy-run lock:
    flock /work/heavy.lock python benchmarks/bench_tools.py [--cells N --genes N --requests N]
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import gc
import io
import os
import pathlib
import statistics
import sys
import time
import warnings

import matplotlib

matplotlib.use("Agg")

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import matplotlib.pyplot as plt  # noqa: E402
from _common import dataset_nbytes, goal, peak_rss_extra_bytes, sized  # noqa: E402
from support.dataset import CNV_READY, make_dataset  # noqa: E402
from support.fake_llm import FakeLLMServer, Reply  # noqa: E402

from lumora import toolhub  # noqa: E402

T_NK = {"obs_col": "celltype_major", "value": "T/NK cell"}
CD8 = "CD8+ T cell"
GENES = ["CD3E", "CD8A", "KRAS", "SMAD4"]

#: One typical request per tool: (tool name, dataset, keyword arguments).
REQUESTS = [
    ("plot_umap", "main", {"items_to_plot": ["condition", "celltype_minor", "CD3E"], "targets": T_NK}),
    ("plot_celltype_population", "main", {}),
    ("plot_sankey", "main", {"obs_columns": ["celltype_major", "celltype_minor", "celltype_subset"]}),
    ("plot_degs_gene_ranking", "main", {"target_cells": [CD8]}),
    ("plot_gsea_go", "main", {"target_cells": [CD8]}),
    ("plot_cci_dots", "main", {"target_cells": ["Macrophage", CD8]}),
    ("plot_markers_and_expression_dot", "main", {"target_cell": CD8, "deg_key": "DEG"}),
    ("plot_violin_for_gene_expression_with_signif_difference", "main", {"target_genes": GENES, "targets": T_NK}),
    ("plot_box_for_gene_expression_with_signif_difference", "main", {"target_cells": [CD8], "target_genes": GENES}),
    ("plot_box_for_cci_with_signif_difference", "main", {"target_cells": ["Macrophage", CD8]}),
    ("plot_box_for_celltype_population_with_signif_difference", "main", {"taxo_level": "minor"}),
    ("plot_cnv_heatmap", "cnv", {}),
]


def run_tool(name, adata, kwargs):
    with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("ignore")
        out = toolhub.TOOL_FUNCS[name](adata, show=False, **kwargs)
    plt.close("all")
    return out


def outcome(result) -> str:
    if isinstance(result, dict) and result.get("error"):
        return "failed: " + str(result.get("error_message", ""))[:90]
    return ""


def bench_tools(args) -> None:
    small = {"main": make_dataset(), "cnv": make_dataset(**CNV_READY)}
    t0 = time.perf_counter()
    scale = args.cells / CNV_READY["n_cells"]
    big = {
        "main": make_dataset(n_cells=args.cells, n_genes=args.genes, seed=1),
        "cnv": make_dataset(n_cells=args.cells, n_genes=int(CNV_READY["n_genes"] * scale), seed=1),
    }
    print(f"datasets built in {time.perf_counter() - t0:.0f} s")
    for key, a in big.items():
        print(f"  {key}: {a.n_obs:,} cells x {a.n_vars:,} genes, {dataset_nbytes(a) / 2**20:.0f} MiB in memory")

    print(f"\n  {'tool':<58s} {'time':>8s} {'peak extra':>11s} {'x data':>7s}")
    for name, which, kwargs in REQUESTS:
        with contextlib.suppress(Exception):  # imports, compilation, caches of the libraries
            run_tool(name, small[which].copy(), kwargs)
        a = big[which].copy()
        gc.collect()
        box = {}

        def call():
            t = time.perf_counter()
            try:
                box["result"] = run_tool(name, a, kwargs)
            except Exception as exc:  # noqa: BLE001  (None)
                box["result"] = {"error": True, "error_message": f"{type(exc).__name__}: {exc}"}
            box["time"] = time.perf_counter() - t

        extra = peak_rss_extra_bytes(call)
        size = dataset_nbytes(big[which])
        print(
            f"  {name:<58s} {box['time']:7.1f}s {extra / 2**20:8.0f}MiB {extra / size:7.2f}  {outcome(box['result'])}",
            flush=True,
        )
        a = box = None  # let go before the next tool's dataset is copied
        gc.collect()


# --------------------------------------------------------------------------- assistant overhead


def _routed(tool: str) -> Reply:
    from lumora.lumora_main import ROUTER_SCHEMA

    flags = {name: name == "plot" for name in ROUTER_SCHEMA["properties"]["flags"]["properties"]}
    return Reply.json(
        {
            "kind": "plan",
            "flags": flags,
            "selected_tool": tool,
            "confidence": 9,
            "target_analysis": "umap",
            "target_celltype": "none",
            "query_item": "plot",
            "plot_type": "umap",
            "plot_type_to_draw": "umap",
            "reference_plot_type": "none",
            "tree_target": "not_specified",
            "questions": [],
            "user_warning": "",
        }
    )


def bench_overhead(args) -> None:
    from lumora.lumora_main import lumora

    adata = make_dataset()
    fixed = run_tool("plot_umap", adata.copy(), {"items_to_plot": ["condition"]})

    @functools.wraps(toolhub.plot_umap)
    def stand_in(adata_t, **kwargs):
        return dict(fixed)

    question = "Show the UMAP coloured by condition"
    planned = Reply.json({"items_to_plot": ["condition"]})
    with FakeLLMServer() as srv:
        os.environ["OPENAI_BASE_URL"] = srv.openai_base_url
        os.environ["GOOGLE_GEMINI_BASE_URL"] = srv.gemini_base_url
        print(
            f"\nassistant overhead: {args.requests} requests per wire, builder dataset "
            f"({adata.n_obs} cells), fake server answering at once, tool returning a fixed figure"
        )
        for model in ("gpt-5", "gemini-2.5-flash"):
            bot = lumora("sk-bench", model, adata.copy(), tool_funcs=dict(toolhub.TOOL_FUNCS, plot_umap=stand_in))
            times = []
            for i in range(args.requests + 2):
                srv.push(_routed("plot_umap"), planned)
                with contextlib.redirect_stdout(io.StringIO()):
                    t = time.perf_counter()
                    record = bot.ask(question)
                    elapsed = time.perf_counter() - t
                plt.close("all")
                assert record and record["plot_func"] == "plot_umap", record
                if i >= 2:  # the first requests set up the clients' connections
                    times.append(elapsed)
            median = statistics.median(times)
            print(
                f"  {model:<18s} median {median * 1e3:6.1f} ms, worst {max(times) * 1e3:6.1f} ms per request"
                " (two model calls each)"
            )
            goal(f"assistant overhead per request, {model}", "< 100 ms", f"{median * 1e3:.1f} ms", median < 0.1)


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, default=sized(50_000, 2_000))
    parser.add_argument("--genes", type=int, default=sized(2_000, 300))
    parser.add_argument("--requests", type=int, default=sized(20, 3))
    parser.add_argument("--overhead-only", action="store_true")
    args = parser.parse_args(argv)
    bench_overhead(args)
    if not args.overhead_only:
        print()
        bench_tools(args)


if __name__ == "__main__":
    main()
