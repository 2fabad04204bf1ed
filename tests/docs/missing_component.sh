#!/usr/bin/env bash
# find_package against a prefix that holds only the library component, asking
# for COMPONENTS standin: the configure fails and says which component is
# missing.  With the stand-in installed as well, the same project configures.
#   missing_component.sh CMAKE BUILD_DIR
set -u
cmake=$1
build=$2
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cmake" --install "$build" --prefix "$work/prefix" --component library >/dev/null || fail "install of the library"
mkdir "$work/project"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(wants_standin LANGUAGES C)
find_package(vek_linux_common 11 CONFIG REQUIRED COMPONENTS standin)
CMAKE

if "$cmake" -S "$work/project" -B "$work/b1" -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/out" 2>&1; then
  cat "$work/out"
  fail "configured although the standin component is not installed"
fi
cat "$work/out"
# CMake wraps the message: look at it as one line.
tr -s ' \n' '  ' <"$work/out" | grep -q "lacks the requested component(s): standin\. Install them" ||
  fail "the error does not name the component"

"$cmake" --install "$build" --prefix "$work/prefix" --component standin >/dev/null || fail "install of the stand-in"
"$cmake" -S "$work/project" -B "$work/b2" -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/out" 2>&1 ||
  { cat "$work/out"; fail "does not configure with the stand-in installed"; }
echo PASS
