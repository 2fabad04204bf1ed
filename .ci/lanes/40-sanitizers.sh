#!/usr/bin/env bash
# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer (leak
# detection on), then under ThreadSanitizer.  Any sanitizer report fails the
# lane: the runtimes write their reports to files (child processes of a test
# and processes that dropped to another uid included: the folder is
# world-writable with the sticky bit, and made for this run), and one such
# file is enough.  UndefinedBehaviorSanitizer halts on the first finding.
# The tests' own output (the JUnit file) is read too, for a report that
# went to standard error instead, or a runtime that could not open its file.
#
# Build directories: ${VEK_CI_BUILD_PREFIX:-build}-asan and -tsan.
#
# Each run ends with the list of skipped tests and their reasons
# (scripts/skipped-tests.py: GTEST_SKIP() << reason, or exit 77 after a line
# "SKIP: reason"); under CI=true a skip not in .ci/allowed-skips fails.  The
# one skip of these runs is the ThreadSanitizer run's deliberate double unlock.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lane.sh
lane_begin sanitizers
bash .ci/install-deps.sh cmake g++ make python3 libgtest-dev libgmock-dev googletest libbenchmark-dev libcli11-dev

prefix=${VEK_CI_BUILD_PREFIX:-build}
jobs=$(nproc)
reports=$(mktemp -d "${TMPDIR:-/tmp}/vek-sanitizer-reports.XXXXXX")
trap 'rm -rf "$reports"' EXIT
# Tests run processes as other uids (setpriv); their runtimes must be able
# to write here too.  The sticky bit keeps one process from removing
# another's report.
chmod 1777 "$reports"
# VEK_CI_SANITIZERS  the runs to make (default "asan tsan"; the lane passes
#                    only when both ran, so a narrowed run fails)
# VEK_CI_CTEST_ARGS  extra ctest arguments, e.g. -R to rerun a few tests by hand
sanitizers=${VEK_CI_SANITIZERS:-asan tsan}
runs_judged=()
read -r -a ctest_extra <<<"${VEK_CI_CTEST_ARGS:-}"

# ThreadSanitizer maps fixed address ranges; on kernels with a high mmap
# randomisation it cannot start unless address randomisation is off.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  norandom=(setarch "$(uname -m)" -R)
fi

# Every line the runtimes wrote is judged by .ci/sanitizer-reports.py: a
# report, a FATAL or CHECK line, or a line it cannot classify fails the lane;
# only the notes it knows to be harmless pass, and they are printed.
check_reports() {
  local name=$1 results=$2
  local files=()
  mapfile -t files < <(compgen -G "$reports/$name.*" || true)
  python3 .ci/sanitizer-reports.py "$name" --junit "$results" "${files[@]}"
}

run_lane() {
  local name=$1 sanitize=$2
  local build="$prefix-$name"
  local start
  start=$(date +%s)
  # The benchmarks and tools are built too, so that they compile and link
  # with the sanitizer; only the suite runs here.
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEK_SANITIZE="$sanitize" \
    -DVEK_BUILD_TESTS=ON -DVEK_BUILD_TOOLS=ON -DVEK_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j "$jobs"
  local status=0
  local results
  results="$(cd "$build" && pwd)/test-results.xml"
  rm -f "$results"
  "${norandom[@]}" ctest --test-dir "$build" --output-on-failure -j "$jobs" \
    --no-tests=error --output-junit "$results" "${ctest_extra[@]}" || status=$?
  local failed_before=$lane_failed passed_before=$lane_passed
  lane_junit "$results" "$name suite"
  # This run's own closing line, which the lane wants from each required run.
  local judged=$((lane_passed - passed_before)) failed_here=$((lane_failed - failed_before))
  echo "sanitizer run $name: $judged passed, $failed_here failed"
  [ "$judged" -eq 0 ] || runs_judged+=("$name")
  [ "$status" -eq 0 ] || [ "$lane_failed" -ne "$failed_before" ] || lane_fail "$name: ctest exited $status"
  if [ "$status" -eq 0 ] && [ "$name" = asan ] && [ ${#ctest_extra[@]} -eq 0 ]; then
    # A shortened soak (the full one is run by hand): every message intact,
    # and LeakSanitizer finds nothing at its exit.
    if "$build/bench/soak/vek_soak" --messages 3000 && "$build/bench/soak/vek_soak" --messages 1000 --tcp; then
      lane_pass
    else
      lane_fail "$name: the soak"
    fi
  fi
  if python3 scripts/skipped-tests.py "$results" --label "$name"; then
    lane_pass
  else
    lane_fail "$name: skipped tests"
  fi
  if check_reports "$name" "$results"; then
    lane_pass
  else
    lane_fail "$name: sanitizer reports"
  fi
  echo "--- $name: done in $(( $(date +%s) - start ))s"
}

# allocator_may_return_null: an impossible size must give null, as it does
# without the sanitizer, not abort the test.
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$reports/asan"
export LSAN_OPTIONS="log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/asan.ubsan"
[[ " $sanitizers " != *" asan "* ]] || run_lane asan address,undefined
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

export TSAN_OPTIONS="halt_on_error=1:allocator_may_return_null=1:second_deadlock_stack=1:log_path=$reports/tsan"
[[ " $sanitizers " != *" tsan "* ]] || run_lane tsan thread

# Both runs are the lane: one that did not run, or ran and judged no test,
# fails it, whatever VEK_CI_SANITIZERS asked for (a narrowed run by hand is
# not a pass).
for required in asan tsan; do
  if [[ " ${runs_judged[*]} " == *" $required "* ]]; then
    lane_pass
  else
    lane_fail "the $required run did not run or judged no test (no closing line 'sanitizer run $required: N passed, N failed' with a test passed)"
  fi
done
lane_end
