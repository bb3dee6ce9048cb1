"""Genome-wide copy-number heatmaps of cells by group, with gain regions boxed on request."""

from __future__ import annotations

from typing import TYPE_CHECKING

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
from matplotlib.patches import Rectangle

from lumora._chunks import is_out_of_core, take_rows
from lumora._draws import RANDOM_STATE, draw_positions, generator
from lumora._figure import cjk_fonts
from lumora._kernels import column_quantiles
from lumora._lines import print_warning

from ._grid import finish_figure, hide_crowded_labels, lift_axes_title_clear, renderer_of
from ._optional import require
from .cnv_regions import _value_counts

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence
    from typing import Any

    from anndata import AnnData
    from matplotlib.axes import Axes

__all__ = ["plot_cnv", "plot_cnv_250810"]


# --- selection of cells ----------------------------------------------------------------------------


def _kept_positions(labels: pd.Series, pcnt: pd.Series, N_cells_min) -> np.ndarray:
    """Row positions of the cells whose group has at least ``N_cells_min`` cells."""
    kept = pcnt.index[(pcnt >= N_cells_min).to_numpy()]
    return np.flatnonzero(labels.isin(kept).to_numpy())


def groups_left_out(sizes: pd.Series, N_cells_min, remedy: str = "lower N_cells_min") -> str | None:
    """The line naming the groups (with sizes) a heatmap leaves out for holding fewer than ``N_cells_min`` cells.

    None when it leaves none out.

    ``sizes`` are the groups' cell counts.  A heatmap that would keep no cell
    is refused in words (the drawing itself fails obscurely): ``ValueError``.
    """
    if not (sizes >= N_cells_min).any():
        raise ValueError(
            f"no cell group holds at least N_cells_min={N_cells_min:g} cells (largest: "
            f"{int(sizes.max()) if len(sizes) else 0}); {remedy} or choose another grouping"
        )
    dropped = sizes[((sizes > 0) & (sizes < N_cells_min)).to_numpy()]
    if not len(dropped):
        return None
    named = ", ".join("%s (%i)" % (name, count) for name, count in dropped.items())
    return "groups with fewer than N_cells_min=%g cells are left out of the heatmap: %s" % (N_cells_min, named)


def _capped_positions(labels: pd.Series, positions: np.ndarray, N_cells_max, rng) -> np.ndarray:
    """At most ``N_cells_max`` cells per group, drawn uniformly, groups in order of first appearance.

    Cells are selected by position, so repeated cell names do no harm.
    """
    sub = labels.iloc[positions].to_numpy(dtype=object)
    k = int(N_cells_max)
    chosen = []
    for s in pd.unique(sub):
        members = positions[sub == s]
        if len(members) <= N_cells_max:
            chosen.extend(members.tolist())
        else:
            chosen.extend(members[draw_positions(len(members), k, rng)].tolist())
    return np.asarray(chosen, dtype=np.int64)


def _drawn_positions(labels: pd.Series, positions: np.ndarray, max_rows: int) -> np.ndarray:
    """Every k-th cell of each group, k chosen so that at most about ``max_rows`` rows are drawn.

    The saved image has fewer pixel rows than that, and its nearest-neighbour
    resampling shows one cell per pixel row anyway; thinning each group by the
    same step keeps the groups' heights, while the dense copy the heatmap makes
    stays bounded by the image instead of growing with the cells.
    """
    n = positions.shape[0]
    if n <= max_rows:
        return positions
    step = -(-n // max_rows)
    taken = labels.array[positions]
    if isinstance(taken, pd.arrays.NumpyExtensionArray):  # a text column of objects: factorized as its array
        taken = taken.to_numpy()
    codes, groups = pd.factorize(taken)
    # Group by group, in the cells' order: a group-wise rank of every cell costs several integers a cell.
    kept = np.zeros(n, dtype=bool)
    for k in range(-1, len(groups)):  # -1: cells without a label, a group of their own
        kept[np.flatnonzero(codes == k)[::step]] = True
    return positions[kept]


def _max_drawn_rows(figsize, swap_axes: bool) -> int:
    """Twice the pixel rows (columns with swapped axes) the saved figure has along the cell axis."""
    from lumora._figure import DPI

    width, height = figsize if figsize is not None else plt.rcParams["figure.figsize"]
    return 2 * int(np.ceil((width if swap_axes else height) * DPI))


def _colour_limit(X, fallback) -> float:
    """The colour limit the data gives (NaN ignored); ``fallback`` when it gives none above 0."""
    if isinstance(X, np.ndarray):
        values, q, scale = np.abs(X), 0.99, 2.0
    else:
        values, q, scale = np.abs(X.data), 0.995, 1.0
    finite = values[np.isfinite(values)] if values.size else values
    limit = scale * float(np.quantile(finite, q)) if finite.size else float("nan")
    # All-zero rows store nothing in a sparse matrix; any limit draws them alike.
    return limit if np.isfinite(limit) and limit > 0 else float(fallback)


def _rows(matrix, positions: np.ndarray, n_rows: int):
    """The rows at ``positions``; the matrix itself when that is every row in order.

    A matrix not in memory is read for these rows only.
    """
    if is_out_of_core(matrix):
        return take_rows(matrix, positions)
    if len(positions) == n_rows and np.array_equal(positions, np.arange(n_rows)):
        return matrix
    return matrix[positions]


# --- the plotting dataset ---------------------------------------------------------------------------


def _obs_var_str_index(df: pd.DataFrame) -> pd.DataFrame:
    """A copy of ``df`` whose index is converted to text."""
    out = df.copy()
    out.index = out.index.astype(str)
    return out


def _chromosome_layout(chr_pos, n_spots: int):
    """Per-spot chromosome names and the bracket of each chromosome, 5 spots inside both ends.

    ``chr_pos`` maps a chromosome to its first spot; a chromosome runs to the
    first spot of the next one (the last one to ``n_spots``).  A chromosome of
    fewer than 20 spots keeps a quarter of them inside each end (none under 4),
    so its bracket still runs forwards within its own spots; one of no spot
    gets no bracket and no name.
    """
    names = list(chr_pos.keys())
    df_chr_pos = pd.DataFrame({"chr_pos": [chr_pos[k] for k in names], "chr": names}, index=names)
    df_chr_pos = df_chr_pos.sort_values("chr_pos")
    starts = df_chr_pos["chr_pos"].to_numpy()
    ends = np.append(starts[1:], n_spots)
    # a negative span repeats a name no time, as a list repeated a negative number of times
    counts = np.maximum((ends - starts).astype(np.int64), 0)
    chrs = np.repeat(df_chr_pos["chr"].to_numpy(dtype=object), counts)
    vg_pos, vg_labels, cnt = [], [], 0
    for name, c in zip(df_chr_pos["chr"], counts, strict=False):
        c = int(c)
        if c > 0:
            inset = min(5, c // 4)
            vg_pos.append((cnt + inset, cnt + c - max(inset, 1)))
            vg_labels.append(name)
        cnt += c
    return chrs, vg_pos, vg_labels


def _plotting_dataset(X_cnv, obs: pd.DataFrame, chrs):
    """A light AnnData for the heatmap: the copy-number rows, the cells' annotations, a spot table.

    The spot table is indexed by the spot numbers as text (index name "spot_no")
    and holds each spot's chromosome in "chr" when a layout is known.
    """
    anndata = require("anndata")
    n_var = X_cnv.shape[1] if chrs is None else len(chrs)
    var = pd.DataFrame(index=pd.Index(np.arange(n_var).astype(str), name="spot_no"))
    if chrs is not None:
        var["chr"] = chrs
    return anndata.AnnData(X=X_cnv, var=var, obs=_obs_var_str_index(obs))


def _layout_of(adata_in, cnv_uns_key, n_spots: int):
    if not isinstance(cnv_uns_key, str):
        return None, None, None
    return _chromosome_layout(adata_in.uns[cnv_uns_key]["chr_pos"], n_spots)


def _heatmap(ad, groupby, vmax, *, figsize, swap_axes, vg_pos, vg_labels, var_group_rotation, cmap, show_ticks):
    """Scanpy's heatmap of every spot, labelled spot ticks shown when ``show_ticks`` is true.

    The spot ticks are replaced by a thinned set afterwards, so the heatmap is
    asked for none: a tick per spot costs seconds at thousands of spots.  The
    spot axis then gets back the tick marks and label size the heatmap gives
    labelled spots.
    """
    sc = require("sc")
    ax_dict = sc.pl.heatmap(
        ad,
        var_names=list(ad.var.index),
        groupby=groupby,
        show=False,
        figsize=figsize,
        swap_axes=swap_axes,
        var_group_positions=vg_pos,
        var_group_labels=vg_labels,
        var_group_rotation=var_group_rotation,
        cmap=cmap,
        vmax=vmax,
        vmin=-vmax,
        show_gene_labels=False,
        # Nearest-neighbour resampling of the values before the colour map gives
        # the same pixels as resampling the colours, without an RGBA copy of
        # every cell x spot (gigabytes at 50,000 cells).
        interpolation_stage="data",
    )
    if show_ticks:
        hm = ax_dict["heatmap_ax"]
        if not swap_axes:
            hm.tick_params(axis="x", bottom=True, labelbottom=True, labelsize="small")
        else:
            hm.tick_params(axis="y", left=True, labelleft=True, labelsize="small", length=1)
    return ax_dict


# --- regions and axes --------------------------------------------------------------------------------


def region_lists(spot_llst):
    """Region labels and spot runs: "first ~ last" for a list, the keys of a map."""
    if isinstance(spot_llst, list):
        return ["%i ~ %i" % (L[0], L[-1]) for L in spot_llst], spot_llst
    return list(spot_llst.keys()), list(spot_llst.values())


def _draw_regions(ax, nlst, slst, n_cells: int, *, swap_axes: bool, alpha, tick_fs) -> None:
    k = int(n_cells * 0.01)
    texts = []
    for name, L in zip(nlst, slst, strict=False):
        first, last = L[0], L[-1]
        style = {"fill": True, "edgecolor": "gold", "facecolor": "gold", "lw": 0.5, "alpha": alpha}
        if not swap_axes:
            ax.add_patch(Rectangle((first, -0.5), last - first, n_cells, **style))
            texts.append(ax.text(first, k - 0.4, name, fontsize=tick_fs, rotation=-90, va="top", ha="left"))
        else:
            ax.add_patch(Rectangle((0, first), n_cells, last - first, **style))
            texts.append(ax.text(k, first, name, fontsize=tick_fs, rotation=0, va="center", ha="left"))
    _labels_in_lanes(ax, texts, swap_axes=swap_axes)


_LANE_GAP_PX = 2.0


def _labels_in_lanes(ax, texts, *, swap_axes: bool) -> None:
    """Move region labels that would overlap into lanes, so that no two labels overlap.

    Each label stays at its region along the spot axis; a label that would run
    into one before it moves across, by whole lanes (down in the default layout,
    right with swapped axes), into the first lane where it meets none.
    """
    if len(texts) < 2:
        return
    from matplotlib.transforms import ScaledTranslation

    fig = ax.figure
    renderer = renderer_of(fig)
    boxes = [t.get_window_extent(renderer) for t in texts]
    if not swap_axes:
        along = [(b.x0, b.x1) for b in boxes]
        across = [b.height for b in boxes]
    else:
        # the spot axis runs down the page: order labels from the top
        along = [(-b.y1, -b.y0) for b in boxes]
        across = [b.width for b in boxes]
    lane_end, lane_size, lane_of = [], [], {}
    for i in sorted(range(len(texts)), key=lambda i: along[i]):
        start, end = along[i]
        lane = next((j for j, e in enumerate(lane_end) if e + _LANE_GAP_PX <= start), len(lane_end))
        if lane == len(lane_end):
            lane_end.append(end)
            lane_size.append(across[i])
        else:
            lane_end[lane] = end
            lane_size[lane] = max(lane_size[lane], across[i])
        lane_of[i] = lane
    offsets = np.concatenate(([0.0], np.cumsum(np.asarray(lane_size) + _LANE_GAP_PX)))
    for i, text in enumerate(texts):
        shift = offsets[lane_of[i]] / fig.dpi  # inches
        if shift:
            dx, dy = (0.0, -shift) if not swap_axes else (shift, 0.0)
            text.set_transform(text.get_transform() + ScaledTranslation(dx, dy, fig.dpi_scale_trans))


def _decorate(ax_dict, *, groupby, n_spots, swap_axes, xlabel, label_fs, tick_fs, spot_resample, xtick_rot, xtick_ha):
    """Group-axis label, spot-axis label and thinned spot ticks of either layout."""
    hm = ax_dict["heatmap_ax"]
    x_ticks = np.arange(0, n_spots, spot_resample)
    gax = ax_dict.get("groupby_ax")
    if not swap_axes:
        if gax is not None:
            gax.set_ylabel(groupby, fontsize=label_fs)
            gax.set_yticklabels(gax.get_yticklabels(), fontsize=tick_fs)
        if xlabel is not None:
            hm.set_xlabel(xlabel, fontsize=label_fs)
        hm.set_xticks(x_ticks)
        hm.set_xticklabels(x_ticks, rotation=xtick_rot, ha=xtick_ha, fontsize=tick_fs)
    else:
        if gax is not None:
            gax.set_xlabel(groupby, fontsize=label_fs)
            gax.set_xticklabels(gax.get_xticklabels(), fontsize=tick_fs)
        if xlabel is not None:
            hm.set_ylabel(xlabel, fontsize=label_fs)
        hm.set_yticks(x_ticks)
        hm.set_yticklabels(x_ticks, rotation=xtick_rot, ha="right", fontsize=tick_fs)


def _clear_chromosome_labels(ax_dict, vg_pos=None, vg_labels=None) -> None:
    """Thin the chromosome names that short chromosomes crowd together, then raise the title above the rest.

    The names of the longer chromosomes are kept first: a name is hidden only
    where it would touch one kept.
    """
    groups_ax = ax_dict.get("gene_groups_ax")
    if groups_ax is not None:
        renderer = renderer_of(groups_ax.figure)
        labels = sorted(
            groups_ax.texts, key=lambda t: t.get_position()[::-1] if t.get_rotation() == 270 else t.get_position()
        )
        width = {str(name): end - start for name, (start, end) in zip(vg_labels or (), vg_pos or (), strict=False)}
        spans = [width.get(t.get_text(), 0) for t in labels] if width else None
        hide_crowded_labels(labels, renderer, spans=spans)
    lift_axes_title_clear(ax_dict["heatmap_ax"])


# --- the heatmaps ------------------------------------------------------------------------------------


@cjk_fonts
def plot_cnv(
    adata_in: AnnData,
    groupby: str = "ploidy_dec",
    N_cells_min: float = 50,
    N_cells_max: float = 0,
    title: str = "log2(CNR)",
    title_fs: float = 14,
    title_y_pos: float = 1.1,
    show_cna_spots: bool = False,
    label_fs: float = 12,
    tick_fs: float = 12,
    figsize: tuple[float, float] = (12, 6),
    swap_axes: bool = False,
    var_group_rotation: float = 45,
    cmap: str = "RdBu_r",
    vmax: float = 1,
    spot_llst: list[Sequence[int]] | Mapping[str, Sequence[int]] | None = None,
    cnv_obsm_key: str = "X_cnv",
    cnv_uns_key: str = "cnv",
    spot_resample: int = 100,
    xlabel: str | None = "Genomic spot",
    xtick_rot: float = 0,
    xtick_ha: str = "center",
    show_ticks: bool = True,
    alpha: float = 0.3,
    Ns_min: float = 0.5,
    cna_std_scale: float = 0.7,
    show: bool = True,
    random_state: int | np.random.Generator = RANDOM_STATE,
) -> tuple[str, dict[str, Any] | None]:
    """Genome-wide copy-number heatmap of the cells grouped by ``groupby``.

    Groups below ``N_cells_min`` cells are dropped (named in one "WARNING: "
    line; ``ValueError`` when no group is left) and groups above a positive
    ``N_cells_max`` cut to it by a uniform draw (a cap strictly between 0 and 1
    is a quantile of the group sizes, and then so is a fractional minimum, as a
    share of the cap).  Large groups are drawn from every k-th of their cells,
    so that no more rows are drawn than twice the image's pixel rows.
    Chromosomes are marked as blocks along the spot axis (from
    ``.uns[cnv_uns_key]["chr_pos"]``); the colour limit is estimated from the
    drawn data, NaN ignored: 2 x the 0.99-quantile of ``|X|`` for a dense
    matrix, the 0.995-quantile of the stored ``|values|`` of a sparse one;
    ``vmax`` is used only when the data give no limit above 0.

    Gain regions are boxed when given in ``spot_llst`` (a list of spot runs,
    labelled "first ~ last", or a map label -> spot run), or, with
    ``show_cna_spots`` and at least 3 aneuploid and 3 diploid cells among the
    shown cells, when found by ``find_signif_CNV_gain_regions`` on those cells.

    ``random_state`` seeds the cap's draw and the detection's (an int, or a
    ``numpy.random.Generator``): the same call gives the same figure and
    regions; the process-wide generators are left alone.

    Parameters
    ----------
    adata_in : anndata.AnnData
        The dataset; it is not changed.
    groupby : str, default 'ploidy_dec'
        ``.obs`` column of the cell groups (the heatmap's rows).
    N_cells_min : float, default 50
        Least cells of a drawn group (a share of the cap when fractional with
        a fractional ``N_cells_max``).
    N_cells_max : float, default 0
        Most cells drawn per group (0 or less: no cap); strictly between 0 and
        1, that quantile of the group sizes.
    title : str, default 'log2(CNR)'
        Title above the heatmap.
    title_fs : float, default 14
        Font size of the title.
    title_y_pos : float, default 1.1
        Height of the title, in axes fractions of the heatmap.
    show_cna_spots : bool, default False
        Detect gain regions on the shown cells and box them, when
        ``spot_llst`` is None.
    label_fs, tick_fs : float, default 12
        Font sizes of the axis labels and of the tick and region labels.
    figsize : tuple of float, default (12, 6)
        Figure size in inches.
    swap_axes : bool, default False
        Spots along the vertical axis and cells along the horizontal one.
    var_group_rotation : float, default 45
        Rotation of the chromosome names, in degrees.
    cmap : str, default 'RdBu_r'
        Colour map, centred on 0.
    vmax : float, default 1
        Colour limit used when the data give none above 0.
    spot_llst : list or dict or None, default None
        Gain regions to box: a list of spot runs (labelled "first ~ last") or a
        map label -> spot run; None boxes none unless ``show_cna_spots`` finds some.
    cnv_obsm_key : str, default 'X_cnv'
        ``.obsm`` key of the copy-number matrix (cells x spots).
    cnv_uns_key : str, default 'cnv'
        ``.uns`` key whose ``"chr_pos"`` maps each chromosome to its first
        spot; a key that is not text draws no chromosome blocks.
    spot_resample : int, default 100
        Step between the labelled spot ticks.
    xlabel : str or None, default 'Genomic spot'
        Label of the spot axis; None keeps the heatmap's own.
    xtick_rot : float, default 0
        Rotation of the spot tick labels, in degrees.
    xtick_ha : str, default 'center'
        Horizontal alignment of the spot tick labels (right-aligned with
        ``swap_axes``).
    show_ticks : bool, default True
        Draw the spot axis' tick marks and labels.
    alpha : float, default 0.3
        Opacity of the region boxes.
    Ns_min : float, default 0.5
        The detection's ``n_samples_min``: supporting samples a gained spot
        needs (below 1, a share of the smallest condition's sample count).
    cna_std_scale : float, default 0.7
        The detection's ``std_scale``: least separation of a gain, in summed
        standard deviations.
    show : bool, default True
        Also show the figure in the notebook.
    random_state : int or numpy.random.Generator, default RANDOM_STATE
        Seed of the cap's draw and of the detection's.

    Returns
    -------
    (base64 PNG text, gain-region result or None)
        The second item is the detection's result when ``show_cna_spots`` is
        true (None when it did not run), else None.  ``(None, None)`` after an
        "ERROR: " line when ``groupby`` is no ``.obs`` column.

    Raises
    ------
    ValueError
        When no group holds ``N_cells_min`` cells, or when the detection meets
        NaN or infinity in the copy-number rows.
    KeyError
        When the dataset has no ``.obsm[cnv_obsm_key]`` or no
        ``.uns[cnv_uns_key]["chr_pos"]``, or, with ``show_cna_spots``, lacks an
        ``.obs`` column the detection reads (``ploidy_dec``, ``sample`` ...).
    ImportError
        When scanpy, which draws the heatmap, cannot be imported.
    """
    if groupby not in adata_in.obs.columns:
        print("ERROR: %s not in the obs.columns. " % groupby)
        return None, None

    labels = adata_in.obs[groupby]
    pcnt = _value_counts(labels)
    if 0 < N_cells_max < 1:
        N_cells_max = int(pcnt.quantile(N_cells_max))
        if 0 < N_cells_min < 1:
            N_cells_min = int(N_cells_max * N_cells_min)
        print("INFO: N_cells_max: %i, %i (%i, %i) " % (N_cells_max, N_cells_min, pcnt.iloc[0], pcnt.iloc[-1]))

    left_out = groups_left_out(pcnt, N_cells_min)
    if left_out is not None:
        print_warning(left_out)
    positions = _kept_positions(labels, pcnt, N_cells_min)
    if N_cells_max > 0:
        positions = _capped_positions(labels, positions, N_cells_max, generator(random_state))

    results = None
    if spot_llst is None and show_cna_spots:
        results, spot_llst = _detect_regions(
            adata_in,
            positions,
            groupby=groupby,
            N_cells_max=N_cells_max,
            cna_std_scale=cna_std_scale,
            Ns_min=Ns_min,
            show=show,
            random_state=random_state,
        )

    drawn = _drawn_positions(labels, positions, _max_drawn_rows(figsize, swap_axes))
    X_cnv = _rows(adata_in.obsm[cnv_obsm_key], drawn, adata_in.n_obs)
    n_spots = X_cnv.shape[1]
    chrs, vg_pos, vg_labels = _layout_of(adata_in, cnv_uns_key, n_spots)
    ad = _plotting_dataset(X_cnv, adata_in.obs.iloc[drawn], chrs)
    vmax = _colour_limit(ad.X, vmax)

    # A malformed region list fails here, before a figure exists.
    regions = region_lists(spot_llst) if spot_llst is not None else None
    ax_dict = _heatmap(
        ad,
        groupby,
        vmax,
        figsize=figsize,
        swap_axes=swap_axes,
        vg_pos=vg_pos,
        vg_labels=vg_labels,
        var_group_rotation=var_group_rotation,
        cmap=cmap,
        show_ticks=show_ticks,
    )
    ax_dict["heatmap_ax"].set_title(title, fontsize=title_fs, y=title_y_pos)
    _decorate(
        ax_dict,
        groupby=groupby,
        n_spots=n_spots,
        swap_axes=swap_axes,
        xlabel=xlabel,
        label_fs=label_fs,
        tick_fs=tick_fs,
        spot_resample=spot_resample,
        xtick_rot=xtick_rot,
        xtick_ha=xtick_ha,
    )
    if regions is not None:
        _draw_regions(ax_dict["heatmap_ax"], *regions, ad.n_obs, swap_axes=swap_axes, alpha=alpha, tick_fs=tick_fs)
    _clear_chromosome_labels(ax_dict, vg_pos, vg_labels)

    img_base64 = finish_figure(plt.gcf(), show)
    return img_base64, (results if show_cna_spots else None)


# Cells looked at a time by the checks over the shown cells: their temporaries stay small
# whatever the number of cells.
_CHUNK = 1 << 16


def _both_ploidies(ploidy, positions: np.ndarray) -> bool:
    """True when the cells at ``positions`` hold at least 3 aneuploid and 3 diploid cells."""
    aneuploid = diploid = 0
    for a in range(0, positions.shape[0], _CHUNK):
        # the column's values only: a series would take (and copy) the cell names along
        part = pd.Series(ploidy[positions[a : a + _CHUNK]], copy=False)
        aneuploid += int((part == "Aneuploid").sum())
        diploid += int((part == "Diploid").sum())
        if aneuploid > 2 and diploid > 2:
            return True
    return False


def _ascending(positions: np.ndarray) -> bool:
    for a in range(0, positions.shape[0], _CHUNK):
        part = positions[a : a + _CHUNK + 1]
        if not np.all(part[1:] > part[:-1]):
            return False
    return True


def _detect_regions(adata_in, positions, *, groupby, N_cells_max, cna_std_scale, Ns_min, show, random_state):
    """Gain-region detection on the shown cells, when they hold at least 3 aneuploid and 3 diploid cells.

    The detection keeps its own minimum of tumour cells per sample: the
    heatmap's floor is a drawing choice (the tool sets it to a quarter of the
    mean group size), and as a per-sample minimum it left samples untested.

    Returns the detection's result and its "spots" map, or (None, None).
    """
    if not _both_ploidies(adata_in.obs["ploidy_dec"].array, positions):
        return None, None
    from . import find_signif_CNV_gain_regions  # looked up at call time, as the library's other names

    # Every cell, in order: the dataset itself, whose copy of the cell annotations a view would make.
    every = len(positions) == adata_in.n_obs and _ascending(positions)
    adata = adata_in if every else adata_in[positions]
    results = find_signif_CNV_gain_regions(
        adata,
        groupby=groupby,
        N_cells_max=N_cells_max,
        std_scale=cna_std_scale,
        n_samples_min=Ns_min,
        N_spots_min=10,
        prn=show,
        random_state=random_state,
    )
    # A detection that finds no tumour or no reference cell has no result to box.
    if results is None:
        return None, None
    return results, results["spots"]


@cjk_fonts
def plot_cnv_250810(
    adata_in: AnnData,
    groupby: str = "ploidy_dec",
    N_cells_min: int = 20,
    title: str = "log2(CNR)",
    title_fs: float = 14,
    title_y_pos: float = 1.1,
    label_fs: float = 12,
    tick_fs: float = 12,
    figsize: tuple[float, float] = (12, 6),
    swap_axes: bool = False,
    var_group_rotation: float = 45,
    cmap: str = "RdBu_r",
    vmax: float = 1,
    spot_llst: list[Sequence[int]] | Mapping[str, Sequence[int]] | None = None,
    cnv_obsm_key: str = "X_cnv",
    cnv_uns_key: str = "cnv",
    spot_resample: int = 100,
    xlabel: str | None = "Genomic spot",
    xtick_rot: float = 0,
    xtick_ha: str = "center",
    show_ticks: bool = True,
    alpha: float = 0.3,
) -> dict[str, Axes]:
    """The dated variant of :func:`plot_cnv`: no cap, no detection, the figure left open.

    Keeps the groups of at least ``N_cells_min`` cells and draws them with the
    colour limit 2 x the mean over spots of each spot's 0.99-quantile of
    ``|X|`` (``vmax`` is accepted and replaced).  Regions in ``spot_llst`` are
    boxed; in the default layout their boxes have transparency 0.3 whatever
    ``alpha`` says.

    Parameters
    ----------
    adata_in : anndata.AnnData
        The dataset; it is not changed.
    groupby : str, default 'ploidy_dec'
        ``.obs`` column of the cell groups (the heatmap's rows).
    N_cells_min : int, default 20
        Least cells of a drawn group.
    title : str, default 'log2(CNR)'
        Title above the heatmap.
    title_fs : float, default 14
        Font size of the title.
    title_y_pos : float, default 1.1
        Height of the title, in axes fractions of the heatmap.
    label_fs, tick_fs : float, default 12
        Font sizes of the axis labels and of the tick and region labels.
    figsize : tuple of float, default (12, 6)
        Figure size in inches.
    swap_axes : bool, default False
        Spots along the vertical axis and cells along the horizontal one.
    var_group_rotation : float, default 45
        Rotation of the chromosome names, in degrees.
    cmap : str, default 'RdBu_r'
        Colour map, centred on 0.
    vmax : float, default 1
        Accepted and not used: the colour limit comes from the data.
    spot_llst : list or dict or None, default None
        Gain regions to box: a list of spot runs (labelled "first ~ last") or a
        map label -> spot run; None boxes none.
    cnv_obsm_key : str, default 'X_cnv'
        ``.obsm`` key of the copy-number matrix (cells x spots).
    cnv_uns_key : str, default 'cnv'
        ``.uns`` key whose ``"chr_pos"`` maps each chromosome to its first
        spot; a key that is not text draws no chromosome blocks.
    spot_resample : int, default 100
        Step between the labelled spot ticks.
    xlabel : str or None, default 'Genomic spot'
        Label of the spot axis; None keeps the heatmap's own.
    xtick_rot : float, default 0
        Rotation of the spot tick labels, in degrees.
    xtick_ha : str, default 'center'
        Horizontal alignment of the spot tick labels (right-aligned with
        ``swap_axes``).
    show_ticks : bool, default True
        Draw the spot axis' tick marks and labels.
    alpha : float, default 0.3
        Opacity of the region boxes with ``swap_axes`` (0.3 otherwise).

    Returns
    -------
    dict
        The heatmap's map of axes ("heatmap_ax", and "groupby_ax" when drawn);
        the figure stays open for the caller to draw on.

    Raises
    ------
    KeyError
        When ``groupby`` is not an ``.obs`` column, or the dataset has no
        ``.obsm[cnv_obsm_key]`` or no ``.uns[cnv_uns_key]["chr_pos"]``.
    ImportError
        When scanpy, which draws the heatmap, cannot be imported.
    """
    labels = adata_in.obs[groupby]
    positions = _kept_positions(labels, labels.value_counts(), N_cells_min)
    X_cnv = _rows(adata_in.obsm[cnv_obsm_key], positions, adata_in.n_obs)
    n_spots = X_cnv.shape[1]
    chrs, vg_pos, vg_labels = _layout_of(adata_in, cnv_uns_key, n_spots)
    ad = _plotting_dataset(X_cnv, adata_in.obs.iloc[positions], chrs)

    # Per-spot quantiles over the cells, the zeros of a sparse matrix included,
    # without making the matrix dense.
    vmax = 2 * float(np.mean(column_quantiles(ad.X, 0.99, absolute=True)))

    # A malformed region list fails here, before a figure exists.
    regions = region_lists(spot_llst) if spot_llst is not None else None
    ax_dict = _heatmap(
        ad,
        groupby,
        vmax,
        figsize=figsize,
        swap_axes=swap_axes,
        vg_pos=vg_pos,
        vg_labels=vg_labels,
        var_group_rotation=var_group_rotation,
        cmap=cmap,
        show_ticks=show_ticks,
    )
    ax_dict["heatmap_ax"].set_title(title, fontsize=title_fs, y=title_y_pos)
    _decorate(
        ax_dict,
        groupby=groupby,
        n_spots=n_spots,
        swap_axes=swap_axes,
        xlabel=xlabel,
        label_fs=label_fs,
        tick_fs=tick_fs,
        spot_resample=spot_resample,
        xtick_rot=xtick_rot,
        xtick_ha=xtick_ha,
    )
    if regions is not None:
        _draw_regions(
            ax_dict["heatmap_ax"],
            *regions,
            ad.n_obs,
            swap_axes=swap_axes,
            alpha=alpha if swap_axes else 0.3,
            tick_fs=tick_fs,
        )
    _clear_chromosome_labels(ax_dict, vg_pos, vg_labels)
    return ax_dict
