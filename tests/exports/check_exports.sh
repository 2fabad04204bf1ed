#!/bin/sh
# Checks the dynamic symbol table of the built library against its interface:
# every interface symbol defined with the right kind (and size, for data
# objects), nothing else of ours defined, the seven base-library symbols
# referenced but never defined, the SONAME, and no dependency on the
# stand-in base library.
#
# Usage: check_exports.sh READELF LIBRARY SONAME MUTEX_SIZE POINTER_SIZE
set -u
readelf=$1
lib=$2
soname=$3
mutex_size=$4
pointer_size=$5

if [ ! -f "$lib" ]; then
    echo "exports: no library at $lib"
    exit 1
fi
symbols=$("$readelf" --dyn-syms -W "$lib") || { echo "exports: $readelf failed on $lib"; exit 1; }
dynamic=$("$readelf" -d -W "$lib") || { echo "exports: $readelf -d failed on $lib"; exit 1; }

# name kind size ("-": any size).  FUNC entries are functions, OBJECT data.
interface="
vek_platform_debug FUNC -
vek_platform_backtrace FUNC -
set_sock_id FUNC -
get_sock_id FUNC -
set_vekc_ipc_protocol FUNC -
set_vekm_ipc_protocol FUNC -
set_vekd_ipc_protocol FUNC -
get_vekc_ipc_protocol FUNC -
get_vekm_ipc_protocol FUNC -
get_vekd_ipc_protocol FUNC -
set_vek_ipc_vekc_addr FUNC -
set_vek_ipc_vekm_addr FUNC -
set_vek_ipc_vekd_addr FUNC -
get_vek_ipc_vekc_addr FUNC -
get_vek_ipc_vekm_addr FUNC -
get_vek_ipc_vekd_addr FUNC -
set_vek_ipc_vekc_port FUNC -
set_vek_ipc_vekm_port FUNC -
set_vek_ipc_vekd_port FUNC -
get_vek_ipc_vekc_port FUNC -
get_vek_ipc_vekm_port FUNC -
get_vek_ipc_vekd_port FUNC -
set_vek_ipc_read_wait FUNC -
get_vek_ipc_read_wait FUNC -
set_vekc_ipc_trusted_uids FUNC -
get_vekc_ipc_trusted_uids FUNC -
set_vekm_ipc_trusted_uids FUNC -
get_vekm_ipc_trusted_uids FUNC -
set_vekd_ipc_trusted_uids FUNC -
get_vekd_ipc_trusted_uids FUNC -
set_vekc_async_ipc_trusted_uids FUNC -
get_vekc_async_ipc_trusted_uids FUNC -
vek_linux_ipc_init FUNC -
vek_linux_ipc_cleanup FUNC -
vek_linux_ipc_close FUNC -
vek_linux_ipc_open FUNC -
vek_linux_ipc_send FUNC -
vek_ipc_read_message FUNC -
vek_linux_ipc_receive FUNC -
vek_platform_authorize_connection FUNC -
vek_linux_mem_alloc FUNC -
vek_linux_mem_free FUNC -
vek_platform_nsleep_process FUNC -
set_device_type FUNC -
get_device_type FUNC -
set_device_name FUNC -
get_device_name FUNC -
sockid OBJECT 20
vek_ipc_vekc_addr OBJECT 4
vek_ipc_vekm_addr OBJECT 4
vek_ipc_vekd_addr OBJECT 4
vek_ipc_vekc_port OBJECT 2
vek_ipc_vekm_port OBJECT 2
vek_ipc_vekd_port OBJECT 2
mutex1 OBJECT $mutex_size
device_type OBJECT 4
device_name OBJECT $pointer_size
"
base="vek_get_debug_level vek_debug_flags vek_ipc_type_string vek_status_string vek_free_z get4bytes put4bytes"

printf '%s\n' "$symbols" | awk -v interface="$interface" -v base="$base" '
BEGIN {
    n = split(interface, rows, "\n")
    for (i = 1; i <= n; i++) {
        if (split(rows[i], f, " ") == 3) { kind[f[1]] = f[2]; size[f[1]] = f[3]; count++ }
    }
    split(base, b, " ")
    for (i in b) is_base[b[i]] = 1
}
# Symbol rows: "Num: Value Size Type Bind Vis [extra visibility bits] Ndx Name [(version)]"
$1 ~ /^[0-9]+:$/ {
    k = 7
    if ($k ~ /^\[/) { while (k <= NF && $k !~ /\]$/) k++; k++ }
    ndx = $k; name = $(k + 1)
    sub(/@.*/, "", name)
    if (name == "") next
    # Local entries (section symbols, on some targets) are not exports.
    if ($5 == "LOCAL") next
    if (ndx == "UND") { undefined[name] = 1; next }
    if (name in is_base) { print "exports: base-library symbol " name " is defined here"; bad++; next }
    if (!(name in kind)) { print "exports: " name " is exported but not part of the interface"; bad++; next }
    defined[name] = 1
    if ($4 != kind[name]) { print "exports: " name " is " $4 ", expected " kind[name]; bad++ }
    if ($5 != "GLOBAL") { print "exports: " name " is bound " $5 ", expected GLOBAL"; bad++ }
    if (size[name] != "-" && $3 + 0 != size[name] + 0) {
        print "exports: " name " has size " $3 ", expected " size[name]; bad++
    }
}
END {
    for (name in kind) if (!(name in defined)) { print "exports: interface symbol " name " is missing"; bad++ }
    for (name in is_base) if (!(name in undefined)) { print "exports: base-library symbol " name " is not referenced"; bad++ }
    if (bad) { print "exports: " bad " problem(s) in the dynamic symbol table"; exit 1 }
    print "exports: " count " interface symbols, nothing else defined"
}'
status=$?

actual_soname=$(printf '%s\n' "$dynamic" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
if [ "$actual_soname" != "$soname" ]; then
    echo "exports: SONAME is '$actual_soname', expected '$soname'"
    status=1
fi
if printf '%s\n' "$dynamic" | grep '(NEEDED)' | grep -q 'vek_base_standin'; then
    echo "exports: the library depends on the stand-in base library"
    status=1
fi
exit $status
