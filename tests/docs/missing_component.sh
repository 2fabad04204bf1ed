#!/usr/bin/env bash
# find_package against a prefix that holds only the library component, asking
# for one more component (standin, then peer): the configure fails and says
# which component is missing and which Debian package has it.  With that
# component installed as well, the same project configures, and the peer
# component gives its target.
#   missing_component.sh CMAKE BUILD_DIR
set -u
cmake=$1
build=$2
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# component  Debian package  the target it gives
cases=(
  "standin libvek-base-standin-dev vek::vek_base_standin"
  "peer libvek-peer-dev vek::vek_peer"
)
for row in "${cases[@]}"; do
  read -r component deb target <<<"$row"
  prefix=$work/$component/prefix
  "$cmake" --install "$build" --prefix "$prefix" --component library >/dev/null || fail "install of the library"
  mkdir -p "$work/$component/project"
  cat >"$work/$component/project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(wants_$component LANGUAGES C)
find_package(vek_linux_common 11 CONFIG REQUIRED COMPONENTS $component)
if(NOT TARGET $target)
  message(FATAL_ERROR "component $component found, but no target $target")
endif()
CMAKE

  out=$work/$component/out
  if "$cmake" -S "$work/$component/project" -B "$work/$component/b1" -DCMAKE_PREFIX_PATH="$prefix" >"$out" 2>&1; then
    cat "$out"
    fail "configured although the $component component is not installed"
  fi
  cat "$out"
  # CMake wraps the message: look at it as one line.
  flat=$(tr -s ' \n' '  ' <"$out")
  grep -q "lacks the requested component(s): $component\. Install them" <<<"$flat" ||
    fail "the error does not name the component $component"
  grep -q "from the Debian packages: $deb)" <<<"$flat" || fail "the error does not name the package $deb"

  "$cmake" --install "$build" --prefix "$prefix" --component "$component" >/dev/null ||
    fail "install of the $component component"
  "$cmake" -S "$work/$component/project" -B "$work/$component/b2" -DCMAKE_PREFIX_PATH="$prefix" >"$out" 2>&1 ||
    { cat "$out"; fail "does not configure with the $component component installed"; }
  echo "$component: named when missing, $target once installed"
done
echo PASS
