"""Thread counts sized by the CPUs this process may run on.

A Slurm job, a Kubernetes pod or a container given 2 of a machine's 64 cores
still sees 64 in ``os.cpu_count()``.  Threads started for the cores it may
not use only contend for the ones it may; and numba, beneath pynndescent and
umap-learn, refuses a thread count above the CPUs it found at start, so a
count taken from the machine's cores crashes the neighbour graph of every
dataset large enough for approximate neighbours.  Every count lumora starts
threads with, or hands to a library beneath it, comes from :func:`usable_cpus`.
"""

from __future__ import annotations

import contextlib
import os
import sys

__all__ = ["usable_cpus", "fitting_jobs", "library_threads"]


def usable_cpus() -> int:
    """The number of CPUs this process may run on (its CPU affinity), at least 1."""
    process_cpu_count = getattr(os, "process_cpu_count", None)  # Python 3.13; honours -X cpu_count too
    if process_cpu_count is not None:
        count = process_cpu_count()
    else:
        try:
            count = len(os.sched_getaffinity(0))
        except (AttributeError, OSError):  # no affinity on this platform (macOS, Windows)
            count = os.cpu_count()
    return max(1, count or 1)


def fitting_jobs(n_jobs, usable: int):
    """A joblib-style ``n_jobs`` made to fit ``usable`` CPUs.

    A positive count is capped at ``usable``; -1 ("all") becomes ``usable``,
    and a count below -1 leaves that many CPUs less one free, as joblib reads
    it.  Anything else (0, not a number) is returned as it is, for the library
    it is meant for to report.
    """
    if isinstance(n_jobs, bool) or not isinstance(n_jobs, int):
        return n_jobs
    if n_jobs > 0:
        return min(n_jobs, usable)
    if n_jobs < 0:
        return max(1, usable + 1 + n_jobs)
    return n_jobs


@contextlib.contextmanager
def library_threads():
    """Run scanpy (and the numba code beneath it) on at most the usable CPUs; restore the settings after.

    The user's ``scanpy.settings.n_jobs`` (or scanpy's own default) is kept
    when it fits and capped when it does not, rather than raised to the usable
    count: the approximate neighbour graph, and so the layout, differ with the
    number of threads that build it, and a call must give the same answer it
    gave before on the same settings.  Also usable as a decorator.
    """
    import scanpy as sc

    limit = usable_cpus()
    numba = sys.modules.get("numba")  # scanpy imports it; never imported here for its own sake
    numba_threads = None
    if numba is not None:
        # numba sizes its pool once, at import (NUMBA_NUM_THREADS, the CPUs of that moment), and refuses
        # more threads than that: pynndescent asks it for scanpy's count
        ceiling = numba.config.NUMBA_NUM_THREADS
        if ceiling > limit:
            # the process was given fewer CPUs since, or NUMBA_NUM_THREADS asks for more than it has
            numba_threads = numba.get_num_threads()  # (starts numba's pool: only when it may need lowering)
        limit = max(1, min(limit, ceiling))
    n_jobs = sc.settings.n_jobs
    sc.settings.n_jobs = fitting_jobs(n_jobs, limit)
    try:
        if numba_threads is not None and numba_threads > limit:
            numba.set_num_threads(limit)
        yield
    finally:
        sc.settings.n_jobs = n_jobs
        if numba_threads is not None:
            numba.set_num_threads(numba_threads)
