"""Text helpers shared by the notebook and Word renderers."""

from __future__ import annotations

import re

# An opening or closing Markdown code fence.
FENCE_RE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
_XML_ILLEGAL_RE = re.compile(r"[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")


def xml_text(text) -> str:
    """``text`` without the characters an Office XML part cannot hold."""
    return _XML_ILLEGAL_RE.sub("", str(text))
