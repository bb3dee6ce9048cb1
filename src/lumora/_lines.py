"""The "WARNING: " lines the library prints, and the callers that report them themselves.

A library function run by a tool prints what it warns about; the tool also returns the
same text in its result, which the assistant shows. Inside :func:`warnings_told_by_caller`
the library keeps quiet, so the user reads each warning once.
"""

from __future__ import annotations

import contextlib
import contextvars

__all__ = ["print_warning", "warnings_told_by_caller"]

_TOLD_BY_CALLER = contextvars.ContextVar("lumora_warnings_told_by_caller", default=False)


def print_warning(text: str) -> None:
    """Print "WARNING: " + ``text``, unless the caller reports it itself."""
    if not _TOLD_BY_CALLER.get():
        print("WARNING: " + text)


@contextlib.contextmanager
def warnings_told_by_caller():
    """Within: :func:`print_warning` prints nothing (the caller returns the warnings it shows)."""
    token = _TOLD_BY_CALLER.set(True)
    try:
        yield
    finally:
        _TOLD_BY_CALLER.reset(token)
