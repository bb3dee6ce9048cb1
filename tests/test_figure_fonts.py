"""Korean text in figures: drawn with an installed CJK font, or one line naming the font package to install."""

import warnings

import numpy as np
import pandas as pd
import pytest

import lumora.figkit as fk
from lumora import _figure


def _korean_box_plot():
    rng = np.random.default_rng(0)
    df = pd.DataFrame(rng.uniform(1, 50, size=(6, 2)), columns=["T 세포", "B cell"], index=[f"s{i}" for i in range(6)])
    df["Group"] = ["정상", "종양"] * 3
    return fk.plot_pct_box(df, title="세포 비율", ylabel="비율 (%)", show=False)


def _missing_glyphs(record):
    return [str(w.message) for w in record if "missing from font" in str(w.message)]


@pytest.mark.skipif(_figure.cjk_font_family() is None, reason=f"no CJK font installed ({_figure.CJK_FONT_PACKAGE})")
def test_korean_text_is_drawn_with_the_installed_cjk_font(capsys):
    import matplotlib as mpl

    before = list(mpl.rcParams["font.family"])
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        _korean_box_plot()
    assert _missing_glyphs(record) == []
    assert capsys.readouterr().out == ""
    # the fallback lives only during the call: the process-wide default is as it was
    assert list(mpl.rcParams["font.family"]) == before


def test_without_a_cjk_font_one_line_names_the_package_once(monkeypatch, capsys):
    monkeypatch.setattr(_figure, "cjk_font_family", lambda: None)
    monkeypatch.setattr(_figure, "_font_state", {})
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        _korean_box_plot()
        _korean_box_plot()
    assert capsys.readouterr().out == _figure.CJK_FONT_HINT + "\n"
    assert "fonts-noto-cjk" in _figure.CJK_FONT_HINT and "\n" not in _figure.CJK_FONT_HINT
    assert _missing_glyphs(record) == []  # the one line replaces a warning per glyph
