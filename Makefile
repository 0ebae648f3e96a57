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

.PHONY: all install test sanitize clang-test cross-check fuzz memcheck demo stubs bench format clean

all: install

$(PY):
	$(PYTHON) -m venv $(VENV)

# The build requirements go into the venv too, so the package is built without
# isolation and build/ is reused for incremental rebuilds.
$(DEPS): pyproject.toml | $(PY)
	@echo "==> installing the build and test dependencies into $(VENV) (first time: about a minute)"
	$(PY) -m pip install -q --upgrade pip
	$(requirements) test bench | $(PY) -m pip install -q -r /dev/stdin
	touch $@

install: $(DEPS)
	@echo "==> compiling and installing _Tavilon and tavilon (first time: about 2 minutes; later builds are incremental)"
	$(PY) -m pip install -q --no-build-isolation --no-deps .

# The suite shares its files over one worker process per core (each file stays on one worker,
# so a file's compiled check programs are built once).
PARALLEL := -n auto --dist loadfile

test: install
	@echo "==> running the whole test suite (a few minutes)"
	$(PY) -m pytest $(PARALLEL)

# The module again, built with AddressSanitizer and UndefinedBehaviorSanitizer into its own
# directory (the normal build and install are left alone), and the whole suite run against
# it. The ASan runtime is preloaded into the interpreter, and libstdc++ with it so that ASan
# finds the C++ exception machinery it intercepts; Python allocates with plain malloc so ASan
# sees its objects too; the interpreter's own leaks are not reported. ASan's operator new
# aborts where a failed allocation would throw bad_alloc, so the tests that provoke
# MemoryError skip themselves under it. Line tables (-g1) are all a report's stack needs, and
# build much faster than full debug information; the binding code is built unoptimised (see
# CMakeLists.txt). The leak tests run their failing calls a few times only: under ASan they are
# there for the error paths' memory accesses (the leak measure itself is the normal run's).
SAN_BUILD := build/sanitize
SAN_ENV = LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	PYTHONMALLOC=malloc TAVILON_LEAK_REPEAT=20 \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:suppressions=$(abspath tests/asan.supp) \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 PYTHONPATH=$(abspath $(SAN_BUILD))

sanitize: $(DEPS)
	$(VENV)/bin/cmake -S . -B $(SAN_BUILD) -G Ninja -DTAVILON_SANITIZE=ON \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
		-DCMAKE_CXX_COMPILER=$(CXX) \
		-DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)
	$(VENV)/bin/cmake --build $(SAN_BUILD)
	cp -r package/tavilon/. $(SAN_BUILD)/tavilon/
	$(SAN_ENV) $(PY) -c 'import _Tavilon, tavilon._native as n; \
		assert all(f.startswith("$(abspath $(SAN_BUILD))/") for f in (_Tavilon.__file__, n.__file__))'
	$(SAN_ENV) $(PY) -m pytest -p no:cacheprovider $(PARALLEL)

# Debian packages a target needs, installed on first use (CI machines have only what the
# project's files install).
apt_install = command -v $(1) >/dev/null || { echo "==> installing $(2) (apt-get, once)"; \
	apt-get update -qq && apt-get install -y -qq --no-install-recommends $(2) >/dev/null; }

# The module built with Clang into its own directory, and the whole suite run against it
# (the kernel-path checks are built with Clang too).
CLANG_BUILD := build/clang
clang-test: $(DEPS)
	@$(call apt_install,clang++,clang)
	@echo "==> compiling _Tavilon and tavilon._native with Clang into $(CLANG_BUILD) (about 2 minutes)"
	$(VENV)/bin/cmake -S . -B $(CLANG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_CXX_COMPILER=clang++ -DPython_EXECUTABLE=$(abspath $(PY)) \
		-Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)
	$(VENV)/bin/cmake --build $(CLANG_BUILD)
	cp -r package/tavilon/. $(CLANG_BUILD)/tavilon/
	CXX=clang++ PYTHONPATH=$(abspath $(CLANG_BUILD)) $(PY) -c 'import _Tavilon, tavilon._native as n; \
		assert all(f.startswith("$(abspath $(CLANG_BUILD))/") for f in (_Tavilon.__file__, n.__file__))'
	CXX=clang++ PYTHONPATH=$(abspath $(CLANG_BUILD)) $(PY) -m pytest -p no:cacheprovider $(PARALLEL)

# The library's kernel checks (tests/kernel_check.cpp: products, LU, solve, inverse and
# determinant at sizes around every block boundary; the stiff solvers' real and complex LU,
# dense and banded, and short Radau and BDF runs) built statically for aarch64 with
# Debian's cross compiler and run under qemu-user, once with GCC's vector code (NEON) and
# once with the portable plain loops: both must write the very bits of the native build.
CROSS_BUILD := build/cross-check
CROSS_CXX := aarch64-linux-gnu-g++
KERNEL_CHECK = tests/kernel_check.cpp src/*.cpp src/shared/*.cpp src/ode/*.cpp -std=c++17 -O2 -ffp-contract=off -fno-fast-math \
	-Wno-psabi -Iinclude -Isrc
cross-check:
	@$(call apt_install,$(CROSS_CXX),g++-aarch64-linux-gnu)
	@$(call apt_install,qemu-aarch64,qemu-user)
	@mkdir -p $(CROSS_BUILD)
	@echo "==> building the kernel checks for this machine and for aarch64 (about a minute)"
	$(CXX) $(KERNEL_CHECK) -o $(CROSS_BUILD)/native
	$(CROSS_CXX) -static $(KERNEL_CHECK) -o $(CROSS_BUILD)/aarch64
	$(CROSS_CXX) -static $(KERNEL_CHECK) -DTAVILON_PORTABLE_KERNELS -o $(CROSS_BUILD)/aarch64-portable
	@echo "==> running them (aarch64 under qemu) and comparing every bit"
	$(CROSS_BUILD)/native $(CROSS_BUILD)/native.bin > $(CROSS_BUILD)/native.txt
	qemu-aarch64 $(CROSS_BUILD)/aarch64 $(CROSS_BUILD)/aarch64.bin > $(CROSS_BUILD)/aarch64.txt
	qemu-aarch64 $(CROSS_BUILD)/aarch64-portable $(CROSS_BUILD)/aarch64-portable.bin \
		> $(CROSS_BUILD)/aarch64-portable.txt
	cmp $(CROSS_BUILD)/native.bin $(CROSS_BUILD)/aarch64.bin
	cmp $(CROSS_BUILD)/native.bin $(CROSS_BUILD)/aarch64-portable.bin
	cmp $(CROSS_BUILD)/native.txt $(CROSS_BUILD)/aarch64.txt
	@echo "==> aarch64 gives the same bits: $$(wc -l < $(CROSS_BUILD)/native.txt) results, $$(wc -c < $(CROSS_BUILD)/native.bin) bytes"

# Property tests and the bad-input sweep with many more examples than the default run.
fuzz: install
	TAVILON_HYPOTHESIS_PROFILE=fuzz $(PY) -m pytest tests/test_properties.py tests/test_bad_input.py

# Error paths and views under valgrind's memcheck (slow, so only the leak tests, with fewer
# repeats): invalid reads and writes, bad frees and new/delete mismatches fail the run.
# Uninitialised-value tracking is off: the interpreter's random seeding sets off hundreds
# of reports of its own.
memcheck: install
	PYTHONMALLOC=malloc TAVILON_LEAK_REPEAT=20 valgrind --tool=memcheck --error-exitcode=99 \
		--undef-value-errors=no --leak-check=no --suppressions=tests/valgrind.supp --quiet \
		$(PY) -m pytest -p no:cacheprovider -q tests/test_leaks.py

# The tour, then every plotted example; each names the PNG it writes.
DEMO_OUT := demo-output
demo: install
	$(PY) examples/tour.py
	$(PY) examples/lorenz.py $(DEMO_OUT)
	$(PY) examples/convergence.py $(DEMO_OUT)
	$(PY) examples/rosenbrock.py $(DEMO_OUT)
	$(PY) examples/lstsq_fit.py $(DEMO_OUT)
	$(PY) examples/modes.py $(DEMO_OUT)
	$(PY) examples/curve_fit.py $(DEMO_OUT)
	$(PY) examples/robertson.py $(DEMO_OUT)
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
	find include src python package/native tests -name '*.hpp' -o -name '*.cpp' \
		| xargs $(VENV)/bin/clang-format -i

clean:
	rm -rf build $(VENV) $(DEMO_OUT)
