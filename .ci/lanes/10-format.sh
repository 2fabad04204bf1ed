#!/usr/bin/env bash
# Every C and C++ source in the repository is formatted with .clang-format.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash .ci/install-deps.sh clang-format
git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
echo "format: all sources formatted"
