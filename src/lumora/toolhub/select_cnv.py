"""Cell groups of the copy-number heatmap."""

from __future__ import annotations

import numpy as np
import pandas as pd

from lumora._kernels import true_rows
from lumora._text import as_text, replace_labels
from lumora._typecheck import check_exact

__all__ = ["_auto_groupby", "_prepare_cell_group"]

_NOT_SPECIFIED = "not specified"


def _auto_groupby(groupby, b_sel):
    """The grouping to use: ``groupby`` unless "not specified", then by sample when cells were selected.

    "sample_for_deg" when ``b_sel`` marks at least one cell, else "celltype_major".
    """
    check_exact("groupby", groupby, str)
    if groupby != _NOT_SPECIFIED:
        return groupby
    if b_sel is None or b_sel.sum() == 0:
        return "celltype_major"
    return "sample_for_deg"


def _aneuploid_names(label_text, labels, condition) -> np.ndarray:
    """The label "Aneuploid <condition> <label>" for each cell, each distinct text made once and shared by its cells.

    ``label_text`` is the cells' label before renaming, ``labels`` after it.
    """
    label_codes, label_names = pd.factorize(label_text)
    first = np.unique(label_codes, return_index=True)[1]
    shown = pd.Series(labels[first], dtype=object).astype(str).to_numpy()
    condition_codes, conditions = pd.factorize(condition)
    pair_codes, cells_pair = np.unique(condition_codes * len(label_names) + label_codes, return_inverse=True)
    names = np.array(
        [
            "Aneuploid " + conditions[c // len(label_names)] + " " + shown[c % len(label_names)]
            for c in pair_codes.tolist()
        ],
        dtype=object,
    )
    return names[cells_pair.ravel()]


def _prepare_cell_group(adata_s, *, groupby, rename_dict, add_condition_prefix_to_aneuploid, compute_cfg):
    """Write ``adata_s.obs["cell_group"]`` and settle the heatmap's grouping values.

    Returns (grouping used, ``Ns_min``, ``show_cna_spots``, ``N_cells_min``).

    - ``groupby`` starting with "celltype_": the column's labels, renamed through
      ``rename_dict``; with ``add_condition_prefix_to_aneuploid`` aneuploid cells
      become "Aneuploid <condition> <label>".  A missing column gives "Unknown".
    - "sample" / "condition": the "_for_deg" column when present, ``Ns_min`` 4,
      ``show_cna_spots`` True and ``N_cells_min`` = mean group size / 4.
    - anything else: the column's labels, or "all" when it is no column.

    Only ``adata_s`` (the caller's working copy) is written, and only that column.
    """
    check_exact("groupby", groupby, str)
    check_exact("rename_dict", rename_dict, dict)
    Ns_min = compute_cfg.Ns_min_default
    show_cna_spots = compute_cfg.show_cna_spots
    N_cells_min = float(compute_cfg.n_cells_min_default)
    obs = adata_s.obs

    if groupby.startswith("celltype_"):
        if groupby not in obs.columns:
            obs["cell_group"] = "Unknown"
            return groupby, Ns_min, show_cna_spots, N_cells_min
        text = as_text(obs[groupby])
        labels = replace_labels(text, rename_dict)
        if add_condition_prefix_to_aneuploid and "ploidy_dec" in obs.columns and "condition" in obs.columns:
            aneuploid = np.flatnonzero(true_rows(obs["ploidy_dec"] == "Aneuploid"))
            labels.iloc[aneuploid] = _aneuploid_names(
                text.to_numpy()[aneuploid],
                labels.to_numpy()[aneuploid],
                # by position: a selection of the column also copies its cell names
                as_text(pd.Series(obs["condition"].array[aneuploid])).to_numpy(),
            )
        obs["cell_group"] = labels
        return groupby, Ns_min, show_cna_spots, N_cells_min

    if groupby in ("sample", "condition"):
        if groupby + "_for_deg" in obs.columns:
            groupby = groupby + "_for_deg"
        show_cna_spots = True
        Ns_min = 4
        sizes = obs[groupby].value_counts()  # a missing column raises here, before anything is written
        if len(sizes) > 0:
            N_cells_min = float(sizes.mean()) / 4.0

    if groupby in obs.columns:
        obs["cell_group"] = as_text(obs[groupby])
    else:
        obs["cell_group"] = "all"
    return groupby, Ns_min, show_cna_spots, N_cells_min
