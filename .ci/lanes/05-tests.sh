#!/usr/bin/env bash
# The whole suite, as the README's test command runs it (scripts/test.sh):
# build, every test, and the list of skipped tests judged under CI=true.
# It runs with the programs of the packages scripts/install-deps.sh --test
# names (with their dependencies and the base system) and no others, so a
# package dropped from that set fails here even on a machine that has it:
# the test that needs it finds nothing and skips.  The tests that
# .ci/required-tests names must each have run and passed.
set -uo pipefail
cd "$(dirname "$0")/../.."
. .ci/lane.sh
lane_begin tests
build=${VEK_CI_BUILD_PREFIX:-build}
status=0
# Results of an earlier run must not stand in for a run that never started.
rm -f "$build/test-results.xml"
# The folder stays where it is between runs: the build's CMake cache keeps
# the paths it found there (the compilers, abidiff).  It is made again each
# run, and other uids, which tests run programs as, can reach it wherever
# the build folder is.
mkdir -p "$build"
programs=/var/tmp/vek-ci-programs-$(cd "$build" && pwd | sha1sum | cut -c1-16)
rm -rf "$programs"
mkdir -m 755 "$programs"
mapfile -t test_set < <(bash scripts/install-deps.sh --print --test)
if bash scripts/install-deps.sh --test && python3 .ci/programs-of.py "$programs/bin" "${test_set[@]}"; then
  PATH="$programs/bin" scripts/test.sh "$build" || status=$?
else
  lane_fail "the programs of scripts/install-deps.sh --test (${test_set[*]})"
  status=1
fi
lane_junit "$build/test-results.xml" "the suite"
if python3 .ci/required-tests.py "$build/test-results.xml" tests; then
  lane_pass
else
  lane_fail "a test that .ci/required-tests names did not run and pass"
fi
# A failure the results do not show: the build, or a skip not allowed.
if [ "$status" -ne 0 ] && [ "$lane_failed" -eq 0 ]; then
  lane_fail "scripts/test.sh exited $status (the build, or a skip .ci/allowed-skips does not allow)"
fi
lane_end
