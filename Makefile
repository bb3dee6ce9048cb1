# One-command set-up for a fresh machine: `make test` and `make demo`.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
DEPS := $(VENV)/.deps-installed
INSTALLED := $(VENV)/.lumora-installed
# Everything the installed package is built from: the install is redone only when one changes.
SOURCES := CMakeLists.txt pyproject.toml $(wildcard cpp/*) $(shell find src -type f -not -name '*.so' -not -path '*/__pycache__/*')
BUILD_TOOLS := scikit-build-core nanobind cmake ninja

.PHONY: install dev test test-newest demo bench clean

# The package is installed without build isolation (the C++ build directory is then kept
# between installs), so the build tools, CMake and Ninja included, come from the registry here.
$(DEPS): pyproject.toml constraints.txt
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -c constraints.txt $(BUILD_TOOLS)
	$(PY) -m pip install -q -c constraints.txt ".[test,dask]"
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
	$(PY) -m pytest -q

demo: install
	$(PY) examples/demo.py

# The whole suite once more on the newest release of every dependency the ranges in
# pyproject.toml allow, in a separate environment: what users who install lumora
# into a current environment get. The constraints file stays the set `make test` uses.
NEWEST ?= .venv-newest
test-newest:
	rm -rf $(NEWEST)
	$(PYTHON) -m venv $(NEWEST)
	$(NEWEST)/bin/python -m pip install -q --upgrade pip
	$(NEWEST)/bin/python -m pip install -q --upgrade --upgrade-strategy eager ".[test]"
	$(NEWEST)/bin/python -m pip list --format=freeze | grep -i -E '^(numpy|pandas|scipy|scanpy|anndata|matplotlib|seaborn|plotly)=='
	$(NEWEST)/bin/python -m pytest -q

bench: install
	$(PY) benchmarks/run.py

clean:
	rm -rf build $(VENV) $(NEWEST)
