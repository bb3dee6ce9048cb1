"""Rendering of matplotlib figures into base64 PNG text, with a CJK font behind the default one."""

from __future__ import annotations

import base64
import contextlib
import contextvars
import io
import os
import re
import warnings

__all__ = [
    "fig_to_base64_png",
    "figure_outline",
    "outline_of_png",
    "collecting_outlines",
    "DPI",
    "cjk_fonts",
    "cjk_text_support",
    "cjk_font_family",
    "CJK_FONT_PACKAGE",
]

DPI = 150

#: The Debian/Ubuntu package that brings a font with Hangul (and the other CJK scripts).
CJK_FONT_PACKAGE = "fonts-noto-cjk"

CJK_FONT_HINT = (
    "Korean (CJK) text in figures shows as empty boxes: no CJK font is installed; "
    f"install the font package {CJK_FONT_PACKAGE} (apt-get install {CJK_FONT_PACKAGE})."
)

# Korean families first; any other CJK family also holds the Hangul syllables.
_CJK_FAMILIES = (
    "Noto Sans CJK KR",
    "Noto Sans KR",
    "Source Han Sans KR",
    "NanumGothic",
    "NanumBarunGothic",
    "Malgun Gothic",
    "Apple SD Gothic Neo",
    "AppleGothic",
    "Noto Sans CJK JP",
    "Noto Sans CJK SC",
    "Noto Sans CJK TC",
    "Noto Sans CJK HK",
    "Source Han Sans",
    "Noto Serif CJK KR",
    "Noto Serif CJK JP",
)
_CJK_FILE_MARKS = (
    "notosanscjk",
    "notoserifcjk",
    "notosanskr",
    "sourcehansans",
    "nanum",
    "malgun",
    "applesdgothic",
    "applegothic",
)
_CJK_TEXT = re.compile("[\u1100-\u11ff\u3040-\u30ff\u3130-\u318f\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7af]")
_MISSING_GLYPH = r"Glyph \d+ .*missing from font"

_font_state: dict = {}


def _installed_cjk_family(names) -> str | None:
    return next((family for family in _CJK_FAMILIES if family in names), None)


def cjk_font_family() -> str | None:
    """The name of an installed font family with Hangul, or None; looked up once per process.

    A font installed after matplotlib built its font list is not in that list:
    the system's font files with a CJK family's file name are then added to it.
    """
    if "family" not in _font_state:
        from matplotlib import font_manager

        manager = font_manager.fontManager
        family = _installed_cjk_family({f.name for f in manager.ttflist})
        if family is None:
            for path in font_manager.findSystemFonts():
                name = os.path.basename(path).lower().replace("-", "").replace("_", "")
                if any(mark in name for mark in _CJK_FILE_MARKS):
                    try:
                        manager.addfont(path)
                    except (OSError, RuntimeError, ValueError):  # an unreadable file is no font
                        continue
            family = _installed_cjk_family({f.name for f in manager.ttflist})
        _font_state["family"] = family
    return _font_state["family"]


def cjk_fonts(func):
    """Decorate a plotting function: an installed CJK font family behind the default ones during its call."""
    return _CjkFonts()(func)


class _CjkFonts(contextlib.ContextDecorator):
    """Around a plotting call: an installed CJK family behind the default font families.

    Texts take their font families when they are made, and the library's
    layout steps measure them long before the PNG is written, so the family
    list is set for the whole call and put back after it (only this one
    setting, and only when the call left it as it was given). Without a CJK
    font, the per-glyph warnings are held back; the figure payload then says
    in one line which package to install.
    """

    def _recreate_cm(self):
        # One state per call, so a call inside another decorated call keeps its own.
        return type(self)()

    def __enter__(self):
        import matplotlib as mpl

        self._stack = contextlib.ExitStack()
        family = cjk_font_family()
        if family is None:
            self._stack.enter_context(warnings.catch_warnings())
            warnings.filterwarnings("ignore", message=_MISSING_GLYPH, category=UserWarning)
            return self
        rc = mpl.rcParams
        own = list(rc["font.family"])
        if family not in own:
            rc["font.family"] = [*own, family]
            given = list(rc["font.family"])

            def restore():
                if list(rc["font.family"]) == given:
                    rc["font.family"] = own

            self._stack.callback(restore)
        return self

    def __exit__(self, *exc):
        self._stack.close()
        return False


def _cjk_texts(fig) -> list:
    from matplotlib.text import Text

    return [t for t in fig.findobj(Text) if _CJK_TEXT.search(t.get_text() or "")]


@contextlib.contextmanager
def cjk_text_support(fig):
    """Draw ``fig``'s Korean (CJK) text inside this block with an installed CJK font.

    Each text holding CJK characters gets the CJK family behind its own
    families (matplotlib falls back per glyph) for this block only. Without such
    a font, one line says which font package to install, once per process,
    instead of a warning per glyph. Figures without CJK text are drawn as they are.
    """
    texts = _cjk_texts(fig)
    if not texts:
        yield
        return
    family = cjk_font_family()
    if family is None:
        if not _font_state.get("hinted"):
            _font_state["hinted"] = True
            print(CJK_FONT_HINT)
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message=_MISSING_GLYPH, category=UserWarning)
            yield
        return
    own = [list(t.get_fontproperties().get_family()) for t in texts]
    for text, families in zip(texts, own, strict=False):
        text.set_fontfamily([*families, family] if family not in families else families)
    try:
        yield
    finally:
        for text, families in zip(texts, own, strict=False):
            text.set_fontfamily(families)


def fig_to_base64_png(fig=None, *, dpi: int = DPI, bbox_inches="tight", close: bool = True) -> str:
    """Render ``fig`` (default: the current figure) as PNG and return base64 text.

    The figure is rendered at 150 dpi with a tight bounding box (which keeps a
    legend or title placed outside the axes), the buffer is closed, and the
    figure is closed unless ``close`` is false.
    """
    import matplotlib.pyplot as plt

    if fig is None:
        fig = plt.gcf()
    buf = io.BytesIO()
    outlines = _collected.get()
    try:
        # Read before drawing, as the figure was built: the PNG itself stays the plain rendering.
        outline = figure_outline(fig) if outlines is not None else None
        with cjk_text_support(fig):
            fig.savefig(buf, format="png", dpi=dpi, bbox_inches=bbox_inches)
        buf.seek(0)
        text = base64.b64encode(buf.getvalue()).decode("utf-8")
    finally:
        buf.close()
        if close:
            plt.close(fig)
    if outlines is not None:
        outlines[text] = outline
    return text


# The outlines of the figures rendered inside ``collecting_outlines``, payload -> outline; None outside.
# A context variable, so a collection belongs to the call that opened it and to nothing else.
_collected: contextvars.ContextVar = contextvars.ContextVar("lumora_figure_outlines", default=None)


@contextlib.contextmanager
def collecting_outlines():
    """Within the block, every figure rendered by ``fig_to_base64_png`` leaves its outline in the map yielded.

    The map goes from the base64 payload to the figure's outline: a model
    that is sent no image is told the outlines of the figures it is asked
    about, which travel beside the figures rather than inside their PNGs.
    """
    found: dict = {}
    token = _collected.set(found)
    try:
        yield found
    finally:
        _collected.reset(token)


# The PNG text entry that carried a figure's outline in answers saved by earlier versions.
OUTLINE_KEY = "Description"

# Tick labels listed per axis at most: a heatmap's gene axis may hold thousands.
_MAX_TICKS = 40


def _texts(labels) -> list:
    return [t.get_text() for t in labels if t.get_text().strip()]


def _axis_line(name: str, label: str, limits, ticks: list) -> str:
    line = f"{name} axis" + (f' "{label}"' if label else "")
    if ticks and not all(_is_number(t) for t in ticks):
        shown = ticks[:_MAX_TICKS]
        line += ": " + ", ".join(shown) + (f" (and {len(ticks) - len(shown)} more)" if len(ticks) > len(shown) else "")
    else:
        line += f" from {limits[0]:.4g} to {limits[1]:.4g}"
    return line


def _is_number(text: str) -> bool:
    try:
        float(text.replace("\u2212", "-"))
        return True
    except ValueError:
        return False


def figure_outline(fig) -> str:
    """What a figure shows, in words: its title, and per panel the title, the axes and the legend.

    Kept beside the figure (``collecting_outlines``), so that a model which takes
    no images can be told what the figure is about along with the table behind it.
    """
    lines = []
    title = fig._suptitle.get_text() if getattr(fig, "_suptitle", None) is not None else ""
    if title.strip():
        lines.append(f'Figure title: "{title}"')
    for number, ax in enumerate(fig.get_axes(), start=1):
        if not ax.get_visible() or not ax.axison and not ax.get_title():
            continue
        parts = []
        titles = [ax.get_title(loc) for loc in ("left", "center", "right") if ax.get_title(loc).strip()]
        if titles:
            parts.append("title " + " / ".join(f'"{t}"' for t in titles))
        try:
            parts.append(_axis_line("x", ax.get_xlabel(), ax.get_xlim(), _texts(ax.get_xticklabels())))
            parts.append(_axis_line("y", ax.get_ylabel(), ax.get_ylim(), _texts(ax.get_yticklabels())))
        except Exception:  # noqa: BLE001  (None)
            pass
        legend = ax.get_legend()
        if legend is not None:
            entries = _texts(legend.get_texts())
            heading = legend.get_title().get_text()
            parts.append("legend" + (f' "{heading}"' if heading else "") + ": " + ", ".join(entries[:_MAX_TICKS]))
        if parts:
            lines.append(f"Panel {number}: " + "; ".join(parts))
    return "\n".join(lines)


def outline_of_png(b64: str) -> str:
    """The outline an earlier version wrote into a PNG, or the empty text when it holds none."""
    from PIL import Image

    try:
        with Image.open(io.BytesIO(base64.b64decode(b64))) as image:
            return str(getattr(image, "text", {}).get(OUTLINE_KEY, ""))
    except Exception:  # noqa: BLE001  (a PNG without a readable outline has none)
        return ""
