# Sourced by each lane: counts what the lane judged and ends it with the
# closing line .ci/run requires, "lane NAME: N passed, N failed".
#   lane_begin NAME        at the start
#   lane_pass WHAT         one thing judged and passed
#   lane_fail WHAT         one thing judged and failed (printed)
#   lane_junit FILE WHAT   the passed and failed cases of a CTest JUnit file
#   lane_end               prints the closing line; exits 1 when anything failed
lane_begin() {
  lane_name=$1
  lane_passed=0
  lane_failed=0
}
lane_pass() {
  lane_passed=$((lane_passed + 1))
}
lane_fail() {
  lane_failed=$((lane_failed + 1))
  echo "lane $lane_name: FAILED: $*"
}
lane_junit() {
  local counts p f
  if ! counts=$(python3 .ci/junit-tally.py "$1"); then
    lane_fail "$2: no test results in $1"
    return
  fi
  read -r p f <<<"$counts"
  echo "lane $lane_name: $2: $p tests passed, $f failed"
  lane_passed=$((lane_passed + p))
  lane_failed=$((lane_failed + f))
  [ "$f" -eq 0 ] || echo "lane $lane_name: FAILED: $2: $f tests failed"
}
lane_end() {
  echo "lane $lane_name: $lane_passed passed, $lane_failed failed"
  [ "$lane_failed" -eq 0 ] || exit 1
  exit 0
}
