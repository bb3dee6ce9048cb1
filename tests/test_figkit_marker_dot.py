"""The marker expression dot plot: entry rules, construction and decoration."""

import base64
import io
import warnings

import anndata as ad
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
import scanpy as sc
import scipy.sparse as sp
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.patches import Rectangle
from PIL import Image
from support.tables import dense_table

import lumora.figkit.marker_dot as marker_dot
from lumora.figkit import plot_marker_exp, plot_marker_exp_inner

# --- the entry: which cells, which columns, what reaches the refinement and the drawing -----------


@pytest.fixture
def spies(monkeypatch):
    """Replace the refinement and the drawing by recorders; the refinement hands back its input."""
    calls = {}

    def best(adata_s, **kwargs):
        calls["best"] = (adata_s, kwargs)
        if "best_result" in calls:
            return calls["best_result"]
        return (
            {"g": ["CD3D"]},
            np.ones(adata_s.n_obs, dtype=bool),
            np.arange(adata_s.n_vars),
            kwargs["var_group_col"] or "celltype_subset",
            False,
        )

    def inner(adata_sss, **kwargs):
        calls["inner"] = (adata_sss, kwargs)
        return "PNG"

    monkeypatch.setattr(marker_dot, "refined_markers", best)
    monkeypatch.setattr(marker_dot, "plot_marker_exp_inner", inner)
    return calls


MKR = {"Normal": ["CD8A"], "Tumor": ["PDCD1"]}


def _cells(adata, mask):
    return set(adata.obs_names[np.asarray(mask)])


def test_database_markers_take_every_cell_and_convert_the_callers_column(adata, spies):
    result = plot_marker_exp(adata, celltype_selection="CD8+ T cell", var_group_col="condition", show=False)
    assert result == ({"g": ["CD3D"]}, "PNG")
    adata_s, kw = spies["best"]
    assert adata_s.n_obs == adata.n_obs and kw["markers_in"] is None and kw["prn"] is False
    assert adata.obs["condition"].map(type).eq(str).all()
    assert spies["inner"][1]["cell_group_col"] is None


@pytest.mark.parametrize(
    "var_col, cell_col, all_cells",
    [
        ("condition", None, False),  # replaced by the stored grouping columns; only the cell type
        (None, "sample", False),
        ("condition", "sample", True),  # both present: every cell of the dataset
    ],
)
def test_cell_type_rule(adata, spies, var_col, cell_col, all_cells):
    plot_marker_exp(adata, MKR, "CD8+ T cell", var_col, cell_col, N_cells_per_group_min=1, show=False)
    adata_s, kw = spies["best"]
    want = adata.obs_names if all_cells else adata.obs_names[adata.obs["celltype_minor"] == "CD8+ T cell"]
    assert set(adata_s.obs_names) == set(want)
    grouping = adata.uns["DEG_grouping_vars"]["CD8+ T cell"]
    expected = (var_col, cell_col) if all_cells else (grouping["condition col"], grouping["sample col"])
    assert kw["var_group_col"] == expected[0] and spies["inner"][1]["cell_group_col"] == expected[1]
    assert kw["markers_in"] is MKR


@pytest.mark.parametrize("selection", ["Tumor epithelial", "CANCER cells"])
def test_tumour_rule(adata, spies, selection):
    major = adata.obs["celltype_major"].astype(str).to_numpy()
    flagged = adata.obs["tumor_origin_ind"].to_numpy()
    major[np.flatnonzero(flagged)[: flagged.sum() // 2 + 1]] = "unassigned"  # "unassigned" comes first
    adata.obs["celltype_major"] = major
    adata.uns["DEG_grouping_vars"]["Epithelial cell"] = {"condition col": "condition", "sample col": "sample"}
    plot_marker_exp(adata, MKR, selection, N_cells_per_group_min=1, show=False)
    adata_s, kw = spies["best"]
    assert set(adata_s.obs_names) == _cells(adata, flagged)  # every tumour-origin cell, not narrowed
    assert kw["var_group_col"] == "condition" and spies["inner"][1]["cell_group_col"] == "sample"


@pytest.mark.parametrize("case", ["no selection", "unknown selection", "only unassigned", "column missing"])
def test_nothing_settled_prints_the_error(adata, spies, case, capsys):
    args = {
        "no selection": (None, None, None),
        "unknown selection": ("Nothing", None, None),
        "only unassigned": ("tumor", None, None),
        "column missing": ("CD8+ T cell", "condition", "absent"),
    }[case]
    if case == "only unassigned":
        adata.obs["celltype_major"] = np.where(
            adata.obs["tumor_origin_ind"], "unassigned", adata.obs["celltype_major"].astype(str)
        )
    assert plot_marker_exp(adata, MKR, *args, show=False) == (None, None)
    assert capsys.readouterr().out == (
        "ERROR: You need to specify either 'celltype_selection' or 'var_group_col' & 'cell_group_col'.\n"
    )
    assert "best" not in spies


def test_fallback_and_sample_filter_inclusive(adata, spies):
    counts = adata.obs["sample"].value_counts()
    n = int(counts.iloc[2])
    plot_marker_exp(adata, MKR, "Nothing", "condition", "sample", N_cells_per_group_min=n, show=False)
    adata_s, kw = spies["best"]
    kept = set(counts.index[counts >= n])
    assert set(adata_s.obs["sample"].astype(str)) == kept and n in counts[list(kept)].tolist()
    assert kw["N_cells_min"] == n
    assert spies["inner"][0].obs["sample"].map(type).eq(str).all()
    assert isinstance(adata.obs["sample"].dtype, pd.CategoricalDtype)  # the caller's samples untouched


def test_keywords_reach_the_drawing(adata, spies):
    plot_marker_exp(adata, linecolor="firebrick", nz_frac_cutoff=0.4, title="T", figsize=(9, 3), show=True)
    kw = spies["inner"][1]
    assert kw["rect_color"] == "firebrick" and kw["title"] == "T" and kw["figsize"] == (9, 3) and kw["show"]
    assert "nz_frac_cutoff" not in kw and "linecolor" not in kw
    assert spies["best"][1]["nz_frac_cutoff"] == 0.4 and spies["best"][1]["prn"] is True


def test_no_markers_left(adata, spies, capsys):
    spies["best_result"] = None
    assert plot_marker_exp(adata, show=False) == (None, None)
    assert capsys.readouterr().out.startswith("No markers selected or no valid groups.\n  ")
    assert "inner" not in spies


# --- the drawing -------------------------------------------------------------------------------


def _toy(n_groups, n_genes, cells_per_group=20, seed=0):
    rng = np.random.default_rng(seed)
    n = n_groups * cells_per_group
    X = sp.csr_matrix(rng.poisson(1.0, size=(n, n_genes)).astype(np.float32))
    obs = pd.DataFrame(
        {"grp": np.repeat([f"G{i}" for i in range(n_groups)], cells_per_group)}, index=[f"c{i}" for i in range(n)]
    )
    return ad.AnnData(X=X, obs=obs, var=pd.DataFrame(index=[f"g{i:02d}" for i in range(n_genes)]))


@pytest.fixture
def dotplots(monkeypatch):
    """scanpy's dotplot, called through, with its keywords and DotPlot kept."""
    record = []
    real = sc.pl.dotplot

    def spy(adata, var_names, **kwargs):
        dp = real(adata, var_names, **kwargs)
        record.append({"kwargs": kwargs, "var_names": var_names, "dp": dp})
        return dp

    monkeypatch.setattr(sc.pl, "dotplot", spy)
    return record


def _rects(ax, color="royalblue"):
    return [
        (r.get_x(), r.get_y(), r.get_width(), r.get_height())
        for r in ax.patches
        if isinstance(r, Rectangle)
        and not r.get_fill()
        and r.get_edgecolor()[:3] == plt.matplotlib.colors.to_rgb(color)
    ]


def test_adapted_size_exact_keywords_and_png(dotplots):
    toy = _toy(8, 64)
    markers = {f"G{i}": [f"g{j:02d}" for j in range(i * 8, i * 8 + 8)] for i in range(8)}
    text = plot_marker_exp_inner(toy, markers, var_group_col="grp", title="Title", show=False)
    call = dotplots[0]
    assert call["kwargs"] == {
        "groupby": "grp",
        "categories_order": list(markers),
        "return_fig": True,
        "log": True,
        "figsize": (20, 2.5),
        "var_group_rotation": 0,
        "show": False,
        "standard_scale": "var",
        "cmap": "Reds",
        "mean_only_expressed": False,
        "dot_max": 0.5,
        "swap_axes": False,
    }
    ax = call["dp"].get_axes()["mainplot_ax"]
    assert ax.get_title() == "Title" and ax.title.get_position()[1] == pytest.approx(1.1375)
    assert [t.get_text() for t in ax.get_xticklabels()] == [g for v in markers.values() for g in v]
    assert list(ax.get_xticks()) == [i + 0.5 for i in range(64)]
    png = base64.b64decode(text)
    assert Image.open(io.BytesIO(png)).info["dpi"] == pytest.approx((150, 150), abs=0.1)
    assert plt.get_fignums() == []


@pytest.mark.parametrize(
    "n_groups, n_genes, figsize, swap, expected",
    [
        (3, 16, None, False, (5.0 + 2.3, 2.0)),  # the legend column and the count panel come on top
        (3, 16, (1, 10), False, (2.0, 2.0)),
        (10, 4, (1, 10), False, (2.0, 5.0)),
        (3, 16, (20, 4), True, None),
    ],
)
def test_figure_size_rules(dotplots, n_groups, n_genes, figsize, swap, expected):
    toy = _toy(n_groups, n_genes)
    genes = list(toy.var_names)
    markers = {f"G{i}": genes[i::n_groups] for i in range(n_groups)}
    plot_marker_exp_inner(toy, markers, var_group_col="grp", figsize=figsize, swap_ax=swap, title="t", show=False)
    assert dotplots[0]["kwargs"]["figsize"] == expected
    if swap:
        ax = dotplots[0]["dp"].get_axes()["mainplot_ax"]
        assert ax.title.get_position()[1] == pytest.approx(1.1)


@pytest.mark.parametrize("n_markers", [1, 2, 7, 8, 10, 30, 60])
def test_automatic_size_keeps_grid_counts_and_legends_apart(dotplots, n_markers):
    n_groups = min(n_markers, 2)
    toy = _toy(n_groups, n_markers)
    genes = list(toy.var_names)
    markers = {f"G{i}": genes[i::n_groups] for i in range(n_groups)}
    # the marker tool's own plot settings
    plot_marker_exp_inner(
        toy,
        markers,
        var_group_col="grp",
        title="CD8+ T cell marker expression pattern",
        title_y_pos=2.0,
        title_fs=24,
        text_fs=14,
        var_group_rotation=45,
        nz_frac_max=0.8,
        legend=True,
        figsize=None,
        show=False,
    )
    axes = dotplots[0]["dp"].get_axes()
    fig = axes["mainplot_ax"].figure
    width, _ = fig.get_size_inches()
    for ax in fig.axes:
        box = ax.get_position()
        assert box.width > 0 and box.height > 0
        assert 0 <= box.x0 and box.x1 <= 1 and 0 <= box.y0 and box.y1 <= 1
    grid, counts = axes["mainplot_ax"].get_position(), axes["group_extra_ax"].get_position()
    assert grid.width * width / n_markers >= 0.15  # inches per dot column: the grid never collapses
    assert counts.width * width >= 0.5
    panels = [grid, counts, axes["size_legend_ax"].get_position(), axes["color_legend_ax"].get_position()]
    for i, a in enumerate(panels):
        for b in panels[i + 1 :]:
            assert a.x1 <= b.x0 + 1e-9 or b.x1 <= a.x0 + 1e-9 or a.y1 <= b.y0 or b.y1 <= a.y0
    # the count labels end before the legends begin
    renderer = FigureCanvasAgg(fig).get_renderer()  # the figure was closed after rendering
    legends_x0 = min(axes[k].get_window_extent(renderer).x0 for k in ("size_legend_ax", "color_legend_ax"))
    assert max(t.get_window_extent(renderer).x1 for t in axes["group_extra_ax"].texts) < legends_x0


@pytest.mark.parametrize("swap", [False, True])
def test_frames_along_the_diagonal(dotplots, swap):
    toy = _toy(3, 6)
    markers = {"G0": ["g00", "g01"], "G1": [], "G2": ["g02", "g03", "g04"]}
    plot_marker_exp_inner(toy, markers, var_group_col="grp", swap_ax=swap, show=False)
    ax = dotplots[0]["dp"].get_axes()["mainplot_ax"]
    # the group without markers gets neither frame (a stray line at zero width) nor bracket
    want = [(0, 0, 2, 1), (2, 2, 3, 1)]
    if swap:
        want = [(y, x, h, w) for x, y, w, h in want]
    assert _rects(ax) == want
    assert [t.get_text() for t in dotplots[0]["dp"].get_axes()["gene_group_ax"].texts] == [" G0", " G2"]
    plot_marker_exp_inner(toy, markers, var_group_col="grp", add_rect=False, show=False)
    assert _rects(dotplots[1]["dp"].get_axes()["mainplot_ax"]) == []


def test_brackets_bars_and_legends(dotplots):
    toy = _toy(2, 8)
    toy = toy[np.r_[0:20, 20:25]].copy()  # 20 and 5 cells: bars 1.0 and 0.5
    markers = {"G0": ["g00", "g01", "g02", "g03", "g04"], "G1": ["g05", "g06", "g07"]}
    plot_marker_exp_inner(toy, markers, var_group_col="grp", var_group_rotation=45, show=False)
    axes = dotplots[0]["dp"].get_axes()
    assert not axes["color_legend_ax"].figure and not axes["size_legend_ax"].figure  # removed
    brackets = axes["gene_group_ax"]
    spans = [tuple(line.get_xdata()) for line in brackets.lines[::3]]
    assert spans == [(0.2, 4.8), (5.2, 7.8)]
    assert all(tuple(line.get_ydata()) == (1.2, 1.2) for line in brackets.lines[::3])
    labels = brackets.texts
    assert [(t.get_text(), t.get_position(), t.get_ha()) for t in labels] == [
        (" G0", (2.5, pytest.approx(1.44)), "left"),
        (" G1", (6.5, pytest.approx(1.44)), "left"),
    ]
    bars = axes["group_extra_ax"]
    assert [round(p.get_width(), 6) for p in bars.patches] == [1.0, 0.5]
    assert [t.get_text() for t in bars.texts] == [" 20 ", " 5 "]


@pytest.mark.parametrize(
    "rotation, align", [(45, "left"), (-45, "right"), (0, "center"), (90, "center"), (-90, "center"), (120, "center")]
)
def test_label_alignment(rotation, align):
    assert marker_dot._label_alignment(rotation) == align


@pytest.mark.parametrize("y0, y1", [(0.7, 0.8), (0.5, 0.6)])
def test_moved_size_legend(y0, y1):
    fig = plt.figure()
    colour = fig.add_axes([0.8, 0.2, 0.1, 0.2])
    size = fig.add_axes([0.8, y0, 0.1, y1 - y0])
    marker_dot._move_legends(colour, size)
    box, box2 = colour.get_position(), size.get_position()
    assert (box.x0, box.x1) == pytest.approx((0.83, 0.93))
    assert (box2.y0, box2.y1) == pytest.approx((0.6, 0.7))
    plt.close(fig)


def _nested_toy():
    rng = np.random.default_rng(1)
    rows = [("A", "s1", 0.2), ("A", "s2", 0.6), ("A", "s3", 0.4), ("B", "s4", 0.9), ("B", "s5", 0.1)]
    obs, blocks = [], []
    for block, sample, p in rows:
        obs += [(block, sample)] * 30
        blocks.append(p)
    X = np.zeros((len(obs), 4), dtype=np.float32)
    for k, (_, _, p) in enumerate(rows):
        X[k * 30 : (k + 1) * 30, :3] = rng.random((30, 3)) < p
    X[:, 3] = rng.poisson(1.0, len(obs))
    obs = pd.DataFrame(obs, columns=["block", "sample"], index=[f"c{i}" for i in range(len(obs))])
    return ad.AnnData(X=sp.csr_matrix(X), obs=obs, var=pd.DataFrame(index=["a1", "a2", "a3", "b1"]))


def test_nested_order_equals_the_dense_way(dotplots):
    toy = _nested_toy()
    markers = {"B": ["b1"], "A": ["a1", "a2", "a3", "a1"]}
    plot_marker_exp_inner(toy, markers, var_group_col="block", cell_group_col="sample", show=False)
    order = dotplots[0]["kwargs"]["categories_order"]
    dense = []
    for gc in ["A", "B"]:
        cells = (toy.obs["block"] == gc).to_numpy()
        Xx = dense_table(toy[cells, markers[gc]]) > 0
        Xx["group"] = toy.obs["sample"][cells].to_numpy()
        means = Xx.groupby("group").mean().mean(axis=1)
        dense += means.sort_values(ascending=False).index.tolist()
    assert order == dense and order[:3] == ["s2", "s3", "s1"]
    assert list(dotplots[0]["var_names"]) == ["A", "B"]  # keys sorted
    ax = dotplots[0]["dp"].get_axes()["mainplot_ax"]
    assert _rects(ax) == [(0, 0, 4, 3), (4, 3, 1, 2)]


def test_separator_lines_when_blocks_do_not_align(dotplots):
    toy = _nested_toy()
    plot_marker_exp_inner(
        toy, {"A": ["a1", "a2"], "C": ["b1"]}, var_group_col="block", cell_group_col="sample", show=False
    )
    ax = dotplots[0]["dp"].get_axes()["mainplot_ax"]
    lines = [(tuple(ln.get_xdata()), tuple(ln.get_ydata())) for ln in ax.lines]
    assert ((0, 3), (3, 3)) in lines and ((2, 2), (0, 5)) in lines


def _png_pixels(text):
    return np.asarray(Image.open(io.BytesIO(base64.b64decode(text))).convert("RGB"), dtype=np.int16)


@pytest.mark.parametrize(
    "nested, kwargs",
    [
        (False, {}),
        (False, {"standard_scale": "group", "mean_only_expressed": True, "legend": True}),
        (False, {"standard_scale": None, "swap_ax": True}),
        (False, {"raw": True}),  # scanpy draws the raw values then
        (True, {"legend": True}),  # a gene listed twice
    ],
)
def test_dots_of_many_cells_come_from_group_statistics(dotplots, monkeypatch, nested, kwargs):
    kwargs = dict(kwargs)
    raw = kwargs.pop("raw", False)
    if nested:
        toy, markers = _nested_toy(), {"B": ["b1"], "A": ["a1", "a2", "a3", "a1"]}
        kwargs = dict(kwargs, var_group_col="block", cell_group_col="sample")
    else:
        toy = _toy(4, 12)
        X = toy.X.toarray()
        X[:20, 0] = 0  # a group expressing a gene in no cell
        toy.X = sp.csr_matrix(X)
        markers = {f"G{i}": [f"g{j:02d}" for j in range(i * 3, i * 3 + 3)] for i in range(4)}
        kwargs = dict(kwargs, var_group_col="grp")
    if raw:
        toy.raw = ad.AnnData(X=toy.X * 3, var=toy.var)  # the matrix the dots must come from
        toy.X = sp.csr_matrix(toy.shape, dtype=np.float32)

    drawn = {}
    for way, limit in (("table", 10**9), ("stats", 0)):
        monkeypatch.setattr(marker_dot, "DOT_TABLE_ABOVE", limit)
        drawn[way] = (_png_pixels(plot_marker_exp_inner(toy, markers, show=False, **kwargs)), dotplots[-1]["dp"])
    (table_png, table), (stats_png, stats) = drawn["table"], drawn["stats"]
    assert table.adata.n_obs == toy.n_obs and stats.adata.n_obs == len(table.dot_color_df)  # one cell a row
    # scanpy averages in float32, the kernel in float64
    for frame in ("dot_color_df", "dot_size_df"):
        pd.testing.assert_frame_equal(
            getattr(stats, frame), getattr(table, frame), check_dtype=False, rtol=1e-5, atol=1e-6
        )
    assert stats_png.shape == table_png.shape
    assert (np.abs(stats_png - table_png).max(axis=2) > 2).mean() < 1e-4
    assert plt.get_fignums() == []


def test_unsound_input_raises_and_restores_warning_filters(monkeypatch, capsys):
    toy = _nested_toy()
    before = list(warnings.filters)
    with pytest.raises(ValueError, match="no gene"):
        plot_marker_exp_inner(toy, {}, var_group_col="block")
    toy.obs.loc[toy.obs_names[:5], "sample"] = "s4"  # s4 now in blocks A and B
    with pytest.raises(ValueError, match="s4"):
        plot_marker_exp_inner(toy, {"A": ["a1"], "B": ["b1"]}, var_group_col="block", cell_group_col="sample")

    def broken(*args, **kwargs):
        plt.figure()
        raise RuntimeError("dotplot failed")

    monkeypatch.setattr(sc.pl, "dotplot", broken)
    with pytest.raises(RuntimeError):
        plot_marker_exp_inner(toy, {"A": ["a1"]}, var_group_col="block")
    assert warnings.filters == before and plt.get_fignums() == []

    monkeypatch.setitem(__import__("sys").modules, "scanpy", None)
    assert plot_marker_exp_inner(toy, {"A": ["a1"]}, var_group_col="block") is None
    assert capsys.readouterr().out == "ERROR: scanpy not installed.\n"


def test_whole_call_on_the_dataset(adata, monkeypatch):
    shown = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: shown.append(1))
    markers = {"Normal": ["CD8A", "GZMK", "CCR7"], "Tumor": ["PDCD1", "HAVCR2", "LAG3"]}
    mkrs, text = plot_marker_exp(adata, markers, "CD8+ T cell", N_cells_per_group_min=3, show=False)
    assert set(mkrs) <= {"Normal", "Tumor"} and all(set(v) <= set(markers[k]) for k, v in mkrs.items())
    assert Image.open(io.BytesIO(base64.b64decode(text))).format == "PNG"
    mkrs2, text2 = plot_marker_exp(adata, legend=True, show=True)
    assert shown == [1] and list(mkrs2) == sorted(mkrs2)
    assert plt.get_fignums() == []


def test_every_cell_kept_draws_from_the_callers_matrix_without_changing_it(adata, monkeypatch):
    lent = []
    real = marker_dot.marker_cells

    def spy(adata_s, cells, genes, text_column=None, *, lend_matrix=False):
        drawn = real(adata_s, cells, genes, text_column, lend_matrix=lend_matrix and not lent)
        lent.append(drawn.X is adata_s.X)
        return drawn

    monkeypatch.setattr(marker_dot, "marker_cells", spy)
    X, samples = adata.X.copy(), adata.obs["sample"].copy()
    markers = {"Normal": ["CD8A", "GZMK", "CCR7"], "Tumor": ["PDCD1", "HAVCR2", "LAG3"]}
    args = {"var_group_col": "condition", "cell_group_col": "sample", "N_cells_per_group_min": 1, "show": False}
    (_, lending), (_, copying) = plot_marker_exp(adata, markers, **args), plot_marker_exp(adata, markers, **args)
    assert lent == [True, False] and lending == copying
    assert (adata.X != X).nnz == 0 and adata.obs["sample"].equals(samples)


def test_samples_spread_over_subsets_are_refused(adata):
    # every sample holds cells of many subsets: the nested layout has no one block per row
    with pytest.raises(ValueError, match="must each lie in one 'celltype_subset' group"):
        plot_marker_exp(adata, cell_group_col="sample", N_cells_per_group_min=1, show=False)
    assert plt.get_fignums() == []


@pytest.mark.parametrize(
    "markers, cause",
    [
        ({"Normal": ["NOTAGENE"], "Tumor": ["NOTAGENE2"]}, "none of the markers is a gene of the dataset"),
        (
            {"Normal": ["CD8A"], "Tumor": ["CD8A"]},
            "every marker was removed as one listed by "
            "rem_mkrs_common_in_N_groups_or_more=2 or more groups (or by the "
            "macrophage groups)",
        ),
    ],
)
def test_nothing_left_to_draw_is_answered_with_the_cause(adata, markers, cause, capsys):
    # an empty refined marker dict used to reach the drawing, which refused it with an error
    assert plot_marker_exp(
        adata, markers, "CD8+ T cell", N_cells_per_group_min=1, rem_mkrs_common_in_N_groups_or_more=2, show=False
    ) == (None, None)
    assert capsys.readouterr().out.endswith("No markers selected or no valid groups.\n  " + cause + "\n")
    assert plt.get_fignums() == []


# --- group names that would print over each other -------------------------------------------------

SUBSET_NAMES = [
    "CD4+ naive T",
    "CD4+ central memory T",
    "Regulatory T",
    "CD8+ effector memory T",
    "CD8+ exhausted T",
    "NK CD56bright",
    "NK CD56dim",
    "Naive B",
    "Memory B",
    "Plasma cell",
    "Classical monocyte",
    "Non-classical monocyte",
    "cDC1",
    "cDC2",
    "Plasmacytoid DC",
    "M1-like macrophage",
    "M2-like macrophage",
    "Mast cell",
    "Neutrophil",
    "Tumor epithelial",
]


def _named_groups(names, genes_per_group):
    toy = _toy(len(names), len(names) * genes_per_group)
    toy.obs["grp"] = np.repeat(names, 20)
    markers = {
        n: [f"g{j:02d}" for j in range(i * genes_per_group, (i + 1) * genes_per_group)] for i, n in enumerate(names)
    }
    return toy, markers


def _drawn_names(dp):
    from lumora.figkit._grid import corners_overlap, renderer_of, text_corners

    axa = dp.get_axes()["gene_group_ax"]
    renderer = renderer_of(axa.figure)
    shown = [t for t in axa.texts if t.get_visible()]
    corners = [text_corners(t, renderer) for t in shown]
    touching = [
        (shown[i].get_text(), shown[j].get_text())
        for i in range(len(shown))
        for j in range(i + 1, len(shown))
        if corners_overlap(corners[i], corners[j], tol=0)
    ]
    return shown, touching


@pytest.mark.parametrize("genes_per_group", [1, 2, 4])
def test_twenty_group_names_stand_apart_by_default(dotplots, genes_per_group):
    toy, markers = _named_groups(SUBSET_NAMES, genes_per_group)
    plot_marker_exp_inner(toy, markers, var_group_col="grp", show=False)
    shown, touching = _drawn_names(dotplots[0]["dp"])
    assert touching == []
    # turned, not dropped: every group keeps its name
    assert [t.get_text().strip() for t in shown] == SUBSET_NAMES
    assert {t.get_rotation() for t in shown} in ({45.0}, {90.0})


def test_group_names_that_fit_stay_level_and_a_swapped_plot_thins_what_cannot_turn(dotplots):
    toy, markers = _named_groups(["A", "B", "C"], 6)
    plot_marker_exp_inner(toy, markers, var_group_col="grp", show=False)
    shown, _ = _drawn_names(dotplots[0]["dp"])
    assert [(t.get_text(), t.get_rotation()) for t in shown] == [(" A", 0.0), (" B", 0.0), (" C", 0.0)]


@pytest.mark.parametrize("angles, turned", [((45, 90), True), ((), False)])
def test_names_that_cannot_turn_apart_are_thinned_narrowest_span_first(angles, turned):
    from lumora.figkit._grid import corners_overlap, renderer_of, text_corners, turn_or_thin_labels

    fig, ax = plt.subplots(figsize=(3, 1))
    ax.set_xlim(0, 8)
    spans = [3, 1, 3, 1]
    texts = [ax.text(x, 0.5, "a long group name", rotation=0, ha="center") for x in (1, 3, 5, 7)]
    renderer = renderer_of(fig)
    hidden = turn_or_thin_labels(texts, renderer, angles=angles, spans=spans)
    shown = [t for t in texts if t.get_visible()]
    corners = [text_corners(t, renderer) for t in shown]
    assert not any(corners_overlap(a, b, tol=0) for i, a in enumerate(corners) for b in corners[i + 1 :])
    if turned:  # turned, the four fit
        assert hidden == [] and len({t.get_rotation() for t in texts}) == 1 and texts[0].get_rotation() > 0
    else:  # level, a widest span keeps its name and the row is thinned
        assert texts[0] in shown and len(shown) < len(texts) and set(hidden) == set(texts) - set(shown)
        assert {t.get_rotation() for t in texts} == {0.0}
    plt.close(fig)
