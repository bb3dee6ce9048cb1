"""Checks and small computations the converters share."""

from __future__ import annotations

from lumora._names import as_written
from lumora._text import present_labels


def obs_labels(adata, column: str, caller: str) -> list:
    """The distinct labels of an ``.obs`` column, refused by name when the column is missing."""
    if column not in adata.obs.columns:
        raise KeyError(f"{caller}: adata.obs has no column {column!r}; call lumora.prepare.dataset(adata, ...) first")
    return [str(v) for v in present_labels(adata.obs[column])]


def unknown_names(names, known, what: str, caller: str, remedy: str, among: str = "the dataset") -> None:
    """Refuse names that are not among ``known``, listing the first few and the known ones."""
    missing = [n for n in names if n not in set(known)]
    if missing:
        shown = ", ".join(repr(n) for n in missing[:5]) + (" ..." if len(missing) > 5 else "")
        known_shown = ", ".join(repr(k) for k in sorted(known)[:8]) + (" ..." if len(known) > 8 else "")
        raise ValueError(
            f"{caller}: {len(missing)} {what} not in {among}: {shown} ({among} has {known_shown}); {remedy}"
        )


def note_replaced(caller: str, replaced: list) -> None:
    """Name, in an "INFO: " line, the stored entries a call has just replaced (nothing when there are none)."""
    if replaced:
        shown = ", ".join(replaced[:8]) + (f" and {len(replaced) - 8} more" if len(replaced) > 8 else "")
        print(f"INFO: {caller}: replaced {shown}, stored before.")


def written_keys(given, known, what: str, caller: str) -> dict:
    """``given`` (a mapping) keyed by the names as written, where a key may be a name of ``known`` or its stored form.

    Keys read from ``adata.uns`` come in their stored form ('CD4+%2FCD25 T Reg'); both forms name one
    label, so two keys naming the same one are refused rather than one silently replacing the other.
    """
    out, seen = {}, {}
    for key, value in given.items():
        (name,) = as_written([key], known)
        if name in out:
            raise ValueError(f"{caller}: {what} {seen[name]!r} and {key!r} both name {name!r}; give it once")
        out[name], seen[name] = value, key
    return out
