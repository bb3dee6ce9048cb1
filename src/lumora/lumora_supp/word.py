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
            paragraph.add_run(text[pos:m.start()])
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


def _styled(style_names, name: str, fallback: str = "Normal") -> str:
    return name if name in style_names else fallback


_TABLE_SEP_RE = re.compile(r"^\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?$")


def _table_cells(line: str) -> list:
    line = line.strip()
    if line.startswith("|"):
        line = line[1:]
    if line.endswith("|") and not line.endswith("\\|"):
        line = line[:-1]
    return [cell.strip().replace("\\|", "|") for cell in re.split(r"(?<!\\)\|", line)]


def _add_table(doc, rows: list, style_names) -> None:
    """A Markdown table as a Word table, the first row in bold."""
    rows = [_table_cells(r) for r in rows if not _TABLE_SEP_RE.match(r.strip())]
    if not rows:
        return
    ncols = max(len(r) for r in rows)
    table = doc.add_table(rows=len(rows), cols=ncols)
    fallback = table.style.name if table.style else "Normal Table"
    table.style = _styled(style_names, "Table Grid", fallback=fallback)
    for i, cells in enumerate(rows):
        for j in range(ncols):
            para = table.cell(i, j).paragraphs[0]
            _add_inline(para, cells[j] if j < len(cells) else "")
            if i == 0:
                for run in para.runs:
                    run.bold = True


def _add_markdown(doc, text: str) -> None:
    """Write Markdown-formatted text into ``doc``: headings, lists, tables, rules, code blocks, paragraphs."""
    from docx.shared import Pt

    # Listing the styles walks the whole style part: once per document, not per paragraph.
    style_names = {s.name for s in doc.styles}
    in_code = False
    table_rows: list = []
    for raw in _xml_text(text).splitlines() + [""]:
        line = raw.rstrip()
        if table_rows and not (line.strip().startswith("|") and not in_code):
            _add_table(doc, table_rows, style_names)
            table_rows = []
        if _FENCE_RE.match(line):
            in_code = not in_code
            continue
        if in_code:
            para = doc.add_paragraph()
            run = para.add_run(line)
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
            para = doc.add_heading(level=level)
            _add_inline(para, m.group(2).replace("**", ""))
            continue
        m = _BULLET_RE.match(line)
        if m:
            nested = len(m.group(1).replace("\t", "    ")) >= 2
            para = doc.add_paragraph(style=_styled(style_names, "List Bullet 2" if nested else "List Bullet"))
            _add_inline(para, m.group(2))
            continue
        m = _NUMBER_RE.match(line)
        if m:
            para = doc.add_paragraph(style=_styled(style_names, "List Number"))
            _add_inline(para, m.group(2))
            continue
        _add_inline(doc.add_paragraph(), line.strip())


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


def create_doc_with_style(text, image, title):
    """Build a Word document: the title, the text (Markdown-formatted; None allowed), then the images.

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
