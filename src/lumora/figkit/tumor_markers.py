"""The tumour's cell type of origin, and the subset-marker database with tumour groups."""

from __future__ import annotations

import copy
from typing import TYPE_CHECKING

import numpy as np
import pandas as pd

from lumora._order import ordered_entry
from lumora._text import as_text
from lumora._tumor import flagged_cells, ranked_label_counts

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence

    from anndata import AnnData

__all__ = ["find_tumor_origin", "add_to_subset_markers"]

_UNASSIGNED = "unassigned"
_SUBSET_MAPS = {"celltype_major": "subset_to_major_map", "celltype_minor": "subset_to_minor_map"}


def find_tumor_origin(
    adata: AnnData, tid_col: str = "ploidy_dec", ref_taxo_level: str = "celltype_major", tumor_name: str = "Aneuploid"
) -> str:
    """The most frequent ``ref_taxo_level`` label among the tumour cells.

    Tumour cells are those whose ``tid_col`` equals ``tumor_name``.  When
    "unassigned" is the most frequent label, the runner-up is taken if it has
    at least 5% of the "unassigned" count; otherwise the result stays
    "unassigned".

    Parameters
    ----------
    adata
        The dataset.
    tid_col
        The ``.obs`` column of the ploidy calls.
    ref_taxo_level
        The ``.obs`` column of the cell-type level to name the origin by.
    tumor_name
        The value of ``tid_col`` that marks tumour cells.

    Returns
    -------
    str
        The cell type the tumour cells come from.

    Raises
    ------
    KeyError
        ``tid_col`` or ``ref_taxo_level`` is not an ``.obs`` column.
    ValueError
        No tumour cell carries a label.
    """
    obs = adata.obs
    tumour = (obs[tid_col] == tumor_name).to_numpy(dtype=bool, na_value=False)
    counts = ranked_label_counts(obs[ref_taxo_level], tumour)
    if counts.empty:
        raise ValueError(f"no cell with {tid_col} == {tumor_name!r} has a {ref_taxo_level} label")
    first = counts.index[0]
    if first == _UNASSIGNED and len(counts) > 1 and counts.iloc[1] >= 0.05 * counts.iloc[0]:
        return counts.index[1]
    return first


def _as_condition_list(normal_ref_cond):
    if isinstance(normal_ref_cond, str):
        return [normal_ref_cond]
    if isinstance(normal_ref_cond, np.ndarray):
        return list(normal_ref_cond)
    return normal_ref_cond


def add_to_subset_markers(
    adata: AnnData,
    tumor_mkr_dict: Mapping[str, Sequence[str]],
    ref_taxo_level: str = "celltype_major",
    tumor_origin: str | None = None,
    normal_ref_cond: str | Sequence[str] | None = None,
    obs_col_to_add: str = "celltype_subset_rev",
) -> dict[str, list[str]] | None:
    """Subset-marker database with tumour groups in place of the tumour-origin subsets.

    Returns a new marker dict: a deep copy of
    ``.uns["Celltype_marker_DB"]["subset_markers_dict"]`` without the subsets of
    the tumour-origin cell type O, plus one entry "O (g)" per tumour group g of
    ``tumor_mkr_dict``.  Writes ``.obs[obs_col_to_add]``: the cell's
    ``celltype_subset`` label, except for the cells of O, which read
    "O (Diploid)", "O (<condition>)" or, without known reference conditions,
    "Tumor O (<condition>)" for aneuploid cells.

    The column is written only when everything else succeeded: a failing call
    leaves the dataset as it was.  Returns None after a "WARNING: " line when
    the dataset has no ``ploidy_dec`` calls or no tumour-origin label is found.

    Parameters
    ----------
    adata
        The dataset; ``.obs[obs_col_to_add]`` is written into it.
    tumor_mkr_dict
        Map tumour group -> its marker genes.
    ref_taxo_level
        "celltype_major" or "celltype_minor": the level the tumour-origin cell type is named
        at (another raises ``ValueError``).
    tumor_origin
        The tumour-origin cell type; None takes the most frequent label of the cells marked
        in ``tumor_origin_ind``.
    normal_ref_cond
        The reference conditions; None reads them from the dataset's parameters.
    obs_col_to_add
        Name of the ``.obs`` column written.

    Returns
    -------
    dict or None
        The new subset-marker map, or None after a warning line.
    """
    obs = adata.obs
    if "ploidy_dec" not in obs.columns:
        print("WARNING: Tumor cell identification not performed.")
        return None

    if normal_ref_cond is None:
        params = adata.uns["analysis_parameters"]
        if "REF_NORMAL_CONDITIONS" in params:
            normal_ref_cond = params["REF_NORMAL_CONDITIONS"]

    if tumor_origin is None:
        counts = ranked_label_counts(obs[ref_taxo_level], flagged_cells(obs["tumor_origin_ind"]))
        usable = [label for label in counts.index if label != _UNASSIGNED]
        if not usable:
            print("WARNING: Tumor origin celltype not found.")
            return None
        tumor_origin = usable[0]

    if ref_taxo_level not in _SUBSET_MAPS:
        raise ValueError(f"ref_taxo_level must be 'celltype_major' or 'celltype_minor', got {ref_taxo_level!r}")
    db = ordered_entry(adata, "Celltype_marker_DB")
    to_level = db[_SUBSET_MAPS[ref_taxo_level]]
    origin_subsets = [s for s, label in to_level.items() if label == tumor_origin]

    origin = str(tumor_origin)
    revised = copy.deepcopy(db["subset_markers_dict"])
    for subset in origin_subsets:
        revised.pop(subset, None)
    for group, genes in tumor_mkr_dict.items():
        revised[f"{origin} ({group})"] = np.array(list(genes))

    # Labels are built apart and written once, so no failure leaves half a column behind.
    labels = as_text(obs["celltype_subset"]).to_numpy(dtype=object, copy=True)
    lineage = (obs[ref_taxo_level] == tumor_origin).to_numpy(dtype=bool, na_value=False)
    ploidy = obs["ploidy_dec"]
    diploid = lineage & (ploidy == "Diploid").to_numpy(dtype=bool, na_value=False)
    aneuploid = lineage & (ploidy == "Aneuploid").to_numpy(dtype=bool, na_value=False)
    labels[diploid] = origin + " (Diploid)"

    condition = obs["condition"]
    conditions = pd.unique(condition.dropna().to_numpy())
    if normal_ref_cond is not None:
        refs = _as_condition_list(normal_ref_cond)
        for c in conditions:
            if c not in refs:
                labels[aneuploid & (condition == c).to_numpy(dtype=bool)] = f"{origin} ({c})"
        present = set(conditions)
        for c in refs:
            if c in present:
                labels[lineage & (condition == c).to_numpy(dtype=bool)] = f"{origin} ({c})"
    else:
        for c in conditions:
            labels[aneuploid & (condition == c).to_numpy(dtype=bool)] = f"Tumor {origin} ({c})"

    adata.obs[obs_col_to_add] = labels
    return revised
