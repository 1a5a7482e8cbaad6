# make demo   run the demonstration: frames flowing between processes
# make test   run every C++ and Python test
# make bench  run the benchmarks
# make format apply .clang-format to the C++ sources and the ruff settings of
#             pyproject.toml to the Python files (installs both tools first)
# make format-check  whether the C++ sources are formatted as `make format`
#             would format them (the files that are not, and the fix)
# make sanitize  every C++ and Python test against a build with the address
#             and undefined-behaviour sanitizers (in build/sanitize)
#
# Each target sets up what it needs on first use (virtual environment, build
# dependencies, GoogleTest) and afterwards rebuilds only what changed.

SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build/py

SOURCES := CMakeLists.txt pyproject.toml \
	$(shell find core python tools bench tests/core tests/CMakeLists.txt -type f \
	        \( -name '*.cpp' -o -name '*.hpp' -o -name '*.inc' -o -name '*.pyi' -o -name '*.py' \
	           -o -name 'CMakeLists.txt' \
	           -o -name '*.html' -o -name '*.js' -o -name '*.css' \) 2>/dev/null)

.PHONY: demo test bench setup build format format-check sanitize
.DEFAULT_GOAL := test

setup: $(VENV)/.ready

$(VENV)/.ready: scripts/setup.sh scripts/find-python.sh scripts/dev-requirements.txt
	bash scripts/setup.sh
	touch $@

build: $(BUILD)/.installed

# Builds the wheel in a persistent build directory (incremental) and installs
# it into the environment; the C++ tests and benchmarks are built alongside.
$(BUILD)/.installed: $(VENV)/.ready $(SOURCES)
	$(PY) -m pip install --disable-pip-version-check --no-build-isolation --no-deps \
	    -C build-dir=$(BUILD) \
	    -C cmake.define.ZELK_BUILD_TESTS=ON \
	    -C cmake.define.ZELK_BUILD_BENCH=ON \
	    -C cmake.define.ZELK_DEVELOPER=ON \
	    .
	touch $@

test: build
	@status=0; \
	ctest --test-dir $(BUILD) --output-on-failure -j4 || status=1; \
	$(PY) -m pytest tests/python || status=1; \
	exit $$status

demo: build
	$(PY) examples/demo.py

# One line per benchmark.
bench: build
	$(BUILD)/bench/checksum_bench
	@echo
	$(BUILD)/bench/frames_bench
	@echo
	$(PY) bench/frames_bench.py
	@echo
	$(PY) bench/arrays_bench.py
	@echo
	$(PY) bench/copies_bench.py
	@echo
	$(PY) bench/consumer_cpu_bench.py
	@echo
	$(PY) bench/latency_bench.py
	@echo
	$(BUILD)/bench/wake_bench
	@echo
	$(PY) bench/wake_bench.py
	@echo
	$(PY) bench/fanout_bench.py
	@echo
	$(PY) bench/wait_loops_bench.py
	@echo
	$(PY) bench/bridge_bench.py
	@echo
	$(PY) bench/liveness_bench.py
	@echo
	$(PY) bench/view_bench.py
	@echo
	$(PY) bench/record_bench.py

CXX_FILES = $(shell find core python tools bench tests examples -name '*.cpp' -o -name '*.hpp' \
	      -o -name '*.inc')

format: $(VENV)/.ready
	bash scripts/setup.sh --format
	$(VENV)/bin/clang-format -i $(CXX_FILES)
	$(VENV)/bin/ruff check --fix --exit-zero --quiet .
	$(VENV)/bin/ruff format .

format-check: $(VENV)/.ready
	@bash scripts/setup.sh --format
	@bad=$$($(VENV)/bin/clang-format --dry-run $(CXX_FILES) 2>&1 | \
	        sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u); \
	if [ -n "$$bad" ]; then \
	    echo "These files are not formatted as .clang-format says:"; \
	    echo "$$bad" | sed 's/^/    /'; \
	    echo "Fix: make format (clang-format $$($(VENV)/bin/clang-format --version | \
	        sed 's/.*version //'), from scripts/format-requirements.txt)"; \
	    exit 1; \
	fi; \
	echo "format-check: every C++ file is formatted"

sanitize: $(VENV)/.ready
	bash scripts/sanitize.sh
