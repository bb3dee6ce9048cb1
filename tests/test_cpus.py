"""Threads sized by the CPUs the process may use (a Slurm job, a pod, a container pinned to a few of the machine's
cores), never by the machine's cores: lumora's kernels and every count handed to scanpy, numba and pynndescent.

A restricted affinity is set in a child process, so the pytest worker keeps its CPUs."""

import json
import os
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest
from conftest import PINNED_GROUP_ENV, PINNED_GROUPS, PINNED_TIER

from lumora._cpus import fitting_jobs

pinning = pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity on this platform")

TESTS = Path(__file__).resolve().parent


def _parent_cpus():
    return sorted(os.sched_getaffinity(0))


@pytest.mark.parametrize(
    "n_jobs, usable, fitted",
    [
        (4, 2, 2),  # scanpy 1.13's default on a 2-CPU job
        (64, 2, 2),  # a count taken from the machine's cores
        (1, 8, 1),  # a count that fits is the user's
        (2, 2, 2),
        (-1, 2, 2),  # "all": the usable ones
        (-2, 4, 3),  # joblib's all but one
        (-10, 4, 1),
        (0, 2, 0),  # not a count: left for scanpy to report
        (None, 2, None),
    ],
)
def test_a_job_count_is_made_to_fit_the_usable_cpus(n_jobs, usable, fitted):
    assert fitting_jobs(n_jobs, usable) == fitted


@pinning
def test_counts_follow_the_affinity_not_the_machine():
    """A process given one CPU after numba sized itself for all of them: the count, the kernels' threads, and
    scanpy's and numba's counts inside the context are 1; the user's settings come back after it."""
    cpu = _parent_cpus()[0]
    script = textwrap.dedent(f"""
        import json, os
        import numba, scanpy as sc
        numba_before = numba.get_num_threads()  # sized for the parent's CPUs
        os.sched_setaffinity(0, {{{cpu}}})
        from lumora._cpus import library_threads, usable_cpus
        from lumora._kernels import _default_threads
        seen = []
        for n_jobs in (4, -1, 1):
            sc.settings.n_jobs = n_jobs
            with library_threads():
                seen.append([sc.settings.n_jobs, numba.get_num_threads()])
            seen.append([sc.settings.n_jobs, numba.get_num_threads()])
        print(json.dumps({{"usable": usable_cpus(), "kernels": _default_threads(), "machine": os.cpu_count(),
                           "numba_before": numba_before, "seen": seen}}))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout.strip().splitlines()[-1])
    assert got["usable"] == got["kernels"] == 1
    before = got["numba_before"]
    assert got["seen"] == [[1, 1], [4, before], [1, 1], [-1, before], [1, 1], [1, before]]


# Tests the pinned run must hold, by the group that runs them: the tier's reason to be pinned.
_MUST_RUN = {
    ("test_realsize", "test_umap_recomputed_on_the_whole_dataset_with_approximate_neighbours"): "umap",
    ("test_subset_sample", "test_a_real_size_subset_is_placed_by_its_type"): "subsets",
}


@pinning
@pytest.mark.realsize
@pytest.mark.parametrize("group", list(PINNED_GROUPS))
def test_the_real_size_tools_run_on_two_cpus_of_many(group, tmp_path):
    """The real-size tier in children pinned to 2 CPUs, one a group of it (the run beside them leaves the tier to
    them, see conftest.py), with scanpy's count set from the machine's cores as users write it
    (``sc.settings.n_jobs = os.cpu_count()``; scanpy 1.13's own default of 4 is the same fault): numba refuses more
    threads than the process may use, so approximate neighbours (from 8,192 cells) crashed."""
    cpus = _parent_cpus()
    if len(cpus) < 3:
        pytest.skip("fewer than 3 usable CPUs: every run here is already on few CPUs")
    # each xdist worker's children on a pair of CPUs of their own, so that the groups run side by side
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0").removeprefix("gw")
    pair = (int(worker) if worker.isdigit() else 0) % (len(cpus) // 2)
    pinned = set(cpus[2 * pair : 2 * pair + 2])
    report = tmp_path / "pinned.xml"
    script = textwrap.dedent(f"""
        import os, sys
        import pytest, scanpy as sc
        assert len(os.sched_getaffinity(0)) == 2
        sc.settings.n_jobs = os.cpu_count()
        sys.exit(pytest.main(["-q", "-p", "no:xdist", "--junitxml", {str(report)!r}, *{list(PINNED_TIER)!r}]))
    """)
    # the child is a pytest run of its own, not one more xdist worker of this one
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTEST_XDIST", "PYTEST_CURRENT_TEST"))}
    env[PINNED_GROUP_ENV] = group
    done = subprocess.run(
        [sys.executable, "-c", script],
        cwd=TESTS.parent,
        env=env,
        capture_output=True,
        text=True,
        preexec_fn=lambda: os.sched_setaffinity(0, pinned),
    )
    assert done.returncode == 0, done.stdout[-6000:] + done.stderr[-3000:]

    cases = {(c.get("classname").rsplit(".", 1)[-1], c.get("name")): c for c in ET.parse(report).iter("testcase")}
    assert cases, f"group {group} of the pinned tier holds no test"
    assert {name for name, g in _MUST_RUN.items() if g == group} <= set(cases)
    assert not [name for name, case in cases.items() if case.find("skipped") is not None]
