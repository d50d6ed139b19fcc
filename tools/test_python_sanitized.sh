#!/usr/bin/env bash
# The Python suite against an extension built with AddressSanitizer and UndefinedBehaviorSanitizer,
# on the default interpreter (.venv). The extension is built in build/python-asan and put next to a
# copy of the pure-Python package there, which goes first on PYTHONPATH; the sanitizer runtimes
# are preloaded, since the interpreter itself is not built with them. Leak checking is off: the
# interpreter keeps memory until exit by design. Any sanitizer report aborts the test run.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=build/python-asan
PY=.venv/bin/python
JOBS=${JOBS:-2}

.venv/bin/cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLORVEX_BUILD_PYTHON=ON \
  -DLORVEX_SANITIZE=ON -DPython_EXECUTABLE="$(realpath "$PY")" >/dev/null
.venv/bin/cmake --build "$BUILD" --target _native -j "$JOBS"

pkg="$BUILD/pkg/lorvex"
rm -rf "$BUILD/pkg"
mkdir -p "$pkg"
cp -r python/lorvex/. "$pkg/"
cp "$BUILD"/_native*.so "$pkg/"

runtimes="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
export LD_PRELOAD="$runtimes"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export PYTHONPATH="$(realpath "$BUILD/pkg")"
# Shadow memory and quarantine make peak RSS meaningless: memory bounds are not asserted.
export LORVEX_SANITIZED=1
# The extension must be the sanitized one, or the run proves nothing.
"$PY" -c 'import lorvex._native as n, sys; sys.exit(0 if n.__file__.startswith(sys.argv[1]) else 1)' \
  "$PYTHONPATH" || { echo "python-sanitize: imported the wrong extension"; exit 1; }
exec "$PY" -m pytest -q -p no:cacheprovider tests/python "$@"
