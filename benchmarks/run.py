"""Run every benchmark in this folder, then list every goal they check and how long each took.

    python benchmarks/run.py [--smoke] [--jobs N] [NAME ...]

``--smoke`` (or ``LUMORA_BENCH_SMOKE=1``) runs each benchmark at a small size: it shows that every script
runs and computes its goals, not that the goals are met. NAME picks the benchmarks whose file name holds it.
The run goes on past a benchmark that fails and exits non-zero at the end if any raised or checked no goal;
a missed goal is reported, never a failure.

``--jobs N`` runs up to N benchmarks at once, each in a process of its own; the smoke run does so by default
(min(4, usable CPUs)), the full run not, since one benchmark's timing goals would then measure its neighbours
too. The benchmarks in ``ALONE`` run with nothing beside them even then, after the others. The processes are not
held to a share of the CPUs each: one held to 2 of 8 sizes its process pools and threads to them, and the
slowest of them is then the run's tail.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import runpy
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from concurrent.futures import ThreadPoolExecutor

here = pathlib.Path(__file__).resolve().parent

#: Benchmarks that run with nothing beside them when others run at once. bench_umap_sampled's goals compare many
#: threads against one, and a time against a fixed number of seconds, which neighbours would skew; bench_large
#: sizes its process pools and dask cluster from the machine's CPUs, and beside three others it was the run's tail
#: (330-530 s on a loaded machine, against 90 s alone). The others' goals compare two ways on the same CPUs, or
#: memory, which neighbours slow alike or leave alone.
ALONE = ("bench_large.py", "bench_umap_sampled.py")
#: The slowest of the others, slowest first (40-50 s each in a smoke run on one machine): started first, so that
#: none of them is left to run by itself at the end.
SLOW = (
    "bench_stored_result_tools.py",
    "bench_tools.py",
    "bench_dask_cluster.py",
    "bench_prepare.py",
    "bench_tested_plots.py",
    "bench_umap_memory.py",
)


def run_here(script: pathlib.Path) -> str | None:
    """Run one benchmark in this process: None, or why it failed."""
    import _common

    n_goals = len(_common.GOALS)
    saved_argv = sys.argv
    sys.argv = [str(script)]  # a benchmark reads its own options, never this runner's
    try:
        try:
            runpy.run_path(str(script), run_name="__main__")
        except SystemExit as exc:  # one benchmark's end is not the run's
            if exc.code not in (None, 0):
                raise
    except (Exception, SystemExit) as exc:  # noqa: BLE001  (a failed benchmark is reported, and the others run)
        traceback.print_exc()
        return f"raised {type(exc).__name__}: {str(exc)[:200]}"
    finally:
        sys.argv = saved_argv
    return None if len(_common.GOALS) > n_goals else "checked no goal"


def child_main(script: pathlib.Path, out: pathlib.Path) -> None:
    """One benchmark in a process of its own: its goals and its failure written to ``out`` as JSON."""
    import _common

    failure = run_here(script)
    sys.stdout.flush()
    out.write_text(json.dumps({"failure": failure, "goals": _common.GOALS}))


#: The thread pools of the BLAS beneath numpy and of OpenMP beneath scikit-learn, which size themselves by the cores
#: when they load.
THREAD_POOL_SIZES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")


def run_child(script: pathlib.Path, tmp: pathlib.Path, pool_threads: int | None = None) -> tuple[str, str | None, list]:
    """One benchmark in a new process: its output, its failure and its goals.

    ``pool_threads`` sizes its BLAS and OpenMP thread pools (a size set in the environment is kept): benchmarks
    run side by side share the CPUs, and pools sized for every core in each only spin waiting for each other.
    """
    out = tmp / f"{script.stem}.json"
    env = None if pool_threads is None else {**dict.fromkeys(THREAD_POOL_SIZES, str(pool_threads)), **os.environ}
    done = subprocess.run(
        [sys.executable, __file__, "--child", str(out), str(script)],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        env=env,
    )
    try:
        got = json.loads(out.read_text())
    except (OSError, ValueError):  # it died before writing (a crash in native code, killed)
        return done.stdout, f"ended with exit code {done.returncode} and no report", []
    return done.stdout, got["failure"], [tuple(g) for g in got["goals"]]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--smoke", action="store_true", help="every benchmark at a small size")
    parser.add_argument(
        "--jobs", type=int, help="benchmarks run at once (default: min(4, usable CPUs) in the smoke run, else 1)"
    )
    parser.add_argument("--child", nargs=2, metavar=("OUT", "SCRIPT"), help=argparse.SUPPRESS)
    parser.add_argument("names", nargs="*", help="run only the benchmarks whose file name holds one of these")
    args = parser.parse_args()
    if args.smoke:
        # before _common is imported, and inherited by the processes the benchmarks start
        os.environ["LUMORA_BENCH_SMOKE"] = "1"

    sys.path.insert(0, str(here))
    import _common  # one instance shared with every benchmark run in this process, which records its goals in it

    if args.child:
        child_main(pathlib.Path(args.child[1]), pathlib.Path(args.child[0]))
        return

    scripts = [s for s in sorted(here.glob("bench_*.py")) if not args.names or any(n in s.name for n in args.names)]
    if not scripts:
        sys.exit(f"no benchmark matches {args.names}")
    from lumora._cpus import usable_cpus

    if args.jobs is None:
        args.jobs = min(4, usable_cpus()) if _common.SMOKE else 1
    jobs = max(1, args.jobs)
    smoke = " (smoke)" if _common.SMOKE else ""
    failed, times = [], {}
    started = time.perf_counter()

    if jobs == 1:
        for script in scripts:
            print(f"== {script.name}{smoke}", flush=True)
            t0 = time.perf_counter()
            failure = run_here(script)
            times[script.name] = time.perf_counter() - t0
            if failure:
                failed.append(f"{script.name}: {failure}")
            print(f"   {script.name}: {times[script.name]:.1f} s\n", flush=True)
    else:
        together = sorted(
            (s for s in scripts if s.name not in ALONE),
            key=lambda s: SLOW.index(s.name) if s.name in SLOW else len(SLOW),
        )
        alone = [s for s in scripts if s.name in ALONE]
        lock = threading.Lock()

        def one(script, tmp, pool_threads=None):
            t0 = time.perf_counter()
            output, failure, goals = run_child(script, tmp, pool_threads)
            took = time.perf_counter() - t0
            with lock:  # each benchmark's output as one block, in the order they end
                print(f"== {script.name}{smoke}\n{output}", end="" if output.endswith("\n") else "\n")
                print(f"   {script.name}: {took:.1f} s\n", flush=True)
                times[script.name] = took
                _common.GOALS.extend(goals)
                if failure:
                    failed.append(f"{script.name}: {failure}")

        then = f", then {', '.join(s.name for s in alone)} alone" if alone else ""
        print(f"{len(together)} benchmarks {jobs} at a time{then}\n", flush=True)
        with tempfile.TemporaryDirectory(prefix="lumora-bench-") as tmp:
            with ThreadPoolExecutor(max_workers=jobs) as pool:
                share = max(1, usable_cpus() // jobs)
                for future in [pool.submit(one, s, pathlib.Path(tmp), share) for s in together]:
                    future.result()
            for script in alone:
                one(script, pathlib.Path(tmp))
        # the table in the benchmarks' order, whatever order they ended in
        order = {s.stem: i for i, s in enumerate(scripts)}
        _common.GOALS.sort(key=lambda g: order.get(g[0], len(order)))

    print("== goals")
    print(_common.goal_table())
    missed = sum(not ok for *_, ok in _common.GOALS)
    print(
        f"{len(_common.GOALS) - missed} of {len(_common.GOALS)} goals met"
        + (" (smoke run: small sizes, the goals' outcomes mean nothing)" if _common.SMOKE else "")
    )
    print(f"\n== times ({jobs} at a time)" if jobs > 1 else "\n== times")
    for name, t in sorted(times.items(), key=lambda kv: -kv[1]):
        print(f"  {t:7.1f} s  {name}")
    print(f"{len(scripts)} benchmarks in {time.perf_counter() - started:.0f} s, {sum(times.values()):.0f} s summed")
    if failed:
        print("\nFAILED:\n  " + "\n  ".join(sorted(failed)))
        sys.exit(1)


if __name__ == "__main__":
    main()
