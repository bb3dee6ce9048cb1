"""Optional packages of the analysis library, imported once at load.

scanpy (with anndata), statannotations, seaborn and plotly are declared
dependencies, so a normal install has them all.  When one cannot be imported
the library still loads: the package's warning line is printed, its flag is
false and its names stay unbound.  Nothing is ever installed from here: running
a package installer at import would run downloaded code unchecked and cannot
work offline.

Library functions obtain these objects through :func:`require`, which raises
an ``ImportError`` naming the missing package instead of failing later on an
undefined name::

    sns = require("sns")
"""

from __future__ import annotations

__all__ = ["SCANVPY", "STATANNOT", "SEABORN", "require", "optional", "bound_names"]


def _scanpy():
    import scanpy

    return scanpy


def _anndata():
    import anndata

    return anndata


def _annotator():
    from statannotations.Annotator import Annotator

    return Annotator


def _seaborn():
    import seaborn

    return seaborn


def _plotly_go():
    import plotly.graph_objects

    return plotly.graph_objects


# (flag, package, warning line, [(bound name, importer), ...]) in load order.
# The two lines ending in a blank are printed exactly so.
_BLOCKS = (
    ("SCANVPY", "scanpy", "WARNING: scanpy not installed.", (("sc", _scanpy), ("anndata", _anndata))),
    (
        "STATANNOT",
        "statannotations",
        "WARNING: statannotations not installed or not available. ",
        (("Annotator", _annotator),),
    ),
    ("SEABORN", "seaborn", "WARNING: seaborn not installed or not available. ", (("sns", _seaborn),)),
    (None, "plotly", "WARNING: plotly not installed.", (("go", _plotly_go),)),
)

_bound: dict[str, object] = {}
_missing: dict[str, tuple[str, ImportError]] = {}  # bound name -> (package, error)
_flags: dict[str, bool] = {}


def _load() -> None:
    for flag, package, warning_line, imports in _BLOCKS:
        if flag is not None:
            _flags[flag] = True
        for position, (name, importer) in enumerate(imports):
            try:
                _bound[name] = importer()
            except ImportError as err:  # anything else ends the load, as it should
                print(warning_line)
                if flag is not None:
                    _flags[flag] = False
                # What failed and everything after it in this block stays unbound;
                # what imported before it (scanpy without anndata) stays usable.
                for later, _ in imports[position:]:
                    _missing[later] = (package, err)
                break


_load()

SCANVPY: bool = _flags["SCANVPY"]
STATANNOT: bool = _flags["STATANNOT"]
SEABORN: bool = _flags["SEABORN"]


def bound_names() -> dict:
    """The optional objects that imported, by their library name (``sc``, ``sns``, ...)."""
    return dict(_bound)


def optional(name: str, default=None):
    """The optional object bound as ``name``, or ``default`` when its package is missing."""
    return _bound.get(name, default)


def require(name: str):
    """Return the optional object bound as ``name``, or raise ``ImportError`` naming its package."""
    try:
        return _bound[name]
    except KeyError:
        pass
    if name not in _missing:
        raise KeyError(f"unknown optional name {name!r}")
    package, err = _missing[name]
    raise ImportError(
        f"This function needs the package '{package}', which could not be imported ({err}). "
        f"Install '{package}' and restart the interpreter."
    ) from err
