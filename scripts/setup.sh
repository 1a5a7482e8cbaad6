#!/usr/bin/env bash
# One-time set-up of a development tree: a virtual environment in .venv with
# the build and test dependencies, and GoogleTest from the system packages;
# with --format, the formatters instead of GoogleTest.  Safe to run again; it
# only adds what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=.venv
if ! { [ -x "$venv/bin/python" ] &&
       "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; }; then
  python="$(bash scripts/find-python.sh)"
  echo "Creating $venv with $python"
  rm -rf "$venv"
  "$python" -m venv "$venv"
fi

"$venv/bin/python" -m pip install --disable-pip-version-check -q --upgrade pip
"$venv/bin/python" -m pip install --disable-pip-version-check -q -r scripts/dev-requirements.txt

# With --format (make format): the formatters, which nothing else needs.
if [ "${1:-}" = "--format" ]; then
  "$venv/bin/python" -m pip install --disable-pip-version-check -q -r scripts/format-requirements.txt
  if ! command -v clang-format >/dev/null; then
    if [ "$(id -u)" -eq 0 ]; then
      echo "Installing clang-format"
      apt-get update -q
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q clang-format
    else
      echo "error: clang-format is missing. Install it with:" >&2
      echo "    sudo apt-get install -y clang-format" >&2
      exit 1
    fi
  fi
  exit 0
fi

have_gtest() {
  dpkg-query -W -f='${Status}' libgtest-dev 2>/dev/null | grep -q 'install ok installed' && return 0
  compgen -G '/usr/lib/*/cmake/GTest/GTestConfig.cmake' >/dev/null ||
    compgen -G '/usr/lib/cmake/GTest/GTestConfig.cmake' >/dev/null ||
    compgen -G '/usr/local/lib/cmake/GTest/GTestConfig.cmake' >/dev/null
}

if ! have_gtest; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing libgtest-dev"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q libgtest-dev
  else
    echo "error: GoogleTest (libgtest-dev) is missing. Install it with:" >&2
    echo "    sudo apt-get install -y libgtest-dev" >&2
    exit 1
  fi
fi
