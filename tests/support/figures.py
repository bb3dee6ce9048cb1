"""Figure checks shared by the plotting tests."""

import base64
import io

import pytest
from PIL import Image


def assert_png_150(text):
    """``text`` is base64 PNG rendered at 150 dpi."""
    raw = base64.b64decode(text)
    assert raw[:8] == b"\x89PNG\r\n\x1a\n"
    assert Image.open(io.BytesIO(raw)).info["dpi"] == pytest.approx((150, 150), abs=0.1)
