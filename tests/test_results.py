"""Explanations, general answers, the code cell, base64 display, and result figures and tables."""

import base64
import io
import re
import textwrap
from types import SimpleNamespace

import pandas as pd
import pytest
from PIL import Image as PILImage

from lumora.lumora_main import results
from lumora.lumora_main.explain_prompts import EXPLAIN_GENERAL_PROMPT, EXPLAIN_RESULT_PROMPT

DATA_CONTEXT = "\n\n[DATA CONTEXT]\nAn AnnData (obtained from single-cell RNA-seq data) is given: \n5 samples."


def _png(width=8, height=6):
    buf = io.BytesIO()
    PILImage.new("RGB", (width, height), (10, 200, 10)).save(buf, format="PNG")
    return base64.b64encode(buf.getvalue()).decode("ascii")


def _b64(raw: bytes) -> str:
    return base64.b64encode(raw).decode("ascii")


PNG = _png()
NO_IMAGE = "ℹ️ INFO: This result has no image, so it cannot be explained from an image.\n"


class Assistant:
    """The result methods bound as the assistant class binds them, with a recording model stub."""

    explain_analysis_result = results.explain_analysis_result
    explain_in_general_sense = results.explain_in_general_sense
    generate_and_display_explanation = results.generate_and_display_explanation
    display_explanation = results.display_explanation
    display_plot_img_base64 = results.display_plot_img_base64
    display_table_summaries = results.display_table_summaries

    def __init__(self, content="## Findings\nCD8 T cells expand.", total_tokens=250):
        self.data_context = DATA_CONTEXT
        self.calls = []
        self.content = content
        self.total_tokens = total_tokens

    def ask_inner(self, user_query, **kwargs):
        self.calls.append((user_query, kwargs))
        usage = {"input_tokens": 1, "output_tokens": 2, "total_tokens": self.total_tokens}
        return SimpleNamespace(content=self.content, usage=usage, provider="openai")


@pytest.fixture
def notebook(monkeypatch):
    """Everything the result steps hand to the notebook, in order, as (kind, value)."""
    out = []
    monkeypatch.setattr(results, "display", lambda obj: out.append(("display", obj)))
    monkeypatch.setattr(results, "render_velta_explanation", lambda text: out.append(("render", text)))
    return out


@pytest.fixture
def documents(monkeypatch):
    """Recorded Word documents and download links."""
    made = SimpleNamespace(docs=[], links=[])

    def create_doc_with_style(text, image, title):
        made.docs.append((text, image, title))
        return f"DOC{len(made.docs)}"

    def creat_download_link(buffer, file_name, doc_name="document"):
        made.links.append((buffer, file_name, doc_name))
        return f"<a>{file_name}</a>"

    monkeypatch.setattr(results, "create_doc_with_style", create_doc_with_style)
    monkeypatch.setattr(results, "creat_download_link", creat_download_link)
    return made


# ---------------------------------------------------------------------------
# prompts
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "prompt, n_lines, fields, trailing_blank_lines",
    [
        (EXPLAIN_RESULT_PROMPT, 44, {"data_context", "user_query", "target_tool", "ai_args"}, (22, 41)),
        (EXPLAIN_GENERAL_PROMPT, 28, {"data_context", "user_query"}, (18, 21)),
    ],
)
def test_prompt_templates_have_their_shape(prompt, n_lines, fields, trailing_blank_lines):
    import string

    assert prompt.startswith("\n") and prompt.endswith("\n")
    lines = prompt[1:-1].split("\n")
    assert len(lines) == n_lines
    assert {name for _, name, _, _ in string.Formatter().parse(prompt) if name} == fields
    assert [i for i, line in enumerate(lines, 1) if line.endswith(" ")] == list(trailing_blank_lines)
    assert "gene ↔ pathway ↔ disease context" in prompt and "1–3 high-quality links per major concept —" in prompt


# ---------------------------------------------------------------------------
# result explanation
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "entry, sent",
    [
        ("AAA", ["AAA"]),
        (["AAA", 5, None, ["x"], "BBB"], ["AAA", "BBB"]),
        ({"umap": "AAA", "nested": {"x": "CCC"}, "violin": "BBB"}, ["AAA", "BBB"]),
        (("AAA", "BBB"), None),
        ([], None),
        ({}, None),
    ],
)
def test_explanation_attaches_the_image_texts_of_the_entry(entry, sent, capsys, notebook, documents):
    bot = Assistant()
    explanation, report, total = bot.generate_and_display_explanation(
        "Show UMAP", "plot_umap", {"a": 1}, {"img_base64": entry}, 100
    )
    if sent is None:
        assert (explanation, report, total) == (None, None, 100)
        assert bot.calls == [] and capsys.readouterr().out == NO_IMAGE and notebook == []
        return
    ((prompt, kwargs),) = bot.calls
    assert kwargs == {
        "schema": None,
        "system_message": "",
        "data_context": "",
        "images_base64": sent,
        "extra_text_parts": None,
    }
    assert (
        prompt
        == EXPLAIN_RESULT_PROMPT.format(
            data_context=DATA_CONTEXT, user_query="Show UMAP", target_tool="plot_umap", ai_args={"a": 1}
        ).strip()
    )
    assert "- Parameters Applied: {'a': 1}" in prompt and prompt.count("[DATA CONTEXT]") == 2
    assert documents.docs == [(explanation, entry, "Show UMAP")]


def test_explanation_counts_tokens_renders_and_offers_the_document(capsys, notebook, documents):
    bot = Assistant(total_tokens=250)
    explanation, report, total = bot.generate_and_display_explanation(
        "Show UMAP", "plot_umap", {}, {"img_base64": PNG}, 100
    )
    assert (explanation, report, total) == (bot.content, "DOC1", 350)
    out = capsys.readouterr().out
    assert re.fullmatch(r"✅ Generating an explanation \.\. done \(\d+\.\d\d, 250\)\n \n", out)
    assert documents.links == [("DOC1", "Show UMAP.docx", "document")]
    assert [kind for kind, _ in notebook] == ["render", "display"]
    assert notebook[0][1] == bot.content and notebook[1][1].data == "<a>Show UMAP.docx</a>"


def test_explanation_without_show_still_builds_the_document(capsys, notebook, documents):
    bot = Assistant()
    explanation, report, total = bot.generate_and_display_explanation(
        "q", "plot_umap", {}, {"img_base64": [PNG]}, 0, show=False
    )
    assert (explanation, report, total) == (bot.content, "DOC1", 250)
    assert notebook == [] and documents.links == []
    assert capsys.readouterr().out.startswith("✅ Generating an explanation .. done (")


@pytest.mark.parametrize(
    "plot_result, printed",
    [
        (None, "❌ ERROR: Contents not available.\n"),
        ("text", "❌ ERROR: Contents not available.\n"),
        ({"data": "umap"}, NO_IMAGE),
        ({"img_base64": None}, NO_IMAGE),
    ],
)
def test_explanation_without_contents_makes_no_call(plot_result, printed, capsys, notebook, documents):
    bot = Assistant()
    assert bot.generate_and_display_explanation("q", "t", {}, plot_result, 7) == (None, None, 7)
    assert capsys.readouterr().out == printed
    assert bot.calls == [] and notebook == [] and documents.docs == []


def test_explanation_without_content_still_counts_tokens(notebook, documents):
    bot = Assistant(content=None, total_tokens=40)
    assert bot.generate_and_display_explanation("q", "t", {}, {"img_base64": PNG}, 2) == (None, None, 42)
    assert notebook == [] and documents.docs == []


def test_failed_model_call_leaves_the_start_text_and_raises(capsys):
    bot = Assistant()

    def broken(*args, **kwargs):
        raise ConnectionError("down")

    bot.ask_inner = broken
    with pytest.raises(ConnectionError):
        bot.explain_in_general_sense("q")
    assert capsys.readouterr().out == "✅ Generating an explanation .. failed\n"


def test_general_answer_prompt_and_status(capsys):
    bot = Assistant(total_tokens=480)
    answer = bot.explain_in_general_sense("T 세포 고갈 마커는?")
    ((prompt, kwargs),) = bot.calls
    assert kwargs == {"schema": None}
    assert prompt.startswith("You are a senior expert in biology and medicine.")
    assert prompt.endswith("- If no reliable reference can be inferred, omit the link rather than guessing.")
    assert "- User Query: T 세포 고갈 마커는?" in prompt and DATA_CONTEXT.strip() in prompt
    assert answer.content == bot.content
    assert re.fullmatch(r"✅ Generating an explanation \.\. done \(\d+\.\d\d, 480\)\n", capsys.readouterr().out)


def test_display_explanation_checks_the_title_first(notebook, documents):
    bot = Assistant()
    with pytest.raises(TypeError, match="title"):
        bot.display_explanation("text", img_b64=PNG, title=5)
    assert notebook == []
    bot.display_explanation("text", img_b64=PNG)
    assert notebook == [("render", "text")] and documents.docs == []
    bot.display_explanation("text", img_b64=PNG, title="My result")
    assert documents.docs == [("text", PNG, "My result")]
    assert documents.links[0][1] == "My result.docx"


# ---------------------------------------------------------------------------
# code cell
# ---------------------------------------------------------------------------


class _Shell:
    def __init__(self):
        self.cells = []

    def set_next_input(self, text, replace=True):
        self.cells.append((text, replace))


@pytest.mark.parametrize(
    "spec_res, key, placed",
    [
        ("result = plot_umap(adata_t)", "plot_code", "result = plot_umap(adata_t)"),
        ({"plot_code": "code()"}, "plot_code", "code()"),
        ({"plot_code": "code()"}, "other", None),
        ({"plot_code": None}, "plot_code", None),
        (None, "plot_code", None),
        (3, "plot_code", None),
        (["code()"], "plot_code", None),
        ("", "plot_code", ""),
    ],
)
def test_code_goes_into_the_next_cell(spec_res, key, placed, monkeypatch, capsys):
    import IPython

    shell = _Shell()
    monkeypatch.setattr(IPython, "get_ipython", lambda: shell)
    assert results.show_code_snippet(spec_res, key=key) is None
    if placed is None:
        assert shell.cells == []
        assert capsys.readouterr().out == "❌ ERROR: Code snippet not available.\n"
    else:
        assert shell.cells == [(placed, False)]
        assert capsys.readouterr().out == ""


def test_code_is_printed_outside_an_interactive_shell(monkeypatch, capsys):
    import IPython

    monkeypatch.setattr(IPython, "get_ipython", lambda: None)
    results.show_code_snippet("result = plot_umap(adata_t)")
    assert capsys.readouterr().out == "result = plot_umap(adata_t)\n"


# ---------------------------------------------------------------------------
# base64 detection and display
# ---------------------------------------------------------------------------

PNG_WRAPPED = "\n".join(textwrap.wrap(_png(60, 40), 76))
JPEG = _b64(b"\xff\xd8\xff\xe0" + b"\x00" * 20)
GIF = _b64(b"GIF89a" + b"\x00" * 20)
HTML_PAGE = _b64(b"<html><body><div>sankey</div></body></html>")


@pytest.mark.parametrize(
    "payload, kind",
    [
        (PNG_WRAPPED, "png"),
        (JPEG, "jpeg"),
        (GIF, "gif"),
        (_b64(b"RIFF\x00\x00\x00\x00WEBPVP8 " + b"\x00" * 10), "webp"),
        (_b64(b"RIFF" + b"\x00" * 14 + b"WEBP"), "unknown"),
        (_b64(b"RIFF" + b"\x00" * 14 + b"WEBP<div>"), "html"),
        (_b64(b"<!DOCTYPE HTML><HTML></HTML>"), "html"),
        (_b64(b"<div class='x'>fragment</div>"), "html"),
        (_b64(b"  <script>1</script>"), "html"),
        (_b64(b" " * 201 + b"<html>"), "unknown"),
        (HTML_PAGE, "html"),
        ("data:image/png;base64," + PNG, "unknown"),
        ("just some plain words", "unknown"),
        ("", "unknown"),
        ("été", "unknown"),
    ],
)
def test_base64_kind_detection(payload, kind):
    assert results._detect_base64_type(payload) == kind


@pytest.mark.parametrize("bad", [None, b"iVBOR", 5])
def test_base64_kind_detection_takes_text_only(bad):
    with pytest.raises(TypeError):
        results._detect_base64_type(bad)


def _image_markup(kind, payload):
    return (
        '\n                <div style="width:100%; overflow:auto;">\n'
        f'                  <img src="data:image/{kind};base64,{payload}"\n'
        '                       style="max-width:100%; height:auto; display:block;">\n'
        "                </div>\n                "
    )


def _iframe_markup(payload, width, height):
    return (
        f'\n            <iframe src="data:text/html;base64,{payload}" width="{width}" height="{height}"\n'
        '                    frameborder="0"></iframe>\n            '
    )


def test_auto_display_markup(notebook, capsys):
    results.display_base64_auto([PNG_WRAPPED, 3, HTML_PAGE, JPEG])
    shown = [obj.data for _, obj in notebook]
    assert shown == [
        _image_markup("png", PNG_WRAPPED.replace("\n", "")),
        _iframe_markup(HTML_PAGE, 900, 500),
        _image_markup("jpeg", JPEG),
    ]
    notebook.clear()
    results.display_base64_auto({"b": HTML_PAGE, "a": "plain words"}, iframe_size=(800, 600))
    assert [obj.data for _, obj in notebook] == [_iframe_markup(HTML_PAGE, 800, 600)]
    assert capsys.readouterr().out == "⚠️ Unknown base64 type — cannot display\n"
    notebook.clear()
    results.display_base64_auto((PNG, HTML_PAGE))
    results.display_base64_auto(None)
    assert notebook == [] and capsys.readouterr().out == ""


def test_auto_display_without_html_images_and_with_a_bad_frame_size(notebook):
    from IPython.display import Image

    results.display_base64_auto(GIF, use_html_img=False)
    ((_, obj),) = notebook
    assert isinstance(obj, Image) and obj.data == base64.b64decode(GIF)
    notebook.clear()
    with pytest.raises(ValueError):
        results.display_base64_auto([PNG, HTML_PAGE], iframe_size=(1, 2, 3))
    assert len(notebook) == 1  # the image before the page was shown


# ---------------------------------------------------------------------------
# result figure
# ---------------------------------------------------------------------------


@pytest.fixture
def grid(monkeypatch):
    calls = SimpleNamespace(ncols=[], merge=[], shown=[], merged=None)

    def auto(images, verbose=True):
        calls.ncols.append((images, verbose))
        return 2

    def merge(images, ncols=None, pad=None, verbose=None):
        calls.merge.append((images, ncols, pad, verbose))
        return calls.merged

    monkeypatch.setattr(results, "auto_ncols_from_imgs", auto)
    monkeypatch.setattr(results, "merge_base64_pngs_grid_nostretch", merge)
    monkeypatch.setattr(results, "display_img_base64", calls.shown.append)
    return calls


def test_figure_page_wins_over_images(notebook, grid):
    bot = Assistant()
    bot.display_plot_img_base64({"html_base64": HTML_PAGE, "img_base64": [PNG]})
    assert [obj.data for _, obj in notebook] == [_iframe_markup(HTML_PAGE, 800, 600)]
    assert grid.ncols == grid.merge == []
    notebook.clear()
    bot.display_plot_img_base64({"html_base64": HTML_PAGE, "WH": (1000, 700)})
    assert [obj.data for _, obj in notebook] == [_iframe_markup(HTML_PAGE, 1000, 700)]


def test_figure_images_are_merged_into_one(notebook, grid, capsys):
    bot = Assistant()
    grid.merged = "MERGED"
    images = [PNG, PNG]
    bot.display_plot_img_base64({"html_base64": "", "img_base64": images})
    assert grid.ncols == [(images, True)] and grid.merge == [(images, 2, 10, True)]
    assert grid.shown == ["MERGED"]
    grid.merged = None
    bot.display_plot_img_base64({"img_base64": PNG})
    assert capsys.readouterr().out == "⚠️ WARNING: Image not found or none.\n"


@pytest.mark.parametrize("plot_result", [{}, {"img_base64": []}, {"img_base64": None}])
def test_figure_without_images_warns(plot_result, grid, capsys):
    Assistant().display_plot_img_base64(plot_result)
    assert capsys.readouterr().out == "⚠️ WARNING: No img_base64 found.\n"
    assert grid.ncols == []


def test_figure_failures_are_reported_not_raised(notebook, capsys):
    bot = Assistant()
    assert bot.display_plot_img_base64(None) is None
    captured = capsys.readouterr()
    assert captured.out.startswith("❌ ERROR: AttributeError : ")
    assert "Traceback" in captured.err
    bot.display_plot_img_base64({"html_base64": _b64(b"nothing to see")})
    assert capsys.readouterr().out == "⚠️ Unknown base64 type — cannot display\n"
    bot.display_plot_img_base64({"html_base64": HTML_PAGE, "WH": None})
    assert capsys.readouterr().out.startswith("❌ ERROR: TypeError : ")


# ---------------------------------------------------------------------------
# result tables
# ---------------------------------------------------------------------------


@pytest.fixture
def workbook(monkeypatch):
    made = SimpleNamespace(books=[], links=[])

    def save_to_excel_buffer(tables, pv_cutoff=None):
        made.books.append((dict(tables), pv_cutoff))
        return "BOOK"

    def creat_download_link(buffer, file_name, doc_name="document"):
        made.links.append((buffer, file_name, doc_name))
        return "<a>link</a>"

    monkeypatch.setattr(results, "save_to_excel_buffer", save_to_excel_buffer)
    monkeypatch.setattr(results, "creat_download_link", creat_download_link)
    return made


T1 = pd.DataFrame({"gene": ["CD3E"], "pval": [0.01]})
T2 = pd.DataFrame({"gene": ["MS4A1"], "pval": [0.02]})


@pytest.mark.parametrize(
    "plot_result, table_name, lines, shown, entries, file_name",
    [
        ({"table_summaries": T1}, "table", [], [T1], ["table"], "table.xlsx"),
        ({"table_summaries": T1}, "markers", [], [T1], ["markers"], "markers.xlsx"),
        (
            {"data": "marker", "table_summaries": {"A": T1, "B": T2}},
            "table",
            ["=== Selected markers for A ===", "=== Selected markers for B ==="],
            [T1, T2],
            ["A", "B"],
            "table.xlsx",
        ),
        (
            {"data": "marker", "table_summaries": {"A": {"x": T1, "y": T2}}},
            "table",
            ["=== Selected markers for A ===", "x", "y"],
            [T1, T2],
            ["A-x", "A-y"],
            "table.xlsx",
        ),
        (
            {"data": "marker", "table_summaries": {"A": ["not", "a", "table"]}},
            "table",
            ["=== Selected markers for A ==="],
            [],
            None,
            None,
        ),
        ({"table_summaries": {}}, "table", [], [], None, None),
        ({"data": "marker"}, "table", [], [], None, None),
    ],
)
def test_tables_are_shown_and_offered_as_one_workbook(
    plot_result, table_name, lines, shown, entries, file_name, notebook, workbook, capsys
):
    Assistant().display_table_summaries(plot_result, table_name=table_name)
    assert capsys.readouterr().out.splitlines() == lines
    frames = [obj for kind, obj in notebook if isinstance(obj, pd.DataFrame)]
    assert len(frames) == len(shown) and all(a is b for a, b in zip(frames, shown, strict=False))
    if entries is None:
        assert workbook.books == [] and workbook.links == []
        return
    ((book, cutoff),) = workbook.books
    assert list(book) == entries and cutoff == 0.1
    assert workbook.links == [("BOOK", file_name, "table")]
    assert notebook[-1][1].data == "<a>link</a>"


def test_table_failures_are_reported_not_raised(notebook, workbook, capsys):
    bot = Assistant()
    bot.display_table_summaries({"table_summaries": {"A": T1}})
    captured = capsys.readouterr()
    assert captured.out.startswith("❌ ERROR: KeyError : ") and "Traceback" in captured.err
    assert notebook == [] and workbook.links == []
    bot.display_table_summaries(None)
    assert capsys.readouterr().out.startswith("❌ ERROR: AttributeError : ")
    with pytest.raises(TypeError, match="table_name"):
        bot.display_table_summaries({"table_summaries": T1}, table_name=None)


# ------------------------------------------------------------------ the returned record


def _answer_record():
    from lumora.lumora_main import TransactionRecord

    big_png = _png(1200, 900) + "A" * 200_000  # far larger than any summary may be
    return TransactionRecord(
        {
            "query": "Violin of <img src=x onerror=alert(1)> CD8A",
            "plot_func": "plot_violin_for_gene_expression_with_signif_difference",
            "plot_params": {"target_genes": ["CD8A"]},
            "plot_result": {
                "img_base64": big_png,
                "table_summaries": {"stats": pd.DataFrame({"p": [0.01]})},
                "data": None,
            },
            "plot_code": "result = plot_violin(...)",
            "explanation": "CD8A is <b>higher</b> in tumour.",
        }
    )


def test_the_returned_record_is_shown_as_a_short_summary():
    from IPython.core.formatters import DisplayFormatter

    record = _answer_record()
    shown, _ = DisplayFormatter().format(record)
    assert set(shown) == {"text/plain", "text/html"}
    text, page = shown["text/plain"], shown["text/html"]
    title, query, holds, keys = text.splitlines()
    assert title == "lumora answer: plot_violin_for_gene_expression_with_signif_difference"
    assert query == "  query: 'Violin of <img src=x onerror=alert(1)> CD8A'"
    assert re.fullmatch(
        r"  holds: 1 figure \(1\d\d KB\), 1 table, an explanation \(32 characters\), code, arguments", holds
    )
    assert keys == "  keys: query, plot_func, plot_params, plot_result, plot_code, explanation"
    assert all(len(out) < 1000 for out in (text, page))
    # The query is the user's text: escaped in the page, never live markup.
    assert "<img" not in page and "&lt;img src=x onerror=alert(1)&gt;" in page

    saved, _ = DisplayFormatter().format(type(record)({"query": "Save it"}))
    assert saved["text/plain"].splitlines()[:3] == [
        "lumora answer",
        "  query: 'Save it'",
        "  holds: nothing besides the query",
    ]


def test_the_returned_record_stays_a_plain_map():
    import copy
    import pickle

    record = _answer_record()
    plain = dict(record)
    assert isinstance(record, dict) and record == plain
    for again in (copy.deepcopy(record), pickle.loads(pickle.dumps(record))):
        assert type(again) is type(record) and again.keys() == plain.keys()
        assert again["plot_result"]["img_base64"] == plain["plot_result"]["img_base64"]
        assert again["plot_result"]["table_summaries"]["stats"].equals(plain["plot_result"]["table_summaries"]["stats"])
