"""Model text and tool arguments shown in the notebook.

Model answers are rendered as Markdown and never as raw HTML; every text
placed into HTML here is escaped.
"""

from __future__ import annotations

import dataclasses
import html as _html
import re
from collections.abc import Mapping

import numpy as np

from . import _output
from ._text import FENCE_RE as _FENCE_RE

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


# Where a link may lead: anything else (javascript:, data:, a relative path
# into the notebook server) is shown as text.
_SAFE_TARGET_RE = re.compile(r"(?:https?|mailto):", re.I)
_LINK_TARGET_RE = re.compile(r"\]\(([ \t]*)(<?)([^\s)>]*)")
_REF_DEF_RE = re.compile(r"^( {0,3})\[([^\]]*)\]:[ \t]*(<?)(\S*)")
_IMAGE_RE = re.compile(r"!\[(\]?)")


def _neutralise_links(text: str, line_start: bool) -> str:
    """Images become plain links, and links that lead nowhere safe stop being links.

    An image in model text would load from anywhere without a click; as a
    link it waits for one.  A link whose target has another scheme keeps
    its text, with the bracket escaped so no renderer makes it a link.
    """
    text = _IMAGE_RE.sub(lambda m: "[image]" if m.group(1) else "[", text)
    text = _LINK_TARGET_RE.sub(
        lambda m: m.group(0) if _SAFE_TARGET_RE.match(m.group(3)) else "]\\(" + m.group(0)[2:], text)
    if line_start:
        m = _REF_DEF_RE.match(text)
        if m and not _SAFE_TARGET_RE.match(m.group(4)):
            text = m.group(1) + "\\" + text[len(m.group(1)):]
    return text


def _prose(text: str, line_start: bool) -> str:
    return _neutralise_links(_escape_tags(text), line_start)


def _md_safe(text) -> str:
    """Markdown text whose HTML is shown as text rather than rendered.

    Model answers are Markdown; a notebook's Markdown renderer would also run
    any HTML inside them, follow links of any scheme and load images from
    anywhere.  Outside code, tags are escaped, images become links and links
    other than http, https and mailto become text; code spans and fenced
    blocks are left as written (they already show their text literally).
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
            pieces.append(_prose(line[pos:span.start()], pos == 0))
            pieces.append(span.group(0))
            pos = span.end()
        pieces.append(_prose(line[pos:], pos == 0))
        out.append("".join(pieces))
    return "".join(out)


def render_velta_info(text, lang: str = "en") -> None:
    """Show the dataset-overview answer as Markdown under a heading in ``lang`` ("ko" or "en")."""
    from IPython.display import Markdown

    heading = "ℹ️ **데이터셋 개요**" if str(lang).lower().startswith("ko") else "ℹ️ **Dataset overview**"
    _output.display(Markdown(heading + "\n\n" + _md_safe(text)))


def render_velta_explanation(text) -> None:
    """Show an explanation or answer text as Markdown."""
    from IPython.display import Markdown

    _output.display(Markdown(_md_safe(text)))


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
    _output.display(Markdown(f"**{_md_safe(title)}**\n\n{body}"))


def show_user_warning_big(text, use_html: bool = True) -> None:
    """Show a warning prominently: a framed box in the notebook, or a banner in plain text."""
    text = "" if text is None else str(text)
    if use_html:
        from IPython.display import HTML

        body = _html.escape(text).replace("\n", "<br>")
        _output.display(HTML(
            '<div style="border:2px solid #d9822b; background:#fff4e5; color:#5c3b00; '
            'padding:12px 16px; border-radius:6px; font-size:1.25em; font-weight:600;">'
            f"⚠️ {body}</div>"
        ))
    else:
        bar = "=" * 60
        print(f"{bar}\n⚠️ {text}\n{bar}")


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
    _output.display(HTML(
        f"<div><b>⚙️ Analysis parameters: {_html.escape(str(tool_name))}</b>"
        "<table style='border-collapse:collapse; margin-top:4px;'>"
        "<thead><tr><th style='text-align:left; padding:2px 10px;'>parameter</th>"
        "<th style='text-align:left; padding:2px 10px;'>value</th></tr></thead>"
        f"<tbody>{cells}</tbody></table></div>"
    ))
