"""Known CNA marker annotation, the gain-region summary plot and the profile plot around one region."""

import numpy as np
import pandas as pd
import pytest
from matplotlib import pyplot as plt

from lumora import figkit
from lumora.figkit.cnv_markers import KNOWN_CNA_MARKERS, known_marker_list


@pytest.fixture
def closed_figures(monkeypatch):
    """The figures the library closes, kept for inspection."""
    closed = []
    real = plt.close

    def spy(fig=None):
        if fig is not None and not isinstance(fig, str):
            closed.append(fig)
        return real(fig)

    monkeypatch.setattr(plt, "close", spy)
    return closed


# --- marker lists and spot lookup -------------------------------------------------------------------------


def test_builtin_marker_list_and_deterministic_union():
    assert len(KNOWN_CNA_MARKERS) == 24 and KNOWN_CNA_MARKERS[:3] == ("ESR1", "ERBB2", "EGFR")
    assert known_marker_list() == list(KNOWN_CNA_MARKERS)
    # a list adds its genes after the built-in ones, each once, in a fixed order
    assert known_marker_list(["MYC", "ERBB2", "CCND1", "MYC"]) == list(KNOWN_CNA_MARKERS) + ["MYC", "CCND1"]
    for ignored in (("MYC",), {"MYC"}, "MYC", None):
        assert known_marker_list(ignored) == list(KNOWN_CNA_MARKERS)
    with pytest.raises(TypeError):
        known_marker_list([["unhashable"]])
    fresh = known_marker_list()
    fresh.append("X")
    assert "X" not in known_marker_list()


def test_spot_containing_gene(capsys):
    dct = {7: np.array(["A1", "ERBB2", "B2"]), 9: np.array([], dtype=object), 12: ["ERBB2", "C3"]}
    spot, text = figkit.get_genomic_spot_containing_gene("ERBB2", dct, ["ERBB2", "B2"], verbose=True)
    assert spot == 7
    assert text == "A1, \x1b[1;34mERBB2\x1b[0m, \x1b[1;34mB2\x1b[0m"
    assert capsys.readouterr().out == "%12s: %4i - %s\n" % ("ERBB2", 7, text)
    assert figkit.get_genomic_spot_containing_gene("C3", dct, verbose=False) == (12, "ERBB2, C3")
    assert figkit.get_genomic_spot_containing_gene("ZZZ", dct) == (-1, "")
    assert capsys.readouterr().out == ""


def test_col_colors_are_hex_in_map_order():
    colors = figkit.get_col_colors(10)
    assert colors[:3] == ["#1f77b4", "#ff7f0e", "#2ca02c"] and len(colors) == 10
    assert all(len(c) == 7 and c.startswith("#") and c == c.lower() for c in figkit.get_col_colors(4, "viridis"))


# --- plot_cnv_hit with a score table -------------------------------------------------------------------------


def test_summary_figure_geometry_for_ten_samples_and_four_regions(closed_figures):
    rng = np.random.default_rng(0)
    table = pd.DataFrame(rng.uniform(0.1, 1, (10, 5)), index=[f"S{i}" for i in range(10)],
                         columns=["r1", "r2", "r3", "r4", "r5"])
    table["r5"] = 0.0  # drawn, but no height for it
    img, labels = figkit.plot_cnv_hit(table, title="gains", show=False)
    assert labels is None and isinstance(img, str) and img
    (fig,) = closed_figures
    np.testing.assert_allclose(fig.get_size_inches(), [3.84, 0.88])
    heat, bars = fig.axes[0], fig.axes[1]
    assert fig.axes[0].get_gridspec().get_width_ratios() == pytest.approx([2.64, 1.2])
    assert fig.subplotpars.wspace == pytest.approx(0.12)
    assert fig.get_suptitle() == "gains" and fig._suptitle.get_position()[1] == pytest.approx(1.3125)
    # all five regions drawn, the first one at the top of the bar panel
    assert [t.get_text() for t in bars.get_yticklabels()] == ["r5", "r4", "r3", "r2", "r1"]
    assert heat.get_ylabel() == "Genomic region" and bars.get_xlabel() == "Frequency"
    assert [t.get_text() for t in bars.get_xticklabels()] == ["0.0", "0.2", "0.4", "0.6", "0.8", "1.0"]


def test_summary_bar_labels_and_range(closed_figures):
    table = pd.DataFrame({"17q12": [0.5, 0.0, -0.2, 1.1]}, index=["S1", "S2", "S3", "S4"])
    figkit.plot_cnv_hit(table, show=False)
    bars = closed_figures[0].axes[1]
    assert bars.patches[0].get_width() == 0.5
    assert [t.get_text() for t in bars.texts] == [" 0.50"]
    assert bars.get_xlim() == (0.0, 0.9)
    table = pd.DataFrame({"a": [1.0, 2.0], "b": [0.0, 3.0]}, index=["S1", "S2"])
    figkit.plot_cnv_hit(table, show=False)
    assert closed_figures[1].axes[1].get_xlim() == (0.0, 1.4)


@pytest.mark.parametrize(
    "cna_info,error,match",
    [
        (pd.DataFrame({"a": [0.0, -1.0], "b": [0.0, 0.0]}), ValueError, "positive total"),
        (pd.DataFrame({"a": []}), ValueError, "positive total"),
        ({"spots": {}}, TypeError, "cnv_peaks_pos"),
        (None, TypeError, "cnv_peaks_pos"),
    ],
)
def test_summary_refuses_what_it_cannot_draw_before_any_figure(cna_info, error, match):
    with pytest.raises(error, match=match):
        figkit.plot_cnv_hit(cna_info, show=False)
    assert plt.get_fignums() == []


def test_summary_of_a_result_map_without_dataset_keeps_labels(closed_figures):
    table = pd.DataFrame({"1q21": [0.4, 0.2], "8q24": [0.3, 0.0]}, index=["S1", "S2"])
    result = {"cnv_peaks_pos": table, "spots": {"1q21": np.arange(3), "8q24": np.arange(5, 9)}}
    img, labels = figkit.plot_cnv_hit(result, show=False, dpi=50, known_cna_markers=("MYC",))
    assert labels is None and list(result["cnv_peaks_pos"].columns) == ["1q21", "8q24"]
    assert closed_figures[0].dpi == 50
