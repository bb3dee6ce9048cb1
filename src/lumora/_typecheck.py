"""Exact-type checks for parameters declared as ``str``, ``dict`` or ``int``.

A parameter annotated ``str`` or ``dict`` accepts exactly that type: other
types, subclasses and None raise ``TypeError`` naming the parameter (None is
accepted where None is the parameter's default).  A parameter annotated ``int``
accepts any real number and is truncated to an integer.  Other parameters are
not checked.
"""

from __future__ import annotations

import functools
import inspect
import numbers
import os

from ._shown import shown_name

__all__ = ["strict_types", "check_exact", "as_int"]

_EXACT = {"str": str, "dict": dict, str: str, dict: dict}
_INT = ("int", int)


def check_exact(name: str, value, typ: type, *, allow_none: bool = False) -> None:
    """Raise ``TypeError`` unless ``type(value) is typ`` (or None when allowed)."""
    if value is None and allow_none:
        return
    if type(value) is not typ:
        said = f"Argument '{name}' has incorrect type (expected {typ.__name__}, got {type(value).__name__})"
        if typ is str and isinstance(value, os.PathLike):
            said += f"; give the path as text: str(path), here {shown_name(os.fspath(value))}"
        raise TypeError(said)


def as_int(name: str, value, *, allow_none: bool = False):
    """Truncate a real number to ``int``; refuse anything else with ``TypeError``."""
    if value is None and allow_none:
        return None
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        return int(value)
    if isinstance(value, bool):
        return int(value)
    raise TypeError(f"an integer is required for argument '{name}', got {type(value).__name__}")


def strict_types(fn):
    """Decorate ``fn`` so its ``str``/``dict``/``int`` parameters are checked on every call."""
    sig = inspect.signature(fn)
    checks = []
    for pname, param in sig.parameters.items():
        ann = param.annotation
        if ann in _EXACT:
            checks.append((pname, "exact", _EXACT[ann], param.default is None))
        elif ann in _INT:
            checks.append((pname, "int", int, param.default is None))
    if not checks:
        return fn

    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        bound = sig.bind(*args, **kwargs)
        arguments = bound.arguments
        for pname, kind, typ, allow_none in checks:
            if pname not in arguments:
                continue  # the default applies
            value = arguments[pname]
            if kind == "exact":
                check_exact(pname, value, typ, allow_none=allow_none)
            else:
                arguments[pname] = as_int(pname, value, allow_none=allow_none)
        return fn(*bound.args, **bound.kwargs)

    wrapper.__signature__ = sig
    return wrapper
