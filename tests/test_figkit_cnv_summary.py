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
    assert known_marker_list(None) == list(KNOWN_CNA_MARKERS)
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
    table = pd.DataFrame(
        rng.uniform(0.1, 1, (10, 5)), index=[f"S{i}" for i in range(10)], columns=["r1", "r2", "r3", "r4", "r5"]
    )
    table["r5"] = 0.0  # drawn, but no height for it
    img, labels = figkit.plot_cnv_hit(table, title="gains", show=False)
    assert labels is None and isinstance(img, str) and img
    (fig,) = closed_figures
    # the panels keep their nominal widths (2.64 and 1.2 inches) with a 0.22 inch gap between them
    np.testing.assert_allclose(fig.get_size_inches(), [4.06, 0.88])
    heat, bars = fig.axes[0], fig.axes[1]
    assert fig.axes[0].get_gridspec().get_width_ratios() == pytest.approx([2.64, 1.2])
    assert heat.get_position().width * 4.06 == pytest.approx(2.64)
    assert bars.get_position().width * 4.06 == pytest.approx(1.2)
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


@pytest.mark.parametrize("n_samples", [1, 10])
def test_summary_colours_follow_the_scores_and_nothing_collides(closed_figures, n_samples):
    from support.figures import assert_readable_layout, boxes_overlap, drawn_renderer, text_box

    rng = np.random.default_rng(1)
    table = pd.DataFrame(
        rng.uniform(2.5, 3.5, (n_samples, 3)),
        index=[f"S{i}" for i in range(n_samples)],
        columns=["1q21.3", "8q24.21", "17q12"],
    )
    table.iloc[0, 1] = 0.0
    figkit.plot_cnv_hit(table, ylabel="Cytogenetic band", show=False)
    fig = closed_figures[0]
    heat, bars, cax = fig.axes
    positive = table.to_numpy()[table.to_numpy() > 0]
    vmin, vmax = heat.collections[0].get_clim()
    # the colours spread over the scores: the highest is the top, the lowest sits well above a zero score
    assert vmax == pytest.approx(positive.max()) and 0 <= vmin < positive.min()
    assert (positive.min() - vmin) / (vmax - vmin) > 0.1
    renderer = drawn_renderer(fig)
    bar_box = cax.get_tightbbox(renderer)
    assert not boxes_overlap(bar_box, text_box(heat.yaxis.label, renderer))
    assert not boxes_overlap(bar_box, heat.get_tightbbox(renderer))
    # the scale reads under the map it belongs to, named, with ticks enough to read it by
    assert bar_box.y1 <= heat.get_tightbbox(renderer).y0 and not boxes_overlap(bar_box, bars.get_tightbbox(renderer))
    assert cax.get_xlabel() == "Gain score"
    shown = [t for t in cax.get_xticks() if vmin - 1e-9 <= t <= vmax + 1e-9]
    assert len(shown) >= 3
    # every bar value ends inside the bar panel, clear of the region labels on its right
    panel = bars.get_window_extent(renderer)
    assert all(t.get_window_extent(renderer).x1 <= panel.x1 for t in bars.texts)
    assert_readable_layout(fig)
    # a caller's upper end still wins
    figkit.plot_cnv_hit(table, vmax=5, show=False)
    assert closed_figures[1].axes[0].collections[0].get_clim()[1] == 5


@pytest.mark.parametrize("cmap", [None, "viridis", "Greys", "Reds", "RdBu_r", "YlOrRd", ["#440154", "#fde725"]])
def test_a_zero_score_is_drawn_neutral_apart_from_every_gain(closed_figures, cmap):
    table = pd.DataFrame(
        {"1q21.3": [0.0, 0.6, 2.4, -0.3], "8q24.21": [1.1, 0.0, 3.0, 0.9]}, index=["S1", "S2", "S3", "S4"]
    )
    figkit.plot_cnv_hit(table, cmap=cmap, show=False)
    heat = closed_figures[0].axes[0]
    # the colour of each cell, regions by samples, from whichever mesh draws it
    drawn = np.zeros((table.size, 4))
    for mesh in heat.collections:
        faces = mesh.get_facecolors()
        shown = faces[:, 3] > 0
        drawn[shown] = faces[shown]
    carried = (table.T.to_numpy() > 0).ravel()
    assert (drawn[:, 3] > 0).all()
    zero, gains = drawn[~carried, :3], drawn[carried, :3]
    assert np.allclose(zero, zero[:1]) and np.allclose(zero[0], zero[0, 0])  # one grey for all of them
    assert np.linalg.norm(gains - zero[0], axis=1).min() > 0.15
    # the cells still read their scores, the colour bar still shows the gains' scale
    assert sorted(t.get_text() for t in heat.texts) == sorted("%.1f" % v for v in table.T.to_numpy().ravel())
    assert heat.collections[0].get_clim()[1] == pytest.approx(3.0)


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


# --- on a dataset with planted gains ---------------------------------------------------------------------


@pytest.fixture(scope="module")
def cnv_result():
    """A tumour dataset large enough for the detection, and the detection's result through the heatmap."""
    from support.dataset import CNV_READY, make_dataset

    adata = make_dataset(**CNV_READY)
    img, result = figkit.plot_cnv(adata, show_cna_spots=True, show=False)
    assert img and result is not None
    plt.close("all")
    return adata, result


def _spot_of(adata, gene):
    return int(adata.var.loc[gene, "spot_no"])


def test_marker_labels_of_regions(adata, capsys):
    erbb2, egfr = _spot_of(adata, "ERBB2"), _spot_of(adata, "EGFR")
    marker_spots = set(adata.var.loc[adata.var.index.isin(KNOWN_CNA_MARKERS), "spot_no"])
    quiet = min(set(adata.var["spot_no"]) - marker_spots)
    regions = {"17q12": np.array([erbb2]), "mixed": [egfr, erbb2], "quiet": np.array([quiet])}
    labels = figkit.get_amp_regions_for_known_markers(adata, regions, verbose=True)
    assert labels == {"17q12": "17q12 ($\\bf{ERBB2}$)", "mixed": "mixed ($\\bf{ERBB2, EGFR}$)"}
    lines = capsys.readouterr().out.splitlines()
    # one line per spot where a marker is first found: the ERBB2 spot only for the first region
    assert len(lines) == 2
    assert lines[0].startswith("%15s (%4i-%4i): %6s in %4i - " % ("17q12", erbb2, erbb2, "ERBB2", erbb2))
    assert lines[1].startswith("%15s (%4i-%4i): %6s in %4i - " % ("mixed", egfr, erbb2, "EGFR", egfr))
    assert "\x1b[1;34mEGFR\x1b[0m" in lines[1]
    # a caller's list adds its genes after the built-in ones, each once, in a fixed order
    extra_gene = adata.var.index[adata.var["spot_no"] == quiet][0]
    labelled = figkit.get_amp_regions_for_known_markers(
        adata, {"r": [egfr, erbb2, quiet]}, ["NOT_A_GENE", extra_gene, "EGFR"]
    )
    assert labelled == {"r": "r ($\\bf{ERBB2, EGFR, %s}$)" % extra_gene}
    assert figkit.get_amp_regions_for_known_markers(adata, {}) == {} and capsys.readouterr().out == ""


def test_overlay_runs_detection_on_the_shown_cells_and_boxes_its_regions(cnv_result, monkeypatch):
    from support.dataset import PLANTED_GAINS

    adata, _ = cnv_result
    calls = []
    real = figkit.find_signif_CNV_gain_regions

    def spy(ad, **kwargs):
        calls.append((ad.n_obs, kwargs))
        return real(ad, **kwargs)

    monkeypatch.setattr(figkit, "find_signif_CNV_gain_regions", spy)
    axes = []
    import scanpy as sc

    real_heatmap = sc.pl.heatmap
    monkeypatch.setattr(sc.pl, "heatmap", lambda ad, **kw: axes.append(real_heatmap(ad, **kw)) or axes[-1])

    img, result = figkit.plot_cnv(adata, show_cna_spots=True, show=False)
    ((n_cells, kwargs),) = calls
    assert n_cells == adata.n_obs
    assert kwargs == {
        "groupby": "ploidy_dec",
        "N_cells_max": 0,
        "std_scale": 0.7,
        "n_samples_min": 0.5,
        "N_spots_min": 10,
        "prn": False,
        "random_state": 0,
    }  # the heatmap's own seed
    hm = axes[0]["heatmap_ax"]
    boxes = [(p.get_x(), p.get_width()) for p in hm.patches if p.get_alpha() == 0.3]
    assert boxes == [(s[0], s[-1] - s[0]) for s in result["spots"].values()]
    assert [t.get_text() for t in hm.texts if t.get_rotation() == 270.0] == list(result["spots"])
    assert list(result["cnv_peaks_pos"].columns) == list(result["spots"])

    # every planted gain lies (mostly) inside a detected region
    var = adata.var
    chrom = var["chr"].astype(str).str[3:].to_numpy()
    arm = np.array(
        [b[len(c) :] for b, c in zip(var["cytogenetic_band"].to_numpy(dtype=object).astype(str), chrom, strict=False)]
    )
    boxed = set(np.concatenate(list(result["spots"].values())).tolist())
    for ch, prefix, _ in PLANTED_GAINS:
        planted = set(var["spot_no"].to_numpy()[(chrom == ch) & np.char.startswith(arm, prefix)].tolist())
        assert len(planted & boxed) >= 0.8 * len(planted), (ch, prefix)


def test_overlay_gate_and_missing_result(monkeypatch):
    from test_figkit_cnv_heatmap import _cnv_adata

    calls = []
    monkeypatch.setattr(figkit, "find_signif_CNV_gain_regions", lambda ad, **kw: calls.append(kw))
    # two aneuploid cells are too few: no detection, no message
    ad = _cnv_adata({"A1": 2, "D1": 60})
    assert figkit.plot_cnv(ad, groupby="grp", N_cells_min=1, show_cna_spots=True, show=False)[1] is None
    assert calls == []
    # a detection without result boxes nothing
    ad = _cnv_adata({"A1": 3, "D1": 3})
    img, second = figkit.plot_cnv(ad, groupby="grp", N_cells_min=1, N_cells_max=20, show_cna_spots=True, show=False)
    assert img and second is None and calls[0]["N_cells_max"] == 20 and calls[0]["prn"] is False
    # one that finds no region is handed back all the same
    found = {"spots": {}, "cnv_peaks_pos": pd.DataFrame()}
    monkeypatch.setattr(figkit, "find_signif_CNV_gain_regions", lambda ad, **kw: found)
    assert figkit.plot_cnv(ad, groupby="grp", N_cells_min=1, show_cna_spots=True, show=False)[1] is found
    assert figkit.plot_cnv(ad, groupby="grp", N_cells_min=1, show_cna_spots=False, show=False)[1] is None


def test_summary_of_a_detection_result_relabels_its_table(cnv_result, closed_figures):
    adata, result = cnv_result
    result = dict(result, cnv_peaks_pos=result["cnv_peaks_pos"].copy())
    regions = list(result["spots"])
    img, labels = figkit.plot_cnv_hit(result, adata, show=False)
    assert labels == figkit.get_amp_regions_for_known_markers(adata, result["spots"], list(KNOWN_CNA_MARKERS))
    assert labels, "the planted 17q gain holds ERBB2"
    assert list(result["cnv_peaks_pos"].columns) == [labels.get(r, r) for r in regions]
    bars = closed_figures[0].axes[1]
    assert [t.get_text() for t in bars.get_yticklabels()][::-1] == [labels.get(r, r) for r in regions]
    # a second call finds the annotated labels are no region names any more and keeps them
    again = figkit.plot_cnv_hit(result, adata, show=False)[1]
    assert list(result["cnv_peaks_pos"].columns) == [labels.get(r, r) for r in regions] and isinstance(again, dict)


def _stat_axes(adata, result, region, **kwargs):
    spots = {"r": np.asarray(region)}
    ax = figkit.plot_cnv_stat(adata, dict(result, spots=spots), "r", **kwargs)
    return ax, list(ax.lines)


def test_profile_plot_window_shading_title_and_spot_text(cnv_result):
    adata, result = cnv_result
    ax, lines = _stat_axes(adata, result, [100, 101, 102, 103, 104], known_cna_markers=["NOT_A_GENE"])
    assert [list(l.get_xdata()) for l in lines] == [list(range(88, 117))] * 2
    assert [l.get_label() for l in lines] == ["mean CNV (Aneuploid)", "mean CNV (Diploid)"]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == [
        "mean CNV (Aneuploid)",
        "mean CNV (Diploid)",
        "mean CNV $\\pm$ $\\sigma$ (Aneuploid)",
        "mean CNV $\\pm$ $\\sigma$ (Diploid)",
        "Region of signif. gain",
    ]
    shade = ax.collections[2].get_paths()[0].vertices
    assert shade[:, 0].min() == 99.5 and shade[:, 0].max() == 104.5
    assert ax.get_title() == "Genomic spots around 100 - 104"
    ticks = ax.get_xticklabels()
    assert [t.get_text() for t in ticks] == [str(s) for s in range(88, 117)] and ticks[0].get_rotation() == 270
    (block,) = ax.texts
    rows = block.get_text().split("\n")
    assert rows[0] == "$\\bf{Spot}$ $\\bf{(Genes)}$:" and rows[-1] == "" and len(rows) == 7
    genes_101 = list(adata.var.index[adata.var["spot_no"] == 101])
    expected = ", ".join("$\\bf{%s}$" % g if g in KNOWN_CNA_MARKERS else g for g in genes_101)
    assert rows[2] == (" 101 (" + expected + ")" if genes_101 else " 101)")
    assert plt.get_fignums() != []  # the figure is the caller's


def test_profile_plot_bold_markers_given_axes_and_clipped_window(cnv_result):
    adata, result = cnv_result
    erbb2 = _spot_of(adata, "ERBB2")
    neighbour = [g for g in adata.var.index[adata.var["spot_no"] == erbb2] if g != "ERBB2"]
    fig, ax = plt.subplots()
    got, lines = _stat_axes(
        adata, result, [erbb2], ax=ax, rng_ext=0, xtick_rot=0, grid=False, known_cna_markers=neighbour[:1], title="mine"
    )
    assert got is ax and len(fig.axes) == 1 and ax.get_title() == "mine"
    assert list(lines[0].get_xdata()) == [erbb2]
    assert "$\\bf{ERBB2}$" in ax.texts[0].get_text()
    if neighbour:
        assert "$\\bf{%s}$" % neighbour[0] in ax.texts[0].get_text()
        tupled, _ = _stat_axes(adata, result, [erbb2], known_cna_markers=tuple(neighbour[:1]))
        assert "$\\bf{%s}$" % neighbour[0] not in tupled.texts[0].get_text()

    n = adata.obsm["X_cnv"].shape[1]
    # a region at either end of the genome: the window stops at the spots that exist
    for region, window in (([0, 1, 2], range(0, 15)), ([n - 2, n - 1], range(n - 14, n))):
        ax, lines = _stat_axes(adata, result, region)
        assert list(lines[0].get_xdata()) == list(window)
        assert len(lines[0].get_ydata()) == len(window)


def test_real_size_cnv_chain(closed_figures, adata_realsize):
    """12,000 cells: heatmap with detected regions (groups capped), summary and profile of a planted gain."""
    from support.dataset import PLANTED_GAINS

    adata = adata_realsize
    img, result = figkit.plot_cnv(
        adata, groupby="sample", N_cells_min=20, N_cells_max=1500, show_cna_spots=True, show=False
    )
    assert img and result["spots"]
    summary, labels = figkit.plot_cnv_hit(result, adata, show=False)
    assert summary and any("ERBB2" in text for text in labels.values())
    chrom = adata.var["chr"].astype(str).str[3:].to_numpy()
    spot = adata.var["spot_no"].to_numpy()
    for ch, prefix, _ in PLANTED_GAINS:
        arm = adata.var["cytogenetic_band"].astype(str).str[len(ch) :].to_numpy()
        planted = set(spot[(chrom == ch) & np.char.startswith(arm.astype(str), prefix)].tolist())
        region = max(result["spots"], key=lambda r: len(planted & set(result["spots"][r].tolist())))
        assert len(planted & set(result["spots"][region].tolist())) >= 0.8 * len(planted), (ch, prefix)
    ax = figkit.plot_cnv_stat(adata, result, region)
    assert len(ax.lines) == 2
