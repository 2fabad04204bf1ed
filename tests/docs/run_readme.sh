#!/usr/bin/env bash
# Runs the examples of the Markdown docs as a new user would: in a fresh copy
# of the source tree, the README first, then docs/*.md and CONTRIBUTING.md,
# each top to bottom from the tree's top folder, all in one shell (so what
# the README installs is there for the rest), with HOME in a temporary folder
# and no built tool put on PATH: the docs say themselves where the tool is.
# Afterwards the copy must hold no file it did not hold before, outside the
# build* folders (which .gitignore leaves out).
#   run_readme.sh SOURCE_DIR
set -u
src=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/extract.sh"
# The examples listen at the ids and ports they document.
lock_default_endpoints 600

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clone=$work/clone
mkdir -p "$clone" "$work/home"
# A fresh clone holds no build trees.
tar -C "$src" --exclude='./build*' --exclude=./.git --exclude=./fuzz-work --exclude=./dist -cf - . |
  tar -C "$clone" -xf - || { echo "FAIL: cannot copy $src"; exit 1; }
listing() { (cd "$clone" && find . -path './build*' -prune -o -print | sort); }
listing >"$work/before"

files=(README.md)
for doc in "$clone"/docs/*.md; do [ -e "$doc" ] && files+=("docs/$(basename "$doc")"); done
files+=(CONTRIBUTING.md)
{
  script_prelude
  for file in "${files[@]}"; do
    [ -f "$clone/$file" ] || { echo "echo 'FAIL: no $file'; exit 98"; continue; }
    printf 'cd %q\n' "$clone"
    (cd "$clone" && readme_script "$file")
  done
} >"$work/docs.sh"
blocks=$(grep -c '^echo "=== ' "$work/docs.sh")
[ "$blocks" -gt 0 ] || { echo "FAIL: no sh block found in ${files[*]}"; exit 1; }
echo "running $blocks blocks of ${files[*]}"
# Ends before CTest's limit, so that the log shows the command that hung.
(cd "$clone" && HOME=$work/home timeout -k 5 840 bash "$work/docs.sh") </dev/null
rc=$?
[ "$rc" -ne 124 ] || echo "FAIL: the examples ran for more than 840 s; the last command above hung"
[ "$rc" -eq 0 ] || { echo "FAIL: the docs' examples exited $rc"; exit 1; }

listing >"$work/after"
left=$(comm -13 "$work/before" "$work/after")
[ -z "$left" ] || { echo "$left"; echo "FAIL: the examples left these files in the clone"; exit 1; }
echo PASS
