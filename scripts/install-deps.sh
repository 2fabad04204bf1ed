#!/usr/bin/env bash
# Installs, with apt, the Debian packages this machine lacks among those
# named, and says which it installs.  Run as a user other than root it uses
# sudo.  The same script installs what CI and its lanes need.
#
#   scripts/install-deps.sh [--print] [--build | --test] [PACKAGE...]
#
#   --build  what the library and the vek-ipc tool need (scripts/demo.sh)
#   --test   what the whole test suite needs as well (scripts/test.sh)
#   --print  prints the packages named, one a line, and installs nothing
#            (the tests lane runs the suite with the programs of --test alone)
set -euo pipefail

build_set=(cmake g++ make libcli11-dev)
test_set=("${build_set[@]}" python3 libgtest-dev libgmock-dev googletest libbenchmark-dev
  mandoc man-db pkgconf binutils abigail-tools tshark tcpdump nftables)

wanted=()
print=0
for arg in "$@"; do
  case $arg in
    --print) print=1 ;;
    --build) wanted+=("${build_set[@]}") ;;
    --test) wanted+=("${test_set[@]}") ;;
    -*) echo "usage: scripts/install-deps.sh [--print] [--build | --test] [PACKAGE...]" >&2; exit 2 ;;
    *) wanted+=("$arg") ;;
  esac
done
if [ "$print" -eq 1 ]; then
  printf '%s\n' "${wanted[@]}"
  exit 0
fi

need=()
for pkg in "${wanted[@]}"; do
  # Installed means installed: a package removed but not purged has an
  # entry in dpkg's status with no files.
  status=$(dpkg-query -W -f '${db:Status-Status}' "$pkg" 2>/dev/null || true)
  if [ "$status" != installed ] && [[ " ${need[*]} " != *" $pkg "* ]]; then
    need+=("$pkg")
  fi
done
[ ${#need[@]} -gt 0 ] || exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || {
    echo "install-deps: not root and no sudo; install as root: apt-get install ${need[*]}" >&2
    exit 1
  }
  sudo=(sudo)
fi
echo "install-deps: installing ${need[*]}"
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${need[@]}"
echo "install-deps: installed ${need[*]}"
