#!/usr/bin/env bash
# The whole suite, as the README's test command runs it (scripts/test.sh):
# build, every test, and the list of skipped tests judged under CI=true.
set -uo pipefail
cd "$(dirname "$0")/../.."
. .ci/lane.sh
lane_begin tests
build=${VEK_CI_BUILD_PREFIX:-build}
status=0
# Results of an earlier run must not stand in for a run that never started.
rm -f "$build/test-results.xml"
scripts/test.sh "$build" || status=$?
lane_junit "$build/test-results.xml" "the suite"
# A failure the results do not show: the build, or a skip not allowed.
if [ "$status" -ne 0 ] && [ "$lane_failed" -eq 0 ]; then
  lane_fail "scripts/test.sh exited $status (the build, or a skip .ci/allowed-skips does not allow)"
fi
lane_end
