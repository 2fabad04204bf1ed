#!/bin/sh
# Compares the built library with the ABI description checked in for its
# architecture (abi/).  Any change fails, additions too: the interface is
# fixed, and hosts built against one build of libvek_linux_common.so.11 must
# run with every later one.  Source locations are not compared, so moving
# lines of the header does not count as a change.
#
# A gate that has gone blind must fail by itself, not pass:
#   - the library's symbol versions (the named nodes of its version script)
#     must be the baseline's: abidiff does not compare them, and a library
#     whose exports all moved to a version node still reads "no change";
#   - each --sees EXPECTED BROKEN pair is a build of the library with one
#     deliberate break, which this same comparison must report with every
#     line of EXPECTED, before the library itself is judged.
#
# Usage: check_abi.sh ABIDIFF BASELINE LIBRARY [--sees EXPECTED BROKEN]...
#   READELF  the readelf to read symbol versions with (default: readelf)
set -u
abidiff=$1
baseline=$2
lib=$3
shift 3
readelf=${READELF:-readelf}

# compare LIBRARY: abidiff's report; 0 no change, 1 a change, 2 no compare.
compare() {
    if [ ! -f "$1" ]; then
        echo "abi: no library at $1"
        return 2
    fi
    # Without debug information abidiff would see symbols but no types.  The
    # report leaves out source locations, which say nothing about the ABI.
    report=$("$abidiff" --fail-no-debug-info --no-show-locs "$baseline" "$1" 2>&1)
    status=$?
    [ -z "$report" ] || printf '%s\n' "$report"
    [ "$status" -ne 0 ] || return 0
    # Bits 0 and 1 of the exit status: abidiff itself failed or was misused.
    if [ $((status & 3)) -ne 0 ]; then
        echo "abi: abidiff could not compare (exit $status); is the library built with debug information (-g)?"
        return 2
    fi
    echo "abi: the library differs from its baseline (abidiff exit $status)"
    return 1
}

# The names of the version nodes LIBRARY defines (its own base name aside).
library_versions() {
    "$readelf" --version-info --wide "$1" | awk '
        /^Version definition section/ { indef = 1; next }
        /^Version (needs|symbols) section/ { indef = 0 }
        indef && /Flags:/ && !/Flags: BASE/ { sub(/.*Name: /, ""); print }
    ' | sort -u
}

baseline_versions() {
    sed -n "s/.*<elf-symbol [^>]* version='\([^']*\)'.*/\1/p" "$baseline" | sort -u
}

if [ ! -f "$baseline" ]; then
    echo "abi: no baseline at $baseline (scripts/abi-baseline.sh writes it)"
    exit 1
fi
if [ ! -f "$lib" ]; then
    echo "abi: no library at $lib"
    exit 1
fi
if ! "$readelf" --version-info "$lib" >/dev/null 2>&1; then
    echo "abi: $readelf cannot read the symbol versions of $lib"
    exit 1
fi
versions=$(library_versions "$lib")
expected_versions=$(baseline_versions)
if [ "$versions" != "$expected_versions" ]; then
    echo "abi: $(basename "$lib") defines the symbol versions [$(echo $versions)], its baseline [$(echo $expected_versions)]:"
    echo "abi: a named node in the version script (src/exports.map) changes every export's version, which abidiff does not see"
    exit 1
fi

# The gate must still see each deliberate break.
blind=0
while [ $# -gt 0 ]; do
    if [ "$1" != --sees ] || [ $# -lt 3 ]; then
        echo "usage: check_abi.sh ABIDIFF BASELINE LIBRARY [--sees EXPECTED BROKEN]..."
        exit 2
    fi
    expected=$2
    broken=$3
    shift 3
    name=$(basename "$expected" .expected)
    output=$(compare "$broken")
    status=$?
    missing=""
    if [ "$status" -eq 1 ]; then
        while IFS= read -r line; do
            [ -n "$line" ] || continue
            printf '%s\n' "$output" | grep -Fxq -- "$line" || missing="$line"
        done <"$expected"
    fi
    if [ "$status" -ne 1 ] || [ -n "$missing" ]; then
        printf '%s\n' "$output"
        echo "abi: the gate is blind: it does not report the deliberate break $name${missing:+ (no line: $missing)}"
        blind=1
    else
        echo "abi: sees the deliberate break $name"
    fi
done
[ "$blind" -eq 0 ] || exit 1

echo "abi: $(basename "$lib") against $(basename "$baseline")"
compare "$lib"
status=$?
[ "$status" -ne 0 ] || echo "abi: no change"
[ "$status" -eq 0 ]
