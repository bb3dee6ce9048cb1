"""Word documents: Markdown text and figures written with python-docx, merged with docxcompose."""

from __future__ import annotations

import base64
import io
import re

from ._text import FENCE_RE as _FENCE_RE
from ._text import xml_text as _xml_text
from .images import _b64_bytes, _image_items, _on_white, _open_image, _png_b64

_INLINE_RE = re.compile(
    r"(\*\*(?P<b>.+?)\*\*|__(?P<b2>.+?)__|`(?P<c>[^`]+)`|\[(?P<lt>[^\]]+)\]\((?P<lu>[^)\s]+)\)"
    r"|(?<![\w*])\*(?P<i>[^*\s][^*]*?)\*(?![\w*]))"
)
_HEADING_RE = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
_BULLET_RE = re.compile(r"^(\s*)[-*+•]\s+(.*)$")
_NUMBER_RE = re.compile(r"^(\s*)\d+[.)]\s+(.*)$")
_RULE_RE = re.compile(r"^\s{0,3}([-*_])(\s*\1){2,}\s*$")


def _add_inline(paragraph, text: str) -> None:
    """Add ``text`` to ``paragraph`` with Markdown bold, italic, code and links as runs."""
    pos = 0
    for m in _INLINE_RE.finditer(text):
        if m.start() > pos:
            paragraph.add_run(text[pos : m.start()])
        if m.group("b") or m.group("b2"):
            paragraph.add_run(m.group("b") or m.group("b2")).bold = True
        elif m.group("c"):
            run = paragraph.add_run(m.group("c"))
            run.font.name = "Consolas"
        elif m.group("lt"):
            paragraph.add_run(m.group("lt"))
            paragraph.add_run(f" ({m.group('lu')})").italic = True
        elif m.group("i"):
            paragraph.add_run(m.group("i")).italic = True
        pos = m.end()
    if pos < len(text):
        paragraph.add_run(text[pos:])


class _Blocks:
    """Adds paragraphs and tables at the end of a document's body, styles resolved once.

    python-docx looks a style up by name for every styled paragraph (a walk over
    all styles of the document), and finds the section mark closing the body for
    every block it adds (a walk over all blocks so far), so a long answer took
    minutes.  Both are found once here.
    """

    def __init__(self, doc):
        from docx.enum.style import WD_STYLE_TYPE
        from docx.shared import Emu, Inches

        self._container = doc._body
        self._body = doc.element.body
        self._end = self._body.sectPr
        default = doc.styles.default(WD_STYLE_TYPE.PARAGRAPH)
        self._paragraph_styles: dict = {}
        self._table_style = None
        for style in doc.styles:
            if style.type == WD_STYLE_TYPE.PARAGRAPH:
                # the default style is the one a paragraph has without naming any
                self._paragraph_styles.setdefault(style.name, None if style == default else style.style_id)
            elif style.type == WD_STYLE_TYPE.TABLE and style.name == "Table Grid":
                self._table_style = style.style_id
        section = doc.sections[-1]
        self._width = Emu(
            (section.page_width or Inches(8.5))
            - (section.left_margin or Inches(1))
            - (section.right_margin or Inches(1))
        )

    def _add(self, element) -> None:
        if self._end is not None:
            self._end.addprevious(element)
        else:
            self._body.append(element)

    def paragraph(self, style: str | None = None):
        """A new paragraph in the named style; a style the document lacks gives a plain paragraph."""
        from docx.oxml import OxmlElement
        from docx.text.paragraph import Paragraph

        p = OxmlElement("w:p")
        self._add(p)
        style_id = self._paragraph_styles.get(style) if style else None
        if style_id is not None:
            p.style = style_id
        return Paragraph(p, self._container)

    def table(self, n_rows: int, n_cols: int) -> list:
        """A new table in the grid style where the document has it; its rows of first cell paragraphs."""
        from docx.oxml.table import CT_Tbl
        from docx.table import Table, _Cell
        from docx.text.paragraph import Paragraph

        tbl = CT_Tbl.new_tbl(n_rows, n_cols, self._width)
        self._add(tbl)
        if self._table_style is not None:
            tbl.tblStyle_val = self._table_style
        table = Table(tbl, self._container)
        # straight from the rows: the table's own cell lookup lists every cell per call
        return [[Paragraph(tc.p_lst[0], _Cell(tc, table)) for tc in tr.tc_lst] for tr in tbl.tr_lst]


_TABLE_SEP_RE = re.compile(r"^\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?$")


def _table_cells(line: str) -> list:
    line = line.strip()
    if line.startswith("|"):
        line = line[1:]
    if line.endswith("|") and not line.endswith("\\|"):
        line = line[:-1]
    return [cell.strip().replace("\\|", "|") for cell in re.split(r"(?<!\\)\|", line)]


def _add_table(blocks: _Blocks, rows: list) -> None:
    """A Markdown table as a Word table, the first row in bold."""
    rows = [_table_cells(r) for r in rows if not _TABLE_SEP_RE.match(r.strip())]
    if not rows:
        return
    ncols = max(len(r) for r in rows)
    for i, (cells, paras) in enumerate(zip(rows, blocks.table(len(rows), ncols), strict=False)):
        for j, para in enumerate(paras):
            _add_inline(para, cells[j] if j < len(cells) else "")
            if i == 0:
                for run in para.runs:
                    run.bold = True


def _add_markdown(doc, text: str) -> None:
    """Write Markdown-formatted text into ``doc``: headings, lists, tables, rules, code blocks, paragraphs."""
    from docx.shared import Pt

    blocks = _Blocks(doc)
    in_code = False
    table_rows: list = []
    for raw in _xml_text(text).splitlines() + [""]:
        line = raw.rstrip()
        if table_rows and not (line.strip().startswith("|") and not in_code):
            _add_table(blocks, table_rows)
            table_rows = []
        if _FENCE_RE.match(line):
            in_code = not in_code
            continue
        if in_code:
            run = blocks.paragraph().add_run(line)
            run.font.name = "Consolas"
            run.font.size = Pt(9)
            continue
        if line.strip().startswith("|"):
            table_rows.append(line)
            continue
        if not line.strip() or _RULE_RE.match(line):
            continue
        m = _HEADING_RE.match(line)
        if m:
            level = min(len(m.group(1)), 4)
            _add_inline(blocks.paragraph(f"Heading {level}"), m.group(2).replace("**", ""))
            continue
        m = _BULLET_RE.match(line)
        if m:
            nested = len(m.group(1).replace("\t", "    ")) >= 2
            _add_inline(blocks.paragraph("List Bullet 2" if nested else "List Bullet"), m.group(2))
            continue
        m = _NUMBER_RE.match(line)
        if m:
            _add_inline(blocks.paragraph("List Number"), m.group(2))
            continue
        _add_inline(blocks.paragraph(), line.strip())


def _add_images(doc, image) -> None:
    from docx.shared import Emu, Inches

    section = doc.sections[-1]
    usable = section.page_width - section.left_margin - section.right_margin
    for label, payload in _image_items(image):
        img = _open_image(payload)
        if img is None:
            doc.add_paragraph().add_run("[figure not available in this document]").italic = True
            continue
        if label:
            doc.add_paragraph().add_run(_xml_text(label)).bold = True
        # python-docx embeds PNG, JPEG and GIF; anything else goes in as PNG.
        if img.format in ("PNG", "JPEG", "GIF"):
            stream = io.BytesIO(_b64_bytes(payload))
        else:
            stream = io.BytesIO(base64.b64decode(_png_b64(_on_white(img))))
        dpi = img.info.get("dpi", (150, 150))[0] or 150
        width = min(Emu(int(Inches(img.width / float(dpi)))), Emu(int(usable)))
        doc.add_picture(stream, width=width)


def _warning_lines(warnings) -> list:
    if isinstance(warnings, str):
        warnings = warnings.splitlines()
    if not isinstance(warnings, (list, tuple)):
        return []
    return [str(w).strip() for w in warnings if w is not None and str(w).strip()]


def create_doc_with_style(text, image, title, *, warnings=None):
    """Build a Word document: the title, the text (Markdown-formatted; None allowed), then the images.

    ``warnings`` (a text of one warning a line, or a list of them) is listed
    under a "Warnings" heading between the text and the images: what the
    analysis left out or could not do belongs with its figures.

    ``image`` is None, one base64 PNG text, a list of them, a map of name to
    PNG (each name written above its figure) or an array of texts; payloads
    that are not images are noted rather than embedded.  Returns the
    document as an ``io.BytesIO`` positioned at its start.
    """
    from docx import Document
    from docx.oxml.ns import qn
    from docx.shared import Pt

    doc = Document()
    normal = doc.styles["Normal"]
    normal.font.name = "Calibri"
    normal.font.size = Pt(11)
    # Korean answers need an East Asian font; Word otherwise picks one per machine.
    normal.element.get_or_add_rPr().get_or_add_rFonts().set(qn("w:eastAsia"), "Malgun Gothic")
    if title is not None and str(title).strip():
        doc.add_heading(_xml_text(title), level=0)
    if text is not None:
        _add_markdown(doc, str(text))
    lines = _warning_lines(warnings)
    if lines:
        doc.add_heading("Warnings", level=2)
        for line in lines:
            doc.add_paragraph(_xml_text(line), style="List Bullet")
    _add_images(doc, image)
    buf = io.BytesIO()
    doc.save(buf)
    buf.seek(0)
    return buf


def _docx_stream(document) -> io.BytesIO:
    if isinstance(document, (bytes, bytearray)):
        return io.BytesIO(bytes(document))
    if isinstance(document, io.BytesIO):
        return io.BytesIO(document.getvalue())
    if hasattr(document, "save") and hasattr(document, "element"):  # a python-docx Document
        buf = io.BytesIO()
        document.save(buf)
        buf.seek(0)
        return buf
    if hasattr(document, "read"):
        pos = document.tell() if hasattr(document, "tell") else None
        if hasattr(document, "seek"):
            document.seek(0)
        data = document.read()
        if pos is not None:
            document.seek(pos)
        return io.BytesIO(data)
    raise TypeError(f"not a Word document buffer: {type(document).__name__}")


def merge_docx_buffers_docxcompose(documents, add_page_break: bool = True):
    """Merge Word documents in order into one; each starts on a new page when ``add_page_break``.

    The inputs are read, not consumed.  Returns an ``io.BytesIO`` at its start.
    """
    from docx import Document
    from docxcompose.composer import Composer

    documents = list(documents)
    if not documents:
        raise ValueError("no documents to merge")
    master = Document(_docx_stream(documents[0]))
    composer = Composer(master)
    for document in documents[1:]:
        if add_page_break:
            master.add_page_break()
        composer.append(Document(_docx_stream(document)))
    buf = io.BytesIO()
    composer.save(buf)
    buf.seek(0)
    return buf
