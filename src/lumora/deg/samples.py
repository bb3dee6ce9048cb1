"""Maps from a per-cell grouping value (a sample) to its condition."""

from __future__ import annotations

import numpy as np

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
    """
    samples = np.asarray(samples)
    conditions = np.asarray(conditions)
    # np.unique sorts and reports the first position of each value in one pass.
    keys, first = np.unique(samples, return_index=True)
    values = conditions[first]
    return dict(zip(keys.tolist(), values.tolist()))


def get_sample_to_group_map(samples, conditions) -> dict:
    """Same as :func:`get_sample_to_group_dict`."""
    return get_sample_to_group_dict(samples, conditions)
