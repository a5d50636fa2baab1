#!/usr/bin/env bash
# The whole test suite: C++ unit tests (plain, then under AddressSanitizer and
# UndefinedBehaviorSanitizer), then the Python extension installed into .venv and its tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)

echo "== C++ tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# The command is left out: no C++ test runs it, and the Python tests run the installed one.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_SANITIZE=address,undefined -DTARNWICK_CLI=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== Concurrency tests under ThreadSanitizer"
# Only the programs that start threads: the rest gain nothing from it and would double the time.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_SANITIZE=thread >/dev/null
tsan_targets=$(cmake --build build-tsan --target help |
  grep -oE '^(test_stream|test_reader_concurrency|test_mzml_writer):' | tr -d ':' || true)
for target in $tsan_targets; do
  cmake --build build-tsan -j "$jobs" --target "$target"
  TSAN_OPTIONS=halt_on_error=1 "build-tsan/tests/$target"
done

if [ -f pyproject.toml ]; then
  echo "== Python tests"
  # scikit-build-core is already in the venv (setup.sh): building without isolation needs no
  # download and reuses build-pip/ between runs.
  .venv/bin/python -m pip install -q --no-build-isolation .
  TARNWICK_FIXTURE_TOOL="$PWD/build/tests/tarnwick-fixture" .venv/bin/python -m pytest -q tests/python
fi
