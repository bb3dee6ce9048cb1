"""Run every benchmark in this folder, one after another, then list every goal they check.

    python benchmarks/run.py [--smoke] [NAME ...]

``--smoke`` (or ``LUMORA_BENCH_SMOKE=1``) runs each benchmark at a small size: it shows that every script
runs and computes its goals, not that the goals are met. NAME picks the benchmarks whose file name holds it.
The run goes on past a benchmark that fails and exits non-zero at the end if any raised or checked no goal;
a missed goal is reported, never a failure.
"""

import argparse
import os
import pathlib
import runpy
import sys
import time
import traceback

here = pathlib.Path(__file__).resolve().parent
parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
parser.add_argument("--smoke", action="store_true", help="every benchmark at a small size")
parser.add_argument("names", nargs="*", help="run only the benchmarks whose file name holds one of these")
args = parser.parse_args()
if args.smoke:
    # before _common is imported, and inherited by the processes the benchmarks start
    os.environ["LUMORA_BENCH_SMOKE"] = "1"

sys.path.insert(0, str(here))
import _common  # noqa: E402  (one instance shared with every benchmark, which records its goals in it)

scripts = [s for s in sorted(here.glob("bench_*.py")) if not args.names or any(n in s.name for n in args.names)]
if not scripts:
    sys.exit(f"no benchmark matches {args.names}")
failed, times = [], {}
started = time.perf_counter()
for script in scripts:
    print(f"== {script.name}{' (smoke)' if _common.SMOKE else ''}", flush=True)
    n_goals, t0 = len(_common.GOALS), time.perf_counter()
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
        failed.append(f"{script.name}: raised {type(exc).__name__}: {str(exc)[:200]}")
    else:
        if len(_common.GOALS) == n_goals:
            failed.append(f"{script.name}: checked no goal")
    finally:
        sys.argv = saved_argv
    times[script.name] = time.perf_counter() - t0
    print(f"   {script.name}: {times[script.name]:.1f} s", flush=True)
    print(flush=True)

print("== goals")
print(_common.goal_table())
missed = sum(not ok for *_, ok in _common.GOALS)
print(
    f"{len(_common.GOALS) - missed} of {len(_common.GOALS)} goals met"
    + (" (smoke run: small sizes, the goals' outcomes mean nothing)" if _common.SMOKE else "")
)
print(
    f"{len(scripts)} benchmarks in {time.perf_counter() - started:.0f} s; slowest: "
    + ", ".join(f"{name} {t:.0f} s" for name, t in sorted(times.items(), key=lambda kv: -kv[1])[:5])
)
if failed:
    print("\nFAILED:\n  " + "\n  ".join(failed))
    sys.exit(1)
