"""The one door through which this package shows objects in the notebook.

Kept apart so tests (and a plain-Python session) can catch what would be shown.
"""

from __future__ import annotations


def display(obj) -> None:
    from IPython.display import display as ipy_display

    ipy_display(obj)
