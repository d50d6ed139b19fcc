#!/usr/bin/env bash
# Installs everything lorvex needs on a fresh Debian machine (run as root): the Debian packages
# of the build, its libraries and the C++ style tools of `make lint`, a virtualenv in .venv, and
# the package with its test extra (and the lint and docs extras in .venv).
# With --all-pythons, also one virtualenv per other supported CPython found (.venv-3.X).
# With --fuzz, also the clang toolchain with libFuzzer that the fuzz build needs (make fuzz); the
# default build and `make test` do not need it.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  g++ make git pkg-config ninja-build
  libzstd-dev liblz4-dev libdeflate-dev libsimdjson-dev libmsgpack-cxx-dev
  libprotobuf-dev protobuf-compiler libgtest-dev libflatbuffers-dev
  # make lint: clang 19 is the oldest in Debian 12 that parses libstdc++ 12's <expected>.
  clang-format-19 clang-tidy-19
  # make docs: the render test opens the built pages in headless Chromium.
  chromium
)
if [ "${1:-}" = "--fuzz" ]; then
  # clang 19: the oldest in Debian 12 that compiles libstdc++ 12's <expected> without help.
  DEBIAN_PACKAGES+=(clang-19 libclang-rt-19-dev llvm-19)
fi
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

# The build runs inside pip; keep it to the jobs the machine can spare.
export CMAKE_BUILD_PARALLEL_LEVEL=${JOBS:-2}

# make_venv DIR PYTHON [EXTRA...]: a virtualenv in DIR made by PYTHON, with the package built for
# that interpreter (its build tree kept in build/ between runs), the test extra and each EXTRA's
# tools.
# A test tool that has no install for this interpreter in the package index is left out, and said
# so: the tests that need it skip themselves there.
make_venv() {
  local dir=$1 python=$2 extra
  if [ ! -x "$dir/bin/python" ]; then
    "$python" -m venv "$dir"
  fi
  local pip=("$dir/bin/python" -m pip install -q --disable-pip-version-check)
  "${pip[@]}" --upgrade pip
  "${pip[@]}" "scikit-build-core>=0.10" "cmake>=3.24" ninja
  local tools tool
  tools=$(sed -n '/^test = \[/,/^\]/p' pyproject.toml | grep -o '"[^"]*"' | tr -d '"')
  for extra in "${@:3}"; do
    tools+=" $(sed -n "/^$extra = \\[/,/^\\]/p" pyproject.toml | grep -o '"[^"]*"' | tr -d '"')"
  done
  # shellcheck disable=SC2086  # one word per requirement
  if "${pip[@]}" $tools; then
    "${pip[@]}" --no-build-isolation ".[test]"
  else
    for tool in $tools; do
      "${pip[@]}" "$tool" ||
        echo "bootstrap: no install of $tool for $("$dir/bin/python" -V) here; its tests skip there"
    done
    "${pip[@]}" --no-build-isolation .
  fi
}

# The default interpreter's virtualenv also runs `make lint` and builds the docs (`make docs`).
make_venv .venv "$PYTHON" lint docs

# --all-pythons: one more virtualenv per other supported CPython found (tools/pythons.sh), named
# .venv-3.X, for the test matrix of `make test`.
if [ "${1:-}" = "--all-pythons" ]; then
  default_version=$(.venv/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  while read -r version python; do
    [ "$version" = "$default_version" ] && continue
    echo "bootstrap: virtualenv .venv-$version for $python"
    make_venv ".venv-$version" "$python"
  done < <(tools/pythons.sh)
fi
