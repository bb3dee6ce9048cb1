"""Notebook rendering and documents, the history buffer, structure trees and the surface gene list."""

import ast
import base64
import dataclasses
import importlib.resources
import io
import re
import sys
import types
import zipfile
from html.parser import HTMLParser
from xml.etree import ElementTree

import docx
import numpy as np
import pandas as pd
import pytest
from PIL import Image as PILImage

from lumora import lumora_hist, lumora_supp, supp


def _png(width, height, color=(200, 30, 30)):
    buf = io.BytesIO()
    PILImage.new("RGB", (width, height), color).save(buf, format="PNG")
    return base64.b64encode(buf.getvalue()).decode("ascii")


def _png_size(b64):
    return PILImage.open(io.BytesIO(base64.b64decode(b64))).size


@pytest.fixture
def shown(monkeypatch):
    """What the support layer hands to the notebook display, in order."""
    out = []
    monkeypatch.setattr(lumora_supp._output, "display", out.append)
    return out


# ---------------------------------------------------------------------------
# history buffer
# ---------------------------------------------------------------------------


def test_history_keeps_bound_newest_first_and_the_records_themselves(capsys):
    hist = lumora_hist.transaction_history(max_buf_len=3)
    records = [{"query": f"q{i}"} for i in range(5)]
    for rec in records:
        hist.add(rec, False)
    assert len(hist) == 3
    assert [r["query"] for r in hist.buf] == ["q4", "q3", "q2"]
    assert hist.buf[0] is records[4]
    assert capsys.readouterr().out == ""  # quiet without the flag

    hist.pop(2, True)
    new = {"query": "new"}
    hist.add(new, True)
    assert [r["query"] for r in hist.buf] == ["new", "q4", "q3"]
    assert "new" in capsys.readouterr().out


# ---------------------------------------------------------------------------
# Word documents
# ---------------------------------------------------------------------------

P1, P2 = _png(40, 30), _png(20, 50, (30, 30, 200))


@pytest.mark.parametrize(
    "image, n_pictures",
    [
        (None, 0),
        (P1, 1),
        ([P1, 5, P2], 2),
        ({"umap": P1, "violin": P2}, 2),
        (np.array([P1, P2], dtype=object), 2),  # what an .h5ad round trip gives back
        ("data:image/png;base64," + P1, 1),
    ],
)
def test_word_document_holds_title_text_and_images(image, n_pictures):
    buf = lumora_supp.create_doc_with_style("# Result\n\n**CD8** cells rise.\n- one\n- two", image, "Show UMAP")
    assert isinstance(buf, io.BytesIO) and buf.tell() == 0
    doc = docx.Document(buf)
    texts = [p.text for p in doc.paragraphs]
    assert texts[0] == "Show UMAP"
    assert "CD8 cells rise." in texts and "one" in texts and "two" in texts
    assert len(doc.inline_shapes) == n_pictures


def test_word_document_turns_markdown_tables_into_tables():
    text = "| gene | log2FC |\n|---|---:|\n| **CD8A** | 2.1 |\n\nAfter.\n```\n| kept as code |\n```"
    doc = docx.Document(lumora_supp.create_doc_with_style(text, None, "T 세포"))
    (table,) = doc.tables
    assert [[c.text for c in row.cells] for row in table.rows] == [["gene", "log2FC"], ["CD8A", "2.1"]]
    assert [p.text for p in doc.paragraphs] == ["T 세포", "After.", "| kept as code |"]


def test_word_document_styles_each_block_without_a_lookup_per_line(monkeypatch):
    from docx.oxml.document import CT_Body
    from docx.oxml.styles import CT_Styles

    # looking a style up by name, and finding the end of the body to add a block before it
    calls = []
    for cls, name in (
        (CT_Styles, "get_by_name"),
        (CT_Styles, "default_for"),
        (CT_Body, "_insert_p"),
        (CT_Body, "_insert_tbl"),
    ):
        monkeypatch.setattr(
            cls, name, lambda self, *a, _f=getattr(cls, name), _n=name: calls.append(_n) or _f(self, *a)
        )
    block = "## Head\n- one\n  - nested\n1. first\nplain `code`\n| a | b |\n|---|---|\n| 1 | 2 |\n```\ncode\n```\n"
    counts = []
    for repeats in (2, 40):
        calls.clear()
        buf = lumora_supp.create_doc_with_style(block * repeats, None, "T")
        counts.append(len(calls))
    assert counts[0] == counts[1]
    doc = docx.Document(buf)
    assert [(p.style.name, p.text) for p in doc.paragraphs[:7]] == [
        ("Title", "T"),
        ("Heading 2", "Head"),
        ("List Bullet", "one"),
        ("List Bullet 2", "nested"),
        ("List Number", "first"),
        ("Normal", "plain code"),
        ("Normal", "code"),
    ]
    assert len(doc.tables) == 40 and doc.tables[-1].style.name == "Table Grid"
    assert [[c.text for c in row.cells] for row in doc.tables[-1].rows] == [["a", "b"], ["1", "2"]]


def test_word_document_without_text_and_with_a_page_that_is_not_an_image():
    html_payload = base64.b64encode(b"<html><body>sankey</body></html>").decode()
    doc = docx.Document(lumora_supp.create_doc_with_style(None, html_payload, "Section 1"))
    assert [p.text for p in doc.paragraphs][0] == "Section 1"
    assert len(doc.inline_shapes) == 0
    assert any("not available" in p.text for p in doc.paragraphs)


def test_merged_report_keeps_sections_in_order_on_new_pages():
    sections = [
        lumora_supp.create_doc_with_style(f"text {i}", P1 if i != 2 else None, f"Section {i}") for i in (1, 2, 3)
    ]
    merged = docx.Document(lumora_supp.merge_docx_buffers_docxcompose(sections, add_page_break=True))
    titles = [p.text for p in merged.paragraphs if p.text.startswith("Section ")]
    assert titles == ["Section 1", "Section 2", "Section 3"]
    assert len(merged.inline_shapes) == 2
    body = merged.element.body.xml
    assert body.count('w:type="page"') == 2
    # inputs are read, not consumed: they can be merged again
    again = docx.Document(lumora_supp.merge_docx_buffers_docxcompose(sections, add_page_break=False))
    assert 'w:type="page"' not in again.element.body.xml
    with pytest.raises(ValueError):
        lumora_supp.merge_docx_buffers_docxcompose([])


# ---------------------------------------------------------------------------
# Excel workbooks
# ---------------------------------------------------------------------------

_NS = {"m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main"}


def _workbook(buf):
    z = zipfile.ZipFile(buf)
    names = [s.get("name") for s in ElementTree.fromstring(z.read("xl/workbook.xml")).iter(f"{{{_NS['m']}}}sheet")]
    strings = [t.text for t in ElementTree.fromstring(z.read("xl/sharedStrings.xml")).iter(f"{{{_NS['m']}}}t")]
    sheets = [z.read(f"xl/worksheets/sheet{i + 1}.xml").decode() for i in range(len(names))]
    return names, strings, sheets


def test_workbook_sheet_names_are_valid_and_unique_and_text_is_never_a_formula():
    tables = {
        "T/NK: markers?": pd.DataFrame({"gene": ['=HYPERLINK("http://x")', "CD8A"], "pval": [0.01, 0.5]}),
        "t_nk_ markers_": pd.Series([1.0, 2.0], name="score"),
        "x" * 40: pd.DataFrame({"a": [1]}),
        "history": pd.DataFrame({"a": [2]}),
        "y" * 30 + "'s genes": pd.DataFrame({"a": [3]}),  # cut to 31, it would end in an apostrophe
    }
    buf = lumora_supp.save_to_excel_buffer(tables, pv_cutoff=0.1)
    read_back = pd.read_excel(buf, sheet_name=None, index_col=0)
    assert list(read_back)[0] == "T_NK_ markers_"
    assert read_back["T_NK_ markers_"]["gene"].tolist() == ['=HYPERLINK("http://x")', "CD8A"]
    buf.seek(0)
    names, strings, sheets = _workbook(buf)
    assert len(names) == 5 and len({n.lower() for n in names}) == 5
    for name in names:
        assert 0 < len(name) <= 31 and not re.search(r"[\[\]:*?/\\]", name)
        assert not name.startswith("'") and not name.endswith("'")
    assert names[0] == "T_NK_ markers_"
    assert '=HYPERLINK("http://x")' in strings
    assert "<f>" not in sheets[0]
    assert "lessThan" in sheets[0]  # p-values below the cut-off are highlighted


# ---------------------------------------------------------------------------
# download links and warnings
# ---------------------------------------------------------------------------


def test_download_link_escapes_the_file_name_and_carries_the_bytes():
    hostile = '"><script>alert(1)</script>.docx'
    link = lumora_supp.creat_download_link(io.BytesIO(b"payload"), hostile)
    assert "<script>" not in link
    assert 'download="&quot;&gt;&lt;script&gt;alert(1)&lt;_script&gt;.docx"' in link
    m = re.search(r'href="data:([^;]+);base64,([^"]+)"', link)
    assert m.group(1).endswith("wordprocessingml.document")
    assert base64.b64decode(m.group(2)) == b"payload"
    link = lumora_supp.creat_download_link(io.BytesIO(b"x"), "table.xlsx", doc_name="<b>table</b>")
    assert "spreadsheetml" in link and "<b>" not in link


@pytest.mark.parametrize(
    "name, doc_name, offered",
    [("", "document", "document"), (".docx", "document", "document.docx"), ("  .xlsx", "table", "table.xlsx")],
)
def test_a_download_without_a_name_is_offered_under_its_kind(name, doc_name, offered):
    link = lumora_supp.creat_download_link(io.BytesIO(b"x"), name, doc_name=doc_name)
    assert f'download="{offered}"' in link


# What the notebook shows of model text is HTML made in Python; the notebook runs whatever HTML a
# kernel sends, so the page may hold only these tags, these attributes, and links to the web or mail.
_PAGE_TAGS = {
    "p",
    "code",
    "pre",
    "em",
    "strong",
    "s",
    "a",
    "h1",
    "h2",
    "h3",
    "h4",
    "h5",
    "h6",
    "ul",
    "ol",
    "li",
    "blockquote",
    "hr",
    "br",
    "table",
    "thead",
    "tbody",
    "tr",
    "th",
    "td",
}
_PAGE_ATTRIBUTES = {("a", "href"), ("a", "title"), ("ol", "start"), ("th", "style"), ("td", "style")}


def _live_elements(page: str) -> list:
    """Everything in ``page`` that could run, load or lead anywhere but the web or mail."""
    found = []

    class Page(HTMLParser):
        def handle_starttag(self, tag, attrs):
            if tag not in _PAGE_TAGS:
                found.append(f"<{tag}>")
            for name, value in attrs:
                if (tag, name) not in _PAGE_ATTRIBUTES:
                    found.append(f"{tag}[{name}]")
                elif name == "href" and not re.match(r"(?:https?|mailto):", value or ""):
                    found.append(f"href={value}")
                elif name == "style" and not re.fullmatch(r"text-align:(?:left|right|center)", value or ""):
                    found.append(f"style={value}")

        handle_startendtag = handle_starttag

        def handle_comment(self, data):
            found.append("<!--")

        def handle_decl(self, decl):
            found.append("<!")

        def handle_pi(self, data):
            found.append("<?")

    Page(convert_charrefs=True).feed(page)
    return found


def _model_pages(shown, text) -> list:
    """The pages of ``text`` as the explanation, the dataset overview and a suggested question with its title."""
    shown.clear()
    lumora_supp.render_velta_explanation(text)
    lumora_supp.render_velta_info(text, lang="en")
    lumora_supp.render_gemini_questions([text, "What next?"], title=text)
    return [o.data for o in shown]


_HOSTILE_TEXTS = [
    # Read one way by CommonMark and another by the notebook (math cut out first, then GFM).
    "Cost is $5 and `code\n$ <img src=x onerror=alert(1)> `",
    "Here is the plot.\n~~~ <img src=x onerror=alert(2)>",
    "> ``x\n<img src=x onerror=alert(3)>\n> ``",
    "Total $3 vs `$ <a href=javascript:alert(4)>x</a>\n` y",
    "$$ `x $$ <img src=x onerror=alert(5)> ` $$",
    "\\( `a \\) <svg onload=alert(6)> ` \\)",
    "| `a | <img src=x onerror=alert(7)> | b` |\n| - | - | - |",
    "Here is the answer.\n``` `x` ```\n<img src=x onerror=alert(8)>",
    "```\ncode\n```python\nmore\n```\n<img src=y onerror=alert(9)>",
    "- ```\n<img src=x onerror=alert(10)>\n```",
    "<!--\n```\n-->\n\n```\n<img src=x onerror=alert(11)>\n```\n<img src=x onerror=alert(12)>",
    "<scr\x00ipt>alert(13)</script>\x000\x00",
    "<a title='`'>`<img src=x onerror=alert(14)>`",
    "~~<img src=x onerror=alert(15)>~~ **<b>bold</b>**",
    # Links and images that lead off the web, or would load without a click.
    "[x](javascript:alert(1)) [x](JavaScript:alert(1)) [x]( data:text/html,hi) [x](<javascript:alert(1)>)",
    "[x](notes.ipynb) [nested [x]](vbscript:y) <javascript:alert(1)> [x](java\nscript:alert(1))",
    "[id]: javascript:alert(1)\n\n[x][id]",
    "> [id]: javascript:alert(18)\n\n[x][id]",
    "![](https://t.example/pixel.png) ![p](javascript:alert(1)) ![x](data:image/png;base64,AAAA)",
    '[x](https://a.example/" onmouseover="alert(1)) [y](https://a.example/ "t\\" onclick=alert(1)")',
]


@pytest.mark.parametrize("text", _HOSTILE_TEXTS)
def test_model_text_renders_nothing_live_however_it_is_written(shown, text):
    for page in _model_pages(shown, text):
        assert _live_elements(page) == [], page


_FRAGMENTS = [
    "`",
    "``",
    "```",
    "~~~",
    "$",
    "$$",
    "\\(",
    "\\)",
    "\\",
    "|",
    "| - |",
    "> ",
    "- ",
    "1. ",
    "    ",
    "\n",
    "\n\n",
    "*",
    "_",
    "~~",
    "[",
    "]",
    "(",
    ")",
    "[x]",
    "(javascript:alert(1))",
    "<",
    ">",
    "<img src=x onerror=alert(1)>",
    "<a href=javascript:alert(2)>",
    "</a>",
    "<!--",
    "-->",
    "<https://x.org>",
    "<javascript:alert(3)>",
    "![i](https://x.org/p.png)",
    "[r]: javascript:alert(4)",
    "&lt;",
    "&#60;",
    "&#x3C;script>",
    '"',
    "'",
    " onerror=",
    "text",
    " ",
    "\x00",
    "\ud83d",
    "\t",
]


def test_random_texts_of_markdown_and_html_pieces_render_nothing_live(shown):
    rng = np.random.default_rng(7)
    for _ in range(1500):
        text = "".join(rng.choice(_FRAGMENTS, size=rng.integers(1, 24)))
        for page in _model_pages(shown, text):
            assert _live_elements(page) == [], (text, page)


def test_code_tables_emphasis_links_and_math_stay_readable(shown):
    (page,) = _model_pages(
        shown,
        (
            "## Result\n\n"
            "Use `a<b` and ``x ` <y>``, **strong**, *emphasis* and ~~gone~~.\n\n"
            "```python\nif a < b & c:\n```\n\n"
            "~~~\n<div>\n~~~\n\n"
            "    indented <i>\n\n"
            "> ```\n> <q>\n> ```\n\n"
            "| gene | test |\n| :--- | ---: |\n| `CD3<E>` | a < b |\n| `x \\| y` | **2** |\n\n"
            "3. third\n4. fourth\n\n"
            'Outside <b>code</b> & [web](https://x.org "a title") <mailto:a@b.org> ![UMAP](https://x.org/u.png) '
            "![](https://x.org/v.png).\n\n"
            "Fold change $\\log_2 a*b*c$, inline \\(x_1 * y_1\\), display $$\\sum_i x_i * w_i$$ and \\[a_{1} \\\\ b\\]."
        ),
    )[:1]
    assert _live_elements(page) == []
    for piece in (
        "<h2>Result</h2>",
        "<code>a&lt;b</code>",
        "<code>x ` &lt;y&gt;</code>",
        "<strong>strong</strong>",
        "<em>emphasis</em>",
        "<s>gone</s>",
        "<pre><code>if a &lt; b &amp; c:\n</code></pre>",
        "<pre><code>&lt;div&gt;\n</code></pre>",
        "<pre><code>indented &lt;i&gt;\n</code></pre>",
        "<blockquote>\n<pre><code>&lt;q&gt;\n</code></pre>\n</blockquote>",
        '<th style="text-align:left">gene</th>',
        '<td style="text-align:left"><code>CD3&lt;E&gt;</code></td>',
        '<td style="text-align:right">a &lt; b</td>',
        "<code>x | y</code>",
        '<ol start="3">',
        "Outside &lt;b&gt;code&lt;/b&gt; &amp; ",
        '<a href="https://x.org" title="a title">web</a>',
        '<a href="mailto:a@b.org">mailto:a@b.org</a>',
        # images wait for a click
        '<a href="https://x.org/u.png">UMAP</a>',
        '<a href="https://x.org/v.png">image</a>',
        # math reaches the notebook's typesetter as written
        "$\\log_2 a*b*c$",
        "\\(x_1 * y_1\\)",
        "$$\\sum_i x_i * w_i$$",
        "\\[a_{1} \\\\ b\\]",
    ):
        assert piece in page, piece
    assert "&amp;lt;" not in page


def test_model_text_is_sent_as_html_with_the_text_itself_for_plain_displays(shown):
    from IPython.core.formatters import DisplayFormatter

    lumora_supp.render_velta_explanation("**Hi** <b> \ud83d")
    data, _ = DisplayFormatter().format(shown[0])
    # Never as Markdown: the notebook would parse it again by its own rules.
    assert set(data) == {"text/html", "text/plain"}
    assert data["text/html"] == "<p><strong>Hi</strong> &lt;b&gt; \ufffd</p>\n"
    assert data["text/plain"] == "**Hi** <b> \ufffd"


def test_overview_and_questions_carry_their_heading(shown):
    lumora_supp.render_velta_info("<script>x</script>", lang="ko")
    lumora_supp.render_gemini_questions(["  What   next? ", None, ""], title="Try")
    lumora_supp.show_user_warning_big("<b>No such entry</b>", use_html=True)
    info, questions, warn = (o.data for o in shown)
    assert info == "<p>ℹ️ <strong>데이터셋 개요</strong></p>\n<p>&lt;script&gt;x&lt;/script&gt;</p>\n"
    assert questions == "<p><strong>Try</strong></p>\n<ul>\n<li>What next?</li>\n</ul>\n"
    assert "&lt;b&gt;No such entry" in warn


def test_parameters_table_flattens_nested_records(shown):
    @dataclasses.dataclass
    class PlotCfg:
        vmax: str = "p99"

    lumora_supp.display_analysis_parameters(
        "plot_umap", {"targets": {"obs_col": "celltype_major"}, "plot_cfg": PlotCfg(), "title": "<i>"}
    )
    page = shown[0].data
    assert "targets.obs_col" in page and "plot_cfg.vmax" in page and "&#x27;p99&#x27;" not in page
    assert "&lt;i&gt;" in page


# ---------------------------------------------------------------------------
# image grids and automatic display
# ---------------------------------------------------------------------------


def test_grid_merge_lays_images_out_without_stretching():
    merged = lumora_supp.merge_base64_pngs_grid_nostretch([P1, P2, P1], ncols=2, pad=10)
    # columns 40 and 20 wide, rows 50 and 30 tall, padding around and between
    assert _png_size(merged) == (10 + 40 + 10 + 20 + 10, 10 + 50 + 10 + 30 + 10)
    assert lumora_supp.merge_base64_pngs_grid_nostretch({"a": P1}, ncols=1) == P1
    assert not lumora_supp.merge_base64_pngs_grid_nostretch([], ncols=1, verbose=False)
    assert not lumora_supp.merge_base64_pngs_grid_nostretch(["not an image"], ncols=1, verbose=False)
    assert lumora_supp.auto_ncols_from_imgs([P1] * 4) == 2
    assert lumora_supp.auto_ncols_from_imgs(P1) == 1


def test_flow_merge_wraps_rows_and_never_clips():
    merged = lumora_supp.merge_base64_pngs_flow_nostretch_no_clip([_png(300, 10), _png(300, 20)], max_width=400, pad=0)
    assert _png_size(merged) == (300, 30)
    wide = lumora_supp.merge_base64_pngs_flow_nostretch_no_clip([_png(500, 10)], max_width=100, pad=5)
    assert _png_size(wide) == (510, 20)


def test_auto_display_puts_pages_in_a_sandboxed_frame_and_images_inline(shown):
    page = b'<html><body><div title="a&b">Sankey</div></body></html>'
    lumora_supp.display_base64_auto([base64.b64encode(page).decode(), P1], iframe_size=(812.0, 600.4))
    frame, image = shown
    assert 'sandbox="allow-scripts"' in frame.data
    assert 'width="812" height="600"' in frame.data
    assert 'srcdoc="&lt;html&gt;&lt;body&gt;&lt;div title=&quot;a&amp;b&quot;&gt;' in frame.data
    assert image.data == base64.b64decode(P1)


# ---------------------------------------------------------------------------
# reproducible call text
# ---------------------------------------------------------------------------


@dataclasses.dataclass
class _EmbedCfg:
    n_pcs: int = 15
    note: str = "x'); import os; ('"
    genes: tuple = ("CD3E",)


def test_reproducible_code_keeps_hostile_values_as_data(monkeypatch):
    hostile = "x'); import os; ('"
    kwargs = {
        "targets": {"obs_col": "celltype_minor", "value": hostile},
        "target_genes": ["CD8A", '"""; import sys; """', "\n#"],
        "embed_cfg": _EmbedCfg(),
        "vmax": np.float32(2.5),
        "n": np.int64(3),
        "cutoffs": (0.1, float("inf")),
        "label": np.str_("NK/T"),  # numpy text scalars, as labels read from a dataset are
        "items": [np.str_("sample"), np.bytes_(b"raw")],
        "show": True,
    }
    code = lumora_supp.build_repro_code_snippet_clean(
        "plot_umap",
        kwargs,
        adata_var_name="adata_t",
        result_var_name="result",
        assume_imported=True,
        lumora_pkg_name="fakepkg",
        data_class_names=["_EmbedCfg"],
    )
    tree = ast.parse(code)
    assert not any(isinstance(node, ast.Import) for node in ast.walk(tree))
    assert [n.module for n in ast.walk(tree) if isinstance(n, ast.ImportFrom)] == ["fakepkg.toolhub"]

    calls = []

    def plot_umap(adata_t, **kw):
        calls.append((adata_t, kw))
        return "done"

    fake = types.ModuleType("fakepkg.toolhub")
    fake.plot_umap, fake._EmbedCfg = plot_umap, _EmbedCfg
    monkeypatch.setitem(sys.modules, "fakepkg", types.ModuleType("fakepkg"))
    monkeypatch.setitem(sys.modules, "fakepkg.toolhub", fake)
    namespace = {"adata_t": "ADATA"}
    exec(compile(tree, "<snippet>", "exec"), namespace)
    assert namespace["result"] == "done"
    ((adata, got),) = calls
    assert adata == "ADATA"
    assert got["targets"]["value"] == hostile
    assert got["target_genes"] == kwargs["target_genes"]
    assert got["embed_cfg"] == _EmbedCfg()
    assert got["vmax"] == 2.5 and got["n"] == 3 and got["cutoffs"] == (0.1, float("inf"))
    assert got["label"] == "NK/T" and got["items"] == ["sample", b"raw"]
    assert "os" not in namespace and "sys" not in namespace


def test_reproducible_code_refuses_names_that_would_become_code():
    with pytest.raises(ValueError):
        lumora_supp.build_repro_code_snippet_clean("plot_umap(); import os #", {}, adata_var_name="adata_t")
    with pytest.raises(ValueError):
        lumora_supp.build_repro_code_snippet_clean("plot_umap", {}, adata_var_name="a; b")
    # a keyword that is not an identifier is passed by a literal map
    code = lumora_supp.build_repro_code_snippet_clean("plot_umap", {"bad key": 1}, adata_var_name="adata_t")
    assert "**{'bad key': 1}" in code


# ---------------------------------------------------------------------------
# structure tree, abbreviations, surface genes
# ---------------------------------------------------------------------------


def test_structure_tree_of_a_dataset_and_of_a_nested_map():
    import anndata

    ad = anndata.AnnData(
        np.zeros((5, 3), dtype=np.float32),
        obs=pd.DataFrame({"sample": list("aabbc")}, index=[f"c{i}" for i in range(5)]),
    )
    ad.obsm["X_umap"] = np.zeros((5, 2))
    ad.uns["DEG"] = {"T cell": {"A_vs_B": pd.DataFrame({"pval": [0.1]})}}
    ad.uns["genes"] = [f"G{i}" for i in range(200)]
    text = supp.show_tree(ad)
    assert isinstance(text, str)
    assert text.splitlines()[0] == "AnnData (5 obs × 3 vars)"
    # a text column's dtype as pandas names it: object, or str from pandas 3
    for piece in (
        "X: ndarray (5 × 3, float32)",
        f"sample: {ad.obs['sample'].dtype}",
        "X_umap: ndarray (5 × 2, float64)",
        "A_vs_B: DataFrame (1 × 1) [columns: pval]",
        "list (200 items) ['G0', 'G1'",
    ):
        assert piece in text
    assert len(text.splitlines()) < 40  # long lists are shortened

    assert supp.show_tree({"a": {"genes": ["CD3E"]}}, max_depth=2).splitlines()[-1].endswith("['CD3E']")
    deep = {"a": {"b": {"c": {"d": {"e": 1}}}}}
    assert "e: int" not in supp.show_tree(deep, max_depth=3)
    assert "e: int: 1" in supp.show_tree(deep, max_depth=6)


def test_abbreviation_maps_have_their_two_forms():
    by_level = supp.get_abbreviations()
    assert set(by_level) >= {"celltype_major", "celltype_minor", "celltype_subset"}
    flat = supp.get_abbreviations_uni()
    assert type(flat) is dict
    assert all(isinstance(k, str) and isinstance(v, str) for k, v in flat.items())
    assert flat["T cell"] == "T" and flat["Fibroblast"] == "Fib" and flat["Epithelial cell"] == "Epi"
    # specific names are replaced before the generic names inside them
    keys = list(flat)
    assert keys.index("Regulatory T cell") < keys.index("T cell")
    labels = pd.Series(["T cell", "B cell", "unknown"]).replace(flat)
    assert labels.tolist() == ["T", "B", "unknown"]
    by_level["celltype_minor"].clear()
    assert supp.get_abbreviations()["celltype_minor"]  # callers get fresh maps


def test_surface_gene_list_ships_as_package_data():
    text = (importlib.resources.files("lumora") / "data" / "surfaceome_genes.txt").read_text()
    assert text.endswith("\n")
    genes = text.split("\n")[:-1]
    assert len(genes) >= 500 and all(g and g == g.strip() for g in genes)
    assert len(set(genes)) == len(genes)
    assert {"CD3E", "EPCAM", "EGFR", "PDCD1", "CD274", "ITGB1", "SLC2A1"} <= set(genes)
