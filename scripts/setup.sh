#!/usr/bin/env bash
# One-time set-up of a development tree: a virtual environment in .venv with
# the build and test dependencies, and GoogleTest and ZeroMQ from the system
# packages; with --format, the formatters instead.  Safe to run again; it only
# adds what is missing.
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

# With --format (make format, make format-check): the formatters, which
# nothing else needs, at the versions pinned there.
if [ "${1:-}" = "--format" ]; then
  "$venv/bin/python" -m pip install --disable-pip-version-check -q -r scripts/format-requirements.txt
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

# ZeroMQ (libzmq and its C++ header) for zelk-bridge.  Optional: without it
# everything else builds and the bridge's tests say why they skip.
have_deb() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

zmq_missing=()
for pkg in libzmq3-dev cppzmq-dev; do
  have_deb "$pkg" || zmq_missing+=("$pkg")
done
if [ "${#zmq_missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing ${zmq_missing[*]}"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${zmq_missing[@]}" ||
      echo "warning: could not install ${zmq_missing[*]}; zelk-bridge will not be built" >&2
  else
    echo "note: ${zmq_missing[*]} missing, so zelk-bridge will not be built. Install with:" >&2
    echo "    sudo apt-get install -y ${zmq_missing[*]}" >&2
  fi
fi

# Chromium for the browser tests of zelk-view (driven headless through
# playwright, which is told to use this one and never downloads a browser of
# its own).  Optional: without it those tests say why they skip.
if ! have_deb chromium; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing chromium"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q chromium ||
      echo "warning: could not install chromium; the browser tests of zelk-view will skip" >&2
  else
    echo "note: chromium missing, so the browser tests of zelk-view will skip. Install with:" >&2
    echo "    sudo apt-get install -y chromium" >&2
  fi
fi
