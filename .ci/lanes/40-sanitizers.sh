#!/usr/bin/env bash
# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer (leak
# detection on), then under ThreadSanitizer.  Any sanitizer report fails the
# lane: the runtimes write their reports to files (child processes of a test
# included), and one such file is enough.
#
# Build directories: ${VEK_CI_BUILD_PREFIX:-build}-asan and -tsan.
set -euo pipefail
cd "$(dirname "$0")/../.."

prefix=${VEK_CI_BUILD_PREFIX:-build}
jobs=$(nproc)
reports=$(mktemp -d "${TMPDIR:-/tmp}/vek-sanitizer-reports.XXXXXX")
trap 'rm -rf "$reports"' EXIT

# ThreadSanitizer maps fixed address ranges; on kernels with a high mmap
# randomisation it cannot start unless address randomisation is off.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  norandom=(setarch "$(uname -m)" -R)
fi

# A report is an error of a runtime, a data race or undefined behaviour; the
# runtimes also log notes (an unknown printf conversion, say) that are none.
check_reports() {
  local name=$1
  compgen -G "$reports/$name.*" >/dev/null || return 0
  if grep -lE 'ERROR: (Address|Leak|Thread)Sanitizer|WARNING: ThreadSanitizer|runtime error:' \
      "$reports/$name".* >/dev/null; then
    echo "sanitizer reports from the $name run:"
    cat "$reports/$name".*
    exit 1
  fi
  echo "sanitizer notes from the $name run (not failures):"
  cat "$reports/$name".*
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
  "${norandom[@]}" ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=$?
  if [ "$status" -eq 0 ] && [ "$name" = asan ]; then
    # A shortened soak (the full one is run by hand): every message intact,
    # and LeakSanitizer finds nothing at its exit.
    "$build/bench/soak/vek_soak" --messages 3000 || status=$?
    "$build/bench/soak/vek_soak" --messages 1000 --tcp || status=$?
  fi
  check_reports "$name"
  [ "$status" -eq 0 ] || exit "$status"
  echo "--- $name: suite clean in $(( $(date +%s) - start ))s"
}

# allocator_may_return_null: an impossible size must give null, as it does
# without the sanitizer, not abort the test.
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$reports/asan"
export LSAN_OPTIONS="log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/asan"
run_lane asan address,undefined
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

export TSAN_OPTIONS="halt_on_error=1:allocator_may_return_null=1:second_deadlock_stack=1:log_path=$reports/tsan"
run_lane tsan thread
