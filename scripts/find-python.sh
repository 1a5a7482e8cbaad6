#!/usr/bin/env bash
# Prints the path of a CPython 3.13 interpreter that can create virtual
# environments, or says on stderr where it looked.
set -u

candidates=()
if command -v python3.13 >/dev/null 2>&1; then
  candidates+=("$(command -v python3.13)")
fi
candidates+=(/usr/bin/python3.13 /usr/local/bin/python3.13)

pyenv_root=""
if command -v pyenv >/dev/null 2>&1; then
  pyenv_root="$(pyenv root 2>/dev/null || true)"
fi
pyenv_root="${pyenv_root:-${PYENV_ROOT:-$HOME/.pyenv}}"
for p in "$pyenv_root"/versions/3.13.*/bin/python3.13; do
  [ -e "$p" ] && candidates+=("$p")
done

for p in "${candidates[@]}"; do
  # A pyenv shim can be on PATH without a 3.13 selected: run it to be sure.
  if [ -x "$p" ] && "$p" -c 'import sys, venv, ensurepip; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
    echo "$p"
    exit 0
  fi
done

echo "error: no usable CPython 3.13 found (needs the venv and ensurepip modules)." >&2
echo "Looked for: python3.13 on PATH, /usr/bin/python3.13, /usr/local/bin/python3.13," >&2
echo "            $pyenv_root/versions/3.13.*/bin/python3.13" >&2
exit 1
