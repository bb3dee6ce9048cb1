"""Notebook rendering, Word and Excel documents, download links and image grids.

Everything a notebook user of the assistant sees or downloads passes through
here: model text (Markdown) rendered to HTML with raw HTML off, parameter tables,
Word documents built with python-docx and merged with docxcompose, Excel
workbooks written with xlsxwriter, data-URL download links, grids of base64
PNG figures (Pillow), and the reproducible call text of a tool run.
"""

from .download import creat_download_link
from .images import (
    auto_ncols_from_imgs,
    display_base64_auto,
    display_img_base64,
    merge_base64_pngs_flow_nostretch_no_clip,
    merge_base64_pngs_grid_nostretch,
)
from .notebook import (
    display_analysis_parameters,
    render_gemini_questions,
    render_velta_explanation,
    render_velta_info,
    show_user_warning_big,
)
from .repro import build_repro_code_snippet_clean
from .word import create_doc_with_style, merge_docx_buffers_docxcompose
from .workbook import save_to_excel_buffer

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
