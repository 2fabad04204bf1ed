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
#include <errno.h>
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

# The same listener keeps a stream whose frame only failed its checksum, and
# one whose frame stalled longer than the reader waits: a raw client sends a
# bad frame and a good one in one write, then half a frame, waits, and sends
# its rest and a good frame.  Both good frames are answered.
cat >"$work/raw_client.c" <<'CLIENT'
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vek_base_standin.h>

static size_t frame(uint8_t *out, const char *text, int bad) {
    uint8_t *cursor = out;
    uint32_t len = (uint32_t)strlen(text);
    uint8_t sum = 0;
    put4bytes(&cursor, len);
    memcpy(cursor, text, len);
    for (uint32_t i = 0; i < len; ++i) sum = (uint8_t)(sum + cursor[i]);
    cursor[len] = (uint8_t)(bad ? sum : ~sum);
    return len + 5;
}

static int answer(int fd, const char *want) {
    char got[64] = {0};
    size_t need = strlen(want) + 5, have = 0;
    while (have < need) {
        ssize_t n = read(fd, got + have, need - have);
        if (n <= 0) return 0;
        have += (size_t)n;
    }
    return memcmp(got + 4, want, strlen(want)) == 0;
}

int main(int argc, char **argv) {
    if (argc < 2) return 1;
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/veks_client_listener_%s", argv[1]);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) return 2;
    uint8_t buf[256];
    size_t n = frame(buf, "checksum fails", 1);
    n += frame(buf + n, "after the bad one", 0);
    if (write(fd, buf, n) != (ssize_t)n || !answer(fd, "after the bad one")) return 3;
    n = frame(buf, "stalls for 150 ms", 0);
    if (write(fd, buf, 8) != 8) return 4;
    usleep(150000); /* longer than the reader waits */
    size_t m = frame(buf + n, "after the stall", 0);
    if (write(fd, buf + 8, n - 8 + m) != (ssize_t)(n - 8 + m) || !answer(fd, "after the stall")) return 5;
    printf("both answered\n");
    close(fd);
    return 0;
}
CLIENT
"$cc" "${flags[@]}" "$work/raw_client.c" "${libs[@]}" -o "$work/raw_client" || fail "the raw client does not build"
id2="man2$$"
"$work/vek_linux_common.7.0" "$id2" >"$work/listener2.log" 2>&1 &
pids+=($!)
listener_pid=$!
for _ in $(seq 100); do grep -q '^listening on ' "$work/listener2.log" && break; sleep 0.1; done
"$work/raw_client" "$id2" >"$work/raw.log" 2>&1 || { cat "$work/raw.log" "$work/listener2.log"; fail "the raw client failed: $?"; }
cat "$work/raw.log"
wait "$listener_pid" || { cat "$work/listener2.log"; fail "the second listener exited $?"; }
grep -q '^answered 2$' "$work/listener2.log" || { cat "$work/listener2.log"; fail "the listener dropped a sound stream"; }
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
echo "built $programs whole programs and the fragments; the listener answered 3 messages and kept a stream past a bad checksum and a stall; the daemon answered 3"
echo PASS
