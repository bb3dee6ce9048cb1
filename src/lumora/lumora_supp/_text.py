"""Text helpers shared by the notebook and Word renderers."""

from __future__ import annotations

import re

# An opening or closing Markdown code fence.
FENCE_RE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
_XML_ILLEGAL_RE = re.compile(r"[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")


def xml_text(text) -> str:
    """``text`` without the characters an Office XML part cannot hold."""
    return _XML_ILLEGAL_RE.sub("", str(text))


_SURROGATE_RE = re.compile("[\ud800-\udfff]")


def whole_text(text: str) -> str:
    """``text`` with each unpaired surrogate (half of a split emoji, say) as U+FFFD.

    Such a text cannot be encoded as UTF-8: the notebook could not be sent
    it and an .h5ad file could not hold it.  A pair written as two halves
    becomes the one character it stands for.
    """
    if not _SURROGATE_RE.search(text):
        return text
    return text.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "replace")


def whole_texts(value):
    """``value`` with ``whole_text`` applied to every text in it, map keys and list items included."""
    if isinstance(value, str):
        return whole_text(value)
    if isinstance(value, dict):
        return {whole_texts(k): whole_texts(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(whole_texts(v) for v in value)
    return value
