"""Loading the analysis library: optional packages, flags, and never an installer."""

import json
import os
import subprocess
import sys
import textwrap

import pytest
from support.guards import HANG_GUARD

# Runs in one fresh interpreter: loads the libraries every case shares and that no case blocks, then forks a
# process per case, which blocks the named imports, turns every attempt to run a package installer into a recorded
# failure, imports the library and reports.  A fork starts from the shared imports alone, as a fresh interpreter
# would load them, so each case pays only for what it loads itself.
_CHILD = textwrap.dedent(
    """
    import importlib, json, os, sys, tempfile
    CASES = json.loads(sys.argv[1])
    for name in ("numpy", "pandas", "scipy.sparse", "scipy.stats", "matplotlib.pyplot", "sklearn", "numba", "h5py"):
        importlib.import_module(name)
    assert not {"anndata", "scanpy", "seaborn", "statannotations", "plotly", "lumora"} & set(sys.modules)

    def case(blocked):
        import importlib.abc, subprocess
        BLOCKED = set(blocked)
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

    results = []
    for blocked in CASES:
        with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
            sys.stdout.flush(), sys.stderr.flush()
            pid = os.fork()
            if pid == 0:
                os.dup2(out.fileno(), 1)
                os.dup2(err.fileno(), 2)
                code = 0
                try:
                    case(blocked)
                except BaseException:
                    import traceback
                    traceback.print_exc()
                    code = 1
                sys.stdout.flush(), sys.stderr.flush()
                os._exit(code)
            _, status = os.waitpid(pid, 0)
            out.seek(0), err.seek(0)
            results.append({"status": os.waitstatus_to_exitcode(status), "stdout": out.read(), "stderr": err.read()})
    print("RESULTS " + json.dumps(results))
    """
)

ALL = ["Annotator", "anndata", "go", "sc", "sns"]

# (blocked imports, the lines loading prints, the flags, the names left unbound)
CASES = [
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
]


def _load_all(cases):
    """For each list of blocked imports: (the lines loading printed, the report), from one child process."""
    proc = subprocess.run(
        [sys.executable, "-c", _CHILD, json.dumps(cases)], capture_output=True, text=True, timeout=HANG_GUARD
    )
    assert proc.returncode == 0, proc.stderr
    results = json.loads(proc.stdout.splitlines()[-1][len("RESULTS ") :])
    loaded = []
    for blocked, result in zip(cases, results, strict=True):
        assert result["status"] == 0, (blocked, result["stderr"])
        lines = result["stdout"].splitlines()
        loaded.append((lines[:-1], json.loads(lines[-1][len("REPORT ") :])))
    return loaded


@pytest.mark.skipif(not hasattr(os, "fork"), reason="each case runs in a fork of one child process")
def test_load_prints_warning_sets_flag_and_never_installs():
    for (blocked, lines, flags, unbound), (out, report) in zip(CASES, _load_all([c[0] for c in CASES]), strict=True):
        assert out == lines, blocked  # exact lines, trailing blanks included
        assert report["flags"] == flags, blocked
        assert report["bound"] == [n for n in ALL if n not in unbound], blocked
        assert report["started"] == [], blocked
        assert report["files"].startswith("importlib.resources"), blocked
        if "sns" in unbound:
            assert "seaborn" in report["violin_error"], blocked
        else:
            assert report["violin_error"] != "NameError", blocked


def test_require_names_the_missing_package(monkeypatch):
    from lumora.figkit import _optional

    monkeypatch.delitem(_optional._bound, "go")
    monkeypatch.setitem(_optional._missing, "go", ("plotly", ImportError("gone")))
    from lumora.figkit import plot_sankey

    with pytest.raises(ImportError, match="plotly"):
        plot_sankey([["a"], ["b"]])
