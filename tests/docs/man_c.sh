#!/usr/bin/env bash
# Builds the C of the section 3 and 7 pages against the built libraries:
# the EXAMPLES fragments of each page become the body of one function,
# compiled and linked with what they take as given (a channel, a descriptor,
# a kit, a connection) and with the page's file-scope blocks before it; a
# whole program on a page is built as it stands, and the listener of
# vek_linux_common(7) and the echo daemon of vek_peer(7) are run against
# `vek-ipc send`.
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
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vek_base_standin.h>
#include <vek_linux_common.h>
#include <vek_peer.h>

/* What the fragments take as given. */
ipc_ctx *channel;
int fd, listener;
vek_peer *kit;
vek_peer_conn_t conn;
void handle_message(const uint8_t *msg, int32_t len) { (void)msg; (void)len; }
PRELUDE
  for page in "$mandir"/*.3; do
    fn=$(basename "$page" .3)
    blocks=$(man_blocks "$page" examples)
    [ -n "$blocks" ] || continue
    man_blocks "$page" file-scope | grep -v '^#---$'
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

# The echo daemon of vek_peer(7) answers a real client and stops on SIGTERM,
# removing its socket file.
[ -x "$work/vek_peer.7.0" ] || fail "no echo daemon in vek_peer(7)"
kit_id="kit$$"
kit_path="/tmp/veks_client_listener_$kit_id"
"$work/vek_peer.7.0" "$kit_id" >"$work/daemon.log" 2>&1 &
pids+=($!)
daemon_pid=$!
for _ in $(seq 100); do grep -q '^listening on ' "$work/daemon.log" && break; sleep 0.1; done
grep -qx "listening on $kit_path" "$work/daemon.log" || { cat "$work/daemon.log"; fail "the daemon did not start"; }
"$tool" send 1 "hello, kit" --id "$kit_id" --count 3 --wait 5000 >"$work/send.log" 2>&1 ||
  { cat "$work/send.log" "$work/daemon.log"; fail "vek-ipc send to the daemon failed"; }
cat "$work/send.log"
grep -q '^3 sent, 3 answered' "$work/send.log" || fail "not every message was answered by the daemon"
grep -q 'answer of 10 bytes .*"hello, kit"' "$work/send.log" || fail "the daemon's answer is not the message"
kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
cat "$work/daemon.log"
[ "$status" -eq 0 ] || fail "the daemon exited $status after SIGTERM"
grep -qx 'answered 3' "$work/daemon.log" || fail "the daemon's count"
grep -Eqx 'connection [0-9]+ ended: (closed by peer|stopped)' "$work/daemon.log" ||
  fail "the daemon did not report the end of its connection"
[ ! -e "$kit_path" ] || fail "the daemon left its socket file"
echo "built $programs whole programs and the fragments; the listener and the daemon answered 3 messages each"
echo PASS
