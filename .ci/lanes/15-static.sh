#!/usr/bin/env bash
# Static analysis of src/, peer/, tools/ and standin/: clang-tidy with the checked-in
# .clang-tidy (every finding an error) and cppcheck with the suppressions in
# .cppcheck-suppressions (each with its reason).  Any finding fails the lane.
# Both read the compile commands of a configured build of their own, so every
# file is analysed with the flags it is built with.
#
#   VEK_CI_BUILD_PREFIX  build directory prefix (default build): <prefix>-static
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
. .ci/lane.sh
lane_begin static
bash .ci/install-deps.sh clang-tidy-14 cppcheck cmake g++ make python3 libcli11-dev

build="${VEK_CI_BUILD_PREFIX:-build}-static"
jobs=$(nproc)

# Configure only: the analysers need the compile commands, not the objects.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DVEK_BUILD_TESTS=OFF -DVEK_BUILD_TOOLS=ON -DVEK_BUILD_BENCH=OFF >/dev/null

# The commands of the analysed folders only, in a folder of their own (cppcheck
# reads a whole compile_commands.json).
analysed="$build/static"
mkdir -p "$analysed"
python3 - "$build/compile_commands.json" "$analysed/compile_commands.json" "$root" <<'PY'
import json, re, sys
source, target, root = sys.argv[1:4]
pattern = re.compile(re.escape(root) + r"/(src|peer|tools|standin)/")
kept = [entry for entry in json.load(open(source)) if pattern.match(entry["file"])]
if not kept:
    sys.exit(f"no compile command names a file of src/, peer/, tools/ or standin/ in {source}")
json.dump(kept, open(target, "w"), indent=1)
print(f"static: {len(kept)} translation units")
PY

echo "--- clang-tidy"
status=0
start=$(date +%s)
# run-clang-tidy exits non-zero when any file has a finding (WarningsAsErrors).
if ! run-clang-tidy-14 -p "$analysed" -quiet -j "$jobs" >"$analysed/clang-tidy.log" 2>&1; then
  status=1
fi
# The log is coloured and counts the warnings it filtered out of system
# headers; the findings are the lines that name a place in a file.
sed -E 's/\x1b\[[0-9;]*m//g' "$analysed/clang-tidy.log" >"$analysed/clang-tidy.txt"
if grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' "$analysed/clang-tidy.txt" | sort -u; then
  status=1
  echo "clang-tidy found the above"
elif [ "$status" -ne 0 ]; then
  cat "$analysed/clang-tidy.txt"
  echo "clang-tidy failed without a finding (above)"
fi
echo "--- clang-tidy done in $(( $(date +%s) - start ))s"
if [ "$status" -eq 0 ]; then lane_pass; else lane_fail "clang-tidy"; fi

echo "--- cppcheck"
start=$(date +%s)
if ! cppcheck --project="$analysed/compile_commands.json" --library=posix \
    --enable=warning,style,performance,portability \
    --suppressions-list=.cppcheck-suppressions --inline-suppr \
    --error-exitcode=1 --quiet -j "$jobs" \
    --template='{file}:{line}:{column}: {severity}: {message} [{id}]' 2>&1; then
  echo "cppcheck found the above"
  lane_fail "cppcheck"
else
  lane_pass
fi
echo "--- cppcheck done in $(( $(date +%s) - start ))s"
lane_end
