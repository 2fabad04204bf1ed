#!/bin/sh
# mandoc's lint on every page: any message at warning level or above fails.
#   man_lint.sh MAN_DIR
command -v mandoc >/dev/null || { echo "FAIL: mandoc is not installed"; exit 1; }
pages=$(ls "$1"/*.[137] 2>/dev/null)
[ -n "$pages" ] || { echo "FAIL: no page in $1"; exit 1; }
# shellcheck disable=SC2086
out=$(mandoc -Tlint -W warning $pages 2>&1)
rc=$?
[ -z "$out" ] && [ "$rc" -eq 0 ] || { echo "$out"; echo "FAIL: mandoc -Tlint (exit $rc)"; exit 1; }
echo "$(echo "$pages" | wc -l) pages, no message at warning level or above"
echo PASS
