#!/usr/bin/env bash
# Builds the C of the section 3 and 7 pages against the built library: the
# EXAMPLES fragments of each page become the body of one function, compiled
# and linked with what they take as given (a channel, a descriptor); a whole
# program on a page is built as it stands, and the listener of
# vek_linux_common(7) is run against `vek-ipc send`.
#   man_c.sh MAN_DIR TOOL CC CFLAG... -- LIBRARY...
# (CFLAGs: the include folders, and the sanitizer the library was built with.)
set -u
mandir=$1
tool=$2
cc=$3
shift 3
cflags=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do cflags+=("$1"); shift; done
shift
libs=()
for lib in "$@"; do libs+=("$lib" "-Wl,-rpath,$(dirname "$lib")"); done
here=$(cd "$(dirname "$0")" && pwd)
. "$here/extract.sh"

work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
flags=(-std=c11 -D_DEFAULT_SOURCE -Wall -Wextra -Werror "${cflags[@]}")

# The fragments, one function per page.
{
  cat <<'PRELUDE'
#include <malloc.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vek_base_standin.h>
#include <vek_linux_common.h>

/* What the fragments take as given. */
ipc_ctx *channel;
int fd, listener;
void handle_message(const uint8_t *msg, int32_t len) { (void)msg; (void)len; }
PRELUDE
  for page in "$mandir"/*.3; do
    fn=$(basename "$page" .3)
    blocks=$(man_blocks "$page" examples)
    [ -n "$blocks" ] || continue
    echo "void example_$fn(void);"
    echo "void example_$fn(void) {"
    echo "$blocks" | grep -v '^#---$'
    echo "}"
  done
  echo "int main(void) { return 0; }"
} >"$work/fragments.c"
count=$(grep -c '^void example_.*{$' "$work/fragments.c")
[ "$count" -gt 0 ] || fail "no EXAMPLES fragment in $mandir"
echo "compiling the EXAMPLES of $count pages"
# A fragment may set a value it then leaves to the reader's imagination.
"$cc" "${flags[@]}" -Wno-unused-variable -Wno-unused-but-set-variable "$work/fragments.c" "${libs[@]}" \
  -o "$work/fragments" || { cat -n "$work/fragments.c"; fail "the fragments do not build"; }

# Whole programs.
programs=0
for page in "$mandir"/*.[37]; do
  name=$(basename "$page")
  man_blocks "$page" programs | awk -v dir="$work" -v base="$name" 'BEGIN { n = 0 }
    /^#---$/ { n++; next } { print > (dir "/" base "." n ".c") }'
  for source in "$work/$name".*.c; do
    [ -e "$source" ] || continue
    programs=$((programs + 1))
    "$cc" "${flags[@]}" "$source" "${libs[@]}" -o "${source%.c}" ||
      { cat -n "$source"; fail "the program of $name does not build"; }
  done
done
[ -x "$work/vek_linux_common.7.0" ] || fail "no listener program in vek_linux_common(7)"

# The listener of vek_linux_common(7) answers a real client.
id="man$$"
"$work/vek_linux_common.7.0" "$id" >"$work/listener.log" 2>&1 &
pids+=($!)
listener_pid=$!
for _ in $(seq 100); do grep -q '^listening on ' "$work/listener.log" && break; sleep 0.1; done
grep -q "^listening on /tmp/veks_client_listener_$id\$" "$work/listener.log" || { cat "$work/listener.log"; fail "the listener did not start"; }
"$tool" send 1 "hello, listener" --id "$id" --count 3 --wait 5000 >"$work/send.log" 2>&1 ||
  { cat "$work/send.log" "$work/listener.log"; fail "vek-ipc send to the listener failed"; }
cat "$work/send.log"
grep -q '^3 sent, 3 answered' "$work/send.log" || fail "not every message was answered"
grep -q 'answer of 15 bytes .*"hello, listener"' "$work/send.log" || fail "the answer is not the message"
wait "$listener_pid" || { cat "$work/listener.log"; fail "the listener exited $?"; }
grep -q '^answered 3$' "$work/listener.log" || { cat "$work/listener.log"; fail "the listener's count"; }
[ ! -e "/tmp/veks_client_listener_$id" ] || fail "the listener left its socket file"
echo "built $programs whole programs and the fragments; the listener answered 3 messages"
echo PASS
