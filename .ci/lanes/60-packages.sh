#!/usr/bin/env bash
# Builds the Debian packages for amd64 (with the suite) and arm64 (cross),
# checks them with lintian (scripts/package-deb.sh) and that the builds left
# nothing new in /tmp, checks the arm64 libraries (the platform layer's and
# the peer kit's), then installs the amd64 packages on this machine: tshark
# finds the dissector, man shows every installed page without a troff
# warning, the consumer project builds against the installed packages with no
# prefix hints (CMake package and pkg-config, the stand-in package as its base
# library), so does the kit's (CMake component peer, and a host with its own
# base library through `pkg-config --cflags --libs vek_peer` alone), vek-ipc
# demo runs from the package, the tree's suite passes and its packages build
# again beside them; then it purges the packages and checks that
# nothing of theirs is left.  Needs root.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
. .ci/lane.sh
lane_begin packages
bash .ci/install-deps.sh cmake g++ make pkgconf binutils dpkg-dev lintian man-db tshark libcli11-dev

packages=(libvek-linux-common11 libvek-linux-common-dev libvek-peer1 libvek-peer-dev libvek-base-standin-dev vek-ipc)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
work=$(mktemp -d "${TMPDIR:-/tmp}/vek-packages.XXXXXX")
purge() {
  local installed=()
  for pkg in "${packages[@]}"; do
    dpkg -s "$pkg" >/dev/null 2>&1 && installed+=("$pkg")
  done
  [ ${#installed[@]} -eq 0 ] ||
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 purge -y -qq "${installed[@]}"
}
cleanup() {
  purge || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "packages: $*"
  exit 1
}
started=$(date +%s)
# Each stage that ends (the next stamp, or the end) has passed: a failure
# leaves the lane at once, without its closing line.
stages=0
stamp() {
  [ "$stages" -eq 0 ] || lane_pass
  stages=$((stages + 1))
  echo "--- $1 (${SECONDS}s)"
}

# What /tmp holds, less the lane's own work folder and the lock that the
# docs' examples take around the default endpoints: a lock file outlives its
# holders by design (a second run waits on the same file), so a run on a
# fresh /tmp makes it and leaves it.
tmp_entries() {
  find /tmp -mindepth 1 -maxdepth 1 ! -path "$work" ! -path /tmp/vek-default-endpoints.lock | sort
}
tmp_entries >"$work/tmp-before"
stamp "amd64 packages"
scripts/package-deb.sh amd64
stamp "arm64 packages"
scripts/package-deb.sh arm64
tmp_entries >"$work/tmp-after"
new_tmp=$(comm -13 "$work/tmp-before" "$work/tmp-after")
[ -z "$new_tmp" ] || { echo "$new_tmp"; fail "the package builds left these in /tmp"; }

stamp "the arm64 libraries"
# package  library (its SONAME)
for row in "libvek-linux-common11 libvek_linux_common.so.11" "libvek-peer1 libvek_peer.so.1"; do
  read -r pkg soname <<<"$row"
  lib_deb=$(ls dist/deb/arm64/"${pkg}"_*_arm64.deb)
  dpkg-deb -x "$lib_deb" "$work/arm64"
  arm64_lib=$work/arm64/usr/lib/aarch64-linux-gnu/$soname
  [ -f "$arm64_lib" ] || [ -L "$arm64_lib" ] || fail "no $arm64_lib in $lib_deb"
  readelf -h "$arm64_lib" | grep -E '^ *Machine: *AArch64$' || fail "the arm64 $soname is not an AArch64 object"
  readelf -h "$arm64_lib" | grep -E '^ *Class: *ELF64$' || fail "the arm64 $soname is not a 64-bit object"
  readelf -d "$arm64_lib" | grep -F '(SONAME)' | grep -F "[$soname]" ||
    fail "the arm64 library's SONAME is not $soname"
done

stamp "install the amd64 packages"
purge
debs=()
for pkg in "${packages[@]}"; do
  debs+=("$(ls "$root"/dist/deb/amd64/"${pkg}"_*_amd64.deb)")
done
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${debs[@]}"
for pkg in "${packages[@]}"; do
  dpkg -L "$pkg" >>"$work/files"
done
echo "installed $(wc -l <"$work/files") paths"

# No package puts a base library into the system library path: the
# stand-in is in folders of its own.
! ldconfig -p | grep -F libvek_base_standin || fail "the stand-in is in the system library path"
# Where the loader finds library $2 for program $1 (the file itself).
loads() {
  local found
  found=$(ldd "$1" | awk -v lib="$2" '$1 == lib && $2 == "=>" { print $3 }')
  [ -n "$found" ] && realpath "$found"
}
echo "vek-ipc loads $(loads /usr/bin/vek-ipc libvek_base_standin.so.1) and $(loads /usr/bin/vek-ipc libvek_linux_common.so.11)"
[ "$(loads /usr/bin/vek-ipc libvek_base_standin.so.1)" = "/usr/lib/$multiarch/vek-ipc/libvek_base_standin.so.1.0.0" ] ||
  fail "vek-ipc does not find its own stand-in"
[ "$(loads /usr/bin/vek-ipc libvek_linux_common.so.11)" = "/usr/lib/$multiarch/libvek_linux_common.so.11.2.0" ] ||
  fail "vek-ipc does not use the system library"

stamp "the dissector and the manual"
# Wireshark's own plugin folder: tshark loads the dissector without options.
HOME=$work tshark -G protocols 2>/dev/null | awk -F'\t' '$3 == "vekipc"' | grep -q . ||
  fail "tshark -G protocols does not list vekipc"
echo "tshark lists vekipc from $(dpkg -L vek-ipc | grep -F /wireshark/plugins/)"
pages=0
while IFS= read -r page; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man cannot show $page"
  [ -z "$warnings" ] || { echo "$warnings"; fail "man warns on $page"; }
  pages=$((pages + 1))
done < <(grep -E '^/usr/share/man/man[137]/[^/]+$' "$work/files")
[ "$pages" -gt 0 ] || fail "no manual page installed"
echo "man shows $pages installed pages and links without a warning"

stamp "consumer through the installed CMake package"
env -u CMAKE_PREFIX_PATH cmake -S tests/consumer -B "$work/consumer-cmake"
grep -Fx "vek_linux_common_DIR:PATH=/usr/lib/$multiarch/cmake/vek_linux_common" "$work/consumer-cmake/CMakeCache.txt" ||
  fail "the CMake package did not come from the system"
cmake --build "$work/consumer-cmake"
[ "$(loads "$work/consumer-cmake/vek_consumer" libvek_linux_common.so.11)" = "/usr/lib/$multiarch/libvek_linux_common.so.11.2.0" ] ||
  fail "the CMake consumer does not use the system library"
[ "$(loads "$work/consumer-cmake/vek_consumer" libvek_base_standin.so.1)" = "/usr/lib/$multiarch/vek-base-standin/libvek_base_standin.so.1.0.0" ] ||
  fail "the CMake consumer does not use the packaged stand-in"
"$work/consumer-cmake/vek_consumer"

stamp "consumer through the installed pkg-config files alone"
unset PKG_CONFIG_PATH
[ "$(pkg-config --variable=pcfiledir vek_linux_common)" = "/usr/lib/$multiarch/pkgconfig" ] ||
  fail "vek_linux_common.pc did not come from the system"
pkg-config --modversion vek_linux_common vek_base_standin
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$work/vek_consumer_pc" tests/consumer/consumer.c \
  $(pkg-config --cflags --libs vek_linux_common vek_base_standin)
[ "$(loads "$work/vek_consumer_pc" libvek_linux_common.so.11)" = "/usr/lib/$multiarch/libvek_linux_common.so.11.2.0" ] ||
  fail "the pkg-config consumer does not use the system library"
[ "$(loads "$work/vek_consumer_pc" libvek_base_standin.so.1)" = "/usr/lib/$multiarch/vek-base-standin/libvek_base_standin.so.1.0.0" ] ||
  fail "the pkg-config consumer does not find the packaged stand-in"
"$work/vek_consumer_pc"

stamp "kit consumer through the installed CMake package"
# The platform layer's shared library in the system folder, whatever its
# minor version.
system_lib=$(realpath "/usr/lib/$multiarch/libvek_linux_common.so.11")
env -u CMAKE_PREFIX_PATH cmake -S tests/consumer_peer -B "$work/peer-cmake"
grep -Fx "vek_linux_common_DIR:PATH=/usr/lib/$multiarch/cmake/vek_linux_common" "$work/peer-cmake/CMakeCache.txt" ||
  fail "the kit's CMake component did not come from the system"
cmake --build "$work/peer-cmake"
[ "$(loads "$work/peer-cmake/vek_peer_consumer" libvek_peer.so.1)" = "/usr/lib/$multiarch/libvek_peer.so.1.0.0" ] ||
  fail "the CMake kit consumer does not use the system kit"
[ "$(loads "$work/peer-cmake/vek_peer_consumer" libvek_linux_common.so.11)" = "$system_lib" ] ||
  fail "the CMake kit consumer does not use the system library"
"$work/peer-cmake/vek_peer_consumer"

stamp "kit consumer through pkg-config vek_peer alone"
[ "$(pkg-config --variable=pcfiledir vek_peer)" = "/usr/lib/$multiarch/pkgconfig" ] ||
  fail "vek_peer.pc did not come from the system"
pkg-config --modversion vek_peer
# A host with a base library of its own (own_base.c) needs nothing else.
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$work/vek_peer_consumer_alone" tests/consumer_peer/peer_consumer.c \
  tests/consumer_peer/own_base.c $(pkg-config --cflags --libs vek_peer)
[ "$(loads "$work/vek_peer_consumer_alone" libvek_peer.so.1)" = "/usr/lib/$multiarch/libvek_peer.so.1.0.0" ] ||
  fail "the pkg-config kit consumer does not use the system kit"
"$work/vek_peer_consumer_alone"
# With the stand-in, the host names it beside the kit.
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$work/vek_peer_consumer_pc" tests/consumer_peer/peer_consumer.c \
  $(pkg-config --cflags --libs vek_peer vek_base_standin)
[ "$(loads "$work/vek_peer_consumer_pc" libvek_base_standin.so.1)" = "/usr/lib/$multiarch/vek-base-standin/libvek_base_standin.so.1.0.0" ] ||
  fail "the pkg-config kit consumer does not find the packaged stand-in"
"$work/vek_peer_consumer_pc"

stamp "vek-ipc demo from the package"
(cd "$work" && vek-ipc demo) >"$work/demo.log" 2>&1 || { cat "$work/demo.log"; fail "vek-ipc demo failed"; }
tail -n 4 "$work/demo.log"

stamp "the tree's suite and package build beside the installed packages"
# Every machine that upgrades builds the next packages with the current ones
# installed: the tree's checks must test the tree, whatever is installed.
scripts/test.sh "$work/build-beside-packages"
scripts/package-deb.sh amd64

stamp "purge"
purge
left=0
while IFS= read -r path; do
  [ -n "$path" ] && [ "$path" != /. ] || continue
  if [ -L "$path" ] || [ -f "$path" ]; then
    echo "left behind: $path"
    left=1
  elif [ -d "$path" ] && ! dpkg -S "$path" >/dev/null 2>&1 && [ -z "$(ls -A "$path")" ]; then
    echo "left behind: empty directory $path"
    left=1
  fi
done <"$work/files"
[ "$left" -eq 0 ] || fail "the purged packages left files behind"
for pkg in "${packages[@]}"; do
  ! dpkg -s "$pkg" >/dev/null 2>&1 || fail "$pkg is still known to dpkg"
done
echo "packages: purged, nothing left of $(wc -l <"$work/files") paths"
echo "packages: lane done in $(( $(date +%s) - started ))s"
lane_pass
lane_end
