#!/usr/bin/env bash
# The Python suite on every supported CPython that tools/pythons.sh finds, each in the virtualenv
# `tools/bootstrap.sh --all-pythons` made for it (.venv for the default interpreter, .venv-3.X for
# the others), then the codec tests once more with dict templates switched off on every
# interpreter that uses them. Says which ran; fails when any run failed or a virtualenv is missing.
set -uo pipefail
cd "$(dirname "$0")/.."

CODEC_TESTS=(
  tests/python/test_codec_api.py tests/python/test_codec_differential.py
  tests/python/test_idl.py tests/python/test_ros1_json_msgpack_protobuf.py
)

version_of() { "$1" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])'; }

venvs=(.venv)
failed=()
default_version=$(.venv/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
while read -r version _; do
  [ "$version" = "$default_version" ] && continue
  if [ -x ".venv-$version/bin/python" ]; then
    venvs+=(".venv-$version")
  else
    echo "python-tests: no .venv-$version; run tools/bootstrap.sh --all-pythons"
    failed+=("$version (no virtualenv)")
  fi
done < <(tools/pythons.sh)

ran=()
templates_off=()
for venv in "${venvs[@]}"; do
  python="$venv/bin/python"
  version=$(version_of "$python")
  echo "==== Python suite on CPython $version ($venv)"
  if "$python" -m pytest -q tests/python; then
    ran+=("$version")
  else
    failed+=("$version")
  fi
  if [ "$("$python" -c 'import lorvex; print(lorvex._native._dict_templates)')" = True ]; then
    echo "==== codec tests on CPython $version with LORVEX_DICT_TEMPLATES=0"
    if LORVEX_DICT_TEMPLATES=0 "$python" -m pytest -q "${CODEC_TESTS[@]}"; then
      templates_off+=("$version")
    else
      failed+=("$version (templates off)")
    fi
  fi
done

echo "python-tests: the suite passed on CPython ${ran[*]:-none};" \
  "the codec tests passed with dict templates off on CPython ${templates_off[*]:-none}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "python-tests: FAILED on CPython ${failed[*]}"
  exit 1
fi
