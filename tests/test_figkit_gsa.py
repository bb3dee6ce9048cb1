"""Gene-set result plots: bar panels, their entry points, summary matrices and the dot plot."""

import copy
import inspect
import warnings

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib import colors
from matplotlib.backends.backend_agg import FigureCanvasAgg
from support.figures import assert_png_150 as _png_150

import lumora.figkit as fk
from lumora.figkit import gsa

DEFAULT_ITEMS = ["-log(p-val)", "NES", "-log(q-val)"]


def _table(logp, nes=None, logq=None, terms=None):
    """A gene-set table indexed by term with a "Term" column, as stored results are."""
    terms = terms or [f"t{i:02d}" for i in range(len(logp))]
    df = pd.DataFrame({"Term": terms, "-log(p-val)": np.asarray(logp, dtype=float)}, index=terms)
    df["-log(q-val)"] = np.asarray(logq if logq is not None else np.asarray(logp) / 2, dtype=float)
    if nes is not None:
        df["NES"] = np.asarray(nes, dtype=float)
    return df


def _panel_terms(fig):
    return [t.get_text() for t in fig.axes[0].get_yticklabels()]


# ---------------------------------------------------------------- bar panels


def test_bar_panels_of_a_go_table_keep_the_callers_list(captured):
    go = _table(np.linspace(2, 8, 11))
    items = list(DEFAULT_ITEMS)
    rc = dict(plt.rcParams)
    text = fk.plot_gsa_result(go, items, dpi=80, show=False)

    _png_150(text)
    fig = captured[-1]
    assert items == DEFAULT_ITEMS
    assert [ax.get_xlabel() for ax in fig.axes] == ["-log(p-val)", "-log(q-val)"]
    assert fig.axes[0].get_ylabel() == "Term" and _panel_terms(fig) == list(go["Term"])
    assert fig.axes[1].get_ylabel() == "" and fig.axes[1].get_yticklabels() == []
    for ax, item in zip(fig.axes, ["-log(p-val)", "-log(q-val)"], strict=False):
        assert ax.get_xlim() == pytest.approx((0, go[item].quantile(0.9)))
    # 4 inches wide, height by rows, at the given resolution: the figure's own, the defaults stay
    assert tuple(fig.get_size_inches()) == pytest.approx((4, (11 * 1.1 + 8) / 9)) and fig.dpi == 80
    assert dict(plt.rcParams) == rc
    assert plt.get_fignums() == []


def test_bar_panels_of_a_gsea_table_centre_nes_and_thin_bars(captured):
    gsea = _table([9, 7, 5, 3], nes=[2.5, -1.0, 0.5, 1.5], terms=["a", "b", "c", "d"])
    fk.plot_gsa_result(gsea, DEFAULT_ITEMS, title="cmp", title_pos=(0.1, 0.9), title_ha="left", show=False)
    fig = captured[-1]
    assert [ax.get_xlabel() for ax in fig.axes] == DEFAULT_ITEMS
    q = gsea["NES"].quantile(0.9)
    assert fig.axes[1].get_xlim() == pytest.approx((-q, q))
    # the caller's place, raised only as far as clearing the panels needs
    x, y = fig._suptitle.get_position()
    assert fig._suptitle.get_text() == "cmp" and x == 0.1 and y >= 0.9
    assert fig._suptitle.get_ha() == "left"
    full = [(p.get_y(), p.get_height()) for p in fig.axes[0].patches]

    for width, factor in [(0.5, 0.5), (1, 1), (1.5, 1)]:
        fk.plot_gsa_result(gsea, DEFAULT_ITEMS, bar_width=width, show=False)
        thin = [(p.get_y(), p.get_height()) for p in captured[-1].axes[0].patches]
        # The edge facing the first row (the lower y of an inverted axis) stays put.
        assert np.array(thin) == pytest.approx(np.array(full) * [1, factor])
    assert captured[-1]._suptitle is None


@pytest.mark.parametrize("n_terms", [1, 12])
@pytest.mark.parametrize("style", [{}, {"title_fs": 12, "bar_width": 0.8}])  # the library's and the tool's
def test_bar_title_stands_clear_of_the_panels(captured, n_terms, style):
    table = _table(np.linspace(2, 8, n_terms), nes=np.linspace(-2, 2, n_terms))
    fk.plot_gsa_result(table, DEFAULT_ITEMS, title="Tumor_vs_rest", show=False, **style)
    fig = captured[-1]
    renderer = FigureCanvasAgg(fig).get_renderer()  # the figure was closed after rendering
    title = fig.get_suptitle() and fig.texts[0].get_window_extent(renderer)
    assert title
    tops = [ax.get_window_extent(renderer).y1 for ax in fig.axes]
    assert title.y0 - max(tops) >= 4 / 72 * fig.dpi  # points of clear space under the title
    assert all(ax.get_position().height > 0 for ax in fig.axes)


def test_bar_warnings_are_silenced_and_filters_restored(captured):
    flat = _table([3, 3, 3], nes=[0.0, 0.0, 0.0])  # zero-width ranges make matplotlib warn
    before = list(warnings.filters)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        inner = list(warnings.filters)
        fk.plot_gsa_result(flat, DEFAULT_ITEMS, show=False)
        assert list(warnings.filters) == inner
    assert caught == []
    assert list(warnings.filters) == before


def test_bar_panels_draw_infinite_values_at_the_largest_finite_one(captured):
    # A p-value of 0 from a permutation test: -log(p-val) is inf.
    table = _table([np.inf, 8, 6, 4, 3], logq=[np.inf, np.inf, 3, 2, 1], nes=[np.inf, 1.5, -1, 1, 0.5])
    _png_150(fk.plot_gsa_result(table, DEFAULT_ITEMS, show=False))
    for ax, item in zip(captured[-1].axes, DEFAULT_ITEMS, strict=False):
        finite = table[item][np.isfinite(table[item])]
        q = finite.quantile(0.9)
        assert ax.get_xlim() == pytest.approx((-q, q) if item == "NES" else (0, q))
        widths = [p.get_width() for p in ax.patches]
        assert widths == pytest.approx(table[item].replace(np.inf, finite.max()).tolist())
    # A column without any finite value still gets a drawable axis.
    fk.plot_gsa_result(_table([np.inf], logq=[np.inf]), DEFAULT_ITEMS, show=False)
    assert all(np.isfinite(ax.get_xlim()).all() for ax in captured[-1].axes)


def test_failed_bar_panels_close_their_figure_and_restore_the_defaults(captured):
    plt.rcParams["figure.figsize"], plt.rcParams["figure.dpi"] = (5.0, 3.0), 72
    rc = dict(plt.rcParams)
    with pytest.raises(KeyError):
        fk.plot_gsa_result(_table([3, 2]), ["-log(p-val)", "missing"], dpi=80, show=False)
    assert plt.get_fignums() == [] and dict(plt.rcParams) == rc


# ---------------------------------------------------------------- bar entry points

_FILTER_TABLE = _table(
    [5.0, 2.0, 1.99, 4.0, np.nan, 3.0, 6.0],
    nes=[-1.8, 0.0, 3.0, 1.5, 2.0, -2.0, np.nan],
    terms=["neg", "zero", "weak", "strong", "nan", "neg2", "no_nes"],
)


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, ["strong", "zero"]),  # -log p of exactly 2 and NES of exactly 0 stay
        ({"nes_cutoff": 1.5}, ["strong"]),
        ({"nes_cutoff": -3}, ["neg", "strong", "neg2", "zero"]),  # signed, not |NES|
        ({"nes_cutoff": -3, "N_max_to_show": 2}, ["neg", "strong"]),
        ({"pval_cutoff": 1}, ["strong", "zero", "weak"]),  # threshold 0
        ({"pval_cutoff": 0}, None),  # infinite threshold
        ({"pval_cutoff": -1}, None),  # no logarithm: nothing passes
        ({"N_max_to_show": 0}, None),
        ({"nes_cutoff": 10}, None),
    ],
)
def test_bar_filters_sort_and_cut(captured, kwargs, expected):
    original = _FILTER_TABLE.copy()
    rc = dict(plt.rcParams)
    text = fk.plot_gsa_bar_(_FILTER_TABLE, show=False, **kwargs)
    pd.testing.assert_frame_equal(_FILTER_TABLE, original)
    if expected is None:
        assert text is None and captured == []
        assert dict(plt.rcParams) == rc
    else:
        _png_150(text)
        assert _panel_terms(captured[-1]) == expected


def test_go_table_keeps_every_row_past_the_cut_without_nes(captured):
    go = _table(np.arange(45) / 4 + 2, terms=[f"g{i:02d}" for i in range(45)])  # all pass, none has NES
    fk.plot_gsa_bar(go, show=False)
    assert _panel_terms(captured[-1]) == [f"g{i:02d}" for i in range(44, 14, -1)]
    assert [ax.get_xlabel() for ax in captured[-1].axes] == ["-log(p-val)", "-log(q-val)"]


def test_default_and_caller_panel_lists_never_shrink(captured):
    go, gsea = _table([3, 4]), _table([3, 4], nes=[1, 2])
    mine = list(DEFAULT_ITEMS)
    for func in (fk.plot_gsa_bar_, fk.plot_gsa_bar):
        func(go, show=False)
        func(go, items_to_plot=mine, show=False)
        func(gsea, show=False)
        assert len(captured[-1].axes) == 3
    assert mine == DEFAULT_ITEMS
    for func in (fk.plot_gsa_bar_, fk.plot_gsa_bar):
        assert inspect.signature(func).parameters["items_to_plot"].default == DEFAULT_ITEMS


def test_bar_entry_points_differ_in_positional_order():
    names = lambda f: list(inspect.signature(f).parameters)[13:16]
    assert names(fk.plot_gsa_bar_) == ["Ax", "items_to_plot", "bar_width"]
    assert names(fk.plot_gsa_bar) == ["Ax", "bar_width", "items_to_plot"]
    assert len(inspect.signature(fk.plot_gsa_bar).parameters) == 19


def test_bar_map_gives_titled_figures_in_key_order(captured, monkeypatch):
    passing, failing = _table([5, 3], nes=[1, 2]), _table([5, 3], nes=[-1, -2])
    handed = []
    real = gsa.plot_gsa_bar_

    def spy(**kwargs):
        handed.append(kwargs["title"])
        return real(**kwargs)

    monkeypatch.setattr(gsa, "plot_gsa_bar_", spy)
    tables = {"T3": failing, "T1": passing, "T2": passing.iloc[:0], "T0": passing}
    result = fk.plot_gsa_bar(tables, title="ignored", show=False)
    assert list(result) == ["T1", "T0"]
    assert handed == ["T3", "T1", "T0"]  # the empty table is never handed on
    assert [fig._suptitle.get_text() for fig in captured] == ["T1", "T0"]
    for text in result.values():
        _png_150(text)

    single = fk.plot_gsa_bar(passing, title="one", show=False)
    assert captured[-1]._suptitle.get_text() == "one" and single == fk.plot_gsa_bar_(passing, title="one", show=False)
    assert fk.plot_gsa_bar({}, show=False) == {}
    assert fk.plot_gsa_bar([passing], show=False) is None
    assert fk.plot_gsa_bar(None, show=False) is None


@pytest.mark.parametrize(
    "arg, error",
    [
        ({"T1": {"x": 1}}, AttributeError),  # a map value must be a table
        ({"T1": None}, AttributeError),
        (pd.DataFrame({"NES": [1.0]}), KeyError),  # no "-log(p-val)"
    ],
)
def test_bar_errors_reach_the_caller(arg, error):
    with pytest.raises(error):
        fk.plot_gsa_bar(arg, show=False)


# ---------------------------------------------------------------- filter and summary


def test_filter_keeps_boundary_rows_keys_and_empty_tables():
    t1 = _table([2.0, 1.9, np.nan, 3.0], terms=["eq", "below", "null", "above"])
    t2 = _table([1.0])
    original = t1.copy()
    out = fk.filter_gsa_result({"b": t1, "a": t2}, 2.0)
    assert list(out) == ["b", "a"]
    assert list(out["b"].index) == ["eq", "above"]
    assert out["a"].empty and list(out["a"].columns) == list(t2.columns)
    assert fk.filter_gsa_result({}, 2.0) == {}
    pd.testing.assert_frame_equal(t1, original)


@pytest.mark.parametrize(
    "tree, columns",
    [
        ({"G": {"s1": None, "s2": None}}, ["s1", "s2"]),
        ({"G": {"s1": None, "s2": None}, "H": {"s1": None, "s2": None}}, ["G: s1", "G: s2", "H: s1", "H: s2"]),
        ({"G": {1: None}}, ["1"]),
    ],
)
def test_summary_names_columns_by_group_count(tree, columns):
    tree = {g: {s: _table([3.0]) for s in inner} for g, inner in tree.items()}
    df_qv, df_es = fk.get_gsa_summary(tree)
    assert list(df_qv.columns) == columns and df_es is None


def test_summary_cells_order_and_cap():
    a = _table([25.0, np.nan, -3.0, 4.0], terms=["alpha", "beta", "gamma", "B"])
    b = _table([5.0], terms=["a"])
    later = _table([7.0], terms=["alpha"])
    tree = {"G": {"s1": a, "s2": b}, "G2": {}}
    df_qv, df_es = fk.get_gsa_summary(tree)
    assert list(df_qv.index) == ["gamma", "beta", "alpha", "a", "B"]
    assert df_es is None
    assert df_qv.to_dict() == {
        "G: s1": {"gamma": -3.0, "beta": 0.0, "alpha": 10.0, "a": 0.0, "B": 4.0},
        "G: s2": {"gamma": 0.0, "beta": 0.0, "alpha": 0.0, "a": 5.0, "B": 0.0},
    }
    assert (df_qv.dtypes == np.dtype(float)).all()

    # A repeated column name keeps its first position and the later table.
    df_qv, _ = fk.get_gsa_summary({"G": {"x: y": a, "s2": b}, "G: x": {"y": later}}, max_log_p=6)
    assert list(df_qv.columns) == ["G: x: y", "G: s2"]
    assert df_qv.to_dict() == {"G: x: y": {"alpha": 6.0, "a": 0.0}, "G: s2": {"alpha": 0.0, "a": 5.0}}


def test_summary_nes_row_filter():
    nes_tab = _table([3.0, 3.0, 3.0, 3.0], nes=[2.0, 0.0, -1.0, np.nan], terms=["pos", "zero", "neg", "nan"])
    go_tab = _table([3.0, 3.0], terms=["go_only", "pos"])
    mixed = _table([3.0, 3.0], nes=[-1.0, 0.5], terms=["zero", "neg"])
    df_qv, df_es = fk.get_gsa_summary({"G": {"s1": nes_tab, "s2": go_tab, "s3": mixed}})
    # "go_only" has NES cells of 0 only; "nan" has no value at all.
    assert list(df_qv.index) == list(df_es.index) == ["pos", "neg"]
    assert df_es.to_dict() == {
        "s1": {"pos": 2.0, "neg": -1.0},
        "s2": {"pos": 0.0, "neg": 0.0},
        "s3": {"pos": 0.0, "neg": 0.5},
    }

    # "NES" columns holding only nulls count as no NES at all.
    null_nes = _table([3.0, 3.0], nes=[np.nan, np.nan], terms=["x", "y"])
    df_qv, df_es = fk.get_gsa_summary({"G": {"s1": null_nes}})
    assert df_es is None and list(df_qv.index) == ["y", "x"]


def test_summary_of_empty_input():
    df_qv, df_es = fk.get_gsa_summary({})
    assert df_qv.shape == (0, 0) and df_es is None
    df_qv, df_es = fk.get_gsa_summary({"G": {"s1": _table([]), "s2": _table([], nes=[])}})
    assert df_qv.shape == (0, 2) and list(df_qv.columns) == ["s1", "s2"] and df_es is None


# ---------------------------------------------------------------- dot plot


def _dot_parts(fig):
    ax = fig.axes[0]
    cax = fig.axes[1]
    return ax, ax.collections[0], cax


@pytest.mark.parametrize(
    "arg",
    [[_table([3.0])], None, {"s1": [1, 2]}, {}],
)
def test_dot_plot_format_error(capsys, captured, arg):
    assert fk.plot_gsa_dot(arg, show=False) is None
    assert fk.plot_gsa_all(arg) is None
    assert capsys.readouterr().out == "ERROR: The input seems not suitably formatted. \n" * 2
    assert captured == []


@pytest.mark.parametrize(
    "tables, kwargs, cutoff_text",
    [
        ({"s1": _table([1.9, 1.5])}, {}, "0.01"),
        ({"s1": _table([3.0, 4.0], nes=[-1.0, 0.0])}, {}, "0.01"),  # the NES filter removes every term
        ({"s1": _table([3.0])}, {"pval_cutoff": 1e-5}, "1e-05"),
    ],
)
def test_dot_plot_too_small_cutoff(capsys, captured, tables, kwargs, cutoff_text):
    assert fk.plot_gsa_dot(tables, show=False, **kwargs) is None
    assert capsys.readouterr().out == f"ERROR: pval_cutoff = {cutoff_text} seems to be too small.\n"
    assert captured == []


def test_dot_plot_table_map_equals_one_group_tree(captured):
    t1 = _table([7.3, 4.0, 1.9], terms=["a", "b", "low"])
    t2 = _table([2.5, 3.0], terms=["b", "c"])
    flat = fk.plot_gsa_dot({"s1": t1, "s2": t2}, show=False)
    tree = fk.plot_gsa_dot({"G": {"s1": t1, "s2": t2}}, show=False)
    _png_150(flat)
    assert flat == tree
    ax, p, cax = _dot_parts(captured[-1])
    assert [t.get_text() for t in ax.get_xticklabels()] == ["c", "b", "a"]  # "low" never passes
    assert [t.get_text() for t in ax.get_yticklabels()] == ["s1", "s2"]
    assert ax.get_ylabel() == "Cases" and ax.get_xlabel() == "" and ax.get_title() == "Test"
    assert ax.get_xlim() == (-1, 3) and ax.get_ylim() == (-1, 2)
    # ssf = 14 / ceil(7.3) = 1.75: dots are -log10 P times 1.75, column by column.
    assert p.get_sizes() == pytest.approx(np.array([0, 4, 7.3, 3, 2.5, 0]) * 1.75)
    assert list(zip(*p.get_offsets().T, strict=False)) == [(0, 0), (1, 0), (2, 0), (0, 1), (1, 1), (2, 1)]
    legend = ax.get_legend()
    assert legend.get_title().get_text() == "-log(P)"
    for handle, label in zip(legend.legend_handles, legend.get_texts(), strict=False):
        assert handle.get_markersize() ** 2 / 1.75 == pytest.approx(float(label.get_text()), abs=0.5)
    # Without NES the bar shows -log10 P from floor(min) to ceil(max), empty cells included.
    assert cax.get_xlabel() == "-log10(P)" and cax.get_xlim() == (0, 8)
    assert plt.get_fignums() == []


def test_dot_plot_two_groups_swapped_axes(captured):
    t = _table([3.0, 5.0], terms=["x", "y"])
    fk.plot_gsa_dot({"G": {"s1": t}, "H": {"s1": t, "s2": t}}, swap_ax=False, xtick_rot=45, show=False)
    ax, p, cax = _dot_parts(captured[-1])
    assert [t.get_text() for t in ax.get_xticklabels()] == ["G: s1", "H: s1", "H: s2"]
    assert [t.get_rotation() for t in ax.get_xticklabels()] == [45] * 3
    assert [t.get_text() for t in ax.get_yticklabels()] == ["y", "x"]
    assert ax.get_xlabel() == "Cases" and ax.get_ylabel() == ""
    assert cax.get_ylabel() == "-log10(P)"


@pytest.mark.parametrize(
    "nes_2, limits",
    [
        ([2.6, np.nan], (0, 3)),  # an empty cell counts as 0
        ([2.6, 1.3], (1, 3)),
    ],
)
def test_dot_colours_read_true_against_the_colour_bar(captured, nes_2, limits):
    s1 = _table([3.0, 4.0], nes=[1.2, 2.0], terms=["a", "b"])
    s2 = _table([5.0, 6.0], nes=nes_2, terms=["a", "b"])
    fk.plot_gsa_dot({"s1": s1, "s2": s2}, cmap="viridis", show=False)
    ax, p, cax = _dot_parts(captured[-1])
    assert cax.get_xlabel() == "NES" and cax.get_xlim() == limits
    values = np.array([2.0, 1.2] + [0.0 if np.isnan(v) else v for v in nes_2[::-1]])
    expected = plt.get_cmap("viridis")(colors.Normalize(*cax.get_xlim())(values))
    assert p.get_facecolors() == pytest.approx(expected)


def test_dot_plot_hides_the_grid(captured):
    plt.rcParams["axes.grid"] = True
    fk.plot_gsa_dot({"s1": _table([3.0, 4.0])}, show=False)
    ax = captured[-1].axes[0]
    assert not any(line.get_visible() for line in ax.get_xgridlines() + ax.get_ygridlines())


def _overlap(a, b):
    return a.x0 < b.x1 and b.x0 < a.x1 and a.y0 < b.y1 and b.y0 < a.y1


_TOOL_STYLE = {
    "swap_ax": False,
    "cbar_frac": 0.1,
    "cbar_aspect": 10,
    "tick_fs": 9,
    "legend_fs": 9,
    "label_fs": 11,
    "title_fs": 12,
    "dot_size": 50,
}


@pytest.mark.parametrize(
    "style, n_terms, figsize, logp",
    [
        ({}, 10, None, (2.1, 4.0)),  # the library's defaults
        (_TOOL_STYLE, 3, None, (2.1, 4.0)),  # the gene-set tool's
        (_TOOL_STYLE, 10, None, (2.1, 2.6)),  # no whole number inside the drawn range
        ({"swap_ax": True, "cbar_frac": 0.1}, 10, (8, 4), (2.1, 4.0)),
        ({"swap_ax": False, "cbar_frac": 0.1}, 10, (8, 4), (2.1, 4.0)),
    ],
)
def test_dot_plot_colour_bar_and_size_legend_are_readable(captured, style, n_terms, figsize, logp):
    nes = np.linspace(-1.6, 1.8, n_terms)  # every term positive in some sample: every term drawn
    tables = {f"s{j}": _table(np.linspace(*logp, n_terms) + 0.1 * j, nes=nes[:: (-1) ** j]) for j in range(3)}
    fk.plot_gsa_dot(tables, figsize=figsize, dpi=72, show=False, **style)
    fig = captured[-1]
    swap = style.get("swap_ax", True)
    size = figsize or (((n_terms + 2) / 6, 5 / 6) if swap else (5 / 6, (n_terms + 2) / 6))
    # the figure grows across the bar only where bar and gap would take more than half the dots' axes
    got, keep, grow = fig.get_size_inches(), (0 if swap else 1), (1 if swap else 0)
    assert got[keep] == pytest.approx(size[keep]) and got[grow] >= size[grow] - 1e-9 and fig.get_dpi() == 72
    ax, bar = fig.axes
    dots = ax.get_position()
    assert (dots.height * got[1] if swap else dots.width * got[0]) >= 0.3
    renderer = FigureCanvasAgg(fig).get_renderer()  # the figure was closed after rendering
    inch = fig.dpi_scale_trans.inverted()
    box = bar.get_window_extent(renderer).transformed(inch)
    along, across = (box.width, box.height) if swap else (box.height, box.width)
    assert across >= 0.1 and along >= 0.5
    position = bar.get_position()
    assert 0 <= position.x0 < position.x1 <= 1 and 0 <= position.y0 < position.y1 <= 1
    assert bar.get_label() == "<colorbar>" and (
        position.y0 > ax.get_position().y1 if swap else position.x0 > ax.get_position().x1
    )
    ticks = [
        t.get_window_extent(renderer)
        for t in (bar.get_xticklabels() if swap else bar.get_yticklabels())
        if t.get_text()
    ]
    assert len(ticks) >= 2
    assert not any(_overlap(a, b) for i, a in enumerate(ticks) for b in ticks[i + 1 :])
    legend = ax.get_legend()
    labels = [t.get_text() for t in legend.get_texts()]
    assert len(labels) >= 2 and len(set(labels)) == len(labels)
    bar_box = bar.get_tightbbox(renderer)
    assert not _overlap(bar_box, legend.get_window_extent(renderer))
    assert not _overlap(bar_box, ax.title.get_window_extent(renderer))


@pytest.mark.parametrize(
    "logp, nes, labels",
    [
        ([5.0, 5.0, 5.0], [1.0, 1.2, 1.4], ["5"]),  # every dot one size: that size, not an empty legend
        ([4.37, 4.37], [4.6, 5.4], ["4.37"]),  # one size between whole numbers
        ([0.0, 3.0], [1.0, 2.0], ["1", "2", "3"]),  # an empty cell is no dot of size 0
    ],
)
def test_dot_plot_few_values_on_a_narrow_grid_at_the_defaults(captured, logp, nes, labels):
    tables = {f"s{j}": _table([p], nes=[e], logq=[p]) for j, (p, e) in enumerate(zip(logp, nes, strict=False))}
    fk.plot_gsa_dot(tables, pval_cutoff=1, show=False)
    fig = captured[-1]
    ax, bar = fig.axes
    assert [t.get_text() for t in ax.get_legend().get_texts()] == labels
    renderer = FigureCanvasAgg(fig).get_renderer()
    ticks = [t.get_window_extent(renderer) for t in bar.get_xticklabels() if t.get_text()]
    assert len(ticks) >= 2 and not any(_overlap(a, b) for a, b in zip(ticks, ticks[1:], strict=False))


def test_dot_plot_show_returns_the_same_text(captured):
    tables = {"s1": _table([3.0, 4.0])}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # Agg cannot show
        assert fk.plot_gsa_dot(tables, show=True) == fk.plot_gsa_dot(tables, show=False)
    assert plt.get_fignums() == []


def test_plot_gsa_all_passes_its_own_defaults(monkeypatch):
    calls = []
    monkeypatch.setattr(gsa, "plot_gsa_dot", lambda *a, **kw: calls.append((a, kw)) or "png")
    tables = {"s1": _table([3.0])}
    assert fk.plot_gsa_all(tables) is None
    assert fk.plot_gsa_all(tables, "My title", cmap="coolwarm", figsize=(8, 6)) is None
    args, kw = calls[0]
    assert args == (tables,)
    assert kw == {
        "title": "Test",
        "title_fs": 14,
        "tick_fs": 10,
        "xtick_rot": 90,
        "xtick_ha": "center",
        "label_fs": 10,
        "legend_fs": 10,
        "swap_ax": True,
        "figsize": None,
        "dot_size": 14,
        "cbar_frac": 0.2,
        "cbar_aspect": 20,
        "cmap": "Reds",
        "pval_clip": 1e-10,
    }
    assert calls[1][1] == dict(kw, title="My title", cmap="coolwarm", figsize=(8, 6))


def test_inputs_stay_unchanged():
    tree = {"G": {"s1": _table([3.0, 1.0], nes=[1.0, -1.0]), "s2": _table([4.0])}}
    before = copy.deepcopy(tree)
    fk.plot_gsa_dot(tree, show=False)
    fk.get_gsa_summary(tree)
    for s in tree["G"]:
        pd.testing.assert_frame_equal(tree["G"][s], before["G"][s])


# ---------------------------------------------------------------- stored results of the dataset builder


def test_stored_results_nes_zero_term_and_empty_tables(adata, captured):
    from support.dataset import PLANTED_DE

    uns = adata.uns
    silent = [name for name, genes in uns["Pathways_DB"].items() if set(genes) <= set(PLANTED_DE["never"])]
    assert len(silent) == 1
    silent = silent[0]
    cell_type, comps = next(iter(uns["GSEA"].items()))
    table = next(iter(comps.values()))

    # Its p-value of 1 passes only the cutoff of 1; its NES of exactly 0 passes the floor 0 only.
    fk.plot_gsa_bar(table, pval_cutoff=1, show=False)
    assert silent in _panel_terms(captured[-1])
    fk.plot_gsa_bar(table, pval_cutoff=1, nes_cutoff=1e-9, show=False)
    assert silent not in _panel_terms(captured[-1])

    # The dot plot keeps only terms with a positive NES somewhere: never this one.
    fk.plot_gsa_dot(uns["GSEA"], pval_cutoff=1, show=False)
    ax = captured[-1].axes[0]
    terms = [t.get_text() for t in ax.get_xticklabels()]
    assert terms and silent not in terms
    assert [t.get_text() for t in ax.get_yticklabels()] == [f"{ct}: {c}" for ct, cs in uns["GSEA"].items() for c in cs]

    # Empty over-representation tables are skipped; every other one is drawn at the cutoff of 1.
    for comps in uns["GSA_up"].values():
        figures = fk.plot_gsa_bar(comps, pval_cutoff=1, show=False)
        assert list(figures) == [c for c, tab in comps.items() if not tab.empty]
    assert any(tab.empty for comps in uns["GSA_up"].values() for tab in comps.values())


def test_neighbouring_bar_panels_keep_their_tick_labels_apart(captured):
    # NES panels run from -q to q: their first label sat against the previous panel's last ("4 -2")
    terms = [f"HALLMARK_SET_{i}" for i in range(8)]
    table = _table(np.linspace(2.5, 6, 8), nes=np.linspace(-2.4, 2.6, 8), terms=terms)
    fk.plot_gsa_result(table, DEFAULT_ITEMS, show=False)
    from support.figures import drawn_renderer

    fig = captured[-1]
    renderer = drawn_renderer(fig)

    def drawn_labels(ax):
        lo, hi = sorted(ax.get_xlim())
        return [
            t.label1.get_window_extent(renderer)
            for t in ax.xaxis.get_major_ticks()
            if lo <= t.get_loc() <= hi and t.label1.get_text()
        ]

    for left, right in zip(fig.axes, fig.axes[1:], strict=False):
        gap_pt = (min(b.x0 for b in drawn_labels(right)) - max(b.x1 for b in drawn_labels(left))) * 72 / fig.dpi
        assert gap_pt >= 5.9
