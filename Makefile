# One-command set-up for a fresh machine: `make test` and `make demo`.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
DEPS := $(VENV)/.deps-installed
INSTALLED := $(VENV)/.lumora-installed
# Everything the installed package is built from: the install is redone only when one changes.
SOURCES := CMakeLists.txt pyproject.toml $(wildcard cpp/*) $(shell find src -type f -not -name '*.so' -not -path '*/__pycache__/*')
BUILD_TOOLS := scikit-build-core nanobind cmake ninja
# The extras every test environment installs, the pinned one and the Python 3.13 one alike.
EXTRAS ?= test,dask
# Test processes: one per core (pytest-xdist); PYTEST_WORKERS=0 runs the suite in this process.
PYTEST_WORKERS ?= auto

.PHONY: install dev test test-py313 demo bench bench-smoke clean

# The package is installed without build isolation (the C++ build directory is then kept
# between installs), so the build tools, CMake and Ninja included, come from the registry here.
$(DEPS): pyproject.toml constraints.txt
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -c constraints.txt $(BUILD_TOOLS)
	$(PY) -m pip install -q -c constraints.txt ".[$(EXTRAS)]"
	touch $@

# Install the package itself, compiling the C++ core, when its sources changed since the last install.
$(INSTALLED): $(DEPS) $(SOURCES)
	PATH="$(abspath $(VENV))/bin:$$PATH" $(PY) -m pip install -q --no-deps --no-build-isolation --force-reinstall .
	touch $@

install: $(INSTALLED)

# Editable install for development: Python edits are live, C++ edits need `make dev` again.
dev: $(DEPS)
	PATH="$(abspath $(VENV))/bin:$$PATH" $(PY) -m pip install -q --no-deps --no-build-isolation -e .
	rm -f $(INSTALLED)

test: install
	$(PY) -m pytest -q -n $(PYTEST_WORKERS)

demo: install
	$(PY) examples/demo.py

# The whole suite and the demo on Python 3.13 with the newest release of every dependency
# the ranges in pyproject.toml allow, in a separate environment: what a user who makes a
# fresh environment for single-cell work today gets. .ci/python313 finds a Python 3.13, or
# builds one into a cache folder outside the clone. The constraints file stays the set
# `make test` uses.
VENV313 ?= .venv-313
test-py313:
	rm -rf $(VENV313)
	PY313="$$(bash .ci/python313)" && "$$PY313" -m venv $(VENV313)
	$(VENV313)/bin/python -m pip install -q --upgrade pip
	$(VENV313)/bin/python -m pip install -q --upgrade --upgrade-strategy eager ".[$(EXTRAS)]"
	$(VENV313)/bin/python --version
	$(VENV313)/bin/python -m pip list --format=freeze | grep -i -E '^(numpy|pandas|scipy|scanpy|anndata|matplotlib|seaborn|plotly|openai|google-genai|h5py|scikit-learn)=='
	$(VENV313)/bin/python -m pytest -q -n $(PYTEST_WORKERS)
	$(VENV313)/bin/python examples/demo.py

bench: install
	$(PY) benchmarks/run.py

# Every benchmark at a small size, in a few minutes: it fails when a benchmark raises or checks no goal,
# never on a missed goal (small sizes measure nothing).
bench-smoke: install
	$(PY) benchmarks/run.py --smoke

clean:
	rm -rf build $(VENV) $(VENV313)
