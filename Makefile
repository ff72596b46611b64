# ilvar: `make demo` runs the main job, `make test` runs every test. Both do all set-up
# (Debian packages, Python 3.12 venv, pinned requirements) and are quick when nothing changed.
SHELL := /bin/bash
.DEFAULT_GOAL := demo

VENV        := .venv
PY          := $(VENV)/bin/python
BUILD       := build/release
SAN_BUILD   := build/sanitize
BENCH_BUILD := build/bench
FUZZ_BUILD  := build/fuzz
# The build-dir of pyproject.toml (bench-peers reads the installed module's flags there).
PY_BUILD    := build/python
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 600

.PHONY: bench-peers reproduce demo test test-cpp test-sanitize test-python bench fuzz system-deps venv python-install cpp clean

system-deps:
	@tools/install-system-deps.sh

$(VENV)/.requirements-stamp: requirements.txt tools/find-python312.sh
	@$(MAKE) --no-print-directory system-deps
	@if [ ! -x $(PY) ] || ! $(PY) -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))'; then \
	  rm -rf $(VENV) && py=$$(tools/find-python312.sh) && echo "creating $(VENV) with $$py" && $$py -m venv $(VENV); fi
	$(PY) -m pip install -q --disable-pip-version-check -r requirements.txt
	@touch $@

venv: $(VENV)/.requirements-stamp

# Configures (once) and builds a CMake tree: $(call cmake_build,dir,extra flags).
define cmake_build
	cmake --no-warn-unused-cli -S . -B $(1) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) $(2) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(1)
endef

cpp: venv
	$(call cmake_build,$(BUILD),-DCMAKE_BUILD_TYPE=Release)

test-cpp: cpp
	ctest --test-dir $(BUILD) --output-on-failure -j2

test-sanitize: venv
	$(call cmake_build,$(SAN_BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DILVAR_SANITIZE=ON -DILVAR_BUILD_EXAMPLES=OFF)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(SAN_BUILD) --output-on-failure -j2

python-install: venv
	@if [ -f pyproject.toml ]; then \
	  $(PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps . ; fi

test-python: python-install
	@if [ -d tests/python ] && ls tests/python/test_*.py >/dev/null 2>&1; then \
	  $(PY) -m pytest -q tests/python; fi

test: test-cpp test-sanitize test-python

demo: python-install
	$(PY) examples/demo.py

bench: venv
	$(call cmake_build,$(BENCH_BUILD),-DCMAKE_BUILD_TYPE=Release -DILVAR_NATIVE=ON -DILVAR_BUILD_BENCH=ON -DILVAR_BUILD_TESTS=OFF -DILVAR_BUILD_EXAMPLES=OFF)
	$(BENCH_BUILD)/bench/ilvar_bench

clean:
	rm -rf build

fuzz: system-deps
	tools/run-fuzz.sh $(FUZZ_SECONDS)

$(VENV)/.reproduce-stamp: requirements-reproduce.txt $(VENV)/.requirements-stamp
	$(PY) -m pip install -q --disable-pip-version-check -r requirements-reproduce.txt
	@touch $@

reproduce: python-install $(VENV)/.reproduce-stamp
	$(PY) examples/reproduce_ngrc.py

$(VENV)/.peers-stamp: requirements-peers.txt $(VENV)/.requirements-stamp
	$(PY) -m pip install -q --disable-pip-version-check -r requirements-peers.txt
	@touch $@

bench-peers: python-install $(VENV)/.peers-stamp
	$(PY) bench/peers.py --results bench/RESULTS.md --build-cache $(PY_BUILD)/CMakeCache.txt \
	  --bench-binary $(BENCH_BUILD)/bench/ilvar_bench
