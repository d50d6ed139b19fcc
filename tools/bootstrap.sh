#!/usr/bin/env bash
# Installs everything lorvex needs on a fresh Debian machine (run as root): the Debian packages
# of the build and its libraries, a virtualenv in .venv, and the package with its test extra.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  g++ make git pkg-config ninja-build
  libzstd-dev liblz4-dev libdeflate-dev libsimdjson-dev libmsgpack-cxx-dev
  libprotobuf-dev protobuf-compiler libgtest-dev
)
PYTHON=${PYTHON:-python3}
if ! command -v "$PYTHON" >/dev/null 2>&1; then
  DEBIAN_PACKAGES+=(python3 python3-venv python3-dev)
elif ! "$PYTHON" -c 'import ensurepip, venv, sysconfig, os, sys
sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")) else 1)' \
    2>/dev/null; then
  DEBIAN_PACKAGES+=(python3-venv python3-dev)
fi

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ! -x .venv/bin/python ]; then
  "$PYTHON" -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check --upgrade pip
.venv/bin/python -m pip install -q --disable-pip-version-check \
  "scikit-build-core>=0.10" "cmake>=3.24" ninja
# The extension is built here, with the build tree kept in build/ between runs.
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation ".[test]"
