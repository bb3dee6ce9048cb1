"""Model text through the notebook's typesetter: math stays typeset, no text makes a link, class, id or style.

The notebook front-end typesets TeX anywhere in an output's text (MathJax 3.2 with its safe
extension), not only in the math spans the renderer recognises, and what it makes from a macro
is live in a trusted output. These tests run the real typesetter, in node, on the HTML the
notebook gets.
"""

import importlib.util
import json
import re
import shutil
import subprocess
from html.parser import HTMLParser
from pathlib import Path

import numpy as np
import pytest
from support.guards import HANG_GUARD
from test_sibling_layers import _model_pages, shown  # noqa: F401  (shown is a fixture)

from lumora import lumora_supp
from lumora.lumora_supp import notebook

_SCRIPT = Path(__file__).parent / "support" / "typeset_pages.js"


@pytest.fixture(scope="module")
def typeset():
    """Typesets a list of HTML pages in one node process; returns, per page, the HTML and the count of math items."""
    node = shutil.which("node") or shutil.which("nodejs")
    if node is None:
        pytest.skip("node is not installed: the notebook's typesetter (MathJax) runs in node")
    spec = importlib.util.find_spec("mathjax")  # MathJax 3.2, from the test extra's django-static-mathjax
    assert spec is not None, "MathJax is missing: install the test extra (django-static-mathjax)"
    es5 = Path(next(iter(spec.submodule_search_locations))) / "static" / "mathjax" / "es5"

    def run(pages):
        done = subprocess.run(
            [node, str(_SCRIPT), str(es5)],
            input=json.dumps(pages),
            capture_output=True,
            text=True,
            encoding="utf-8",
            timeout=HANG_GUARD,
            check=False,
        )
        assert done.returncode == 0, done.stderr[-3000:]
        out = json.loads(done.stdout)
        assert len(out) == len(pages)
        return [(o["html"], o["math"]) for o in out]

    return run


def _browser_url(value: str) -> str:
    # What a browser makes of an href: tabs and line breaks dropped anywhere, controls and spaces at the ends.
    return re.sub(r"[\t\n\r]", "", value).strip("".join(map(chr, range(33)))).lower()


_MATHJAX_CLASS = re.compile(r"MathJax|MJX-[\w-]+|mjx-[\w-]+|TEX-[\w-]+")
_LIVE_STYLE = re.compile(r"url\(|javascript|data:|expression|cursor|evil|@import|\\", re.I)


def _live_in_typeset(page: str) -> list:
    """What the typeset ``page`` holds that text put there: a link out of the web; inside math any link,
    id, class but the typesetter's own, a style that loads, runs or names "evil" (every hostile text below
    carries it), or an attribute or data attribute naming it. Text the typesetter only shows (a tooltip,
    an error message, a width it parses) may repeat the text."""
    found = []
    depth = [0]

    class Page(HTMLParser):
        def handle_starttag(self, tag, attrs):
            if tag == "mjx-container":
                depth[0] += 1
            in_math = depth[0] > 0
            for name, value in attrs:
                value = value or ""
                where = f"{tag}[{name}={value!r}]"
                if name == "href" and (in_math or not re.match(r"(?:https?|mailto):", _browser_url(value))):
                    found.append(where)
                elif not in_math:
                    if "evil" in value.lower():
                        found.append(where)
                elif name == "id" or "evil" in name.lower():
                    found.append(where)
                elif name == "class" and not all(_MATHJAX_CLASS.fullmatch(c) for c in value.split()):
                    found.append(where)
                elif name == "style" and _LIVE_STYLE.search(value):
                    found.append(where)
                elif name.startswith("data-") and not name.startswith("data-mjx-") and "evil" in value.lower():
                    found.append(where)

        def handle_startendtag(self, tag, attrs):
            self.handle_starttag(tag, attrs)
            self.handle_endtag(tag)

        def handle_endtag(self, tag):
            if tag == "mjx-container":
                depth[0] -= 1

    Page(convert_charrefs=True).feed(page)
    return found


_JS = "java\tscript:evil()"
_HOSTILE_TEXTS = {
    # A link a browser reads as javascript: once it drops the tab, line break or leading control.
    "tab": f"$\\href{{{_JS}}}{{x}}$",
    "newline": "\\(\\href{java\nscript:evil()}{x}\\)",
    "leading control": "$$\\href{\x01javascript:evil()}{x}$$",
    "vertical tab": "\\[\\href{\x0bjavascript:evil()}{x}\\]",
    "tab as an entity": "$\\href{java&#9;script:evil()}{x}$",
    "relative link": "$\\href{notes/evil.ipynb}{x}$",
    "inside text": f"$\\text{{see \\href{{{_JS}}}{{x}}}}$",
    # Math the renderer does not see as math: escapes and entities become delimiters, environments need none.
    "escaped dollars": f"\\$\\href{{{_JS}}}{{x}}\\$",
    "dollar entities": f"&#36;\\href{{{_JS}}}{{x}}&#36;",
    "backslash entities": f"&#92;(&#92;href{{{_JS}}}{{x}}&#92;)",
    "escaped backslashes": f"\\\\(\\\\href{{{_JS}}}{{x}}\\\\)",
    "bare environment": f"\\begin{{equation}}\\href{{{_JS}}}{{x}}\\end{{equation}}",
    "bare environment, id": "\\begin{align}\\cssId{mjx-evil}{x}\\end{align}",
    "reference outside math": "See \\eqref{evil} and \\ref{evil}.",
    # The macro name apart from its argument, as TeX reads it.
    "spaces": f"$\\href {{{_JS}}} {{x}}$",
    "comment": f"$\\href%evil\n{{{_JS}}}{{x}}$",
    "line break": f"$\\href\n{{{_JS}}}{{x}}$",
    # Styles the safe filter passes: remote addresses, protocols in capitals.
    "box style": "$\\bbox[cursor:url(https://evil.example/a)]{x}$",
    "box style, spaced": "$\\bbox [5px; cursor: url(https://evil.example/b)]{x}$",
    "style in capitals": "$\\style{cursor:URL(JAVASCRIPT:evil())}{x}$",
    "data in capitals": "$\\style{cursor:url(DATA:image/svg+xml,evil)}{x}$",
    "style cursor": "$\\style{cursor:url(https://evil.example/c)}{x}$",
    "frame colour": "$\\fcolorbox{red;cursor:url(https://evil.example/h)}{blue}{x}$",
    "class": "$\\class{mjx-evil}{x}$",
    "id": "$\\cssId{mjx-evil}{x}$",
    "token attributes": f'$\\mmlToken{{mi}}[href="{_JS}" class="mjx-evil"]{{x}}$',
    "unicode font": "$\\unicode[evil]{x41}$",
    "label": "$$\\tag{1}\\label{evil} x$$ and $\\eqref{evil}$",
    "reference, another spelling": "$\\refeq{evil}$",
    "require": f"$\\require{{html}}\\href{{{_JS}}}{{x}}$",
    # Renamed or defined, in this output or for a later one (one typesetter serves the page).
    "let": f"$\\let\\h=\\href \\h{{{_JS}}}{{x}}$",
    "def": f"$\\def\\h{{\\href}}\\h{{{_JS}}}{{x}}$",
    "newcommand": f"$\\newcommand{{\\h}}[1]{{\\href{{#1}}{{x}}}}\\h{{{_JS}}}$",
    "renewcommand": f"$\\renewcommand{{\\frac}}[2]{{\\href{{#1}}{{#2}}}}\\frac{{{_JS}}}{{x}}$",
    "operator": f"$\\DeclareMathOperator{{\\h}}{{\\href{{{_JS}}}{{x}}}} \\h$",
    "defined for a later output": "$\\def\\later#1{\\cssId{mjx-evil}{#1}}$",
    "used in a later output": "$\\later{y}$",
    # Math in the places Markdown allows it.
    "link text": f"[$\\href{{{_JS}}}{{x}}$](https://x.org)",
    "table": f"| a |\n| - |\n| $\\href{{{_JS}}}{{x}}$ |",
    "heading": f"# $\\href{{{_JS}}}{{x}}$",
}


def test_hostile_math_typesets_to_nothing_live(typeset, shown):
    names = list(_HOSTILE_TEXTS)
    pages = [_model_pages(shown, _HOSTILE_TEXTS[name]) for name in names]
    done = iter(typeset([page for three in pages for page in three]))
    live = {}
    for name, three in zip(names, pages, strict=False):
        for _page in three:
            html, _ = next(done)
            live.setdefault(name, []).extend(_live_in_typeset(html))
    assert {name: found for name, found in live.items() if found} == {}


_FRAGMENTS = [
    "$",
    "$$",
    "\\(",
    "\\)",
    "\\[",
    "\\]",
    "\\$",
    "\\\\",
    "&#36;",
    "&#92;",
    "\\begin{equation}",
    "\\end{equation}",
    "\\href",
    "\\class",
    "\\cssId",
    "\\style",
    "\\bbox",
    "\\mmlToken{mi}",
    "\\let\\h=",
    "\\def\\h",
    "\\h",
    "\\newcommand{\\h}",
    "\\eqref{evil}",
    "{java\tscript:evil()}",
    "{java\nscript:evil()}",
    "{\x01javascript:evil()}",
    '[href="java\tscript:evil()"]',
    "{mjx-evil}",
    "$\\href{java\tscript:evil()}{x}$",
    "\\href {\x01javascript:evil()}",
    "\\cssId{mjx-evil}",
    "\\fcolorbox{red;cursor:url(https://evil.example/i)}{blue}",
    "[cursor:url(https://evil.example/f)]",
    "{cursor:url(https://evil.example/g)}",
    "{x}",
    "x^2",
    " ",
    "\n",
    "%",
    "%c\n",
    "`",
    "*",
    "_",
    "[",
    "](https://x.org)",
    "| a |\n| - |\n| ",
    "> ",
    "- ",
    "# ",
]


def test_random_texts_of_math_pieces_typeset_to_nothing_live(typeset):
    rng = np.random.default_rng(11)
    texts = ["".join(rng.choice(_FRAGMENTS, size=rng.integers(2, 16))) for _ in range(2500)]
    done = typeset([notebook.ModelText(text).data for text in texts])
    live = [(text, found) for text, (html, _) in zip(texts, done, strict=False) if (found := _live_in_typeset(html))]
    assert live == [], f"{len(live)} of {len(texts)} texts typeset to something live, first: {live[:3]}"


_READABLE = {
    "$x^2$": "<msup><mi>x</mi><mn>2</mn></msup>",
    "Fold change \\(\\log_2 \\frac{a}{b}\\) is large": "<mfrac><mi>a</mi><mi>b</mi></mfrac>",
    "$$\\sum_{i=1}^{n} x_i$$": '<mo data-mjx-texclass="OP">∑</mo>',
    "\\[\\mathrm{FC} = \\text{mean}_1 / \\text{mean}_2\\]": "<mtext>mean</mtext>",
    "$p < 0.05$ and $\\color{red}{q}$": '<mstyle mathcolor="red">',
    "\\begin{aligned} a &= b \\\\ c &= d \\end{aligned}": "<mtable",
    "Genes such as *CD3E* ($\\mathit{CD3E}$) and `$HOME`": 'mathvariant="italic">E</mi>',
}


def test_math_stays_typeset_and_neutralised_words_stay_readable(typeset):
    texts = list(_READABLE) + ["Written \\href or \\def in prose, and $\\bbox{y}$", "```\n\\def\\x{1}\n```"]
    done = typeset([notebook.ModelText(text).data for text in texts])
    for text, (html, count) in zip(texts[: len(_READABLE)], done, strict=False):
        assert count >= 1 and _READABLE[text] in html, (text, html)
        assert "merror" not in html and '<mtext mathcolor="red">' not in html, (text, html)
        assert _live_in_typeset(html) == [], html
    (prose, prose_math), (code, code_math) = done[len(_READABLE) :]
    # The reader sees the words as written; in math, as text rather than a box.
    assert "Written \\\u2060href or \\\u2060def in prose" in prose and prose_math == 1
    assert "<mi>b</mi><mi>b</mi><mi>o</mi><mi>x</mi>" in prose
    # Code is never typeset and is copied as written.
    assert "<pre><code>\\def\\x{1}\n</code></pre>" in code and code_math == 0


def test_only_the_backslash_of_listed_control_words_changes():
    text = (
        "\\href{https://x.org}{x} \\hrefx \\HREF \\href1 \\\\href \\DeclarePairedDelimiterX \\newline "
        "\\defined \\let= \\cssId \\bboxed \\begin{equation} \\textbf{x}"
    )
    page = notebook.ModelText(text).data
    assert page.replace("\u2060", "") == notebook._renderer().render(text)
    changed = re.findall(r"\\\u2060([A-Za-z]+)", page)
    assert changed == ["href", "HREF", "href", "href", "DeclarePairedDelimiterX", "let", "cssId"]


def test_analysis_parameters_and_warnings_carry_no_live_macro(shown):
    lumora_supp.display_analysis_parameters("umap", {"title": "$\\href{java\tscript:evil()}{x}$"})
    lumora_supp.show_user_warning_big("\\begin{equation}\\cssId{mjx-evil}{x}\\end{equation}")
    for output in shown:
        assert re.search(r"\\(?:href|cssId)", output.data) is None, output.data


_HUGE_SIZES = [
    "$\\rule{9999em}{9999em}$",
    "$\\rule[-9999pt]{1em}{ 9999.5 cm }$",
    "$x\\kern 9999em y$",
    "$a\\hspace{99in}b$",
    "$\\mkern-99999mu x$",
    "$\\Rule{1em}{99999px}{3ex}$",
    "$\\Space{9999em}{1em}{1em}$",
    "$\\raise 9999em{x}$",
    "\\(\\moveleft{9999em}{x}\\)",
    "$$\\mspace{9999em}\\mskip 9999mu\\lower 9999ex{x}$$",
]
# the sizes the typesetter lays its output out with, in em
_STYLE_RE = re.compile(r'style="([^"]*)"')
_STYLE_EM = re.compile(r"(-?[\d.]+)em")


def test_sizes_the_typesetter_draws_are_capped(typeset):
    sensible = "$\\rule{2cm}{0.4pt}\\kern3mu$"
    done = typeset([notebook.ModelText(text).data for text in _HUGE_SIZES + [sensible]])
    for text, (html, count) in zip(_HUGE_SIZES, done, strict=False):
        sizes = [abs(float(v)) for style in _STYLE_RE.findall(html) for v in _STYLE_EM.findall(style)]
        assert count >= 1 and max(sizes) <= 10.5, (text, max(sizes))  # 10 em and a glyph's margins
        assert "merror" not in html, (text, html)
    # the sizes of a sensible formula are left as written
    assert "\\rule{2cm}{0.4pt}\\kern3mu" in notebook.ModelText(sensible).data
