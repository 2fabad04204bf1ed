#!/usr/bin/env bash
# Checks the symbols files against the releases (.ci/symbols-versions.py),
# builds the Debian packages for amd64 (with the suite) and arm64 (cross),
# checks them with lintian (scripts/package-deb.sh) and that the builds left
# nothing new in /tmp, checks the arm64 libraries (the platform layer's and
# the peer kit's), then installs each amd64
# package on its own (dpkg -i: it must fail exactly when its Depends are not
# met) and with its dependencies (apt-get), and checks that what it installed
# is whole: no dangling link, no program or library that misses a library,
# no pkg-config file that misses what it requires.  Then it installs them
# all: tshark finds the dissector, man shows every installed page without a
# troff warning, the consumer project builds against the installed packages
# with no prefix hints (CMake package and pkg-config, the stand-in package
# as its base library), so does the kit's (CMake component peer, and a host
# with its own base library through `pkg-config --cflags --libs vek_peer`
# alone), vek-ipc demo runs from the package, the tree's
# suite passes and its packages build again beside them; then it purges the
# packages and checks that nothing of theirs is left.  The packages are
# those debian/control names.  A package of theirs that was installed before
# the lane is saved first (dpkg-repack) and installed again at its end, as
# it was.  Needs root.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
. .ci/lane.sh
lane_begin packages
bash .ci/install-deps.sh cmake g++ make pkgconf binutils dpkg-dev dpkg-repack lintian man-db tshark git python3 libcli11-dev

mapfile -t packages < <(awk '$1 == "Package:" { print $2 }' debian/control)
[ ${#packages[@]} -gt 0 ] || { lane_fail "debian/control names no package"; lane_end; }
echo "packages: ${packages[*]}"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
work=$(mktemp -d "${TMPDIR:-/tmp}/vek-packages.XXXXXX")
# Installed for some architecture (libc6 is there for amd64 and arm64).
installed_now() {
  dpkg-query -W -f '${db:Status-Status}\n' "${1%:any}" 2>/dev/null | grep -qx installed
}
# Known to dpkg in any state (unpacked, half-configured, config-files).
known() {
  dpkg-query -W -f '${db:Status-Status}\n' "$1" 2>/dev/null | grep -qvx not-installed
}
purge() {
  local present=() name
  for name in "${packages[@]}"; do
    known "$name" && present+=("$name")
  done
  [ ${#present[@]} -eq 0 ] || DEBIAN_FRONTEND=noninteractive dpkg --purge "${present[@]}" >/dev/null
}

# What was installed before the lane, kept to be put back as it was.
mkdir -p "$work/before"
before=()
for name in "${packages[@]}"; do
  if installed_now "$name"; then
    before+=("$name")
    echo "$name $(dpkg-query -W -f '${Version}' "$name") $(apt-mark showauto "$name" | grep -qx "$name" && echo auto || echo manual)" \
      >>"$work/before/state"
  fi
done
if [ ${#before[@]} -gt 0 ]; then
  echo "packages: installed before the lane, saved to be put back: ${before[*]}"
  (cd "$work/before" && dpkg-repack "${before[@]}" >/dev/null) || { lane_fail "cannot save ${before[*]} with dpkg-repack"; lane_end; }
fi
restore() {
  [ -s "$work/before/state" ] || return 0
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --allow-downgrades "$work"/before/*.deb >/dev/null
  local name version mark ok=0
  while read -r name version mark; do
    apt-mark "$mark" "$name" >/dev/null
    if ! installed_now "$name" || [ "$(dpkg-query -W -f '${Version}' "$name")" != "$version" ]; then
      echo "packages: $name is not back at $version as it was before the lane"
      ok=1
    fi
  done <"$work/before/state"
  return "$ok"
}
restored=0
cleanup() {
  if [ "$restored" -eq 0 ]; then
    purge || true
    restore || echo "packages: FAILED: the packages installed before the lane are not as they were"
  fi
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
stamp "the symbols files against the releases"
# Not fatal: the packages are built and checked all the same.
python3 .ci/symbols-versions.py || lane_fail "a symbol in a symbols file does not carry the release that added it"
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

deb_of() {
  ls "$root"/dist/deb/amd64/"$1"_*_amd64.deb
}
debs=()
for pkg in "${packages[@]}"; do
  debs+=("$(deb_of "$pkg")") || fail "no amd64 package $pkg in dist/deb/amd64"
done

stamp "each package on its own, then with its dependencies"
purge
# What a package installed is whole: every link it has resolves, every ELF
# file finds its libraries, every pkg-config file what it requires.
whole() {
  local pkg=$1 bad=0 path
  while IFS= read -r path; do
    if [ -L "$path" ] && [ ! -e "$path" ]; then
      echo "packages: $pkg: $path is a dangling link (to $(readlink "$path"))"
      bad=1
    elif [ -f "$path" ] && [ "$(head -c 4 "$path" | od -An -c | tr -d ' ')" = '177ELF' ]; then
      if ldd "$path" 2>/dev/null | grep -F 'not found'; then
        echo "packages: $pkg: $path misses a library"
        bad=1
      fi
    fi
    case $path in
    */pkgconfig/*.pc)
      env -u PKG_CONFIG_PATH pkg-config --exists --print-errors "$(basename "$path" .pc)" ||
        { echo "packages: $pkg: $(basename "$path") misses what it requires"; bad=1; }
      ;;
    esac
  done < <(dpkg -L "$pkg")
  return "$bad"
}
# The clauses of DEB's Depends and Pre-Depends, one a line.
depends_of() {
  local field
  for field in Depends Pre-Depends; do
    dpkg-deb -f "$1" "$field" | tr ',' '\n'
  done
}
# The project's packages that DEB's Depends name, and theirs.
project_depends() {
  local queue=("$1") seen=" " deb name
  while [ ${#queue[@]} -gt 0 ]; do
    deb=${queue[0]}
    queue=("${queue[@]:1}")
    for name in $(depends_of "$deb" | tr '|' '\n' | awk '{ print $1 }'); do
      [[ " ${packages[*]} " == *" $name "* ]] && [[ "$seen" != *" $name "* ]] || continue
      seen+="$name "
      queue+=("$(deb_of "$name")")
    done
  done
  echo "$seen"
}
# Whether every clause of DEB's Depends is met now by an installed package
# (versions aside: the build machine's are the ones it was built against).
depends_met() {
  local clause alternative name met
  while IFS= read -r clause; do
    [ -n "${clause// /}" ] || continue
    met=1
    while IFS= read -r alternative; do
      name=$(awk '{ print $1 }' <<<"$alternative")
      [ -n "$name" ] && installed_now "$name" && met=0
    done < <(tr '|' '\n' <<<"$clause")
    [ "$met" -eq 0 ] || { echo "$clause"; return 1; }
  done < <(depends_of "$1")
  return 0
}
for pkg in "${packages[@]}"; do
  deb=$(deb_of "$pkg")
  purge
  unmet=$(depends_met "$deb") && expect=installs || expect="fails (unmet: $(echo $unmet))"
  if DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >"$work/alone.log" 2>&1; then
    got=installs
  else
    got=fails
  fi
  echo "packages: $pkg alone: dpkg -i ${got}; its Depends say it ${expect}"
  if [ "$got" != "${expect%% *}" ]; then
    cat "$work/alone.log"
    lane_fail "$pkg alone: dpkg -i ${got}, but its Depends say it ${expect}"
  elif [ "$got" = installs ]; then
    if whole "$pkg"; then lane_pass; else lane_fail "$pkg installed alone is not whole: its Depends miss a package"; fi
  else
    lane_pass
  fi
  purge
  with=()
  for name in $(project_depends "$deb"); do with+=("$(deb_of "$name")"); done
  if DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "$deb" "${with[@]}" \
      >"$work/with.log" 2>&1; then
    if whole "$pkg"; then
      echo "packages: $pkg with its dependencies ($(project_depends "$deb" | xargs)): installed and whole"
      lane_pass
    else
      lane_fail "$pkg installed with its Depends is not whole: its Depends miss a package"
    fi
  else
    cat "$work/with.log"
    lane_fail "$pkg does not install with its dependencies"
  fi
done
purge

stamp "install the amd64 packages"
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
if [ ${#before[@]} -gt 0 ]; then
  restored=1
  if restore; then
    echo "packages: put back as they were: $(cut -d' ' -f1,2 "$work/before/state" | paste -sd, -)"
    lane_pass
  else
    lane_fail "the packages installed before the lane are not as they were"
  fi
fi
echo "packages: lane done in $(( $(date +%s) - started ))s"
lane_pass
lane_end
