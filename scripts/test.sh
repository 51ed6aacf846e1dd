#!/usr/bin/env bash
# Sets up, builds a normal and an ASan+UBSan configuration, runs the whole test suite in both
# (slow tests once, in the normal build), replays the fuzz targets (clang build), and ends with one
# summary line: "N passed, N failed[, N skipped]".
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
JOBS=${JOBS:-2}
# Slow tests mostly sleep, but the SPI waits poll every millisecond: two per core keep their time
# bounds clear of scheduling delays on a loaded 2-core machine.
SLOW_JOBS=${SLOW_JOBS:-4}
RESULTS=$(mktemp -d)
trap 'rm -rf "$RESULTS"' EXIT

passed=0
failed=0
skipped=0

summary() {
  local line="$passed passed, $failed failed"
  [[ $skipped -gt 0 ]] && line+=", $skipped skipped"
  echo "$line"
  [[ $failed -eq 0 ]]
  exit $?
}

# Adds the counts of one ctest JUnit report to the totals; a failed ctest run whose report shows
# no failure (a crash of ctest itself, a missing report) still counts as one failure.
count_report() {
  local report=$1 status=$2 head tests failures skips disabled
  if [[ ! -s "$report" ]]; then
    echo "test: no report $report" >&2
    failed=$((failed + 1))
    return
  fi
  # The attributes of <testsuite>, which ctest writes one per line, before the first <testcase>.
  head=$(sed '/<testcase/,$d' "$report" | tr '\n' ' ')
  attr() { sed -n "s/.*[[:space:]]$1=\"\([0-9]*\)\".*/\1/p" <<<"$head"; }
  tests=$(attr tests); failures=$(attr failures); skips=$(attr skipped); disabled=$(attr disabled)
  tests=${tests:-0}; failures=${failures:-0}; skips=$(( ${skips:-0} + ${disabled:-0} ))
  passed=$((passed + tests - failures - skips))
  failed=$((failed + failures))
  if [[ $status -ne 0 && $failures -eq 0 ]]; then
    echo "test: ctest failed (status $status) without a failed test in $report" >&2
    failed=$((failed + 1))
  fi
  skipped=$((skipped + skips))
}

# Runs ctest in a build directory; extra arguments select tests.
run_ctest() {
  local dir=$1 name=$2 jobs=$3 status=0
  shift 3
  echo "== ctest $dir $*"
  ctest --test-dir "$dir" -j"$jobs" --timeout 600 --output-on-failure --no-tests=ignore \
    --output-junit "$RESULTS/$name.xml" "$@" || status=$?
  count_report "$RESULTS/$name.xml" "$status"
}

# build DIR CONFIGURE-ARGS... [-- BUILD-ARGS...]
build() {
  local dir=$1
  shift
  local configure=() extra=()
  while [[ $# -gt 0 && $1 != -- ]]; do configure+=("$1"); shift; done
  [[ $# -gt 0 ]] && shift && extra=("$@")
  echo "== build $dir"
  if ! cmake -S "$ROOT" -B "$ROOT/$dir" "${configure[@]}" >"$RESULTS/$dir.log" 2>&1 ||
     ! cmake --build "$ROOT/$dir" -j"$JOBS" "${extra[@]}" >>"$RESULTS/$dir.log" 2>&1; then
    tail -n 60 "$RESULTS/$dir.log"
    echo "test: build in $dir failed" >&2
    failed=$((failed + 1))
    return 1
  fi
}

if ! bash "$ROOT/scripts/setup.sh"; then
  echo "test: setup failed" >&2
  failed=$((failed + 1))
  summary
fi

if build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DZQ_SANITIZE=OFF; then
  run_ctest build fast "$JOBS" -LE slow
  # Slow tests mostly wait out fixed times, so they run side by side.
  run_ctest build slow "$SLOW_JOBS" -L slow
fi

# Unoptimised: compiles faster, and the sanitizers see every access.
if build build-asan -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DZQ_SANITIZE=ON -DZQ_BUILD_BENCH=OFF; then
  # The emulator runs the tool under the umockdev preload, which loads before the ASan runtime.
  export ASAN_OPTIONS=verify_asan_link_order=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_ctest build-asan asan "$JOBS" -LE slow
  unset ASAN_OPTIONS UBSAN_OPTIONS
fi

# Fuzz targets (clang, libFuzzer): the committed corpora replayed and a fixed number of seeded runs.
# Every fuzz/fuzz_NAME.cpp gives the targets zq_fuzz_NAME and zq_fuzz_NAME_replay.
fuzz_targets=()
for src in "$ROOT"/fuzz/fuzz_*.cpp; do
  [[ -e "$src" ]] || continue
  name=$(basename "$src" .cpp)
  fuzz_targets+=("zq_$name" "zq_${name}_replay")
done
if [[ ${#fuzz_targets[@]} -gt 0 ]] &&
   CC=clang-14 CXX=clang++-14 build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
     -DZQ_BUILD_FUZZ=ON -DZQ_BUILD_BENCH=OFF -- --target "${fuzz_targets[@]}"; then
  run_ctest build-fuzz fuzz "$JOBS" -L fuzz
fi

summary
