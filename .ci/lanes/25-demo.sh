#!/usr/bin/env bash
# The README's first command, as a new user runs it: scripts/demo.sh with no
# argument, in a fresh copy of the tree (the files git knows, as they are
# in the working tree, and nothing built).  It must exit 0 and end with the
# summary that every message came back intact.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
. .ci/lane.sh
lane_begin demo
bash .ci/install-deps.sh git

work=$(mktemp -d "${TMPDIR:-/tmp}/vek-ci-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
clone=$work/clone
mkdir -p "$clone"
if git -C "$root" ls-files -z --cached --others --exclude-standard |
    tar -C "$root" --null -T - --ignore-failed-read -cf - | tar -C "$clone" -xf - &&
    [ -f "$clone/scripts/demo.sh" ]; then
  lane_pass
else
  lane_fail "cannot copy the tree into $clone"
  lane_end
fi

status=0
(cd "$clone" && scripts/demo.sh) >"$work/demo.log" 2>&1 || status=$?
tail -n 20 "$work/demo.log"
if [ "$status" -eq 0 ]; then
  lane_pass
else
  lane_fail "scripts/demo.sh exited $status"
fi
if grep -Eq '^  all [1-9][0-9]* messages came back intact$' "$work/demo.log"; then
  lane_pass
else
  lane_fail "scripts/demo.sh printed no summary 'all N messages came back intact'"
fi
lane_end
