#!/usr/bin/env bash
# Sets up, builds a normal, an ASan+UBSan and a fuzzing configuration, runs the whole suite in the
# normal build, the parsing and memory tests again under the sanitizers, replays the fuzz targets,
# and ends with the build and test times and one summary line: "N passed, N failed[, N skipped]".
# The slow tests (fixed waits, many emulated boards, servers) and the packaging tests run once, in
# the normal build, while the other two configurations compile.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
JOBS=${JOBS:-2}
# Slow tests mostly sleep, but the SPI waits poll every millisecond: two per core keep their time
# bounds clear of scheduling delays on a loaded 2-core machine.
SLOW_JOBS=${SLOW_JOBS:-4}
# End-to-end suites (gtest suite names) that the sanitizer build runs besides its in-process tests.
ASAN_E2E_SUITES='^(BoardInUse|ImageFormsOnABoard|Dispatch|UsbArguments|WriteRaw|WriteSparse|ReadBack|Partitions|DbCommand|Listing|SpiDownloadImage|SpiDownloadBoot)\.'
RESULTS=$(mktemp -d)
trap 'rm -rf "$RESULTS"' EXIT
run_start=$SECONDS
build_seconds=0
tests_start=$SECONDS

passed=0
failed=0
skipped=0

summary() {
  echo "test: builds took ${build_seconds} s, the tests after them $((SECONDS - tests_start)) s," \
    "the whole run $((SECONDS - run_start)) s"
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

# Starts ctest in the background, its output kept aside; collect_ctest prints and counts it.
start_ctest() {
  local dir=$1 name=$2 jobs=$3
  shift 3
  (
    ctest --test-dir "$dir" -j"$jobs" --timeout 600 --output-on-failure --no-tests=ignore \
      --output-junit "$RESULTS/$name.xml" "$@" >"$RESULTS/$name.out" 2>&1
    echo $? >"$RESULTS/$name.status"
  ) &
  echo $! >"$RESULTS/$name.pid"
}

collect_ctest() {
  local dir=$1 name=$2
  shift 2
  wait "$(cat "$RESULTS/$name.pid")"
  echo "== ctest $dir $* (ran alongside the builds)"
  cat "$RESULTS/$name.out"
  count_report "$RESULTS/$name.xml" "$(cat "$RESULTS/$name.status" 2>/dev/null || echo 1)"
}

# build DIR CONFIGURE-ARGS... [-- BUILD-ARGS...]; its time is added to build_seconds.
build() {
  local begin=$SECONDS status=0
  configure_and_build "$@" || status=$?
  echo "== build $1 took $((SECONDS - begin)) s"
  build_seconds=$((build_seconds + SECONDS - begin))
  return $status
}

configure_and_build() {
  local dir=$1
  shift
  local configure=() extra=()
  while [[ $# -gt 0 && $1 != -- ]]; do configure+=("$1"); shift; done
  [[ $# -gt 0 ]] && shift && extra=("$@")
  echo "== build $dir"
  # Ninja keeps both cores busy across targets, where make's recursion leaves one idle at each
  # target's link; an existing build tree keeps the generator it was made with.
  local generator=()
  [[ ! -e "$ROOT/$dir/CMakeCache.txt" ]] && command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  if ! cmake -S "$ROOT" -B "$ROOT/$dir" "${generator[@]}" "${configure[@]}" >"$RESULTS/$dir.log" 2>&1 ||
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

# Debug information as line tables only: enough for backtraces and sanitizer reports, and it takes
# a fifth off the compile time of optimised code.
OPTIMISED_LINES=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1")
DEBUG_LINES=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)

normal_ok=0
if build build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${OPTIMISED_LINES[@]}" -DBUILD_TESTING=ON -DZQ_SANITIZE=OFF; then
  normal_ok=1
  # Fixed waits and packaging mostly sleep or run other programs: they need no other build and run
  # while the sanitizer and fuzzing configurations compile. Sleep-bound slow tests run two per core
  # so that their time bounds stay clear of scheduling delays.
  start_ctest build slow "$SLOW_JOBS" -L 'slow|packaging'
fi

# Unoptimised: compiles faster, and the sanitizers see every access. Only the programs whose tests
# run here are built: the in-process test programs and the tool.
asan_ok=0
if build build-asan -DCMAKE_BUILD_TYPE=Debug "${DEBUG_LINES[@]}" -DBUILD_TESTING=ON -DZQ_SANITIZE=ON \
     -DZQ_BUILD_BENCH=OFF \
     -- --target memory_tests; then
  asan_ok=1
fi

# Fuzz targets (clang, libFuzzer): the committed corpora replayed and a fixed number of seeded runs.
# Every fuzz/fuzz_NAME.cpp gives the targets zq_fuzz_NAME and zq_fuzz_NAME_replay.
fuzz_targets=()
for src in "$ROOT"/fuzz/fuzz_*.cpp; do
  [[ -e "$src" ]] || continue
  name=$(basename "$src" .cpp)
  fuzz_targets+=("zq_$name" "zq_${name}_replay")
done
fuzz_ok=0
if [[ ${#fuzz_targets[@]} -gt 0 ]] &&
   CC=clang-14 CXX=clang++-14 build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo "${OPTIMISED_LINES[@]}" -DBUILD_TESTING=ON \
     -DZQ_BUILD_FUZZ=ON -DZQ_BUILD_BENCH=OFF -- --target "${fuzz_targets[@]}"; then
  fuzz_ok=1
fi

tests_start=$SECONDS
if [[ $normal_ok -eq 1 ]]; then
  collect_ctest build slow -L 'slow|packaging'
  run_ctest build fast "$JOBS" -LE 'slow|packaging'
fi

if [[ $asan_ok -eq 1 ]]; then
  # The emulator runs the tool under the umockdev preload, which loads before the ASan runtime.
  export ASAN_OPTIONS=verify_asan_link_order=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # In-process tests of every reader and writer, then the end-to-end suites that feed the tool
  # files, tables and arguments; the suites that wait on boards run against the normal build only.
  run_ctest build-asan asan "$JOBS" -L memory
  # The end-to-end test program and emulator of the normal build drive this build's tool.
  if [[ $normal_ok -eq 1 ]]; then
    ZQ_TEST_TOOL="$ROOT/build-asan/src/zqflasher" \
      run_ctest build asan-e2e "$JOBS" -LE 'slow|memory' -R "$ASAN_E2E_SUITES"
  fi
  unset ASAN_OPTIONS UBSAN_OPTIONS
fi

if [[ $fuzz_ok -eq 1 ]]; then
  run_ctest build-fuzz fuzz "$JOBS" -L fuzz
fi

summary
