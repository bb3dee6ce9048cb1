"""Tested violin tool: gene expression across groups with significance testing."""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from lumora._chunks import _columns_and_total, is_out_of_core, map_rows
from lumora._kernels import _narrow_int, category_codes, first_positions, take_codes
from lumora._names import _as_list
from lumora._text import category_texts
from lumora._typecheck import check_exact
from lumora.deg import get_deg_summary, get_gene_expression_mean, simple_DEG
from lumora.figkit import plot_violin
from lumora.figkit._raster import rasterise_above
from lumora.figkit.violin import ViolinBins, plot_violin_binned

from .door import annotations_in_memory, dataset_problem
from .records import GeneSelectConfig, ViolinPlotStyle, ViolinSignifTestConfig
from .select_cells import (
    _first_columns,
    _is_targets_map,
    _light_subset,
    _log_normalised_genes,
    _subset_map,
    _targets_filter,
)
from .select_features import _coerce_test_cfg, _select_features_from_dfres

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["plot_violin_for_gene_expression_with_signif_difference"]

_DATA = "gene expression violin"
# The fold-change bar of the test; the record's log2_FC_cutoff is not read.
_LOG2FC_CUTOFF = 0.5


def _failure(message: str, warnings: list, *, subset=None, df_test=None, warning: str | None = None) -> dict[str, Any]:
    warnings.append(message if warning is None else warning)
    return {
        "error": True,
        "error_message": message,
        "subset": subset,
        "genes_plotted": [],
        "df_test": df_test,
        "warnings": warnings,
    }


def _untested_genes(present: list, table, summary, test_cfg) -> list:
    """Warnings naming each requested gene that the test leaves out, with the reason."""
    present = list(dict.fromkeys(present))
    rare = [g for g in present if g not in table.columns]
    tested = summary.index if summary is not None else ()
    alike = [g for g in present if g in table.columns and g not in tested]
    out = []
    if rare:
        out.append(
            f"Gene(s) {rare} not drawn: in every condition the samples' mean fraction of expressing "
            f"cells is below min_nz_pct={test_cfg.min_nz_pct:g}"
        )
    if alike:
        out.append(
            f"Gene(s) {alike} not drawn: no significant difference between the groups "
            f"(adjusted p-value <= {test_cfg.pval_cutoff:g}, |log2 fold change| >= {_LOG2FC_CUTOFF:g})"
        )
    return out


def _labels_as_text(column: pd.Series) -> np.ndarray:
    """``column.astype(str).to_numpy()``, sharing a category's text among its cells.

    The cells of a categorical column share their category's text rather than each holding a string of
    its own.
    """
    if not isinstance(column.dtype, pd.CategoricalDtype):
        return column.astype(str).to_numpy()
    return category_texts(column)[category_codes(column)]


# Bins of the binned violins over [0, log1p(10,000)]: a log-normalised count never passes that top (a cell
# with all its counts in one gene), so one pass fills fixed bins, each 0.009 wide.
_N_BINS = 1024
_TARGET_SUM = 1e4


def _groups_in_order(column: pd.Series):
    """Per-cell group codes (-1: no value) and the groups' texts, in order of first appearance (seaborn's order)."""
    if isinstance(column.dtype, pd.CategoricalDtype):
        codes = category_codes(column)
        texts = np.asarray(category_texts(column), dtype=object)
    else:
        codes, uniques = pd.factorize(column.astype(object).where(column.notna(), None).to_numpy())
        texts = np.asarray([str(u) for u in uniques], dtype=object)
    first = first_positions(codes, len(texts))
    present = np.flatnonzero(first < len(codes))
    order = present[np.argsort(first[present])]
    # texts of different categories may coincide: merged, as the text column the violins group by merges them
    names = list(dict.fromkeys(texts[order].tolist()))
    # The narrowest codes (a byte a cell for fewer than 128 groups); a missing value's -1 picks the last entry.
    remap = np.full(len(texts) + 1, -1, dtype=_narrow_int(len(names)))
    remap[order] = [names.index(t) for t in texts[order]]
    return take_codes(remap, codes), names


def _binned_log_expression(cells, genes: list, column: pd.Series) -> ViolinBins:
    """Per gene and group, histograms of log1p(counts scaled to 10,000 per cell), read chunk by chunk.

    The values are those :func:`_log_normalised_genes` gives, binned as each
    chunk is read, so memory is the histograms' and a chunk's.
    """
    codes, groups = _groups_in_order(column)
    positions = _first_columns(cells.var_names, genes)
    X = cells.X
    dtype = X.dtype if np.issubdtype(X.dtype, np.floating) else np.dtype(np.float32)
    top = np.log1p(_TARGET_SUM)
    counts = np.zeros((len(genes), len(groups), _N_BINS), dtype=np.int64)
    non_finite = np.zeros(len(genes), dtype=np.int64)
    for rows, (columns, totals) in map_rows(X, None, _columns_and_total, positions, in_memory_rows=200_000):
        c = codes[rows].astype(np.int64)
        keep = c >= 0
        totals = np.asarray(totals, dtype=dtype).ravel() / dtype.type(_TARGET_SUM)
        totals[totals == 0] = 1
        columns = columns.toarray() if hasattr(columns, "toarray") else np.asarray(columns)
        with np.errstate(invalid="ignore", divide="ignore"):  # NaN or inf counts: left out below
            values = np.log1p(columns.astype(dtype, copy=False) / totals[:, None])[keep]
        # NaN and inf are left out, as seaborn leaves them out of its violins, and counted for the warning
        finite = np.isfinite(values)
        non_finite += (~finite).sum(axis=0)
        with np.errstate(invalid="ignore"):
            where = np.clip((values.astype(np.float64) * (_N_BINS / top)).astype(np.int64), 0, _N_BINS - 1)
        base = c[keep] * _N_BINS
        for k in range(len(genes)):
            ok = finite[:, k]
            counts[k] += np.bincount(base[ok] + where[ok, k], minlength=len(groups) * _N_BINS).reshape(
                len(groups), _N_BINS
            )
    return ViolinBins(counts, np.linspace(0.0, top, _N_BINS + 1), list(genes), groups, non_finite)


def _non_finite_warning(bins: ViolinBins) -> str | None:
    """The warning naming how many values of which genes the binned violins leave out as NaN or infinite."""
    left_out = {g: int(n) for g, n in zip(bins.genes, bins.non_finite, strict=True) if n}
    if not left_out:
        return None
    return f"{sum(left_out.values())} non-finite expression value(s) left out of the violins: {left_out}"


@annotations_in_memory
def plot_violin_for_gene_expression_with_signif_difference(
    adata_t: AnnData,
    *,
    target_genes: Sequence[str] = (),
    targets: dict[str, Any] | None = None,
    obs_group_col: str = "condition",
    group_col_out: str = "Group",
    test_cfg: ViolinSignifTestConfig | None = None,
    select_cfg: GeneSelectConfig | None = None,
    style: ViolinPlotStyle | None = None,
    show: bool = True,
) -> dict[str, Any]:
    """Violin plots of gene expression across groups, for chosen or significantly different genes.

    Genes are tested between the samples' conditions on per-sample expressing
    fractions (Welch t-test, BH-adjusted p-value at most ``pval_cutoff``,
    absolute log2 fold change at least 0.5); the chosen significant genes are
    drawn as violins of every cell's log-normalised expression, the cells
    grouped by ``obs_group_col``.

    Parameters
    ----------
    adata_t
        The processed dataset (counts in ``.X``); it is not changed.
    target_genes
        Genes to test; unless ``select_cfg`` names genes or keywords they become
        its keywords (a given record's ``target_keywords`` is set to them).
    targets
        None, or ``{"obs_col": column, "value": value}`` to keep only those cells.
    obs_group_col
        Per-cell annotation that groups the cells of each violin; cells without
        a value are not drawn.
    group_col_out
        Name of that grouping in the plotting table; it may not be the name of a
        gene drawn.
    test_cfg
        A ``ViolinSignifTestConfig``, a map or an object with ``ref_group`` and
        ``pval_cutoff``.
    select_cfg
        Which significant genes are drawn (see ``GeneSelectConfig``).
    style
        Figure style, forwarded to :func:`lumora.figkit.plot_violin`.
    show
        Also display the figure in the notebook.

    Returns
    -------
    dict
        ``data``, ``table_summaries`` (comparison -> significant genes),
        ``sample_means`` (per-sample expressing fractions of the significant
        genes), ``subset``, ``genes_plotted``, ``df_test`` (genes x comparisons
        adjusted p-values), ``warnings``, ``img_base64`` and ``images``; on an
        expected failure ``error``, ``error_message``, ``subset``,
        ``genes_plotted``, ``df_test`` and ``warnings``.
    """
    check_exact("obs_group_col", obs_group_col, str)
    check_exact("group_col_out", group_col_out, str)
    if not test_cfg:
        test_cfg = ViolinSignifTestConfig()
    if not style:
        style = ViolinPlotStyle()
    target_genes = _as_list(target_genes)
    if select_cfg is None:
        select_cfg = GeneSelectConfig(
            max_n_genes_to_plot=8, genes_to_plot=[], target_keywords=list(target_genes), keyword_match="exact"
        )
    elif not _as_list(select_cfg.genes_to_plot) and not _as_list(select_cfg.target_keywords) and target_genes:
        select_cfg.target_keywords = list(target_genes)

    warnings: list = []
    problem = dataset_problem(adata_t, genes=True, grouped_by=obs_group_col, requested_genes=target_genes)
    if problem is not None:
        return _failure(problem, warnings)
    obs_filter = None
    if targets is not None:
        if not _is_targets_map(targets):
            return _failure(f"targets must be dict with keys {{'obs_col','value'}}. Got: {targets}", warnings)
        obs_filter = _targets_filter(targets)

    cells = _light_subset(
        adata_t,
        obs_filter,
        plain_values=True,
        matrix=True,
        obs_columns=["sample", "condition", obs_group_col],
        as_dataset=False,
    )
    if cells is None:
        return _failure(f"Invalid targets: {targets}", warnings)
    obs = cells.obs
    if "sample" not in obs.columns:
        return _failure("adata.obs['sample'] not found", warnings, warning="adata.obs['sample'] not found.")
    if obs_group_col not in obs.columns:
        return _failure(f"adata.obs['{obs_group_col}'] not found", warnings)

    known = set(cells.var_names)
    present = [g for g in target_genes if g in known]
    missing = [g for g in target_genes if g not in known]
    if missing:
        warnings.append(f"Gene(s) {missing} not present in the data")

    test_cfg = _coerce_test_cfg(test_cfg)
    # Expressing fractions need no normalisation: scaling and log1p keep a count's sign.
    table = get_gene_expression_mean(
        cells, genes=present, group_col="sample", nz_pct=True, min_nz_pct=test_cfg.min_nz_pct
    )
    significant, _ = simple_DEG(
        table.drop(columns="Group").T,
        table["Group"],
        ref_condition=test_cfg.ref_group,
        pval_cutoff=test_cfg.pval_cutoff,
        logFC_cutoff=_LOG2FC_CUTOFF,
        test_method="ttest",
        corr_method="fdr_bh",
        verbose=False,
    )
    summary = get_deg_summary(significant, col="pval_adj")
    subset = _subset_map(obs_filter)
    warnings.extend(_untested_genes(present, table, summary, test_cfg))
    if summary is None or len(summary) == 0:
        return _failure(
            "simple_DEG returned empty result",
            warnings,
            subset=subset,
            df_test=summary,
            warning="simple_DEG returned empty result.",
        )

    chosen = list(_select_features_from_dfres(summary, select_cfg=select_cfg))
    var_text = set(cells.var_names.astype(str))
    # A gene named twice is drawn once: a repeated column breaks the violin panels.
    chosen = list(dict.fromkeys(g for g in chosen if str(g) in var_text))
    unselected = [g for g in dict.fromkeys(present) if g in summary.index and g not in chosen]
    if unselected:
        warnings.append(f"Gene(s) {unselected} not drawn: not chosen by select_cfg")
    if not chosen:
        return _failure(
            "No genes selected for plotting after intersection with adata.var_names",
            warnings,
            subset=subset,
            df_test=summary,
        )

    if group_col_out in chosen:
        # The group column would overwrite that gene's values in the drawing table.
        return _failure(
            f"group_col_out '{group_col_out}' is the name of a gene to draw; choose another name",
            warnings,
            subset=subset,
            df_test=summary,
        )

    style_args = {
        "group_col": group_col_out,
        "scale": style.scale,
        "group_order": style.group_order,
        "inner": style.inner,
        "width": style.width,
        "linewidth": style.linewidth,
        "bw": style.bw,
        "figsize": style.figsize,
        "dpi": style.dpi,
        "title": style.title,
        "title_fs": style.title_fontsize,
        "title_y_pos": style.title_y_pos,
        "label_fs": style.label_fontsize,
        "tick_fs": style.tick_fontsize,
        "xtick_rot": style.xtick_rotation,
        "xtick_ha": style.xtick_ha,
        "ncols": style.ncols,
        "wspace": style.wspace,
        "hspace": style.hspace,
        "cmap": style.cmap,
        "show": bool(show),
    }
    if is_out_of_core(adata_t.X) and cells.n_obs > rasterise_above(style.figsize):
        # More cells than a panel has pixels, on disk: violins from histograms gathered chunk by chunk. A dataset
        # in memory is drawn by seaborn whatever its size.
        bins = _binned_log_expression(cells, chosen, obs[obs_group_col])
        img_base64 = plot_violin_binned(bins, genes_lst=chosen, **style_args)
        left_out = _non_finite_warning(bins)
        if left_out is not None:
            warnings.append(left_out)
        return _violin_result(significant, table, summary, subset, chosen, warnings, img_base64)
    df_plot = _log_normalised_genes(cells, chosen)
    # Unlabelled cells belong to no group: left out, as the population tables leave them out.
    labelled = obs[obs_group_col].notna().to_numpy()
    if not labelled.all():
        df_plot = df_plot.loc[labelled]
    df_plot[group_col_out] = _labels_as_text(obs[obs_group_col])[labelled]
    img_base64 = plot_violin(
        df_plot,
        genes_lst=chosen,
        group_col=group_col_out,
        scale=style.scale,
        group_order=style.group_order,
        inner=style.inner,
        width=style.width,
        linewidth=style.linewidth,
        bw=style.bw,
        figsize=style.figsize,
        dpi=style.dpi,
        text_fs=style.tick_fontsize,
        title=style.title,
        title_fs=style.title_fontsize,
        title_y_pos=style.title_y_pos,
        label_fs=style.label_fontsize,
        tick_fs=style.tick_fontsize,
        xtick_rot=style.xtick_rotation,
        xtick_ha=style.xtick_ha,
        ncols=style.ncols,
        wspace=style.wspace,
        hspace=style.hspace,
        cmap=style.cmap,
        show=bool(show),
    )
    return _violin_result(significant, table, summary, subset, chosen, warnings, img_base64)


def _violin_result(significant, table, summary, subset, chosen, warnings, img_base64) -> dict[str, Any]:
    return {
        "data": _DATA,
        "table_summaries": significant,
        "sample_means": table[["Group"] + list(summary.index)],
        "subset": subset,
        "genes_plotted": chosen,
        "df_test": summary,
        "warnings": warnings,
        "img_base64": img_base64,
        "images": img_base64,
    }
