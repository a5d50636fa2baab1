#!/usr/bin/env bash
# The whole test suite: C++ unit tests (plain with g++, then with clang-19 and libc++ under
# AddressSanitizer and UndefinedBehaviorSanitizer with a brief run of the fuzz harnesses, then the
# threaded ones under ThreadSanitizer), then the Python extension installed into .venv and its
# tests, then the same tests on every other CPython 3.11 or newer that the machine has, then the
# Python tests on a build with clang-19 and libc++, then the wheel.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each stage says how long it took, and the whole run ends with the list.
timings=()
stage() {
  [ -n "${stage_name:-}" ] && timings+=("$(printf '%5d s  %s' $((SECONDS - stage_start)) "$stage_name")")
  stage_name=$1
  stage_start=$SECONDS
  [ -n "$1" ] && echo "== $1"
  return 0
}
stage "Set-up"
bash scripts/setup.sh

jobs=$(nproc)
# The Python tests run a file to a worker process (pytest-xdist): much of their time is spent
# waiting for the programs and folders they start, so two workers gain even on two cores. A file's
# tests share its fixtures (a cluster, the documentation site), so a file stays on one worker.
workers=$((jobs < 4 ? jobs : 4))
parallel=(-n "$workers" --dist loadfile)

# The other CPythons (3.11+, with their headers): pyenv's, then the system's; one per version.
source scripts/pythons.sh
mapfile -t other_pythons < <(cpythons " $(version_of .venv/bin/python) ")

stage "C++ tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=ON \
  "-DTARNWICK_TEST_PYTHONS=$(IFS=';'; echo "${other_pythons[*]}")" >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

stage "C++ tests with clang-19 and libc++ under AddressSanitizer and UndefinedBehaviorSanitizer, then fuzzing"
# One instrumented build (build-fuzz/) serves both, so the library is compiled once for them: the
# unit tests run first, then every harness briefly, two at a time, replaying every kept input
# (seeds and the inputs of past faults) and trying new ones. See fuzz/run.sh for the long runs.
# It is the second toolchain's build too: clang-19 with LLVM's libc++, as macOS builds the sdist,
# so the unit tests check that library under the sanitizers (the plain build above is g++'s).
bash fuzz/run.sh --unit-tests --brief --jobs "$jobs" --libcxx

stage "Concurrency tests under ThreadSanitizer"
# Only the programs that start threads: the rest gain nothing from it and would double the time.
# -O1 with line tables (-g1): what the sanitizer needs for stack traces with line numbers, at a
# fraction of the build time of -O2 -g.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
  -DTARNWICK_SANITIZE=thread -DTARNWICK_FIXTURE_TOOL=OFF >/dev/null
tsan_targets=$(cmake --build build-tsan --target help |
  grep -oE '^(test_stream|test_reader_concurrency|test_mzml_writer|test_engine|test_run|test_columnar|test_centroid|test_filters|test_growth):' | tr -d ':' || true)
# shellcheck disable=SC2086  # one target name a word
cmake --build build-tsan -j "$jobs" --target $tsan_targets
for target in $tsan_targets; do
  TSAN_OPTIONS=halt_on_error=1 "build-tsan/tests/$target"
done

if [ -f pyproject.toml ]; then
  stage "Python tests"
  # scikit-build-core is already in the venv (setup.sh): building without isolation needs no
  # download. It builds in the C++ tests' build/, whose library, mzML writer and command are
  # already made with the same flags, so only the extension module is compiled here. The tests
  # stay on, or the build tree it shares with the C++ tests would lose them.
  .venv/bin/python -m pip install -q --no-build-isolation -C build-dir=build -C cmake.define.TARNWICK_TESTS=ON .
  # These also build the documentation site into build/docs/html (tests/python/test_docs.py) and
  # run every example of its pages and of the README.
  TARNWICK_FIXTURE_TOOL="$PWD/build/tests/tarnwick-fixture" .venv/bin/python -m pytest -q "${parallel[@]}" tests/python
  echo "documentation site: build/docs/html/index.html"

  # The module that the C++ build made for each other Python (build/python-X.Y), each tested in a
  # venv of its own (.venv-X.Y) that has only pytest, pytest-xdist and numpy. The command is the
  # C++ build's (it does not depend on Python); the conversion tests, which check the mzML with
  # independent readers installed only in .venv, ran above.
  for python in "${other_pythons[@]}"; do
    version=$(version_of "$python")
    stage "Python tests on $version ($python)"
    [ -x ".venv-$version/bin/python" ] || "$python" -m venv --without-pip ".venv-$version"
    .venv/bin/python -m pip --python ".venv-$version/bin/python" install -q pytest pytest-xdist numpy
    PYTHONPATH="$PWD/build/python-$version" TARNWICK_FIXTURE_TOOL="$PWD/build/tests/tarnwick-fixture" \
      TARNWICK_COMMAND="$PWD/build/cli/tarnwick" \
      ".venv-$version/bin/python" -m pytest -q -p no:cacheprovider "${parallel[@]}" tests/python \
      --ignore=tests/python/test_convert.py
  done
fi

# ---- The second toolchain: clang-19 with libc++ -------------------------------------------------
if [ -f pyproject.toml ]; then
  stage "Python tests built with clang-19 and libc++"
  # The library, the command, the module (for .venv's Python) and the fixture tool built with clang
  # and LLVM's C++ library, as macOS builds the sdist and as later wheels will be built; libc++ is
  # linked statically, as a wheel would have it. The C++ tests ran on this toolchain under the
  # sanitizers above, so only what the Python tests need is built. -O1: these builds are checked,
  # not timed, and give the same bits at any level. The batch-queue tests exercise the cluster,
  # the documentation's and the browser's tests the site and its pages, not the toolchain: they
  # ran above.
  cmake -S . -B build-libcxx -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE=-O1 -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DTARNWICK_LIBCXX=ON -DTARNWICK_TESTS=ON \
    "-DTARNWICK_TEST_PYTHONS=$PWD/.venv/bin/python" >/dev/null
  libcxx_version=$(version_of .venv/bin/python)
  cmake --build build-libcxx -j "$jobs" --target tarnwick_cli tarnwick-fixture signal-on-file \
    "tarnwick_ext_${libcxx_version//./_}"
  libcxx_module="$PWD/build-libcxx/python-$libcxx_version"
  # The command runs its Python writers (Parquet, mzPeak, the report) with the Python beside it, as
  # an installation has one: .venv's, which imports this build's module through PYTHONPATH.
  printf '#!/bin/sh\nexec "%s" "$@"\n' "$PWD/.venv/bin/python" >build-libcxx/cli/python3
  chmod +x build-libcxx/cli/python3
  PYTHONPATH="$libcxx_module" .venv/bin/python -P -c \
    'import sys, tarnwick; assert tarnwick.__file__.startswith(sys.argv[1]), tarnwick.__file__' "$libcxx_module"
  PYTHONPATH="$libcxx_module" TARNWICK_FIXTURE_TOOL="$PWD/build-libcxx/tests/tarnwick-fixture" \
    TARNWICK_COMMAND="$PWD/build-libcxx/cli/tarnwick" .venv/bin/python -m pytest -q -p no:cacheprovider "${parallel[@]}" tests/python \
    --ignore=tests/python/test_slurm.py --ignore=tests/python/test_docs.py --ignore=tests/python/test_browser.py
fi

# ---- The wheel, installed without a compiler ------------------------------------------------------
if [ -f pyproject.toml ]; then
  stage "Wheel: the sdist, one wheel built from it, installed into a fresh venv without a compiler"
  # scripts/wheel.sh checks the sdist's file list, builds the wheel from the unpacked sdist (one
  # compile proves both) and fails if the wheel would need a library outside the manylinux policy.
  bash scripts/wheel.sh --python .venv/bin/python --out build-wheel/dist
  wheel=$(ls build-wheel/dist/tarnwick-*-manylinux_*.whl)
  .venv/bin/python -m zipfile -l "$wheel"
  .venv/bin/auditwheel show "$wheel" 2>/dev/null

  # A fresh venv (no pip of its own: .venv's pip installs into it) that gets the test tools and
  # numpy from the index, then the wheel alone: no index, nothing built, and a compiler that fails.
  venv=build-wheel/venv
  .venv/bin/python -m venv --without-pip "$venv"
  .venv/bin/python -m pip --python "$venv/bin/python" install -q pytest pytest-xdist numpy
  TIMEFORMAT="installed $(basename "$wheel") in %R s"
  time CC=/bin/false CXX=/bin/false .venv/bin/python -m pip --python "$venv/bin/python" install -q \
    --no-index --only-binary=:all: --no-build-isolation "$wheel"
  unset TIMEFORMAT

  # The extension and the command load only libraries of the wheel's manylinux policy.
  module=$("$venv/bin/python" -P -c 'import tarnwick; print(tarnwick.__file__)')
  ldd "$module" "$venv/bin/tarnwick"
  policy=$(basename "$wheel" .whl)
  policy=${policy##*-}
  allowed=$(.venv/bin/python - "$policy" <<'PY'
import json, pathlib, sys, auditwheel
name = "_".join(sys.argv[1].split("_")[:3])  # manylinux_2_35_x86_64 -> manylinux_2_35
policies = json.loads((pathlib.Path(auditwheel.__file__).parent / "policy/manylinux-policy.json").read_text())
print("\n".join(next(p for p in policies if p["name"] == name)["lib_whitelist"]))
PY
)
  outside=$(ldd "$module" "$venv/bin/tarnwick" | awk '/=>/ {print $1}' | sort -u | grep -vxF "$allowed" || true)
  [ -z "$outside" ] || { echo "outside the $policy policy: $outside"; exit 1; }

  # The Python tests against the installed wheel, from an empty folder with -P, so that nothing
  # of the source tree is importable; the test folders and the fixture tool come from the checkout
  # and the C++ build. The conversion tests need pyopenms, pyteomics and psims, which only .venv
  # has: they ran in the Python tests above.
  repo=$PWD
  empty=$(mktemp -d)
  (cd "$empty" && "$repo/$venv/bin/python" -P -c \
    'import sys, tarnwick; assert tarnwick.__file__.startswith(sys.prefix + "/"), tarnwick.__file__')
  (cd "$empty" && TARNWICK_FIXTURE_TOOL="$repo/build/tests/tarnwick-fixture" \
    TARNWICK_COMMAND="$repo/$venv/bin/tarnwick" "$repo/$venv/bin/python" -P -m pytest -q "${parallel[@]}" \
    -p no:cacheprovider "$repo/tests/python" --ignore="$repo/tests/python/test_convert.py")
  rm -rf "$empty"
fi
stage ""
printf '%s\n' "${timings[@]}" "$(printf '%5d s  in all' "$SECONDS")"
