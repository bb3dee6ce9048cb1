"""Excel workbooks written in memory with xlsxwriter."""

from __future__ import annotations

import io
import re
from collections.abc import Mapping

import numpy as np

from ._text import xml_text as _xml_text

_SHEET_BAD_RE = re.compile(r"[\[\]:*?/\\]")
_PVAL_NAME_RE = re.compile(r"(p[_\-. ]?val|pvalue|p[_\-. ]?adj|padj|fdr|q[_\-. ]?val|^p$)", re.I)


def _sheet_names(names) -> list:
    r"""Valid, unique Excel sheet names (31 characters, none of []:*?/\, case-insensitively unique)."""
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


def save_to_excel_buffer(tables, pv_cutoff: float = 0.1, *, index: bool = True):
    """Write tables into one in-memory .xlsx workbook, one sheet per table, in map order.

    Sheet names are made valid and unique.  Text cells are always written as
    text, never as formulas or links.  In p-value columns (p-val, padj, FDR,
    q-val ...), cells below ``pv_cutoff`` are highlighted.  ``index`` false
    leaves the row labels out.  Returns an ``io.BytesIO`` positioned at its start.
    """
    import pandas as pd

    if not isinstance(tables, Mapping) or not tables:
        raise ValueError("save_to_excel_buffer needs a non-empty map of sheet name to table")
    names = _sheet_names(str(k) for k in tables.keys())
    buf = io.BytesIO()
    options = {"strings_to_formulas": False, "strings_to_urls": False, "nan_inf_to_errors": True}
    with pd.ExcelWriter(buf, engine="xlsxwriter", engine_kwargs={"options": options}) as writer:
        highlight = writer.book.add_format({"bg_color": "#C6EFCE", "font_color": "#006100"})
        for sheet, value in zip(names, tables.values(), strict=False):
            frame = _as_frame(value)
            frame.to_excel(writer, sheet_name=sheet, index=index)
            ws = writer.sheets[sheet]
            n_idx = frame.index.nlevels if index else 0
            n_head = frame.columns.nlevels + (1 if frame.columns.nlevels > 1 else 0)
            ws.freeze_panes(n_head, n_idx)
            if frame.columns.nlevels == 1 and len(frame):
                for j, col in enumerate(frame.columns):
                    if _PVAL_NAME_RE.search(str(col)) and pd.api.types.is_numeric_dtype(frame.iloc[:, j]):
                        ws.conditional_format(
                            n_head,
                            n_idx + j,
                            n_head + len(frame) - 1,
                            n_idx + j,
                            {"type": "cell", "criteria": "<", "value": float(pv_cutoff), "format": highlight},
                        )
            sample = frame.head(200)
            for j, col in enumerate(frame.columns):
                width = max([len(str(col))] + [len(str(v)) for v in sample.iloc[:, j].tolist()])
                ws.set_column(n_idx + j, n_idx + j, min(max(width + 2, 8), 50))
    buf.seek(0)
    return buf
