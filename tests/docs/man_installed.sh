#!/usr/bin/env bash
# After `cmake --install` of the library and the tools into a fresh prefix,
# `man -M PREFIX/share/man -w` finds a page for every name the installed
# library exports (its dynamic symbol table, which src/exports.map shapes),
# for vek_linux_common(7) and for vek-ipc(1), and installs nothing else.
#   man_installed.sh CMAKE BUILD_DIR EXPORTS_MAP READELF
set -u
cmake=$1
build=$2
map=$3
readelf=$4
command -v man >/dev/null || { echo "FAIL: man is not installed"; exit 1; }
fail() { echo "FAIL: $*"; exit 1; }

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
for component in library tools; do
  "$cmake" --install "$build" --prefix "$prefix" --component "$component" >/dev/null ||
    fail "cmake --install --component $component"
done
lib=$(find "$prefix" -name 'libvek_linux_common.so.*' -type f | head -n 1)
[ -n "$lib" ] || fail "no library installed under $prefix"

# Defined global functions and objects, without version suffixes.
names=$("$readelf" --dyn-syms -W "$lib" |
  awk '$5 == "GLOBAL" && $7 != "UND" && ($4 == "FUNC" || $4 == "OBJECT") { sub(/@.*/, "", $8); print $8 }' | sort -u)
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
  [ "$found" -eq 1 ] || fail "$map names $p, which the installed library does not export"
done

missing=0
count=0
for n in $names; do
  count=$((count + 1))
  if ! page=$(man -M "$prefix/share/man" -w 3 "$n" 2>/dev/null); then
    echo "no section 3 page for $n"
    missing=$((missing + 1))
  else
    echo "$n: $page"
  fi
done
for page_name in "7 vek_linux_common" "1 vek-ipc"; do
  # shellcheck disable=SC2086
  if page=$(man -M "$prefix/share/man" -w $page_name 2>/dev/null); then echo "$page_name: $page"; else
    echo "no page for $page_name"
    missing=$((missing + 1))
  fi
done
[ "$missing" -eq 0 ] || fail "$missing names have no page"

# And no page or link names anything else: every installed entry of
# section 3 is an exported name, of sections 1 and 7 the two overviews.
stray=0
for entry in "$prefix"/share/man/man*/*; do
  base=$(basename "$entry")
  case $base in
    vek-ipc.1 | vek_linux_common.7) continue ;;
    *.3) printf '%s\n' $names | grep -qx "${base%.3}" && continue ;;
  esac
  echo "installed page or link for no exported name: $entry"
  stray=$((stray + 1))
done
[ "$stray" -eq 0 ] || fail "$stray pages or links name nothing the library exports"
echo "$count exported names and both overview pages have a page"
echo PASS
