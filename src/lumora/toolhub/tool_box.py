"""Tested box-plot tools: sample-level gene expression, interactions and populations.

Each tool builds a sample x item table from the dataset and hands it to the
shared engine (:mod:`.box_engine`), which tests, chooses and draws.  The
caller's dataset is only read (see :mod:`.select_cells`).
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Literal

from lumora._names import _as_list
from lumora._typecheck import check_exact
from lumora.deg import get_gene_expression_mean
from lumora.figkit import get_cci_means, get_population_per_sample
from lumora.figkit.cci import gene_member_mask

from .box_engine import plot_box_with_signif_from_df
from .door import annotations_in_memory, dataset_problem
from .records import BoxPlotStyle, FeatureSelectConfig, SignifTestConfig
from .select_cells import _is_targets_map, _light_subset, _subset_map, _targets_filter

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = [
    "plot_box_for_gene_expression_with_signif_difference",
    "plot_box_for_cci_with_signif_difference",
    "plot_box_for_celltype_population_with_signif_difference",
]

TARGETS_KEYS_MESSAGE = "targets must be a dict with keys {'obs_col','value'}"
# Per-sample tables read every cell's sample and its condition.
_SAMPLE_COLUMNS = ("sample", "condition")
# The interaction table comes from results stored per sample, which no cell filter reaches.
_CCI_TARGETS_NOT_APPLIED = (
    "targets {} did not change the interaction table: it is read from the stored "
    "per-sample results in adata.uns['CCI_sample'], computed on all cells of each sample."
)


def _early_error(message: str) -> dict[str, Any]:
    return {"error": True, "error_message": message, "warnings": [message]}


def _invalid_targets(targets) -> dict[str, Any]:
    return _early_error(f"Invalid targets: {targets}")


def _check_maps(targets, rename_dict) -> None:
    check_exact("targets", targets, dict, allow_none=True)
    check_exact("rename_dict", rename_dict, dict, allow_none=True)


def _keywords_from_genes(select_cfg, target_genes: list, keyword_match: str) -> FeatureSelectConfig:
    """The selection record of a box tool whose target genes double as keywords.

    No record: a new one with the genes as keywords matched by ``keyword_match``.
    A record choosing nothing by name or keyword: a new one with its cap, items
    and matching, and the genes as keywords (the caller's record is untouched).
    Otherwise the record itself.
    """
    if select_cfg is None:
        return FeatureSelectConfig(
            max_n_items_to_plot=8, items_to_plot=[], target_keywords=list(target_genes), keyword_match=keyword_match
        )
    if not _as_list(select_cfg.items_to_plot) and not _as_list(select_cfg.target_keywords) and target_genes:
        return FeatureSelectConfig(
            max_n_items_to_plot=select_cfg.max_n_items_to_plot,
            items_to_plot=select_cfg.items_to_plot,
            target_keywords=list(target_genes),
            keyword_match=select_cfg.keyword_match,
        )
    return select_cfg


def _no_interaction_message(cci_map, genes: list, cells: list, pval_cutoff) -> str:
    """Why no stored interaction was kept: the genes and cell types that occur in none, else the cutoff."""
    tables = list(cci_map.values())
    lost_genes = [g for g in genes if not any(gene_member_mask(t, [g]).any() for t in tables)]
    lost_cells = [c for c in cells if not any((t["cell_A"] == c).any() or (t["cell_B"] == c).any() for t in tables)]
    if lost_genes or lost_cells:
        named = []
        if lost_genes:
            named.append(f"target_genes {lost_genes}")
        if lost_cells:
            named.append(f"target_cells {lost_cells}")
        return "No interactions found in adata.uns['CCI_sample'] for " + " and ".join(named) + "."
    return f"No interaction of target_genes {genes} and target_cells {cells} has pval <= {pval_cutoff} in any sample."


@annotations_in_memory
def plot_box_for_gene_expression_with_signif_difference(
    adata_t: AnnData,
    *,
    target_cells: Sequence[str] = (),
    target_genes: Sequence[str] = (),
    targets: dict[str, Any] | None = None,
    obs_group_col: str = "condition",
    group_col_out: str = "Group",
    test_cfg: SignifTestConfig | None = None,
    select_cfg: FeatureSelectConfig | None = None,
    style: BoxPlotStyle | None = None,
    rename_dict: dict | None = None,
    show: bool = True,
) -> dict[str, Any]:
    """Box plots of per-sample expressing fractions of genes that differ between conditions.

    Parameters
    ----------
    adata_t
        The processed dataset (counts in ``.X``); it is not changed.
    target_cells
        Accepted; not used.
    target_genes
        Genes of interest: they limit the table and, unless ``select_cfg``
        chooses by name or keyword, become the selection keywords.
    targets
        None, or ``{"obs_col": column, "value": value}`` to keep only those cells.
    obs_group_col, group_col_out
        With ``group_col_out`` other than "Group", samples are grouped by their
        value of the per-cell annotation ``obs_group_col`` in a column of that name.
    test_cfg, select_cfg, style
        Test, selection and style records, passed to the engine.
    rename_dict
        Passed to the engine.
    show
        Also display the figure in the notebook.

    Returns
    -------
    dict
        The engine's result (:func:`plot_box_with_signif_from_df`) with ``data``,
        ``df_raw`` (the sample x gene table tested) and ``subset``; or ``error``,
        ``error_message`` and ``warnings`` for an unusable filter or no known gene,
        and for a dataset the tools cannot use (see :mod:`.door`).

    Raises
    ------
    TypeError
        For a ``targets`` or ``rename_dict`` that is not a map, or a non-text column name.
    ValueError
        For a ``targets`` map without "obs_col" or "value".
    KeyError
        When the table has no ``group_col_out`` and ``obs_group_col`` is not in ``.obs``.
    """
    _check_maps(targets, rename_dict)
    check_exact("obs_group_col", obs_group_col, str)
    check_exact("group_col_out", group_col_out, str)
    if not test_cfg:
        test_cfg = SignifTestConfig()
    if not style:
        style = BoxPlotStyle()
    target_genes = _as_list(target_genes)
    select_cfg = _keywords_from_genes(select_cfg, target_genes, "exact")
    problem = dataset_problem(
        adata_t, obs_columns=_SAMPLE_COLUMNS, genes=True, grouped_by=obs_group_col, requested_genes=target_genes
    )
    if problem is not None:
        return _early_error(problem)

    obs_filter = None
    if targets is not None:
        if not _is_targets_map(targets):
            raise ValueError(TARGETS_KEYS_MESSAGE)
        obs_filter = _targets_filter(targets)
    cells = _light_subset(adata_t, obs_filter, plain_values=False, matrix=True)
    if cells is None:
        return _invalid_targets(targets)

    genes = []
    if target_genes:
        known = set(cells.var_names)
        genes = [g for g in dict.fromkeys(target_genes) if g in known]
        if not genes:
            return _early_error(f"No target_genes found in adata.var_names: {target_genes}")

    # Expressing fractions need no normalisation: scaling and log1p keep a count's sign.
    table = get_gene_expression_mean(
        cells, genes=genes, group_col="sample", nz_pct=True, min_nz_pct=test_cfg.min_nz_pct
    )
    if group_col_out != "Group" and group_col_out in table.columns:
        # The gene's column would be taken for the groups, and the gene no longer drawn.
        return _early_error(f"group_col_out '{group_col_out}' is the name of a gene to draw; choose another name")
    if group_col_out not in table.columns:
        obs = cells.obs
        if obs_group_col not in obs.columns:
            raise KeyError(f"'{group_col_out}' not in df and '{obs_group_col}' not in adata.obs.")
        pairs = obs[["sample", obs_group_col]].drop_duplicates()
        lookup = pairs.set_index("sample")[obs_group_col]
        # The condition column would be tested as an item; the new column replaces it.
        table = table.drop(columns="Group")
        table[group_col_out] = table.index.map(lookup)

    out = plot_box_with_signif_from_df(
        table,
        group_col=group_col_out,
        test_cfg=test_cfg,
        select_cfg=select_cfg,
        style=style,
        ylabel="Fraction of expressing cells (per sample)",
        rename_dict=rename_dict,
        rename_key="celltype_minor",
        show=show,
    )
    out["data"] = "gene expression box"
    out["df_raw"] = table
    out["subset"] = _subset_map(obs_filter)
    return out


@annotations_in_memory
def plot_box_for_cci_with_signif_difference(
    adata_t: AnnData,
    *,
    target_cells: Sequence[str] = (),
    target_genes: Sequence[str] = (),
    targets: dict[str, Any] | None = None,
    test_cfg: SignifTestConfig | None = None,
    select_cfg: FeatureSelectConfig | None = None,
    style: BoxPlotStyle | None = None,
    rename_dict: dict | None = None,
    show: bool = True,
) -> dict[str, Any]:
    """Box plots of per-sample interaction means that differ between conditions.

    Parameters
    ----------
    adata_t
        The processed dataset; its ``.uns["CCI_sample"]`` is read, it is not changed.
    target_cells, target_genes
        Keep the interactions with a sender or receiver among ``target_cells`` and
        a ligand or receptor among ``target_genes``, a gene matching a whole
        partner or a whole complex member ("CD74" finds "MIF_CD74+CXCR4"), as the
        CCI dot tool matches.  The genes also become selection keywords, matched
        inside interaction ids.  When nothing is kept, the failure names the genes
        and cell types found in no stored interaction.
    targets
        None, or ``{"obs_col": column, "value": value}``; it must select cells.  The
        stored per-sample results it reads do not depend on it, and "warnings" says so.
    test_cfg
        ``pval_cutoff`` keeps the interactions significant in some sample and is
        the cutoff of the group test on unadjusted p-values.
    select_cfg, style, rename_dict
        Passed to the engine.
    show
        Also display the figure in the notebook.

    Returns
    -------
    dict
        The engine's result with ``data``, ``df_raw`` (the sample x interaction
        table) and ``subset``; or ``error``, ``error_message`` and ``warnings``
        for a malformed or unusable ``targets``.
    """
    _check_maps(targets, rename_dict)
    if not test_cfg:
        test_cfg = SignifTestConfig()
    if not style:
        style = BoxPlotStyle()
    target_genes = _as_list(target_genes)
    target_cells = _as_list(target_cells)
    select_cfg = _keywords_from_genes(select_cfg, target_genes, "contains")
    problem = dataset_problem(adata_t)
    if problem is not None:
        return _early_error(problem)

    obs_filter = None
    if targets is not None:
        if not _is_targets_map(targets):
            return _early_error(TARGETS_KEYS_MESSAGE)
        obs_filter = _targets_filter(targets)
    # The means only read .obs and .uns: all cells are read in place, not wrapped in a new dataset.
    cells = adata_t if obs_filter is None else _light_subset(adata_t, obs_filter, plain_values=False, matrix=False)
    if cells is None:
        return _invalid_targets(targets)

    table = get_cci_means(
        cells, cci_idx_lst=None, cells=target_cells, genes=target_genes, pval_cutoff=test_cfg.pval_cutoff
    )
    if table is not None and len(table) and list(table.columns) == ["Group"] and (target_genes or target_cells):
        out = _early_error(
            _no_interaction_message(cells.uns["CCI_sample"], target_genes, target_cells, test_cfg.pval_cutoff)
        )
        out.update(data="cci box", df_raw=table, subset=_subset_map(obs_filter))
        return out
    out = plot_box_with_signif_from_df(
        table,
        group_col="Group",
        test_cfg=test_cfg,
        select_cfg=select_cfg,
        style=style,
        ylabel="CCI sample mean",
        rename_dict=rename_dict,
        rename_key="celltype_minor",
        pval_col="pval",
        show=bool(show),
    )
    out["data"] = "cci box"
    out["df_raw"] = table
    out["subset"] = _subset_map(obs_filter)
    if obs_filter is not None:
        out.setdefault("warnings", []).append(_CCI_TARGETS_NOT_APPLIED.format(out["subset"]))
    return out


@annotations_in_memory
def plot_box_for_celltype_population_with_signif_difference(
    adata_t: AnnData,
    *,
    taxo_level: Literal["major", "minor", "subset"] = "minor",
    targets: dict[str, Any] | None = None,
    test_cfg: SignifTestConfig | None = None,
    select_cfg: FeatureSelectConfig | None = None,
    style: BoxPlotStyle | None = None,
    rename_dict: dict | None = None,
    show: bool = True,
) -> dict[str, Any]:
    """Box plots of per-sample cell-type percentages that differ between conditions.

    Parameters
    ----------
    adata_t
        The processed dataset; only its ``.obs`` is read, it is not changed.
    taxo_level
        The cell types are the values of ``.obs["celltype_" + taxo_level]``.
    targets
        None, or ``{"obs_col": column, "value": value}``: percentages of those cells.
    test_cfg, style, rename_dict
        Passed to the engine; the group test runs on unadjusted p-values.
    select_cfg
        Passed to the engine; by default the first 8 significant cell types.
    show
        Also display the figure in the notebook.

    Returns
    -------
    dict
        The engine's result with ``data``, ``df_cnt``, ``df_pct`` (the table
        tested), ``subset`` and ``taxo_level``; or ``error``, ``error_message``
        and ``warnings`` for an unusable filter or a level without its column,
        and for a dataset the tools cannot use (see :mod:`.door`).

    Raises
    ------
    ValueError
        For a ``targets`` map without "obs_col" or "value".
    """
    _check_maps(targets, rename_dict)
    if not test_cfg:
        test_cfg = SignifTestConfig()
    if not style:
        style = BoxPlotStyle()
    if select_cfg is None:
        select_cfg = FeatureSelectConfig(
            max_n_items_to_plot=8, items_to_plot=[], target_keywords=[], keyword_match="exact"
        )
    problem = dataset_problem(
        adata_t, obs_columns=_SAMPLE_COLUMNS, labelled=f"celltype_{taxo_level}", grouped_by="condition"
    )
    if problem is not None:
        return _early_error(problem)

    obs_filter = None
    if targets is not None:
        if not _is_targets_map(targets):
            raise ValueError(TARGETS_KEYS_MESSAGE)
        obs_filter = _targets_filter(targets)
    # The tables only read .obs: all cells are read in place, not wrapped in a new dataset.
    cells = adata_t if obs_filter is None else _light_subset(adata_t, obs_filter, plain_values=False, matrix=False)
    if cells is None:
        return _invalid_targets(targets)
    column = f"celltype_{taxo_level}"
    if column not in cells.obs.columns:
        return _early_error(f"'{column}' not found in adata.obs")

    df_cnt, df_pct = get_population_per_sample(cells, column)
    out = plot_box_with_signif_from_df(
        df_pct,
        group_col="Group",
        test_cfg=test_cfg,
        select_cfg=select_cfg,
        style=style,
        ylabel="Celltype proportion",
        rename_dict=rename_dict,
        rename_key="celltype_minor",
        pval_col="pval",
        show=show,
    )
    out["data"] = "population box"
    out["df_cnt"] = df_cnt
    out["df_pct"] = df_pct
    out["subset"] = _subset_map(obs_filter)
    out["taxo_level"] = taxo_level
    return out
