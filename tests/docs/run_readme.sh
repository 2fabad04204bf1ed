#!/usr/bin/env bash
# Runs the README's examples as a new user would: in a fresh copy of the
# source tree, top to bottom in one shell, with the built vek-ipc first on
# PATH and HOME in a temporary folder.
#   run_readme.sh SOURCE_DIR TOOL_DIR
set -u
src=$1
tooldir=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/extract.sh"
# The examples listen at the ids and ports they document.
lock_default_endpoints 600

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/clone" "$work/home"
# A fresh clone holds no build trees.
tar -C "$src" --exclude='./build*' --exclude=./.git --exclude=./fuzz-work -cf - . | tar -C "$work/clone" -xf - ||
  { echo "FAIL: cannot copy $src"; exit 1; }

{ script_prelude; readme_script "$src/README.md"; } >"$work/readme.sh"
blocks=$(grep -c '^echo "=== ' "$work/readme.sh")
[ "$blocks" -gt 0 ] || { echo "FAIL: no sh block found in $src/README.md"; exit 1; }
echo "running $blocks blocks of README.md"
# Ends before CTest's limit, so that the log shows the command that hung.
(cd "$work/clone" && HOME=$work/home PATH="$tooldir:$PATH" timeout -k 5 840 bash "$work/readme.sh") </dev/null
rc=$?
[ "$rc" -ne 124 ] || echo "FAIL: the examples ran for more than 840 s; the last command above hung"
[ "$rc" -eq 0 ] || { echo "FAIL: the README's examples exited $rc"; exit 1; }
echo PASS
