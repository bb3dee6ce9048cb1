"""The reproducible call text of a tool run, written from literals only."""

from __future__ import annotations

import ast
import dataclasses
import keyword
import math
from collections.abc import Mapping

import numpy as np


def _is_identifier(name) -> bool:
    return isinstance(name, str) and name.isidentifier() and not keyword.iskeyword(name)


def _literal(value, indent: int, used_classes: list, width: int = 88) -> str:
    """Python source for ``value`` that evaluates back to it; never code taken from the value."""
    pad = " " * indent
    inner = " " * (indent + 4)
    if value is None or isinstance(value, bool):
        return repr(value)
    # Subclasses (numpy's text scalars among them) would write their own repr,
    # such as np.str_('x'), which names a module the cell never imports.
    if isinstance(value, str):
        return repr(str(value))
    if isinstance(value, bytes):
        return repr(bytes(value))
    if isinstance(value, np.generic):
        value = value.item()
        return _literal(value, indent, used_classes, width)
    if isinstance(value, int):
        return repr(int(value))
    if isinstance(value, float):
        if math.isfinite(value):
            return repr(float(value))
        return f"float({str(value)!r})"
    if isinstance(value, np.ndarray):
        value = value.tolist()
    if dataclasses.is_dataclass(value) and not isinstance(value, type) and _is_identifier(type(value).__name__):
        cls = type(value).__name__
        if cls not in used_classes:
            used_classes.append(cls)
        parts = [
            (f.name, _literal(getattr(value, f.name), indent + 4, used_classes, width))
            for f in dataclasses.fields(value)
            if f.init
        ]
        flat = f"{cls}(" + ", ".join(f"{k}={v}" for k, v in parts) + ")"
        if len(flat) + indent <= width and "\n" not in flat:
            return flat
        body = "".join(f"{inner}{k}={v},\n" for k, v in parts)
        return f"{cls}(\n{body}{pad})"
    if isinstance(value, Mapping):
        parts = [
            (_literal(k, indent + 4, used_classes, width), _literal(v, indent + 4, used_classes, width))
            for k, v in value.items()
        ]
        flat = "{" + ", ".join(f"{k}: {v}" for k, v in parts) + "}"
        if len(flat) + indent <= width and "\n" not in flat:
            return flat
        body = "".join(f"{inner}{k}: {v},\n" for k, v in parts)
        return "{\n" + body + pad + "}"
    if isinstance(value, (list, tuple, set, frozenset)):
        items = list(value)
        if isinstance(value, (set, frozenset)):
            items = sorted(items, key=repr)
        parts = [_literal(v, indent + 4, used_classes, width) for v in items]
        if isinstance(value, tuple):
            open_, close = "(", ")"
            flat_body = ", ".join(parts) + ("," if len(parts) == 1 else "")
        elif isinstance(value, (set, frozenset)):
            if not parts:
                return "set()"
            open_, close = "{", "}"
            flat_body = ", ".join(parts)
        else:
            open_, close = "[", "]"
            flat_body = ", ".join(parts)
        flat = open_ + flat_body + close
        if len(flat) + indent <= width and "\n" not in flat:
            return flat
        body = "".join(f"{inner}{p},\n" for p in parts)
        return f"{open_}\n{body}{pad}{close}"
    # Anything else (tables, arbitrary objects) is written as its text: a value
    # must never be pasted into the user's next cell as code.
    return repr(str(value))


def build_repro_code_snippet_clean(
    tool_name,
    kwargs,
    *,
    adata_var_name: str = "adata",
    result_var_name: str = "result",
    assume_imported: bool = False,
    lumora_pkg_name: str = "lumora",
    data_class_names=None,
) -> str:
    """Python text that re-runs a tool call: ``result = tool(adata, key=value, ...)``.

    Every value is written as a literal (config records as constructor calls
    of their fields), so no argument text can become code.  The tool and the
    record types are imported from ``<lumora_pkg_name>.toolhub`` so the cell
    runs as it stands; ``assume_imported`` is accepted for call compatibility
    and changes nothing.  Raises ``ValueError`` when a name that must become
    code (tool, variable, package or record name) is not a Python identifier.
    """
    for label, name in (
        ("tool_name", tool_name),
        ("adata_var_name", adata_var_name),
        ("result_var_name", result_var_name),
    ):
        if not _is_identifier(name):
            raise ValueError(f"{label} must be a Python identifier, got {name!r}")
    pkg_parts = str(lumora_pkg_name).split(".")
    if not all(_is_identifier(p) for p in pkg_parts):
        raise ValueError(f"lumora_pkg_name must be a dotted Python name, got {lumora_pkg_name!r}")
    used_classes = [str(n) for n in (data_class_names or []) if _is_identifier(str(n))]
    args = []
    plain, odd = [], []
    for key, value in (kwargs or {}).items():
        (plain if _is_identifier(key) else odd).append((key, value))
    for key, value in plain:
        args.append(f"    {key}={_literal(value, 4, used_classes)},")
    if odd:
        mapping = dict(odd)
        args.append(f"    **{_literal(mapping, 4, used_classes)},")
    imports = [tool_name] + [c for c in used_classes if c != tool_name]
    lines = [f"from {'.'.join(pkg_parts)}.toolhub import {', '.join(imports)}", ""]
    lines.append(f"{result_var_name} = {tool_name}(")
    lines.append(f"    {adata_var_name},")
    lines.extend(args)
    lines.append(")")
    code = "\n".join(lines) + "\n"
    ast.parse(code)  # the builder only emits literals; a failure here is a bug, not user input
    return code
