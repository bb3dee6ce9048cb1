"""Numba's on-disk cache for umap's and pynndescent's kernels, in the test environments only.

umap and pynndescent compile most of their numba kernels without ``cache=True``, so every new process
that builds a neighbour graph or a UMAP compiles them again: 10-20 s of CPU each time, and the suite, the
tutorials, the benchmarks and the site's build start dozens of such processes. The Makefile copies this
module into the test environments with a ``.pth`` line that imports it at start-up. It only waits: when
umap or pynndescent is first imported, it makes numba's ``njit`` and ``jit`` cache what those two packages
compile (unless they say otherwise), and removes itself. Nothing else changes: the cached machine code is
what the compiler would make again, and a kernel numba cannot cache (one holding dynamic globals) is
compiled as before, with numba's note that it was not cached left out.

Users' environments never hold it: the wheels' demos run without it.
"""

import importlib.abc
import sys

_PACKAGES = frozenset({"umap", "pynndescent"})


def _caching(decorator):
    def decorate(*args, **kwargs):
        caller = sys._getframe(1).f_globals.get("__name__", "")
        if caller.partition(".")[0] in _PACKAGES:
            kwargs.setdefault("cache", True)
        return decorator(*args, **kwargs)

    return decorate


class _FirstImport(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name in _PACKAGES:
            sys.meta_path.remove(self)
            import warnings

            import numba
            from numba.core.errors import NumbaWarning

            numba.njit = _caching(numba.njit)
            numba.jit = _caching(numba.jit)
            warnings.filterwarnings("ignore", "Cannot cache compiled function", NumbaWarning)
        return None  # the import itself goes on as usual


sys.meta_path.insert(0, _FirstImport())
