#!/usr/bin/env bash
# Runs the shell examples of a manual page's EXAMPLES section, in order, in
# one shell in a temporary folder, with the built vek-ipc first on PATH.
#   run_man_examples.sh PAGE TOOL_DIR
set -u
page=$1
tooldir=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/extract.sh"
# The examples listen at the ids and ports they document.
lock_default_endpoints 300

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
{ script_prelude; man_blocks "$page" examples | sed 's/^#---$/: end of block/'; } >"$work/examples.sh"
blocks=$(grep -c '^: end of block$' "$work/examples.sh")
[ "$blocks" -gt 0 ] || { echo "FAIL: no example in $page"; exit 1; }
echo "running $blocks examples of $page"
# Ends before CTest's limit, so that the log shows the command that hung.
(cd "$work" && HOME=$work PATH="$tooldir:$PATH" timeout -k 5 100 bash "$work/examples.sh") </dev/null
rc=$?
[ "$rc" -ne 124 ] || echo "FAIL: the examples ran for more than 100 s; the last command above hung"
[ "$rc" -eq 0 ] || { echo "FAIL: the examples of $page exited $rc"; exit 1; }
echo PASS
