#!/usr/bin/env bash
# Lists the CPython interpreters lorvex is tested on, one "VERSION PATH" line each (3.10 to
# 3.13, newest patch release first found): pyenv's installed versions where pyenv is present,
# then python3.X on PATH. On a machine with neither, only the default python3 is listed.
set -euo pipefail

MINORS=(10 11 12 13)
PYENV_VERSIONS=""
if command -v pyenv >/dev/null 2>&1; then
  PYENV_VERSIONS="$(pyenv root)/versions"
elif [ -d "${PYENV_ROOT:-$HOME/.pyenv}/versions" ]; then
  PYENV_VERSIONS="${PYENV_ROOT:-$HOME/.pyenv}/versions"
fi

usable() {
  # An interpreter that can make a venv and has the headers to build the extension against.
  "$1" -c 'import ensurepip, venv, sysconfig, os, sys
sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")) else 1)' \
    >/dev/null 2>&1
}

found=0
for minor in "${MINORS[@]}"; do
  candidates=()
  if [ -n "$PYENV_VERSIONS" ]; then
    while IFS= read -r dir; do
      candidates+=("$dir/bin/python3.$minor")
    done < <(ls -d "$PYENV_VERSIONS"/3."$minor".* 2>/dev/null | sort -t. -k3,3nr)
  fi
  on_path=$(command -v "python3.$minor" 2>/dev/null || true)
  case "$on_path" in
    "" | */shims/*) ;;  # pyenv's shims only forward to the versions above
    *) candidates+=("$on_path") ;;
  esac
  for python in "${candidates[@]}"; do
    if [ -x "$python" ] && usable "$python"; then
      echo "3.$minor $python"
      found=1
      break
    fi
  done
done

if [ "$found" = 0 ]; then
  python=$(command -v "${PYTHON:-python3}")
  echo "$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])') $python"
fi
