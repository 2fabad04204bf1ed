#!/bin/sh
# Runs a check that must fail, and requires each line of EXPECTED among its
# output.  Usage: expect_rejected.sh EXPECTED COMMAND [ARGS...]
set -u
expected=$1
shift
output=$("$@" 2>&1)
status=$?
printf '%s\n' "$output"
if [ "$status" -eq 0 ]; then
    echo "expect_rejected: the check passed, it must fail"
    exit 1
fi
missing=0
while IFS= read -r line; do
    [ -n "$line" ] || continue
    if ! printf '%s\n' "$output" | grep -Fxq -- "$line"; then
        echo "expect_rejected: missing: $line"
        missing=1
    fi
done < "$expected"
exit $missing
