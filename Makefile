# make demo : write a sample recording, read one of its topics into Arrow batches, and list and
#             export it with the lorvex command line
# make fuzz TARGET=fuzz_cdr SECONDS=600 : run one libFuzzer target (clang; see fuzz/README.md)
# make docs : build the documentation site from docs/ into build/site (strict: a broken link or an
#             unresolved API reference fails it)
# make lint : the style and type checks (clang-format, clang-tidy, ruff, mypy, stubtest); fails on
#             any finding
# make test : the static checks of lint first, then build everything and run every test (core,
#             core under sanitizers, the Python suite on every supported CPython found, see
#             tools/pythons.sh, and against the extension built with sanitizers)
VENV := .venv
PY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
CTEST := $(VENV)/bin/ctest
JOBS ?= 2

.PHONY: setup setup-all-pythons demo docs test core-tests sanitize-tests python-tests bench format \
  python-sanitize-tests fuzz-build fuzz fuzz-merge lint lint-tools lint-static lint-cpp lint-python \
  stubtest

setup:
	tools/bootstrap.sh

# .venv, plus a .venv-3.X per other supported CPython on the machine.
setup-all-pythons:
	JOBS=$(JOBS) tools/bootstrap.sh --all-pythons

demo: setup
	$(PY) tools/demo.py
	$(PY) -m lorvex info build/demo/sample.mcap
	$(PY) -m lorvex export build/demo/sample.mcap -o build/demo/parquet --force

# The static checks run first, before anything is built; stubtest compares the stubs with the
# extension, so it waits until setup has rebuilt it. The docs are built before the Python suite,
# whose render test opens the built pages.
test: lint-static setup-all-pythons stubtest docs core-tests sanitize-tests python-tests \
  python-sanitize-tests

# The site reads the package's sources and stubs, not the built extension, so it needs no build;
# it takes a few seconds. The tools come from the docs extra (tools/bootstrap.sh installs it).
docs:
	@$(PY) -c 'import mkdocs, material, mkdocstrings_handlers.python' 2>/dev/null || \
	  tools/bootstrap.sh
	NO_MKDOCS_2_WARNING=1 $(VENV)/bin/mkdocs build --strict --quiet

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

# The suite on the default interpreter against an extension built with ASan and UBSan.
python-sanitize-tests: setup
	JOBS=$(JOBS) tools/test_python_sanitized.sh

# The libFuzzer build: every target in fuzz/, with ASan and UBSan, by clang (installed by
# `tools/bootstrap.sh --fuzz` when missing). Not part of `make test`, which replays the corpora
# with the default compiler instead.
FUZZ_CXX ?= clang++-19
TARGET ?= fuzz_cursor
SECONDS ?= 600
FUZZ_DIR := build/fuzz

fuzz-build:
	@[ -x $(CMAKE) ] && command -v $(FUZZ_CXX) >/dev/null || tools/bootstrap.sh --fuzz
	$(CMAKE) -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLORVEX_BUILD_PYTHON=OFF -DLORVEX_BUILD_FUZZ=ON
	$(CMAKE) --build $(FUZZ_DIR) -j $(JOBS)

# New inputs go to build/fuzz/corpus/TARGET; fuzz/corpus/TARGET (the checked-in corpus) is read.
# Crashes land in build/fuzz/artifacts/TARGET/.
fuzz: fuzz-build
	mkdir -p $(FUZZ_DIR)/corpus/$(TARGET) $(FUZZ_DIR)/artifacts/$(TARGET) fuzz/corpus/$(TARGET)
	$(FUZZ_DIR)/$(TARGET) -max_total_time=$(SECONDS) -rss_limit_mb=2048 -timeout=10 \
	  -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/artifacts/$(TARGET)/ \
	  $(FUZZ_DIR)/corpus/$(TARGET) fuzz/corpus/$(TARGET)

# Folds what a run found into the checked-in corpus, keeping only inputs that reach new edges:
# hit counts and value profiles would keep thousands of near-twins and bloat the repository.
fuzz-merge: fuzz-build
	$(FUZZ_DIR)/$(TARGET) -merge=1 -use_counters=0 -use_value_profile=0 -rss_limit_mb=2048 \
	  -timeout=10 fuzz/corpus/$(TARGET) $(FUZZ_DIR)/corpus/$(TARGET)

bench: setup
	$(CMAKE) -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLORVEX_BUILD_PYTHON=OFF \
	  -DLORVEX_BUILD_BENCH=ON
	$(CMAKE) --build build/bench -j $(JOBS) --target chunk_input_bench
	build/bench/chunk_input_bench
	$(PY) bench/bench_decode.py
	$(PY) bench/bench_ros1_json.py
	$(PY) bench/bench_cbor.py
	$(PY) bench/bench_read.py
	$(PY) bench/bench_whole.py
	$(PY) bench/bench_bulk.py
	$(PY) bench/bench_protobuf.py
	$(PY) bench/bench_flatbuffer.py
	$(PY) bench/bench_export.py
	$(PY) bench/bench_order.py
	$(PY) bench/bench_rewrite.py
	$(PY) bench/bench_threads.py

# ---- style and types ------------------------------------------------------------------------
# clang 19 is the oldest that parses libstdc++ 12's <expected>; tools/bootstrap.sh installs it.
CLANG_FORMAT ?= clang-format-19
CLANG_TIDY ?= clang-tidy-19
RUN_CLANG_TIDY ?= run-clang-tidy-19
MYPY := $(PY) -m mypy
RUFF := $(VENV)/bin/ruff
LINT_DIR := build/lint
# The C++ that clang-format owns.
CXX_SOURCES = $$(git ls-files 'core/*.hpp' 'core/*.cpp' 'python/native/*.cpp' \
  'python/native/*.hpp' 'tests/core/*.cpp' 'tests/core/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp')
# The Python that ruff owns: the package, the typing checks and the documentation's tests. The
# rest of tests/, bench/ and tools/ are not held to it yet.
RUFF_PATHS := python/lorvex tests/typing tests/python/test_docs_examples.py \
  tests/python/test_docs_render.py

format:
	$(CLANG_FORMAT) -i $(CXX_SOURCES)

lint: lint-static stubtest

lint-static: lint-tools lint-cpp lint-python

# Installs what the checks need when any of it is missing (a fresh machine runs make test as root).
lint-tools:
	@command -v $(CLANG_FORMAT) >/dev/null && command -v $(RUN_CLANG_TIDY) >/dev/null && \
	  [ -x $(RUFF) ] && $(PY) -c 'import mypy, lorvex' 2>/dev/null || tools/bootstrap.sh

# clang-tidy reads the compile commands of the core's own build; configuring is enough (no
# generated sources). It checks core/ and, through the header-check units, the header-only files.
lint-cpp:
	$(CLANG_FORMAT) --dry-run -Werror $(CXX_SOURCES)
	$(CMAKE) -S . -B $(LINT_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLORVEX_BUILD_PYTHON=OFF \
	  -DLORVEX_BUILD_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
	$(RUN_CLANG_TIDY) -p $(LINT_DIR) -j $(JOBS) -quiet -clang-tidy-binary $(CLANG_TIDY) \
	  '$(CURDIR)/core/dravik/|/dravik-header-checks/'

# mypy reads its settings (strict, the package) from pyproject.toml. tests/typing holds calls
# that must fail to type-check, each marked by a `type: ignore[code]` that mypy would call unused
# if the call passed.
lint-python:
	$(RUFF) check $(RUFF_PATHS)
	$(RUFF) format --check $(RUFF_PATHS)
	$(MYPY)
	$(MYPY) --follow-imports=silent tests/typing

# The stubs against the extension installed in .venv (make setup rebuilds it). mypy_path makes
# stubtest read the stubs of this tree; it checks every module of the package, lorvex._native
# included (naming that too would load it twice).
stubtest:
	$(PY) -m mypy.stubtest lorvex --mypy-config-file pyproject.toml \
	  --allowlist tests/typing/stubtest_allowlist.txt
