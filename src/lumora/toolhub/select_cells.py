"""The cells a tested box or violin tool works on, read from the caller's dataset without copying it.

The tools only read: per-sample expressing fractions come from the counts
(a value above 0 after scaling a cell to a fixed total and taking log1p is a
value above 0 in the counts), interaction and population tables come from
``.uns`` and ``.obs``, and only the genes a violin draws are normalised.  So
instead of a copy of the dataset they get a light dataset that shares the
caller's matrix, ``.var`` and ``.uns`` and holds its own ``.obs`` rows;
nothing here or in the tools writes into it.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import scipy.sparse as sp

from lumora._chunks import backed_rows, columns_with_totals, is_dask, is_out_of_core, rows_where
from lumora._text import dataset_on_callers_cells

from .records import ObsFilter
from .select_subsets import _equal_cells_mask

__all__ = [
    "_first_columns",
    "_is_targets_map",
    "_targets_filter",
    "_subset_map",
    "_light_subset",
    "_log_normalised_genes",
    "dataset_on_callers_cells",
    "SelectedCells",
]

# Counts per cell after scaling, as the tools' normalisation sets them.
_TARGET_SUM = 10000.0


def _is_targets_map(targets) -> bool:
    return isinstance(targets, dict) and "obs_col" in targets and "value" in targets


def _targets_filter(targets) -> ObsFilter:
    """The filter of a ``targets`` map: the column name as text, the value unchanged."""
    return ObsFilter(obs_col=str(targets["obs_col"]), value=targets["value"])


def _subset_map(obs_filter):
    """The ``subset`` entry of a result: None, or a new map of the filter's two fields."""
    if obs_filter is None:
        return None
    return {"obs_col": obs_filter.obs_col, "value": obs_filter.value}


class SelectedCells:
    """Selected cells for a tool that reads their values and seldom shows their names.

    It holds ``X`` (their rows), ``obs`` (their values, indexed by position) and the caller's ``var`` and
    ``uns``.

    A dataset holds its cells' names, and selecting the names of millions of cells copies them (tens of
    bytes a cell held as Arrow text); here they are taken from the caller's only when ``obs_names`` is
    asked.  Like the light dataset, it is read, never written.
    """

    __slots__ = ("X", "obs", "var", "uns", "_names", "_positions")

    def __init__(self, X, obs: pd.DataFrame, var: pd.DataFrame, uns, names: pd.Index, positions=None):
        self.X, self.obs, self.var, self.uns = X, obs, var, uns
        self._names, self._positions = names, positions

    @property
    def obs_names(self) -> pd.Index:
        """The selected cells' names."""
        return self._names if self._positions is None else self._names[self._positions]

    @property
    def var_names(self) -> pd.Index:
        """The genes' names."""
        return self.var.index

    @property
    def n_obs(self) -> int:
        """The number of selected cells."""
        return len(self.obs)


def _light_subset(adata_t, obs_filter, *, plain_values: bool, matrix: bool, obs_columns=None, as_dataset: bool = True):
    """The cells an ``ObsFilter`` selects (all cells for None) as a new, read-only AnnData.

    Selection is that of the tools' subset helpers: None when the column is not
    in ``.obs`` or the value is not among its distinct values.  ``.obs`` holds
    the selected rows (of the ``obs_columns`` it has, when they are named: a
    tool that reads a few columns needs no copy of the others' rows); ``.var``
    and ``.uns`` are the caller's objects.  With ``matrix`` the dataset carries
    ``.X``: the caller's matrix itself for all cells, the selected rows
    otherwise; without it there is no ``.X``.  Without ``as_dataset`` the
    cells come as :class:`SelectedCells`, their ``.obs`` indexed by position.
    """
    obs = adata_t.obs
    names = adata_t.obs_names
    if obs_columns is not None or not as_dataset:
        kept = list(obs.columns) if obs_columns is None else [c for c in dict.fromkeys(obs_columns) if c in obs.columns]
        if obs_filter is not None and obs_filter.obs_col not in kept and obs_filter.obs_col in obs.columns:
            kept.append(obs_filter.obs_col)
        # By column, not ``obs[kept]``, which copies every cell's values of the columns before any is selected.
        obs = pd.DataFrame({c: obs[c].array for c in kept}, index=obs.index if as_dataset else None, copy=False)
    if obs_filter is None:
        mask = positions = None
    else:
        col = obs_filter.obs_col
        # The column alone, indexed by position: pandas' missing-value fill in the comparison looks a name
        # up among the index labels, which on the caller's cell names builds and keeps a hash of them all.
        column = pd.DataFrame({col: obs[col].array}, copy=False) if col in obs.columns else obs
        mask = _equal_cells_mask(column, col, obs_filter.value, plain_values=plain_values)
        if mask is None:
            return None
    if mask is None:
        # A shallow copy: the new dataset may set its own index on it.
        obs_sel = obs.copy(deep=False)
        X = adata_t.X if matrix else None
    else:
        # The take is the copy: copying it again held the selected rows twice.
        positions = np.flatnonzero(mask)
        obs_sel = (
            obs.iloc[positions]
            if as_dataset
            else pd.DataFrame({c: obs[c].array.take(positions) for c in obs.columns}, copy=False)
        )
        X = _selected_rows(adata_t.X, mask, positions) if matrix else None
    if not as_dataset:
        return SelectedCells(X, obs_sel, adata_t.var, adata_t.uns, names, positions)
    return dataset_on_callers_cells(X=X, obs=obs_sel, var=adata_t.var.copy(deep=False), uns=adata_t.uns)


def _selected_rows(X, mask, positions):
    """The masked rows (at ``positions``), left lazy or on disk as the matrix is.

    A dask array stays lazy (picked as each block is read), a backed matrix stays on disk until read.
    """
    if is_dask(X):
        return rows_where(X, mask)
    if is_out_of_core(X):
        return backed_rows(X, positions)
    return X[mask]


def _first_columns(var_names: pd.Index, genes: list) -> np.ndarray:
    """The column of each gene, by its name as text; a gene named twice is the first column of that name."""
    first = pd.Series(np.arange(len(var_names)), index=var_names.astype(str))
    first = first[~first.index.duplicated()]
    return first.loc[[str(g) for g in genes]].to_numpy()


def _log_normalised_genes(adata, genes: list) -> pd.DataFrame:
    """Cells x ``genes`` table of log1p(counts scaled to 10,000 per cell), from ``adata.X``.

    The same values as normalising the whole matrix per cell and taking log1p
    (a cell without counts stays 0), computed for these columns only: one row
    sum for the totals and one column slice.  A gene named twice is the first
    column of that name.
    """
    X = adata.X
    positions = _first_columns(adata.var_names, genes)
    dtype = X.dtype if np.issubdtype(X.dtype, np.floating) else np.dtype(np.float32)
    columns, totals = columns_with_totals(X, positions)
    totals = np.asarray(totals, dtype=dtype).ravel() / dtype.type(_TARGET_SUM)
    totals[totals == 0] = 1  # nothing to scale in an empty cell
    columns = columns.toarray() if sp.issparse(columns) else np.asarray(columns)
    values = np.log1p(columns.astype(dtype, copy=False) / totals[:, None])
    return pd.DataFrame(values, index=adata.obs_names, columns=list(genes))
