"""What the computing functions of this package ask of a dataset."""

from __future__ import annotations

import pandas as pd

from lumora._names import refuse_unstorable
from lumora._text import present_labels

from .dataset import counts_problem, refuse_lazy

# Written by lumora.prepare.dataset and read by every computing function here.
_PREPARED_OBS = (
    "celltype_major",
    "celltype_minor",
    "celltype_subset",
    "celltype_for_deg",
    "sample_for_deg",
    "condition_for_deg",
)


def require_prepared(adata, function: str) -> None:
    """Refuse a dataset ``function`` cannot use, naming the cause and the remedy."""
    refuse_lazy(adata, function)
    missing = [c for c in _PREPARED_OBS if c not in adata.obs.columns]
    if missing or "analysis_parameters" not in adata.uns:
        what = ", ".join(f".obs[{c!r}]" for c in missing) or ".uns['analysis_parameters']"
        raise KeyError(
            f"the dataset has no {what}; run lumora.prepare.dataset(adata, ...) before "
            f"lumora.prepare.{function}(adata)."
        )
    for column in ("celltype_for_deg", "condition_for_deg", "sample_for_deg", "celltype_subset"):
        # labels changed since lumora.prepare.dataset would key the results by names no file can hold
        values = adata.obs[column]
        labels = values.cat.categories if isinstance(values.dtype, pd.CategoricalDtype) else present_labels(values)
        refuse_unstorable(
            [str(v) for v in labels],
            f"labels of adata.obs[{column!r}]",
            f"Rename them and run lumora.prepare.dataset(adata, ...) again before lumora.prepare.{function}(adata).",
        )
    if not adata.var_names.is_unique:
        repeated = adata.var_names[adata.var_names.duplicated()].unique()[:5]
        raise ValueError(
            "gene names are not unique (" + ", ".join(map(repr, map(str, repeated))) + " repeat); "
            "make them unique first: adata.var_names_make_unique()"
        )
    problem = counts_problem(adata)
    if problem is not None:
        raise ValueError(problem)


# scanpy's t-test needs a variance on each side, so a group of one cell cannot be ranked whatever min_cells says.
_T_TEST_CELLS = 2


def fewest_cells(min_cells: int) -> tuple[int, str]:
    """The fewest cells a compared group may have, and the reason a smaller group is skipped, for messages."""
    if min_cells >= _T_TEST_CELLS:
        return min_cells, f"fewer than min_cells={min_cells}"
    return _T_TEST_CELLS, f"fewer than {_T_TEST_CELLS}, which the t-test needs (min_cells={min_cells})"
