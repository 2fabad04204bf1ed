#!/usr/bin/env bash
# Writes the ABI baselines abi/LIBRARY.ARCH.abi from fresh builds, for the
# build machine and for 64-bit ARM (cross), of the platform layer
# (libvek_linux_common.so.11) and of the peer kit (libvek_peer.so.1).  The
# check (CTest abi.*) compares every build with them.
#
#   scripts/abi-baseline.sh [native|arm64|all] [vek_linux_common|vek_peer|both]
#                                  (defaults: all, both)
#
# scripts/abi-baseline.sh all vek_peer rewrites the kit's two baselines and
# leaves the platform layer's as they are.
#
# Run it for a deliberate change of an interface only, and commit the new
# files with that change.  A change that breaks hosts built against the old
# library (a removed export, a changed type or layout) also bumps its SONAME:
# for the platform layer the major version in the top-level CMakeLists.txt,
# for the kit its SOVERSION in peer/CMakeLists.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
which=${1:-all}
libraries=${2:-both}
usage() { echo "usage: scripts/abi-baseline.sh [native|arm64|all] [vek_linux_common|vek_peer|both]" >&2; exit 2; }
case $which in native | arm64 | all) ;; *) usage ;; esac
case $libraries in
  vek_linux_common | vek_peer) targets=("$libraries") ;;
  both) targets=(vek_linux_common vek_peer) ;;
  *) usage ;;
esac
jobs=${VEK_JOBS:-$(nproc)}

# Locations, paths and the undefined base-library symbols stay out of the
# description: only what a host binary depends on goes in.  The kit's handle
# is opaque to hosts: types that the public headers do not define (the
# inside of struct vek_peer) are left out, so that the kit may change them.
describe() {
  local lib=$1 out=$2
  shift 2
  abidw --no-show-locs --no-corpus-path --no-comp-dir-path --drop-undefined-syms \
    --type-id-style hash "$@" --out-file "$out" "$lib"
  echo "wrote $out"
}

# Where each target's library lands in a build tree, by its SONAME.
library_file() {
  case $1 in
    vek_linux_common) echo src/libvek_linux_common.so.11 ;;
    vek_peer) echo peer/libvek_peer.so.1 ;;
  esac
}

build_and_describe() {
  local name=$1 machine=$2
  shift 2
  local build=build-abi-$name
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEK_BUILD_TESTS=OFF -DVEK_BUILD_TOOLS=OFF -DVEK_BUILD_BENCH=OFF "$@" >/dev/null
  cmake --build "$build" -j "$jobs" --target "${targets[@]}"
  mkdir -p abi
  local target lib
  for target in "${targets[@]}"; do
    lib=$(library_file "$target")
    case $target in
      vek_peer) describe "$build/$lib" "abi/$(basename "$lib").$machine.abi" \
        --headers-dir include --drop-private-types ;;
      *) describe "$build/$lib" "abi/$(basename "$lib").$machine.abi" ;;
    esac
  done
}

if [ "$which" != arm64 ]; then
  build_and_describe native "$(uname -m)"
fi
if [ "$which" != native ]; then
  build_and_describe arm64 aarch64 --toolchain "$PWD/cmake/toolchain-aarch64-linux-gnu.cmake"
fi
