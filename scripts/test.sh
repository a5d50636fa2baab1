#!/usr/bin/env bash
# The whole test suite: C++ unit tests (plain, then under AddressSanitizer and
# UndefinedBehaviorSanitizer with a brief run of the fuzz harnesses, then the threaded ones under
# ThreadSanitizer), then the Python extension
# installed into .venv and its tests, then the same tests on every other CPython 3.11 or newer
# that the machine has.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)

# The other CPythons (3.11+, with their headers): pyenv's, then the system's; one per version.
version_of() {
  "$1" -c 'import os, platform, sys, sysconfig
assert platform.python_implementation() == "CPython" and sys.version_info >= (3, 11)
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
print("%d.%d" % sys.version_info[:2])' 2>/dev/null
}
seen=" $(version_of .venv/bin/python) "
other_pythons=()
candidates=$( (command -v pyenv >/dev/null && ls -d "$(pyenv root)"/versions/3.*/bin/python3;
               ls /usr/bin/python3.* /usr/local/bin/python3.*) 2>/dev/null || true)
for candidate in $candidates; do
  version=$(version_of "$candidate") || continue
  case "$seen" in *" $version "*) continue ;; esac
  seen="$seen$version "
  other_pythons+=("$candidate")
done

echo "== C++ tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=ON \
  "-DTARNWICK_TEST_PYTHONS=$(IFS=';'; echo "${other_pythons[*]}")" >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer, then fuzzing (clang-19)"
# One instrumented build (build-fuzz/) serves both, so the library is compiled once for them: the
# unit tests run first, then every harness briefly, two at a time, replaying every kept input
# (seeds and the inputs of past faults) and trying new ones. See fuzz/run.sh for the long runs.
bash fuzz/run.sh --unit-tests --brief --jobs "$jobs"

echo "== Concurrency tests under ThreadSanitizer"
# Only the programs that start threads: the rest gain nothing from it and would double the time.
# -O1 with line tables (-g1): what the sanitizer needs for stack traces with line numbers, at a
# fraction of the build time of -O2 -g.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
  -DTARNWICK_SANITIZE=thread -DTARNWICK_FIXTURE_TOOL=OFF >/dev/null
tsan_targets=$(cmake --build build-tsan --target help |
  grep -oE '^(test_stream|test_reader_concurrency|test_mzml_writer|test_engine|test_run|test_centroid):' | tr -d ':' || true)
# shellcheck disable=SC2086  # one target name a word
cmake --build build-tsan -j "$jobs" --target $tsan_targets
for target in $tsan_targets; do
  TSAN_OPTIONS=halt_on_error=1 "build-tsan/tests/$target"
done

if [ -f pyproject.toml ]; then
  echo "== Python tests"
  # scikit-build-core is already in the venv (setup.sh): building without isolation needs no
  # download. It builds in the C++ tests' build/, whose library, mzML writer and command are
  # already made with the same flags, so only the extension module is compiled here.
  .venv/bin/python -m pip install -q --no-build-isolation -C build-dir=build .
  TARNWICK_FIXTURE_TOOL="$PWD/build/tests/tarnwick-fixture" .venv/bin/python -m pytest -q tests/python

  # The module that the C++ build made for each other Python (build/python-X.Y), each tested in a
  # venv of its own (.venv-X.Y) that has only pytest and numpy. The command is the C++ build's
  # (it does not depend on Python); the conversion tests, which check the mzML with independent
  # readers installed only in .venv, ran above.
  for python in "${other_pythons[@]}"; do
    version=$(version_of "$python")
    echo "== Python tests on $version ($python)"
    [ -x ".venv-$version/bin/python" ] || "$python" -m venv --without-pip ".venv-$version"
    .venv/bin/python -m pip --python ".venv-$version/bin/python" install -q pytest numpy
    PYTHONPATH="$PWD/build/python-$version" TARNWICK_FIXTURE_TOOL="$PWD/build/tests/tarnwick-fixture" \
      TARNWICK_COMMAND="$PWD/build/cli/tarnwick" \
      ".venv-$version/bin/python" -m pytest -q -p no:cacheprovider tests/python \
      --ignore=tests/python/test_convert.py
  done
fi
