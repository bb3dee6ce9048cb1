"""What a user installing lumora receives beside the code: its version, license and type information."""

import re
import tarfile
import tomllib
from pathlib import Path

import pytest

import lumora

ROOT = Path(__file__).resolve().parents[1]


def test_the_version_is_the_one_in_pyproject():
    declared = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    assert lumora.__version__ == declared
    # written nowhere else in the package
    init = (ROOT / "src" / "lumora" / "__init__.py").read_text()
    assert declared not in init


def test_the_source_distribution_carries_the_license_and_the_type_marker(tmp_path, monkeypatch):
    build = pytest.importorskip("scikit_build_core.build")
    monkeypatch.chdir(ROOT)
    name = build.build_sdist(str(tmp_path))
    with tarfile.open(tmp_path / name) as sdist:
        top = name.removesuffix(".tar.gz")
        members = set(sdist.getnames())
        assert {f"{top}/LICENSE", f"{top}/src/lumora/py.typed"} <= members
        info = sdist.extractfile(f"{top}/PKG-INFO").read().decode()
        shipped = sdist.extractfile(f"{top}/LICENSE").read().decode()
    assert re.search(r"^License-Expression: MIT$", info, re.M)
    assert re.search(r"^License-File: LICENSE$", info, re.M)
    assert shipped.startswith("MIT License")
    assert "Copyright (c) 2026 the lumora developers" in shipped
