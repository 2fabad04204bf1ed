#!/usr/bin/env bash
# Writes the ABI baselines abi/libvek_linux_common.so.11.ARCH.abi from fresh
# builds of the library, for the build machine and for 64-bit ARM (cross).
# The check (CTest abi.*) compares every build with them.
#
#   scripts/abi-baseline.sh [native|arm64|all]   (default: all)
#
# Run it for a deliberate change of the interface only, and commit the new
# files with that change.  A change that breaks hosts built against the old
# library (a removed export, a changed type or layout) also bumps the SONAME:
# the major version in the top-level CMakeLists.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
which=${1:-all}
case $which in
  native | arm64 | all) ;;
  *) echo "usage: scripts/abi-baseline.sh [native|arm64|all]" >&2; exit 2 ;;
esac
jobs=${VEK_JOBS:-$(nproc)}

# Locations, paths and the undefined base-library symbols stay out of the
# description: only what a host binary depends on goes in.
describe() {
  local lib=$1 out=$2
  abidw --no-show-locs --no-corpus-path --no-comp-dir-path --drop-undefined-syms \
    --type-id-style hash --out-file "$out" "$lib"
  echo "wrote $out"
}

build_and_describe() {
  local name=$1 machine=$2
  shift 2
  local build=build-abi-$name
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEK_BUILD_TESTS=OFF -DVEK_BUILD_TOOLS=OFF -DVEK_BUILD_BENCH=OFF "$@" >/dev/null
  cmake --build "$build" -j "$jobs" --target vek_linux_common
  local lib=$build/src/libvek_linux_common.so.11
  mkdir -p abi
  describe "$lib" "abi/libvek_linux_common.so.11.$machine.abi"
}

if [ "$which" != arm64 ]; then
  build_and_describe native "$(uname -m)"
fi
if [ "$which" != native ]; then
  build_and_describe arm64 aarch64 --toolchain "$PWD/cmake/toolchain-aarch64-linux-gnu.cmake"
fi
