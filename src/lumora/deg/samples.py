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
    # np.unique sorts and reports the first position of each value in one pass.
    keys, first = np.unique(samples, return_index=True)
    values = conditions[first]
    return dict(zip(keys.tolist(), values.tolist()))


def get_sample_to_group_map(samples, conditions) -> dict:
    """Same as :func:`get_sample_to_group_dict`."""
    return get_sample_to_group_dict(samples, conditions)
