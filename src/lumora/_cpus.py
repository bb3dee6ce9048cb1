"""Thread counts sized by the CPUs this process may run on.

A Slurm job, a Kubernetes pod or a container given 2 of a machine's 64 cores
still sees 64 in ``os.cpu_count()``.  Threads started for the cores it may
not use only contend for the ones it may; and numba, beneath pynndescent and
umap-learn, refuses a thread count above the CPUs it found at start, so a
count taken from the machine's cores crashes the neighbour graph of every
dataset large enough for approximate neighbours.  Every count lumora starts
threads with, or hands to a library beneath it, comes from :func:`usable_cpus`.

A process may be held to fewer CPUs in two ways: its CPU affinity (``taskset``,
Slurm) names the cores it may run on, and a CPU quota of its cgroup (Kubernetes
limits, ``docker --cpus``) lets it run on every core but throttles it once its
threads together used the quota's share of each period.  Both count.
"""

from __future__ import annotations

import contextlib
import math
import os
import sys
import threading
from pathlib import Path

__all__ = ["usable_cpus", "fitting_jobs", "library_threads"]

# Where cgroup v1 mounts its cpu controller (the second and third are the same hierarchy under
# another name on some distributions).
_V1_CPU_MOUNTS = ("sys/fs/cgroup/cpu,cpuacct", "sys/fs/cgroup/cpu", "sys/fs/cgroup/cpuacct,cpu")


def _affinity_cpus() -> int | None:
    process_cpu_count = getattr(os, "process_cpu_count", None)  # Python 3.13; honours -X cpu_count too
    if process_cpu_count is not None:
        return process_cpu_count()
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):  # no affinity on this platform (macOS, Windows)
        return os.cpu_count()


def _read(path: Path) -> str | None:
    try:
        return path.read_text().strip()
    except (OSError, UnicodeDecodeError):
        return None


def _cgroup_dirs(mount: Path, cgroup: str):
    """The process's cgroup folder under ``mount`` and its ancestors up to the mount, innermost first.

    A quota set on an ancestor (a systemd slice, a pod holding several containers) holds for every
    cgroup beneath it.  Inside a container with its own cgroup namespace the path read from
    /proc/self/cgroup may not exist under the mount, which is then the container's own cgroup.
    """
    parts = [p for p in cgroup.strip("/").split("/") if p and p not in (".", "..")]
    dirs = [mount.joinpath(*parts[:n]) for n in range(len(parts), 0, -1)]
    return [d for d in dirs if d.is_dir()] + [mount]


def _quota_v2(root: Path, cgroup: str) -> float | None:
    limits = []
    for folder in _cgroup_dirs(root / "sys/fs/cgroup", cgroup):
        fields = (_read(folder / "cpu.max") or "").split()
        # "max 100000": no quota; "200000 100000": 200 ms of CPU time per 100 ms period
        if len(fields) == 2 and fields[0] != "max":
            try:
                quota, period = int(fields[0]), int(fields[1])
            except ValueError:
                continue
            if quota > 0 and period > 0:
                limits.append(quota / period)
    return min(limits, default=None)


def _quota_v1(root: Path, cgroup: str) -> float | None:
    limits = []
    for mount in _V1_CPU_MOUNTS:
        if not (root / mount).is_dir():
            continue
        for folder in _cgroup_dirs(root / mount, cgroup):
            try:
                quota = int(_read(folder / "cpu.cfs_quota_us") or "-1")  # -1: no quota
                period = int(_read(folder / "cpu.cfs_period_us") or "0")
            except ValueError:
                continue
            if quota > 0 and period > 0:
                limits.append(quota / period)
        break
    return min(limits, default=None)


def cgroup_cpu_quota(root: str | os.PathLike = "/") -> float | None:
    """The CPUs' worth of time per period the process's cgroup quota allows, or None without a quota.

    Read from cgroup v2's ``cpu.max`` or cgroup v1's ``cpu.cfs_quota_us`` and
    ``cpu.cfs_period_us``, for the cgroup /proc/self/cgroup names and its
    ancestors; ``root`` is the folder those paths are read under (``/`` but in tests).
    """
    root = Path(root)
    table = _read(root / "proc/self/cgroup")
    if not table:
        return None
    v2_path = None
    v1_path = None
    for line in table.splitlines():
        fields = line.split(":", 2)
        if len(fields) != 3:
            continue
        hierarchy, controllers, path = fields
        if hierarchy == "0" and controllers == "":
            v2_path = path
        elif "cpu" in controllers.split(","):
            v1_path = path
    quotas = []
    if v1_path is not None:
        quotas.append(_quota_v1(root, v1_path))
    if v2_path is not None:
        quotas.append(_quota_v2(root, v2_path))
    return min((q for q in quotas if q is not None), default=None)


def usable_cpus(root: str | os.PathLike = "/") -> int:
    """The number of CPUs this process may keep busy, at least 1.

    The smaller of its CPU affinity and its cgroup's CPU quota (rounded up: a
    quota of 1.5 CPUs keeps two threads busy part of the time).
    """
    count = _affinity_cpus() or 1
    quota = cgroup_cpu_quota(root)
    if quota is not None:
        count = min(count, math.ceil(quota))
    return max(1, count)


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


# scanpy's n_jobs is one setting of the process: tool calls running at once in several threads, or one
# inside another, must not each save and restore it, or the first to finish would put back the value it
# saved while a later call still runs, and the last would leave its capped value behind. The first call
# to enter saves the user's value and the last to leave restores it.  numba's thread count is kept per
# thread by numba itself, so each call saves and restores its own thread's.
_scanpy_lock = threading.Lock()
_scanpy_users = 0
_scanpy_saved = None


@contextlib.contextmanager
def library_threads():
    """Run scanpy (and the numba code beneath it) on at most the usable CPUs; restore the settings after.

    The user's ``scanpy.settings.n_jobs`` (or scanpy's own default) is kept
    when it fits and capped when it does not, rather than raised to the usable
    count: the approximate neighbour graph, and so the layout, differ with the
    number of threads that build it, and a call must give the same answer it
    gave before on the same settings.  Calls may run at once in several threads
    and inside one another.  Also usable as a decorator.
    """
    global _scanpy_users, _scanpy_saved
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
    with _scanpy_lock:
        if _scanpy_users == 0:
            _scanpy_saved = sc.settings.n_jobs
            sc.settings.n_jobs = fitting_jobs(_scanpy_saved, limit)
        _scanpy_users += 1
    try:
        if numba_threads is not None and numba_threads > limit:
            numba.set_num_threads(limit)
        yield
    finally:
        with _scanpy_lock:
            _scanpy_users -= 1
            if _scanpy_users == 0:
                sc.settings.n_jobs = _scanpy_saved
                _scanpy_saved = None
        if numba_threads is not None:
            numba.set_num_threads(numba_threads)
