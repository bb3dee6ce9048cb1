"""Taxonomy levels, their cell-type columns, subset selectors and the default sort category."""

from __future__ import annotations

from lumora._typecheck import check_exact

__all__ = [
    "TAXO_LEVEL_COLUMNS",
    "_category_col_from_taxo",
    "_resolve_taxo_level",
    "_normalize_targets",
    "_pick_most_abundant_category",
]

#: taxonomy level -> the ``.obs`` column holding its cell labels
TAXO_LEVEL_COLUMNS = {
    "subset": "celltype_subset",
    "minor": "celltype_minor",
    "major": "celltype_major",
    "ploidy": "ploidy_dec",
}
_LEVELS = ("major", "minor", "subset", "ploidy")


def _category_col_from_taxo(taxo_level):
    """The ``.obs`` column of a taxonomy level; ``ValueError`` for any other value."""
    for level, column in TAXO_LEVEL_COLUMNS.items():
        if taxo_level == level:
            return column
    raise ValueError(f"Unknown taxo_level: {taxo_level}")


def _resolve_taxo_level(adata, compute_cfg, targets):
    """Settle ``compute_cfg.taxo_level``; "auto" takes ``targets["taxo_level"]`` if it is a level, else "major".

    A level other than "auto" is returned unchanged (no test against the level
    set); it must be text or None.  ``adata`` is not read.
    """
    level = compute_cfg.taxo_level
    check_exact("taxo_level", level, str, allow_none=True)
    if level != "auto":
        return level
    if isinstance(targets, dict):
        if targets.get("taxo_level") in _LEVELS:
            return str(targets["taxo_level"])
    return "major"


def _normalize_targets(targets):
    """Bring a subset selector into {"obs_col": text, "value": label}.

    None stays None.  A map with "obs_col" and "value" and a 2-item tuple or
    list are accepted; anything else gives the invalid marker
    {"__invalid__": True, "raw": targets}.
    """
    if targets is None:
        return None
    if isinstance(targets, dict):
        if "obs_col" in targets and "value" in targets:
            return {"obs_col": str(targets["obs_col"]), "value": targets["value"]}
    elif isinstance(targets, (tuple, list)) and len(targets) == 2:
        return {"obs_col": str(targets[0]), "value": targets[1]}
    return {"__invalid__": True, "raw": targets}


def _pick_most_abundant_category(df_pct):
    """The numeric column with the largest sum (first on ties), or None when there is none."""
    numeric = df_pct.select_dtypes(include="number")
    if numeric.shape[1] == 0:
        return None
    return numeric.sum(axis=0).idxmax()
