#!/usr/bin/env bash
# Every C and C++ source in the repository is formatted with .clang-format.
# An empty list fails: clang-format would read standard input and pass.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash .ci/install-deps.sh clang-format git
[ -f .clang-format ] || { echo "format: no .clang-format"; exit 1; }
# Every extension a C or C++ source or header may carry.
patterns=()
for ext in c h cc cp cpp cxx c++ C hh hpp hxx h++ H inl ipp tcc tpp; do
  patterns+=("*.$ext")
done
mapfile -t files < <(git ls-files -- "${patterns[@]}")
if [ ${#files[@]} -eq 0 ]; then
  echo "format: no C or C++ source found"
  exit 1
fi
clang-format --dry-run --Werror -- "${files[@]}"
echo "format: all ${#files[@]} sources formatted"
