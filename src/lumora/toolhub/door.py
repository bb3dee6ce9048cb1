"""The check every tool makes of its dataset before it starts.

Datasets that anndata accepts but no tool can use (a column the tool groups
by removed, no cell with a label, no genes) otherwise
end in a library's message from deep inside the tool.  Each tool asks
:func:`dataset_problem` for what it needs and returns the answer in its own
failure form.
"""

from __future__ import annotations

from typing import Iterable, Optional

import pandas as pd

__all__ = ["dataset_problem"]


def _missing_column(column: str) -> str:
    return ("adata.obs has no '" + column + "' column, which this tool needs (it was removed or renamed after the "
            "dataset was prepared). Restore the column in adata.obs and ask again.")


def _unlabelled(column: str) -> str:
    return ("No cell has a label in adata.obs['" + column + "'] (every value is missing), so there are no cell "
            "types to show. Annotate the cells, or choose another annotation level.")


_NO_GENES = ("The dataset has no genes (adata.n_vars is 0), so there is no expression to use. Give the assistant "
             "the dataset with its genes (for example the one saved before the genes were filtered).")


def dataset_problem(adata, *, obs_columns: Iterable[str] = (), labelled: Optional[str] = None,
                    genes: bool = False) -> Optional[str]:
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
    """
    obs = adata.obs
    for column in obs_columns:
        if column not in obs.columns:
            return _missing_column(column)
    if labelled is not None and labelled in obs.columns and obs.shape[0] > 0 and not pd.notna(obs[labelled]).any():
        return _unlabelled(labelled)
    if genes and adata.n_vars == 0:
        return _NO_GENES
    return None
