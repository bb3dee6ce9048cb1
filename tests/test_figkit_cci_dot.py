"""CCI dot plots: row selection, the leading gene pairs, texts, dot sizes, axes, figure size and the map form."""

import base64
import io

import matplotlib as mpl
import numpy as np
import pandas as pd
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg
from PIL import Image
from test_figkit_cci import cci_table

from lumora import figkit
from lumora.figkit import cci_dot
from lumora.toolhub import helpers as h


@pytest.fixture
def drawn(monkeypatch):
    """Keep the figure each plot renders (the plot still closes it afterwards)."""
    figures = []
    real = cci_dot.fig_to_base64_png

    def keep(fig, **kwargs):
        figures.append(fig)
        return real(fig, **kwargs)

    monkeypatch.setattr(cci_dot, "fig_to_base64_png", keep)
    return figures


def _dots(fig):
    """(x tick labels, y tick labels, [(x label, y label, size, colour value)]) of the one scatter layer."""
    ax = fig.axes[0]
    xl = [t.get_text() for t in ax.get_xticklabels()]
    yl = [t.get_text() for t in ax.get_yticklabels()]
    layer = ax.collections[0]
    offsets = layer.get_offsets()
    sizes = np.broadcast_to(layer.get_sizes(), (len(offsets),))
    dots = [(xl[int(x)], yl[int(y)], s, c) for (x, y), s, c in zip(offsets, sizes, layer.get_array(), strict=False)]
    return xl, yl, dots


_ROWS = [
    ("L1", "R1", "T", "T", 1.0, 0.01),
    ("L1", "R1", "T", "B", 3.0, 0.01),
    ("L2", "R2", "B", "T", 0.5, 0.001),
    ("L3", "R3", "B", "B", 0.05, 0.001),  # mean below the default cut-off
]


def test_dot_plot_draws_the_selected_rows(drawn, capsys):
    df = cci_table(_ROWS)
    before = df.copy(deep=True)
    text = figkit.plot_cci_dot_(df)
    assert capsys.readouterr().out == "2 gene_pairs, 3 cell_pairs found.\n"
    img = Image.open(io.BytesIO(base64.b64decode(text)))
    assert img.format == "PNG" and img.info["dpi"] == pytest.approx((150, 150), abs=0.1)
    xl, yl, dots = _dots(drawn[0])
    assert xl == ["B|T", "T|B", "T|T"] and yl == ["L1_R1", "L2_R2"]
    assert sorted((x, y) for x, y, _, _ in dots) == [("B|T", "L2_R2"), ("T|B", "L1_R1"), ("T|T", "L1_R1")]
    colour = {(x, y): c for x, y, _, c in dots}
    assert colour["T|B", "L1_R1"] == pytest.approx(2.0)  # log2(1 + 3)
    ax = drawn[0].axes[0]
    assert ax.get_ylim() == (-1, 2) and ax.get_xlim() == (-1, 3) and ax.get_title() == ""
    legends = [c for c in ax.get_children() if isinstance(c, mpl.legend.Legend)]
    assert sorted(lg.get_title().get_text() for lg in legends) == [" log2(m) ", "-log10(p)"]
    assert not mpl.pyplot.get_fignums()  # closed
    pd.testing.assert_frame_equal(df, before)


def test_dot_sizes_follow_rounded_significance(drawn):
    pvals = [0.05, 0.03, 0.001, 1, 0]
    df = cci_table([(f"G{i}", "R", "A", "B", 1.0, p) for i, p in enumerate(pvals)])
    figkit.plot_cci_dot_(df, pval_cutoff=1, legend_mkr_sz=5, dot_size_max=2, show=False)
    mul = 5 * 2 * 0.6
    by_pair = {y: s / mul for _, y, s, _ in _dots(drawn[0])[2]}
    assert [by_pair[f"G{i}_R"] for i in range(5)] == pytest.approx([1, 2, 3, 0, 10])


@pytest.mark.parametrize(
    "kwargs, out",
    [
        ({"target_genes": ["X"]}, "WARNING: no CCIs found for target genes: ['X']\n"),
        ({"target_cells": ["NK"], "target_genes": ["L1"]}, "WARNING: no CCIs found for target genes: ['L1']\n"),
        ({"pval_cutoff": 0.0001}, "WARNING: no interactions met the conditions you provide. \n"),
        ({"target_cells": ["NK"]}, "WARNING: no interactions met the conditions you provide. \n"),
        ({"n_gene_pairs": 0}, "WARNING: no interactions met the conditions you provide. \n"),
        ({"n_gene_pairs": -3}, "WARNING: no interactions met the conditions you provide. \n"),
    ],
)
def test_dot_plot_empty_selections(kwargs, out, capsys):
    before = dict(mpl.rcParams)
    assert figkit.plot_cci_dot_(cci_table(_ROWS), **kwargs) is None
    assert capsys.readouterr().out == out
    assert not mpl.pyplot.get_fignums() and mpl.rcParams["figure.figsize"] == before["figure.figsize"]


@pytest.mark.parametrize(
    "kwargs, cells",
    [
        ({"target_cells": ["T"]}, ["T|T"]),
        ({"target_cells": ("T",)}, ["T|T"]),
        ({"target_cells": {"T"}}, ["T|T"]),
        ({"target_cells": "T"}, ["T|T"]),  # a text is one cell type, not its letters
        ({"target_genes": []}, ["B|T", "T|B", "T|T"]),
        ({"target_genes": ["R1"]}, ["T|B", "T|T"]),
        ({"pval_cutoff": 0.01, "mean_cutoff": 0.5}, ["B|T", "T|B", "T|T"]),  # inclusive bounds
        ({"mean_cutoff": 0.51}, ["T|B", "T|T"]),
    ],
)
def test_dot_plot_row_filters(kwargs, cells, drawn):
    figkit.plot_cci_dot_(cci_table(_ROWS), show=False, **kwargs)
    assert sorted({x for x, _, _, _ in _dots(drawn[0])[2]}) == cells


def _ranked(pairs):
    """Rows in significance order: one row per entry, each with its own cell pair."""
    return cci_table([(g, "R", f"c{i}", "x", 1.0, 0.001 * (i + 1)) for i, g in enumerate(pairs)])


@pytest.mark.parametrize(
    "pairs, n, kept",
    [
        ("PPQRQ", 2, "PPQ"),  # the later Q lies beyond the first row of R
        ("PQR", 1, "P"),  # no extra pair when the leading pair has one row
        ("PQRQ", 2, "PQ"),
        ("PPPQQQRRRSSSTTT", 10, "PPPQQQRRRSSSTTT"),  # every pair fits: all rows
        ("PQR", 3, "PQR"),
        ("PQR", 2.9, "PQ"),  # truncated
        ("PQR", True, "P"),
        ("PQR", np.int64(2), "PQ"),
    ],
)
def test_dot_plot_leading_gene_pairs_agree_with_the_selection_helper(pairs, n, kept, drawn):
    df = _ranked(pairs)
    figkit.plot_cci_dot_(df, n_gene_pairs=n, show=False)
    rows = sorted((y[0], x) for x, y, _, _ in _dots(drawn[0])[2])
    expected = sorted((g, f"c{i}|x") for i, g in enumerate(pairs[: len(kept)]))
    assert rows == expected
    helper = h._filter_cci_df(df, n_gene_pairs=int(n))
    assert sorted(zip(helper["gene_A"], helper["cell_pair"], strict=False)) == expected


def test_leading_gene_pairs_break_equal_p_values_by_mean(drawn):
    # Few distinct p-values, so the mean decides most of the ranking; the expected rows come
    # from a plain sort by (p-value, -mean), not from the function under test.
    rng = np.random.default_rng(3)
    n_rows, n_pairs = 120, 30
    genes = [f"G{k:02d}" for k in rng.integers(0, n_pairs, n_rows)]
    pvals = rng.choice([0.001, 0.01, 0.02], n_rows)
    means = rng.permutation(np.linspace(0.2, 5.0, n_rows))
    df = cci_table([(g, "R", f"c{i}", "x", m, p) for i, (g, m, p) in enumerate(zip(genes, means, pvals, strict=False))])

    ranked = sorted(range(n_rows), key=lambda i: (pvals[i], -means[i]))
    leading, kept = [], []
    for i in ranked:
        pair = genes[i] + "_R"
        if pair not in leading:
            if len(leading) == 5:
                break
            leading.append(pair)
        kept.append((pair, f"c{i}|x"))

    figkit.plot_cci_dot_(df, n_gene_pairs=5, show=False)
    assert sorted((y, x) for x, y, _, _ in _dots(drawn[0])[2]) == sorted(kept)
    helper = h._filter_cci_df(df, n_gene_pairs=5)
    assert sorted(zip(helper["gene_pair"], helper["cell_pair"], strict=False)) == sorted(kept)


def test_dot_plot_refuses_a_text_count():
    with pytest.raises(TypeError, match=r"^Argument 'n_gene_pairs' has incorrect type \(expected int, got str\)$"):
        figkit.plot_cci_dot_(cci_table(_ROWS), n_gene_pairs="3")


def test_dot_plot_renaming_and_orientation(drawn, capsys):
    df = cci_table(
        [
            ("L", "R", "Fibroblast", "T", 1.0, 0.01),
            ("L", "R", "T", "MyoFibroblast", 1.0, 0.01),
            ("L", "R", "myofibroblast", "T", 1.0, 0.01),
            ("M", "N", "B", "T", 1.0, 0.01),
        ]
    )
    figkit.plot_cci_dot_(df, rename_cells={"Fibroblast": "Fib"}, swap_ax=None, title="Tumour")
    assert capsys.readouterr().out == "4 cell_pairs, 2 gene_pairs found for Tumour\n"
    xl, yl, _ = _dots(drawn[0])
    assert yl == ["B|T", "Fib|T", "T|MyoFib", "myofibroblast|T"] and xl == ["L_R", "M_N"]
    assert drawn[0].axes[0].get_title() == "Tumour"
    with pytest.raises(TypeError):
        figkit.plot_cci_dot_(df, rename_cells={"T": 1}, show=False)


def test_dot_plot_figure_size_and_settings(drawn, capsys):
    rows = [
        (f"G{g:02d}", "R", f"C{c}", "x", 1.0, 0.01)
        for g in range(12)
        for c in range(7)
        if (g + c) % 3 == 0 or c == g % 7
    ]
    before = dict(mpl.rcParams)
    figkit.plot_cci_dot_(cci_table(rows), dpi=72)
    assert capsys.readouterr().out == "12 gene_pairs, 7 cell_pairs found.\n"
    assert tuple(drawn[0].get_size_inches()) == pytest.approx((7 / 6, 2.4)) and drawn[0].dpi == 72
    # the size and resolution are the figure's own: the next figure is made with the defaults it had
    assert dict(mpl.rcParams) == before


@pytest.mark.parametrize(
    "rows",
    [
        [("CXCL9", "CXCR3", "Mac", "CD8T", 2.5, 0.0), ("CXCL9", "CXCR3", "NK", "CD8T", 1.0, 0.0)],  # one short row
        [(f"G{g:02d}", "R", f"C{c}", "x", 1.0 + g, 0.01) for g in range(12) for c in range(5)],
    ],
)
def test_saved_image_holds_every_legend_and_grid_lies_beneath(rows, drawn):
    figkit.plot_cci_dot_(cci_table(rows), title="CCI for Tumor", show=False)
    fig = drawn[0]
    fig.set_dpi(150)  # as saved
    renderer = FigureCanvasAgg(fig).get_renderer()
    saved = fig.get_tightbbox(renderer)  # inches, what bbox_inches="tight" keeps
    ax = fig.axes[0]
    legends = [c for c in ax.get_children() if isinstance(c, mpl.legend.Legend)]
    assert len(legends) == 2
    title = ax.title.get_window_extent(renderer)
    for legend in legends:
        box = legend.get_window_extent(renderer)
        assert not title.overlaps(box)  # the title over one column is not hidden behind a legend
        box = box.transformed(fig.dpi_scale_trans.inverted())
        assert saved.x0 <= box.x0 + 1e-6 and box.x1 <= saved.x1 + 1e-6
        assert saved.y0 <= box.y0 + 1e-6 and box.y1 <= saved.y1 + 1e-6
    dots = ax.collections[0]
    assert ax.xaxis.get_gridlines()[0].get_visible()
    assert max(ax.xaxis.get_zorder(), ax.yaxis.get_zorder()) < dots.get_zorder()


def test_dot_plot_given_order_lists(drawn):
    df = cci_table([("Z", "Y", "a", "b", 1.0, 0.01), ("A", "B", "a", "b", 1.0, 0.01)])
    gene_pairs = ["Z_Y", "A_B", "Q_Q"]
    figkit.plot_cci_dot_(df, gene_pair_lst=gene_pairs, show=False)
    assert gene_pairs == ["A_B", "Q_Q", "Z_Y"]  # sorted in place
    xl, yl, dots = _dots(drawn[0])
    assert yl == ["A_B", "Q_Q", "Z_Y"] and sorted(y for _, y, _, _ in dots) == ["A_B", "Z_Y"]  # Q_Q stays empty
    with pytest.raises(KeyError):
        figkit.plot_cci_dot_(df, gene_pair_lst=["A_B"], show=False)


def test_dot_plot_too_large_for_the_renderer_says_so():
    rows = [("L", "R", f"C{i}", "x", 1.0, 0.01) for i in range(3000)]
    before = tuple(mpl.rcParams["figure.figsize"])
    with pytest.raises(ValueError, match="pixels"):
        figkit.plot_cci_dot_(cci_table(rows), show=False)
    assert tuple(mpl.rcParams["figure.figsize"]) == before and not mpl.pyplot.get_fignums()


def test_dot_plot_over_groups(monkeypatch, capsys):
    calls = []

    def fake(table, **kwargs):
        calls.append((table, kwargs))
        return None if len(calls) == 2 else f"img{len(calls)}"

    monkeypatch.setattr(cci_dot, "plot_cci_dot_", fake)
    a, b, c = (cci_table(_ROWS[:k]) for k in (1, 2, 3))
    assert figkit.plot_cci_dot({"x": a, 3: b, "z": c}, n_gene_pairs=4, title="ignored", show=False) == [
        "img1",
        None,
        "img3",
    ]
    assert [kw["title"] for _, kw in calls] == ["CCI for x", "CCI for 3", "CCI for z"]
    assert calls[1][0] is b and calls[0][1]["n_gene_pairs"] == 4 and len(calls[0][1]) == 21
    assert figkit.plot_cci_dot({}) == []

    calls.clear()
    assert figkit.plot_cci_dot(a, 2, ["T"], title="t") == "img1"
    assert calls[0][0] is a and calls[0][1]["title"] == "t" and calls[0][1]["target_cells"] == ["T"]
    assert calls[0][1]["n_gene_pairs"] == 2

    for bad in (None, [a], "table"):
        assert figkit.plot_cci_dot(bad) is None
        assert capsys.readouterr().out == "ERROR: The input was not suitably formatted. \n"


def test_dot_plot_of_the_stored_results(adata, drawn):
    images = figkit.plot_cci_dot(adata.uns["CCI"], n_gene_pairs=5, show=False)
    assert len(images) == len(adata.uns["CCI"])
    for fig, (cond, table) in zip(drawn, adata.uns["CCI"].items(), strict=False):
        chosen = h._filter_cci_df(table, n_gene_pairs=5)
        xl, yl, dots = _dots(fig)
        assert fig.axes[0].get_title() == f"CCI for {cond}"
        assert yl == sorted(set(chosen["gene_pair"])) and len(dots) == len(chosen)


@pytest.mark.parametrize("pvals", [[0.0, 0.0], [0.01, 0.01, 0.001], [0.05, 0.03, 0.001, 0.0]])
def test_size_legend_lists_the_drawn_sizes(pvals, drawn):
    df = cci_table([(f"G{i}", "R", "A", "B", 1.0, p) for i, p in enumerate(pvals)])
    figkit.plot_cci_dot_(df, show=False)
    labels = [t.get_text() for t in drawn[0].axes[0].get_legend().get_texts()]
    sizes = -np.round(np.log10(np.asarray(pvals) + 1e-10))
    assert labels and {float(x) for x in labels} <= set(range(int(sizes.min()), int(sizes.max()) + 1))


def test_real_size_cci_chain(adata_realsize, drawn, monkeypatch):
    """Per-sample means, group tests, counts, dot and circle plots of a 12,000-cell dataset agree with one another."""
    uns = adata_realsize.uns
    means = figkit.get_cci_means(adata_realsize)
    assert means.index.tolist() == list(uns["CCI_sample"]) and means.shape[1] > 1000
    ranked = figkit.test_group_diff(means, ref_group=uns["analysis_parameters"]["DEG_REF_GROUP"])
    assert len(ranked) > 0 and (ranked.to_numpy() <= 1).all()
    from support.dataset import PLANTED_CCI_COUNTERPART

    order = list(ranked.index)
    assert all(order.index(i) < 0.02 * (means.shape[1] - 1) for i in PLANTED_CCI_COUNTERPART)

    mats = figkit.get_cci_ni_mat(uns["CCI"], remove_common=False)
    for cond, table in uns["CCI"].items():
        assert mats[cond].to_numpy().sum() == len(table)
    monkeypatch.setattr(mpl.pyplot, "show", lambda *a, **k: None)
    figkit.plot_cci_circ_group(uns["CCI"])
    panels = [ax for ax in mpl.pyplot.gcf().axes if ax.axison]
    assert [ax.get_title() for ax in panels] == sorted(mats)
    for ax in panels:
        counts = [int(t.get_text()) for t in ax.texts if not t.get_text().startswith("  ")]
        assert sorted(counts) == sorted(v for v in mats[ax.get_title()].to_numpy().ravel() if v)
    mpl.pyplot.close("all")

    images = figkit.plot_cci_dot(uns["CCI"], n_gene_pairs=20, show=False)
    assert all(isinstance(i, str) for i in images)
    for fig, table in zip(drawn, uns["CCI"].values(), strict=False):
        chosen = h._filter_cci_df(table, n_gene_pairs=20)
        xl, yl, dots = _dots(fig)
        assert yl == sorted(set(chosen["gene_pair"])) and len(yl) <= 20 and len(dots) == len(chosen)
