"""Circle diagrams of interaction counts: geometry, one diagram, and the panels per condition."""

import warnings

import matplotlib as mpl
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from test_figkit_cci import cci_table

from lumora import figkit
from lumora.figkit import cci_circle

# --------------------------------------------------------------------------- geometry


def test_vector_primitives():
    assert figkit.center((1, 1), (3, 5)) == (2.0, 3.0)
    assert figkit.center((2, 7), (2, 7)) == (2.0, 7.0)
    assert figkit.norm((3, 4)) == 5.0
    for p, s, expected in [((3, 4), 1, (-0.8, 0.6)), ((2, 0), 7, (0.0, 1.0)), ((0, 3), None, (-1.0, 0.0))]:
        np.testing.assert_allclose(figkit.vrot(p, s), expected)
    with pytest.warns(RuntimeWarning):
        assert np.isnan(figkit.vrot((0, 0), 1)).all()
    np.testing.assert_allclose(figkit.vrot2(np.array([1, 0]), np.pi / 2), (0, 1), atol=1e-15)
    pts = np.array([[1.0, 0.0, 2.0], [0.0, 1.0, 2.0]])
    np.testing.assert_allclose(figkit.vrot2(pts, np.pi), -pts, atol=1e-15)


@pytest.mark.parametrize(
    "node, N, checks",
    [
        (
            (1.0, 0.0),
            500,
            {0: (1.0, 0.0), 125: (1.1, 0.05), 250: (1.2, 0.0), 375: (1.1, -0.05), 499: (1.0000079, -0.00063)},
        ),
        ((0.0, 2.0), 4, {0: (0, 2.1), 1: (-0.05, 2.2), 2: (0, 2.3), 3: (0.05, 2.2)}),  # does not touch the node
        ((0.0, 0.0), 4, {0: (0, -0.1), 1: (-0.05, 0), 2: (0, 0.1), 3: (0.05, 0)}),
        ((0.3, 0.4), 1, {0: (0.3 * 1.1 - 0.06, 0.4 * 1.1 - 0.08)}),
    ],
)
def test_self_loop(node, N, checks):
    x, y, c = figkit.get_circ(np.array(node), 0.1, N)
    assert len(x) == len(y) == N and c.tolist() == [0, 0]
    for i, point in checks.items():
        np.testing.assert_allclose((x[i], y[i]), point, atol=1e-5)


def test_self_loop_of_a_rotated_node_and_zero_size():
    phi = 2 * np.pi / 3
    node = np.array([np.cos(phi), np.sin(phi)])
    tangent = np.array([-np.sin(phi), np.cos(phi)])  # counter-clockwise
    x, y, _ = figkit.get_circ(node, 0.1, 500)
    np.testing.assert_allclose((x[0], y[0]), node, atol=1e-12)
    np.testing.assert_allclose((x[125], y[125]), 1.1 * node + 0.05 * tangent, atol=1e-12)
    np.testing.assert_allclose((x[250], y[250]), 1.2 * node, atol=1e-12)
    x, y, _ = figkit.get_circ(node, 0, 7)
    np.testing.assert_allclose(np.c_[x, y], np.tile(node, (7, 1)), atol=1e-15)
    with pytest.raises(ZeroDivisionError):
        figkit.get_circ(node, 0.1, 0)


@pytest.mark.parametrize(
    "args, points, a",
    [
        (((0, 0), 1, np.pi, 0, 4), [(0, 1), (-1, 0), (0, -1)], np.pi),  # exactly pi: the start shifts
        (((0, 0), 1, -np.pi, 0, 4), [(0, 1), (1, 0), (0, -1)], -np.pi),  # exactly -pi: the end shifts
        (((0, 0), 1, 0.3, 0, 10), [(0, 1), (np.sin(0.3), np.cos(0.3))], 0.3),
        (
            ((0, 0), 1, 0.3, 0, 100),
            [(np.sin(t), np.cos(t)) for t in [0, 0.0628319, 0.1256637, 0.1884956, 0.2513274, 0.3]],
            0.3,
        ),
        (((1, 1), 2, 0.5, 0.5, 7), [(1 + 2 * np.sin(0.5), 1 + 2 * np.cos(0.5))], 0.0),
    ],
)
def test_arc_points(args, points, a):
    x, y, got_a = figkit.get_arc_pnts(*args)
    np.testing.assert_allclose(np.c_[x, y], points, atol=1e-6)
    assert got_a == a


def test_arc_points_short_way_across_the_seam():
    x, y, a = figkit.get_arc_pnts((0, 0), 1, 3, -3, 100)
    assert len(x) == 6 and a == 6
    np.testing.assert_allclose((x[0], y[0], x[-1], y[-1]), (-0.1411, -0.9900, 0.1411, -0.9900), atol=1e-4)
    assert np.min(np.abs(x)) < 0.05 and (y < -0.98).all()


@pytest.mark.parametrize(
    "p1, p2, R, n, centre, extreme",
    [
        ((0, 0), (1, 0), 1, 85, (0.5, -0.8660), 0.134),
        ((1, 0), (0, 0), 1, 85, (0.5, 0.8660), -0.134),  # mirrored: the angles lie on both sides of +-pi
        ((0, 0), (1, 0), 3, 28, None, 0.042),
        ((0, 0), (2, 0), 3, 28, None, 0.084),
        ((0, 0), (1, 0), 4, 21, None, None),
        ((0, 0), (1, 0), 0.5, None, (0.5, 0.0), -0.5),  # a half circle below the chord, either way
        ((1, 0), (0, 0), 0.5, None, (0.5, 0.0), -0.5),
    ],
)
def test_arc_between_two_nodes(p1, p2, R, n, centre, extreme):
    x, y, c = figkit.get_arc(np.array(p1, float), np.array(p2, float), R, 500)
    if n is not None:
        assert len(x) == n
    np.testing.assert_allclose((x[0], y[0], x[-1], y[-1]), (*p1, *p2), atol=1e-9)
    if centre is not None:
        np.testing.assert_allclose(c, centre, atol=1e-4)
    if extreme is not None:
        got = y.max() if extreme > 0 else y.min()
        assert got == pytest.approx(extreme, abs=1e-3)


@pytest.mark.parametrize("p1, p2, R", [((0, 0), (1, 0), 0.4), ((1, 1), (1, 1), 3)])
def test_arc_refuses_impossible_circles(p1, p2, R):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        with pytest.raises(ValueError):
            figkit.get_arc(np.array(p1, float), np.array(p2, float), R, 500)


# ----------------------------------------------------------------------- one diagram


def _matrix(values, labels):
    return pd.DataFrame(np.array(values), index=labels, columns=labels)


def _labels(ax):
    """Node labels (texts with the two-space padding) in drawing order."""
    return [t for t in ax.texts if t.get_text().startswith("  ")]


def _counts(ax):
    return [t for t in ax.texts if not t.get_text().startswith("  ")]


def _draw(df, **kwargs):
    fig, ax = plt.subplots()
    figkit.plot_cci_circ(df, ax=ax, show=False, **kwargs)
    return fig, ax


@pytest.mark.parametrize(
    "n, angles, aligns",
    [
        (3, [90, -30, 30], [("left", "bottom"), ("left", "top"), ("right", "top")]),
        (4, [90, 0, -90, 0], [("left", "bottom"), ("left", "bottom"), ("left", "top"), ("right", "top")]),
        (2, [90, -90], [("left", "bottom"), ("left", "top")]),
    ],
)
def test_node_layout(n, angles, aligns):
    names = [f"C{i}" for i in range(n)]
    fig, ax = _draw(_matrix(np.zeros((n, n), int), names))
    labels = _labels(ax)
    assert [t.get_text() for t in labels] == [f"  {c}  " for c in names]
    assert [t.get_rotation() % 360 for t in labels] == pytest.approx([a % 360 for a in angles])
    assert [(t.get_ha(), t.get_va()) for t in labels] == aligns
    markers = [ln for ln in ax.lines if ln.get_marker() == "o"]
    cmap = mpl.colormaps["Spectral"]
    assert [mpl.colors.to_rgba(m.get_color()) for m in markers] == [cmap(i / (n - 1)) for i in range(n)]
    for i, m in enumerate(markers):
        np.testing.assert_allclose(
            m.get_xydata()[0], (np.sin(2 * np.pi * i / n), np.cos(2 * np.pi * i / n)), atol=1e-12
        )
    assert not ax.patches and not _counts(ax)  # all-zero: no edges
    assert all(not s.get_visible() for s in ax.spines.values()) and not ax.get_xticks().size


@pytest.mark.parametrize("labels", [["Only"], []])
def test_placeholder_slots_for_one_node_or_none(labels):
    df = _matrix(np.full((len(labels), len(labels)), 3), labels)
    fig, ax = _draw(df, rot=True)
    markers = [ln for ln in ax.lines if ln.get_marker() == "o"]
    assert len(markers) == 10
    cmap = mpl.colormaps["Spectral"]
    texts = _labels(ax)
    for i, (m, t) in enumerate(zip(markers, texts, strict=False)):
        real = i < len(labels)
        assert mpl.colors.to_rgba(m.get_color()) == (cmap(0.0) if real else mpl.colors.to_rgba("gray"))
        assert t.get_text() == ("  Only  " if real else "    ")
        if not real:
            assert t.get_rotation() == 0
    if labels:  # the one node's loop, no arrow
        assert [t.get_text() for t in _counts(ax)] == ["3"] and not ax.patches


def test_edges_of_four_nodes():
    df = _matrix([[0, 5, 0, 0], [5, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0]], ["a", "b", "c", "d"]).astype(float)
    df.iloc[0, 2] = 10.0  # mxv 10: the opposite node
    df.iloc[0, 0] = 2.7
    before = df.copy()
    fig, ax = _draw(df)
    counts = _counts(ax)
    assert [t.get_text() for t in counts] == ["2", "5", "10", "5"]  # row-major, "%i" truncates
    by_pos = {(round(t.get_position()[0], 4), round(t.get_position()[1], 4)): (t.get_ha(), t.get_va()) for t in counts}
    assert by_pos[(0.5327, 0.53)] == ("left", "bottom")
    assert by_pos[(0.4673, 0.47)] == ("center", "center")  # near the centre
    assert by_pos[(0.0627, -0.0027)] == ("center", "center")
    assert by_pos[(0.0, 1.2)] == ("center", "center")  # the loop's middle
    arrows = ax.patches
    assert len(arrows) == 3  # no arrow on the loop
    first = arrows[0]  # 0 -> 1: from q1 = q2 - d to q2
    assert first.get_linewidth() == pytest.approx(5.0)
    np.testing.assert_allclose((first._x, first._y), (0.4974, 0.5654), atol=1e-4)
    np.testing.assert_allclose((first._x + first._dx, first._y + first._dy), (0.5327, 0.5300), atol=1e-4)
    assert first._head_width == pytest.approx(0.025) and first._head_length == pytest.approx(0.05)
    curves = [ln for ln in ax.lines if ln.get_marker() != "o"]
    assert [ln.get_linewidth() for ln in curves] == pytest.approx([2.7, 5, 10, 5])
    # the label of a node with a self-interaction moves out past its loop
    a_label = _labels(ax)[0]
    assert a_label.get_position() == pytest.approx((0, 1.2))
    assert _labels(ax)[1].get_position() == pytest.approx((1, 0), abs=1e-12)
    pd.testing.assert_frame_equal(df, before)


def test_edges_follow_labels_not_column_order():
    df = _matrix([[1, 2, 0], [0, 0, 3], [4, 0, 0]], ["x", "y", "z"])
    shuffled = df[["z", "x", "y"]]
    texts = []
    for m in (df, shuffled):
        fig, ax = _draw(m)
        texts.append([(t.get_text(), t.get_position()) for t in _counts(ax)])
    assert texts[0] == texts[1]


@pytest.mark.parametrize(
    "kwargs, value, width, head",
    [
        ({"linewidth_log": True}, 8, 3.0, 0.015),  # scaled 8 -> log2 3
        ({"linewidth_log": True}, 1, 0.0, 0.0),
        ({"linewidth_log": True}, 0.5, -1.0, -0.005),  # negative widths pass unchanged
        ({"linewidth_max": -1}, 4, 4.0, -0.2),  # raw counts as widths
        ({"linewidth_max": 0}, 4, 4.0, 0.02),  # no divisor: the head a positive maximum gives
    ],
)
def test_edge_widths(kwargs, value, width, head):
    df = _matrix([[0, value], [10, 0]], ["a", "b"]).astype(float)  # mxv 10
    fig, ax = _draw(df, **kwargs)
    curve = [ln for ln in ax.lines if ln.get_marker() != "o"][0]
    assert curve.get_linewidth() == pytest.approx(width)
    assert ax.patches[0]._head_width == pytest.approx(head)


def test_missing_diagonal_is_a_loop():
    df = _matrix([[np.nan, 1.0], [0.0, 0.0]], ["a", "b"])
    fig, ax = _draw(df)
    assert [t.get_text() for t in _counts(ax)] == ["nan", "1"]
    assert _labels(ax)[0].get_position() == pytest.approx((0, 1.2))


def test_new_figure_defaults(monkeypatch):
    shown = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: shown.append(True))
    figkit.plot_cci_circ(_matrix([[1, 2], [3, 0]], ["a", "b"]), title="")
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == (10, 10) and fig.dpi == 10 and shown == [True]
    assert fig.axes[0].get_title() == ""
    plt.close("all")
    figkit.plot_cci_circ(_matrix([[1]], ["a"]), title="T", title_fs=9, show=0)
    assert plt.gca().get_title() == "T" and plt.gca().title.get_fontsize() == 9 and shown == [True]


# ---------------------------------------------------------------- per condition


def _tables():
    pairs = [
        ("L", "R", "Epi", "T"),
        ("M", "R", "Epi", "T"),
        ("L", "R", "T", "T"),
        ("L", "R", "Mac", "Mac"),
        ("L", "R", "T", "Epi"),
    ]
    tumour = cci_table([r + (1.0, 0.01) for r in pairs])
    normal = cci_table([r + (1.0, 0.01) for r in [("L", "R", "Epi", "T"), ("Q", "R", "Mac", "T")]])
    return {"Tumor": tumour, "Normal": normal}


@pytest.fixture
def panels(monkeypatch):
    """Record each panel's matrix and keywords; the panels are still drawn."""
    calls = []
    real = cci_circle.plot_cci_circ

    def record(df, **kwargs):
        calls.append((df.copy(), kwargs))
        return real(df, **kwargs)

    monkeypatch.setattr(cci_circle, "plot_cci_circ", record)
    monkeypatch.setattr(plt, "show", lambda *a, **k: None)
    return calls


def test_group_panels_order_widths_and_grid(panels):
    tables = _tables()
    assert figkit.plot_cci_circ_group(tables) is None
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == (24, 7) and fig.dpi == 100
    assert [kw["title"] for _, kw in panels] == ["Normal", "Tumor"]
    mats = figkit.get_cci_ni_mat(tables, remove_common=False)
    n_max = max(m.to_numpy().max() for m in mats.values())
    for df, kw in panels:
        pd.testing.assert_frame_equal(df, mats[kw["title"]])  # the counts drawn are the library's
        assert kw["linewidth_max"] == pytest.approx(10 * mats[kw["title"]].to_numpy().max() / (n_max + 0.01))
        assert kw["title_fs"] == 18 and kw["R_curvature"] == 3 and kw["rot"] is False and kw["show"] is False
    assert [ax.axison for ax in fig.axes] == [True, True, False]
    assert fig.get_suptitle() == ""
    counts_drawn = sorted(t.get_text() for t in fig.axes[1].texts if not t.get_text().startswith("  "))
    assert counts_drawn == sorted(str(v) for v in mats["Tumor"].to_numpy().ravel() if v)


@pytest.mark.parametrize(
    "n, kwargs",
    [
        (2, {}),  # the library's panel sizes and fonts
        (2, {"ncol": 2, "figsize": (4, 4), "title_fs": 14, "text_fs": 8, "num_fs": 7}),
        (5, {"ncol": 3, "title_y_pos": 0.98}),
    ],
)
def test_group_title_stands_above_the_top_row(n, kwargs, panels):
    base = _tables()["Tumor"]
    figkit.plot_cci_circ_group({f"C{i}": base for i in range(n)}, title="CCI counts per condition", **kwargs)
    fig = plt.gcf()
    renderer = fig.canvas.get_renderer()
    title = fig.texts[0].get_window_extent(renderer)
    drawn = [ax for ax in fig.axes if ax.axison]
    assert len(drawn) == n
    for ax in drawn:
        assert ax.get_tightbbox(renderer).y1 < title.y0  # its panel title and labels under the figure's
        position = ax.get_position()
        assert 0 <= position.y0 < position.y1 <= 1


@pytest.mark.parametrize(
    "n, ncol, size, off", [(4, 3, (24, 14), [4, 5]), (4, 2, (16, 14), []), (1, 1, (8, 7), []), (3, 1, (8, 21), [])]
)
def test_group_grid_shapes(n, ncol, size, off, panels):
    base = _tables()["Tumor"]
    tables = {f"C{i}": base for i in range(n)}
    figkit.plot_cci_circ_group(tables, ncol=ncol, title="All", title_fs=11)
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == size
    assert [i for i, ax in enumerate(fig.axes) if not ax.axison] == off
    assert fig.get_suptitle() == "All" and fig._suptitle.get_fontsize() == 11
    assert [kw["ax"] for _, kw in panels] == fig.axes[:n]


def test_group_targets_and_renaming(panels, capsys):
    tables = _tables()
    figkit.plot_cci_circ_group(tables, target=["Tee"], rename_cells={"T": "Tee"})
    for df, _ in panels:
        assert list(df.index) == ["Epi", "Mac", "Tee"] == list(df.columns)
    tumour = {kw["title"]: df for df, kw in panels}["Tumor"]
    assert tumour.loc["Epi", "Tee"] == 2 and tumour.loc["Tee", "Epi"] == 1 and tumour.loc["Tee", "Tee"] == 1
    assert tumour.loc["Mac", "Mac"] == 0  # neither end a target
    panels.clear()
    figkit.plot_cci_circ_group(tables, target=None, rename_cells=pd.Series({"T": "Tee"}))
    assert list(panels[0][0].index) == ["Epi", "Mac", "T"]
    assert capsys.readouterr().out == ""


def test_group_renaming_that_merges_cell_types_adds_their_counts(panels):
    tables = _tables()
    mats = figkit.get_cci_ni_mat(tables, remove_common=False)
    figkit.plot_cci_circ_group(tables, rename_cells={"T": "Lymphoid", "Mac": "Lymphoid"})
    for df, kw in panels:
        mat = mats[kw["title"]]
        merged = ["T", "Mac"]
        assert set(df.index) == set(df.columns) == {"Epi", "Lymphoid"}
        assert df.loc["Lymphoid", "Lymphoid"] == mat.loc[merged, merged].to_numpy().sum()
        assert df.loc["Epi", "Lymphoid"] == mat.loc["Epi", merged].sum()
        assert df.loc["Lymphoid", "Epi"] == mat.loc[merged, "Epi"].sum()
        assert df.loc["Epi", "Epi"] == mat.loc["Epi", "Epi"]


def test_group_failure_closes_its_figure(monkeypatch):
    def fail(*args, **kwargs):
        raise RuntimeError("drawing failed")

    monkeypatch.setattr(cci_circle, "plot_cci_circ", fail)
    before = plt.get_fignums()
    with pytest.raises(RuntimeError):
        figkit.plot_cci_circ_group(_tables())
    assert plt.get_fignums() == before


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"target": ["T", "Myeloid"]}, "ERROR: T,Myeloid not exists in the data.\n"),
        ({"target": ["T"], "rename_cells": {"T": "Tee"}}, "ERROR: T not exists in the data.\n"),
    ],
)
def test_group_errors(kwargs, message, panels, capsys):
    n_figs = len(plt.get_fignums())
    assert figkit.plot_cci_circ_group(_tables(), **kwargs) is None
    assert capsys.readouterr().out == message
    assert not panels and len(plt.get_fignums()) == n_figs


def test_group_of_an_empty_map(panels, capsys):
    assert figkit.plot_cci_circ_group({}) is None
    assert capsys.readouterr().out.startswith("ERROR: ")
    assert not plt.get_fignums()


def test_group_all_zero_counts(panels):
    tables = _tables()
    figkit.plot_cci_circ_group(tables, remove_common=True, target=["Epi"])
    widths = {kw["title"]: kw["linewidth_max"] for _, kw in panels}
    assert widths["Normal"] == 0  # Normal's only Epi interaction is common to both
    assert widths["Tumor"] > 0


def test_group_on_the_builder_results(adata, panels):
    figkit.plot_cci_circ_group(adata.uns["CCI"])
    mats = figkit.get_cci_ni_mat(adata.uns["CCI"], remove_common=False)
    assert [kw["title"] for _, kw in panels] == sorted(mats)
    for df, kw in panels:
        pd.testing.assert_frame_equal(df, mats[kw["title"]])
        ax = kw["ax"]
        counts = [t.get_text() for t in ax.texts if not t.get_text().startswith("  ")]
        assert sorted(map(int, counts)) == sorted(int(v) for v in df.to_numpy().ravel() if v)
