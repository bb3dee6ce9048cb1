"""Notebook rendering, Word and Excel documents, download links and image grids.

Everything a notebook user of the assistant sees or downloads passes through
here: model text rendered as Markdown (never as raw HTML), parameter tables,
Word documents built with python-docx and merged with docxcompose, Excel
workbooks written with xlsxwriter, data-URL download links, grids of base64
PNG figures (Pillow), and the reproducible call text of a tool run.
"""

from __future__ import annotations

import ast
import base64
import binascii
import dataclasses
import html as _html
import io
import keyword
import math
import re
from collections.abc import Mapping

import numpy as np

__all__ = [
    "render_velta_info",
    "render_velta_explanation",
    "render_gemini_questions",
    "display_analysis_parameters",
    "show_user_warning_big",
    "create_doc_with_style",
    "merge_docx_buffers_docxcompose",
    "save_to_excel_buffer",
    "creat_download_link",
    "auto_ncols_from_imgs",
    "merge_base64_pngs_grid_nostretch",
    "merge_base64_pngs_flow_nostretch_no_clip",
    "display_img_base64",
    "display_base64_auto",
    "build_repro_code_snippet_clean",
]


def _display(obj) -> None:
    from IPython.display import display

    display(obj)


# ---------------------------------------------------------------------------
# model text as Markdown
# ---------------------------------------------------------------------------

_FENCE_RE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
_CODE_SPAN_RE = re.compile(r"(`+)(.+?)\1", re.S)
_AUTOLINK_RE = re.compile(r"<((?:https?|mailto):[^\s<>]+)>")


def _escape_tags(text: str) -> str:
    """Neutralise HTML tags in prose while keeping Markdown autolinks."""
    links: list[str] = []

    def keep(m):
        links.append(m.group(0))
        return f"\x00{len(links) - 1}\x00"

    text = _AUTOLINK_RE.sub(keep, text)
    text = text.replace("&", "&amp;").replace("<", "&lt;")
    return re.sub(r"\x00(\d+)\x00", lambda m: links[int(m.group(1))], text)


def _md_safe(text) -> str:
    """Markdown text whose HTML is shown as text rather than rendered.

    Model answers are Markdown; a notebook's Markdown renderer would also run
    any HTML inside them.  Tags outside code are escaped, code spans and
    fenced blocks are left as written (they already show their text literally).
    """
    text = "" if text is None else str(text)
    out = []
    fence = None
    for line in text.splitlines(keepends=True):
        m = _FENCE_RE.match(line)
        if m:
            mark = m.group(1)
            if fence is None:
                fence = mark
            elif mark[0] == fence[0] and len(mark) >= len(fence):
                fence = None
            out.append(line)
            continue
        if fence is not None:
            out.append(line)
            continue
        pieces, pos = [], 0
        for span in _CODE_SPAN_RE.finditer(line):
            pieces.append(_escape_tags(line[pos:span.start()]))
            pieces.append(span.group(0))
            pos = span.end()
        pieces.append(_escape_tags(line[pos:]))
        out.append("".join(pieces))
    return "".join(out)


def render_velta_info(text, lang: str = "en") -> None:
    """Show the dataset-overview answer as Markdown under a heading in ``lang`` ("ko" or "en")."""
    from IPython.display import Markdown

    heading = "ℹ️ **데이터셋 개요**" if str(lang).lower().startswith("ko") else "ℹ️ **Dataset overview**"
    _display(Markdown(heading + "\n\n" + _md_safe(text)))


def render_velta_explanation(text) -> None:
    """Show an explanation or answer text as Markdown."""
    from IPython.display import Markdown

    _display(Markdown(_md_safe(text)))


def render_gemini_questions(questions, title: str = "Suggested questions") -> None:
    """Show a list of questions (or one question) as a Markdown bullet list."""
    from IPython.display import Markdown

    if questions is None:
        return
    if isinstance(questions, str):
        questions = [questions]
    items = [" ".join(str(q).split()) for q in questions if q is not None and str(q).strip()]
    if not items:
        return
    body = "\n".join(f"- {_md_safe(q)}" for q in items)
    _display(Markdown(f"**{_md_safe(title)}**\n\n{body}"))


def show_user_warning_big(text, use_html: bool = True) -> None:
    """Show a warning prominently: a framed box in the notebook, or a banner in plain text."""
    text = "" if text is None else str(text)
    if use_html:
        from IPython.display import HTML

        body = _html.escape(text).replace("\n", "<br>")
        _display(HTML(
            '<div style="border:2px solid #d9822b; background:#fff4e5; color:#5c3b00; '
            'padding:12px 16px; border-radius:6px; font-size:1.25em; font-weight:600;">'
            f"⚠️ {body}</div>"
        ))
    else:
        bar = "=" * 60
        print(f"{bar}\n⚠️ {text}\n{bar}")


# ---------------------------------------------------------------------------
# parameter table
# ---------------------------------------------------------------------------

def _flatten_params(value, prefix: str = ""):
    """Rows (dotted key, value) of a nested map of arguments; records count as maps."""
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        value = {f.name: getattr(value, f.name) for f in dataclasses.fields(value)}
    if isinstance(value, Mapping) and value:
        rows = []
        for key, sub in value.items():
            rows.extend(_flatten_params(sub, f"{prefix}.{key}" if prefix else str(key)))
        return rows
    return [(prefix, value)]


def _value_text(value, limit: int = 300) -> str:
    if isinstance(value, str):
        text = value
    elif isinstance(value, (list, tuple, set)) or value is None or isinstance(value, (bool, int, float)):
        text = repr(value)
    elif isinstance(value, np.ndarray):
        text = np.array2string(value, threshold=20)
    else:
        text = repr(value)
    return text if len(text) <= limit else text[: limit - 3] + "..."


def display_analysis_parameters(tool_name, args) -> None:
    """Show the arguments of a tool run as a two-column table (nested records flattened)."""
    from IPython.display import HTML

    rows = _flatten_params(args if args is not None else {})
    rows = [(k, v) for k, v in rows if k]
    cells = "".join(
        "<tr><td style='text-align:left; font-family:monospace; padding:2px 10px;'>"
        f"{_html.escape(key)}</td><td style='text-align:left; font-family:monospace; padding:2px 10px;'>"
        f"{_html.escape(_value_text(value))}</td></tr>"
        for key, value in rows
    )
    if not cells:
        cells = "<tr><td colspan='2' style='text-align:left;'>(no arguments)</td></tr>"
    _display(HTML(
        f"<div><b>⚙️ Analysis parameters: {_html.escape(str(tool_name))}</b>"
        "<table style='border-collapse:collapse; margin-top:4px;'>"
        "<thead><tr><th style='text-align:left; padding:2px 10px;'>parameter</th>"
        "<th style='text-align:left; padding:2px 10px;'>value</th></tr></thead>"
        f"<tbody>{cells}</tbody></table></div>"
    ))


# ---------------------------------------------------------------------------
# base64 images
# ---------------------------------------------------------------------------

_DATA_URL_RE = re.compile(r"^data:[^,]*;base64,", re.I)
_IMAGE_MAGIC = (
    (b"\x89PNG", "png"),
    (b"\xff\xd8", "jpeg"),
    (b"GIF8", "gif"),
)


def _clean_b64(text) -> str:
    if isinstance(text, bytes):
        text = text.decode("ascii", "ignore")
    text = "".join(str(text).split())
    return _DATA_URL_RE.sub("", text)


def _b64_bytes(text) -> bytes | None:
    try:
        return base64.b64decode(_clean_b64(text))
    except (binascii.Error, ValueError):
        return None


def _image_kind(data: bytes) -> str | None:
    for magic, kind in _IMAGE_MAGIC:
        if data.startswith(magic):
            return kind
    if data[:4] == b"RIFF" and b"WEBP" in data[:16]:
        return "webp"
    return None


def _image_items(images) -> list:
    """(label, payload text) pairs of an image entry: one text, a list, a map or an array of texts."""
    if images is None:
        return []
    if isinstance(images, (str, bytes)):
        return [(None, images)]
    if isinstance(images, Mapping):
        return [(str(k), v) for k, v in images.items() if isinstance(v, (str, bytes))]
    if isinstance(images, np.ndarray):
        images = images.ravel().tolist()
    if isinstance(images, (list, tuple)):
        return [(None, v) for v in images if isinstance(v, (str, bytes))]
    return []


def _open_image(payload):
    """Decode one base64 image into a loaded Pillow image, or None when it is not one."""
    from PIL import Image as PILImage

    data = _b64_bytes(payload)
    if not data or _image_kind(data) is None:
        return None
    try:
        img = PILImage.open(io.BytesIO(data))
        img.load()
    except Exception:
        return None
    return img


def _png_b64(img) -> str:
    buf = io.BytesIO()
    try:
        img.save(buf, format="PNG")
        return base64.b64encode(buf.getvalue()).decode("ascii")
    finally:
        buf.close()


def _on_white(img):
    """RGB copy of ``img`` with any transparency flattened onto white."""
    from PIL import Image as PILImage

    if img.mode == "RGB":
        return img
    rgba = img.convert("RGBA")
    canvas = PILImage.new("RGB", rgba.size, (255, 255, 255))
    canvas.paste(rgba, mask=rgba.getchannel("A"))
    return canvas


def _decoded_images(images, verbose: bool):
    decoded = []
    for label, payload in _image_items(images):
        img = _open_image(payload)
        if img is None:
            if verbose:
                name = f" '{label}'" if label is not None else ""
                print(f"WARNING: image{name} could not be decoded and was skipped.")
            continue
        decoded.append((payload, img))
    return decoded


def _ncols_for(n_items: int, decode) -> int:
    """Grid columns for ``n_items`` images; ``decode()`` gives the decoded images, called only
    when the count alone does not decide, so small entries are never decoded for it."""
    if n_items <= 1:
        return 1
    if n_items in (2, 4):
        return 2
    aspects = [im.width / max(im.height, 1) for im in decode()]
    if aspects and sum(aspects) / len(aspects) > 1.8:
        return 2
    return 3


def auto_ncols_from_imgs(images, verbose: bool = True) -> int:
    """Number of grid columns for an image entry: up to 3, 2 for four images, fewer for wide ones."""
    return _ncols_for(len(_image_items(images)),
                      lambda: [img for _, img in _decoded_images(images, verbose=False)])


def merge_base64_pngs_grid_nostretch(images, ncols=None, pad: int = 10, verbose: bool = True,
                                     bg=(255, 255, 255)):
    """Lay the images out in a grid without resizing any of them; return one base64 PNG.

    Each column is as wide as its widest image and each row as tall as its
    tallest; images are centred in their cell with ``pad`` pixels around.
    A single PNG is returned as it came.  Returns None when nothing decodes.
    """
    from PIL import Image as PILImage

    decoded = _decoded_images(images, verbose)
    if not decoded:
        return None
    if len(decoded) == 1:
        payload, img = decoded[0]
        return _clean_b64(payload) if img.format == "PNG" else _png_b64(_on_white(img))
    imgs = [_on_white(img) for _, img in decoded]
    n = len(imgs)
    ncols = int(ncols) if ncols else _ncols_for(len(_image_items(images)), lambda: imgs)
    ncols = max(1, min(ncols, n))
    nrows = math.ceil(n / ncols)
    pad = max(0, int(pad))
    col_w = [max(imgs[i].width for i in range(j, n, ncols)) for j in range(ncols)]
    row_h = [max(im.height for im in imgs[r * ncols:(r + 1) * ncols]) for r in range(nrows)]
    width = pad + sum(w + pad for w in col_w)
    height = pad + sum(h + pad for h in row_h)
    canvas = PILImage.new("RGB", (width, height), tuple(bg))
    y = pad
    for r in range(nrows):
        x = pad
        for j in range(ncols):
            i = r * ncols + j
            if i < n:
                im = imgs[i]
                canvas.paste(im, (x + (col_w[j] - im.width) // 2, y + (row_h[r] - im.height) // 2))
            x += col_w[j] + pad
        y += row_h[r] + pad
    return _png_b64(canvas)


def merge_base64_pngs_flow_nostretch_no_clip(images, max_width: int = 2400, pad: int = 10,
                                             verbose: bool = True, bg=(255, 255, 255)):
    """Place the images left to right, wrapping at ``max_width``; nothing is resized or cut.

    An image wider than ``max_width`` gets a row of its own and widens the
    canvas.  Returns one base64 PNG, or None when nothing decodes.
    """
    from PIL import Image as PILImage

    decoded = _decoded_images(images, verbose)
    if not decoded:
        return None
    imgs = [_on_white(img) for _, img in decoded]
    pad = max(0, int(pad))
    limit = max(int(max_width), max(im.width for im in imgs) + 2 * pad)
    rows, row, row_w = [], [], pad
    for im in imgs:
        if row and row_w + im.width + pad > limit:
            rows.append(row)
            row, row_w = [], pad
        row.append(im)
        row_w += im.width + pad
    rows.append(row)
    width = max(pad + sum(im.width + pad for im in r) for r in rows)
    height = pad + sum(max(im.height for im in r) + pad for r in rows)
    canvas = PILImage.new("RGB", (width, height), tuple(bg))
    y = pad
    for r in rows:
        x = pad
        for im in r:
            canvas.paste(im, (x, y))
            x += im.width + pad
        y += max(im.height for im in r) + pad
    return _png_b64(canvas)


def display_img_base64(png_base64) -> None:
    """Show one base64 image (PNG, JPEG, GIF or WEBP) in the notebook."""
    from IPython.display import Image

    data = _b64_bytes(png_base64)
    kind = _image_kind(data) if data else None
    if kind is None:
        print("WARNING: the image could not be decoded.")
        return
    _display(Image(data=data, format=kind))


def _px(value) -> int:
    size = int(round(float(value)))
    if size <= 0:
        raise ValueError(f"frame sizes must be positive, got {value!r}")
    return size


def display_base64_auto(payload, iframe_size=(900, 500)) -> None:
    """Show base64 payloads: images inline, HTML pages in a sandboxed frame of ``iframe_size``.

    ``payload`` is one base64 text, a list of them or a map whose values are
    texts.  An HTML page is decoded and placed in the frame's ``srcdoc``
    (escaped), so it runs isolated from the notebook; sizes may be floats.
    """
    from IPython.display import HTML

    width, height = (_px(v) for v in iframe_size)
    for _, text in _image_items(payload):
        data = _b64_bytes(text)
        if not data:
            print("WARNING: the payload is not base64 and was not shown.")
            continue
        if _image_kind(data):
            display_img_base64(text)
            continue
        page = data.decode("utf-8", "replace")
        head = page[:2000].lower()
        if not any(tag in head for tag in ("<html", "<!doctype", "<div", "<script", "<svg", "<body")):
            print("WARNING: the payload is neither an image nor an HTML page and was not shown.")
            continue
        _display(HTML(
            f'<div><iframe srcdoc="{_html.escape(page, quote=True)}" sandbox="allow-scripts" '
            f'width="{width}" height="{height}" style="border:none;"></iframe></div>'
        ))


# ---------------------------------------------------------------------------
# Word documents
# ---------------------------------------------------------------------------

_XML_ILLEGAL_RE = re.compile(r"[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")
_INLINE_RE = re.compile(
    r"(\*\*(?P<b>.+?)\*\*|__(?P<b2>.+?)__|`(?P<c>[^`]+)`|\[(?P<lt>[^\]]+)\]\((?P<lu>[^)\s]+)\)"
    r"|(?<![\w*])\*(?P<i>[^*\s][^*]*?)\*(?![\w*]))"
)
_HEADING_RE = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
_BULLET_RE = re.compile(r"^(\s*)[-*+•]\s+(.*)$")
_NUMBER_RE = re.compile(r"^(\s*)\d+[.)]\s+(.*)$")
_RULE_RE = re.compile(r"^\s{0,3}([-*_])(\s*\1){2,}\s*$")


def _xml_text(text) -> str:
    return _XML_ILLEGAL_RE.sub("", str(text))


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


# ---------------------------------------------------------------------------
# Excel workbooks
# ---------------------------------------------------------------------------

_SHEET_BAD_RE = re.compile(r"[\[\]:*?/\\]")
_PVAL_NAME_RE = re.compile(r"(p[_\-. ]?val|pvalue|p[_\-. ]?adj|padj|fdr|q[_\-. ]?val|^p$)", re.I)


def _sheet_names(names) -> list:
    """Valid, unique Excel sheet names (31 characters, none of []:*?/\\, case-insensitively unique)."""
    used: set[str] = set()
    out = []
    for name in names:
        base = _SHEET_BAD_RE.sub("_", _xml_text(name)).strip().strip("'") or "Sheet"
        if base.lower() == "history":  # reserved by Excel
            base = "History_"
        # Cutting to 31 characters can leave an apostrophe at the end, which Excel refuses.
        base = base[:31].rstrip("'") or "Sheet"
        candidate, k = base, 1
        while candidate.lower() in used:
            k += 1
            suffix = f"~{k}"
            candidate = base[: 31 - len(suffix)] + suffix
        used.add(candidate.lower())
        out.append(candidate)
    return out


def _as_frame(value):
    import pandas as pd

    if isinstance(value, pd.DataFrame):
        return value
    if isinstance(value, pd.Series):
        return value.to_frame()
    if isinstance(value, (Mapping, list, tuple, np.ndarray)):
        try:
            return pd.DataFrame(value)
        except Exception:
            pass
    return pd.DataFrame({"value": [value if isinstance(value, (int, float, bool, str)) else str(value)]})


def save_to_excel_buffer(tables, pv_cutoff: float = 0.1):
    """Write tables into one in-memory .xlsx workbook, one sheet per table, in map order.

    Sheet names are made valid and unique.  Text cells are always written as
    text, never as formulas or links.  In p-value columns (p-val, padj, FDR,
    q-val ...), cells below ``pv_cutoff`` are highlighted.  Returns an
    ``io.BytesIO`` positioned at its start.
    """
    import pandas as pd

    if not isinstance(tables, Mapping) or not tables:
        raise ValueError("save_to_excel_buffer needs a non-empty map of sheet name to table")
    names = _sheet_names(str(k) for k in tables.keys())
    buf = io.BytesIO()
    options = {"strings_to_formulas": False, "strings_to_urls": False, "nan_inf_to_errors": True}
    with pd.ExcelWriter(buf, engine="xlsxwriter", engine_kwargs={"options": options}) as writer:
        highlight = writer.book.add_format({"bg_color": "#C6EFCE", "font_color": "#006100"})
        for sheet, value in zip(names, tables.values()):
            frame = _as_frame(value)
            frame.to_excel(writer, sheet_name=sheet)
            ws = writer.sheets[sheet]
            n_idx = frame.index.nlevels
            n_head = frame.columns.nlevels + (1 if frame.columns.nlevels > 1 else 0)
            ws.freeze_panes(n_head, n_idx)
            if frame.columns.nlevels == 1 and len(frame):
                for j, col in enumerate(frame.columns):
                    if _PVAL_NAME_RE.search(str(col)) and pd.api.types.is_numeric_dtype(frame.iloc[:, j]):
                        ws.conditional_format(n_head, n_idx + j, n_head + len(frame) - 1, n_idx + j,
                                              {"type": "cell", "criteria": "<", "value": float(pv_cutoff),
                                               "format": highlight})
            sample = frame.head(200)
            for j, col in enumerate(frame.columns):
                width = max([len(str(col))] + [len(str(v)) for v in sample.iloc[:, j].tolist()])
                ws.set_column(n_idx + j, n_idx + j, min(max(width + 2, 8), 50))
    buf.seek(0)
    return buf


# ---------------------------------------------------------------------------
# download links
# ---------------------------------------------------------------------------

_MIME_BY_EXT = {
    ".docx": "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    ".xlsx": "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    ".csv": "text/csv",
    ".txt": "text/plain",
    ".png": "image/png",
    ".html": "text/html",
}


def creat_download_link(buffer, file_name, doc_name: str = "document") -> str:
    """HTML of a link that downloads ``buffer`` under ``file_name`` (a data URL, nothing on disk).

    The file name is the user's question in some calls, so it and every shown
    text are HTML-escaped; path separators in it become underscores.
    """
    if isinstance(buffer, (bytes, bytearray)):
        data = bytes(buffer)
    elif isinstance(buffer, io.BytesIO):
        data = buffer.getvalue()
    elif hasattr(buffer, "read"):
        if hasattr(buffer, "seek"):
            buffer.seek(0)
        data = buffer.read()
    else:
        raise TypeError(f"not a file buffer: {type(buffer).__name__}")
    name = re.sub(r"[\\/\x00-\x1f]", "_", str(file_name))
    ext = name[name.rfind("."):].lower() if "." in name else ""
    mime = _MIME_BY_EXT.get(ext, "application/octet-stream")
    payload = base64.b64encode(data).decode("ascii")
    shown = _html.escape(name, quote=True)
    return (
        f'<a download="{shown}" href="data:{mime};base64,{payload}" target="_blank" '
        f'style="font-weight:600;">⬇️ Download {_html.escape(str(doc_name))}: {shown}</a>'
    )


# ---------------------------------------------------------------------------
# reproducible call text
# ---------------------------------------------------------------------------

def _is_identifier(name) -> bool:
    return isinstance(name, str) and name.isidentifier() and not keyword.iskeyword(name)


def _literal(value, indent: int, used_classes: list, width: int = 88) -> str:
    """Python source for ``value`` that evaluates back to it; never code taken from the value."""
    pad = " " * indent
    inner = " " * (indent + 4)
    if value is None or isinstance(value, bool):
        return repr(value)
    # Subclasses (numpy's text scalars among them) would write their own repr,
    # such as np.str_('x'), which names a module the cell never imports.
    if isinstance(value, str):
        return repr(str(value))
    if isinstance(value, bytes):
        return repr(bytes(value))
    if isinstance(value, np.generic):
        value = value.item()
        return _literal(value, indent, used_classes, width)
    if isinstance(value, int):
        return repr(int(value))
    if isinstance(value, float):
        if math.isfinite(value):
            return repr(float(value))
        return f"float({str(value)!r})"
    if isinstance(value, np.ndarray):
        value = value.tolist()
    if dataclasses.is_dataclass(value) and not isinstance(value, type) and _is_identifier(type(value).__name__):
        cls = type(value).__name__
        if cls not in used_classes:
            used_classes.append(cls)
        parts = [
            (f.name, _literal(getattr(value, f.name), indent + 4, used_classes, width))
            for f in dataclasses.fields(value) if f.init
        ]
        flat = f"{cls}(" + ", ".join(f"{k}={v}" for k, v in parts) + ")"
        if len(flat) + indent <= width and "\n" not in flat:
            return flat
        body = "".join(f"{inner}{k}={v},\n" for k, v in parts)
        return f"{cls}(\n{body}{pad})"
    if isinstance(value, Mapping):
        parts = [(_literal(k, indent + 4, used_classes, width), _literal(v, indent + 4, used_classes, width))
                 for k, v in value.items()]
        flat = "{" + ", ".join(f"{k}: {v}" for k, v in parts) + "}"
        if len(flat) + indent <= width and "\n" not in flat:
            return flat
        body = "".join(f"{inner}{k}: {v},\n" for k, v in parts)
        return "{\n" + body + pad + "}"
    if isinstance(value, (list, tuple, set, frozenset)):
        items = list(value)
        if isinstance(value, (set, frozenset)):
            items = sorted(items, key=repr)
        parts = [_literal(v, indent + 4, used_classes, width) for v in items]
        if isinstance(value, tuple):
            open_, close = "(", ")"
            flat_body = ", ".join(parts) + ("," if len(parts) == 1 else "")
        elif isinstance(value, (set, frozenset)):
            if not parts:
                return "set()"
            open_, close = "{", "}"
            flat_body = ", ".join(parts)
        else:
            open_, close = "[", "]"
            flat_body = ", ".join(parts)
        flat = open_ + flat_body + close
        if len(flat) + indent <= width and "\n" not in flat:
            return flat
        body = "".join(f"{inner}{p},\n" for p in parts)
        return f"{open_}\n{body}{pad}{close}"
    # Anything else (tables, arbitrary objects) is written as its text: a value
    # must never be pasted into the user's next cell as code.
    return repr(str(value))


def build_repro_code_snippet_clean(tool_name, kwargs, *, adata_var_name: str = "adata",
                                   result_var_name: str = "result", assume_imported: bool = False,
                                   lumora_pkg_name: str = "lumora", data_class_names=None) -> str:
    """Python text that re-runs a tool call: ``result = tool(adata, key=value, ...)``.

    Every value is written as a literal (config records as constructor calls
    of their fields), so no argument text can become code.  The tool and the
    record types are imported from ``<lumora_pkg_name>.toolhub`` so the cell
    runs as it stands; ``assume_imported`` is accepted for call compatibility
    and changes nothing.  Raises ``ValueError`` when a name that must become
    code (tool, variable, package or record name) is not a Python identifier.
    """
    for label, name in (("tool_name", tool_name), ("adata_var_name", adata_var_name),
                        ("result_var_name", result_var_name)):
        if not _is_identifier(name):
            raise ValueError(f"{label} must be a Python identifier, got {name!r}")
    pkg_parts = str(lumora_pkg_name).split(".")
    if not all(_is_identifier(p) for p in pkg_parts):
        raise ValueError(f"lumora_pkg_name must be a dotted Python name, got {lumora_pkg_name!r}")
    used_classes = [str(n) for n in (data_class_names or []) if _is_identifier(str(n))]
    args = []
    plain, odd = [], []
    for key, value in (kwargs or {}).items():
        (plain if _is_identifier(key) else odd).append((key, value))
    for key, value in plain:
        args.append(f"    {key}={_literal(value, 4, used_classes)},")
    if odd:
        mapping = {k: v for k, v in odd}
        args.append(f"    **{_literal(mapping, 4, used_classes)},")
    imports = [tool_name] + [c for c in used_classes if c != tool_name]
    lines = [f"from {'.'.join(pkg_parts)}.toolhub import {', '.join(imports)}", ""]
    lines.append(f"{result_var_name} = {tool_name}(")
    lines.append(f"    {adata_var_name},")
    lines.extend(args)
    lines.append(")")
    code = "\n".join(lines) + "\n"
    ast.parse(code)  # the builder only emits literals; a failure here is a bug, not user input
    return code
