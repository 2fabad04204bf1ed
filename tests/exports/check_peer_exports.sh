#!/bin/sh
# Checks the dynamic symbol table of the built peer kit against its header:
# every function the header marks VEK_PEER_API defined as a global function,
# nothing else of ours defined (no base-library or platform-layer symbol, no
# helper), the SONAME, a dependency on the platform layer and none on the
# stand-in base library.
#
# Usage: check_peer_exports.sh READELF LIBRARY HEADER SONAME PLATFORM_SONAME
set -u
readelf=$1
lib=$2
header=$3
soname=$4
platform_soname=$5

for f in "$lib" "$header"; do
    [ -f "$f" ] || { echo "exports: no file at $f"; exit 1; }
done
# The header's functions: the name before the first "(" of each declaration
# that starts with VEK_PEER_API.
interface=$(sed -n 's/^VEK_PEER_API[^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort -u)
[ -n "$interface" ] || { echo "exports: no VEK_PEER_API function in $header"; exit 1; }
symbols=$("$readelf" --dyn-syms -W "$lib") || { echo "exports: $readelf failed on $lib"; exit 1; }
dynamic=$("$readelf" -d -W "$lib") || { echo "exports: $readelf -d failed on $lib"; exit 1; }

printf '%s\n' "$symbols" | awk -v interface="$interface" '
BEGIN {
    n = split(interface, names, "\n")
    for (i = 1; i <= n; i++) if (names[i] != "") { wanted[names[i]] = 1; count++ }
}
# Symbol rows: "Num: Value Size Type Bind Vis [extra visibility bits] Ndx Name [(version)]"
$1 ~ /^[0-9]+:$/ {
    k = 7
    if ($k ~ /^\[/) { while (k <= NF && $k !~ /\]$/) k++; k++ }
    ndx = $k; name = $(k + 1)
    sub(/@.*/, "", name)
    if (name == "" || $5 == "LOCAL" || ndx == "UND") next
    if (!(name in wanted)) { print "exports: " name " is exported but not in the header"; bad++; next }
    defined[name] = 1
    if ($4 != "FUNC") { print "exports: " name " is " $4 ", expected FUNC"; bad++ }
    if ($5 != "GLOBAL") { print "exports: " name " is bound " $5 ", expected GLOBAL"; bad++ }
}
END {
    for (name in wanted) if (!(name in defined)) { print "exports: header function " name " is missing"; bad++ }
    if (bad) { print "exports: " bad " problem(s) in the dynamic symbol table"; exit 1 }
    print "exports: the " count " functions of the header, nothing else defined"
}'
status=$?

actual_soname=$(printf '%s\n' "$dynamic" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
if [ "$actual_soname" != "$soname" ]; then
    echo "exports: SONAME is '$actual_soname', expected '$soname'"
    status=1
fi
if ! printf '%s\n' "$dynamic" | grep '(NEEDED)' | grep -qF "[$platform_soname]"; then
    echo "exports: the library does not depend on $platform_soname"
    status=1
fi
if printf '%s\n' "$dynamic" | grep '(NEEDED)' | grep -q 'vek_base_standin'; then
    echo "exports: the library depends on the stand-in base library"
    status=1
fi
exit $status
