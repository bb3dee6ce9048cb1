"""Maps from a per-cell grouping value (a sample) to its condition."""

from __future__ import annotations

import numpy as np
import pandas as pd

__all__ = ["get_sample_to_group_dict", "get_sample_to_group_map"]


def get_sample_to_group_dict(samples, conditions) -> dict:
    """Map each distinct sample to the condition of its first occurrence.

    Parameters
    ----------
    samples
        One sample label per cell.
    conditions
        One condition per cell, aligned with ``samples``.

    Returns
    -------
    dict
        ``{sample: condition}`` with the samples sorted ascending.

    Raises
    ------
    IndexError
        When the two sequences differ in length.
    TypeError
        When the samples cannot be sorted together.
    """
    samples = np.asarray(samples)
    conditions = np.asarray(conditions)
    if samples.shape[:1] != conditions.shape[:1]:
        raise IndexError(
            f"samples and conditions must have one entry per cell (got {samples.shape[0]} and {conditions.shape[0]})"
        )
    # Hash the labels once (O(cells)), then sort only the distinct ones; the
    # codes follow first appearance, so the first cell of each code is found
    # by a sort of small integers rather than of the labels themselves.
    codes, distinct = pd.factorize(samples, use_na_sentinel=False)
    _, first = np.unique(codes, return_index=True)
    distinct = np.asarray(distinct)
    order = np.argsort(distinct, kind="stable")
    keys = distinct[order]
    return dict(zip(keys.tolist(), conditions[first[order]].tolist()))


def get_sample_to_group_map(samples, conditions) -> dict:
    """Same as :func:`get_sample_to_group_dict`."""
    return get_sample_to_group_dict(samples, conditions)
