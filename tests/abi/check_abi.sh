#!/bin/sh
# Compares the built library with the ABI description checked in for its
# architecture (abi/).  Any change fails, additions too: the interface is
# fixed, and hosts built against one build of libvek_linux_common.so.11 must
# run with every later one.  Source locations are not compared, so moving
# lines of the header does not count as a change.
#
# Usage: check_abi.sh ABIDIFF BASELINE LIBRARY
set -u
abidiff=$1
baseline=$2
lib=$3

if [ ! -f "$baseline" ]; then
    echo "abi: no baseline at $baseline (scripts/abi-baseline.sh writes it)"
    exit 1
fi
if [ ! -f "$lib" ]; then
    echo "abi: no library at $lib"
    exit 1
fi
# Without debug information abidiff would see symbols but no types.  The
# report leaves out source locations, which say nothing about the ABI.
echo "abi: $(basename "$lib") against $(basename "$baseline")"
report=$("$abidiff" --fail-no-debug-info --no-show-locs "$baseline" "$lib" 2>&1)
status=$?
[ -z "$report" ] || printf '%s\n' "$report"
if [ "$status" -eq 0 ]; then
    echo "abi: no change"
    exit 0
fi
# Bits 0 and 1 of the exit status: abidiff itself failed or was misused.
if [ $((status & 3)) -ne 0 ]; then
    echo "abi: abidiff could not compare (exit $status); is the library built with debug information (-g)?"
    exit 1
fi
echo "abi: the library differs from its baseline (abidiff exit $status)"
exit 1
