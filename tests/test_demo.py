"""The demo page (examples/demo.py): its interaction circles show structure, its marker dot
plot of all subsets is readable, and a failed call on the page fails the run."""

import importlib.util
import inspect
from pathlib import Path

import pytest

from lumora import figkit, toolhub

DEMO = Path(__file__).resolve().parents[1] / "examples" / "demo.py"


@pytest.fixture(scope="module")
def demo():
    spec = importlib.util.spec_from_file_location("lumora_demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_circle_plots_show_differing_counts_with_and_without_common(demo, adata, monkeypatch):
    drawn = []  # (remove_common, {condition: count matrix as drawn})
    real_group, real_circ = figkit.plot_cci_circ_group, figkit.cci_circle.plot_cci_circ

    def group(*args, remove_common=False, **kwargs):
        drawn.append((remove_common, {}))
        return real_group(*args, remove_common=remove_common, **kwargs)

    def circ(df, *args, title=None, **kwargs):
        drawn[-1][1][title] = df.copy()
        return real_circ(df, *args, title=title, **kwargs)

    monkeypatch.setattr(figkit, "plot_cci_circ_group", group)
    monkeypatch.setattr(figkit.cci_circle, "plot_cci_circ", circ)
    failures = demo.Failures()
    html = "".join(demo.cci_sections(adata, failures))

    assert failures == []
    assert [flag for flag, _ in drawn] == [False, True]
    kept, removed = drawn[0][1], drawn[1][1]
    assert sorted(kept) == sorted(removed) == ["Normal", "Tumor"]
    counts = [v for mat in kept.values() for v in mat.to_numpy().ravel() if v > 0]
    assert len(set(counts)) > 3  # counts differ between cell pairs
    assert not kept["Normal"].equals(kept["Tumor"])  # and between conditions
    for cond, mat in removed.items():
        assert (mat.to_numpy() <= kept[cond].to_numpy()).all()
    assert sum(mat.to_numpy().sum() for mat in removed.values()) > 0
    assert "common ones kept" in html and "common interactions removed" in html


def test_marker_dot_plot_of_all_subsets_takes_the_librarys_defaults(demo, adata, monkeypatch):
    calls = []
    monkeypatch.setattr(figkit, "plot_marker_exp", lambda *a, **k: calls.append(k) or ({}, "cG5n"))
    failures = demo.Failures()
    demo.marker_sections(adata, failures)
    # the library turns the group names where they would overlap: the demo needs no rotation of its own
    assert calls[0] == {"show": False}
    assert inspect.signature(figkit.marker_dot.plot_marker_exp).parameters["var_group_rotation"].default == 0


def _raise(*args, **kwargs):
    raise RuntimeError("broken")


def test_failed_calls_are_listed_and_fail_the_run(demo, adata, monkeypatch, tmp_path, capsys):
    refusing = {"error": True, "error_message": "No items showed significant differences"}
    monkeypatch.setitem(toolhub.TOOL_FUNCS, "refuses", lambda *a, **k: refusing)
    monkeypatch.setitem(toolhub.TOOL_FUNCS, "raises", _raise)
    monkeypatch.setitem(toolhub.TOOL_FUNCS, "says", lambda *a, **k: "❌ ERROR: adata.uns['CCI'] not found.")
    monkeypatch.setattr(demo, "TOOL_REQUESTS", [("refuses", {}, "a"), ("raises", {}, "b"), ("says", {}, "c")])
    failures = demo.Failures()
    sections = demo.tool_sections(adata, failures)
    assert len(sections) == 3 and "No items showed significant differences" in sections[0]
    assert failures == [
        "Tool: refuses: No items showed significant differences",
        "Tool: raises: RuntimeError: broken",
        "Tool: says: ❌ ERROR: adata.uns['CCI'] not found.",
    ]

    # a library call that refuses with a printed "ERROR" line, or raises
    failures = demo.Failures()
    assert demo._library_call(failures, "circle", lambda: print("ERROR: no interaction tables to draw.")) is None
    assert demo._library_call(failures, "dots", _raise) is None
    assert failures == ["circle: ERROR: no interaction tables to draw.", "dots: RuntimeError: broken"]

    # the run writes the page, prints every failure and exits non-zero; nothing failed: 0
    monkeypatch.setattr(demo, "OUT", tmp_path)
    monkeypatch.setattr(demo.datasets, "synthetic", lambda **kwargs: adata)
    monkeypatch.setattr(demo, "build_page", lambda a, f: f.add("Tool: x", "no figure") or "<p>page</p>")
    assert demo.main() == 1
    assert (tmp_path / "demo.html").read_text() == "<p>page</p>"
    assert "FAILED Tool: x: no figure" in capsys.readouterr().err
    monkeypatch.setattr(demo, "build_page", lambda a, f: "<p>page</p>")
    assert demo.main() == 0


def test_dataset_block_wraps_within_the_page(demo, adata):
    text = demo.summary(adata)
    assert max(map(len, text.splitlines())) > 150  # the AnnData repr lists every column on one line
    section = demo.dataset_section(text)
    assert "white-space:pre-wrap" in section and "overflow-wrap:anywhere" in section


def test_captions_say_what_the_tools_draw(demo, adata, captured):
    requests = {name: (kwargs, caption) for name, kwargs, caption in demo.TOOL_REQUESTS}

    kwargs, caption = requests["plot_violin_for_gene_expression_with_signif_difference"]
    result = toolhub.TOOL_FUNCS["plot_violin_for_gene_expression_with_signif_difference"](adata, show=False, **kwargs)
    drawn = [t.get_text() for fig in captured for ax in fig.axes for t in ax.texts]
    assert not any("p" in text and "=" in text for text in drawn)  # the violins carry no p-value ...
    assert "no p-value" in caption and "with the test" not in caption  # ... and the caption says so
    assert set(result["genes_plotted"]) <= set(kwargs["target_genes"])

    kwargs, caption = requests["plot_box_for_cci_with_signif_difference"]
    result = toolhub.TOOL_FUNCS["plot_box_for_cci_with_signif_difference"](adata, show=False, **kwargs)
    cells = [set(item.split("--", 1)[1].split("|")) for item in result["features_plotted"]]
    assert cells and all(c & {"Macrophage", "CD8+ T cell"} for c in cells)
    # not only macrophage-CD8+ T pairs: the caption names every interaction of either cell type
    assert any(c != {"Macrophage", "CD8+ T cell"} for c in cells)
    assert "involving macrophages or CD8+ T cells" in caption

    # the gene-set bars: one figure per stored comparison (a condition against the rest) that keeps a gene set
    ((kwargs, caption),) = [
        (k, c) for name, k, c in demo.TOOL_REQUESTS if name == "plot_gsea_go" and "plot_type" not in k
    ]
    result = toolhub.TOOL_FUNCS["plot_gsea_go"](adata, show=False, **kwargs)
    shown = list(result["img_base64"])
    assert shown and set(shown) <= set(adata.uns[result["data"]][kwargs["target_cells"][0]])
    assert all(key.endswith("_vs_rest") for key in shown)
    assert "per comparison" in caption and "per condition" not in caption


def _heading_and_caption(section_html):
    import html as html_text
    import re

    heading = re.search(r"<h3>(.*?)</h3>", section_html).group(1)
    caption = re.search(r"<p class='caption'>(.*?)</p>", section_html).group(1)
    return html_text.unescape(heading), html_text.unescape(caption)


def test_library_captions_say_what_is_drawn(demo, adata, captured, monkeypatch):
    import matplotlib.pyplot as plt

    monkeypatch.setattr(plt, "show", lambda *a, **k: None)
    # the CCI dots: every pair of the chosen cells, so also epithelial with epithelial and T with T cells
    failures = demo.Failures()
    before = len(captured)
    heading, caption = _heading_and_caption(demo.cci_sections(adata, failures)[0])
    pairs = {t.get_text() for fig in captured[before:] for ax in fig.axes[:1] for t in ax.get_xticklabels()}
    kinds = [tuple("Epi" in side for side in pair.split("|")) for pair in pairs if "|" in pair]
    assert kinds and any(a == b for a, b in kinds), pairs
    assert "between epithelial and T cells" not in heading and "among epithelial and T cells" in heading
    assert "within each kind" in caption

    # the DEG ranking: drawn by log2 fold change
    before = len(captured)
    sections = demo.marker_sections(adata, failures)
    heading, caption = _heading_and_caption(sections[-1])
    assert heading.startswith("DEG ranking panels")
    ranked_by = {ax.get_ylabel() for ax in captured[-1].axes if ax.get_visible() and ax.get_ylabel()}
    assert ranked_by == {"log2_FC"}
    assert "log2 fold change" in caption and "by score" not in caption
    assert not failures, failures


def test_a_models_explanation_is_rendered_as_the_notebook_renders_it(demo, adata, monkeypatch):
    import lumora.lumora_main as lumora_main

    class Assistant:
        def __init__(self, *args):
            pass

        def ask(self, question):
            return {"explanation": "# Cell types\n\n**T cells** rise.\n\n- one\n- <script>x</script>"}

    monkeypatch.setenv("OPENAI_API_KEY", "sk-not-used")
    monkeypatch.setattr(lumora_main, "lumora", Assistant)
    monkeypatch.setattr(demo, "MODEL_QUESTIONS", ["Why?"])
    (page,) = demo.model_sections(adata, demo.Failures())
    assert "<h1>Cell types</h1>" in page and "<strong>T cells</strong> rise." in page and "<li>one</li>" in page
    assert "<pre" not in page and "<script>" not in page and "&lt;script&gt;" in page
