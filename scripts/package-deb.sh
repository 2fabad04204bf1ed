#!/usr/bin/env bash
# Builds the Debian packages of the library and the tool, checks them with
# lintian and leaves them in dist/deb/ARCH/.
#
#   scripts/package-deb.sh [amd64|arm64]   (default: the build machine's)
#
# amd64 is a native build that runs the test suite; arm64 is a cross build
# with Debian's cross toolchain, without the suite.  Needs root (or sudo) to
# install the build dependencies.  On failure it exits non-zero and names
# the step that failed.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

native=$(dpkg --print-architecture)
arch=${1:-$native}
case $arch in
  amd64 | arm64) ;;
  *) echo "usage: scripts/package-deb.sh [amd64|arm64]" >&2; exit 2 ;;
esac

step=
fail() {
  echo "package-deb: step '$step' failed (arch $arch)" >&2
  exit 1
}
run() {
  step=$1
  shift
  echo "=== package-deb: $step"
  "$@" || fail
}

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

build_args=(-us -uc)
builddep_args=()
if [ "$arch" != "$native" ]; then
  build_args+=(-b -a "$arch" -Pcross,nocheck)
  builddep_args=(-a "$arch" -P cross,nocheck)
fi
jobs=${VEK_PACKAGE_JOBS:-$(nproc)}

install_deps() {
  local tools=(dpkg-dev lintian)
  if [ "$arch" != "$native" ]; then
    # A Debian cross build takes the target's C and C++ runtime from the
    # target architecture's own packages (multiarch): dpkg-shlibdeps reads
    # their symbols to write the dependencies of the packages.
    tools+=("crossbuild-essential-$arch" "libc6-dev:$arch" "libstdc++-12-dev:$arch")
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      "${sudo[@]}" dpkg --add-architecture "$arch" || return 1
    fi
  fi
  local missing=()
  for pkg in "${tools[@]}"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ] || ! dpkg-checkbuilddeps "${builddep_args[@]}" "$root/debian/control" 2>/dev/null; then
    "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq &&
      DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" &&
      DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 build-dep -y -qq "${builddep_args[@]}" "$root"
  fi
}
run "install build dependencies" install_deps

# dpkg-buildpackage writes beside the source tree, and a native source
# package takes in whatever the tree holds: build in a clean copy of the
# files git knows (with their working-tree contents).
work=$(mktemp -d "${TMPDIR:-/tmp}/vek-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The suite runs one peer as a user of no account, which must reach the
# build tree's libraries.
chmod 755 "$work"
# The build, its suite and lintian keep their temporary files in the work
# folder, which goes with it: /tmp is left as it was.
mkdir -m 1777 "$work/tmp"
export TMPDIR=$work/tmp
src=$work/libvek-linux-common
copy_tree() {
  mkdir -p "$src" || return 1
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    tar -C "$root" --null -T - --ignore-failed-read -cf - |
    tar -C "$src" -xf - || return 1
  [ -f "$src/debian/control" ]
}
run "copy the source tree" copy_tree

run "build the packages" \
  env DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
  bash -c 'cd "$1" && shift && dpkg-buildpackage "$@"' _ "$src" "${build_args[@]}"

changes=$(ls "$work"/*_"$arch".changes 2>/dev/null | head -n 1)
step="find the .changes file"
[ -n "$changes" ] || fail

out=$root/dist/deb/$arch
collect() {
  mkdir -p "$out" &&
    rm -f "$out"/* &&
    find "$work" -maxdepth 1 -type f -exec cp -t "$out" {} + &&
    ls -1 "$out"
}
run "collect into dist/deb/$arch" collect

# An error or a warning fails; an override carries its reason beside it.
run "lintian" lintian --fail-on error,warning --display-info "$out/$(basename "$changes")"
echo "package-deb: $arch packages in dist/deb/$arch"
