#!/bin/sh
# expect_line.sh REGEX COMMAND [ARGS...]
# Runs COMMAND and passes when it exits 0 and printed a line matching REGEX
# (an extended regular expression) on standard output or standard error: a
# line only a real run prints, so that an emulator or a program that does
# nothing and exits 0 fails.
pattern=$1
shift
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT
"$@" >"$out" 2>&1
rc=$?
cat "$out"
if [ "$rc" -ne 0 ]; then
  echo "FAIL: $* exited $rc"
  exit 1
fi
if ! grep -Eq -- "$pattern" "$out"; then
  echo "FAIL: $* exited 0 but printed no line matching /$pattern/: it did not run"
  exit 1
fi
exit 0
