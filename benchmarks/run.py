"""Run every benchmark in this folder, one after another, then list every goal they check."""

import pathlib
import runpy
import sys

here = pathlib.Path(__file__).parent
sys.path.insert(0, str(here))
import _common  # noqa: E402  (one instance shared with every benchmark, which records its goals in it)

for script in sorted(here.glob("bench_*.py")):
    print(f"== {script.name}", flush=True)
    runpy.run_path(str(script), run_name="__main__")
    print(flush=True)

print("== goals")
print(_common.goal_table())
missed = sum(not ok for *_, ok in _common.GOALS)
print(f"{len(_common.GOALS) - missed} of {len(_common.GOALS)} goals met")
