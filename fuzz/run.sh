#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang-19 (AddressSanitizer + UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs each in turn over its corpus in fuzz/corpus/<name>/ (every kept input is
# replayed first) plus the new inputs it finds, one core, one harness at a time.
#
#   fuzz/run.sh                      every harness for 10 seconds
#   fuzz/run.sh --brief              the test suite's brief run: 10 seconds, or fewer for harnesses
#                                    whose line "// Brief run: <n> seconds" says so (the fast
#                                    decoders, which reach their coverage within a second)
#   fuzz/run.sh --seconds 600 lzf    one harness for 10 minutes
#   fuzz/run.sh --seeds              rewrite the seed-* inputs of fuzz/corpus from the generator
#   fuzz/run.sh --unit-tests --brief --jobs 2 --libcxx
#                                    the test suite's run: first the C++ unit tests, built in the
#                                    same tree (so the instrumented library is built once for
#                                    both), then the harnesses, two at a time; --libcxx builds the
#                                    tree with LLVM's libc++ (TARNWICK_LIBCXX), so that the unit
#                                    tests also check the second toolchain's C++ library
#
# TARNWICK_FUZZ_BUILD names another build directory (default build-fuzz), for example to keep a
# long run on binaries that later builds do not replace.
# New inputs go to build-fuzz/corpus/<name>/, findings (crash-*, leak-*, timeout-*, oom-*) to
# build-fuzz/findings/<name>/ and the output to build-fuzz/logs/<name>.log. An input that found a
# fault belongs in fuzz/corpus/<name>/ as fault-<what>, beside a test of the fix. Exits non-zero
# when any harness reports a finding.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=10
brief=0
seeds=0
unit_tests=0
libcxx=OFF
jobs=1
harnesses=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --brief) brief=1; shift ;;
    --seeds) seeds=1; shift ;;
    --unit-tests) unit_tests=1; shift ;;
    --libcxx) libcxx=ON; shift ;;
    --jobs) jobs="$2"; shift 2 ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | grep '^#'; exit 0 ;;
    *) harnesses+=("$1"); shift ;;
  esac
done
if [ ${#harnesses[@]} -eq 0 ]; then
  for source in fuzz/targets/*.cpp; do harnesses+=("$(basename "$source" .cpp)"); done
fi

build=${TARNWICK_FUZZ_BUILD:-build-fuzz}
# -O1 with line tables: quick to build, fast enough to fuzz, and stack traces with line numbers.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DTARNWICK_TESTS=ON -DTARNWICK_FIXTURE_TOOL=OFF -DTARNWICK_CLI=OFF -DTARNWICK_FUZZ=ON \
  "-DTARNWICK_LIBCXX=$libcxx" >/dev/null
targets=()
for h in "${harnesses[@]}"; do targets+=("fuzz_$h"); done
[ "$seeds" = 1 ] && targets+=(fuzz-seeds)
if [ "$unit_tests" = 1 ]; then
  cmake --build "$build" -j "$(nproc)"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
else
  cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
fi

if [ "$seeds" = 1 ]; then
  find fuzz/corpus -name 'seed-*' -delete 2>/dev/null || true
  "$build/fuzz/fuzz-seeds" "$PWD"
fi

# Every input gets 10 s and, beside the harness's own bound on what it may allocate for its
# input, no single allocation above 256 MiB (the largest legitimate one: the m/z array of a
# run-length block at its point limit, 128 MiB).
common=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=256 -print_final_stats=1 -detect_leaks=1)
status=0
run_one() {  # one harness: its log, and a mark beside the log when it reported a finding
  local h=$1
  mkdir -p "$build/corpus/$h" "$build/findings/$h" "$build/logs" "fuzz/corpus/$h"
  local own dict=() log="$build/logs/$h.log" time=$seconds short
  own=$(sed -n 's|^// libFuzzer: ||p' "fuzz/targets/$h.cpp")
  [ -f "fuzz/dict/$h.dict" ] && dict=(-dict="fuzz/dict/$h.dict")
  if [ "$brief" = 1 ]; then
    short=$(sed -n 's|^// Brief run: \([0-9]*\) seconds.*|\1|p' "fuzz/targets/$h.cpp")
    [ -n "$short" ] && time=$short
  fi
  rm -f "$log.finding"
  # shellcheck disable=SC2086  # $own holds several options
  if ! "$build/fuzz/fuzz_$h" "${common[@]}" $own "${dict[@]}" -max_total_time="$time" \
      -artifact_prefix="$build/findings/$h/" "$build/corpus/$h" "fuzz/corpus/$h" >"$log" 2>&1; then
    touch "$log.finding"
  fi
}
running=0
for h in "${harnesses[@]}"; do
  if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
  run_one "$h" &
  running=$((running + 1))
done
wait
printf '%-16s %12s %10s %8s %8s %8s\n' harness executions exec/s cov ft corpus
for h in "${harnesses[@]}"; do
  log="$build/logs/$h.log"
  if [ -e "$log.finding" ]; then
    status=1
    echo "fuzz: $h reported a finding; see $log and $build/findings/$h/" >&2
    grep -E '^==[0-9]+==ERROR|fuzz check failed|runtime error|Test unit written' "$log" | head -5 >&2 || true
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's|.* corp: \([0-9]*\)/.*|\1|p' <<<"$last")
  printf '%-16s %12s %10s %8s %8s %8s\n' "$h" "${runs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}"
done
exit $status
