"""Loading the analysis library: optional packages, flags, and never an installer."""

import json
import subprocess
import sys
import textwrap

import pytest
from support.guards import HANG_GUARD

# Runs in a fresh interpreter: blocks the named imports, turns every attempt
# to run a package installer into a recorded failure, imports the library and
# reports.
_CHILD = textwrap.dedent(
    """
    import importlib.abc, json, os, subprocess, sys
    BLOCKED = set(json.loads(sys.argv[1]))
    if "anndata" in BLOCKED:
        # scanpy itself needs anndata: load it first, then make anndata unimportable.
        import scanpy
        sys.modules["anndata"] = None

    class Blocker(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if name in BLOCKED or name.split(".")[0] in BLOCKED:
                raise ImportError("blocked for the test: " + name)
            return None

    sys.meta_path.insert(0, Blocker())
    started = []
    def guard(original):
        def wrapper(*args, **kwargs):
            if "pip" in repr(args) or "install" in repr(args):
                started.append(repr(args))
                raise OSError("no installer may run while loading")
            return original(*args, **kwargs)
        return wrapper
    for name in ("call", "check_call", "check_output", "run", "Popen"):
        setattr(subprocess, name, guard(getattr(subprocess, name)))
    os.system = guard(os.system)

    import lumora.figkit as fk
    report = {
        "flags": [fk.SCANVPY, fk.STATANNOT, fk.SEABORN],
        "bound": sorted(n for n in ("sc", "anndata", "Annotator", "sns", "go") if hasattr(fk, n)),
        "started": started,
        "files": fk.files.__module__,
    }
    try:
        fk.plot_violin(None, ["g"])
    except ImportError as err:
        report["violin_error"] = str(err)
    except Exception as err:
        report["violin_error"] = type(err).__name__
    print("REPORT " + json.dumps(report))
    """
)

ALL = ["Annotator", "anndata", "go", "sc", "sns"]


def _load(blocked):
    proc = subprocess.run(
        [sys.executable, "-c", _CHILD, json.dumps(blocked)], capture_output=True, text=True, timeout=HANG_GUARD
    )
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    report = json.loads(lines[-1][len("REPORT ") :])
    return lines[:-1], report


@pytest.mark.parametrize(
    "blocked, lines, flags, unbound",
    [
        ([], [], [True, True, True], []),
        # statannotations needs seaborn, so both blocks fail, each with its line.
        (
            ["seaborn"],
            [
                "WARNING: statannotations not installed or not available. ",
                "WARNING: seaborn not installed or not available. ",
            ],
            [True, False, False],
            ["Annotator", "sns"],
        ),
        (
            ["statannotations"],
            ["WARNING: statannotations not installed or not available. "],
            [True, False, True],
            ["Annotator"],
        ),
        # scanpy imports but anndata does not: the scanpy line, scanpy stays bound.
        (["anndata"], ["WARNING: scanpy not installed."], [False, True, True], ["anndata"]),
        (["plotly"], ["WARNING: plotly not installed."], [True, True, True], ["go"]),
    ],
)
def test_load_prints_warning_sets_flag_and_never_installs(blocked, lines, flags, unbound):
    out, report = _load(blocked)
    assert out == lines  # exact lines, trailing blanks included
    assert report["flags"] == flags
    assert report["bound"] == [n for n in ALL if n not in unbound]
    assert report["started"] == []
    assert report["files"].startswith("importlib.resources")
    if "sns" in unbound:
        assert "seaborn" in report["violin_error"]
    else:
        assert report["violin_error"] != "NameError"


def test_require_names_the_missing_package(monkeypatch):
    from lumora.figkit import _optional

    monkeypatch.delitem(_optional._bound, "go")
    monkeypatch.setitem(_optional._missing, "go", ("plotly", ImportError("gone")))
    from lumora.figkit import plot_sankey

    with pytest.raises(ImportError, match="plotly"):
        plot_sankey([["a"], ["b"]])
