# Single entry point: `make demo` and `make test` build everything they need
# into a local virtual environment (.venv) from a fresh clone.
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
DEPS   := $(VENV)/.deps-installed

.PHONY: all install test demo clean

all: install

$(PY):
	$(PYTHON) -m venv $(VENV)

# Build requirements are installed into the venv so the package can be built
# without isolation, reusing build/ for incremental rebuilds.
$(DEPS): pyproject.toml | $(PY)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0.2,<3.1" "cmake>=3.18" ninja
	$(PY) -m pip install -q numpy scipy pytest
	touch $@

install: $(DEPS)
	$(PY) -m pip install -q --no-build-isolation --no-deps .

test: install
	$(PY) -m pytest

demo: install
	$(PY) examples/tour.py

clean:
	rm -rf build $(VENV)
