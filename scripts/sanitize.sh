#!/usr/bin/env bash
# make sanitize: the module, the tools and the C++ tests built with
# AddressSanitizer and UndefinedBehaviorSanitizer in build/sanitize, then
# every C++ test and every Python test run against that build.
#
# The Python tests run in an environment of their own (build/sanitize/venv),
# whose interpreter finds the test dependencies in .venv through a .pth file
# and the sanitized module and tools in its own site-packages and bin.  The
# interpreter itself is not instrumented, so the sanitizer's runtime is
# preloaded into it (and so into every child process of the tests); leak
# checking stays off there, as the interpreter keeps its objects to the end
# by design.  Arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/sanitize
venv=$build/venv
if [ ! -x "$venv/bin/python" ]; then
  .venv/bin/python -m venv "$venv"
  purelib() { "$1" -c 'import sysconfig; print(sysconfig.get_path("purelib"))'; }
  purelib .venv/bin/python >"$(purelib "$venv/bin/python")/zelk-dev.pth"
fi

"$venv/bin/python" -m pip install --disable-pip-version-check -q --no-build-isolation --no-deps \
  -C build-dir="$build/cmake" \
  -C cmake.build-type=RelWithDebInfo \
  -C cmake.define.ZELK_SANITIZE=ON \
  -C cmake.define.ZELK_DEVELOPER=ON \
  -C cmake.define.ZELK_BUILD_TESTS=ON \
  .

# libstdc++ too: the sanitizer finds the C++ runtime's functions it wraps
# (exceptions) when it starts, before the interpreter loads the module.
preload="$(${CXX:-c++} -print-file-name=libasan.so) $(${CXX:-c++} -print-file-name=libstdc++.so)"
# Undefined behaviour already ends the process (-fno-sanitize-recover);
# these say where.  The fault guard handles SIGBUS itself.
export UBSAN_OPTIONS=print_stacktrace=1
export ASAN_OPTIONS=handle_sigbus=0:detect_leaks=1

status=0
ctest --test-dir "$build/cmake" --output-on-failure -j4 || status=1
# Without the browser tests of zelk-view: the preloaded runtime would go
# into Chromium too, which it slows down past every timeout.
ASAN_OPTIONS=handle_sigbus=0:detect_leaks=0 LD_PRELOAD="$preload" \
  "$venv/bin/python" -m pytest -q -rf --ignore=tests/python/test_view.py tests/python "$@" ||
  status=1
exit $status
