# make demo : write a sample recording and read one of its topics into Arrow batches
# make test : build everything and run every test (core, core under sanitizers, and the Python
#             suite on every supported CPython found, see tools/pythons.sh)
VENV := .venv
PY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
CTEST := $(VENV)/bin/ctest
JOBS ?= 2

.PHONY: setup setup-all-pythons demo test core-tests sanitize-tests python-tests bench format

setup:
	tools/bootstrap.sh

# .venv, plus a .venv-3.X per other supported CPython on the machine.
setup-all-pythons:
	JOBS=$(JOBS) tools/bootstrap.sh --all-pythons

demo: setup
	$(PY) tools/demo.py

test: setup-all-pythons core-tests sanitize-tests python-tests

core-tests:
	$(CMAKE) -S . -B build/core-tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DLORVEX_BUILD_PYTHON=OFF -DLORVEX_BUILD_TESTS=ON
	$(CMAKE) --build build/core-tests -j $(JOBS)
	$(PY) tests/core/make_mcap_fixtures.py build/core-tests/mcap-fixtures
	LORVEX_MCAP_FIXTURES=$(CURDIR)/build/core-tests/mcap-fixtures \
	  $(CTEST) --test-dir build/core-tests --output-on-failure -j $(JOBS)
	$(PY) tools/check_core_python_free.py build/core-tests

sanitize-tests:
	$(CMAKE) -S . -B build/core-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DLORVEX_BUILD_PYTHON=OFF -DLORVEX_BUILD_TESTS=ON -DLORVEX_SANITIZE=ON
	$(CMAKE) --build build/core-asan -j $(JOBS)
	$(PY) tests/core/make_mcap_fixtures.py build/core-asan/mcap-fixtures
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  LORVEX_MCAP_FIXTURES=$(CURDIR)/build/core-asan/mcap-fixtures \
	  $(CTEST) --test-dir build/core-asan --output-on-failure -j $(JOBS)

# The suite on each interpreter, then the codec tests with dict templates off.
python-tests:
	tools/test_pythons.sh

bench: setup
	$(PY) bench/bench_decode.py
	$(PY) bench/bench_ros1_json.py
	$(PY) bench/bench_read.py
	$(PY) bench/bench_protobuf.py

format:
	clang-format -i $$(git ls-files 'core/*.hpp' 'core/*.cpp' 'python/native/*.cpp' \
	  'python/native/*.hpp' 'tests/core/*.cpp' 'fuzz/*.cpp')
