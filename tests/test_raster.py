"""Figures of many cells drawn through a pixel grid: the splatting kernel, the switch in the tools, and
drawings below the switch left as they were."""

import numpy as np
import pytest
from matplotlib.colors import to_rgb

from lumora._kernels import PointGrid


def _reference(x, y, values, codes, extent, shape):
    """Pixel sums, maxima, counts, NaN counts and last codes, point by point in plain Python."""
    x0, x1, y0, y1 = extent
    h, w = shape
    sums, counts, nans = np.zeros(shape), np.zeros(shape, np.int64), np.zeros(shape, np.int64)
    maxes, last = np.full(shape, np.nan), np.full(shape, -1, np.int32)

    def cell(v, lo, hi, n):
        if not (lo <= v <= hi):
            return None
        return 0 if hi == lo else min(int((v - lo) / (hi - lo) * n), n - 1)

    for i in range(len(x)):
        c, r = cell(float(x[i]), x0, x1, w), cell(float(y[i]), y0, y1, h)
        if c is None or r is None:
            continue
        last[r, c] = codes[i]
        v = float(values[i])
        if np.isnan(v):
            nans[r, c] += 1
            continue
        sums[r, c] += v
        maxes[r, c] = v if counts[r, c] == 0 else max(maxes[r, c], v)
        counts[r, c] += 1
    return sums, maxes, counts, nans, last


def _points(name, dtype):
    rng = np.random.default_rng(3)
    if name == "empty":
        x = y = v = np.zeros(0)
    elif name == "single":
        x, y, v = np.array([0.3]), np.array([0.7]), np.array([2.5])
    elif name == "edges":
        # both corners, the far edges, and just outside each side
        x = np.array([0.0, 1.0, 1.0, 0.0, 0.5, 1.0, -1e-9, 1 + 1e-9, 0.5, 0.5])
        y = np.array([0.0, 1.0, 0.0, 1.0, 1.0, 0.5, 0.5, 0.5, -1e-9, 1 + 1e-9])
        v = np.arange(x.size, dtype=float)
    elif name == "nan":
        x = rng.random(300)
        y = rng.random(300)
        x[::7] = np.nan
        y[::11] = np.nan
        v = rng.random(300)
        v[::5] = np.nan
    else:  # many points in few pixels: sums, maxima and the last code pile up
        x, y, v = rng.random(5000), rng.random(5000), rng.normal(size=5000)
    return x.astype(dtype), y.astype(dtype), v.astype(dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("name", ["empty", "single", "edges", "nan", "crowded"])
@pytest.mark.parametrize("shape", [(1, 1), (7, 5)])
def test_point_grid_matches_reference(name, dtype, shape):
    x, y, v = _points(name, dtype)
    codes = np.arange(x.size) % 4
    extent = (0.0, 1.0, 0.0, 1.0)
    sums, maxes, counts, nans, last = _reference(x, y, v, codes, extent, shape)
    grid = PointGrid(extent, shape)
    # in two chunks: the grids accumulate across calls
    half = x.size // 2
    for part in (slice(0, half), slice(half, None)):
        grid.add_values(x[part], y[part], v[part])
        grid.add_codes(x[part], y[part], codes[part])
    np.testing.assert_allclose(grid.sums, sums, rtol=1e-12)
    np.testing.assert_array_equal(grid.counts, counts)
    np.testing.assert_array_equal(grid.nan_counts, nans)
    np.testing.assert_array_equal(grid.maxes, maxes)
    np.testing.assert_array_equal(grid.last, last)
    with np.errstate(invalid="ignore"):
        np.testing.assert_allclose(grid.mean(), np.where(counts > 0, sums / np.maximum(counts, 1), np.nan))


def test_point_grid_degenerate_extent_and_bad_input():
    # every point on a zero-width extent lands in the first column; others are outside
    grid = PointGrid((2.0, 2.0, 0.0, 1.0), (2, 3))
    grid.add_values(np.array([2.0, 2.0, 2.1]), np.array([0.0, 1.0, 0.5]), np.array([1.0, 2.0, 3.0]))
    np.testing.assert_array_equal(grid.counts, [[1, 0, 0], [1, 0, 0]])
    with pytest.raises(ValueError, match="extent"):
        PointGrid((1.0, 0.0, 0.0, 1.0), (2, 2))
    with pytest.raises(ValueError, match="pixel"):
        PointGrid((0.0, 1.0, 0.0, 1.0), (0, 2))
    with pytest.raises(ValueError, match="length"):
        grid.add_values(np.zeros(3), np.zeros(2), np.zeros(3))
    with pytest.raises(ValueError, match="codes"):
        grid.add_codes(np.zeros(1), np.zeros(1), [-1])


# --- the switch in the tools -------------------------------------------------

import base64  # noqa: E402
import io  # noqa: E402

import scanpy as sc  # noqa: E402
from PIL import Image  # noqa: E402
from support.dataset import make_dataset  # noqa: E402

from lumora.toolhub import embed_draw, tool_umap, tool_violin  # noqa: E402
from lumora.toolhub.records import UMAPPlotConfig, ViolinPlotStyle  # noqa: E402


@pytest.fixture(scope="module")
def small():
    return make_dataset(n_cells=1500, n_genes=250)


def _opened_from_disk(adata, folder):
    """``adata`` written to a file and opened with ``lumora.read``: its matrix stays on disk."""
    import lumora

    path = folder / "cells.h5ad"
    adata.write_h5ad(path)
    return lumora.read(path)


@pytest.fixture
def small_on_disk(small, tmp_path):
    return _opened_from_disk(small, tmp_path)


def _scanpy_as_today(adata, *, figsize, rasterise=True, **kwargs):
    sc.pl.embedding(adata, show=False, **kwargs)
    return False


def _image(text):
    return np.asarray(Image.open(io.BytesIO(base64.b64decode(text))).convert("RGBA"))


_ITEMS = ["celltype_major", "KRAS", "condition"]


def test_umap_below_threshold_is_scanpy_unchanged(small, monkeypatch):
    cfg = UMAPPlotConfig()
    assert small.n_obs <= embed_draw.rasterise_above(cfg.figsize)
    drawn = tool_umap.plot_umap(small.copy(), items_to_plot=_ITEMS, plot_cfg=UMAPPlotConfig(), show=False)
    monkeypatch.setattr(tool_umap, "draw_embedding", _scanpy_as_today)
    today = tool_umap.plot_umap(small.copy(), items_to_plot=_ITEMS, plot_cfg=UMAPPlotConfig(), show=False)
    assert drawn["img_base64"] == today["img_base64"]


def test_umap_above_threshold_draws_pixels_with_same_frame(small, small_on_disk, monkeypatch):
    calls = []
    real = embed_draw._rasterise_panel
    monkeypatch.setattr(embed_draw, "_rasterise_panel", lambda *a: calls.append(a[0]) or real(*a))
    # a panel of 0.2 inch has 30 x 30 pixels: fewer than the cells
    cfg = UMAPPlotConfig(figsize=(0.2, 0.2))
    assert small.n_obs > embed_draw.rasterise_above(cfg.figsize)
    in_memory = tool_umap.plot_umap(small.copy(), items_to_plot=_ITEMS, plot_cfg=cfg, show=False)
    assert not calls  # a dataset in memory is drawn by scanpy whatever its size
    res = tool_umap.plot_umap(small_on_disk, items_to_plot=_ITEMS, plot_cfg=cfg, show=False)
    assert sorted(res["items_plotted"]) == sorted(_ITEMS)
    assert len(calls) == 3
    monkeypatch.setattr(tool_umap, "draw_embedding", _scanpy_as_today)
    today = tool_umap.plot_umap(
        small.copy(), items_to_plot=_ITEMS, plot_cfg=UMAPPlotConfig(figsize=(0.2, 0.2)), show=False
    )
    assert in_memory["img_base64"] == today["img_base64"]
    # the same frame (size, legends, colour bar) around a different point layer
    a, b = _image(res["img_base64"]), _image(today["img_base64"])
    assert a.shape == b.shape
    assert not np.array_equal(a, b)


def test_raster_panel_keeps_limits_legend_and_colour_bar(small):
    import matplotlib.pyplot as plt

    drawn = small.copy()
    sc.pp.normalize_total(drawn)
    sc.pp.log1p(drawn)
    with plt.rc_context({"figure.figsize": (0.2, 0.2)}):
        assert embed_draw.draw_embedding(
            drawn,
            basis="X_umap",
            color=["celltype_major", "KRAS"],
            vmax="p99",
            vmin=0,
            figsize=(0.2, 0.2),
            add_outline=True,
        )
        fig = plt.gcf()
    raster_axes = [ax for ax in fig.axes if ax.images]
    assert len(raster_axes) == 2
    coords = drawn.obsm["X_umap"]
    for ax in raster_axes:
        x0, x1 = ax.get_xlim()
        assert x0 < coords[:, 0].min() and coords[:, 0].max() < x1  # every cell inside the limits scanpy set
        assert not [c for c in ax.collections if len(c.get_offsets()) > 0]  # no scatter of cells left
    labels = [t.get_text() for t in raster_axes[0].get_legend().get_texts()]
    assert labels == list(drawn.obs["celltype_major"].cat.categories)
    bar = [ax for ax in fig.axes if ax not in raster_axes and ax.get_label() == "<colorbar>"]
    assert bar and bar[0].get_ylim()[1] == pytest.approx(np.nanpercentile(drawn[:, "KRAS"].X.toarray(), 99))
    plt.close(fig)


def test_violin_switches_to_binned_densities(small, small_on_disk, monkeypatch):
    target = ["KRAS", "EPCAM", "CD3E"]
    style = ViolinPlotStyle()
    assert small.n_obs <= tool_violin.rasterise_above(style.figsize)
    seaborn = tool_violin.plot_violin_for_gene_expression_with_signif_difference(
        small, target_genes=target, obs_group_col="celltype_major", show=False
    )
    binned_calls = []
    real = tool_violin._binned_log_expression
    monkeypatch.setattr(tool_violin, "_binned_log_expression", lambda *a: binned_calls.append(a) or real(*a))
    monkeypatch.setattr(tool_violin, "rasterise_above", lambda figsize: 100)
    in_memory = tool_violin.plot_violin_for_gene_expression_with_signif_difference(
        small, target_genes=target, obs_group_col="celltype_major", show=False
    )
    assert not binned_calls and in_memory["img_base64"] == seaborn["img_base64"]  # seaborn's, in memory
    binned = tool_violin.plot_violin_for_gene_expression_with_signif_difference(
        small_on_disk, target_genes=target, obs_group_col="celltype_major", show=False
    )
    assert binned_calls and binned["genes_plotted"] == seaborn["genes_plotted"]
    assert _image(binned["img_base64"]).shape == _image(seaborn["img_base64"]).shape


def test_binned_histograms_hold_every_labelled_value(small, monkeypatch):
    from lumora import _kernels, _text

    monkeypatch.setattr(_kernels, "CODE_BLOCK", 7)  # the group codes read in blocks that end inside the cells
    monkeypatch.setattr(_text, "_TAKE_BLOCK", 7)
    cells = small.copy()
    cells.obs.loc[cells.obs_names[:10], "celltype_major"] = np.nan  # unlabelled cells are left out
    genes = ["KRAS", "EPCAM"]
    bins = tool_violin._binned_log_expression(cells, genes, cells.obs["celltype_major"])
    values = tool_violin._log_normalised_genes(cells, genes)
    labels = cells.obs["celltype_major"]
    # groups in order of first appearance among labelled cells, as seaborn orders a text column
    assert bins.groups == list(dict.fromkeys(labels.dropna().astype(str)))
    for k, gene in enumerate(genes):
        for j, group in enumerate(bins.groups):
            v = values[gene].to_numpy()[(labels == group).to_numpy()]
            expected, _ = np.histogram(v, bins=bins.edges)
            np.testing.assert_array_equal(bins.counts[k, j], expected)


def _drawn_cells(n=3000, seed=5):
    """Cells piled on few pixels, a continuous colour with NaNs and a category with missing values."""
    import anndata
    import pandas as pd

    rng = np.random.default_rng(seed)
    coords = rng.integers(0, 6, size=(n, 2)).astype(np.float32) + rng.random((n, 2), dtype=np.float32) * 0.5
    value = rng.gamma(1.0, 1.0, n)
    value[rng.random(n) < 0.3] = np.nan
    value[:40] = np.nan  # some pixels with no value at all: their cells lie apart
    coords[:40] = [[8.0, 8.0]]
    label = pd.Categorical(rng.choice(["a", "b", "c"], n), categories=["a", "b", "c"])
    label[rng.random(n) < 0.3] = np.nan
    obs = pd.DataFrame({"label": label, "value": value}, index=[f"c{i}" for i in range(n)])
    return anndata.AnnData(obs=obs, obsm={"X_umap": coords})


@pytest.mark.parametrize("sort_order", [True, False])
@pytest.mark.parametrize("item", ["value", "label"])
def test_raster_composites_cells_in_scanpy_draw_order(item, sort_order, monkeypatch):
    import matplotlib.pyplot as plt
    from matplotlib import colors

    real, seen = embed_draw.composited_in_draw_order, {}

    def recorded(coords, colour_of, extent, shape, diameter_px, opacity, order=None):
        seen.update(order=order, colour_of=colour_of)
        seen["rgba"] = real(coords, colour_of, extent, shape, diameter_px, opacity, order)
        return seen["rgba"]

    monkeypatch.setattr(embed_draw, "composited_in_draw_order", recorded)
    adata = _drawn_cells()
    with plt.rc_context({"figure.figsize": (0.2, 0.2)}):
        assert embed_draw.draw_embedding(
            adata, basis="X_umap", color=[item], figsize=(0.2, 0.2), sort_order=sort_order, na_color="lightgray"
        )
        fig = plt.gcf()
    vals = adata.obs[item]
    missing = vals.isna().to_numpy()
    # scanpy's draw order: a continuous colour ascending with NaN first (ties in reverse row order), a
    # category with its missing cells first; unsorted, row order
    if not sort_order:
        want = np.arange(adata.n_obs)
    elif item == "value":
        want = np.argsort(-vals.to_numpy(), kind="stable")[::-1]
    else:
        want = np.argsort(~missing, kind="stable")
    got = np.arange(adata.n_obs) if seen["order"] is None else np.asarray(seen["order"])
    np.testing.assert_array_equal(got, want)
    if item == "value":
        bar = next(a for a in fig.axes if a.get_label() == "<colorbar>")
        mappable = bar._colorbar.mappable
        colour = lambda i: mappable.cmap(mappable.norm(vals.iloc[i]))[:3]
    else:
        palette = dict(zip(vals.cat.categories, adata.uns["label_colors"], strict=False))
        colour = lambda i: colors.to_rgb(palette[vals.iloc[i]])
    rows = np.arange(adata.n_obs)
    expected = np.array([colors.to_rgb("lightgray") if missing[i] else colour(i) for i in rows])
    np.testing.assert_allclose(seen["colour_of"](rows), expected, atol=1e-6)
    image = next(a for a in fig.axes if a.images).images[-1]
    np.testing.assert_array_equal(np.asarray(image.get_array()), seen["rgba"])
    plt.close(fig)


def test_violin_below_threshold_is_the_seaborn_figure(small, monkeypatch):
    from lumora.figkit import plot_violin

    monkeypatch.setattr(tool_violin, "plot_violin_binned", lambda *a, **k: pytest.fail("binned below the threshold"))
    cells = small.copy()
    cells.obs["celltype_major"] = cells.obs["celltype_major"].cat.add_categories(["unused"])
    cells.obs.loc[cells.obs_names[:25], "celltype_major"] = np.nan
    res = tool_violin.plot_violin_for_gene_expression_with_signif_difference(
        cells, target_genes=["KRAS", "EPCAM", "CD3E"], obs_group_col="celltype_major", show=False
    )
    genes = res["genes_plotted"]
    # the figure drawn as before the switch existed: seaborn over every labelled cell's log-normalised values
    labelled = cells.obs["celltype_major"].notna().to_numpy()
    df = tool_violin._log_normalised_genes(cells, genes).loc[labelled]
    df["Group"] = cells.obs["celltype_major"].astype(str).to_numpy()[labelled]
    s = ViolinPlotStyle()
    old = plot_violin(
        df,
        genes_lst=genes,
        group_col="Group",
        scale=s.scale,
        group_order=s.group_order,
        inner=s.inner,
        width=s.width,
        linewidth=s.linewidth,
        bw=s.bw,
        figsize=s.figsize,
        dpi=s.dpi,
        text_fs=s.tick_fontsize,
        title=s.title,
        title_fs=s.title_fontsize,
        title_y_pos=s.title_y_pos,
        label_fs=s.label_fontsize,
        tick_fs=s.tick_fontsize,
        xtick_rot=s.xtick_rotation,
        xtick_ha=s.xtick_ha,
        ncols=s.ncols,
        wspace=s.wspace,
        hspace=s.hspace,
        cmap=s.cmap,
        show=False,
    )
    assert res["img_base64"] == old


@pytest.fixture(scope="module")
def real_size():
    return make_dataset(n_cells=12_000, n_genes=300)


@pytest.fixture
def real_size_on_disk(real_size, tmp_path):
    return _opened_from_disk(real_size, tmp_path)


# panels this small leave no room for the violins' tick labels: matplotlib says so and draws them anyway
@pytest.mark.filterwarnings("ignore:Tight layout not applied")
def test_real_size_tools_switch_with_small_panels(real_size, real_size_on_disk, monkeypatch):
    """12,000 cells in panels of 0.5 inch (75 x 75 pixels): both tools take the pixel path and keep the frame."""
    import matplotlib.pyplot as plt
    from matplotlib.colors import to_rgba

    from lumora.figkit import violin

    items = ["celltype_major", "KRAS"]
    panels = []
    real = embed_draw._rasterise_panel
    monkeypatch.setattr(embed_draw, "_rasterise_panel", lambda ax, *a: panels.append(ax) or real(ax, *a))
    cfg = UMAPPlotConfig(figsize=(0.5, 0.5))
    assert real_size.n_obs > embed_draw.rasterise_above(cfg.figsize)
    res = tool_umap.plot_umap(real_size_on_disk, items_to_plot=items, plot_cfg=cfg, show=False)
    assert sorted(res["items_plotted"]) == sorted(items) and len(panels) == 2
    fig = panels[0].figure
    titles = {ax.get_title(): ax for ax in panels}
    assert set(titles) == set(items)
    for ax in panels:  # the image of every cell, no scatter left
        assert ax.images and not [c for c in ax.collections if len(c.get_offsets())]
    legend = titles["celltype_major"].get_legend()
    categories = list(real_size.obs["celltype_major"].cat.categories)
    assert len(legend.get_texts()) == len(categories)  # the tool may shorten the labels
    # the legend's colours are the ones painted
    painted = np.unique(titles["celltype_major"].images[-1].get_array()[..., :3].reshape(-1, 3), axis=0)
    for handle in legend.legend_handles:
        assert np.isclose(painted, to_rgba(handle.get_facecolor()[0])[:3], atol=1e-6).all(axis=1).any()
    bars = [ax for ax in fig.axes if ax.get_label() == "<colorbar>"]
    assert len(bars) == 1
    # vmax "p99", over every cell's value, not the stand-in's
    assert bars[0].get_ylim()[1] == pytest.approx(np.percentile(_log_values(real_size, "KRAS"), 99), rel=1e-4)
    plt.close(fig)

    figures = []
    real_finish = violin.finish_figure
    monkeypatch.setattr(violin, "finish_figure", lambda f, show: figures.append(f) or real_finish(f, show))
    style = ViolinPlotStyle(figsize=(0.5, 0.5))
    assert real_size.n_obs > tool_violin.rasterise_above(style.figsize)
    genes = ["KRAS", "EPCAM", "CD3E"]
    out = tool_violin.plot_violin_for_gene_expression_with_signif_difference(
        real_size_on_disk, target_genes=genes, obs_group_col="celltype_major", style=style, show=False
    )
    genes = out["genes_plotted"]  # those the selection keeps
    assert genes and len(figures) == 1
    drawn = [ax for ax in figures[0].axes if ax.get_visible() and ax.get_title()]
    assert [ax.get_title() for ax in drawn] == genes
    groups = list(dict.fromkeys(real_size.obs["celltype_major"].dropna().astype(str)))
    for ax in drawn:
        assert [t.get_text() for t in ax.get_xticklabels()] == groups
        assert len(ax.collections) >= len(groups)  # a violin body per group


def _log_values(adata, gene):
    a = adata.copy()
    sc.pp.normalize_total(a, target_sum=1e4)
    sc.pp.log1p(a)
    return a[:, gene].X.toarray().ravel()


def test_point_grid_takes_read_only_arrays():
    x, y, v = (np.array([0.2, 0.8]) for _ in range(3))
    for a in (x, y, v):
        a.flags.writeable = False  # as pandas hands out column values under copy-on-write
    grid = PointGrid((0.0, 1.0, 0.0, 1.0), (2, 2))
    grid.add_values(x, y, v)
    np.testing.assert_array_equal(grid.counts, [[1, 0], [0, 1]])


def _violin_boxes(fig):
    """Per panel title, per violin position: (whisker low, q1, median, q3, whisker high) as drawn."""
    from matplotlib.collections import PathCollection

    out = {}
    for ax in fig.axes:
        if not (ax.get_visible() and ax.get_title()):
            continue
        lines, medians = {}, {}
        for line in ax.lines:
            x, y = np.asarray(line.get_xdata(), float), np.asarray(line.get_ydata(), float)
            if len(x) == 2 and x[0] == x[1]:
                lines.setdefault(round(x[0], 6), []).append((line.get_linewidth(), sorted(y)))
            elif len(x) == 1:  # seaborn's median: a marker
                medians[round(x[0], 6)] = y[0]
        for coll in ax.collections:
            if isinstance(coll, PathCollection):  # the binned violin's median: a scatter point
                for px, py in coll.get_offsets():
                    medians[round(float(px), 6)] = float(py)
        boxes = {}
        for x, pair in lines.items():
            (_, whiskers), (_, box) = sorted(pair)  # the box is the wider line
            boxes[x] = (whiskers[0], box[0], medians[x], box[1], whiskers[1])
        out[ax.get_title()] = boxes
    return out


# the per-cell path's numpy notes the NaN and inf counts; seaborn leaves their values out
@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
def test_binned_violin_at_the_switch_matches_the_per_cell_one(small, tmp_path, monkeypatch):
    """The same cells on disk, drawn per cell with ``n == threshold`` and binned with ``n == threshold + 1``:
    the same quartiles, medians and whiskers to a bin; NaN and inf values left out of both and counted."""
    from matplotlib.collections import PolyCollection
    from matplotlib.colors import to_rgba

    from lumora.figkit import violin

    cells = small.copy()
    X = cells.X.tocsr(copy=True).astype(np.float32)
    kras = int(np.flatnonzero(cells.var_names == "KRAS")[0])
    stored = np.flatnonzero(X.indices == kras)
    X.data[stored[:6]] = np.nan
    X.data[stored[6:9]] = np.inf
    cells.X = X
    on_disk = _opened_from_disk(cells, tmp_path)
    figures = []
    real_finish = violin.finish_figure
    monkeypatch.setattr(violin, "finish_figure", lambda f, show: figures.append(f) or real_finish(f, show))
    binned_calls = []
    real_binned = tool_violin.plot_violin_binned
    monkeypatch.setattr(
        tool_violin, "plot_violin_binned", lambda *a, **k: binned_calls.append(a) or real_binned(*a, **k)
    )
    args = {"target_genes": ["KRAS", "EPCAM", "CD3E"], "obs_group_col": "celltype_major", "show": False}

    monkeypatch.setattr(tool_violin, "rasterise_above", lambda figsize: cells.n_obs)
    per_cell = tool_violin.plot_violin_for_gene_expression_with_signif_difference(on_disk, **args)
    assert not binned_calls
    monkeypatch.setattr(tool_violin, "rasterise_above", lambda figsize: cells.n_obs - 1)
    binned = tool_violin.plot_violin_for_gene_expression_with_signif_difference(on_disk, **args)
    assert binned_calls and binned["genes_plotted"] == per_cell["genes_plotted"]
    assert "KRAS" in binned["genes_plotted"]

    # 6 NaN and 3 inf counts of one gene
    left_out = [w for w in binned["warnings"] if "non-finite" in w]
    assert len(left_out) == 1 and "'KRAS'" in left_out[0]
    assert not [w for w in per_cell["warnings"] if "non-finite" in w]

    step = float(np.log1p(1e4) / 1024)
    seaborn_boxes, binned_boxes = _violin_boxes(figures[0]), _violin_boxes(figures[1])
    assert seaborn_boxes.keys() == binned_boxes.keys() and seaborn_boxes
    for gene, boxes in seaborn_boxes.items():
        assert boxes.keys() == binned_boxes[gene].keys()
        for x, stats in boxes.items():
            np.testing.assert_allclose(binned_boxes[gene][x], stats, atol=step, err_msg=f"{gene} at {x}")

    # the fills in seaborn's desaturated colours, in the same order, and its line colour
    def colours(fig):
        ax = next(a for a in fig.axes if a.get_visible() and a.get_title())
        bodies = [c for c in ax.collections if isinstance(c, PolyCollection)]
        return [tuple(np.round(c.get_facecolor()[0], 6)) for c in bodies], {
            tuple(np.round(to_rgba(line.get_color()), 6)) for line in ax.lines
        }

    assert colours(figures[0]) == colours(figures[1])


def _clustered_cells(n, seed=11):
    """``n`` cells in overlapping Gaussian clusters: a category per cluster and a value rising across them."""
    import anndata
    import pandas as pd

    rng = np.random.default_rng(seed)
    centres = rng.uniform(-8, 8, size=(6, 2))
    which = rng.integers(0, 6, n)
    coords = (centres[which] + rng.normal(scale=1.6, size=(n, 2))).astype(np.float32)
    value = np.where(rng.random(n) < 0.4, 0.0, rng.gamma(2.0, 0.5 + which / 3.0))
    label = pd.Categorical(np.array(list("abcdef"))[which], categories=list("abcdef"))
    obs = pd.DataFrame({"label": label, "value": value}, index=[f"c{i}" for i in range(n)])
    return anndata.AnnData(obs=obs, obsm={"X_umap": coords})


def _panel_pixels(adata, figsize, **kwargs):
    """The drawing's panels as RGB arrays (by title), and whether it drew pixels."""
    import matplotlib.pyplot as plt

    with plt.rc_context({"figure.figsize": figsize}):
        rasterised = embed_draw.draw_embedding(
            adata, basis="X_umap", color=["label", "value"], figsize=figsize, palette="Spectral", **kwargs
        )
        fig = plt.gcf()
    fig.set_dpi(150)
    fig.canvas.draw()
    image = np.asarray(fig.canvas.buffer_rgba())[..., :3].astype(float)
    panels = {}
    for ax in fig.axes:
        if ax.get_title() in ("label", "value"):
            box = ax.get_window_extent()
            top, left = image.shape[0] - int(round(box.y1)), int(round(box.x0))
            panels[ax.get_title()] = image[
                top + 1 : top + int(round(box.height)) - 1, left + 1 : left + int(round(box.width)) - 1
            ]
    palette = [to_rgb(c) for c in adata.uns["label_colors"]]
    plt.close(fig)
    return panels, rasterised, np.array(palette) * 255


def _nearest_category_shares(rgb, palette):
    painted = rgb[rgb.min(axis=-1) < 245]
    nearest = ((painted[:, None, :] - palette[None]) ** 2).sum(-1).argmin(axis=1)
    return np.bincount(nearest, minlength=len(palette)) / len(painted)


@pytest.mark.parametrize("add_outline", [True, False])
def test_pixel_layer_at_the_switch_looks_like_the_points(add_outline):
    """``n == threshold`` cells are drawn per point and one more through pixels; the two drawings' panels
    are as light, and their pixels are nearest each category's colour in the same shares."""
    figsize = (1.2, 1.2)
    threshold = embed_draw.rasterise_above(figsize)
    cells = _clustered_cells(threshold + 1)
    points, rasterised_points, palette = _panel_pixels(cells[:threshold].copy(), figsize, add_outline=add_outline)
    pixels, rasterised_pixels, _ = _panel_pixels(cells.copy(), figsize, add_outline=add_outline)
    assert not rasterised_points and rasterised_pixels
    for title in ("label", "value"):
        assert points[title].shape == pixels[title].shape
        # as light: the panels' mean levels within 1.5 of 255; pixel by pixel within Agg's rounding and
        # the one cell more (about 3 to 5.5 of 255 here)
        assert abs(points[title].mean() - pixels[title].mean()) < 1.5
        assert np.abs(points[title] - pixels[title]).mean() < 8
    shares = _nearest_category_shares(points["label"], palette), _nearest_category_shares(pixels["label"], palette)
    np.testing.assert_allclose(shares[1], shares[0], atol=0.02)


def test_markers_composite_over_each_other_in_draw_order():
    """Markers inside their pixels, each covering its area there, drawn one by one over each other."""
    from lumora.figkit._raster import composited_in_draw_order

    rng = np.random.default_rng(2)
    n, opacity, diameter = 300, 0.7, 0.8
    pixel = rng.integers(0, 3, size=(n, 2))
    coords = pixel + 0.5  # pixel centres of a 3 x 3 grid over [0, 3]: a small marker stays in its pixel
    colours = rng.random((n, 3))
    order = rng.permutation(n)
    rgba = composited_in_draw_order(
        coords, lambda rows: colours[rows], (0.0, 3.0, 0.0, 3.0), (3, 3), diameter, opacity, order
    )
    a = opacity * np.pi / 4 * diameter**2
    for r in range(3):
        for c in range(3):
            colour, alpha = np.zeros(3), 0.0
            for i in order:
                if tuple(pixel[i]) == (c, r):  # x is the column
                    colour, alpha = colour * (1 - a) + colours[i] * a, alpha * (1 - a) + a
            np.testing.assert_allclose(rgba[r, c, 3], alpha, atol=1e-6)
            if alpha:
                np.testing.assert_allclose(rgba[r, c, :3], colour / alpha, atol=1e-5)


@pytest.mark.parametrize("diameter", [0.6, 1.4, 2.5, 7.0])
def test_marker_covers_the_pixels_its_disc_overlaps_where_it_falls(diameter):
    from lumora.figkit import _raster

    shape = (24, 24)
    u, v = np.array([10.13, 12.5, 5.0]), np.array([11.81, 12.5, 17.37])
    cover = np.zeros((u.size,) + shape)
    for pixel, share, point in _raster._coverage_parts(u, v, diameter, shape):
        np.add.at(cover.reshape(u.size, -1), (point, pixel), share)
    # the marker's whole area, none lost or counted twice
    np.testing.assert_allclose(cover.sum(axis=(1, 2)), np.pi / 4 * diameter**2, rtol=1e-9)
    # each pixel's share near the disc's own, sampled finely at the point's position (rows are y)
    fine = (np.arange(shape[0] * 40) + 0.5) / 40
    for k in range(u.size):
        inside = (fine[None, :] - u[k]) ** 2 + (fine[:, None] - v[k]) ** 2 <= (diameter / 2) ** 2
        want = inside.reshape(shape[0], 40, shape[1], 40).mean(axis=(1, 3))
        assert np.abs(cover[k] - want).max() < (0.12 if diameter < 1.5 else 0.06)


@pytest.fixture(scope="module")
def scaled():
    """A dataset as scaled data is shipped (scanpy's PBMC): z-scores of log-normalised counts in .X, no "log1p"
    entry, the log-normalised values in .raw."""
    adata = make_dataset(n_cells=600, n_genes=250)
    sc.pp.normalize_total(adata, target_sum=1e4)
    sc.pp.log1p(adata)
    adata.raw = adata
    sc.pp.scale(adata)
    del adata.uns["log1p"]
    return adata


_T_NK = {"obs_col": "celltype_major", "value": "T/NK cell"}


@pytest.mark.parametrize(
    "on_disk, kwargs, sample_of",
    [
        (False, {"targets": _T_NK}, None),  # a subset: PCA of its cells
        (True, {"targets": _T_NK}, None),  # its rows read from the file
        (True, {"targets": _T_NK}, 40),  # a sample of its rows read, the others to be placed
        (False, {"items_to_plot": ["CD3E"]}, None),  # the stored embedding, a gene's panel
        (True, {"items_to_plot": ["CD3E"]}, None),  # the gene's column read in chunks
        (True, {"items_to_plot": ["CD3E"], "force_recompute_full": True, "drop": "X_pca"}, None),  # a working copy
    ],
)
def test_values_that_are_not_counts_are_refused_not_normalised(
    scaled, tmp_path, monkeypatch, on_disk, kwargs, sample_of
):
    """Normalising z-scores per cell gave NaN: a subset's UMAP crashed in the gene selection ("Bin edges must be
    unique"), a gene's panel on the whole dataset was drawn from nothing.  Wherever the cells are read (in
    memory, from a file, a sample of them, the whole dataset's copy for its PCA), nothing is embedded."""
    from lumora._chunks import NOT_COUNTS
    from lumora.embedding import pipeline

    kwargs = dict(kwargs)
    source = scaled.copy()
    if kwargs.get("drop"):
        del source.obsm[kwargs.pop("drop")]
    adata = _opened_from_disk(source, tmp_path) if on_disk else source
    if sample_of is not None:
        monkeypatch.setattr("lumora._chunks.settings.max_subset_cells", sample_of)
    monkeypatch.setattr(pipeline, "_pca_step", lambda *a, **k: pytest.fail("cells that are not counts embedded"))
    with pytest.raises(ValueError) as refused:
        tool_umap.plot_umap(adata, show=False, **kwargs)
    assert str(refused.value) == NOT_COUNTS


def test_the_log_normalised_values_of_raw_draw_once_marked(scaled):
    """What the refusal advises: .raw's values, marked as log-normalised, are drawn as they are."""
    adata = scaled.raw.to_adata()
    adata.uns["log1p"] = {"base": None}
    before = adata.X.copy()
    targets = {"obs_col": "celltype_major", "value": "T/NK cell"}
    result = tool_umap.plot_umap(adata, show=False, targets=targets, items_to_plot=["CD3E"])
    assert result["items_plotted"] == ["CD3E"]
    assert (adata.X != before).nnz == 0
