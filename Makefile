# Single entry point: every target builds what it needs into a local virtual
# environment (.venv) from a fresh clone.
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
DEPS   := $(VENV)/.deps-installed

# Requirements are read from pyproject.toml, so they are listed in one place.
requirements = $(PY) -c 'import sys, tomllib; t = tomllib.load(open("pyproject.toml", "rb")); \
	print("\n".join(t["build-system"]["requires"] + [r for g in sys.argv[1:] \
	for r in t["project"]["optional-dependencies"][g]]))'

.PHONY: all install test demo stubs bench format clean

all: install

$(PY):
	$(PYTHON) -m venv $(VENV)

# The build requirements go into the venv too, so the package is built without
# isolation and build/ is reused for incremental rebuilds.
$(DEPS): pyproject.toml | $(PY)
	$(PY) -m pip install -q --upgrade pip
	$(requirements) test bench | $(PY) -m pip install -q -r /dev/stdin
	touch $@

install: $(DEPS)
	$(PY) -m pip install -q --no-build-isolation --no-deps .

test: install
	$(PY) -m pytest

# The tour, then every plotted example; each names the PNG it writes.
DEMO_OUT := demo-output
demo: install
	$(PY) examples/tour.py
	$(PY) examples/lorenz.py $(DEMO_OUT)
	$(PY) examples/convergence.py $(DEMO_OUT)
	$(PY) examples/rosenbrock.py $(DEMO_OUT)
	$(PY) examples/lstsq_fit.py $(DEMO_OUT)
	$(PY) examples/sweep.py $(DEMO_OUT) --count 32 --workers 2

# Regenerates the type stubs from the built module, then installs them.
stubs: install
	$(PY) stubs/generate.py
	$(PY) -m pip install -q --no-build-isolation --no-deps .

bench: install
	$(PY) bench/bench.py

# One formatter for the whole C++ tree (.clang-format), installed on demand.
format: | $(PY)
	$(PY) -m pip install -q clang-format
	$(VENV)/bin/clang-format -i include/tavilon/*.hpp src/*.cpp python/*.hpp python/*.cpp

clean:
	rm -rf build $(VENV) $(DEMO_OUT)
