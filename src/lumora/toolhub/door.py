"""The check every tool makes of its dataset before it starts.

Datasets that anndata accepts but no tool can use (a column the tool groups
by removed or empty, no cell with a label, no cells, no genes, a requested
gene whose name several columns share) otherwise end in a library's message from deep inside the tool.  Each tool asks
:func:`dataset_problem` for what it needs and returns the answer in its own
failure form.
"""

from __future__ import annotations

import functools
import inspect
from collections.abc import Iterable

import pandas as pd

from lumora._identity import check_unchanged
from lumora._names import repeated_genes_problem
from lumora._open import with_annotations_in_memory

__all__ = ["dataset_problem", "annotations_in_memory"]


def annotations_in_memory(tool):
    """Decorate a tool so a lazily read dataset reaches it with its annotations in memory and its matrices lazy.

    The dataset is one read with ``anndata.experimental.read_lazy``.

    The tools select cells with pandas on ``.obs`` and read stored results from
    ``.uns``; a lazy frame there would end in an xarray error deep inside the
    tool.  What a dataset holds besides its matrices is small, so it is read
    for the call; results a tool keeps go to that copy, not to the lazy file.

    A dataset whose file or store changed since it was opened is refused
    first, naming the cause, before the tool reads a value of it: read
    through its old handle or path, its matrix would be another dataset's.
    """
    first = next(iter(inspect.signature(tool).parameters))

    @functools.wraps(tool)
    def wrapper(*args, **kwargs):
        dataset = args[0] if args else kwargs.get(first)
        if dataset is not None:
            check_unchanged(dataset)
        if args:
            args = (with_annotations_in_memory(args[0]), *args[1:])
        elif first in kwargs:
            kwargs[first] = with_annotations_in_memory(kwargs[first])
        return tool(*args, **kwargs)

    return wrapper


def _missing_column(column: str) -> str:
    return (
        "adata.obs has no '" + column + "' column, which this tool needs (it was removed or renamed after the "
        "dataset was prepared). Restore the column in adata.obs and ask again."
    )


def _unlabelled(column: str) -> str:
    return (
        "No cell has a label in adata.obs['" + column + "'] (every value is missing), so there are no cell "
        "types to show. Annotate the cells, or choose another annotation level."
    )


def _no_group_values(column: str) -> str:
    return (
        "No cell has a value in adata.obs['" + column + "'] (every value is missing), so there are no groups "
        "to compare. Fill in the column (each sample's " + column + "), or group by another column."
    )


_NO_CELLS = (
    "The dataset has no cells (adata.n_obs is 0), so there is nothing to show. Give the assistant the "
    "dataset with its cells (for example the one saved before the cells were filtered)."
)

_NO_GENES = (
    "The dataset has no genes (adata.n_vars is 0), so there is no expression to use. Give the assistant "
    "the dataset with its genes (for example the one saved before the genes were filtered)."
)


def dataset_problem(
    adata,
    *,
    obs_columns: Iterable[str] = (),
    labelled: str | None = None,
    genes: bool = False,
    grouped_by: str | None = None,
    requested_genes: Iterable = (),
) -> str | None:
    """Why ``adata`` cannot serve a tool, naming the cause and the remedy; None when it can.

    Parameters
    ----------
    adata
        The tool's dataset.
    obs_columns
        ``.obs`` columns the tool reads unconditionally.
    labelled
        A cell-type column that must hold at least one label, when present
        (the tool reports a missing one itself).
    genes
        The tool reads expression, so the dataset must hold genes.
    grouped_by
        A column whose groups the tool compares, which must hold at least one
        value when present (otherwise every sample would stand for its own group).
    requested_genes
        Genes the tool reads by name: none may name more than one column.
    """
    obs = adata.obs
    if obs.shape[0] == 0:
        return _NO_CELLS
    for column in obs_columns:
        if column not in obs.columns:
            return _missing_column(column)
    if labelled is not None and labelled in obs.columns and obs.shape[0] > 0 and not pd.notna(obs[labelled]).any():
        return _unlabelled(labelled)
    if grouped_by is not None and grouped_by in obs.columns and not pd.notna(obs[grouped_by]).any():
        return _no_group_values(grouped_by)
    if genes and adata.n_vars == 0:
        return _NO_GENES
    return repeated_genes_problem(adata.var_names, requested_genes)
