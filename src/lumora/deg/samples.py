"""Maps from a per-cell grouping value (a sample) to its condition."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import pandas as pd

from lumora._samples import sample_to_group_dict

__all__ = ["get_sample_to_group_dict", "get_sample_to_group_map"]


def get_sample_to_group_dict(
    samples: Sequence | np.ndarray | pd.Series, conditions: Sequence | np.ndarray | pd.Series
) -> dict:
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
    return sample_to_group_dict(samples, conditions)


def get_sample_to_group_map(
    samples: Sequence | np.ndarray | pd.Series, conditions: Sequence | np.ndarray | pd.Series
) -> dict:
    """Map each distinct sample to the condition of its first occurrence (as :func:`get_sample_to_group_dict`).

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
    return get_sample_to_group_dict(samples, conditions)
