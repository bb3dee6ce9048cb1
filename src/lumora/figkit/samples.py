"""Sample-to-group maps: from per-cell annotations and from extended sample labels."""

from __future__ import annotations

from typing import TYPE_CHECKING

from lumora._samples import sample_to_group_dict

if TYPE_CHECKING:
    from collections.abc import Iterable, Sequence

    import numpy as np
    import pandas as pd

__all__ = ["get_sample_to_group_dict", "get_sample_to_group_map", "get_sample_and_group_from_sample_ext"]


def get_sample_to_group_dict(
    samples: Sequence | np.ndarray | pd.Series, conditions: Sequence | np.ndarray | pd.Series
) -> dict:
    """Map each sample to the condition of its first cell.

    Parameters
    ----------
    samples, conditions
        One label per cell, in the same cell order (series, arrays or lists).

    Returns
    -------
    dict
        ``{sample: condition}``, with the samples inserted in ascending order.

    Raises
    ------
    IndexError
        When the two sequences differ in length.
    TypeError
        When the sample labels cannot be ordered against each other.
    """
    return sample_to_group_dict(samples, conditions)


def get_sample_to_group_map(
    samples: Sequence | np.ndarray | pd.Series, conditions: Sequence | np.ndarray | pd.Series
) -> dict:
    """Map each sample to the condition of its first cell; the name the rest of the library calls.

    The same as :func:`get_sample_to_group_dict`.

    Parameters
    ----------
    samples, conditions
        One label per cell, in the same cell order (series, arrays or lists).

    Returns
    -------
    dict
        ``{sample: condition}``, with the samples inserted in ascending order.

    Raises
    ------
    IndexError
        When the two sequences differ in length.
    TypeError
        When the sample labels cannot be ordered against each other.
    """
    return get_sample_to_group_dict(samples, conditions)


def get_sample_and_group_from_sample_ext(sample_ext: Iterable[str]) -> tuple[list, list]:
    """Split extended sample labels ("group sample") into samples and groups.

    The group is the text before the first blank and the sample everything after
    it; a label without a blank is its own sample, in group "-".

    Parameters
    ----------
    sample_ext
        Extended sample labels, one per cell or sample.

    Returns
    -------
    (samples, groups)
        Two new lists in input order, as long as the input.
    """
    samples, groups = [], []
    for label in list(sample_ext):
        cut = label.find(" ")
        if cut >= 0:
            groups.append(label[:cut])
            samples.append(label[cut + 1 :])
        else:
            groups.append("-")
            samples.append(label)
    return samples, groups
