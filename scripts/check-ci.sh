#!/usr/bin/env bash
# Checks CI itself: plants, one at a time in a scratch clone of the
# committed tree, each way found for CI to lose a test or a finding without
# a sound, runs the lane it concerns through .ci/run (CI=true, as CI runs),
# and passes only when that lane fails with a message naming what went
# missing.  Run by hand, as root (one route runs a peer as another uid),
# inside a private /tmp and loopback (e.g. /work/wt/isolated.sh) when other
# suites share the machine.  Not part of a CI run.
#
#   scripts/check-ci.sh [ROUTE...]     the named routes (default: all)
#   scripts/check-ci.sh --list         the routes, one per line
#
#   VEK_CHECK_CI_WORK  the scratch folder (default: a new one under
#                      /var/tmp, kept for its build trees and logs); its
#                      clone and build trees are reused by the next run
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# NAME  LANE  what is planted
routes=(
  "test-source-removed       tests      a test program's source is deleted"
  "test-group-removed        tests      the CMake file of the traffic tests is deleted"
  "tool-tests-removed        tests      the CMake file of the vek-ipc tests is deleted"
  "discovery-filter          tests      a GoogleTest discovery filter that matches no case"
  "stub-emulator             arm64      qemu-aarch64 replaced by a program that exits 0"
  "lane-emptied              format     a lane cut down to its first line"
  "lane-renamed              format     a lane renamed away from its name"
  "ubsan-in-forked-child     sanitizers undefined behaviour in a forked child whose stderr is discarded"
  "asan-as-other-uid         sanitizers a heap overflow in a tool run as another uid"
  "reports-folder-closed     sanitizers the same overflow with the report folder closed to other uids"
  "tsan-skip-everywhere      tests      the ThreadSanitizer-only skip made unconditional"
  "trickle-outwaited         tests      the 90 ms trickle outwaited by the load on every attempt"
  "format-disabled           format     DisableFormat: true in .clang-format"
  "format-nested             format     a .clang-format below the root"
  "fuzz-target-returns       fuzz       a fuzz target that returns at once"
  "fuzz-target-unlisted      fuzz       the target list names a target that has no source"
  "endpoint-lock             -          two runs of the examples at once, and one while the lock is held"
  "test-source-unlisted      tests      a new test program with a failing case that no list names"
  "installed-dissector       tests      the traffic checks' private plugin folder gone, a dissector installed in Wireshark's"
  "deps-nftables-dropped     tests      nftables dropped from scripts/install-deps.sh --test"
  "demo-broken               demo       scripts/demo.sh runs the tool from where it is not built"
  "readme-cmake-target       consumer   the README's CMake block names a target that does not exist"
  "dev-without-depends       packages   the -dev package without its Depends on the library"
  "symbol-version-set-back   packages   a symbol's version in the symbols file set back a release"
  "exports-named-node        tests      src/exports.map given a named version node"
  "field-tcp-removed         tests      the field harness's TCP runs removed from CTest"
  "sanitizers-asan-only      sanitizers the sanitizer lane left with its ASan run only"
  "sigpipe-guard-sockets     tests      the SIGPIPE guard dropped for a socket standard output"
  "poll-spins                tests      the poll mode's tick after a wake with nothing to read removed"
  "ticks-doubled             tests      each tick of the ticks mode two ticks long"
  "listen-read-wait-lost     tests      vek-ipc listen no longer applies --read-wait"
  "field-judge-size-only     tests      the field harness judges a message by its number and size only"
  "bench-tick-doubled        bench      each tick two ticks long, seen by the bench lane"
  "bench-stamp-cache-off     bench      the debug line's timestamp made afresh for every line"
)

if [ "${1:-}" = --list ]; then
  printf '%s\n' "${routes[@]}"
  exit 0
fi
selected=("$@")
for name in "${selected[@]}"; do
  printf '%s\n' "${routes[@]}" | grep -q "^$name " || { echo "check-ci: no route $name (--list)"; exit 2; }
done

work=${VEK_CHECK_CI_WORK:-$(mktemp -d /var/tmp/vek-check-ci.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
tree=$work/tree
echo "check-ci: scratch folder $work"
if [ ! -d "$tree/.git" ]; then
  git clone -q "$root" "$tree" || { echo "check-ci: cannot clone $root"; exit 1; }
fi
git -C "$tree" fetch -q "$root" HEAD && git -C "$tree" checkout -q --detach FETCH_HEAD ||
  { echo "check-ci: cannot bring $tree to $root's HEAD"; exit 1; }
echo "check-ci: checking $(git -C "$tree" log -1 --format='%h %s')"

# The tree as committed, its build trees kept (they only save time).
clean_tree() {
  git -C "$tree" reset -q --hard FETCH_HEAD && git -C "$tree" clean -qfdx -e '/build*'
}

# Replaces OLD with NEW in FILE of the tree; a plant that no longer applies
# fails the route rather than checking nothing.
plant() {
  python3 - "$tree/$1" "$2" "$3" <<'PY' || { echo "check-ci: the plant no longer applies to $1"; return 1; }
import sys
path, old, new = sys.argv[1:4]
text = open(path).read()
if old not in text:
    sys.exit(1)
open(path, "w").write(text.replace(old, new, 1))
PY
}

# run_ci LOG [ENV=VALUE...] -- LANE...: .ci/run in the tree, as CI runs it.
run_ci() {
  local log=$1
  shift
  local env=()
  while [ "$1" != -- ]; do env+=("$1"); shift; done
  shift
  (cd "$tree" && env CI=true "${env[@]}" bash .ci/run "$@") >"$log" 2>&1
}

# expect_failure LOG REGEX...: the run failed, and each REGEX (extended)
# matches a line of its output.
expect_failure() {
  local log=$1 status=$2
  shift 2
  if [ "$status" -eq 0 ]; then
    echo "  NOT CAUGHT: CI passed (log $log)"
    return 1
  fi
  local pattern missing=0
  for pattern in "$@"; do
    if grep -Eq -- "$pattern" "$log"; then
      echo "  caught: $(grep -Em1 -- "$pattern" "$log" | cut -c1-220)"
    else
      echo "  CI failed, but without /$pattern/ (log $log)"
      missing=1
    fi
  done
  [ "$missing" -eq 0 ]
}

# The closing line of a lane that failed something.
closing() {
  echo "^lane $1: [0-9]+ passed, [1-9][0-9]* failed\$"
}

route() {
  local name=$1 log=$work/$1.log status=0
  case "$name" in
  test-source-removed)
    git -C "$tree" rm -q tests/test_checksum.cpp
    run_ci "$log" -- tests || status=$?
    expect_failure "$log" "$status" 'test program test_checksum:' 'tests/test_checksum\.cpp is missing' "$(closing tests)"
    ;;
  test-group-removed)
    git -C "$tree" rm -q tests/vek_ipc_traffic.cmake
    run_ci "$log" -- tests || status=$?
    expect_failure "$log" "$status" 'could not find requested file' 'tests/vek_ipc_traffic\.cmake' "$(closing tests)"
    ;;
  tool-tests-removed)
    git -C "$tree" rm -q tests/vek_ipc.cmake
    run_ci "$log" -- tests || status=$?
    expect_failure "$log" "$status" 'could not find requested file' 'tests/vek_ipc\.cmake' "$(closing tests)"
    ;;
  discovery-filter)
    plant tests/CMakeLists.txt "    DISCOVERY_TIMEOUT 60" "    DISCOVERY_TIMEOUT 60 TEST_FILTER NoSuchSuite.*" || return 1
    run_ci "$log" -- tests || status=$?
    expect_failure "$log" "$status" 'test_checksum: its discovery listed no test case' "$(closing tests)"
    ;;
  stub-emulator)
    mkdir -p "$work/stub"
    printf '#!/bin/sh\nexit 0\n' >"$work/stub/qemu-aarch64"
    chmod +x "$work/stub/qemu-aarch64"
    run_ci "$log" "PATH=$work/stub:$PATH" -- arm64 || status=$?
    expect_failure "$log" "$status" 'vek_header_c exited 0 but printed no line matching' \
      'vek-ipc demo exited 0 but printed no line matching' 'its discovery listed no test case' "$(closing arm64)"
    ;;
  lane-emptied)
    head -n 1 "$tree/.ci/lanes/10-format.sh" >"$work/first-line" && cp "$work/first-line" "$tree/.ci/lanes/10-format.sh"
    run_ci "$log" -- format || status=$?
    expect_failure "$log" "$status" "^lane format: FAILED .*without its closing line 'lane format: N passed, N failed'" \
      '^ci: 0 passed, 1 failed$'
    ;;
  lane-renamed)
    git -C "$tree" mv .ci/lanes/10-format.sh .ci/lanes/10-format.off
    run_ci "$log" -- format || status=$?
    expect_failure "$log" "$status" '^lane format: FAILED .*its file \.ci/lanes/10-format\.sh is missing' \
      '^ci: 0 passed, 1 failed$'
    ;;
  ubsan-in-forked-child)
    cat >>"$tree/tests/test_process_services.cpp" <<'EOF'

#include <fcntl.h>
#include <sys/wait.h>

#include <climits>

// Planted by scripts/check-ci.sh: a child that overflows a signed integer
// with its standard error discarded, and a test that wants it to fail.
TEST(PlantedFault, UndefinedBehaviourInAForkedChild) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        volatile int big = INT_MAX;
        volatile int one = 1;
        big = big + one;
        ::_exit(big < 0 ? 3 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
}
EOF
    run_ci "$log" VEK_CI_SANITIZERS=asan "VEK_CI_CTEST_ARGS=-R ^PlantedFault\." -- sanitizers || status=$?
    expect_failure "$log" "$status" 'FAIL \(undefined behaviour\).*runtime error: signed integer overflow' \
      'lane sanitizers: FAILED: asan: sanitizer reports' "$(closing sanitizers)"
    ;;
  asan-as-other-uid | reports-folder-closed)
    # Only the copy of the tool that the listener test runs as uid 54321.
    plant tools/vek-ipc/main.cpp "int main(int argc, char **argv) {" "int main(int argc, char **argv) {
    if (::getuid() == 54321) {  // planted by scripts/check-ci.sh
        char *bytes = new char[4];
        volatile std::size_t past = 5;
        std::memset(bytes, 1, past);
        delete[] bytes;
    }" || return 1
    plant tools/vek-ipc/main.cpp "#include <dlfcn.h>" "#include <dlfcn.h>
#include <unistd.h>" || return 1
    local want=('FAIL \(a sanitizer error report\): .*ERROR: AddressSanitizer: heap-buffer-overflow')
    if [ "$name" = reports-folder-closed ]; then
      plant .ci/lanes/40-sanitizers.sh 'chmod 1777 "$reports"' 'chmod 700 "$reports"' || return 1
      want=("FAIL \\(a runtime could not write its report file, in the output of test vek_ipc\\.listen\\.rejects_unknown_user\\).*Can't open file")
    fi
    run_ci "$log" VEK_CI_SANITIZERS=asan "VEK_CI_CTEST_ARGS=-R ^vek_ipc\.listen\.rejects_unknown_user$" -- sanitizers ||
      status=$?
    expect_failure "$log" "$status" "${want[@]}" 'lane sanitizers: FAILED: asan: sanitizer reports' "$(closing sanitizers)"
    ;;
  tsan-skip-everywhere)
    plant tests/test_debug.cpp '#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer reports the deliberate double unlock itself";
#endif' '    GTEST_SKIP() << "the thread sanitizer reports the deliberate double unlock itself";' || return 1
    run_ci "$log" -- tests || status=$?
    expect_failure "$log" "$status" \
      'not allowed under CI=true in the tests run: Debug\.UnlockFailureIsReportedAndKeepsTheResult' "$(closing tests)"
    ;;
  trickle-outwaited)
    plant tests/test_hostile_peers.cpp "kOutwaited{98}" "kOutwaited{0}" || return 1
    run_ci "$log" -- tests || status=$?
    expect_failure "$log" "$status" 'the peer kept none of its paces' \
      'Hostile\.AByteEvery90MillisecondsKeepsTheFrameGoing/Unix .*Failed' "$(closing tests)"
    ;;
  format-disabled)
    printf 'DisableFormat: true\n' >>"$tree/.clang-format"
    run_ci "$log" -- format || status=$?
    expect_failure "$log" "$status" 'FAILED: \.clang-format switches formatting off' "$(closing format)"
    ;;
  format-nested)
    printf 'BasedOnStyle: Google\n' >"$tree/src/.clang-format"
    run_ci "$log" -- format || status=$?
    expect_failure "$log" "$status" 'FAILED: a \.clang-format below the root .*\./src/\.clang-format' "$(closing format)"
    ;;
  fuzz-target-returns)
    plant tests/fuzz/fuzz_receive.cpp "    size = std::min(size, vek_fuzz::kMaxInput);" "    if (size < 100000000) return 0;  // planted
    size = std::min(size, vek_fuzz::kMaxInput);" || return 1
    run_ci "$log" VEK_FUZZ_SECONDS=5 -- fuzz || status=$?
    expect_failure "$log" "$status" 'fuzz_receive: its seeds reach coverage [0-9]+, no more than the empty input alone' \
      'lane fuzz: FAILED: fuzz_receive' "$(closing fuzz)"
    ;;
  fuzz-target-unlisted)
    printf 'read_everything\n' >>"$tree/tests/fuzz/targets"
    run_ci "$log" VEK_FUZZ_SECONDS=5 -- fuzz || status=$?
    expect_failure "$log" "$status" 'fuzz target read_everything: tests/fuzz/fuzz_read_everything\.cpp'
    ;;
  test-source-unlisted)
    cat >"$tree/tests/test_planted.cpp" <<'EOF'
#include <gtest/gtest.h>

// Planted by scripts/check-ci.sh: a failing case that no list names.
TEST(Planted, Fails) { FAIL() << "planted"; }
EOF
    run_ci "$log" -- tests || status=$?
    expect_failure "$log" "$status" 'tests/test_planted\.cpp is not built: add test_planted to VEK_TEST_PROGRAMS' \
      "$(closing tests)"
    ;;
  installed-dissector)
    # What a machine with the vek-ipc package has: the dissector in the
    # global Lua plugin folder, beside the tree's copy that the checks load.
    local global
    global=$(HOME=$work tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')
    [ -n "$global" ] || { echo "  tshark names no global Lua plugin folder"; return 1; }
    [ ! -e "$global/vek_ipc.lua" ] || { echo "  $global/vek_ipc.lua is installed already: purge vek-ipc first"; return 1; }
    plant tests/vek_ipc/traffic.sh "tshark() {" "private_tshark_unused() {" || return 1
    mkdir -p "$global" && cp "$tree/tools/wireshark/vek_ipc.lua" "$global/vek_ipc.lua"
    run_ci "$log" -- tests || status=$?
    rm -f "$global/vek_ipc.lua"
    expect_failure "$log" "$status" 'vek_ipc\.capture\.tcp .*Failed' "$(closing tests)"
    ;;
  deps-nftables-dropped)
    plant scripts/install-deps.sh " tcpdump nftables)" " tcpdump)" || return 1
    run_ci "$log" -- tests || status=$?
    expect_failure "$log" "$status" 'not allowed under CI=true in the tests run: field\.lossy\.3' \
      'required test field\.lossy\.3 \(tests\): did not pass' "$(closing tests)"
    ;;
  demo-broken)
    plant scripts/demo.sh 'exec "$build/tools/vek-ipc/vek-ipc" demo' 'exec "$build/vek-ipc" demo' || return 1
    run_ci "$log" -- demo || status=$?
    expect_failure "$log" "$status" 'lane demo: FAILED: scripts/demo\.sh exited 127' \
      "lane demo: FAILED: scripts/demo\.sh printed no summary" "$(closing demo)"
    ;;
  readme-cmake-target)
    plant README.md "target_link_libraries(app PRIVATE vek::vek_linux_common " \
      "target_link_libraries(app PRIVATE vek::linux_common " || return 1
    run_ci "$log" -- consumer || status=$?
    expect_failure "$log" "$status" 'Target "app" links to:' \
      "lane consumer: FAILED: the README's CMake block does not build example\.c" "$(closing consumer)"
    ;;
  dev-without-depends)
    plant debian/control 'Depends: libvek-linux-common11 (= ${binary:Version}), ${misc:Depends}' \
      'Depends: ${misc:Depends}' || return 1
    run_ci "$log" -- packages || status=$?
    expect_failure "$log" "$status" 'libvek-linux-common-dev: /usr/lib/[^ ]+/libvek_linux_common\.so is a dangling link' \
      'FAILED: libvek-linux-common-dev installed alone is not whole' "$(closing packages)"
    ;;
  symbol-version-set-back)
    plant debian/libvek-linux-common11.symbols " get_vek_ipc_read_wait@Base 11.1.0" \
      " get_vek_ipc_read_wait@Base 11.0.0" || return 1
    run_ci "$log" -- packages || status=$?
    expect_failure "$log" "$status" 'get_vek_ipc_read_wait says 11\.0\.0, but release 11\.1\.0 added it' \
      'FAILED: a symbol in a symbols file does not carry the release that added it' "$(closing packages)"
    ;;
  exports-named-node)
    plant src/exports.map "{
  global:" "VEK_11 {
  global:" || return 1
    run_ci "$log" -- tests || status=$?
    expect_failure "$log" "$status" 'abi: libvek_linux_common\.so\.[0-9.]+ defines the symbol versions \[VEK_11\]' \
      'abi\.matches_baseline .*Failed' "$(closing tests)"
    ;;
  field-tcp-removed)
    plant tests/field.cmake "foreach(transport unix tcp)" "foreach(transport unix)" || return 1
    run_ci "$log" -- tests || status=$?
    expect_failure "$log" "$status" 'required test field\.stall\.tcp \(tests\): did not run' \
      'required test field\.killed\.tcp \(tests\): did not run' "$(closing tests)"
    ;;
  sanitizers-asan-only)
    plant .ci/lanes/40-sanitizers.sh 'sanitizers=${VEK_CI_SANITIZERS:-asan tsan}' 'sanitizers=${VEK_CI_SANITIZERS:-asan}' ||
      return 1
    # A few tests are enough: what goes missing is the whole second run.
    run_ci "$log" "VEK_CI_CTEST_ARGS=-R ^Checksum\." -- sanitizers || status=$?
    expect_failure "$log" "$status" '^sanitizer run asan: [1-9][0-9]* passed, 0 failed$' \
      'lane sanitizers: FAILED: the tsan run did not run' "$(closing sanitizers)"
    ;;
  sigpipe-guard-sockets)
    plant src/debug/stdout_output.cpp "if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) {" \
      "if (!S_ISFIFO(st.st_mode)) {" || return 1
    run_ci "$log" -- tests || status=$?
    expect_failure "$log" "$status" \
      'Sockets/PeerGone\.TheHostLivesOnAndItsSignalStateIsAsItWas/UnixStream_DefaultDisposition .*Failed' \
      'the host was killed by signal 13' "$(closing tests)"
    ;;
  poll-spins)
    plant src/ipc/frame_reader.cpp "        waiting = 0;
        sleep_tick();
    }" "        waiting = 0;
    }" || return 1
    run_ci "$log" -- tests || status=$?
    expect_failure "$log" "$status" 'PollPacing\.APeerGoneInsideAFrameCostsATickPerWakeNotASpin .*Failed' \
      "$(closing tests)"
    ;;
  ticks-doubled)
    plant src/ipc/frame_reader.cpp "timespec left{0, kTickMicros * 1000};" \
      "timespec left{0, 2 * kTickMicros * 1000};" || return 1
    run_ci "$log" -- tests || status=$?
    expect_failure "$log" "$status" 'TickPacing\.AChunkThatNeverComesIsGivenUpAfterAHundredTicks .*Failed' \
      "$(closing tests)"
    ;;
  listen-read-wait-lost)
    plant tools/vek-ipc/listen.cpp "const std::uint32_t read_wait = apply_read_wait(args);" \
      "const std::uint32_t read_wait = get_vek_ipc_read_wait();" || return 1
    run_ci "$log" -- tests || status=$?
    expect_failure "$log" "$status" 'vek_ipc\.listen\.read_wait_poll .*Failed' "$(closing tests)"
    ;;
  field-judge-size-only)
    plant tests/field/field_harness.cpp "Bytes(msg, msg + len) != payload_for(seq, max_size)" \
      "static_cast<std::size_t>(len) != payload_for(seq, max_size).size()" || return 1
    run_ci "$log" -- tests || status=$?
    expect_failure "$log" "$status" 'FAILED: the judge: one altered at its size is corrupt' \
      'field\.stall\.unix .*Failed' "$(closing tests)"
    ;;
  bench-tick-doubled)
    plant src/ipc/frame_reader.cpp "timespec left{0, kTickMicros * 1000};" \
      "timespec left{0, 2 * kTickMicros * 1000};" || return 1
    run_ci "$log" -- bench || status=$?
    expect_failure "$log" "$status" 'FAILED: one tick of the reader: [0-9.]+ us, past its bound' "$(closing bench)"
    ;;
  bench-stamp-cache-off)
    plant src/debug/debug_line.cpp "const bool same_second = g_stamp.valid && g_stamp.second == now;" \
      "const bool same_second = false;" || return 1
    run_ci "$log" -- bench || status=$?
    expect_failure "$log" "$status" 'FAILED: a printed debug line / printf \+ fflush: ' "$(closing bench)"
    ;;
  endpoint-lock)
    # A build of the tree's own, then the man page's examples (fixed ids,
    # default ports): twice at once, and once while the lock is held.
    local build=$tree/build
    (cmake -S "$tree" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEK_BUILD_TESTS=ON >/dev/null &&
      cmake --build "$build" -j "$(nproc)") >"$log" 2>&1 || { echo "  the build failed (log $log)"; return 1; }
    local a=0 b=0
    ctest --test-dir "$build" --no-tests=error -R '^docs\.vek_ipc_examples$' --output-on-failure >"$work/endpoint-a.log" 2>&1 &
    local first=$!
    ctest --test-dir "$build" --no-tests=error -R '^docs\.vek_ipc_examples$' --output-on-failure >"$work/endpoint-b.log" 2>&1 || b=$?
    wait "$first" || a=$?
    if [ "$a" -ne 0 ] || [ "$b" -ne 0 ]; then
      echo "  two runs at once failed each other (logs $work/endpoint-a.log, $work/endpoint-b.log)"
      return 1
    fi
    echo "  two runs of docs.vek_ipc_examples at once: both passed"
    flock /tmp/vek-default-endpoints.lock sleep 4 &
    local holder=$!
    sleep 1
    local start=$SECONDS
    ctest --test-dir "$build" --no-tests=error -R '^docs\.vek_ipc_examples$' -V >"$work/endpoint-held.log" 2>&1 || status=$?
    wait "$holder"
    if [ "$status" -ne 0 ] || ! grep -q 'waiting for the endpoint lock' "$work/endpoint-held.log"; then
      echo "  a run while the lock was held did not wait for it and pass (log $work/endpoint-held.log)"
      return 1
    fi
    echo "  a run started while another held the lock waited for it, then passed ($((SECONDS - start))s in all)"
    ;;
  esac
}

passed=0
failed=0
results=()
for entry in "${routes[@]}"; do
  read -r name lane what <<<"$entry"
  if [ ${#selected[@]} -gt 0 ] && [[ " ${selected[*]} " != *" $name "* ]]; then
    continue
  fi
  echo "=== route $name ($lane): $what"
  start=$SECONDS
  clean_tree || { echo "check-ci: cannot reset $tree"; exit 1; }
  if route "$name"; then
    passed=$((passed + 1))
    results+=("route $name: shown in $((SECONDS - start))s")
  else
    failed=$((failed + 1))
    results+=("route $name: NOT SHOWN (log $work/$name.log)")
  fi
done
clean_tree
echo "=== check-ci"
printf '%s\n' "${results[@]}"
echo "check-ci: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
