#!/usr/bin/env bash
# Sets up, builds a normal and an ASan+UBSan configuration, runs the whole test suite in both
# (slow tests once, in the normal build), and ends with one summary line: "N passed, N failed[, N skipped]".
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
JOBS=${JOBS:-2}
SLOW_JOBS=${SLOW_JOBS:-8}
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

# Adds the counts of one ctest JUnit report to the totals.
count_report() {
  local report=$1 head tests failures skips disabled
  if [[ ! -s "$report" ]]; then
    echo "test: no report $report" >&2
    failed=$((failed + 1))
    return
  fi
  head=$(grep -m1 -o '<testsuite [^>]*>' "$report")
  attr() { sed -n "s/.* $1=\"\([0-9]*\)\".*/\1/p" <<<"$head"; }
  tests=$(attr tests); failures=$(attr failures); skips=$(attr skipped); disabled=$(attr disabled)
  tests=${tests:-0}; failures=${failures:-0}; skips=$(( ${skips:-0} + ${disabled:-0} ))
  passed=$((passed + tests - failures - skips))
  failed=$((failed + failures))
  skipped=$((skipped + skips))
}

# Runs ctest in a build directory; extra arguments select tests.
run_ctest() {
  local dir=$1 name=$2 jobs=$3
  shift 3
  echo "== ctest $dir $*"
  ctest --test-dir "$dir" -j"$jobs" --timeout 600 --output-on-failure --no-tests=ignore \
    --output-junit "$RESULTS/$name.xml" "$@"
  count_report "$RESULTS/$name.xml"
}

build() {
  local dir=$1
  shift
  echo "== build $dir"
  if ! cmake -S "$ROOT" -B "$ROOT/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$RESULTS/$dir.log" 2>&1 ||
     ! cmake --build "$ROOT/$dir" -j"$JOBS" >>"$RESULTS/$dir.log" 2>&1; then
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

if build build -DBUILD_TESTING=ON -DZQ_SANITIZE=OFF; then
  run_ctest build fast "$JOBS" -LE slow
  # Slow tests mostly wait out fixed times, so they run side by side.
  run_ctest build slow "$SLOW_JOBS" -L slow
fi

if build build-asan -DBUILD_TESTING=ON -DZQ_SANITIZE=ON -DZQ_BUILD_BENCH=OFF; then
  # The emulator runs the tool under the umockdev preload, which loads before the ASan runtime.
  export ASAN_OPTIONS=verify_asan_link_order=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_ctest build-asan asan "$JOBS" -LE slow
  unset ASAN_OPTIONS UBSAN_OPTIONS
fi

summary
