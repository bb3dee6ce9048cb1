"""What the notebook user sees of a result: explanations, figures, tables and code.

The methods here take the assistant as ``self`` and are bound into the class
``lumora``; ``show_code_snippet``, ``_detect_base64_type`` and
``display_base64_auto`` are module functions.  Model text always reaches the
notebook through ``render_velta_explanation`` (HTML made in Python, raw HTML off).
"""

from __future__ import annotations

import base64
import html as _html
import time
import traceback
from typing import TYPE_CHECKING

import pandas as pd
from IPython.display import HTML, Image, display

from lumora._figure import outline_of_png
from lumora._typecheck import strict_types
from lumora.lumora_supp import (
    auto_ncols_from_imgs,
    creat_download_link,
    create_doc_with_style,
    display_img_base64,
    merge_base64_pngs_grid_nostretch,
    render_velta_explanation,
    save_to_excel_buffer,
)

from .explain_prompts import EXPLAIN_GENERAL_PROMPT, EXPLAIN_RESULT_PROMPT
from .gateway import _last_usage_value, _status_failed
from .hosted import FiguresRefused, figures_to_model

if TYPE_CHECKING:
    import io
    from collections.abc import Mapping, Sequence
    from typing import Any

    from .gateway import LLMResult

__all__ = [
    "show_code_snippet",
    "_detect_base64_type",
    "display_base64_auto",
    "explain_analysis_result",
    "explain_in_general_sense",
    "display_table_summaries",
    "display_explanation",
    "display_plot_img_base64",
    "generate_and_display_explanation",
    "explanation_failed_line",
    "NO_FIGURES_SENT",
    "figure_data_parts",
]

_NO_IMAGE_TO_EXPLAIN = "ℹ️ INFO: This result has no image, so it cannot be explained from an image."
NO_FIGURES_SENT = (
    "ℹ️ INFO: No figure is sent to the model: explanations are asked from each figure's data "
    "(its tables, title and axes)."
)
_FIGURES_REFUSED = (
    "⚠️ WARNING: {refusal}: the model takes no images, so explanations are asked from each "
    "figure's data (its tables, title and axes) from now on."
)

# Rows of each table sent in place of a figure: the tools put the strongest signals first.
_TABLE_ROWS = 30


def _print_error_line(exc: BaseException) -> None:
    print("❌ ERROR:", type(exc).__name__, ":", exc)
    traceback.print_exc()


# ---------------------------------------------------------------------------
# model explanations
# ---------------------------------------------------------------------------


def _gather_images(result_data) -> list:
    """The image texts of a result's image entry, in the entry's order; texts only, not entered deeper."""
    if isinstance(result_data, str):
        return [result_data]
    if isinstance(result_data, list):
        return [item for item in result_data if isinstance(item, str)]
    if isinstance(result_data, dict):
        return [value for value in result_data.values() if isinstance(value, str)]
    return []


def _done_line(started: float, usage) -> None:
    print(f"done ({time.time() - started:.2f}, {_last_usage_value(usage)})")


def explanation_failed_line(exc: BaseException, what: str = "explanation") -> str:
    """The one line that reports a failed explanation or answer call (a 429 after the retries, say)."""
    return f"⚠️ WARNING: The {what} could not be generated ({type(exc).__name__}: {exc})."


def _ask_with_status(self, prompt, **kwargs):
    """``ask_inner`` under an open status line: the line is completed when the call raises."""
    try:
        return self.ask_inner(prompt, **kwargs)
    except Exception:
        _status_failed()
        raise


def _table_texts(tables, name="table") -> list:
    """Each table of a result (a frame, or maps of frames) as CSV text under its name, cut to its first rows."""
    if isinstance(tables, pd.DataFrame):
        shown = tables.head(_TABLE_ROWS)
        cut = f" (the first {len(shown)} of {len(tables)} rows)" if len(tables) > len(shown) else ""
        return [f"[TABLE {name}{cut}]\n" + shown.to_csv(float_format="%.4g").strip()]
    if isinstance(tables, dict):
        return [
            text
            for key, value in tables.items()
            for text in _table_texts(value, str(key) if name == "table" else f"{name} - {key}")
        ]
    return []


def figure_data_parts(images, tables, outlines=None) -> list:
    """The text that stands for a result's figures: each figure's title and axes, then the tables behind them.

    ``outlines`` holds the outline of each of ``images`` (kept beside the figures);
    a figure without one is read for the outline an earlier version wrote into its PNG.
    """
    given = list(outlines) if isinstance(outlines, list) and len(outlines) == len(images) else [""] * len(images)
    outlines = [str(outline or "") or outline_of_png(image) for outline, image in zip(given, images, strict=False)]
    parts = [
        "[FIGURE DATA]\nThe figure itself is not shown; it is described by its title and axes and by "
        "the tables it was drawn from."
    ]
    for number, outline in enumerate(outlines, start=1):
        label = f"[FIGURE {number}]" if len(outlines) > 1 else "[FIGURE]"
        parts.append(label + "\n" + (outline or "(no title or axes recorded)"))
    return parts + _table_texts(tables)


def explain_analysis_result(
    self,
    target_tool: str,
    ai_args: Mapping[str, Any],
    result_data: Any,
    user_query: str,
    tables: Any = None,
    outlines: Any = None,
) -> LLMResult | None:
    """Ask the model to interpret a tool result, its images attached.

    Where figures may not go to the model (the setting, or a model that
    refused one), each figure's title and axes (``outlines``, in the shape of
    ``result_data``) and the result's ``tables`` are sent as text instead.
    Returns the gateway's ``LLMResult``, or None (silently, without a model call) when ``result_data`` holds no image text.
    """
    images = _gather_images(result_data)
    if not images:
        return None
    prompt = EXPLAIN_RESULT_PROMPT.format(
        data_context=self.data_context,
        user_query=user_query,
        target_tool=target_tool,
        ai_args=ai_args,
    ).strip()
    started = time.time()
    print("✅ Generating an explanation .. ", end="")
    # The dataset description reaches the model through the prompt itself, not the role text.
    refusal = None
    if figures_to_model(self):
        try:
            answer = self.ask_inner(
                prompt, schema=None, system_message="", data_context="", images_base64=images, extra_text_parts=None
            )
        except FiguresRefused as exc:
            refusal = exc
        except Exception:
            _status_failed()
            raise
        else:
            _done_line(started, answer.usage)
            return answer
    answer = _ask_with_status(
        self,
        prompt,
        schema=None,
        system_message="",
        data_context="",
        images_base64=None,
        extra_text_parts=figure_data_parts(images, tables, _gather_images(outlines)),
    )
    _done_line(started, answer.usage)
    if refusal is not None:
        # Only now is the figure known to be what the server refused: the same request without it went through.
        self.figures_refused = True
        print(_FIGURES_REFUSED.format(refusal=refusal))
    return answer


def explain_in_general_sense(self, user_query: str) -> LLMResult:
    """Ask the model for a general expert answer grounded in the dataset description; returns the ``LLMResult``."""
    prompt = EXPLAIN_GENERAL_PROMPT.format(data_context=self.data_context, user_query=user_query).strip()
    started = time.time()
    print("✅ Generating an explanation .. ", end="")
    answer = _ask_with_status(self, prompt, schema=None)
    _done_line(started, answer.usage)
    return answer


def generate_and_display_explanation(
    self,
    user_query: str,
    target_function_name: str,
    ai_generated_args: Mapping[str, Any],
    plot_result: Mapping[str, Any],
    total_usage: int,
    show: bool = True,
    outlines: Sequence[Any] | None = None,
) -> tuple[str | None, io.BytesIO | None, int]:
    """Explain a kept tool result, render it, and build its Word document.

    ``outlines`` (the record's ``figure_outlines``) describes the figures to a
    model that is sent no image.  Returns ``(explanation text, Word document,
    token total)``; the first two are None when there is nothing to explain,
    the model gave no text or the model call failed (reported in one line: the
    result itself is kept).  With ``show`` false nothing is rendered and no
    link is shown, but the document is still built.
    """
    try:
        images = plot_result.get("img_base64")
    except Exception:
        print("❌ ERROR: Contents not available.")
        return None, None, total_usage
    if not _gather_images(images):
        if show:
            print(_NO_IMAGE_TO_EXPLAIN)
        return None, None, total_usage
    try:
        answer = self.explain_analysis_result(
            target_function_name,
            ai_generated_args,
            images,
            user_query,
            tables=plot_result.get("table_summaries"),
            outlines=outlines,
        )
    except Exception as exc:
        print(explanation_failed_line(exc))
        return None, None, total_usage
    if answer is None:
        return None, None, total_usage
    content, usage = answer.content, answer.usage
    total_usage = total_usage + usage["total_tokens"]
    if content is None:
        return None, None, total_usage
    if show:
        render_velta_explanation(content)
    report = create_doc_with_style(content, images, user_query)
    if show:
        display(HTML(creat_download_link(report, str(user_query) + ".docx")))
        print(" ")
    return content, report, total_usage


@strict_types
def display_explanation(
    self, explanation_text: str | None, img_b64: str | Sequence[str] | None = None, title: str = None
) -> None:
    """Render an existing explanation; with an image and a title, also offer its Word document."""
    render_velta_explanation(explanation_text)
    if img_b64 is None or title is None:
        return None
    report = create_doc_with_style(explanation_text, img_b64, title)
    display(HTML(creat_download_link(report, title + ".docx")))
    print(" ")
    return None


# ---------------------------------------------------------------------------
# reproducible code
# ---------------------------------------------------------------------------


def show_code_snippet(spec_res: str | dict[str, Any], key: str = "plot_code") -> None:
    """Put the reproducible code into the notebook's next input cell.

    Outside an interactive IPython shell there is no next cell, so the code is printed.

    Parameters
    ----------
    spec_res
        The code text, or a map holding it under ``key`` (a transaction record).
    key
        The entry of the map that holds the code.

    Returns
    -------
    None
        The code goes to the notebook (or is printed).
    """
    code = None
    if isinstance(spec_res, dict):
        if key in spec_res:
            code = spec_res[key]
    elif isinstance(spec_res, str):
        code = spec_res
    if code is None:
        print("❌ ERROR: Code snippet not available.")
        return None
    from IPython import get_ipython

    shell = get_ipython()
    if shell is None:
        print(code)
        return None
    shell.set_next_input(code, replace=False)
    return None


# ---------------------------------------------------------------------------
# base64 payloads
# ---------------------------------------------------------------------------

_HTML_MARKERS = (b"<html", b"<!doctype", b"<div", b"<script")


@strict_types
def _detect_base64_type(b64: str) -> str:
    """Kind of a base64 payload from its leading bytes: png, jpeg, gif, webp, html or unknown."""
    try:
        head = base64.b64decode("".join(b64.split())[:2000])
    except Exception:
        return "unknown"
    if head.startswith(b"\x89PNG"):
        return "png"
    if head.startswith(b"\xff\xd8"):
        return "jpeg"
    if head.startswith(b"GIF8"):
        return "gif"
    if head.startswith(b"RIFF") and b"WEBP" in head[:16]:
        return "webp"
    lowered = head[:200].lower()
    if any(marker in lowered for marker in _HTML_MARKERS):
        return "html"
    return "unknown"


def _image_markup(kind: str, payload: str) -> str:
    return (
        "\n"
        + " " * 16
        + '<div style="width:100%; overflow:auto;">'
        + "\n"
        + " " * 18
        + '<img src="data:image/'
        + kind
        + ";base64,"
        + _html.escape(payload)
        + '"'
        + "\n"
        + " " * 23
        + 'style="max-width:100%; height:auto; display:block;">'
        + "\n"
        + " " * 16
        + "</div>"
        + "\n"
        + " " * 16
    )


def _iframe_markup(src: str, width, height) -> str:
    return (
        "\n"
        + " " * 12
        + '<iframe src="'
        + src
        + '"'
        + ' width="'
        + str(width)
        + '"'
        + ' height="'
        + str(height)
        + '"'
        + "\n"
        + " " * 20
        + 'frameborder="0"></iframe>'
        + "\n"
        + " " * 12
    )


def display_base64_auto(
    imgs: str | list[str] | dict[Any, str], use_html_img: bool = True, iframe_size: tuple[int, int] = (900, 500)
) -> None:
    """Show base64 payloads by what they hold: images inline, HTML pages in an iframe.

    Parameters
    ----------
    imgs
        One payload, a list of payloads or a map whose values are payloads; other items (and
        other containers) are skipped silently.
    use_html_img
        Show an image as an HTML ``<img>`` scaled to the cell's width; False shows it at its
        own size.
    iframe_size
        (width, height) of the frame an HTML page is shown in.

    Returns
    -------
    None
        The payloads go to the notebook's display.
    """

    def show_one(b64):
        payload = "".join(b64.split())
        kind = _detect_base64_type(payload)
        if kind in ("png", "jpeg", "gif", "webp"):
            if use_html_img:
                display(HTML(_image_markup(kind, payload)))
            else:
                display(Image(data=base64.b64decode(payload)))
            return None
        if kind == "html":
            width, height = iframe_size
            display(HTML(_iframe_markup("data:text/html;base64," + payload, width, height)))
            return None
        print("⚠️ Unknown base64 type — cannot display")
        return None

    if isinstance(imgs, str):
        show_one(imgs)
    elif isinstance(imgs, list):
        for item in imgs:
            if isinstance(item, str):
                show_one(item)
    elif isinstance(imgs, dict):
        for item in imgs.values():
            if isinstance(item, str):
                show_one(item)
    return None


# ---------------------------------------------------------------------------
# figures and tables of a result
# ---------------------------------------------------------------------------


def display_plot_img_base64(self, plot_result: Mapping[str, Any]) -> None:
    """Show a result's figure: an HTML page in a frame, or all images merged into one grid."""
    try:
        page = plot_result.get("html_base64")
        if page:
            display_base64_auto(page, iframe_size=plot_result.get("WH", (800, 600)))
            return None
        images = plot_result.get("img_base64")
        if not images:
            print("⚠️ WARNING: No img_base64 found.")
            return None
        ncols = auto_ncols_from_imgs(images, verbose=True)
        merged = merge_base64_pngs_grid_nostretch(images, ncols=ncols, pad=10, verbose=True)
        if merged:
            display_img_base64(merged)
        else:
            print("⚠️ WARNING: Image not found or none.")
    except Exception as exc:
        _print_error_line(exc)
    return None


@strict_types
def display_table_summaries(self, plot_result: Mapping[str, Any], table_name: str = "table") -> None:
    """Show a result's tables (under headings for maps of tables) and offer them as one Excel download."""
    try:
        tbl = plot_result.get("table_summaries")
        book = {}
        if isinstance(tbl, pd.DataFrame):
            display(tbl)
            book[table_name] = tbl
        elif isinstance(tbl, dict):
            for key, value in tbl.items():
                print("=== Selected " + str(plot_result["data"]) + "s for " + str(key) + " ===")
                if isinstance(value, pd.DataFrame):
                    display(value)
                    book[key] = value
                elif isinstance(value, dict):
                    for inner_key, inner_value in value.items():
                        print(inner_key)
                        display(inner_value)
                        book[str(key) + "-" + str(inner_key)] = inner_value
        if book:
            workbook = save_to_excel_buffer(book, pv_cutoff=0.1)
            display(HTML(creat_download_link(workbook, table_name + ".xlsx", doc_name="table")))
    except Exception as exc:
        _print_error_line(exc)
    return None
