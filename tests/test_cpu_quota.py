"""The usable CPUs under a container's CPU quota, and the library thread settings under tool calls in threads.

The cgroup files are written into a folder standing for the file system's root."""

import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from lumora import _cpus

# a hang guard only: every wait below ends on an event the test itself sets
HANG = 600


def _tree(root: Path, files: dict):
    for path, text in files.items():
        target = root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)


V2_POD = "0::/kubepods/pod1/ctr\n"
V1_DOCKER = "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n3:cpuset:/docker/abc\n"


@pytest.mark.parametrize(
    "files, quota",
    [
        # cgroup v2: 150 ms per 100 ms period in the container's cgroup
        ({"proc/self/cgroup": V2_POD, "sys/fs/cgroup/kubepods/pod1/ctr/cpu.max": "150000 100000\n"}, 1.5),
        # no quota here, a smaller one on the pod above it: the pod's holds
        (
            {
                "proc/self/cgroup": V2_POD,
                "sys/fs/cgroup/kubepods/pod1/ctr/cpu.max": "max 100000\n",
                "sys/fs/cgroup/kubepods/pod1/cpu.max": "200000 100000\n",
                "sys/fs/cgroup/cpu.max": "max 100000\n",
            },
            2.0,
        ),
        # a container's own cgroup namespace: the named path is not under the mount, which is the container's
        ({"proc/self/cgroup": V2_POD, "sys/fs/cgroup/cpu.max": "400000 100000\n"}, 4.0),
        ({"proc/self/cgroup": "0::/\n", "sys/fs/cgroup/cpu.max": "max 100000\n"}, None),
        ({"proc/self/cgroup": "0::/\n", "sys/fs/cgroup/cpu.max": "garbage\n"}, None),
        ({"proc/self/cgroup": "0::/\n"}, None),
        ({}, None),
        # cgroup v1: docker --cpus=0.5
        (
            {
                "proc/self/cgroup": V1_DOCKER,
                "sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us": "50000\n",
                "sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us": "100000\n",
            },
            0.5,
        ),
        (
            {
                "proc/self/cgroup": V1_DOCKER,
                "sys/fs/cgroup/cpu/cpu.cfs_quota_us": "-1\n",
                "sys/fs/cgroup/cpu/cpu.cfs_period_us": "100000\n",
            },
            None,
        ),
        # a hybrid host: v1's cpu controller and the unified hierarchy, the smaller quota holds
        (
            {
                "proc/self/cgroup": "4:cpu:/job\n0::/job\n",
                "sys/fs/cgroup/cpu/job/cpu.cfs_quota_us": "300000\n",
                "sys/fs/cgroup/cpu/job/cpu.cfs_period_us": "100000\n",
            },
            3.0,
        ),
    ],
)
def test_the_cgroup_cpu_quota_is_read(tmp_path, files, quota):
    _tree(tmp_path, files)
    assert _cpus.cgroup_cpu_quota(tmp_path) == quota


@pytest.mark.parametrize(
    "affinity, cpu_max, usable",
    [
        (8, "150000 100000", 2),  # a quota of 1.5 CPUs keeps two threads busy part of the time
        (8, "50000 100000", 1),  # at least one
        (2, "400000 100000", 2),  # affinity the smaller
        (8, "max 100000", 8),
    ],
)
def test_usable_cpus_are_the_smaller_of_affinity_and_quota(tmp_path, monkeypatch, affinity, cpu_max, usable):
    _tree(tmp_path, {"proc/self/cgroup": "0::/\n", "sys/fs/cgroup/cpu.max": cpu_max})
    monkeypatch.setattr(_cpus, "_affinity_cpus", lambda: affinity)
    assert _cpus.usable_cpus(tmp_path) == usable


@pytest.fixture
def scanpy_jobs(monkeypatch):
    sc = pytest.importorskip("scanpy")
    saved = sc.settings.n_jobs
    sc.settings.n_jobs = 64
    monkeypatch.setattr(_cpus, "usable_cpus", lambda: 2)
    yield sc
    sc.settings.n_jobs = saved


def _numba_threads():
    import sys

    numba = sys.modules.get("numba")
    return None if numba is None else numba.get_num_threads()


def test_tool_calls_in_two_threads_restore_the_settings_in_order(scanpy_jobs):
    """The first call leaves while the second still runs: the second keeps its capped count, the user's
    value comes back when the last call leaves, and each thread's numba count is its own again."""
    sc = scanpy_jobs
    entered = {name: threading.Event() for name in "ab"}
    leave = {name: threading.Event() for name in "ab"}

    def call(name):
        before = _numba_threads()
        try:
            with _cpus.library_threads():
                inside = (sc.settings.n_jobs, _numba_threads())
                entered[name].set()
                assert leave[name].wait(HANG)
                leaving = sc.settings.n_jobs
        finally:
            entered[name].set()
        return inside, leaving, _numba_threads() == before

    with ThreadPoolExecutor(2) as pool:
        try:
            a = pool.submit(call, "a")
            assert entered["a"].wait(HANG)
            b = pool.submit(call, "b")
            assert entered["b"].wait(HANG)
            leave["a"].set()
            a_seen = a.result(HANG)
            assert sc.settings.n_jobs == 2  # b still runs on the capped count
            leave["b"].set()
            b_seen = b.result(HANG)
        finally:  # a failed check lets the threads go
            for event in leave.values():
                event.set()
    assert sc.settings.n_jobs == 64
    for (jobs, numba_threads), leaving, numba_restored in (a_seen, b_seen):
        assert jobs == leaving == 2
        assert numba_restored
        assert numba_threads is None or numba_threads <= 2


def test_nested_tool_calls_restore_the_users_value_last(scanpy_jobs):
    sc = scanpy_jobs
    numba_before = _numba_threads()
    with _cpus.library_threads():
        with _cpus.library_threads():
            assert sc.settings.n_jobs == 2
        assert sc.settings.n_jobs == 2
    assert sc.settings.n_jobs == 64
    assert _numba_threads() == numba_before
    # an error inside a call restores them too
    with pytest.raises(RuntimeError), _cpus.library_threads():
        raise RuntimeError
    assert sc.settings.n_jobs == 64
