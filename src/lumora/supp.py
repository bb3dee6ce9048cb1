"""Dataset structure trees and cell-type abbreviations.

``show_tree`` returns the printable structure of an AnnData object or of a
nested map of stored results.  ``get_abbreviations`` and
``get_abbreviations_uni`` give the short names used for cell types in plot
labels and panel titles.
"""

from __future__ import annotations

from collections.abc import Mapping

__all__ = ["show_tree", "get_abbreviations", "get_abbreviations_uni"]


# ---------------------------------------------------------------------------
# structure tree
# ---------------------------------------------------------------------------

_BRANCH, _LAST, _PIPE, _BLANK = "├── ", "└── ", "│   ", "    "


def _shape_text(shape) -> str:
    return " × ".join(str(int(s)) for s in shape)


def _short_repr(value, limit: int = 60) -> str:
    text = repr(value)
    text = " ".join(text.split())
    return text if len(text) <= limit else text[: limit - 3] + "..."


def _describe(value) -> str:
    """One-line description of a value: its type and, where it has one, its shape."""
    import numpy as np
    import pandas as pd

    if value is None or isinstance(value, (bool, int, float, str, np.generic)):
        return f"{type(value).__name__}: {_short_repr(value)}"
    if isinstance(value, pd.DataFrame):
        return f"DataFrame ({_shape_text(value.shape)})"
    if isinstance(value, pd.Series):
        return f"Series ({len(value)}, {value.dtype})"
    if isinstance(value, np.ndarray):
        return f"ndarray ({_shape_text(value.shape)}, {value.dtype})"
    if hasattr(value, "shape") and hasattr(value, "dtype"):  # sparse matrices and the like
        try:
            return f"{type(value).__name__} ({_shape_text(value.shape)}, {value.dtype})"
        except Exception:
            pass
    if isinstance(value, Mapping):
        n = len(value)
        return f"{type(value).__name__} ({n} key{'' if n == 1 else 's'})"
    if isinstance(value, (list, tuple, set, frozenset)):
        n = len(value)
        return f"{type(value).__name__} ({n} item{'' if n == 1 else 's'})"
    return type(value).__name__


def _is_container(value) -> bool:
    return isinstance(value, (Mapping, list, tuple))


def _children(value, max_items: int):
    """Labelled children of a container, the first ``max_items`` of them, and how many were left out."""
    import pandas as pd

    if isinstance(value, pd.DataFrame):
        dtypes = value.dtypes.iloc[:max_items]
        return [(str(c), f"{t}") for c, t in dtypes.items()], max(0, value.shape[1] - max_items)
    if isinstance(value, Mapping):
        keys = list(value.keys())
        return [(str(k), value[k]) for k in keys[:max_items]], max(0, len(keys) - max_items)
    seq = list(value)
    return [(f"[{i}]", v) for i, v in enumerate(seq[:max_items])], max(0, len(seq) - max_items)


def _is_flat_list(value) -> bool:
    # Long lists of plain values read better as one shortened line than as one line per item.
    return isinstance(value, (list, tuple)) and not any(_is_container(v) for v in value)


def _inline_summary(value) -> str:
    """What follows a child's description on its own line: first items of a flat list, columns of a table."""
    import pandas as pd

    if isinstance(value, pd.DataFrame) and len(value.columns):
        cols = [str(c) for c in value.columns[:8]]
        more = len(value.columns) - len(cols)
        return f" [columns: {', '.join(cols)}{f', ... +{more}' if more else ''}]"
    if _is_flat_list(value) and value:
        shown = ", ".join(_short_repr(v, 30) for v in list(value)[:5])
        return f" [{shown}{', ...' if len(value) > 5 else ''}]"
    return ""


def _walk(
    value, prefix: str, depth: int, max_depth: int, max_items: int, lines: list, table_columns: bool = False
) -> None:
    """Append the tree lines of ``value``'s children.

    Tables list their columns one per line only when ``table_columns`` is set (the dataset's obs and
    var); elsewhere they are summarised inline.
    """
    import pandas as pd

    if isinstance(value, pd.DataFrame):
        if not table_columns:
            return
        items, rest = _children(value, max_items)
        entries = [(name, None, dtype) for name, dtype in items]
    elif _is_container(value) and not _is_flat_list(value):
        items, rest = _children(value, max_items)
        entries = [(name, child, None) for name, child in items]
    else:
        return
    n = len(entries) + (1 if rest else 0)
    for i, (name, child, text) in enumerate(entries):
        last = i == n - 1
        head = prefix + (_LAST if last else _BRANCH)
        if text is not None:
            lines.append(f"{head}{name}: {text}")
            continue
        lines.append(f"{head}{name}: {_describe(child)}{_inline_summary(child)}")
        if _is_container(child) and not _is_flat_list(child) and len(child):
            if depth + 1 >= max_depth:
                lines.append(prefix + (_BLANK if last else _PIPE) + _LAST + "...")
            else:
                _walk(child, prefix + (_BLANK if last else _PIPE), depth + 1, max_depth, max_items, lines)
    if rest:
        lines.append(f"{prefix}{_LAST}... ({rest} more)")


def _anndata_tree(adata, max_depth: int, max_items: int) -> list:
    lines = [f"AnnData ({adata.n_obs} obs × {adata.n_vars} vars)"]
    sections = [("X", adata.X)]
    sections.append(("obs", adata.obs))
    sections.append(("var", adata.var))
    for name in ("obsm", "varm", "obsp", "varp", "layers"):
        mapping = getattr(adata, name, None)
        if mapping is not None:
            sections.append((name, {k: mapping[k] for k in mapping.keys()}))
    from ._order import ordered_entry

    # the stored results under the names they stand for, not the escaped form of their keys, and in the
    # dataset's one order, not the order of the file they were read from
    sections.append(("uns", {key: ordered_entry(adata, key) for key in adata.uns.keys()}))
    for i, (name, value) in enumerate(sections):
        last = i == len(sections) - 1
        head = _LAST if last else _BRANCH
        if name == "X":
            lines.append(f"{head}X: {_describe(value) if value is not None else 'None'}")
            continue
        lines.append(f"{head}{name}: {_describe(value)}")
        _walk(value, _BLANK if last else _PIPE, 1, max_depth, max_items, lines, table_columns=name in ("obs", "var"))
    return lines


def show_tree(obj, max_depth: int = 4, max_items: int = 30) -> str:
    """Return the printable structure of an AnnData object or a nested map.

    Keys are listed with the type of their value and, where it has one, its
    shape; maps and lists are entered down to ``max_depth`` levels, at most
    ``max_items`` children are listed per level, flat lists are shortened to
    their first items.  The result is text: ``print(show_tree(adata))``.
    """
    max_depth = max(1, int(max_depth))
    max_items = max(1, int(max_items))
    try:
        import anndata

        is_adata = isinstance(obj, anndata.AnnData)
    except ImportError:  # pragma: no cover - anndata is a dependency
        is_adata = False
    if is_adata:
        return "\n".join(_anndata_tree(obj, max_depth, max_items))
    lines = [_describe(obj) + _inline_summary(obj)]
    _walk(obj, "", 0, max_depth, max_items, lines, table_columns=True)
    return "\n".join(lines)


# ---------------------------------------------------------------------------
# cell-type abbreviations
# ---------------------------------------------------------------------------

_ABBREV_MAJOR = {
    "T cell": "T",
    "T cells": "T",
    "B cell": "B",
    "B cells": "B",
    "NK cell": "NK",
    "NK cells": "NK",
    "NK/T cell": "NK/T",
    "T/NK cell": "T/NK",
    "Myeloid cell": "Mye",
    "Myeloid cells": "Mye",
    "Myeloid": "Mye",
    "Lymphoid cell": "Lym",
    "Epithelial cell": "Epi",
    "Epithelial cells": "Epi",
    "Epithelial": "Epi",
    "Endothelial cell": "Endo",
    "Endothelial cells": "Endo",
    "Endothelial": "Endo",
    "Fibroblast": "Fib",
    "Fibroblasts": "Fib",
    "Stromal cell": "Str",
    "Stromal cells": "Str",
    "Mesenchymal cell": "Mes",
    "Smooth muscle cell": "SMC",
    "Pericyte": "Peri",
    "Pericytes": "Peri",
    "Plasma cell": "Plasma",
    "Plasma cells": "Plasma",
    "Mast cell": "Mast",
    "Mast cells": "Mast",
    "Neutrophil": "Neut",
    "Neutrophils": "Neut",
    "Erythrocyte": "Ery",
    "Platelet": "Plt",
    "Hepatocyte": "Hep",
    "Keratinocyte": "KC",
    "Melanocyte": "Mel",
    "Adipocyte": "Adipo",
    "Neuron": "Neuro",
    "Glial cell": "Glia",
    "Tumor cell": "Tumor",
    "Malignant cell": "Malig",
    "Cancer cell": "Cancer",
}

_ABBREV_MINOR = {
    "CD4+ T cell": "CD4T",
    "CD4 T cell": "CD4T",
    "CD8+ T cell": "CD8T",
    "CD8 T cell": "CD8T",
    "Regulatory T cell": "Treg",
    "Treg cell": "Treg",
    "gamma-delta T cell": "gdT",
    "Gamma delta T cell": "gdT",
    "MAIT cell": "MAIT",
    "Naive B cell": "NaiveB",
    "Memory B cell": "MemB",
    "Germinal center B cell": "GCB",
    "Monocyte": "Mono",
    "Monocytes": "Mono",
    "Classical monocyte": "cMono",
    "Non-classical monocyte": "ncMono",
    "Macrophage": "Mac",
    "Macrophages": "Mac",
    "Dendritic cell": "DC",
    "Dendritic cells": "DC",
    "Conventional dendritic cell": "cDC",
    "Plasmacytoid dendritic cell": "pDC",
    "Plasmacytoid DC": "pDC",
    "Cancer-associated fibroblast": "CAF",
    "Myofibroblast": "MyoFib",
    "Inflammatory fibroblast": "iFib",
    "Lymphatic endothelial cell": "LEC",
    "Vascular endothelial cell": "VEC",
    "Tip cell": "Tip",
    "Basal cell": "Basal",
    "Luminal cell": "Lum",
    "Club cell": "Club",
    "Ciliated cell": "Cil",
    "Goblet cell": "Gob",
    "Alveolar type 1 cell": "AT1",
    "Alveolar type 2 cell": "AT2",
    "Enterocyte": "Ent",
    "Cholangiocyte": "Chol",
    "Innate lymphoid cell": "ILC",
}

_ABBREV_SUBSET = {
    "Naive CD4+ T cell": "CD4T_N",
    "Memory CD4+ T cell": "CD4T_M",
    "Effector memory CD4+ T cell": "CD4T_EM",
    "Central memory CD4+ T cell": "CD4T_CM",
    "Follicular helper T cell": "Tfh",
    "T helper 1 cell": "Th1",
    "T helper 2 cell": "Th2",
    "T helper 17 cell": "Th17",
    "Naive CD8+ T cell": "CD8T_N",
    "Effector memory CD8+ T cell": "CD8T_EM",
    "Central memory CD8+ T cell": "CD8T_CM",
    "Cytotoxic CD8+ T cell": "CD8T_Cyto",
    "Exhausted CD8+ T cell": "CD8T_Ex",
    "Tissue-resident memory T cell": "Trm",
    "Proliferating T cell": "T_Prolif",
    "CD56bright NK cell": "NK_bright",
    "CD56dim NK cell": "NK_dim",
    "M1 macrophage": "M1Mac",
    "M2 macrophage": "M2Mac",
    "Tumor-associated macrophage": "TAM",
    "Alveolar macrophage": "AlvMac",
    "Kupffer cell": "Kupffer",
    "Microglia": "MG",
    "Type 1 conventional dendritic cell": "cDC1",
    "Type 2 conventional dendritic cell": "cDC2",
    "Mature regulatory dendritic cell": "mregDC",
    "Matrix CAF": "mCAF",
    "Inflammatory CAF": "iCAF",
    "Myofibroblastic CAF": "myCAF",
    "Antigen-presenting CAF": "apCAF",
    "Arterial endothelial cell": "ArtEC",
    "Venous endothelial cell": "VenEC",
    "Capillary endothelial cell": "CapEC",
    "CD4+ T naive": "CD4T_N",
    "CD4+ Treg": "Treg",
    "CD8+ T effector": "CD8T_Eff",
    "CD8+ T exhausted": "CD8T_Ex",
    "C1QC+ Macrophage": "C1QC+ Mac",
    "SPP1+ Macrophage": "SPP1+ Mac",
    "Luminal HR+": "LumHR+",
    "Luminal progenitor": "LumProg",
    "Basal epithelial": "BasalEpi",
    "Cycling epithelial": "CycEpi",
    "Lymphatic EC": "LEC",
    "Vascular EC": "VEC",
    "Memory B": "MemB",
    "Naive B": "NaiveB",
}


def get_abbreviations() -> dict:
    """Abbreviations by taxonomy column: {column: {full cell-type name: short name}}.

    A fresh map on every call, so callers may change it freely.

    Returns
    -------
    dict
        ``{"celltype_major": {...}, "celltype_minor": {...}, "celltype_subset": {...}}``, each a
        map of full cell-type names to the short names the figures show.
    """
    return {
        "celltype_major": dict(_ABBREV_MAJOR),
        "celltype_minor": dict(_ABBREV_MINOR),
        "celltype_subset": dict(_ABBREV_SUBSET),
    }


def get_abbreviations_uni() -> dict:
    """One flat map {full cell-type name: short name} over all taxonomy levels.

    Longer names come first: callers that replace names inside titles go
    through the map in order, so "Regulatory T cell" is shortened before the
    "T cell" inside it could be.
    """
    merged = {}
    for level in (_ABBREV_SUBSET, _ABBREV_MINOR, _ABBREV_MAJOR):
        for full, short in level.items():
            merged.setdefault(full, short)
    return dict(sorted(merged.items(), key=lambda kv: -len(kv[0])))
