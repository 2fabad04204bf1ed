#!/usr/bin/env bash
# Installs what the suite needs and this machine lacks (scripts/install-deps.sh,
# which names what it installs), builds the library, the stand-in base library
# and the tests, then runs the whole suite and lists the tests it skipped,
# with their reasons.
# Usage: scripts/test.sh [build-dir] [extra cmake arguments...]
# (VEK_JOBS=N: build and test jobs, the number of processors by default)
#
# The tests are always configured on, whatever the build folder held before
# (an install build configured without them, say), and a run that finds no
# test fails.  With CI=true a skip fails too, unless .ci/allowed-skips allows
# it (see scripts/skipped-tests.py for how a test gives its skip reason).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
jobs=${VEK_JOBS:-$(nproc)}
bash scripts/install-deps.sh --test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" -DVEK_BUILD_TESTS=ON
cmake --build "$build" -j "$jobs"
results="$(cd "$build" && pwd)/test-results.xml"
rm -f "$results"
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --no-tests=error --output-junit "$results" || status=$?
python3 scripts/skipped-tests.py "$results" || status=1
exit "$status"
