# One-command set-up for a fresh machine: `make test` and `make demo`.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
DEPS := $(VENV)/.deps-installed

.PHONY: install dev test demo bench clean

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

bench: install
	$(PY) benchmarks/run.py

clean:
	rm -rf build $(VENV)
