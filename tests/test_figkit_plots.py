"""Population, box, violin and Sankey plots of the analysis library."""

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from support.figures import assert_png_150 as _png_150

import lumora.figkit as fk
from lumora.figkit import _optional


def _visible_axes(fig):
    return [ax for ax in fig.axes if ax.get_visible()]


def _ticks(ax):
    return [t.get_text() for t in ax.get_xticklabels()]


# ---------------------------------------------------------------- population


def test_grouped_population_groups_by_precedence(captured):
    df = pd.DataFrame({"T": [10.0, 60, 30], "B": [90.0, 40, 70]}, index=["B s3", "A s1", "A s2"])
    original = df.copy()

    # Parsed row labels: panels in ascending group order, widths 2 : 1.
    text = fk.plot_population_grouped(df, sort_by=["T", "nope"], title_fs=14, show=False)
    _png_150(text)
    fig = captured[-1]
    axes = fig.axes
    assert [ax.get_title() for ax in axes] == ["A", "B"]
    assert [ax.title.get_fontsize() for ax in axes] == [12, 12]
    assert _ticks(axes[0]) == ["s2", "s1"] and _ticks(axes[1]) == ["s3"]  # by T, ascending
    assert axes[0].get_position().width == pytest.approx(2 * axes[1].get_position().width, rel=0.02)
    assert axes[0].get_legend() is None
    assert [t.get_text() for t in axes[1].get_legend().get_texts()] == ["T", "B"]
    pd.testing.assert_frame_equal(df, original)
    assert plt.get_fignums() == []

    # The Group column decides over a conflicting map; a map lacking a sample
    # puts it into a panel of its own name.
    with_col = df.assign(Group=["X", "X", "Y"])
    fk.plot_population_grouped(with_col, sample_group_map={"A s1": "Z"}, show=False)
    assert [ax.get_title() for ax in captured[-1].axes] == ["X", "Y"]
    fk.plot_population_grouped(df, sample_group_map={"A s1": "G", "A s2": "G"}, ylabel="%", show=False)
    axes = captured[-1].axes
    assert [ax.get_title() for ax in axes] == ["B s3", "G"]
    assert axes[0].get_ylabel() == "%" and axes[1].get_ylabel() == ""


def test_grouped_population_sorts_inside_groups_and_keeps_colours(captured):
    df = pd.DataFrame(
        {"Group": ["g", "g", "g", "h"], "T": [50.0, 10, 30, 20], "B": [50.0, 90, 70, 80]},
        index=["a", "b", "c", "d"],
    )
    fk.plot_population_grouped(df, sort_by=["T"], cmap=None, show=False)
    axes = captured[-1].axes
    assert _ticks(axes[0]) == ["b", "c", "a"]
    spectral = plt.get_cmap("Spectral")
    for ax in axes:
        assert ax.containers[0].patches[0].get_facecolor() == pytest.approx(spectral(0.0))
        assert ax.containers[1].patches[0].get_facecolor() == pytest.approx(spectral(0.5))


def test_single_panel_population_plot_shows_and_returns_none():
    df = pd.DataFrame({"T": [1.0, 2], "B": [3.0, 1], "Mac": [1.0, 1], "NK": [0.0, 1]}, index=["s1", "s2"])
    assert fk.plot_population(df, cmap=None) is None
    ax = plt.gcf().axes[0]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["T", "B", "Mac", "NK"]
    for i, container in enumerate(ax.containers):
        assert container.patches[0].get_facecolor() == pytest.approx(plt.get_cmap("Spectral")(i / 4))
    assert ax.get_title() == "" and ax.get_ylabel() == ""
    assert _ticks(ax) == ["s1", "s2"]


def test_single_panel_population_plot_leaves_the_group_column_out():
    df = pd.DataFrame({"Group": ["ctl", "trt"], "T": [1.0, 2], "B": [3.0, 1]}, index=["s1", "s2"])
    fk.plot_population(df)
    ax = plt.gcf().axes[0]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["T", "B"]
    assert len(ax.containers) == 2
    assert ax.containers[1].patches[0].get_facecolor() == pytest.approx(plt.get_cmap("Spectral")(1 / 2))
    assert list(df.columns) == ["Group", "T", "B"]


# ---------------------------------------------------------------- box plot


class _AnnotatorSpy:
    calls = []

    def __init__(self, ax, **kwargs):
        self.record = {"kwargs": kwargs}
        _AnnotatorSpy.calls.append(self.record)

    def configure(self, **kwargs):
        self.record["configure"] = kwargs

    def apply_test(self, **kwargs):
        self.record["apply_test"] = kwargs

    def annotate(self):
        self.record["annotated"] = True


@pytest.fixture
def annotator_spy(monkeypatch):
    _AnnotatorSpy.calls = []
    monkeypatch.setitem(_optional._bound, "Annotator", _AnnotatorSpy)
    return _AnnotatorSpy.calls


def _box_table():
    # Groups in order of first rows: G2, G1, G3; each with three samples.
    groups = ["G2", "G1", "G3", "G2", "G1", "G3", "G2", "G1", "G3"]
    rng = np.random.default_rng(0)
    df = pd.DataFrame(rng.uniform(0, 50, size=(9, 5)), columns=["T", "skip", "B--x--y", "Mac", "NK"])
    df.index = [f"s{i}" for i in range(9)]
    df.loc[["s0", "s1", "s3", "s4", "s6", "s7"], "skip"] = np.nan  # only G3 has values
    df.loc["s1", "Mac"] = np.nan  # G1 keeps two values: still eligible
    return df, groups


def test_pct_box_panel_titles_abbreviate_whole_words_only(captured, annotator_spy):
    from lumora import supp

    names = ["CD8+ T cells", "Neuronal cells", "CD8+ T cell", "Neuron", "Luminal HR+ (x)"]
    rng = np.random.default_rng(0)
    df = pd.DataFrame(rng.uniform(1, 50, size=(6, len(names))), columns=names, index=[f"s{i}" for i in range(6)])
    fk.plot_pct_box(df, pd.Series(["A", "B"] * 3), ncols=5, rename_cells=supp.get_abbreviations_uni(), show=False)
    titles = [ax.get_title() for ax in captured[-1].axes]
    # a plural keeps its own words ("T cells" is a whole name); a name inside a longer word is no match
    assert titles == ["CD8+ T", "Neuronal cells", "CD8T", "Neuro", "LumHR+ (x)"]


def test_pct_box_grid_skips_ineligible_items(captured, annotator_spy):
    df, groups = _box_table()
    original = df.copy()
    by_position = pd.Series(groups, index=df.index[::-1])  # its own index is not read
    text = fk.plot_pct_box(
        df, by_position, ncols=3, ylabel="pct", title="T", rename_cells={"B": "Bcell", "Bcell": "B cell"}, show=False
    )
    _png_150(text)
    fig = captured[-1]
    assert tuple(fig.get_size_inches()) == (9, 6)
    axes = fig.axes
    assert len(axes) == 4  # cells 4 and 5 removed
    assert [ax.get_title() for ax in axes] == ["T", "B cell\nx\ny", "Mac", "NK"]
    assert [ax.get_ylabel() for ax in axes] == ["pct", "", "", "pct"]
    assert [ax.get_xlabel() for ax in axes] == ["", "", "", "Condition"]
    assert all(_ticks(ax) for ax in axes)  # group names on every drawn panel
    assert len(annotator_spy) == 4
    pd.testing.assert_frame_equal(df, original)
    assert plt.get_fignums() == []


def test_pct_box_test_pairs_with_and_without_reference(annotator_spy):
    df, groups = _box_table()
    table = df[["T", "Mac"]].assign(Group=groups)
    # The Group column decides over a conflicting map.
    fk.plot_pct_box(table, {"s0": "G9"}, show=False, equal_var=True, annot_fmt="star", annot_fs=7)
    fk.plot_pct_box(table, show=False, annot_ref="G1")
    first, _, ref, _ = annotator_spy
    assert first["kwargs"]["pairs"] == [("G1", "G2"), ("G3", "G2"), ("G3", "G1")]
    # no order given: the table's, in every panel
    assert first["kwargs"]["order"] == ["G2", "G1", "G3"] and first["kwargs"]["x"] == "Group"
    assert first["configure"] == {
        "test": "t-test_ind",
        "text_format": "star",
        "loc": "inside",
        "verbose": False,
        "show_test_name": False,
        "fontsize": 7,
    }
    assert first["apply_test"] == {"equal_var": True, "nan_policy": "omit", "alternative": "two-sided"}
    assert first["annotated"]
    assert ref["kwargs"]["pairs"] == [("G1", "G2"), ("G1", "G3")]


def test_pct_box_order_leaving_out_a_group_drops_its_pairs(annotator_spy, captured):
    df, groups = _box_table()
    table = df[["T"]].assign(Group=groups)
    fk.plot_pct_box(table, group_order=["G3", "G9", "G1"], show=False)
    (call,) = annotator_spy
    assert call["kwargs"]["order"] == ["G3", "G1"]
    assert call["kwargs"]["pairs"] == [("G3", "G1")]
    assert _ticks(captured[-1].axes[0]) == ["G3", "G1"]

    # Only one ordered group: no pair is left and no annotation is drawn.
    fk.plot_pct_box(table, group_order=["G2"], show=False)
    assert len(annotator_spy) == 1


def test_pct_box_without_an_order_keeps_one_order_in_every_panel(captured):
    table = pd.DataFrame(
        {"Group": ["Tumor", "Normal"] * 3, "A": [1.0, 2, 3, 4, 5, 6], "B": [np.nan, 2, 3, 4, 5, 6]},
        index=[f"s{i}" for i in range(6)],
    )
    fk.plot_pct_box(table, annot=False, show=False)
    # B's first drawn row is a Normal sample: on its own it would put Normal first
    assert [_ticks(ax) for ax in captured[-1].axes] == [["Tumor", "Normal"]] * 2


def test_pct_box_real_annotations_with_orders_the_panel_cannot_fill():
    df, groups = _box_table()
    table = df[["T", "Mac"]].assign(Group=groups)
    table.loc[["s1", "s4"], "Mac"] = np.nan  # G1 not eligible for Mac
    for order in (["G3", "G1"], ["G1", "G2", "G3"], ["nope"]):
        _png_150(fk.plot_pct_box(table, group_order=order, show=False))
    assert plt.get_fignums() == []


def test_pct_box_needs_a_group_source():
    with pytest.raises(ValueError, match="Group.*sg_map"):
        fk.plot_pct_box(pd.DataFrame({"T": [1.0, 2.0]}), show=False)
    assert plt.get_fignums() == []


def test_pct_box_all_items_skipped_gives_an_empty_figure(captured, annotator_spy):
    table = pd.DataFrame({"T": [1.0, 2.0, 3.0]}, index=["a", "b", "c"])
    _png_150(fk.plot_pct_box(table, {"a": "x", "b": "x"}, ncols=1, show=False))
    assert captured[-1].axes == [] and annotator_spy == []


# ---------------------------------------------------------------- violin


@pytest.fixture
def cells():
    rng = np.random.default_rng(1)
    df = pd.DataFrame(rng.gamma(2.0, 1.0, size=(60, 5)), columns=[f"g{i}" for i in range(5)])
    df["Group"] = np.repeat(["ctl", "trt", "x"], 20)
    return df


@pytest.mark.parametrize(
    "n, ncols, size, xlabels",
    [
        (1, 2, (6, 2), ["Condition"]),
        (3, 2, (6, 4), ["", "", "Condition"]),
        (5, 2, (6, 6), ["", "", "", "", "Condition"]),
        (3, 1, (3, 6), ["", "", "Condition"]),
        (2, 3, (9, 2), ["Condition", "Condition"]),
    ],
)
def test_violin_grid_shapes(cells, captured, n, ncols, size, xlabels):
    genes = [f"g{i}" for i in range(n)]
    _png_150(fk.plot_violin(cells, genes, group_col="Group", ncols=ncols, ylabel="expr", dpi=300, show=False))
    fig = captured[-1]
    assert tuple(fig.get_size_inches()) == size and fig.dpi == 300
    assert [ax.get_title() for ax in fig.axes] == genes
    assert [ax.get_xlabel() for ax in fig.axes] == xlabels
    for j, ax in enumerate(fig.axes):
        assert ax.get_ylabel() == ("expr" if j % ncols == 0 else "")
        assert bool(_ticks(ax)) == (xlabels[j] == "Condition")
    assert fig._suptitle.get_text() == "Title"
    assert plt.get_fignums() == []


@pytest.mark.parametrize(
    "ylim, expected",
    [
        ([0, 5], [(0, 5), (0, 5), (0, 5)]),
        ([[0, 5], [1, 2]], [(0, 5), (1, 2), None]),
        ((0, 5), [None, None, None]),
        ([(0, 5), (1, 2)], [None, None, None]),
    ],
)
def test_violin_ylim_rules(cells, captured, ylim, expected):
    fk.plot_violin(cells, ["g0", "g1", "g2"], group_col="Group", ylim=ylim, title=None, show=False)
    fig = captured[-1]
    assert fig._suptitle is None
    for ax, want in zip(fig.axes, expected, strict=False):
        if want is None:
            assert ax.get_ylim() not in [(0, 5), (1, 2)]
        else:
            assert ax.get_ylim() == want
    # Without a text ylabel the first column keeps the gene's own label.
    assert fig.axes[0].get_ylabel() == "g0"


# ---------------------------------------------------------------- Sankey


@pytest.fixture
def shown(monkeypatch):
    figs = []
    monkeypatch.setattr(_optional._bound["go"].Figure, "show", lambda self, *a, **k: figs.append(self))
    return figs


def _sankey(fig):
    trace = fig.data[0]
    return list(trace.node.label), list(trace.link.source), list(trace.link.target), list(trace.link.value)


def test_sankey_worked_example(shown):
    assert fk.plot_sankey([["b", "a"], pd.Series(["x", "y"]), np.array(["p", "q"])]) is None
    (fig,) = shown
    assert _sankey(fig) == (["L1_a", "L1_b", "L2_y", "L2_x", "L3_p", "L3_q"], [0, 1, 3, 2], [2, 3, 4, 5], [1, 1, 1, 1])
    assert (fig.layout.width, fig.layout.height) == (700, 800)
    assert fig.layout.title.text is None
    assert fig.data[0].node.pad == 50 and fig.data[0].node.thickness == 5


def test_sankey_counts_sorts_as_text_and_thresholds(shown):
    left = [1, 1, 1, 2, 10, 10, "A"]
    right = ["A", "A", "A", "A", "B", "A", "A"]
    fk.plot_sankey([left, right], title="Flow", fs=12.9, WH=(1000, 400))
    labels, src, tgt, val = _sankey(shown[-1])
    assert labels == ["L1_1", "L1_10", "L1_2", "L1_A", "L2_A", "L2_B"]
    assert list(zip(src, tgt, val, strict=False)) == [(0, 4, 3), (1, 4, 1), (1, 5, 1), (2, 4, 1), (3, 4, 1)]
    layout = shown[-1].layout
    assert layout.title.text == '<span style="font-size: 12px;">Flow</span>'
    assert (layout.title.x, layout.title.y, layout.title.xanchor, layout.title.yanchor) == (0.5, 0.85, "center", "top")
    assert (layout.width, layout.height) == (1000, 400)

    for th in (0, 1, -2):
        fk.plot_sankey([left, right], th=th)
        assert _sankey(shown[-1]) == (labels, src, tgt, val)
    fk.plot_sankey([left, right], th=3)
    assert _sankey(shown[-1]) == (["L1_1", "L2_A"], [0], [1], [3])
    fk.plot_sankey([left, right], th=4)
    assert _sankey(shown[-1]) == ([], [], [], [])


def test_sankey_threshold_orphan_in_the_middle_level(shown, capsys):
    # m is reached from the left only once (dropped by th=2) but leads on twice.
    lst = [["a", "a", "b"], ["k", "k", "m"], ["z", "z", "z"]]
    lst = [level + extra for level, extra in zip(lst, [["c"], ["m"], ["z"]], strict=False)]
    fk.plot_sankey(lst, th=2)
    labels, src, tgt, val = _sankey(shown[-1])
    assert labels == ["L1_a", "L2_k", "L3_z"]
    assert list(zip(src, tgt, val, strict=False)) == [(0, 1, 2), (1, 2, 2)]
    assert capsys.readouterr().out == "ERROR ... S\n"


@pytest.mark.parametrize("lst", [[], [["a", "b"]]])
def test_sankey_needs_two_levels(shown, capsys, lst):
    assert fk.plot_sankey(lst) is None
    assert capsys.readouterr().out == "ERROR: Input must have length of 2 or more.\n"
    assert shown == []


def _box_colours(ax):
    """{tick label: face colour} of the boxes of a seaborn box panel."""
    import matplotlib.patches as mpatches

    ticks = {round(pos): label.get_text() for pos, label in zip(ax.get_xticks(), ax.get_xticklabels(), strict=False)}
    colours = {}
    for patch in ax.patches:
        if isinstance(patch, mpatches.PathPatch):
            x = patch.get_path().vertices[:, 0]
            colours[ticks[round((x.min() + x.max()) / 2)]] = tuple(patch.get_facecolor())
    return colours


def test_pct_box_keeps_one_colour_per_group_across_panels(captured, annotator_spy):
    df, groups = _box_table()
    table = df[["T", "NK"]].assign(Group=groups)
    table.loc[[s for s, g in zip(table.index, groups, strict=False) if g == "G2"], "NK"] = np.nan  # NK lacks G2
    fk.plot_pct_box(table, show=False)
    first, second = (_box_colours(ax) for ax in captured[-1].axes)
    assert set(first) == {"G1", "G2", "G3"} and set(second) == {"G1", "G3"}
    assert second == {g: first[g] for g in second}
