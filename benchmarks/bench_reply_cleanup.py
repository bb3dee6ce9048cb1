"""JSON span extraction from a model reply against the greedy regular expression it replaces.

A reply of unmatched brackets made the greedy ``{.*}|[.*]`` search retry from
every opening bracket (quadratic); the scan is linear.  Ratios are reported for
doubling reply sizes: the pattern's time grows about fourfold per doubling,
the scan's about twofold.

Run: python benchmarks/bench_reply_cleanup.py [--pairs N]
"""

from __future__ import annotations

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _common import best_of, goal, sized

from lumora.lumora_main.jsonreply import _extract_json_object

_GREEDY = re.compile(r"(\{.*\}|\[.*\])", re.DOTALL)


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument(
        "--pairs", type=int, default=sized(10_000, 1_000), help="unmatched bracket pairs of the smallest reply"
    )
    args = ap.parse_args(argv)
    for pairs in (args.pairs, 2 * args.pairs, 4 * args.pairs):
        reply = "x " + "{[" * pairs + " end"
        pattern = best_of(lambda: _GREEDY.search(reply), repeat=1)
        scan = best_of(lambda: _extract_json_object(reply), repeat=3)
        print(
            f"{len(reply):>9,} characters: greedy pattern {pattern * 1e3:9.1f} ms, scan {scan * 1e3:7.3f} ms, "
            f"ratio {pattern / scan:,.0f}"
        )
    goal("JSON span: greedy pattern / scan, largest reply", "> 1", f"{pattern / scan:,.0f}", pattern > scan)


if __name__ == "__main__":
    main()
