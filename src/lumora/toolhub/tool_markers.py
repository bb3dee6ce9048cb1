"""Marker tool: condition-specific markers of a cell type and their expression dots.

The plot reads ``.obs``, a few small ``.uns`` entries and the expression of
the candidate marker genes only, so the tool hands it a working dataset of
just those genes instead of a copy of the whole matrix.
"""

from __future__ import annotations

import copy
from typing import TYPE_CHECKING, Any

import anndata as ad
import numpy as np
import pandas as pd

from lumora._chunks import is_out_of_core, take_columns, take_rows
from lumora._names import named_entry, repeated_genes_problem
from lumora._order import ordered_entry
from lumora._text import anndata_name_checks
from lumora._typecheck import check_exact
from lumora.figkit.marker_dot import marker_exp_cells, marker_exp_left_out, marker_exp_shortfall, plot_marker_exp
from lumora.figkit.markers import find_condition_specific_markers

from .door import annotations_in_memory, dataset_problem
from .records import MarkerFindConfig, MarkerPlotConfig, ObsFilter
from .select_subsets import _equal_cells_mask, _subset_adata_mkr_exp

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["plot_markers_and_expression_dot"]

_DATA = "markers"
_BAD_TARGETS = "targets must be a dict with keys {'obs_col','value'}"
_NO_TARGET_CELL = "target_cell is None. Marker finding was skipped."
_DEFAULT_DEG_KEY = "DEG"
# What the plot reads of .uns: the grouping of each cell type, the annotation
# level and the marker database it falls back on without markers.
_PLOT_UNS_KEYS = ("DEG_grouping_vars", "analysis_parameters", "Celltype_marker_DB")


def _obs_filter(targets) -> ObsFilter | None:
    if targets is None:
        return None
    if not isinstance(targets, dict) or "obs_col" not in targets or "value" not in targets:
        raise ValueError(_BAD_TARGETS)
    return ObsFilter(obs_col=str(targets["obs_col"]), value=targets["value"])


def _failure(message: str) -> dict[str, Any]:
    return {"data": _DATA, "error": True, "error_message": message}


def _none_found(target_cell, deg_key, find_cfg) -> str:
    """The failure text of a search that kept no gene, with the thresholds it applied."""
    rules = ["%s >= %g" % (find_cfg.score_col, find_cfg.score_cutoff), "p-value <= %g" % find_cfg.pval_cutoff]
    if find_cfg.score_col == "nz_pct_score" and find_cfg.fc_cutoff > 1:
        rules.append("expressing fraction above %g times the reference's" % find_cfg.fc_cutoff)
    if find_cfg.surfaceome_only:
        rules.append("cell-surface genes only (surfaceome_only)")
    return (
        "No marker gene of '"
        + str(target_cell)
        + "' passed the search in adata.uns['"
        + str(deg_key)
        + "'] ("
        + ", ".join(rules)
        + "); relax find_cfg to find some."
    )


def _conditions(adata_t, target_cell) -> list:
    """The groups the cell type's comparison keys name: the labels of its stored condition column.

    The keys are condition + "_vs_" + reference, and a condition may hold "_vs_" itself, so the
    key is read against the known labels rather than cut at its first "_vs_".
    """
    grouping = named_entry(adata_t.uns, "DEG_grouping_vars", {}).get(target_cell)
    column = grouping.get("condition col") if isinstance(grouping, dict) else None
    obs = adata_t.obs
    column = column if column in obs.columns else "condition"
    if column not in obs.columns:
        return []
    values = obs[column]
    if isinstance(values.dtype, pd.CategoricalDtype):
        labels = values.cat.categories  # no pass over the cells, and no table of their names
    else:
        values = values.to_numpy()
        labels = pd.unique(values[pd.notna(values)])
    return [str(v) for v in labels]


def _switched_off(target_cell) -> str:
    return "Specified target_cell, " + str(target_cell) + ", switched to None and Marker finding skipped"


def _candidate_genes(adata_t, mkr_dict) -> list:
    """The genes the plot may draw: those of the markers found, else of the stored marker database."""
    if mkr_dict is None:
        try:
            mkr_dict = ordered_entry(adata_t, "Celltype_marker_DB")["subset_markers_dict"]
        except (KeyError, TypeError):
            return []
    return list(dict.fromkeys(g for genes in mkr_dict.values() for g in genes))


def _cells_to_read(adata_t, mkr_dict, target_cell, obs_filter):
    """Positions of the only cells the plot can draw when the matrix is not in memory; None reads every cell.

    The cells ``targets`` selects, or else those the plot settles on for
    ``target_cell`` (one cell type of an atlas), told from ``.obs`` alone: the
    plot then draws the same figure from a fraction of the file.  A selection
    of no known value reads no cell, and fails as it does in memory.
    """
    if not is_out_of_core(adata_t.X):
        return None
    if obs_filter is not None:
        mask = _equal_cells_mask(adata_t.obs, obs_filter.obs_col, obs_filter.value, plain_values=False)
        return np.empty(0, dtype=np.int64) if mask is None else np.flatnonzero(mask)
    return marker_exp_cells(adata_t, markers=mkr_dict, celltype_selection=target_cell)


def _marker_dataset(adata_t, genes: list, *, own_obs: bool = False, rows=None):
    """The cells at ``rows`` (default all) with their ``.obs``, the columns of ``genes`` and the plot's ``.uns``.

    The gene columns are in the dataset's gene order.

    All cells share ``.obs`` with ``adata_t`` unless ``own_obs``: then its
    columns are copied (the plot writes to them) and the cell names still
    shared.  Selected cells have their own.  The matrix, ``.var`` and
    ``.uns`` are its own.
    """
    # A mask, not an indexer: gene names need not be unique (AnnData only warns).
    pos = np.flatnonzero(adata_t.var_names.isin(genes))
    uns = {k: copy.deepcopy(adata_t.uns[k]) for k in _PLOT_UNS_KEYS if k in adata_t.uns}
    if rows is None:
        obs = adata_t.obs.copy(deep=own_obs)
        # The same index object: a copy would not have the hash table of the cell names that pandas builds (some
        # 30 bytes a cell) and keeps on an index once it looks a label up.  An index never changes in place.
        obs.index = adata_t.obs_names
        X = take_columns(adata_t.X, pos)
    else:
        obs = adata_t.obs.iloc[rows].copy()
        X = take_rows(adata_t.X, rows, columns=pos)
    with anndata_name_checks(obs.index):
        work = ad.AnnData(X=X, obs=obs, var=adata_t.var.iloc[pos].copy(), uns=uns)
        raw = adata_t.raw
        if raw is not None:
            raw_pos = np.flatnonzero(raw.var_names.isin(genes))
            if rows is not None and is_out_of_core(raw.X) and getattr(raw.X, "format", None) != "csc":
                raw_X = take_rows(raw.X, rows, columns=raw_pos)
            else:
                # the columns first: a matrix stored by columns reads just those
                raw_X = raw.X[:, raw_pos] if rows is None else raw.X[:, raw_pos][rows]
            work.raw = ad.AnnData(X=raw_X, obs=pd.DataFrame(index=work.obs_names), var=raw.var.iloc[raw_pos].copy())
    return work


@annotations_in_memory
def plot_markers_and_expression_dot(
    adata_t: AnnData,
    *,
    target_cell: str | None = None,
    deg_key: str | None = None,
    targets: dict[str, Any] | None = None,
    title: str | None = None,
    find_cfg: MarkerFindConfig | None = None,
    plot_cfg: MarkerPlotConfig | None = None,
    show: bool = True,
) -> dict[str, Any]:
    """Dot plot of marker expression patterns for a given cell type.

    Parameters
    ----------
    adata_t
        The processed dataset; read only.
    target_cell
        Cell type whose stored DEG tables ``.uns[deg_key][target_cell]`` are
        searched for condition-specific markers; its cells are drawn grouped by
        condition and sample.
    deg_key
        The ``.uns`` key of the stored DEG tables ("DEG" or "DEG_vs_ref"); None
        takes "DEG" when the dataset holds it.
    targets
        {"obs_col": column, "value": value}: draw only the cells with that value.
    title
        Plot title; by default "<target_cell> marker expression pattern".
    find_cfg, plot_cfg
        Marker-search and drawing options.
    show
        Print progress and display the figure.

    Returns
    -------
    dict or str
        The ten-key result ("data", "target_cell", "markers",
        "table_summaries", "markers_used_for_plot", "subset", "title",
        "warnings", "img_base64", "images"); a failure map when the plot
        gave no image; a failure text when ``targets`` selects no cells.

    Raises
    ------
    TypeError
        ``deg_key`` is neither text nor None.
    ValueError
        ``targets`` is not a map holding "obs_col" and "value".
    """
    check_exact("deg_key", deg_key, str, allow_none=True)
    find_cfg = find_cfg if find_cfg else MarkerFindConfig()
    plot_cfg = plot_cfg if plot_cfg else MarkerPlotConfig()
    warnings: list = []
    obs_filter = _obs_filter(targets)
    problem = dataset_problem(adata_t, genes=True)
    if problem is not None:
        return _failure(problem)

    mkr_dict = df_deg_dct_updated = None
    uns = adata_t.uns
    if deg_key is None and _DEFAULT_DEG_KEY in uns:
        # The planner offers "DEG" as the default; a call that leaves the key out means it.
        deg_key = _DEFAULT_DEG_KEY
    if target_cell is None:
        warnings.append(_NO_TARGET_CELL)
    elif deg_key not in uns:
        warnings.append("adata.uns['" + str(deg_key) + "'] not found")
        warnings.append(_switched_off(target_cell))
        target_cell = None
    elif target_cell not in ordered_entry(adata_t, deg_key):
        available = list(ordered_entry(adata_t, deg_key).keys())[:5]
        warnings.append(
            "adata.uns['"
            + str(deg_key)
            + "']['"
            + str(target_cell)
            + "'] not found. Available: "
            + str(available)
            + "..."
        )
        warnings.append(_switched_off(target_cell))
        target_cell = None
    else:
        print("Finding markers .. ", end="")
        mkr_dict, df_deg_dct_updated = find_condition_specific_markers(
            # the comparisons in the dataset's one order, whatever file it was read from
            ordered_entry(adata_t, deg_key)[target_cell],
            score_col=find_cfg.score_col,
            n_markers_max=find_cfg.n_markers_max,
            score_cutoff=find_cfg.score_cutoff,
            pval_cutoff=find_cfg.pval_cutoff,
            nz_pct_fc_cutoff=find_cfg.fc_cutoff,
            surfaceome_only=find_cfg.surfaceome_only,
            verbose=False,
            groups=_conditions(adata_t, target_cell),
        )
        # A quiet run ends the line too, so the next message starts on its own.
        print("done. " if show else "")
        if not any(len(genes) for genes in mkr_dict.values()):
            return _failure(_none_found(target_cell, deg_key, find_cfg))
        if title is None:
            title = str(target_cell) + " marker expression pattern"

    candidates = _candidate_genes(adata_t, mkr_dict)
    repeated = repeated_genes_problem(adata_t.var_names, candidates)
    if repeated is not None:
        # The plot could only read one of the columns of such a name, possibly another gene's.
        warnings.append(repeated + " They are left out of the markers until then.")
        unique = set(adata_t.var_names[~adata_t.var_names.duplicated(keep=False)])
        candidates = [g for g in candidates if g in unique]
        if mkr_dict is not None:
            mkr_dict = {group: [g for g in genes if g in unique] for group, genes in mkr_dict.items()}
    rows = _cells_to_read(adata_t, mkr_dict, target_cell, obs_filter)
    if obs_filter is None:
        # All cells: the working dataset is already the plot's own copy.
        adata_s = _marker_dataset(adata_t, candidates, own_obs=True, rows=rows)
    else:
        adata_s = _subset_adata_mkr_exp(_marker_dataset(adata_t, candidates, rows=rows), obs_filter)
    if adata_s is None:
        return "❌ ERROR: targets " + str(targets) + " seems not properly defined."

    markers_used, image = plot_marker_exp(
        adata_s,
        markers=mkr_dict,
        celltype_selection=target_cell,
        N_cells_per_group_min=plot_cfg.N_cells_per_group_min,
        N_markers_per_group_max=plot_cfg.N_markers_per_group_max,
        N_markers_total=plot_cfg.N_markers_total,
        title=title,
        title_y_pos=plot_cfg.title_y_pos,
        title_fs=plot_cfg.title_fs,
        text_fs=plot_cfg.text_fs,
        var_group_height=plot_cfg.var_group_height,
        var_group_rotation=plot_cfg.var_group_rotation,
        standard_scale=plot_cfg.standard_scale,
        nz_frac_max=plot_cfg.nz_frac_max,
        nz_frac_cutoff=plot_cfg.nz_frac_cutoff,
        rem_mkrs_common_in_N_groups_or_more=plot_cfg.rem_mkrs_common_in_N_groups_or_more,
        legend=plot_cfg.legend,
        figsize=plot_cfg.figsize,
        swap_ax=plot_cfg.swap_ax,
        add_rect=plot_cfg.add_rect,
        cmap=plot_cfg.cmap,
        linewidth=plot_cfg.linewidth,
        linecolor=plot_cfg.linecolor,
        show=bool(show),
    )
    if image is None:
        cause = marker_exp_shortfall(
            adata_s,
            markers=mkr_dict,
            celltype_selection=target_cell,
            N_cells_per_group_min=plot_cfg.N_cells_per_group_min,
            rem_mkrs_common_in_N_groups_or_more=plot_cfg.rem_mkrs_common_in_N_groups_or_more,
        )
        return _failure("No marker dot plot could be drawn: " + cause + ".")
    warnings.extend(
        marker_exp_left_out(
            adata_s,
            markers=mkr_dict,
            celltype_selection=target_cell,
            N_cells_per_group_min=plot_cfg.N_cells_per_group_min,
        )
    )
    subset = None if obs_filter is None else {"obs_col": obs_filter.obs_col, "value": obs_filter.value}
    return {
        "data": _DATA,
        "target_cell": target_cell,
        "markers": mkr_dict,
        "table_summaries": df_deg_dct_updated,
        "markers_used_for_plot": markers_used,
        "subset": subset,
        "title": title,
        "warnings": warnings,
        "img_base64": image,
        "images": image,
    }
