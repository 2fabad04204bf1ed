#!/usr/bin/env bash
# Checks of CI's own judges on made-up inputs: each must fail what would
# otherwise let a lane pass on nothing.  Usage: checks.sh ROOT WHICH
#   skipped-tests      scripts/skipped-tests.py on a JUnit file of CTest's form
#   sanitizer-reports  .ci/sanitizer-reports.py on runtime log lines
#   fuzz-stats         .ci/fuzz-stats.py on libFuzzer's final stats
set -uo pipefail
root=$1
which=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect STATUS PATTERN COMMAND...: the exit status, and a line of the output.
expect() {
  local want=$1 pattern=$2
  shift 2
  local out got=0
  out=$("$@" 2>&1) || got=$?
  if [ "$got" -ne "$want" ] || ! grep -qE -- "$pattern" <<<"$out"; then
    echo "FAIL: $* exited $got (want $want), output wants /$pattern/:"
    echo "$out"
    failures=$((failures + 1))
  fi
}

case "$which" in
skipped-tests)
  lister=(python3 "$root/scripts/skipped-tests.py")
  cat >"$work/allowed" <<'A'
# a comment
tsan | Debug\.Double | ^the thread sanitizer reports | the reason
A
  # One of each way a test reports a skip, as CTest writes them.
  cat >"$work/skips.xml" <<'X'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="5" failures="0" disabled="1" skipped="3">
  <testcase name="Open.ThroughPort" classname="Open.ThroughPort" time="0" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>[ RUN      ] Open.ThroughPort
tests/test_open.cpp:9: Skipped
port 7002 is in use
on this machine
[  SKIPPED ] Open.ThroughPort (0 ms)
</system-out>
  </testcase>
  <testcase name="tool.as_other_user" classname="tool.as_other_user" time="0" status="notrun">
    <skipped message="SKIP_RETURN_CODE=77"/>
    <system-out>SKIP: needs setpriv
</system-out>
  </testcase>
  <testcase name="Debug.DoubleUnlock" classname="Debug.DoubleUnlock" time="0" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>x.cpp:1: Skipped
the thread sanitizer reports it
[  SKIPPED ] Debug.DoubleUnlock (0 ms)
</system-out>
  </testcase>
  <testcase name="Old.One" classname="Old.One" time="0" status="disabled">
    <skipped message="Disabled"/>
  </testcase>
  <testcase name="Send.Works" classname="Send.Works" time="0" status="run"><system-out>[       OK ]</system-out></testcase>
</testsuite>
X
  printf '%s\n' '<?xml version="1.0"?>' '<testsuite tests="1"><testcase name="Send.Works" status="run"/></testsuite>' \
    >"$work/none.xml"
  printf '%s\n' '<?xml version="1.0"?>' '<testsuite tests="1"><testcase name="Debug.DoubleUnlock" status="notrun">' \
    '<system-out>a.cpp:1: Skipped' 'the thread sanitizer reports it' '[  SKIPPED ] x</system-out></testcase></testsuite>' \
    >"$work/allowed.xml"

  expect 0 '^  Open\.ThroughPort: port 7002 is in use on this machine$' env -u CI "${lister[@]}" "$work/skips.xml"
  expect 0 '^  tool\.as_other_user: needs setpriv$' env -u CI "${lister[@]}" "$work/skips.xml"
  expect 0 '^  Old\.One: disabled$' env -u CI "${lister[@]}" "$work/skips.xml"
  expect 0 '^skipped tests: 4$' env -u CI "${lister[@]}" "$work/skips.xml"
  expect 1 '^  not allowed under CI=true in the tests run: tool\.as_other_user: needs setpriv$' \
    env CI=true "${lister[@]}" --allowed "$work/allowed" "$work/skips.xml"
  expect 1 '^  not allowed under CI=true in the tsan run: Open\.ThroughPort' \
    env CI=true "${lister[@]}" --allowed "$work/allowed" --label tsan "$work/skips.xml"
  expect 0 '^  Debug\.DoubleUnlock: the thread sanitizer reports it$' \
    env CI=true "${lister[@]}" --allowed "$work/allowed" --label tsan "$work/allowed.xml"
  # The same skip in a run the line does not name fails.
  expect 1 '^  not allowed under CI=true in the asan run: Debug\.DoubleUnlock' \
    env CI=true "${lister[@]}" --allowed "$work/allowed" --label asan "$work/allowed.xml"
  expect 1 '^  not allowed under CI=true in the tests run: Debug\.DoubleUnlock' \
    env CI=true "${lister[@]}" --allowed "$work/allowed" "$work/allowed.xml"
  printf '%s\n' 'Debug\.Double | ^the | a line without its runs' >"$work/unscoped"
  expect 1 "wants 'RUNS \| NAME-REGEX" env CI=true "${lister[@]}" --allowed "$work/unscoped" "$work/allowed.xml"
  expect 0 '^skipped tests: none$' env CI=true "${lister[@]}" --allowed "$work/allowed" "$work/none.xml"
  expect 1 'cannot read the test results' env -u CI "${lister[@]}" "$work/missing.xml"
  # The allowed list of the tree itself parses.
  expect 0 '^skipped tests: none$' env CI=true "${lister[@]}" "$work/none.xml"
  ;;
sanitizer-reports)
  judge=(python3 "$root/.ci/sanitizer-reports.py" asan)
  note='==77==AddressSanitizer: WARNING: unexpected format specifier in printf interceptor: %W (reported once per process)'
  printf '%s\n' "$note" '==76==WARNING: AddressSanitizer failed to allocate 0xffffffffffffffff bytes' >"$work/asan.1"
  printf '%s\n' '==75==WARNING: AddressSanitizer failed to allocate 0x100000000 bytes' >"$work/alloc.1"
  printf '%s\n' '==78==FATAL: ThreadSanitizer: unexpected memory mapping 0x7f0000000000-0x7f0000001000' >"$work/fatal.1"
  printf '%s\n' '==79==AddressSanitizer CHECK failed: asan_allocator.cpp:190 "((m->chunk_state)) == ((CHUNK_QUARANTINE))"' >"$work/check.1"
  printf '%s\n' '==80==ERROR: LeakSanitizer: detected memory leaks' '' 'Direct leak of 16 byte(s) in 1 object(s) allocated from:' >"$work/leak.1"
  printf '%s\n' 'src/ipc/open.cpp:12:5: runtime error: signed integer overflow' >"$work/ub.1"
  printf '%s\n' '==81==WARNING: ThreadSanitizer: data race (pid=81)' >"$work/race.1"
  printf '%s\n' "$note" '==82==Something the runtime never said before' >"$work/odd.1"

  expect 0 '^sanitizer reports \(asan\): no report file$' "${judge[@]}"
  # The tests' own output: a report on standard error, or a runtime that
  # could not open its file, fails even with no report file at all.
  junit() {
    printf '%s\n' '<?xml version="1.0"?>' '<testsuite tests="1"><testcase name="Tool.case" status="run"><system-out>' \
      "$1" '</system-out></testcase></testsuite>' >"$work/$2.xml"
  }
  junit 'src/x.cpp:3:9: runtime error: signed integer overflow' ub
  junit "==90==ERROR: Can't open file: /tmp/r/asan.90 (reason: 13)" cannot-open
  junit '==91==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x1' asan-err
  junit "$note" note
  junit 'all 5 messages came back intact' clean
  expect 1 'FAIL \(undefined behaviour, in the output of test Tool\.case\)' "${judge[@]}" --junit "$work/ub.xml"
  expect 1 'FAIL \(a runtime could not write its report file' "${judge[@]}" --junit "$work/cannot-open.xml"
  expect 1 'FAIL \(a sanitizer.s message, in the output of test Tool\.case\): ==91==ERROR' \
    "${judge[@]}" --junit "$work/asan-err.xml" "$work/asan.1"
  expect 0 '^note \(asan, in the output of Tool\.case\)' "${judge[@]}" --junit "$work/note.xml"
  expect 0 '^sanitizer reports \(asan\): no report file$' "${judge[@]}" --junit "$work/clean.xml"
  expect 1 'cannot read the test results' "${judge[@]}" --junit "$work/missing.xml"
  expect 0 '^note \(asan, the debug tests register' "${judge[@]}" "$work/asan.1"
  expect 0 '^note \(asan, the memory tests ask for SIZE_MAX' "${judge[@]}" "$work/asan.1"
  expect 1 'UNCLASSIFIED \(not a known note\): ==75==WARNING: AddressSanitizer failed to allocate 0x100000000' \
    "${judge[@]}" "$work/alloc.1"
  expect 1 'FAIL \(a runtime.s fatal error\): ==78==FATAL' "${judge[@]}" "$work/fatal.1"
  expect 1 'FAIL \(a runtime.s failed internal check\)' "${judge[@]}" "$work/check.1"
  expect 1 'FAIL \(a sanitizer error report\): ==80==ERROR: LeakSanitizer' "${judge[@]}" "$work/leak.1"
  expect 1 'FAIL \(undefined behaviour\)' "${judge[@]}" "$work/ub.1"
  expect 1 'FAIL \(a ThreadSanitizer report\)' "${judge[@]}" "$work/race.1"
  expect 1 'UNCLASSIFIED \(not a known note\): ==82==Something' "${judge[@]}" "$work/odd.1"
  expect 1 'fails the asan run' "${judge[@]}" "$work/asan.1" "$work/fatal.1"
  ;;
fuzz-stats)
  stats=(python3 "$root/.ci/fuzz-stats.py" fuzz_receive)
  printf '%s\n' '#1234 DONE cov: 10 ft: 12' 'stat::number_of_executed_units: 1234' 'stat::average_exec_per_sec:     61' >"$work/run.log"
  printf '%s\n' 'stat::number_of_executed_units: 0' >"$work/nothing.log"
  printf '%s\n' 'INFO: Seed: 1' '==5==ERROR: libFuzzer: out-of-memory' >"$work/cut.log"
  printf '%s\n' 'stat::number_of_executed_units: 700' >"$work/fuzz-0.log"
  printf '%s\n' 'stat::number_of_executed_units: 600' >"$work/fuzz-1.log"

  expect 0 '^fuzz_receive: executed 1234 inputs \(floor 400\)$' "${stats[@]}" 400 "$work/run.log"
  expect 1 '^fuzz_receive: executed 1234 inputs, fewer than the floor of 2000$' "${stats[@]}" 2000 "$work/run.log"
  expect 1 '^fuzz_receive: executed 0 inputs' "${stats[@]}" 0 "$work/nothing.log"
  expect 1 'no final stats' "${stats[@]}" 1 "$work/cut.log"
  expect 0 '^fuzz_receive: executed 1300 inputs' "${stats[@]}" 1000 "$work/fuzz-0.log" "$work/fuzz-1.log"
  # Coverage against the seed replay and the empty input, as libFuzzer prints it.
  printf '%s\n' '#14	INITED cov: 108 ft: 285 corp: 11/704b' '#14	DONE   cov: 108 ft: 285 corp: 11/704b lim: 526' >"$work/seeds.log"
  printf '%s\n' '#2	DONE   cov: 27 ft: 28 corp: 1/1b lim: 4' >"$work/empty.log"
  printf '%s\n' '#2	DONE   cov: 2 ft: 2 corp: 1/1b lim: 4' >"$work/stub.log"
  printf '%s\n' '#9	DONE   cov: 110 ft: 506 corp: 54/7476b' 'stat::number_of_executed_units: 30559' >"$work/good.log"
  printf '%s\n' '#9	DONE   cov: 90 ft: 100 corp: 5/76b' 'stat::number_of_executed_units: 30559' >"$work/lost.log"
  printf '%s\n' '#9	DONE   cov: 2 ft: 2 corp: 1/1b' 'stat::number_of_executed_units: 27000000' >"$work/at-once.log"
  cov=(--seeds "$work/seeds.log" --empty "$work/empty.log")
  expect 0 '^fuzz_receive: coverage 110 at the end, 108 from the seeds alone, 27 from the empty input$' \
    "${stats[@]}" 1 "${cov[@]}" "$work/good.log"
  expect 1 'ended at coverage 90, below the 108 its seeds alone reach' "${stats[@]}" 1 "${cov[@]}" "$work/lost.log"
  # A target that returns at once: its seeds reach what the empty input does.
  expect 1 'its seeds reach coverage 2, no more than the empty input alone \(2\)' \
    "${stats[@]}" 1 --seeds "$work/stub.log" --empty "$work/stub.log" "$work/at-once.log"
  expect 1 'no final coverage \(DONE cov:\) for the seed replay' \
    "${stats[@]}" 1 --seeds "$work/nothing.log" --empty "$work/empty.log" "$work/good.log"
  ;;
*)
  echo "unknown check $which"
  exit 2
  ;;
esac

[ "$failures" -eq 0 ] || exit 1
echo "ci check $which: every case as expected"
