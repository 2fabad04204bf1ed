#!/usr/bin/env bash
# Cross-builds the library, the stand-in, the tool and the tests for 64-bit
# ARM and runs the whole suite under qemu user emulation.  A run that finds
# no test fails; the run ends with the list of skipped tests and their
# reasons (scripts/skipped-tests.py: GTEST_SKIP() << reason, or exit 77 after
# a line "SKIP: reason"), and under CI=true a skip that .ci/allowed-skips does
# not allow fails the lane.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lane.sh
lane_begin arm64
bash .ci/install-deps.sh g++-aarch64-linux-gnu qemu-user googletest python3 libcli11-dev

build=${VEK_ARM64_BUILD_DIR:-build-arm64}
jobs=$(nproc)
cmake -S . -B "$build" --toolchain "$PWD/cmake/toolchain-aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEK_BUILD_TESTS=ON -DVEK_BUILD_TOOLS=ON -DVEK_BUILD_BENCH=OFF
cmake --build "$build" -j "$jobs"
aarch64-linux-gnu-readelf -h "$build/src/libvek_linux_common.so.11" | grep -q AArch64 || { echo "not an aarch64 build"; exit 1; }
# Emulation is slower than the build machine; the per-test timeouts of the
# suite are generous enough for it.
results="$(cd "$build" && pwd)/test-results.xml"
rm -f "$results"
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --no-tests=error --output-junit "$results" || status=$?
lane_junit "$results" "the suite under qemu"
[ "$status" -eq 0 ] || [ "$lane_failed" -ne 0 ] || lane_fail "ctest exited $status"
if python3 scripts/skipped-tests.py "$results" --label arm64; then
  lane_pass
else
  lane_fail "skipped tests"
fi
lane_end
