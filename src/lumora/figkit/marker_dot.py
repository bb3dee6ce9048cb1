"""The marker expression dot plot: cells and grouping chosen, markers refined, dots drawn and decorated."""

from __future__ import annotations

import warnings
from typing import TYPE_CHECKING

import numpy as np
import pandas as pd
from matplotlib.patches import Rectangle
from pandas.api.types import is_numeric_dtype

from lumora._figure import cjk_fonts
from lumora._kernels import encode_groups, group_stats, true_rows
from lumora._names import gene_positions
from lumora._order import ordered_entry
from lumora._text import as_text, present_labels
from lumora._tumor import flagged_cells, ranked_label_counts

from ._grid import finish_figure, fit_tick_labels, lift_axes_title_clear, renderer_of, turn_or_thin_labels
from ._open_figures import closing_new_figures_on_error
from .marker_refine import marker_cells, refined_markers

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence

    from anndata import AnnData

__all__ = ["plot_marker_exp", "plot_marker_exp_inner"]

_MIN_W = 2.0
_MIN_H = 2.0
# scanpy's dot plot carves its legend column (set to ``DotPlot.DEFAULT_LEGENDS_WIDTH`` on every
# scanpy release) and the count panel of ``add_totals`` (its ``size``) out of a given figure
# width, in inches.
_LEGENDS_W = 1.5
_TOTALS_W = 0.8
_GAP = 0.2  # inset of a gene-group bracket from its group's outer gene edges
# Past this many cells the dots' means and fractions come from one pass of the group-statistics
# kernel: scanpy's dot plot would first table every cell's marker values (and its log and
# masks), some tens of bytes a cell per marker.
DOT_TABLE_ABOVE = 100_000
_SELECTION_ERROR = "ERROR: You need to specify either 'celltype_selection' or 'var_group_col' & 'cell_group_col'."


# --- construction ----------------------------------------------------------------------------------


def _adapted_size(figsize, sx, sy, title_y_pos, swap_ax):
    """The dot plot's figure size (None lets scanpy choose) and the title height in row units.

    At the automatic size the marker-count width is the dot grid's own share:
    the legend column and the count panel scanpy takes from the figure width
    come on top of it, so few markers never leave the grid or the count panel
    a negative or vanishing width.
    """
    if swap_ax:
        return None, title_y_pos
    w = max(sx / 3.2, _MIN_W) if figsize is None else max(figsize[0], _MIN_W)
    h = max(w * sy / max(sx, 1), _MIN_H)
    if figsize is None:
        w += _LEGENDS_W + _TOTALS_W
    return (w, h), (sy + title_y_pos) / sy


def _nested_order(adata, mkrs_dict, mkrs_all, var_group_col, cell_group_col):
    """Rows in blocks per marker group (ascending); in a block, rows expressing its markers most come first.

    Detection fractions per (block, row label) come from one kernel pass over
    the marker genes; the block's mean is taken over its gene list, repeats
    counted.
    """
    obs = adata.obs
    # Codes, not labels, per cell: pairs of them name the (block, row) groups without a label object a cell.
    block_codes, blocks = encode_groups(obs[var_group_col], categories=present_labels(obs[var_group_col]))
    row_codes, rows = encode_groups(obs[cell_group_col], categories=present_labels(obs[cell_group_col]))
    present = (block_codes >= 0) & (row_codes >= 0)
    pair_codes = block_codes[present] * len(rows) + row_codes[present]
    pairs = np.unique(pair_codes)
    pair_blocks, pair_rows = pairs // len(rows), pairs % len(rows)
    shared = [rows[r] for r in np.flatnonzero(np.bincount(pair_rows, minlength=len(rows)) > 1)]
    if shared:
        raise ValueError(
            f"rows of {cell_group_col!r} must each lie in one {var_group_col!r} group; found in several: {shared}"
        )

    pair_index = pd.MultiIndex.from_arrays(
        [pd.Index(blocks, dtype=object)[pair_blocks], pd.Index(rows, dtype=object)[pair_rows]], names=["block", "row"]
    )
    codes = np.full(len(block_codes), -1, dtype=np.int64)
    codes[present] = np.searchsorted(pairs, pair_codes)
    del pair_codes
    genes = list(dict.fromkeys(mkrs_all))
    stats = group_stats(adata.X, codes, len(pair_index), threshold=0.0, columns=gene_positions(adata.var_names, genes))
    fractions = pd.DataFrame(stats.fractions(), index=pair_index, columns=genes)

    categ_order, num_groups_per_group_categ = [], {}
    for gc in sorted(set(pair_index.get_level_values("block"))):
        block_genes = list(mkrs_dict[gc]) if gc in mkrs_dict else list(mkrs_all)
        block = fractions.xs(gc, level="block")[block_genes]
        mean = block.mean(axis=1).sort_index()
        lst_tmp = mean.sort_values(ascending=False, kind="stable").index.tolist()
        categ_order += lst_tmp
        num_groups_per_group_categ[gc] = len(lst_tmp)
    return categ_order, num_groups_per_group_categ


def _group_order(adata, markers, mkrs_all, var_group_col, cell_group_col):
    """(Type_level, categ_order, mkrs_dict) of the plain, sorted or nested layout."""
    if cell_group_col is None:
        return var_group_col, list(markers.keys()), markers
    mkrs_dict = {k: markers[k] for k in sorted(markers.keys())}
    if var_group_col is None:
        return cell_group_col, sorted(present_labels(adata.obs[cell_group_col])), mkrs_dict
    categ_order, _ = _nested_order(adata, mkrs_dict, mkrs_all, var_group_col, cell_group_col)
    return cell_group_col, categ_order, mkrs_dict


def _scaled_like_scanpy(means: pd.DataFrame, standard_scale) -> pd.DataFrame:
    """Group means scaled to [0, 1] per gene ("var") or per group ("group") as scanpy's dot plot does."""
    if standard_scale == "group":
        means = means.sub(means.min(1), axis=0)
        return means.div(means.max(1), axis=0).fillna(0)
    if standard_scale == "var":
        means = means - means.min(0)
        return (means / means.max(0)).fillna(0)
    return means


def _dotplot_of_group_stats(
    sc, adata, mkrs_dict, groupby, categ_order, *, standard_scale, mean_only_expressed, **dotplot_args
):
    """Scanpy's dot plot of ``adata``'s markers per ``groupby`` label, its dots from one group-statistics pass.

    scanpy lays the figure out from a stand-in of one cell per label; its dot
    tables are then replaced by the means of log1p expression and the fractions
    of expressing cells over the real cells (of ``.raw`` when the dataset has
    it, as scanpy takes), scaled as scanpy scales its own.
    No table of cells x markers is built.
    """
    genes = list(dict.fromkeys(g for group in mkrs_dict.values() for g in group))
    labels = adata.obs[groupby]
    # The stand-in's rows are the categories scanpy would group the cells by, in its order, so that it
    # checks ``categ_order`` against the same labels.
    if isinstance(labels.dtype, pd.CategoricalDtype):
        rows = list(labels.cat.categories)
    else:
        rows = list(pd.Categorical(present_labels(labels)).categories)
    codes, _ = encode_groups(labels, categories=rows)
    source = adata.raw if adata.raw is not None else adata  # what scanpy reads by default
    stats = group_stats(
        source.X, codes, len(rows), threshold=0.0, log1p=True, columns=gene_positions(source.var_names, genes)
    )
    with np.errstate(invalid="ignore", divide="ignore"):
        means = np.nan_to_num(stats.sums / stats.above, nan=0.0) if mean_only_expressed else stats.means()

    import anndata as ad  # optional for the library as a whole: needed here only

    stand_in = ad.AnnData(
        X=np.zeros((len(rows), len(genes)), dtype=np.float32),
        obs=pd.DataFrame({groupby: pd.Categorical(rows, categories=rows)}, index=[str(i) for i in range(len(rows))]),
        var=pd.DataFrame(index=pd.Index(genes)),
    )
    dp = sc.pl.dotplot(
        stand_in,
        mkrs_dict,
        groupby=groupby,
        categories_order=categ_order,
        standard_scale=standard_scale,
        mean_only_expressed=mean_only_expressed,
        **dotplot_args,
    )
    shown = dp.dot_color_df
    at = np.ix_(pd.Index(rows).get_indexer(shown.index), pd.Index(genes).get_indexer(shown.columns))
    dp.dot_color_df = _scaled_like_scanpy(
        pd.DataFrame(means[at], index=shown.index, columns=shown.columns), standard_scale
    )
    dp.dot_size_df = pd.DataFrame(stats.fractions()[at], index=shown.index, columns=shown.columns)
    return dp


def _frames(ax, mkrs_dict, swap_ax, rect_color, linewidth):
    """One frame per group around its own markers in its own row (the plain layout's diagonal)."""
    cnt = 0
    for j, genes in enumerate(mkrs_dict.values()):
        n = len(genes)
        # a group without markers has nothing to frame: a zero-width frame would draw a stray line
        if n:
            xy, w, h = ((j, cnt), 1, n) if swap_ax else ((cnt, j), n, 1)
            ax.add_patch(Rectangle(xy, w, h, fill=False, edgecolor=rect_color, lw=linewidth))
        cnt += n


# --- annotation ----------------------------------------------------------------------------------


def _block_outlines(
    ax, adata_t, mkrs_dict, mkrs_all, categ_order, var_group_col, cell_group_col, swap_ax, rect_color, linewidth
):
    """Outlines around each marker group's genes and rows, or separator lines when the groups do not align."""
    obs = adata_t.obs
    group_categ_lst = sorted(present_labels(obs[var_group_col]))
    vg_lst = list(mkrs_dict.keys())
    per_block = obs.groupby(var_group_col, observed=True)[cell_group_col].nunique()
    num_groups_per_group_categ = {g: int(per_block.get(g, 0)) for g in group_categ_lst}
    style = {"fill": False, "edgecolor": rect_color, "lw": linewidth}

    groups, markers = set(group_categ_lst), set(vg_lst)
    if groups.issubset(markers) or markers.issubset(groups):
        super_list = vg_lst if groups.issubset(markers) else group_categ_lst
        cnt_x = cnt_y = 0
        for g in super_list:
            L_x = len(mkrs_dict[g]) if g in markers else 0
            L_y = num_groups_per_group_categ[g] if g in groups else 0
            if not (L_x and L_y):
                pass  # an outline of no markers or no rows would show as a stray line
            elif swap_ax:
                ax.add_patch(Rectangle((cnt_y, cnt_x), L_y, L_x, **style))
            else:
                ax.add_patch(Rectangle((cnt_x, cnt_y), L_x, L_y, **style))
            cnt_x += L_x
            cnt_y += L_y
        return

    width, cnt = len(mkrs_all), 0
    for g in group_categ_lst[:-1]:
        cnt += num_groups_per_group_categ[g]
        xs, ys = ([cnt, cnt], [0, width]) if swap_ax else ([0, width], [cnt, cnt])
        ax.plot(xs, ys, rect_color, lw=linewidth)
    height, cnt = len(categ_order), 0
    for k in vg_lst[:-1]:
        cnt += len(mkrs_dict[k])
        xs, ys = ([0, height], [cnt, cnt]) if swap_ax else ([cnt, cnt], [0, height])
        ax.plot(xs, ys, rect_color, lw=linewidth)


def _move_legends(ax2, ax3):
    """Both legends 0.3 of their width to the right; the size legend two of its heights above the colour bar."""
    box = ax2.get_position()
    dx = 0.3 * (box.x1 - box.x0)
    box.x0, box.x1 = box.x0 + dx, box.x1 + dx
    ax2.set_position(box)

    box2 = ax3.get_position()
    dx2 = 0.3 * (box2.x1 - box2.x0)
    box2.x0, box2.x1 = box2.x0 + dx2, box2.x1 + dx2
    dy = box2.y1 - box2.y0
    target = box.y1 + 2 * dy
    shift = target - box2.y0  # negative lowers, positive raises
    box2.y0, box2.y1 = box2.y0 + shift, box2.y1 + shift
    ax3.set_position(box2)


def _label_alignment(rotation) -> str:
    if 0 < rotation < 90:
        return "left"
    if -90 < rotation < 0:
        return "right"
    return "center"


def _gene_group_brackets(axa, mkrs_dict, swap_ax, hgt, rotation, text_fs):
    axa.clear()
    axa.set_frame_on(False)
    axa.grid(False)
    cnt = 0
    for key, genes in mkrs_dict.items():
        L = len(genes)
        if not L:
            continue  # no column to bracket or label
        lo, hi = cnt + _GAP, cnt + L - _GAP
        if swap_ax:
            axa.plot([hgt, hgt], [lo, hi], "k", lw=1.5)
            axa.plot([hgt, 0], [lo, lo], "k", lw=1.5)
            axa.plot([hgt, 0], [hi, hi], "k", lw=1.5)
            axa.text(hgt * hgt, cnt + L / 2, " " + str(key), fontsize=text_fs + 1, rotation=0, ha="left", va="center")
        else:
            axa.plot([lo, hi], [hgt, hgt], "k", lw=1.5)
            axa.plot([lo, lo], [hgt, 0], "k", lw=1.5)
            axa.plot([hi, hi], [hgt, 0], "k", lw=1.5)
            axa.text(
                cnt + L / 2,
                hgt * hgt,
                " " + str(key),
                fontsize=text_fs + 1,
                rotation=rotation,
                ha=_label_alignment(rotation),
            )
        cnt += L


def _readable_group_names(axa, mkrs_dict, swap_ax) -> None:
    """Turn the group names above the brackets, or hide the narrowest groups' names, only where they would touch.

    Many groups of a few genes each leave each name less width than its text:
    drawn level they print over one another.  Names beside the brackets of a
    swapped plot can only be thinned.
    """
    spans = [len(genes) for genes in mkrs_dict.values() if len(genes)]
    turn_or_thin_labels(
        axa.texts,
        renderer_of(axa.figure),
        angles=() if swap_ax else (45, 90),
        spans=spans if len(spans) == len(axa.texts) else None,
        align=_label_alignment,
    )


def _group_size_bars(axb, ax, adata_t, Type_level, categ_order, swap_ax, text_fs):
    """One bar per row, its length the square root of the row's cell count (longest = 1), with the count."""
    if swap_ax:
        box_main, box = ax.get_position(), axb.get_position()
        h = box.y1 - box.y0
        box.y1 = box_main.y0 - h
        box.y0 = box_main.y0
        axb.set_position(box)
    axb.clear()
    axb.set_frame_on(False)
    axb.get_xaxis().set_visible(False)
    axb.get_yaxis().set_visible(False)

    counts = adata_t.obs[Type_level].value_counts()
    n_cells2 = np.array([int(counts.get(c, 0)) for c in categ_order])
    p_cells2 = np.sqrt(n_cells2)
    if len(p_cells2) and np.max(p_cells2) > 0:
        p_cells2 = p_cells2 / np.max(p_cells2)
    style = {"fill": True, "facecolor": "firebrick", "edgecolor": "black", "lw": 1.5}
    for j, (s, n) in enumerate(zip(p_cells2, n_cells2, strict=False)):
        label = " " + str(n) + " "
        if swap_ax:
            axb.add_patch(Rectangle((j + 0.2, 0), 0.6, s, **style))
            axb.text(j + 0.5, s, label, rotation=90, ha="center", va="top", fontsize=text_fs)
        else:
            axb.add_patch(Rectangle((0, j + 0.2), s, 0.6, **style))
            axb.text(s, j + 0.5, label, rotation=0, ha="left", va="center", fontsize=text_fs)


def _cell_centre_ticks(ax, ylabels, categ_order, swap_ax):
    genes_at = (np.arange(len(ylabels)) + 0.5).tolist()
    rows_at = (np.arange(len(categ_order)) + 0.5).tolist()
    if swap_ax:
        ax.set_yticks(genes_at)
        ax.set_yticklabels(ylabels)
        ax.xaxis.set_ticks_position("top")
        ax.set_xticks(rows_at)
        ax.set_xticklabels(categ_order)
    else:
        ax.set_xticks(genes_at)
        ax.set_xticklabels(ylabels)
        ax.yaxis.set_ticks_position("left")
        ax.set_yticks(rows_at)
        ax.set_yticklabels(categ_order)


# --- the two public functions ------------------------------------------------------------------------


@cjk_fonts
def plot_marker_exp_inner(
    adata: AnnData,
    markers: Mapping[str, Sequence[str]],
    var_group_col: str = "celltype_subset",
    cell_group_col: str | None = None,
    title: str | None = None,
    title_y_pos: float = 1.1,
    title_fs: float = 14,
    text_fs: float = 12,
    linewidth: float = 1.5,
    var_group_height: float = 1.2,
    var_group_rotation: float = 0,
    standard_scale: str | None = "var",
    nz_frac_max: float = 0.5,
    mean_only_expressed: bool = False,
    figsize: tuple[float, float] | None = (20, 4),
    swap_ax: bool = False,
    legend: bool = False,
    add_rect: bool = True,
    cmap: str = "Reds",
    rect_color: str = "royalblue",
    show: bool = True,
) -> str | None:
    """Dot plot of marker expression per cell group, with brackets, group sizes and frames.

    Dot colour is the mean expression (scanpy's ``dotplot`` with ``log``), dot
    size the fraction of expressing cells.  Layouts: ``cell_group_col`` None
    gives one row per ``var_group_col`` label in the key order of ``markers``,
    with a frame around each group's own markers; ``cell_group_col`` given gives
    one row per label of that column, in blocks per ``var_group_col`` label
    (ascending) ordered by how often the rows express the block's markers, with
    block outlines.  Without ``swap_ax`` the figure takes the grid's aspect
    ratio at the width of ``figsize`` (at least 2 x 2 inches).  Past
    ``DOT_TABLE_ABOVE`` cells (100,000) the means and fractions come from one
    pass of the group-statistics kernel instead of scanpy's table of every
    cell's values: the same dots, up to rounding, in memory flat in cells.

    Parameters
    ----------
    adata : anndata.AnnData
        The dataset; it is not changed.
    markers : dict
        Marker group -> marker genes, the groups in column order (sorted in the
        nested layout).
    var_group_col : str, default 'celltype_subset'
        ``.obs`` column of the marker groups' labels.
    cell_group_col : str or None, default None
        ``.obs`` column of the rows in the nested layout; None: one row per
        ``var_group_col`` label.
    title : str or None, default None
        Title above the dot grid; None draws none.
    title_y_pos : float, default 1.1
        Height of the title: rows above the top of the grid, or, with
        ``swap_ax``, axes fractions.
    title_fs : float, default 14
        Font size of the title.
    text_fs : float, default 12
        Font size of the tick labels and the group sizes (one more for the
        marker-group names).
    linewidth : float, default 1.5
        Line width of the frames and outlines.
    var_group_height : float, default 1.2
        Height of the marker-group brackets above the grid.
    var_group_rotation : float, default 0
        Rotation of the marker-group names, in degrees.
    standard_scale : str or None, default 'var'
        scanpy's ``standard_scale`` of the mean expression: "var", "group" or
        None.
    nz_frac_max : float, default 0.5
        Fraction of expressing cells that gets the largest dot (scanpy's
        ``dot_max``).
    mean_only_expressed : bool, default False
        Average the expression over the expressing cells only.
    figsize : tuple of float or None, default (20, 4)
        Figure size in inches, its width setting the grid's (see above); None
        sizes the grid by the number of markers.  scanpy chooses the size
        with ``swap_ax``.
    swap_ax : bool, default False
        Markers along the vertical axis and rows along the horizontal one.
    legend : bool, default False
        Keep the colour and size legends.
    add_rect : bool, default True
        Draw the frames (plain layout) or block outlines (nested layout).
    cmap : str, default 'Reds'
        Colour map of the mean expression.
    rect_color : str, default 'royalblue'
        Colour of the frames and outlines.
    show : bool, default True
        Also show the figure in the notebook.

    Returns
    -------
    str or None
        The figure as base64 PNG text; None (after "ERROR: scanpy not
        installed.") when scanpy cannot be imported.

    Raises
    ------
    ValueError
        ``markers`` holds no gene, or in the nested layout a row label occurs
        in more than one marker group.
    KeyError
        When ``var_group_col`` (or ``cell_group_col``) is not an ``.obs``
        column, or a marker is not a gene of the dataset.
    """
    try:
        import scanpy as sc
    except ImportError:
        print("ERROR: scanpy not installed.")
        return None

    mkrs_all = [g for genes in markers.values() for g in genes]
    if not mkrs_all:
        raise ValueError("markers holds no gene: there is nothing to draw")
    adata_t = adata[:, list(dict.fromkeys(mkrs_all))]
    sx = len(mkrs_all)
    sy = adata_t.obs[cell_group_col if cell_group_col is not None else var_group_col].nunique()
    figsize_used, title_y_pos = _adapted_size(figsize, sx, sy, title_y_pos, swap_ax)

    with closing_new_figures_on_error():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            Type_level, categ_order, mkrs_dict = _group_order(adata, markers, mkrs_all, var_group_col, cell_group_col)
            dotplot_args = {
                "return_fig": True,
                "log": True,
                "figsize": figsize_used,
                "var_group_rotation": var_group_rotation,
                "show": False,
                "cmap": cmap,
                "dot_max": nz_frac_max,
                "swap_axes": swap_ax,
            }
            if adata.n_obs > DOT_TABLE_ABOVE and not is_numeric_dtype(adata.obs[Type_level]):
                dp = _dotplot_of_group_stats(
                    sc,
                    adata,
                    mkrs_dict,
                    Type_level,
                    categ_order,
                    standard_scale=standard_scale,
                    mean_only_expressed=mean_only_expressed,
                    **dotplot_args,
                )
            else:
                dp = sc.pl.dotplot(
                    adata_t,
                    mkrs_dict,
                    groupby=Type_level,
                    categories_order=categ_order,
                    standard_scale=standard_scale,
                    mean_only_expressed=mean_only_expressed,
                    **dotplot_args,
                )
            # The figure width above reserves the legend column at this width; scanpy's
            # dotplot has widened its column by release (2 inches from 1.13), which took
            # the difference from the dot grid and the count panel.
            dp.legend(width=_LEGENDS_W)
            dp.add_totals()
            ax_dict = dp.get_axes()

        ax = ax_dict["mainplot_ax"]
        if title is not None:
            ax.set_title(title, fontsize=title_fs, y=title_y_pos)
        ax.tick_params(labelsize=text_fs)
        ylabels = [g for genes in mkrs_dict.values() for g in genes]
        if add_rect and cell_group_col is None:
            _frames(ax, mkrs_dict, swap_ax, rect_color, linewidth)

        if add_rect and cell_group_col is not None and var_group_col is not None:
            _block_outlines(
                ax,
                adata_t,
                mkrs_dict,
                mkrs_all,
                categ_order,
                var_group_col,
                cell_group_col,
                swap_ax,
                rect_color,
                linewidth,
            )
        ax2, ax3 = ax_dict["color_legend_ax"], ax_dict["size_legend_ax"]
        if not legend:
            ax2.remove()
            ax3.remove()
        elif not swap_ax:
            _move_legends(ax2, ax3)
        _gene_group_brackets(
            ax_dict["gene_group_ax"], mkrs_dict, swap_ax, var_group_height, var_group_rotation, text_fs
        )
        _readable_group_names(ax_dict["gene_group_ax"], mkrs_dict, swap_ax)
        _group_size_bars(ax_dict["group_extra_ax"], ax, adata_t, Type_level, categ_order, swap_ax, text_fs)
        _cell_centre_ticks(ax, ylabels, categ_order, swap_ax)
        fit_tick_labels(ax, "y" if swap_ax else "x")
        # rotated group labels above the grid may reach higher than the title's fixed height
        lift_axes_title_clear(ax, gap_points=0)
        return finish_figure(ax.figure, show)


@cjk_fonts
def plot_marker_exp(
    adata: AnnData,
    markers: Mapping[str, Sequence[str]] | None = None,
    celltype_selection: str | None = None,
    var_group_col: str | None = None,
    cell_group_col: str | None = None,
    N_cells_per_group_min: int = 20,
    N_markers_per_group_max: int = 15,
    N_markers_total: int = 200,
    title: str | None = None,
    title_y_pos: float = 1.1,
    title_fs: float = 14,
    text_fs: float = 12,
    linewidth: float = 1.5,
    var_group_height: float = 1.2,
    var_group_rotation: float = 0,
    standard_scale: str | None = "var",
    nz_frac_max: float = 0.5,
    nz_frac_cutoff: float = 0.1,
    rem_mkrs_common_in_N_groups_or_more: int = 3,
    mean_only_expressed: bool = False,
    legend: bool = False,
    figsize: tuple[float, float] | None = (20, 4),
    swap_ax: bool = False,
    add_rect: bool = True,
    cmap: str = "Reds",
    linecolor: str = "royalblue",
    show: bool = True,
) -> tuple[dict[str, list[str]], str] | tuple[None, None]:
    """Marker expression dot plot of chosen cells, with the markers refined per group first.

    Cells and grouping: ``markers`` None takes every cell and the dataset's
    subset-marker database (rows = cell subsets); otherwise ``celltype_selection``
    names a cell type of ``.uns["DEG_grouping_vars"]`` (its cells, grouped by its
    stored condition and sample columns) or, containing "tumor" or "cancer",
    the tumour-origin cells; failing both, ``var_group_col`` and
    ``cell_group_col`` must name ``.obs`` columns.  Samples (``cell_group_col``)
    with fewer than ``N_cells_per_group_min`` cells are left out, markers are
    refined by :func:`get_best_markers`, and the result is drawn by
    :func:`plot_marker_exp_inner` (``linecolor`` as its ``rect_color``).

    The caller's ``.obs[var_group_col]`` is converted to text; nothing else of
    the dataset changes.

    Parameters
    ----------
    adata : anndata.AnnData
        The dataset.
    markers : dict or None, default None
        Marker group -> candidate marker genes; None takes every cell and the
        dataset's ``.uns["Celltype_marker_DB"]["subset_markers_dict"]``.
    celltype_selection : str or None, default None
        The cell type whose cells are drawn (see above).
    var_group_col : str or None, default None
        ``.obs`` column of the marker groups.
    cell_group_col : str or None, default None
        ``.obs`` column of the samples, the plot's rows; None: one row per
        marker group.
    N_cells_per_group_min : int, default 20
        Least cells of a kept sample and of a kept group.
    N_markers_per_group_max, N_markers_total : int
        Most markers kept per group and in all.
        Defaults: ``N_markers_per_group_max=15``, ``N_markers_total=200``.
    title : str or None, default None
        Title above the dot grid; None draws none.
    title_y_pos : float, default 1.1
        Height of the title: rows above the top of the grid, or, with
        ``swap_ax``, axes fractions.
    title_fs : float, default 14
        Font size of the title.
    text_fs : float, default 12
        Font size of the tick labels and the group sizes (one more for the
        marker-group names).
    linewidth : float, default 1.5
        Line width of the frames and outlines.
    var_group_height : float, default 1.2
        Height of the marker-group brackets above the grid.
    var_group_rotation : float, default 0
        Rotation of the marker-group names, in degrees.
    standard_scale : str or None, default 'var'
        scanpy's ``standard_scale`` of the mean expression: "var", "group" or
        None.
    nz_frac_max : float, default 0.5
        Fraction of expressing cells that gets the largest dot (scanpy's
        ``dot_max``).
    nz_frac_cutoff : float, default 0.1
        Least share of a group's cells that must express a kept marker.
    rem_mkrs_common_in_N_groups_or_more : int, default 3
        Markers listed by this many groups or more are removed.
    mean_only_expressed : bool, default False
        Average the expression over the expressing cells only.
    legend : bool, default False
        Keep the colour and size legends.
    figsize : tuple of float or None, default (20, 4)
        Figure size in inches, its width setting the grid's; None sizes the
        grid by the number of markers.
    swap_ax : bool, default False
        Markers along the vertical axis and rows along the horizontal one.
    add_rect : bool, default True
        Draw the frames or block outlines around each group's markers.
    cmap : str, default 'Reds'
        Colour map of the mean expression.
    linecolor : str, default 'royalblue'
        Colour of the frames and outlines.
    show : bool, default True
        Also show the figure in the notebook, and print the refinement's
        progress lines.

    Returns
    -------
    (dict, str) or (None, None)
        The refined marker dict and the figure as base64 PNG text; (None, None)
        after an error line when no cells, grouping or markers could be settled.
        The figure is None when scanpy cannot be imported.

    Raises
    ------
    KeyError
        When ``markers`` is None and the dataset has no marker database.
    """
    N_cells_min = N_cells_per_group_min
    if var_group_col is not None:
        adata.obs[var_group_col] = as_text(adata.obs[var_group_col])

    settled = _settle_cells(adata, markers, celltype_selection, var_group_col, cell_group_col)
    if settled is None:
        print(_SELECTION_ERROR)
        return None, None
    adata_s, var_group_col, cell_group_col = settled

    # Views of the caller's dataset until the refinement copies the cells it keeps;
    # the sample labels are made text on that copy.
    if cell_group_col is not None:
        samples = as_text(adata_s.obs[cell_group_col])
        pcnt = samples.value_counts()
        valid_samples = pcnt.index[pcnt >= N_cells_min].tolist()
        adata_s = _cells_kept(adata_s, samples.isin(valid_samples).to_numpy())

    refined = refined_markers(
        adata_s,
        markers_in=markers,
        var_group_col=var_group_col,
        nz_frac_cutoff=nz_frac_cutoff,
        N_cells_min=N_cells_min,
        rem_mkrs_common_in_N_groups_or_more=rem_mkrs_common_in_N_groups_or_more,
        N_markers_per_group_max=N_markers_per_group_max,
        N_markers_total=N_markers_total,
        prn=show,
    )
    # An empty marker dict has nothing to draw either: the drawing would refuse it.
    if refined is None or not any(len(v) for v in refined[0].values()):
        print("No markers selected or no valid groups.")
        print(
            "  "
            + marker_exp_shortfall(
                adata,
                markers=markers,
                celltype_selection=celltype_selection,
                var_group_col=settled[1],
                cell_group_col=cell_group_col,
                N_cells_per_group_min=N_cells_min,
                rem_mkrs_common_in_N_groups_or_more=rem_mkrs_common_in_N_groups_or_more,
            )
        )
        return None, None
    # The drawing only reads the matrix: when every cell is kept it is lent, not copied.
    selected_mkr_dict, cells, genes, var_group_col, from_db = refined
    adata_sss = marker_cells(adata_s, cells, genes, var_group_col if from_db else None, lend_matrix=True)
    if cell_group_col is not None:
        adata_sss.obs[cell_group_col] = as_text(adata_sss.obs[cell_group_col])

    ax = plot_marker_exp_inner(
        adata_sss,
        markers=selected_mkr_dict,
        var_group_col=var_group_col,
        cell_group_col=cell_group_col,
        title=title,
        title_y_pos=title_y_pos,
        title_fs=title_fs,
        text_fs=text_fs,
        linewidth=linewidth,
        standard_scale=standard_scale,
        var_group_rotation=var_group_rotation,
        var_group_height=var_group_height,
        nz_frac_max=nz_frac_max,
        figsize=figsize,
        swap_ax=swap_ax,
        mean_only_expressed=mean_only_expressed,
        legend=legend,
        add_rect=add_rect,
        cmap=cmap,
        rect_color=linecolor,
        show=show,
    )
    return selected_mkr_dict, ax


def _settle_rows(adata, markers, celltype_selection, var_group_col, cell_group_col):
    """(rows, group column, sample column) that the marker plot draws, or None when none can be settled.

    ``rows`` is a boolean mask of the dataset's cells, or None for every cell;
    only ``.obs`` and ``.uns`` are read.
    """
    obs = adata.obs
    # the grouping map keyed by the cell types as written, whatever the stored form of its keys
    uns = {**adata.uns, "DEG_grouping_vars": ordered_entry(adata, "DEG_grouping_vars", {})}
    rows, b_pass = None, False
    if markers is None:
        b_pass = True
    elif celltype_selection is None:
        pass
    elif "DEG_grouping_vars" in uns and celltype_selection in uns["DEG_grouping_vars"]:
        deg_base = uns["analysis_parameters"]["CCI_DEG_BASE"]
        rows = true_rows(obs[deg_base] == celltype_selection)
        if var_group_col is None or cell_group_col is None:
            grouping = uns["DEG_grouping_vars"][celltype_selection]
            var_group_col, cell_group_col = grouping["condition col"], grouping["sample col"]
            b_pass = True
        elif var_group_col in obs.columns and cell_group_col in obs.columns:
            rows, b_pass = None, True
    elif "tumor" in celltype_selection.lower() or "cancer" in celltype_selection.lower():
        rows = flagged_cells(obs["tumor_origin_ind"])
        pcnt = ranked_label_counts(obs["celltype_major"], rows)
        target_celltype = next((c for c in pcnt.index if c != "unassigned"), None)
        if target_celltype is not None and "DEG_grouping_vars" in uns and target_celltype in uns["DEG_grouping_vars"]:
            grouping = uns["DEG_grouping_vars"][target_celltype]
            var_group_col, cell_group_col = grouping["condition col"], grouping["sample col"]
            b_pass = True

    if not b_pass:
        if (
            var_group_col is not None
            and cell_group_col is not None
            and var_group_col in obs.columns
            and cell_group_col in obs.columns
        ):
            rows = None
        else:
            return None
    return rows, var_group_col, cell_group_col


def _cells_kept(adata, mask):
    """``adata[mask]``, or ``adata`` itself when the mask keeps every cell: a view copies ``.obs``."""
    mask = np.asarray(mask)
    return adata if mask.all() else adata[mask]


def _settle_cells(adata, markers, celltype_selection, var_group_col, cell_group_col):
    """(cells, group column, sample column) that the marker plot draws, or None when none can be settled."""
    settled = _settle_rows(adata, markers, celltype_selection, var_group_col, cell_group_col)
    if settled is None:
        return None
    rows, var_group_col, cell_group_col = settled
    return (adata if rows is None else _cells_kept(adata, rows)), var_group_col, cell_group_col


def marker_exp_cells(adata, *, markers=None, celltype_selection=None, var_group_col=None, cell_group_col=None):
    """Positions of the cells :func:`plot_marker_exp` with these arguments settles on, read from ``.obs`` alone.

    None when it takes every cell or settles on none.

    A dataset holding only these cells (in the same order) draws the same
    figure, with the same refinement, shortfall and left-out lines.
    """
    settled = _settle_rows(adata, markers, celltype_selection, var_group_col, cell_group_col)
    if settled is None or settled[0] is None:
        return None
    return np.flatnonzero(settled[0])


def marker_exp_shortfall(
    adata,
    *,
    markers=None,
    celltype_selection=None,
    var_group_col=None,
    cell_group_col=None,
    N_cells_per_group_min=20,
    rem_mkrs_common_in_N_groups_or_more=3,
) -> str:
    """Why :func:`plot_marker_exp` with these arguments draws nothing, with the counts or thresholds behind it.

    In the order the plot meets them: no cells and grouping settled; every
    sample (``cell_group_col``) below ``N_cells_per_group_min`` cells; every
    group (``var_group_col``) below it; no marker among the dataset's genes;
    otherwise the refinement removed every marker as shared by several groups.
    """
    counted = _counted_cells(adata, markers, celltype_selection, var_group_col, cell_group_col, N_cells_per_group_min)
    if counted is None:
        return _SELECTION_ERROR[len("ERROR: ") :]
    samples, groups, var_group_col, cell_group_col = counted
    if samples is not None and not (samples >= N_cells_per_group_min).any():
        return (
            "every sample ('"
            + str(cell_group_col)
            + "') has fewer than N_cells_per_group_min="
            + "%g cells of the selection: %s" % (N_cells_per_group_min, samples.to_dict())
        )
    if not (groups >= N_cells_per_group_min).any():
        return (
            "every group ('"
            + str(var_group_col)
            + "') has fewer than N_cells_per_group_min="
            + "%g cells in the samples kept: %s" % (N_cells_per_group_min, groups.to_dict())
        )
    if markers is None:
        markers = ordered_entry(adata, "Celltype_marker_DB", {}).get("subset_markers_dict", {})
    if not set(adata.var_names).intersection(g for genes in markers.values() for g in genes):
        return "none of the markers is a gene of the dataset"
    return (
        "every marker was removed as one listed by rem_mkrs_common_in_N_groups_or_more=%g or more groups (or by "
        "the macrophage groups)" % rem_mkrs_common_in_N_groups_or_more
    )


def _counted_cells(adata, markers, celltype_selection, var_group_col, cell_group_col, N_cells_per_group_min):
    """The cells :func:`plot_marker_exp` settles on, counted.

    Returns (cells per sample or None, cells per group in the samples kept, group column, sample
    column); None when no cells and grouping can be settled.
    """
    settled = _settle_cells(adata, markers, celltype_selection, var_group_col, cell_group_col)
    if settled is None:
        return None
    cells, var_group_col, cell_group_col = settled
    if markers is None:
        var_group_col = "celltype_subset"  # the database's markers are grouped by subset
    samples = None
    if cell_group_col is not None:
        samples = as_text(cells.obs[cell_group_col]).value_counts()
        cells = _cells_kept(
            cells, as_text(cells.obs[cell_group_col]).isin(samples.index[samples >= N_cells_per_group_min]).to_numpy()
        )
    groups = cells.obs[var_group_col].value_counts()
    return samples, groups, var_group_col, cell_group_col


def marker_exp_left_out(
    adata, *, markers=None, celltype_selection=None, var_group_col=None, cell_group_col=None, N_cells_per_group_min=20
) -> list:
    """Lines naming the samples and groups :func:`plot_marker_exp` leaves out for holding too few cells.

    Too few is fewer than ``N_cells_per_group_min`` cells (at least one); each line gives its cell count.
    Empty when it leaves none out.

    Groups are those the markers name (the subsets of the dataset's marker database
    when ``markers`` is None).
    """
    counted = _counted_cells(adata, markers, celltype_selection, var_group_col, cell_group_col, N_cells_per_group_min)
    if counted is None:
        return []
    samples, groups, var_group_col, cell_group_col = counted
    if markers is None:
        markers = ordered_entry(adata, "Celltype_marker_DB", {}).get("subset_markers_dict", {})
    named = {str(k) for k in markers}
    lines = []
    for kind, column, counts, where in (
        ("samples", cell_group_col, samples, " of the selection"),
        ("groups", var_group_col, groups, ""),
    ):
        if counts is None:
            continue
        small = counts[((counts > 0) & (counts < N_cells_per_group_min)).to_numpy()]
        if kind == "groups":
            small = small[[str(k) in named for k in small.index]]
        if len(small):
            # most cells first, ties by name: the same line whatever order the column keeps its labels in
            small = sorted(small.items(), key=lambda item: (-int(item[1]), str(item[0])))
            lines.append(
                "%s ('%s') with fewer than N_cells_per_group_min=%g cells%s are left out of the marker "
                "plot: %s"
                % (kind, column, N_cells_per_group_min, where, ", ".join("%s (%i)" % (k, n) for k, n in small))
            )
    return lines
