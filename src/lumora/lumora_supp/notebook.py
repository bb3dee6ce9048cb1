"""Model text and tool arguments shown in the notebook.

Model answers are Markdown, rendered to HTML here with raw HTML off; every
other text placed into HTML here is escaped.
"""

from __future__ import annotations

import dataclasses
import html as _html
import math
import re
from collections.abc import Mapping

import numpy as np

from . import _output
from ._text import whole_text

# Where a link may lead: anything else (javascript:, data:, a relative path
# into the notebook server) stays text.
_SAFE_TARGET_RE = re.compile(r"(?:https?|mailto):", re.I)

# Math as the notebook typesets it, kept out of the Markdown parse so that
# ``*``, ``_`` and backslashes inside it reach the typesetter as written.
_MATH_DELIMITERS = (("$$", "$$"), ("\\[", "\\]"), ("\\(", "\\)"), ("$", "$"))

# Control words the notebook's typesetter would turn into a link, a class, a style, an id, a box
# style or raw markup, load an extension or change its options with, or define and rename macros
# with (a definition also outlives its output: the notebook keeps one typesetter for the page).
# The typesetter reads TeX anywhere in an output's text, not only in the math this renderer
# recognises (escaped dollars, environments, \ref), and its own filter lets some of these
# through (\fcolorbox writes its frame colour into a style as given), so no such word reaches it
# as a macro. TeX's own spellings and common extensions' (KaTeX's \htmlClass and
# \includegraphics) are listed beside the typesetter's.
_LIVE_TEX_WORDS = (
    "href",
    "url",
    "class",
    "cssId",
    "style",
    "data",
    "html",
    "htmlClass",
    "htmlId",
    "htmlStyle",
    "htmlData",
    "includegraphics",
    "bbox",
    "fcolorbox",
    "unicode",
    "mmlToken",
    "require",
    "setOptions",
    "mathtoolsset",
    "label",
    "ref",
    "eqref",
    "refeq",
    "def",
    "edef",
    "gdef",
    "xdef",
    "let",
    "futurelet",
    "global",
    "long",
    "outer",
    "csname",
    "expandafter",
    "chardef",
    "mathchardef",
    "newcommand",
    "renewcommand",
    "providecommand",
    "DeclareRobustCommand",
    "NewDocumentCommand",
    "RenewDocumentCommand",
    "ProvideDocumentCommand",
    "DeclareDocumentCommand",
    "NewCommandCopy",
    "RenewCommandCopy",
    "DeclareCommandCopy",
    "newenvironment",
    "renewenvironment",
    "NewDocumentEnvironment",
    "RenewDocumentEnvironment",
    "DeclareMathOperator",
    "DeclarePairedDelimiter",
    "DeclarePairedDelimiters",
    "DeclarePairedDelimiterX",
    "DeclarePairedDelimitersX",
    "DeclarePairedDelimiterXPP",
    "DeclarePairedDelimitersXPP",
    "newtagform",
    "renewtagform",
    "Newextarrow",
)
# TeX reads a control word as the backslash and every ASCII letter after it: "\href" followed by
# a space, a line break, a brace, "%" or anything but a letter is that macro, "\hrefs" is not.
# Matched in any case: it costs a reader nothing, and no typesetter need spell them alike.
_LIVE_TEX_RE = re.compile(r"\\(?=(?:%s)(?![A-Za-z]))" % "|".join(_LIVE_TEX_WORDS), re.I)
# Code is never typeset and is meant to be copied as written.
_CODE_RE = re.compile(r"(<code[ >].*?</code>)", re.S)
# A word joiner after the backslash: the reader sees the same text, the typesetter reads a
# control symbol it does not know (shown as written, in red) followed by plain letters.
_INERT_BACKSLASH = "\\\u2060"

# Control words that draw or move by a size given as a TeX dimension, with how many sizes they read
# (\rule reads an optional raise in brackets first). A size of thousands of em would cover the
# page with one box or push the output off it, so every size is capped at _MAX_EM em.
_SIZED_TEX_WORDS = {
    "rule": 2,
    "Rule": 3,
    "Space": 3,
    "hspace": 1,
    "hskip": 1,
    "kern": 1,
    "mskip": 1,
    "mkern": 1,
    "mspace": 1,
    "raise": 1,
    "lower": 1,
    "moveleft": 1,
    "moveright": 1,
}
_SIZED_TEX_RE = re.compile(r"\\(%s)(?![A-Za-z])" % "|".join(_SIZED_TEX_WORDS))
# The typesetter's units, in em: pt, pc and mu are fractions of an em to it, px, in, cm and mm
# absolute lengths, taken here at 16 px to the em (a larger font only makes them fewer em).
_EM_PER_UNIT = {
    "em": 1.0,
    "ex": 0.431,
    "pt": 0.1,
    "pc": 1.2,
    "mu": 1 / 18,
    "px": 1 / 16,
    "in": 6.0,
    "cm": 6 / 2.54,
    "mm": 6 / 25.4,
}
_DIMEN = r"\s*([-+]?(?:\.\d+|\d+(?:\.\d*)?))\s*(%s)" % "|".join(_EM_PER_UNIT)
_BRACED_DIMEN_RE = re.compile(r"(\s*)\{(%s\s*)\}" % _DIMEN)
_BARE_DIMEN_RE = re.compile(_DIMEN)
_BRACKET_DIMEN_RE = re.compile(r"(\s*)\[(%s\s*)\]" % _DIMEN)
_MAX_EM = 10.0

_RENDERER: list = []


def _inert_tex(page: str) -> str:
    """``page`` (HTML) made inert for the typesetter, code untouched.

    No control word of ``_LIVE_TEX_WORDS`` is left for the typesetter and every size of a word of
    ``_SIZED_TEX_WORDS`` is capped.

    Works on the HTML the browser gets: the typesetter reads the text after entities are
    decoded, and the HTML made here writes a backslash or a letter only as itself.
    """
    parts = _CODE_RE.split(page)
    parts[::2] = [_capped_sizes(_LIVE_TEX_RE.sub(lambda _: _INERT_BACKSLASH, part)) for part in parts[::2]]
    return "".join(parts)


def _capped(value: str, unit: str) -> str:
    number = float(value)
    limit = _MAX_EM / _EM_PER_UNIT[unit]
    if abs(number) <= limit:
        return value
    # rounded down, so the size written is never above the cap
    return ("-" if number < 0 else "") + f"{math.floor(limit * 1000) / 1000:g}"


def _capped_dimension(text: str, pos: int, pattern) -> tuple:
    """(the dimension at ``pos`` written with its size capped, the position after it), or (None, pos)."""
    m = pattern.match(text, pos)
    if m is None:
        return None, pos
    if pattern is _BARE_DIMEN_RE:
        value, unit = m.group(1), m.group(2)
        return text[pos : m.start(1)] + _capped(value, unit) + text[m.end(1) : m.end()], m.end()
    value, unit = m.group(3), m.group(4)
    inner = m.group(2)
    start = m.start(3) - m.start(2)
    inner = inner[:start] + _capped(value, unit) + inner[start + len(value) :]
    opening, closing = ("[", "]") if pattern is _BRACKET_DIMEN_RE else ("{", "}")
    return m.group(1) + opening + inner + closing, m.end()


def _capped_sizes(text: str) -> str:
    """``text`` with every size given to a control word of ``_SIZED_TEX_WORDS`` at most ``_MAX_EM`` em."""
    out, pos = [], 0
    for m in _SIZED_TEX_RE.finditer(text):
        if m.start() < pos:
            continue  # inside the sizes of the word before
        out.append(text[pos : m.end()])
        pos = m.end()
        if m.group(1) == "rule":
            written, pos = _capped_dimension(text, pos, _BRACKET_DIMEN_RE)
            out.append(written or "")
        for _ in range(_SIZED_TEX_WORDS[m.group(1)]):
            written, after = _capped_dimension(text, pos, _BRACED_DIMEN_RE)
            if written is None:
                written, after = _capped_dimension(text, pos, _BARE_DIMEN_RE)
            if written is None:
                break  # not a size the typesetter reads: it shows the word as an error, at no size
            out.append(written)
            pos = after
    out.append(text[pos:])
    return "".join(out)


def _math(state, silent) -> bool:
    """Inline rule: a math span, from its opening to its closing delimiter, is plain text."""
    src, pos = state.src, state.pos
    for opening, closing in _MATH_DELIMITERS:
        if not src.startswith(opening, pos):
            continue
        end = src.find(closing, pos + len(opening))
        if end == -1 or end == pos + len(opening):
            return False  # unclosed or empty: a dollar sign, as written
        if not silent:
            state.push("text", "", 0).content = src[pos : end + len(closing)]
        state.pos = end + len(closing)
        return True
    return False


def _image_as_link(self, tokens, idx, options, env) -> str:
    # An image would load from anywhere without a click; as a link it waits for one.
    from markdown_it.common.utils import escapeHtml

    token = tokens[idx]
    label = self.renderInlineAsText(token.children or [], options, env) or "image"
    return f'<a href="{escapeHtml(str(token.attrGet("src")))}">{escapeHtml(label)}</a>'


def _plain_fences(state) -> None:
    # The info string would become a class attribute; nothing here highlights code.
    for token in state.tokens:
        if token.type == "fence":
            token.info = ""


def _renderer():
    if not _RENDERER:
        from markdown_it import MarkdownIt

        md = MarkdownIt("commonmark", {"html": False, "linkify": False, "typographer": False})
        md.enable(["table", "strikethrough"])
        md.validateLink = lambda url: bool(_SAFE_TARGET_RE.match(url.strip()))
        md.inline.ruler.before("escape", "math", _math)
        md.core.ruler.push("plain_fences", _plain_fences)
        md.add_render_rule("image", _image_as_link)
        _RENDERER.append(md)
    return _RENDERER[0]


def _md_html(text) -> str:
    """Model text (Markdown) as HTML that runs nothing, whatever the text holds.

    Rendered here rather than handed to the notebook as Markdown: the
    notebook's own Markdown pipeline (math cut out first, then its parser)
    reads some texts differently from any escaping made for another parser,
    and a kernel's output is trusted, so nothing would sanitise what it made.
    Raw HTML in the text is shown as text, links lead only to the web or to
    mail, images become links, and math is left for the notebook to typeset.
    """
    text = "" if text is None else str(text)
    return _inert_tex(_renderer().render(text))


class ModelText:
    """Model text shown in the notebook: HTML made here, the text itself where HTML is not shown."""

    def __init__(self, text: str):
        # A notebook cannot be sent half a surrogate pair.
        self.text = whole_text(text)
        self.data = _md_html(self.text)

    def _repr_html_(self) -> str:
        return self.data

    def __repr__(self) -> str:
        return self.text


def render_velta_info(text, lang: str = "en") -> None:
    """Show the dataset-overview answer under a heading in ``lang`` ("ko" or "en")."""
    heading = "ℹ️ **데이터셋 개요**" if str(lang).lower().startswith("ko") else "ℹ️ **Dataset overview**"
    text = "" if text is None else str(text)
    _output.display(ModelText(heading + "\n\n" + text))


def render_velta_explanation(text) -> None:
    """Show an explanation or answer text (Markdown) in the notebook."""
    _output.display(ModelText("" if text is None else str(text)))


def render_gemini_questions(questions, title: str = "Suggested questions") -> None:
    """Show a list of questions (or one question) as a bullet list."""
    if questions is None:
        return
    if isinstance(questions, str):
        questions = [questions]
    items = [" ".join(str(q).split()) for q in questions if q is not None and str(q).strip()]
    if not items:
        return
    body = "\n".join(f"- {q}" for q in items)
    _output.display(ModelText(f"**{title}**\n\n{body}"))


def show_user_warning_big(text, use_html: bool = True) -> None:
    """Show a warning prominently: a framed box in the notebook, or a banner in plain text."""
    text = "" if text is None else str(text)
    if use_html:
        from IPython.display import HTML

        body = _inert_tex(_html.escape(text).replace("\n", "<br>"))
        _output.display(
            HTML(
                '<div style="border:2px solid #d9822b; background:#fff4e5; color:#5c3b00; '
                'padding:12px 16px; border-radius:6px; font-size:1.25em; font-weight:600;">'
                f"⚠️ {body}</div>"
            )
        )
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
        f"{_inert_tex(_html.escape(_value_text(value)))}</td></tr>"
        for key, value in rows
    )
    if not cells:
        cells = "<tr><td colspan='2' style='text-align:left;'>(no arguments)</td></tr>"
    _output.display(
        HTML(
            f"<div><b>⚙️ Analysis parameters: {_html.escape(str(tool_name))}</b>"
            "<table style='border-collapse:collapse; margin-top:4px;'>"
            "<thead><tr><th style='text-align:left; padding:2px 10px;'>parameter</th>"
            "<th style='text-align:left; padding:2px 10px;'>value</th></tr></thead>"
            f"<tbody>{cells}</tbody></table></div>"
        )
    )
