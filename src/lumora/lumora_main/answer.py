"""The transaction record ``ask`` returns, with a short notebook display.

The record is a plain map of the request (its query, the tool, the arguments,
the tool's result with its figures as base64 text, the explanation).  As the
last line of a notebook cell it would otherwise be shown whole: hundreds of
kilobytes of base64 under a figure the notebook has already shown.
"""

from __future__ import annotations

import html

__all__ = ["TransactionRecord"]

_QUERY_SHOWN = 120


def _texts_in(value) -> list[str]:
    """The texts of an image entry: one text, or the texts of a list or map (one level deep)."""
    if isinstance(value, str):
        return [value] if value else []
    if isinstance(value, (list, tuple)):
        return [v for v in value if isinstance(v, str) and v]
    if isinstance(value, dict):
        return [v for v in value.values() if isinstance(v, str) and v]
    return []


def _count_tables(value) -> int:
    if value is None:
        return 0
    if isinstance(value, (list, tuple, dict)):
        return len(value)
    return 1


def _size(n_bytes: float) -> str:
    if n_bytes < 1024:
        return f"{int(n_bytes)} B"
    if n_bytes < 1024 * 1024:
        return f"{n_bytes / 1024:.0f} KB"
    return f"{n_bytes / (1024 * 1024):.1f} MB"


def _plural(n: int, word: str) -> str:
    return f"{n} {word}" + ("" if n == 1 else "s")


class TransactionRecord(dict):
    """A transaction record: a ``dict`` whose notebook display is a short summary.

    Everything a map does is unchanged (keys, copies, pickling, equality with a
    plain ``dict``); only IPython's text and HTML display show the tool, the
    query and what the record holds instead of its contents.
    """

    def _summary(self):
        """(tool, query, list of what the record holds)."""
        tool = self.get("plot_func")
        query = str(self.get("query", ""))
        if len(query) > _QUERY_SHOWN:
            query = query[: _QUERY_SHOWN - 1] + "…"
        held = []
        result = self.get("plot_result")
        if isinstance(result, dict):
            figures = _texts_in(result.get("img_base64"))
            # Tools often keep the same figure under "images" too: each payload counts once.
            payloads = set(figures) | set(_texts_in(result.get("images")))
            if payloads:
                # base64 carries three bytes in four characters
                size = sum(len(text) for text in payloads) * 3 / 4
                what = _plural(len(figures), "figure") if figures else _plural(len(payloads), "image")
                held.append(f"{what} ({_size(size)})")
            if result.get("html_base64"):
                held.append("an HTML page")
            n_tables = _count_tables(result.get("table_summaries"))
            if n_tables:
                held.append(_plural(n_tables, "table"))
            if result.get("warning_message"):
                held.append("a warning")
        elif result is not None:
            held.append("a result without figures")
        explanation = self.get("explanation")
        if isinstance(explanation, str) and explanation:
            held.append(f"an explanation ({len(explanation):,} characters)")
        if self.get("plot_code"):
            held.append("code")
        if self.get("plot_params"):
            held.append("arguments")
        if self.get("report") is not None:
            held.append("a Word report")
        return tool, query, held

    def _summary_lines(self) -> list[str]:
        tool, query, held = self._summary()
        return [
            "lumora answer" + (f": {tool}" if tool else ""),
            f"  query: {query!r}",
            "  holds: " + (", ".join(held) if held else "nothing besides the query"),
            "  keys: " + ", ".join(str(key) for key in self),
        ]

    def _repr_pretty_(self, p, cycle) -> None:
        p.text("\n".join(self._summary_lines()))

    def _repr_html_(self) -> str:
        tool, query, held = self._summary()
        rows = [
            ("query", query),
            ("holds", ", ".join(held) if held else "nothing besides the query"),
            ("keys", ", ".join(str(key) for key in self)),
        ]
        body = "".join(
            f'<tr><th style="text-align:left">{name}</th><td style="text-align:left">{html.escape(value)}</td></tr>'
            for name, value in rows
        )
        title = "lumora answer" + (f": <code>{html.escape(str(tool))}</code>" if tool else "")
        return f"<div><b>{title}</b><table>{body}</table></div>"
