#!/usr/bin/env bash
# Runs the shell examples of a manual page's EXAMPLES section, in order, in
# one shell in a temporary folder, with the built vek-ipc first on PATH.
#   run_man_examples.sh PAGE TOOL_DIR
set -u
page=$1
tooldir=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/extract.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
{ script_prelude; man_blocks "$page" examples | sed 's/^#---$/: end of block/'; } >"$work/examples.sh"
blocks=$(grep -c '^: end of block$' "$work/examples.sh")
[ "$blocks" -gt 0 ] || { echo "FAIL: no example in $page"; exit 1; }
echo "running $blocks examples of $page"
(cd "$work" && HOME=$work PATH="$tooldir:$PATH" bash "$work/examples.sh") </dev/null
rc=$?
[ "$rc" -eq 0 ] || { echo "FAIL: the examples of $page exited $rc"; exit 1; }
echo PASS
