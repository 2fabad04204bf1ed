#!/bin/sh
# The frame checksum must stay in vector lanes: a scalar byte loop is about
# ten times slower on a 1 MiB frame.  Disassembles the checksum function of
# the built library and looks for a vector byte add of the target.
#
# Usage: check_vector_code.sh OBJDUMP LIBRARY ARCH   (ARCH: x86_64 or aarch64)
set -u
objdump=$1
lib=$2
arch=$3
symbol=_ZN3vek5frame8checksumEPKhj

case "$arch" in
    x86_64 | amd64) pattern='[[:space:]]v?paddb[[:space:]]+%[xy]mm' ;;
    aarch64 | arm64) pattern='[[:space:]]add[[:space:]]+v[0-9]+\.16b' ;;
    *) echo "checksum code: no vector pattern for $arch"; exit 1 ;;
esac

# GNU objdump names one function with --disassemble=, llvm-objdump with
# --disassemble-symbols=.
code=$("$objdump" -d --no-show-raw-insn --disassemble="$symbol" "$lib" 2>/dev/null) ||
    code=$("$objdump" -d --no-show-raw-insn --disassemble-symbols="$symbol" "$lib") ||
    { echo "checksum code: $objdump failed on $lib"; exit 1; }
if ! printf '%s\n' "$code" | grep -q "<$symbol>:"; then
    echo "checksum code: no $symbol in $lib"
    exit 1
fi
adds=$(printf '%s\n' "$code" | grep -Ec "$pattern")
if [ "$adds" -eq 0 ]; then
    echo "checksum code: no vector byte add in $symbol for $arch"
    exit 1
fi
echo "checksum code: $adds vector byte adds in $symbol ($arch)"
