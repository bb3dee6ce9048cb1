"""The library's DEG ranking panels."""

import base64
import io

import matplotlib.pyplot as plt
import pandas as pd
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg
from PIL import Image

import lumora.figkit.deg_ranking as deg_ranking
from lumora.figkit import plot_deg


@pytest.fixture
def drawn(monkeypatch):
    """The figures plot_deg renders, kept for inspection after it closes them."""
    figures = []
    real = deg_ranking.finish_figure

    def keep(fig, show):
        figures.append(fig)
        return real(fig, show)

    monkeypatch.setattr(deg_ranking, "finish_figure", keep)
    return figures


def _table(genes, values, pval, pval_adj=None, nz_pval=None):
    n = len(genes)
    return pd.DataFrame(
        {
            "log2_FC": values,
            "nz_pct_score": values,
            "pval": pval,
            "pval_adj": pval_adj if pval_adj is not None else [0.01] * n,
            "nz_pct_pval": nz_pval if nz_pval is not None else [1.0] * n,
        },
        index=genes,
    )


def _texts(ax):
    return [t.get_text() for t in ax.texts]


def test_three_groups_make_a_two_by_two_grid(drawn):
    tables = {k: _table(["A", "B"], [2.0, 1.0], [0.01, 0.01]) for k in ("g1", "g2", "g3")}
    text = plot_deg(tables, show=False)
    fig = drawn[0]
    assert tuple(fig.get_size_inches()) == (12, 8) and fig.dpi == 100
    axes = fig.axes
    assert len(axes) == 3
    assert [ax.get_ylabel() for ax in axes] == ["log2_FC", "", "log2_FC"]
    assert [ax.get_xlabel() for ax in axes] == ["Genes"] * 3
    assert [ax.get_title() for ax in axes] == ["g1", "g2", "g3"]
    png = base64.b64decode(text)
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    assert Image.open(io.BytesIO(png)).info["dpi"] == pytest.approx((150, 150), abs=0.05)
    assert plt.get_fignums() == []


def test_filter_rank_and_labels(drawn):
    table = _table(
        ["low", "top", "edge", "out", "mid"],
        [0.5, 3.0, 1.0, 9.0, 2.0],
        [0.01, 0.01, 0.05, 0.0501, 0.01],
        pval_adj=[0.5, 0.0, 0.05, 0.01, 0.1],
    )
    plot_deg({"T_vs_N": table}, n_genes_to_show=3, show=False)
    ax = drawn[0].axes[0]
    assert _texts(ax) == ["  top", "(inf) ", "  mid", "(1.0) ", "  edge", "(1.3) "]
    x, y = ax.lines[0].get_data()
    assert list(x) == [0, 1, 2] and list(y) == [3.0, 2.0, 1.0]
    assert ax.get_ylim() == pytest.approx((1.0 - 0.8, 3.0 + 1.0))
    plot_deg({"T_vs_N": table}, show_log_pv=False, show=False)
    assert _texts(drawn[1].axes[0]) == ["  top", "  mid", "  edge", "  low"]


@pytest.mark.filterwarnings("ignore:Attempting to set identical")
def test_nz_pct_score_filters_on_its_own_p_value(drawn):
    table = _table(["a", "b"], [1.0, 2.0], [1.0, 0.0], nz_pval=[0.0, 1.0])
    plot_deg({"k": table}, reference="nz_pct_score", show=False)
    ax = drawn[0].axes[0]
    assert _texts(ax)[0] == "  a" and ax.get_ylabel() == "nz_pct_score"


@pytest.mark.filterwarnings("ignore:Attempting to set identical")
@pytest.mark.parametrize(
    "title, stats, expected",
    [
        (None, None, "k2"),
        ("CD8+ T cell", None, "CD8+ T cell\nk2"),
        ("CD8+ T cell", {"k2": {"N_DEG_up": 3, "N_cells_ref": 40}}, "CD8+ T cell\nk2 (N_DEG_up: 3, N_cells_ref: 40)"),
        (None, {"k2": {}}, "k2 ()"),
    ],
)
def test_titles(drawn, title, stats, expected):
    tables = {"k1": _table(["a"], [1.0], [0.9]), "k2": _table(["a", "b"], [1.0, 1.0], [0.0, 0.0])}
    plot_deg(tables, title=title, deg_stat_dct=stats, ncols=2.0, show=False)
    blank, drawn_panel = drawn[0].axes
    # the group without passing genes keeps its cell, blank and untitled
    assert not blank.axison and blank.get_title() == ""
    assert drawn_panel.get_title() == expected and drawn_panel.get_ylabel() == ""


def _overlap(a, b):
    return a.x0 < b.x1 and b.x0 < a.x1 and a.y0 < b.y1 and b.y0 < a.y1


@pytest.mark.parametrize("n_panels", [2, 7])
def test_long_titles_wrap_within_their_panel(drawn, n_panels):
    tables = {f"Tumor_vs_rest_{k}": _table(["a", "b", "c"], [2.0, 1.0, 0.5], [0.01] * 3) for k in range(n_panels)}
    stats = {key: {"N_DEG_up": 3, "N_cells_ref": 18, "N_cells_test": 12} for key in tables}
    # the DEG ranking tool's panel style
    plot_deg(
        tables,
        title="CD8+ T cell",
        deg_stat_dct=stats,
        figsize=(5, 2.5),
        ncols=5,
        text_fs=7,
        title_fs=11,
        label_fs=10,
        tick_fs=9,
        wspace=0.2,
        hspace=0.5,
        show=False,
    )
    fig = drawn[0]
    renderer = FigureCanvasAgg(fig).get_renderer()  # the figure was closed after rendering
    axes = fig.axes
    titles = [ax.title.get_window_extent(renderer) for ax in axes]
    for i, (ax, box) in enumerate(zip(axes, titles, strict=False)):
        assert box.width <= ax.get_window_extent(renderer).width
        assert " ".join(ax.get_title().split()) == " ".join(
            f"CD8+ T cell {list(tables)[i]} (N_DEG_up: 3, N_cells_ref: 18, N_cells_test: 12)".split()
        )
        for j, other in enumerate(axes):
            if j != i:
                assert not _overlap(box, titles[j])
                assert not _overlap(box, other.get_window_extent(renderer))
                assert not _overlap(box, other.xaxis.label.get_window_extent(renderer))


def test_show_and_failures(monkeypatch):
    tables = {"k": _table(["a", "b"], [1.0, 2.0], [0.0, 0.0])}
    shown = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: shown.append(1))
    assert plot_deg(tables, show=True) == plot_deg(tables, show=False)
    assert shown == [1] and plt.get_fignums() == []
    for bad in ({}, {"k": tables["k"].drop(columns="pval")}):
        with pytest.raises((ValueError, KeyError)):
            plot_deg(bad, show=False)
    with pytest.raises(KeyError):
        plot_deg(tables, deg_stat_dct={"other": {}}, show=False)
    assert plt.get_fignums() == []


def test_on_stored_tables(adata, drawn):
    tables = adata.uns["DEG"]["CD8+ T cell"]
    text = plot_deg(tables, title="CD8+ T cell", deg_stat_dct=adata.uns["DEG_stat"]["CD8+ T cell"], show=False)
    assert text
    for ax, (key, table) in zip(drawn[0].axes, tables.items(), strict=False):
        passing = table[table["pval"] <= 0.05].sort_values("log2_FC", ascending=False)
        genes = [t.get_text().strip() for t in ax.texts if t.get_text().startswith("  ")]
        assert genes == list(passing.index[:30])
        assert ax.get_title().startswith("CD8+ T cell\n" + key + " (N_DEG_up: ")


def test_adjusted_p_of_zero_in_the_stored_results(adata, drawn):
    from support.dataset import TUMOR_ORIGIN

    tables = adata.uns["DEG"][TUMOR_ORIGIN]
    key = next(k for k, t in tables.items() if (t["pval_adj"] == 0).any())
    table = tables[key]
    gene = table.index[table["pval_adj"] == 0][0]
    plot_deg({key: table.loc[[gene]]}, show=False)
    assert _texts(drawn[0].axes[0]) == ["  " + gene, "(inf) "]
