"""Model text and tool arguments shown in the notebook.

Model answers are rendered as Markdown and never as raw HTML; every text
placed into HTML here is escaped.
"""

from __future__ import annotations

import bisect
import dataclasses
import html as _html
import re
from collections.abc import Mapping

import numpy as np

from . import _output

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


# What is code is decided as the notebook decides it: by a CommonMark parser,
# once as plain CommonMark and once with tables (a table cell ends at a pipe,
# even inside backticks).  Only text both take for code is left as written.
_PARSERS: list = []
_CHECKERS: list = []
_SPANS_KEY = "lumora_code_spans"


def _recording_backticks(rule):
    """The parser's code-span rule, also noting where each code span lies in the text it parses."""

    def backticks(state, silent):
        start, before = state.pos, len(state.tokens)
        ok = rule(state, silent)
        if ok and not silent and len(state.tokens) > before and state.tokens[-1].type == "code_inline":
            spans = state.env.get(_SPANS_KEY)
            if spans is not None:
                spans.append((state.src, start, state.pos))
        return ok

    return backticks


def _parsers():
    if not _PARSERS:
        from markdown_it import MarkdownIt
        from markdown_it.rules_inline import backtick

        for tables in (False, True):
            md = MarkdownIt("commonmark")
            checker = MarkdownIt("commonmark")
            if tables:
                md.enable("table")
                checker.enable("table")
            md.inline.ruler.at("backticks", _recording_backticks(backtick))
            # The check sees every link the text makes, whatever the renderer would refuse.
            checker.validateLink = lambda url: True
            _PARSERS.append(md)
            _CHECKERS.append(checker)
    return _PARSERS, _CHECKERS


def _line_starts(text: str) -> list:
    starts = [0]
    pos = text.find("\n")
    while pos != -1:
        starts.append(pos + 1)
        pos = text.find("\n", pos + 1)
    return starts


def _locate(line: str, part: str, lo: int, suffix: bool) -> int:
    """Where the inline text ``part`` starts in its source ``line``, or -1.

    A paragraph line reaches the parser as the end of its source line (the
    last one without trailing blanks); a heading or table cell is found from
    where the previous cell of the line ended.
    """
    if suffix:
        for whole in (line, line.rstrip()):
            if whole.endswith(part) and len(whole) - len(part) >= lo:
                return len(whole) - len(part)
        return -1
    return line.find(part, lo)


def _code_ranges(md, text: str, starts: list) -> list:
    """(start, end) ranges of ``text`` that ``md`` parses as code: code blocks (whole lines) and code spans."""
    env = {_SPANS_KEY: []}
    tokens = md.parse(text, env)
    spans: dict = {}
    for src, start, end in env[_SPANS_KEY]:
        # Keyed by the parsed text itself, which the list keeps alive.
        spans.setdefault(id(src), []).append((start, end))

    def offset(line_no):
        return starts[line_no] if line_no < len(starts) else len(text)

    ranges, cursor = [], {}
    for i, tok in enumerate(tokens):
        if tok.type in ("fence", "code_block") and tok.map:
            ranges.append((offset(tok.map[0]), offset(tok.map[1])))
        elif tok.type == "inline" and tok.map and id(tok.content) in spans:
            suffix = tokens[i - 1].type == "paragraph_open" or tokens[i - 1].markup in ("=", "-")
            parts = tok.content.split("\n")
            first = tok.map[0]
            if (suffix and len(parts) != tok.map[1] - first) or (not suffix and len(parts) != 1):
                continue
            # where each line of the inline text starts, in the inline text and in ``text``
            at_inline, at_source, pos = [], [], 0
            for j, part in enumerate(parts):
                line_no = first + j
                line = text[offset(line_no):offset(line_no + 1)].rstrip("\n")
                col = _locate(line, part, cursor.get(line_no, 0), suffix)
                if col < 0:
                    break
                cursor[line_no] = col + len(part)
                at_inline.append(pos)
                at_source.append(offset(line_no) + col)
                pos += len(part) + 1
            else:
                def source(k):
                    j = bisect.bisect_right(at_inline, k) - 1
                    return at_source[j] + k - at_inline[j]

                for start, end in spans[id(tok.content)]:
                    ranges.append((source(start), source(end - 1) + 1))
    return _merged(ranges)


def _merged(ranges: list) -> list:
    out: list = []
    for start, end in sorted(ranges):
        if out and start <= out[-1][1]:
            out[-1] = (out[-1][0], max(out[-1][1], end))
        elif start < end:
            out.append((start, end))
    return out


def _intersection(a: list, b: list) -> list:
    out, i, j = [], 0, 0
    while i < len(a) and j < len(b):
        start, end = max(a[i][0], b[j][0]), min(a[i][1], b[j][1])
        if start < end:
            out.append((start, end))
        if a[i][1] < b[j][1]:
            i += 1
        else:
            j += 1
    return out


def _escaped_outside(text: str, starts: list, code: list) -> str:
    """``text`` with everything outside the ``code`` ranges made inert, line by line."""
    out, k = [], 0
    for n, line_start in enumerate(starts):
        line_end = starts[n + 1] - 1 if n + 1 < len(starts) else len(text)
        pos = line_start
        while k < len(code) and code[k][1] <= line_start:
            k += 1
        r = k
        while r < len(code) and code[r][0] < line_end:
            raw_start, raw_end = max(code[r][0], line_start), min(code[r][1], line_end)
            if raw_start > pos:
                out.append(_prose(text[pos:raw_start], pos == line_start))
            out.append(text[raw_start:raw_end])
            pos = max(pos, raw_end)
            if code[r][1] > line_end:
                break
            r += 1
        if pos < line_end:
            out.append(_prose(text[pos:line_end], pos == line_start))
        if n + 1 < len(starts):
            out.append("\n")
    return "".join(out)


def _is_live(checker, text: str) -> bool:
    """Whether a renderer with raw HTML on would make a tag, an image or a link to a non-web target of ``text``."""
    stack = list(checker.parse(text))
    while stack:
        tok = stack.pop()
        if tok.type in ("html_block", "html_inline", "image"):
            return True
        if tok.type == "link_open" and not _SAFE_TARGET_RE.match(str(tok.attrGet("href") or "")):
            return True
        if tok.children:
            stack.extend(tok.children)
    return False


def _md_safe(text) -> str:
    """Markdown text whose HTML is shown as text rather than rendered.

    Model answers are Markdown; a notebook's Markdown renderer would also run
    any HTML inside them, follow links of any scheme and load images from
    anywhere.  Outside code, tags are escaped, images become links and links
    other than http, https and mailto become text; code spans and code blocks,
    as a CommonMark parser finds them, are left as written (they already show
    their text literally).  Should the result still render anything live (the
    escaping changed how a later line parses), code is escaped too, and as a
    last resort no bracket makes a link.
    """
    text = "" if text is None else str(text)
    # The parser reads these as one line break and as U+FFFD; so does the escaping.
    text = text.replace("\r\n", "\n").replace("\r", "\n").replace("\x00", "\ufffd")
    parsers, checkers = _parsers()
    if "|" not in text:
        # no table without a pipe: the parse with tables would be the same
        parsers, checkers = parsers[:1], checkers[:1]
    starts = _line_starts(text)
    code = _code_ranges(parsers[0], text, starts)
    for md in parsers[1:]:
        code = _intersection(code, _code_ranges(md, text, starts))
    out = _escaped_outside(text, starts, code)
    if any(_is_live(c, out) for c in checkers):
        out = _escaped_outside(text, starts, [])
        if any(_is_live(c, out) for c in checkers):
            out = out.replace("[", "&#91;")
    return out


def render_velta_info(text, lang: str = "en") -> None:
    """Show the dataset-overview answer as Markdown under a heading in ``lang`` ("ko" or "en")."""
    from IPython.display import Markdown

    heading = "ℹ️ **데이터셋 개요**" if str(lang).lower().startswith("ko") else "ℹ️ **Dataset overview**"
    text = "" if text is None else str(text)
    _output.display(Markdown(_md_safe(heading + "\n\n" + text)))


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
    # Made safe as a whole: a question parses differently inside a list item than on its own.
    body = "\n".join(f"- {q}" for q in items)
    _output.display(Markdown(_md_safe(f"**{title}**\n\n{body}")))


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
