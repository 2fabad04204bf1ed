#!/usr/bin/env bash
# After `cmake --install` of the library, the tools and the peer kit into a
# fresh prefix, `man -M PREFIX/share/man -w` finds a page for every name each
# installed library exports (its dynamic symbol table, which its version
# script shapes), for each library's overview page in section 7 and for
# vek-ipc(1), and installs nothing else.
#   man_installed.sh CMAKE BUILD_DIR READELF LIBRARY EXPORTS_MAP OVERVIEW [...]
# LIBRARY is the installed file's name up to its major version
# (libvek_linux_common.so.11), OVERVIEW the name of its section 7 page.
set -u
cmake=$1
build=$2
readelf=$3
shift 3
[ $# -gt 0 ] && [ $(($# % 3)) -eq 0 ] || { echo "FAIL: usage: LIBRARY EXPORTS_MAP OVERVIEW, one or more"; exit 1; }
command -v man >/dev/null || { echo "FAIL: man is not installed"; exit 1; }
fail() { echo "FAIL: $*"; exit 1; }

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
for component in library tools peer; do
  "$cmake" --install "$build" --prefix "$prefix" --component "$component" >/dev/null ||
    fail "cmake --install --component $component"
done

# Defined global functions and objects of one library, without version suffixes.
exported() {
  "$readelf" --dyn-syms -W "$1" |
    awk '$5 == "GLOBAL" && $7 != "UND" && ($4 == "FUNC" || $4 == "OBJECT") { sub(/@.*/, "", $8); print $8 }' | sort -u
}

all_names=""
overviews=("1 vek-ipc")
while [ $# -gt 0 ]; do
  soname=$1 map=$2 overview=$3
  shift 3
  overviews+=("7 $overview")
  lib=$(find "$prefix" -name "$soname*" -type f | head -n 1)
  [ -n "$lib" ] || fail "no $soname installed under $prefix"
  names=$(exported "$lib")
  [ -n "$names" ] || fail "no exported name in $lib"
  # Every entry of the map's global list is there: a literal name as itself,
  # a pattern through at least one name.
  patterns=$(sed -n '/global:/,/local:/p' "$map" | sed -n 's/^ *\([A-Za-z0-9_*]*\);.*/\1/p')
  [ -n "$patterns" ] || fail "no global entry in $map"
  for p in $patterns; do
    found=0
    for n in $names; do
      # shellcheck disable=SC2053
      [[ $n == $p ]] && { found=1; break; }
    done
    [ "$found" -eq 1 ] || fail "$map names $p, which the installed $(basename "$lib") does not export"
  done
  echo "$(basename "$lib"): $(echo "$names" | wc -l) exported names"
  all_names="$all_names $names"
done

missing=0
count=0
for n in $all_names; do
  count=$((count + 1))
  if ! page=$(man -M "$prefix/share/man" -w 3 "$n" 2>/dev/null); then
    echo "no section 3 page for $n"
    missing=$((missing + 1))
  else
    echo "$n: $page"
  fi
done
for page_name in "${overviews[@]}"; do
  # shellcheck disable=SC2086
  if page=$(man -M "$prefix/share/man" -w $page_name 2>/dev/null); then echo "$page_name: $page"; else
    echo "no page for $page_name"
    missing=$((missing + 1))
  fi
done
[ "$missing" -eq 0 ] || fail "$missing names have no page"

# And no page or link names anything else: every installed entry of
# section 3 is an exported name, of sections 1 and 7 an overview.
stray=0
for entry in "$prefix"/share/man/man*/*; do
  base=$(basename "$entry")
  section=${base##*.}
  case $section in
    1 | 7) printf '%s\n' "${overviews[@]}" | grep -qx "$section ${base%.*}" && continue ;;
    3) printf '%s\n' $all_names | grep -qx "${base%.3}" && continue ;;
  esac
  echo "installed page or link for no exported name: $entry"
  stray=$((stray + 1))
done
[ "$stray" -eq 0 ] || fail "$stray pages or links name nothing the libraries export"
echo "$count exported names and the ${#overviews[@]} overview pages have a page"
echo PASS
