"""Write the cross-reference inventories of numpy, pandas, anndata, scanpy and matplotlib into docs/_inventories.

The site builds offline, so intersphinx cannot fetch the projects' own ``objects.inv``. This script
lists the public names of the installed libraries, points each at the page the project's
documentation site gives it (the URL patterns below), and writes them with Sphinx's own inventory
writer. A name is also listed under the module that defines it (``pandas.core.frame.DataFrame``),
since that is how a type in a signature is written out. Run it after upgrading one of the
libraries and commit the ``.inv`` files: ``python docs/make_inventories.py``.
"""

from __future__ import annotations

import importlib
import inspect
import warnings
from importlib.metadata import version
from pathlib import Path
from types import SimpleNamespace

from sphinx.util.inventory import InventoryFile

OUT = Path(__file__).resolve().parent / "_inventories"

# project -> (the site the inventory's pages live under, as conf.py names it)
SITES = {
    "numpy": "https://numpy.org/doc/stable/",
    "pandas": "https://pandas.pydata.org/docs/",
    "anndata": "https://anndata.readthedocs.io/en/stable/",
    "scanpy": "https://scanpy.readthedocs.io/en/stable/",
    "matplotlib": "https://matplotlib.org/stable/",
}


class _Entries:
    """name -> (role, page, anchor, shown name); the first page given for a name is kept."""

    def __init__(self):
        self.items: dict[str, tuple[str, str, str, str]] = {}
        self.aliases: set[str] = set()  # names listed under their defining module; a public name replaces one

    def add(self, name: str, obj, page: str, anchor: str | None = None, shown: str | None = None):
        role = _role(obj)
        if role is None or (name in self.items and name not in self.aliases):
            return
        self.aliases.discard(name)
        self.items[name] = (role, page, anchor if anchor is not None else name, shown or name)
        # the name under the module that defines it, as signatures spell a type
        defined = getattr(obj, "__module__", None)
        qualname = getattr(obj, "__qualname__", None)
        if isinstance(defined, str) and isinstance(qualname, str) and "<" not in qualname:
            alias = f"{defined}.{qualname}"
            if alias != name and alias not in self.items:
                self.items[alias] = (role, page, anchor if anchor is not None else name, shown or name)
                self.aliases.add(alias)


def _role(obj) -> str | None:
    if inspect.isclass(obj):
        return "exception" if issubclass(obj, BaseException) else "class"
    if inspect.ismodule(obj):
        return "module"
    if callable(obj):
        return "function"
    return None


def _public(module) -> list[tuple[str, object]]:
    names = getattr(module, "__all__", None) or [n for n in dir(module) if not n.startswith("_")]
    found = []
    for name in names:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                obj = getattr(module, name)
            except (AttributeError, ImportError):  # a lazily loaded name whose module is not installed
                continue
        if not inspect.ismodule(obj):
            found.append((name, obj))
    return found


def _methods(entries: _Entries, cls, name: str, page_of):
    """Public methods and properties of a class, each on its own page as the projects document them."""
    for attr, value in vars(cls).items():
        if attr.startswith("_"):
            continue
        if isinstance(value, property) or callable(value) or inspect.isdatadescriptor(value):
            full = f"{name}.{attr}"
            role = "property" if isinstance(value, property) or inspect.isdatadescriptor(value) else "method"
            entries.items.setdefault(full, (role, page_of(full), full, full))
            alias = f"{cls.__module__}.{cls.__qualname__}.{attr}"
            entries.items.setdefault(alias, (role, page_of(full), full, full))


def numpy_entries() -> _Entries:
    """Names of numpy: reference/generated/<name>.html, scalar types on the scalars page."""
    import numpy as np

    e = _Entries()
    for name, obj in _public(np):
        if inspect.isclass(obj) and issubclass(obj, np.generic):
            e.add(f"numpy.{name}", obj, "reference/arrays.scalars.html")
        else:
            e.add(f"numpy.{name}", obj, f"reference/generated/numpy.{name}.html")
    _methods(e, np.ndarray, "numpy.ndarray", lambda full: f"reference/generated/{full}.html")
    e.add("numpy.random.Generator", np.random.Generator, "reference/random/generator.html")
    e.add("numpy.random.default_rng", np.random.default_rng, "reference/random/generator.html")
    e.add("numpy.random.RandomState", np.random.RandomState, "reference/random/legacy.html")
    for name in ("ArrayLike", "DTypeLike", "NDArray"):
        e.items.setdefault(f"numpy.typing.{name}", ("data", "reference/typing.html", f"numpy.typing.{name}", "-"))
    return e


def pandas_entries() -> _Entries:
    """Names of pandas: reference/api/<name>.html, methods included."""
    import pandas as pd

    e = _Entries()
    page = "reference/api/{}.html".format
    for name, obj in _public(pd):
        e.add(f"pandas.{name}", obj, page(f"pandas.{name}"))
    for cls in (pd.DataFrame, pd.Series, pd.Index, pd.Categorical, pd.MultiIndex, pd.CategoricalIndex):
        _methods(e, cls, f"pandas.{cls.__name__}", page)
    for name, obj in _public(pd.api.types):
        e.add(f"pandas.api.types.{name}", obj, page(f"pandas.api.types.{name}"))
    return e


def anndata_entries() -> _Entries:
    """Names of anndata: generated/<name>.html, the readers and writers under anndata.io."""
    import anndata as ad

    e = _Entries()
    page = "generated/{}.html".format
    for sub in ("io", "experimental"):
        module = importlib.import_module(f"anndata.{sub}")
        for name, obj in _public(module):
            e.add(f"anndata.{sub}.{name}", obj, page(f"anndata.{sub}.{name}"))
    io_names = {n for n, _ in _public(importlib.import_module("anndata.io"))}
    for name, obj in _public(ad):
        # the readers and writers are documented once, under anndata.io
        full = f"anndata.io.{name}" if name in io_names else f"anndata.{name}"
        e.add(f"anndata.{name}", obj, page(full), anchor=full)
    _methods(e, ad.AnnData, "anndata.AnnData", page)
    return e


def scanpy_entries() -> _Entries:
    """Names of scanpy: generated/<name>.html for the pp, tl, pl, get and datasets functions."""
    import scanpy as sc

    e = _Entries()
    page = "generated/{}.html".format
    for sub in ("pp", "tl", "pl", "get", "datasets", "queries", "metrics"):
        module = getattr(sc, sub, None)
        if module is None:
            continue
        for name, obj in _public(module):
            e.add(f"scanpy.{sub}.{name}", obj, page(f"scanpy.{sub}.{name}"))
    for name, obj in _public(sc):
        if callable(obj):
            e.add(f"scanpy.{name}", obj, page(f"scanpy.{name}"))
    for cls in (sc.pl.DotPlot, sc.pl.MatrixPlot, sc.pl.StackedViolin):
        _methods(e, cls, f"scanpy.pl.{cls.__name__}", page)
    return e


def matplotlib_entries() -> _Entries:
    """Names of matplotlib: figures, axes and their methods, pyplot, colours and patches."""
    import matplotlib
    import matplotlib.axes
    import matplotlib.colors
    import matplotlib.figure
    import matplotlib.gridspec
    import matplotlib.patches
    import matplotlib.pyplot as plt

    e = _Entries()
    gen = "api/_as_gen/{}.html".format
    # classes documented on their module's page
    for full, page in (
        ("matplotlib.figure.Figure", "api/figure_api.html"),
        ("matplotlib.figure.SubFigure", "api/figure_api.html"),
        ("matplotlib.artist.Artist", "api/artist_api.html"),
        ("matplotlib.text.Text", "api/text_api.html"),
        ("matplotlib.colorbar.Colorbar", "api/colorbar_api.html"),
        ("matplotlib.transforms.Bbox", "api/transformations.html"),
        ("matplotlib.legend.Legend", "api/legend_api.html"),
    ):
        module, name = full.rsplit(".", 1)
        e.add(full, getattr(importlib.import_module(module), name), page)
    e.add("matplotlib.axes.Axes", matplotlib.axes.Axes, gen("matplotlib.axes.Axes"))
    _methods(e, matplotlib.axes.Axes, "matplotlib.axes.Axes", gen)
    for module in (matplotlib.colors, matplotlib.patches, matplotlib.gridspec):
        for name, obj in _public(module):
            if inspect.isclass(obj) and obj.__module__ == module.__name__:
                e.add(f"{module.__name__}.{name}", obj, gen(f"{module.__name__}.{name}"))
    for name, obj in _public(plt):
        if inspect.isfunction(obj) and obj.__module__ == "matplotlib.pyplot":
            e.add(f"matplotlib.pyplot.{name}", obj, gen(f"matplotlib.pyplot.{name}"))
    return e


def write(project: str, entries: _Entries) -> Path:
    """Write one project's inventory with Sphinx's inventory writer; returns its path."""
    objects = [
        (name, "-" if shown == name else shown, role, page, anchor, 1)
        for name, (role, page, anchor, shown) in entries.items.items()
    ]
    domain = SimpleNamespace(name="py", get_objects=lambda: objects)
    env = SimpleNamespace(
        config=SimpleNamespace(project=project, version=version(project)),
        domains=SimpleNamespace(sorted=lambda: [domain]),
    )
    builder = SimpleNamespace(get_target_uri=lambda page: page)
    OUT.mkdir(exist_ok=True)
    path = OUT / f"{project}.inv"
    InventoryFile.dump(path, env, builder)
    return path


MAKERS = {
    "numpy": numpy_entries,
    "pandas": pandas_entries,
    "anndata": anndata_entries,
    "scanpy": scanpy_entries,
    "matplotlib": matplotlib_entries,
}

if __name__ == "__main__":
    for project, make in MAKERS.items():
        entries = make()
        print(f"{write(project, entries)}: {len(entries.items)} names")
