"""Figures a plot opened are closed again when it fails half-way."""

from __future__ import annotations

import contextlib

import matplotlib.pyplot as plt

__all__ = ["closing_new_figures_on_error"]


@contextlib.contextmanager
def closing_new_figures_on_error():
    """On an error inside the block, close the figures opened in it, then re-raise."""
    before = set(plt.get_fignums())
    try:
        yield
    except BaseException:
        for num in set(plt.get_fignums()) - before:
            plt.close(num)
        raise
