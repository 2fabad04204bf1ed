#!/usr/bin/env bash
# Every C and C++ source in the repository is formatted with .clang-format.
# An empty list fails: clang-format would read standard input and pass.
# The configuration is judged too: one .clang-format, at the root, that does
# not switch formatting off, so the check cannot be turned into a pass.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lane.sh
lane_begin format
bash .ci/install-deps.sh clang-format git
[ -f .clang-format ] || { lane_fail "no .clang-format at the root"; lane_end; }
# Below the root, tracked or not (build trees aside): clang-format would
# use the nearest one for the files under it.
mapfile -t nested < <(find . -mindepth 2 \( -path './build*' -o -path ./.git -o -path ./dist \) -prune -o \
  \( -name .clang-format -o -name _clang-format \) -print | sort)
if [ ${#nested[@]} -gt 0 ]; then
  lane_fail "a .clang-format below the root overrides the root one: ${nested[*]}"
else
  lane_pass
fi
if grep -Eiq '^[[:space:]]*DisableFormat[[:space:]]*:[[:space:]]*(true|yes|on|1)\b' .clang-format; then
  lane_fail ".clang-format switches formatting off (DisableFormat)"
else
  lane_pass
fi
# Every extension a C or C++ source or header may carry.
patterns=()
for ext in c h cc cp cpp cxx c++ C hh hpp hxx h++ H inl ipp tcc tpp; do
  patterns+=("*.$ext")
done
mapfile -t files < <(git ls-files -- "${patterns[@]}")
if [ ${#files[@]} -eq 0 ]; then
  lane_fail "no C or C++ source found"
  lane_end
fi
# The style clang-format would apply, as it reads it: formatting switched
# off by any spelling the file allows.
if clang-format --dump-config "${files[0]}" | grep -Eq '^DisableFormat:[[:space:]]*true'; then
  lane_fail "the configuration clang-format reads for ${files[0]} has DisableFormat: true"
fi
for file in "${files[@]}"; do
  if clang-format --dry-run --Werror -- "$file"; then
    lane_pass
  else
    lane_fail "$file is not formatted"
  fi
done
lane_end
