# One-command set-up for a fresh machine: `make test` and `make demo`.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
DEPS := $(VENV)/.deps-installed

.PHONY: install dev test test-newest demo bench clean

$(DEPS): pyproject.toml constraints.txt
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -c constraints.txt scikit-build-core nanobind
	$(PY) -m pip install -q -c constraints.txt ".[test]"
	touch $@

# (Re)install the package itself, compiling the C++ core.
install: $(DEPS)
	$(PY) -m pip install -q --no-deps --no-build-isolation --force-reinstall .

# Editable install for development: Python edits are live, C++ edits need `make dev` again.
dev: $(DEPS)
	$(PY) -m pip install -q --no-deps --no-build-isolation -e .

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
