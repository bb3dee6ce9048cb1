"""Copy-number heatmaps by group, the dated variant, the normal density grid and the tumour/normal diagnostic."""

import base64
import io
import random

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from matplotlib.colors import to_rgba
from matplotlib.patches import Rectangle
from PIL import Image

from lumora import figkit


def _cnv_adata(sizes, n_spots=250, *, dense=False, chr_pos=None, names=None, seed=0):
    """Cells in groups of the given sizes (ploidy by group name), a signed CNV matrix, a chromosome map."""
    import anndata

    rng = np.random.default_rng(seed)
    labels = np.concatenate([[g] * n for g, n in sizes.items()])
    rng.shuffle(labels)
    n = len(labels)
    X = rng.normal(0.0, 0.1, size=(n, n_spots))
    X[np.abs(X) < 0.08] = 0.0
    obs = pd.DataFrame(
        {
            "grp": pd.Categorical(labels),
            "ploidy_dec": np.where(np.char.startswith(labels.astype(str), "A"), "Aneuploid", "Diploid"),
        },
        index=names if names is not None else [f"c{i}" for i in range(n)],
    )
    ad = anndata.AnnData(X=np.zeros((n, 3), dtype=np.float32), obs=obs)
    ad.obsm["X_cnv"] = X if dense else sp.csr_matrix(X)
    ad.uns["cnv"] = {"chr_pos": chr_pos if chr_pos is not None else {"B": 100, "A": 0}}
    return ad


@pytest.fixture
def heatmap_calls(monkeypatch):
    """Every call of scanpy's heatmap: the dataset, the keywords and the axes it returned."""
    import scanpy as sc

    calls = []
    real = sc.pl.heatmap

    def spy(ad, **kwargs):
        ax_dict = real(ad, **kwargs)
        calls.append({"ad": ad, "kwargs": kwargs, "axes": ax_dict})
        return ax_dict

    monkeypatch.setattr(sc.pl, "heatmap", spy)
    return calls


def _png_size(img_base64):
    return Image.open(io.BytesIO(base64.b64decode(img_base64))).size


def _gold_boxes(ax):
    gold = to_rgba("gold")
    return [p for p in ax.patches if isinstance(p, Rectangle) and p.get_edgecolor()[:3] == gold[:3]]


# --- plot_cnv ----------------------------------------------------------------------------------------


def test_missing_group_column_prints_and_returns_nothing(capsys):
    ad = _cnv_adata({"A1": 60})
    assert figkit.plot_cnv(ad, groupby="nope", show=False) == (None, None)
    assert capsys.readouterr().out == "ERROR: nope not in the obs.columns. \n"
    assert plt.get_fignums() == []


def test_defaults_drop_small_groups_and_draw_chromosome_blocks(heatmap_calls, capsys):
    ad = _cnv_adata({"A1": 49, "D1": 50, "D2": 80})
    before = ad.copy()
    img, second = figkit.plot_cnv(ad, groupby="grp", show=False)
    # the group left out is named, with its size
    assert second is None and capsys.readouterr().out == (
        "WARNING: groups with fewer than N_cells_min=50 cells are left out of the heatmap: A1 (49)\n"
    )
    assert _png_size(img)[0] > 500 and plt.get_fignums() == []

    (call,) = heatmap_calls
    drawn, kw = call["ad"], call["kwargs"]
    # a group of exactly N_cells_min passes, all its cells are drawn, no cap
    assert drawn.obs["grp"].value_counts().to_dict() == {"D1": 50, "D2": 80, "A1": 0}
    # chromosome map B -> 100, A -> 0 over 250 spots: A is 0-99, B 100-249
    assert kw["var_group_positions"] == [(5, 95), (105, 245)] and kw["var_group_labels"] == ["A", "B"]
    assert drawn.var.index.name == "spot_no" and list(drawn.var.index[:3]) == ["0", "1", "2"]
    assert (drawn.var["chr"].iloc[[0, 99, 100, 249]] == ["A", "A", "B", "B"]).all()
    # the caller's dataset is untouched, the plotting dataset has its own annotations
    assert ad.obs.equals(before.obs) and set(ad.uns) == {"cnv"}
    assert kw["vmin"] == -kw["vmax"] and kw["groupby"] == "grp" and kw["show"] is False


def test_brackets_of_chromosomes_with_few_spots_run_forwards_within_them(heatmap_calls):
    # A 0-2, B 3, C no spot, D 4-11, E 12-29, F 30-39
    chr_pos = {"A": 0, "B": 3, "C": 4, "D": 4, "E": 12, "F": 30}
    figkit.plot_cnv(_cnv_adata({"D1": 60}, n_spots=40, chr_pos=chr_pos), groupby="grp", show=False)
    kw = heatmap_calls[0]["kwargs"]
    assert kw["var_group_labels"] == ["A", "B", "D", "E", "F"]
    assert kw["var_group_positions"] == [(0, 2), (3, 3), (6, 10), (16, 26), (32, 38)]
    # the names drawn are the chromosomes with spots, once each
    names = [t.get_text() for t in heatmap_calls[0]["axes"]["gene_groups_ax"].texts]
    assert sorted(names) == ["A", "B", "D", "E", "F"]


@pytest.mark.parametrize("dense", [False, True])
def test_colour_limit_is_estimated_and_callers_vmax_ignored(heatmap_calls, dense):
    ad = _cnv_adata({"D1": 60}, dense=dense)
    figkit.plot_cnv(ad, groupby="grp", vmax=3, show=False)
    X = ad.obsm["X_cnv"]
    expected = 2 * np.quantile(np.abs(X), 0.99) if dense else np.quantile(np.abs(X.data), 0.995)
    assert heatmap_calls[0]["kwargs"]["vmax"] == pytest.approx(expected, rel=1e-12)


def _all_zero_rows(ad):
    ad.obsm["X_cnv"] = sp.csr_matrix(ad.obsm["X_cnv"].shape)


def _one_nan(ad):
    ad.obsm["X_cnv"] = ad.obsm["X_cnv"].copy()
    ad.obsm["X_cnv"].data[0] = np.nan


# (change to the data, dense, expected colour limit from the data before the change or None for the caller's)
@pytest.mark.parametrize(
    "change, dense, from_data",
    [
        (_all_zero_rows, False, None),  # nothing stored: the caller's limit
        (_one_nan, False, lambda X: np.nanquantile(np.abs(X.data), 0.995)),
        (lambda ad: ad.obsm["X_cnv"].__setitem__((0, 0), np.nan), True, lambda X: 2 * np.nanquantile(np.abs(X), 0.99)),
    ],
)
def test_colour_limit_without_stored_values_or_with_nan(heatmap_calls, change, dense, from_data):
    ad = _cnv_adata({"D1": 60}, dense=dense)
    change(ad)
    img, _ = figkit.plot_cnv(ad, groupby="grp", vmax=3, show=False)
    got = heatmap_calls[0]["kwargs"]["vmax"]
    expected = 3 if from_data is None else from_data(ad.obsm["X_cnv"])
    assert np.isfinite(got) and got == pytest.approx(expected, rel=1e-12) and _png_size(img)[0] > 500


def test_no_group_large_enough_is_refused_in_words():
    ad = _cnv_adata({"A1": 20, "D1": 30})
    with pytest.raises(
        ValueError,
        match=r"no cell group holds at least N_cells_min=50 cells \(largest: 30\); "
        "lower N_cells_min or choose another grouping",
    ):
        figkit.plot_cnv(ad, groupby="grp", show=False)
    assert plt.get_fignums() == []


def _png_pixels(img_base64):
    return np.asarray(Image.open(io.BytesIO(base64.b64decode(img_base64))).convert("RGB"), dtype=float)


def test_large_groups_are_thinned_to_the_image_and_look_the_same(heatmap_calls, monkeypatch):
    from lumora.figkit import cnv_heatmap

    # groups whose cells share one profile each, so the full and the thinned picture must agree
    sizes = {"A1": 1500, "D1": 700, "D2": 301, "D3": 60}
    ad = _cnv_adata(sizes)
    codes = ad.obs["grp"].cat.codes.to_numpy()
    profiles = np.random.default_rng(1).normal(0.0, 0.2, size=(len(sizes), 250))
    ad.obsm["X_cnv"] = sp.csr_matrix(profiles[codes])
    figsize = (6, 2)  # 300 pixel rows at 150 dpi: at most 600 rows drawn
    thinned, _ = figkit.plot_cnv(ad, groupby="grp", figsize=figsize, show=False)
    drawn = heatmap_calls[0]["ad"].obs["grp"].value_counts()
    assert drawn.sum() <= 600 + len(sizes)
    # every group keeps its share of the rows
    for g, n in sizes.items():
        assert abs(drawn[g] / drawn.sum() - n / sum(sizes.values())) < 0.01, g

    monkeypatch.setattr(cnv_heatmap, "_max_drawn_rows", lambda *a: 10**9)
    full, _ = figkit.plot_cnv(ad, groupby="grp", figsize=figsize, show=False)
    assert heatmap_calls[1]["ad"].n_obs == sum(sizes.values())
    a, b = _png_pixels(thinned), _png_pixels(full)
    assert a.shape == b.shape and np.abs(a - b).mean() < 2.0


@pytest.mark.parametrize(
    "sizes",
    [
        {"A1": 1500, "D1": 600, "D2": 3, "D3": 1},  # step 4: two groups smaller than it
        {"A1": 5000, "D1": 2, "A2": 7, "D2": 1},  # step 9: three
    ],
)
def test_thinning_keeps_groups_smaller_than_the_step(heatmap_calls, sizes):
    figsize = (6, 2)  # at most 600 rows drawn
    figkit.plot_cnv(_cnv_adata(sizes), groupby="grp", N_cells_min=1, figsize=figsize, show=False)
    step = -(-sum(sizes.values()) // 600)
    assert step > min(sizes.values())
    drawn = heatmap_calls[0]["ad"].obs["grp"].value_counts()
    # every k-th cell of each group from its first: a group smaller than the step keeps one row
    assert {g: int(drawn[g]) for g in sizes} == {g: -(-n // step) for g, n in sizes.items()}


def test_fraction_rules_cap_and_info_line(heatmap_calls, capsys):
    ad = _cnv_adata({"A1": 10, "A2": 40, "D1": 100, "D2": 300})
    random.seed(3)
    figkit.plot_cnv(ad, groupby="grp", N_cells_min=0.5, N_cells_max=0.75, show=False)
    assert capsys.readouterr().out == (
        "INFO: N_cells_max: 150, 75 (300, 10) \n"
        "WARNING: groups with fewer than N_cells_min=75 cells are left out of the heatmap: A2 (40), A1 (10)\n"
    )
    drawn = heatmap_calls[0]["ad"]
    counts = drawn.obs["grp"].value_counts()
    assert counts["D1"] == 100 and counts["D2"] == 150 and counts["A1"] == counts["A2"] == 0
    # the drawn cells are cells of the caller, each once
    assert drawn.obs_names.isin(ad.obs_names).all() and drawn.obs_names.is_unique


@pytest.mark.filterwarnings("ignore:Observation names are not unique")
def test_cap_of_one_is_no_fraction_and_repeated_cell_names_are_fine(heatmap_calls, capsys):
    ad = _cnv_adata({"D1": 60, "D2": 70}, names=["same"] * 130)
    figkit.plot_cnv(ad, groupby="grp", N_cells_max=1, N_cells_min=1, show=False)
    assert capsys.readouterr().out == ""
    assert heatmap_calls[0]["ad"].n_obs == 2
    assert heatmap_calls[0]["ad"].obs["grp"].value_counts().to_dict() == {"D1": 1, "D2": 1}


def test_no_chromosome_map_and_spot_ticks(heatmap_calls):
    ad = _cnv_adata({"D1": 60})
    figkit.plot_cnv(ad, groupby="grp", cnv_uns_key=None, show=False, xtick_rot=30, tick_fs=7)
    call = heatmap_calls[0]
    assert call["kwargs"]["var_group_positions"] is None and call["kwargs"]["var_group_labels"] is None
    assert "chr" not in call["ad"].var and call["ad"].var.index.name == "spot_no"
    hm = call["axes"]["heatmap_ax"]
    assert list(hm.get_xticks()) == [0, 100, 200]
    labels = hm.get_xticklabels()
    assert [t.get_text() for t in labels] == ["0", "100", "200"]
    assert labels[0].get_rotation() == 30 and labels[0].get_fontsize() == 7
    assert hm.get_xlabel() == "Genomic spot" and hm.get_title() == "log2(CNR)"


@pytest.mark.parametrize(
    "spot_llst,labels,spans",
    [
        ([[10, 11, 12, 25], [100, 130]], ["10 ~ 25", "100 ~ 130"], [(10, 15), (100, 30)]),
        ([np.array([40])], ["40 ~ 40"], [(40, 0)]),
        ({"17q12 (ERBB2)": np.arange(60, 71)}, ["17q12 (ERBB2)"], [(60, 10)]),
        ([], [], []),
    ],
)
@pytest.mark.parametrize("swap_axes", [False, True])
def test_given_regions_are_boxed_and_labelled(heatmap_calls, spot_llst, labels, spans, swap_axes):
    ad = _cnv_adata({"A1": 60, "D1": 240})
    img, second = figkit.plot_cnv(
        ad,
        groupby="grp",
        spot_llst=spot_llst,
        show_cna_spots=True,
        swap_axes=swap_axes,
        alpha=0.4,
        tick_fs=9,
        show=False,
    )
    assert second is None  # regions given: no detection, whatever show_cna_spots says
    hm = heatmap_calls[0]["axes"]["heatmap_ax"]
    gold = _gold_boxes(hm)
    n = 300
    if not swap_axes:
        assert [(p.get_x(), p.get_y(), p.get_width(), p.get_height()) for p in gold] == [
            (first, -0.5, width, n) for first, width in spans
        ]
    else:
        assert [(p.get_x(), p.get_y(), p.get_width(), p.get_height()) for p in gold] == [
            (0, first, n, width) for first, width in spans
        ]
    assert all(p.get_alpha() == 0.4 for p in gold)
    texts = [t for t in hm.texts if t.get_text() in labels]
    assert [t.get_text() for t in texts] == labels
    for t, (first, _) in zip(texts, spans, strict=False):
        # 300 cells: labels stand at int(300 * 0.01) = 3 along the cell axis
        if not swap_axes:
            assert t.get_position() == (first, 3 - 0.4) and t.get_rotation() == 270.0
        else:
            assert t.get_position() == (3, first) and t.get_rotation() == 0.0
        assert t.get_fontsize() == 9


def test_swapped_layout_puts_labels_on_the_other_axes(heatmap_calls):
    ad = _cnv_adata({"A1": 60, "D1": 60})
    figkit.plot_cnv(ad, groupby="grp", swap_axes=True, xtick_ha="left", show=False, label_fs=8)
    axes = heatmap_calls[0]["axes"]
    hm = axes["heatmap_ax"]
    assert hm.get_ylabel() == "Genomic spot"
    assert [t.get_ha() for t in hm.get_yticklabels()] == ["right"] * 3
    assert axes["groupby_ax"].get_xlabel() == "grp" and axes["groupby_ax"].xaxis.label.get_fontsize() == 8


def test_xlabel_none_sets_no_spot_axis_label(heatmap_calls):
    ad = _cnv_adata({"D1": 60})
    figkit.plot_cnv(ad, groupby="grp", xlabel=None, show=False)
    assert heatmap_calls[0]["axes"]["heatmap_ax"].get_xlabel() == ""


def test_malformed_region_list_fails_before_any_figure():
    ad = _cnv_adata({"D1": 60})
    with pytest.raises(IndexError):
        figkit.plot_cnv(ad, groupby="grp", spot_llst=[[]], show=False)
    assert plt.get_fignums() == []


# --- plot_cnv_250810 -----------------------------------------------------------------------------------


def test_dated_heatmap_keeps_figure_open_and_uses_mean_spot_quantile(heatmap_calls):
    ad = _cnv_adata({"A1": 19, "D1": 20, "D2": 30})
    ax_dict = figkit.plot_cnv_250810(ad, groupby="grp", vmax=5, spot_llst=[[120, 121, 122, 130]])
    assert set(ax_dict) >= {"heatmap_ax", "groupby_ax"}
    assert plt.get_fignums() != []  # left open for the caller
    kw = heatmap_calls[0]["kwargs"]
    kept = ad.obs["grp"].isin(["D1", "D2"]).to_numpy()
    dense = np.abs(ad.obsm["X_cnv"].toarray()[kept])
    expected = 2 * pd.DataFrame(dense).quantile(0.99).mean()
    assert kw["vmax"] == pytest.approx(expected, rel=1e-12) and kw["vmin"] == -kw["vmax"]
    assert heatmap_calls[0]["ad"].n_obs == 50
    hm = ax_dict["heatmap_ax"]
    (box,) = _gold_boxes(hm)
    # 50 cells: the label stands at int(0.5) - 0.4; the default layout ignores alpha
    assert (box.get_x(), box.get_y(), box.get_width(), box.get_height(), box.get_alpha()) == (120, -0.5, 10, 50, 0.3)
    assert [t.get_text() for t in hm.texts][-1] == "120 ~ 130" and hm.texts[-1].get_position() == (120, -0.4)


def test_dated_heatmap_default_layout_ignores_a_given_alpha():
    ad = _cnv_adata({"D1": 30, "D2": 25})
    ax_dict = figkit.plot_cnv_250810(ad, groupby="grp", alpha=0.8, spot_llst={"r": [3, 9]})
    (box,) = _gold_boxes(ax_dict["heatmap_ax"])
    assert box.get_alpha() == 0.3


def test_dated_heatmap_swapped_uses_alpha():
    ad = _cnv_adata({"D1": 30, "D2": 25})
    ax_dict = figkit.plot_cnv_250810(ad, groupby="grp", swap_axes=True, alpha=0.6, spot_llst={"r": [3, 9]})
    (box,) = _gold_boxes(ax_dict["heatmap_ax"])
    assert (box.get_x(), box.get_y(), box.get_width(), box.get_height(), box.get_alpha()) == (0, 3, 55, 6, 0.6)


# --- get_normal_pdf ------------------------------------------------------------------------------------


def test_normal_pdf_worked_numbers():
    pdf, xs = figkit.get_normal_pdf([0, 8], 4, 1, 6)
    np.testing.assert_allclose(xs, [-2, 0, 2, 4, 6, 8])
    assert pdf[3] == pytest.approx(1.5957691252395332, rel=1e-12)
    assert pdf[2] == pytest.approx(0.2159638773508197, rel=1e-12) and pdf[4] == pytest.approx(pdf[2], rel=1e-12)
    assert pdf[0] == pytest.approx(3.43e-8, rel=1e-2)


def test_normal_pdf_zero_variance_and_floor():
    pdf, xs = figkit.get_normal_pdf([0, 8], 4, 0, 6)
    assert pdf[3] == pytest.approx(2 * 2 / 1e-8 + 1e-8)
    assert (np.delete(pdf, 3) == 1e-8).all()
    far, _ = figkit.get_normal_pdf([0, 8], 1e6, 1, 6)
    assert (far == 1e-8).all()


def test_normal_pdf_grid_depends_on_x_and_nbins_only_and_scales_with_count():
    p1, g1 = figkit.get_normal_pdf([1.0, 3.0, 2.0], 2, 0.5, 100)
    p2, g2 = figkit.get_normal_pdf([1.0, 3.0, 2.0], -7, 9, 100)
    p3, g3 = figkit.get_normal_pdf([1.0, 3.0, 2.0, 1.0, 3.0, 2.0], 2, 0.5, 100)
    assert np.array_equal(g1, g2) and np.array_equal(g1, g3) and len(g1) == 100
    np.testing.assert_allclose(p3 - 1e-8, 2 * (p1 - 1e-8), rtol=1e-12)


@pytest.mark.parametrize("x", [[2.0, 2.0, 2.0], [5]])
def test_normal_pdf_refuses_a_zero_span(x):
    with pytest.raises(ValueError, match="no range"):
        figkit.get_normal_pdf(x, 0, 1, 10)


# --- plot_td_stats -------------------------------------------------------------------------------------


def _td_params(decisions=None, m0=0.1, m1=0.6):
    rng = np.random.default_rng(2)
    n0, n1 = 120, 40
    cmean = np.concatenate([rng.normal(0.1, 0.05, n0), rng.normal(0.6, 0.08, n1)])
    dec = decisions if decisions is not None else ["Normal"] * n0 + ["Tumor"] * (n1 - 5) + ["unclear"] * 5
    df = pd.DataFrame({"cmean": cmean, "tumor_dec": dec})
    return {"th": 0.35, "m0": m0, "v0": 0.0025, "w0": 0.75, "m1": m1, "v1": 0.0064, "w1": 0.25, "df": df}


def test_td_stats_draws_histograms_curves_and_bound_legend(monkeypatch):
    shown = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: shown.append(plt.gcf()))
    params = _td_params()
    assert figkit.plot_td_stats(params, title="decision") is None
    (fig,) = shown
    ax = fig.axes[0]
    assert tuple(fig.get_size_inches()) == (4, 3) and ax.get_yscale() == "log"
    counts = [sum(p.get_height() for p in c) for c in ax.containers]
    assert counts == [120, 35, 5]
    hmax = max(p.get_height() for c in ax.containers for p in c)
    normal, tumour, threshold, prob = ax.lines
    assert max(normal.get_ydata().max(), tumour.get_ydata().max()) == pytest.approx(0.9 * hmax)
    assert list(threshold.get_xdata()) == [0.35, 0.35] and list(threshold.get_ydata()) == [0, hmax]
    x = prob.get_xdata()
    assert x.min() >= 0.1 and x.max() <= 0.6 and prob.get_ydata().max() <= hmax
    legend = ax.get_legend()
    assert [t.get_text() for t in legend.get_texts()] == ["Normal distr.", "Tumor distr.", "Threshold", "Tumor Prob."]
    assert list(legend.legend_handles) and all(
        h.get_color() == l.get_color() for h, l in zip(legend.legend_handles, ax.lines, strict=False)
    )
    assert ax.get_title() == "decision" and ax.get_xlabel() == "CNV_score"


def test_td_stats_reads_every_key_before_any_figure():
    params = _td_params()
    del params["w1"]
    with pytest.raises(KeyError, match="w1"):
        figkit.plot_td_stats(params)
    assert plt.get_fignums() == []


def test_td_stats_without_known_decisions_and_empty_window(monkeypatch):
    monkeypatch.setattr(plt, "show", lambda *a, **k: None)
    params = _td_params(decisions=["normal"] * 160, m0=0.6, m1=0.1)
    figkit.plot_td_stats(params, log=False)
    ax = plt.gcf().axes[0]
    assert ax.containers == [] and ax.get_yscale() == "linear"
    assert all(np.all(line.get_ydata() == 0) for line in ax.lines[:3])
    assert len(ax.lines[3].get_xdata()) == 0
    assert len(ax.get_legend().get_texts()) == 4


@pytest.mark.parametrize("swap_axes", [False, True])
def test_show_ticks_false_hides_the_spot_ticks(heatmap_calls, swap_axes):
    ad = _cnv_adata({"D1": 60, "D2": 60})
    figkit.plot_cnv(ad, groupby="grp", show_ticks=False, swap_axes=swap_axes, show=False)
    hm = heatmap_calls[0]["axes"]["heatmap_ax"]
    axis = hm.yaxis if swap_axes else hm.xaxis
    assert not any(t.label1.get_visible() for t in axis.get_major_ticks())
    figkit.plot_cnv(ad, groupby="grp", swap_axes=swap_axes, show=False)
    hm = heatmap_calls[1]["axes"]["heatmap_ax"]
    axis = hm.yaxis if swap_axes else hm.xaxis
    assert [t.label1.get_text() for t in axis.get_major_ticks() if t.label1.get_visible()] == ["0", "100", "200"]


def test_a_chromosome_name_is_hidden_only_under_a_longer_neighbours(captured):
    from support.dataset import CNV_READY, make_dataset
    from support.figures import drawn_renderer

    from lumora.figkit._grid import corners_overlap, text_corners

    # the builder's genome: a chromosome of one spot (chr13) beside longer ones
    ad = make_dataset(**CNV_READY)
    chr_pos = ad.uns["cnv"]["chr_pos"]
    ordered = sorted(chr_pos, key=chr_pos.get)
    ends = [chr_pos[c] for c in ordered[1:]] + [ad.obsm["X_cnv"].shape[1]]
    sizes = {c: end - chr_pos[c] for c, end in zip(ordered, ends, strict=False)}
    figkit.plot_cnv(ad, groupby="ploidy_dec", N_cells_min=5, show=False)
    fig = captured[-1]
    renderer = drawn_renderer(fig)
    names = [t for ax in fig.axes for t in ax.texts if t.get_text() in sizes]
    kept = [t for t in names if t.get_visible()]
    assert "chr14" in {t.get_text() for t in kept} and sizes["chr13"] < sizes["chr14"]
    for hidden in (t for t in names if not t.get_visible()):
        hidden.set_visible(True)  # a hidden text has no extent
        where = text_corners(hidden, renderer)
        hidden.set_visible(False)
        # it would touch a name kept of a chromosome at least as long
        blockers = [t for t in kept if corners_overlap(where, text_corners(t, renderer), tol=-2 * fig.dpi / 72)]
        assert any(sizes[t.get_text()] >= sizes[hidden.get_text()] for t in blockers), hidden
