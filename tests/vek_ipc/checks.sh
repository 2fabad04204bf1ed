#!/usr/bin/env bash
# Checks of the vek-ipc tool that need a shell: exit codes and one-line
# errors, and listeners running in the background beside a sender.
#   checks.sh TOOL CASE [ARGS...]
# VEK_IPC_RUN may hold a command to run the tool under (an emulator).
# Exit 0 pass, 1 fail, 77 skipped (with the reason printed).
set -u
tool=$1
check=$2
shift 2
read -r -a runner <<< "${VEK_IPC_RUN:-}"
vek() { "${runner[@]}" "$tool" "$@"; }

. "$(dirname "$0")/harness.sh"
tree_library_only "$tool" "${runner[@]}"

# expect RC REGEX ARGS...: the exit code is RC; a failure explains itself in
# exactly one line on standard error matching REGEX; a success prints REGEX.
expect() {
  local want=$1 pattern=$2
  shift 2
  vek "$@" >"$work/out" 2>"$work/err"
  local rc=$?
  echo "vek-ipc $* -> exit $rc"
  sed 's/^/  stdout: /' "$work/out" | head -20
  sed 's/^/  stderr: /' "$work/err"
  [ "$rc" -eq "$want" ] || fail "exit code $rc, wanted $want"
  if [ "$want" -eq 0 ]; then
    grep -Eq -- "$pattern" "$work/out" || fail "stdout does not match: $pattern"
  else
    [ "$(wc -l <"$work/err")" -eq 1 ] || fail "wanted one line on stderr"
    grep -Eq -- "$pattern" "$work/err" || fail "stderr does not match: $pattern"
  fi
}

start_listener() {
  local log=$1
  shift
  # exec: the pid is the tool's (or its emulator's), which the signal is for.
  (exec "${runner[@]}" "$tool" listen "$@" >"$log" 2>&1) &
  pids+=($!)
  listener_pid=$!
  await_line "$log" '^listening for '
}

stop_listener() {
  kill -TERM "$listener_pid"
  wait "$listener_pid"
  local rc=$?
  [ "$rc" -eq 0 ] || { cat "$1"; fail "listener exited $rc after SIGTERM"; }
}

# reach_copy LIB...: a copy of the tool and its libraries in a folder that
# another uid can read (the build tree may lie inside a 0700 folder); sets
# reach and reach_runner, the emulator command with the copy's folder put in
# front of a library path it sets itself.
reach_copy() {
  reach=$(mktemp -d /tmp/vek-ipc-reach.XXXXXX)
  chmod 755 "$reach"
  trap 'cleanup; rm -rf "$reach"' EXIT
  cp "$tool" "$reach/vek-ipc" && cp -L "$@" "$reach/" || fail "cannot copy the tool and its libraries"
  chmod -R a+rX "$reach"
  reach_runner=("${runner[@]/#LD_LIBRARY_PATH=/LD_LIBRARY_PATH=$reach:}")
}

# need_squatter LIB...: the unprivileged account squatter (created as root
# by tests/support/squatter_user.sh), its uid in squat_uid, and a copy of
# the tool it can run.
need_squatter() {
  [ "$(id -u)" -eq 0 ] || skip "needs root to run a process as the account squatter"
  command -v setpriv >/dev/null || skip "needs setpriv (util-linux) to run a process as another user"
  sh "$(dirname "$0")/../support/squatter_user.sh" || fail "cannot make the account squatter"
  squat_uid=$(id -u squatter) || fail "no account squatter"
  reach_copy "$@"
}

# as_squatter COMMAND...: runs a command as the squatter.
as_squatter() {
  setpriv --reuid=squatter --regid=squatter --clear-groups "$@"
}

# squat_vek ARGS...: the tool, as the squatter.
squat_vek() {
  LD_LIBRARY_PATH=$reach as_squatter "${reach_runner[@]}" "$reach/vek-ipc" "$@"
}

case $check in
expect)
  expect "$@"
  ;;

version)
  # VERSION SOVERSION: the tool's version, and the library it was loaded with.
  expect 0 "^vek-ipc $1\$" --version
  grep -Eq "^library: libvek_linux_common\.so\.$2, SONAME version $2, loaded from /" "$work/out" ||
    fail "no library line naming SONAME version $2"
  ;;

payload-too-large)
  head -c 1049857 /dev/zero >"$work/big"
  expect 2 '^vek-ipc send: payload too large: 1049857 bytes \(a reader refuses more than 1049856\)' \
    send 1 "@$work/big" --id "big$$"
  # From standard input too, where the size is known only by reading on.
  head -c 2000000 /dev/zero | expect 2 'payload too large: 2000000 bytes' send 1 @- --id "big$$" || exit 1
  # The largest payload a reader takes is accepted (and then finds no peer).
  head -c 1049856 /dev/zero >"$work/max"
  expect 1 "VEK_STATUS_IPC_NO_PEER" send 1 "@$work/max" --id "max$$"
  ;;

unreachable-unix)
  id="none$$"
  expect 1 "^vek-ipc send: cannot open VEKC_TO_VEKS_SYNC to /tmp/veks_client_listener_$id: VEK_STATUS_IPC_NO_PEER \(No such file or directory\)\$" \
    send 1 "hello, nobody" --id "$id"
  # A stale socket file, nobody behind it: the system's own word for it.
  python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "/tmp/veks_client_listener_$id" ||
    fail "cannot leave a stale socket file"
  expect 1 "^vek-ipc send: cannot open VEKC_TO_VEKS_SYNC to /tmp/veks_client_listener_$id: VEK_STATUS_IPC_NO_PEER \(Connection refused\)\$" \
    send 1 "hello, nobody" --id "$id"
  rm -f "/tmp/veks_client_listener_$id"
  ;;

unreachable-tcp)
  # Port 1 on the loopback address: nothing listens there on a build machine.
  if (exec 3<>/dev/tcp/127.0.0.1/1) 2>/dev/null; then skip "something listens on 127.0.0.1:1"; fi
  expect 1 '^vek-ipc send: cannot open VEKM_TO_VEKS_SYNC to 127\.0\.0\.1:1: VEK_STATUS_FAILURE \(Connection refused\)$' \
    send management "hello, nobody" --tcp --port 1
  ;;

listen-unix)
  # A listener at the client family's path with its own socket id: echoes,
  # counts, and removes its socket file when SIGTERM stops it.
  id="ck$$"
  path=/tmp/veks_client_listener_$id
  start_listener "$work/listen.log" client --id "$id" --echo
  [ -S "$path" ] || fail "no socket at $path"
  expect 0 '^#1: sent 17 bytes, answer of 17 bytes in [0-9.]+ ms: "hello from checks"$' \
    send 1 "hello from checks" --id "$id" --wait 10000
  expect 0 '^3 sent, 3 answered; round trip min .* ms, read wait ticks$' send VEKC_TO_VEKS_SYNC_2 \
    --hex "00ff00ff01" --id "$id" --wait 10000 --count 3
  grep -q '^listening for .*(read wait here: ticks)$' "$work/listen.log" || fail "the listener's mode"
  # A second listener must not take over a live one's path, and names it.
  expect 1 "^vek-ipc listen: another listener is active at $path \\(pid $listener_pid uid $(id -u)\\)\$" \
    listen client --id "$id"
  await_line "$work/listen.log" 'message 3: 5 bytes: hex 00 ff 00 ff 01'
  stop_listener "$work/listen.log"
  cat "$work/listen.log"
  [ ! -e "$path" ] || fail "$path is still there after SIGTERM"
  grep -q 'message 1: 17 bytes: "hello from checks"' "$work/listen.log" || fail "listener did not print the text"
  # Two senders, and the second listener's probe: a socket file is renamed
  # onto its path, so only a connection finds the live listener there.  One
  # probe, which carries nothing.
  grep -Eq '^stopped: 4 messages on 3 connections \(0 rejected, 4 echoed\)' "$work/listen.log" ||
    fail "listener summary"
  grep -q '^\[conn 3\] closed by the peer after 0 messages$' "$work/listen.log" || fail "the probe's connection"
  ! grep -q '\[conn 4\]' "$work/listen.log" || fail "the duplicate listener probed more than once"
  ;;

listen-poll)
  # Both ends in the poll mode, as each says: the messages still come back
  # whole.
  id="ckp$$"
  start_listener "$work/listen.log" client --id "$id" --echo --read-wait poll
  grep -q '^listening for .*(read wait here: poll)$' "$work/listen.log" || fail "the listener's mode"
  expect 0 '^3 sent, 3 answered; round trip min .* ms, read wait poll$' send 1 "polled, three times" \
    --id "$id" --wait 10000 --count 3 --read-wait poll
  await_line "$work/listen.log" 'message 3: 19 bytes: "polled, three times"'
  stop_listener "$work/listen.log"
  cat "$work/listen.log"
  ;;

listen-tcp)
  # Port 0: the system picks one, and the listener says which.
  start_listener "$work/listen.log" management --tcp --port 0 --echo --count 2
  port=$(sed -n 's/^listening for .* on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/listen.log")
  [ -n "$port" ] || { cat "$work/listen.log"; fail "no port in the listener's first line"; }
  expect 0 '^2 sent, 2 answered' send 3 "over tcp, twice" --tcp --port "$port" --wait 10000 --count 2
  # --count 2: the listener stops by itself.
  wait "$listener_pid" || fail "listener exited $?"
  cat "$work/listen.log"
  grep -q 'TCP: no peer credentials to check' "$work/listen.log" || fail "TCP accept line"
  ;;

listen-stats)
  # The kit's counters, on SIGUSR1 while it runs and with --stats at the end:
  # a dropped frame whose stream goes on, a refused length, and a connection
  # the stop ends.
  id="cs$$"
  path=/tmp/veks_client_listener_$id
  start_listener "$work/listen.log" client --id "$id" --echo --stats
  expect 0 '^2 sent, 2 answered' send 1 "stats, twice" --id "$id" --count 2 --wait 10000
  raw() {
    python3 - "$path" "$1" <<'PY' || fail "the raw peer ($1) failed"
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
def frame(p, fix=0):
    return len(p).to_bytes(4, "big") + p + bytes([(~sum(p) + fix) & 255])
if sys.argv[2] == "bad-then-good":
    s.sendall(frame(b"hello", 1) + frame(b"world"))
    want = frame(b"world")
    got = b""
    while len(got) < len(want):
        got += s.recv(100)
    sys.exit(0 if got == want else 1)
if sys.argv[2] == "zero-length":
    s.sendall(bytes(4))
    sys.exit(0 if s.recv(100) == b"" else 1)
sys.exit(0 if s.recv(100) == b"" else 1)  # held open until the listener's stop ends it
PY
  }
  raw bad-then-good
  raw zero-length
  raw hold &
  pids+=($!)
  await_line "$work/listen.log" '^\[conn 4\] accepted '
  kill -USR1 "$listener_pid"
  await_line "$work/listen.log" '^stats: all listeners: accepted 4, refused 0, open 1; '
  stop_listener "$work/listen.log"
  cat "$work/listen.log"
  grep -qx '\[conn 2\] dropped a frame of 5 bytes: checksum 0xec, computed 0xeb; the stream goes on' \
    "$work/listen.log" || fail "the dropped frame's line"
  grep -q '^\[conn 3\] closed: a length field outside 5 to 1049856, after 0 messages$' "$work/listen.log" ||
    fail "the refused length's line"
  counters='accepted 4, refused 0, open 0; in 3 frames, 58 bytes; out 3 frames, 44 bytes; dropped 1 for a bad checksum, 0 answers unsent; ended: closed by peer 2, refused length 1, idle 0, over the limit 0, output queue overflow 0, stopped 1, error 0, denied 0'
  [ "$(sed -n '/^stopped: /,$p' "$work/listen.log" | grep '^stats: ')" = "stats: listener 1 on $path: $counters
stats: all listeners: $counters" ] || fail "the counters at the end"
  ;;

listen-rejects)
  # A peer whose user id resolves to no user is refused by
  # vek_platform_authorize_connection; the listener drops it unanswered.
  uid=54321
  [ "$(id -u)" -eq 0 ] || skip "needs root to run a peer as an unknown user"
  command -v setpriv >/dev/null || skip "needs setpriv (util-linux) to run a peer as an unknown user"
  ! getent passwd "$uid" >/dev/null || skip "uid $uid exists on this machine"
  reach_copy "$@"
  id="rj$$"
  (exec "${runner[@]}" "$tool" listen device --name gate --id "$id" --echo --mode 0666 >"$work/listen.log" 2>&1) &
  pids+=($!)
  listener_pid=$!
  await_line "$work/listen.log" '^listening for '
  LD_LIBRARY_PATH=$reach setpriv --reuid="$uid" --regid="$uid" --clear-groups "${reach_runner[@]}" "$reach/vek-ipc" \
    send device "let me in" --name gate --id "$id" --wait 5000 >"$work/out" 2>"$work/err"
  rc=$?
  cat "$work/out" "$work/err"
  [ "$rc" -eq 1 ] || fail "the refused sender exited $rc"
  # The listener closes a refused connection at once: the sender finds it
  # closed while it waits for the answer, or already when it writes.
  grep -Eq "(closed the channel without answering: VEK_STATUS_IPC_NO_PEER|sending message 1 to .* failed: VEK_STATUS_IPC_IO_ERROR); a listener that refuses a peer's uid or gid closes the channel so, and this peer runs as uid $uid gid $uid\$" \
    "$work/err" || fail "sender's error does not point at its uid"
  # The listener goes on serving peers it accepts.
  expect 0 'answer of 9 bytes' send device "it's me!!" --name gate --id "$id" --wait 10000
  stop_listener "$work/listen.log"
  cat "$work/listen.log"
  # The kit refuses the peer before it is a connection, says so itself, and
  # tells the tool, which names the peer.
  grep -Eq "VEKD: \[WARN\] peer conn [0-9]+ pid [0-9]+ uid $uid: refused gid $uid \(denied\)$" \
    "$work/listen.log" || fail "no rejection line from the kit"
  grep -Eq "^\[conn [0-9]+\] rejected pid [0-9]+ uid $uid gid $uid on .*VEK_STATUS_ACCESS_DENIED" \
    "$work/listen.log" || fail "no rejection line from the tool"
  grep -Eq '^stopped: 1 message on 2 connections \(1 rejected, 1 echoed\)' "$work/listen.log" ||
    fail "listener summary"
  grep -q 'UID Connection Rejected' "$work/listen.log" || fail "the library's warning is not shown"
  ! grep -q '"let me in"' "$work/listen.log" || fail "a refused peer's message was read"
  ;;

trust-listener)
  # A squatter's listener on the client family's path: a second listener is
  # told who holds the path; a sender that trusts only root refuses it before
  # a byte is sent; one that trusts the squatter's uid, or nobody in
  # particular (the library's default), talks to it.
  need_squatter "$@"
  id="sq$$"
  path=/tmp/veks_client_listener_$id
  (exec env LD_LIBRARY_PATH="$reach" setpriv --reuid=squatter --regid=squatter --clear-groups \
    "${reach_runner[@]}" "$reach/vek-ipc" listen client --id "$id" --echo >"$work/squat.log" 2>&1) &
  pids+=($!)
  listener_pid=$!
  await_line "$work/squat.log" '^listening for '
  owner="uid $squat_uid \\(squatter\\)"
  expect 1 "^vek-ipc listen: another listener is active at $path \\(pid $listener_pid uid $squat_uid\\)\$" listen client --id "$id"
  expect 1 "^vek-ipc send: cannot open VEKC_TO_VEKS_SYNC to $path: VEK_STATUS_ACCESS_DENIED \\(listener pid $listener_pid $owner, not among the trusted uids 0\\)\$" \
    send 1 "the secret" --id "$id" --trust-uid 0
  expect 1 "VEK_STATUS_ACCESS_DENIED \\(listener pid $listener_pid $owner, not among the trusted uids 0, 4242\\)\$" \
    send 1 "the secret" --id "$id" --trust-uid 0 --trust-uid=4242
  expect 0 "^opened VEKC_TO_VEKS_SYNC to $path: listener pid $listener_pid $owner, trusted \\($squat_uid\\)\$" \
    send 1 "trusted squatter" --id "$id" --trust-uid "$squat_uid" --wait 10000
  grep -q 'answer of 16 bytes' "$work/out" || fail "no answer from the trusted listener"
  # Unset: the open connects to whoever listens at the path, as it always has.
  expect 0 "^opened VEKC_TO_VEKS_SYNC to $path: listener pid $listener_pid $owner\$" \
    send 1 "unchecked" --id "$id" --wait 10000
  await_line "$work/squat.log" 'message 1: 9 bytes: "unchecked"'
  stop_listener "$work/squat.log"
  cat "$work/squat.log"
  ! grep -q 'the secret' "$work/squat.log" || fail "a refused open's message reached the squatter"
  grep -Eq '^stopped: 2 messages on' "$work/squat.log" || fail "the squatter's listener counted other messages"
  expect 2 "--trust-uid wants a uid from 0 to 4294967294, not 'root'" send 1 "hello there" --trust-uid root
  ;;

trust-path)
  # Something else than a listener at the path: a listener names the file
  # and its owner; a trusting sender refuses a symbolic link without
  # following it, even to a trusted listener.
  need_squatter "$@"
  id="sp$$"
  path=/tmp/veks_client_listener_$id
  owner="uid $squat_uid \\(squatter\\)"
  as_squatter touch "$path" || fail "the squatter cannot make a file"
  expect 1 "^vek-ipc listen: $path exists and is not a socket \\(owned by uid $squat_uid\\); not replacing it\$" \
    listen client --id "$id"
  rm -f "$path"
  start_listener "$work/real.log" client --id "real$$" --echo
  as_squatter ln -s "/tmp/veks_client_listener_real$$" "$path" || fail "the squatter cannot plant a link"
  expect 1 "^vek-ipc send: cannot open VEKC_TO_VEKS_SYNC to $path: VEK_STATUS_ACCESS_DENIED \\(a symbolic link of $owner stands at the path\\)\$" \
    send 1 "the secret" --id "$id" --trust-uid 0
  expect 1 "^vek-ipc listen: $path is a symbolic link \\(owned by uid $squat_uid\\); not following it\$" \
    listen client --id "$id"
  rm -f "$path"
  stop_listener "$work/real.log"
  ! grep -q '\[conn' "$work/real.log" || fail "the link was followed to the real listener"
  rm -f "/tmp/veks_client_listener_real$$"
  ;;

tap-force)
  # --force replaces a capture file of the tap's own user by a new one, which
  # a reader holding the old one open never sees; a file or FIFO of another
  # user is refused with or without it, and keeps its bytes.
  need_squatter "$@"
  dir=$(mktemp -d /tmp/vek-ipc-cap.XXXXXX)
  chmod 1777 "$dir"
  trap 'cleanup; rm -rf "$reach" "$dir"' EXIT
  owner="uid $squat_uid \\(squatter\\), not to the tap's uid 0 \\(root\\): the tap never writes into another user's file"
  as_squatter sh -c "echo squatter > '$dir/their.pcap' && mkfifo -m 666 '$dir/their.fifo'" ||
    fail "the squatter cannot make its files"
  for target in their.pcap their.fifo; do
    for force in "" --force; do
      expect 1 "^vek-ipc tap: cannot write the capture $dir/$target: it belongs to $owner\$" \
        tap client --id "tf$$" --to-id "tr$$" --pcap "$dir/$target" $force
    done
  done
  [ "$(cat "$dir/their.pcap")" = squatter ] || fail "the squatter's file changed"
  echo "old capture" >"$dir/own.pcap"
  exec 3<"$dir/own.pcap"
  before=$(stat -c %i "$dir/own.pcap")
  ("${runner[@]}" "$tool" tap client --id "tf$$" --to-id "tr$$" --pcap "$dir/own.pcap" --force \
    >"$work/tap.log" 2>&1) &
  pids+=($!)
  tap_pid=$!
  await_line "$work/tap.log" '^tapping the '
  kill -TERM "$tap_pid"
  wait "$tap_pid" || { cat "$work/tap.log"; fail "the tap exited $? after SIGTERM"; }
  [ "$(stat -c %i "$dir/own.pcap")" != "$before" ] || fail "the file was written in place, not replaced"
  [ "$(stat -c %a "$dir/own.pcap")" = 600 ] || fail "the new capture is not mode 0600"
  [ "$(head -c 4 "$dir/own.pcap" | od -An -tx1 | tr -d ' ')" = 0a0d0d0a ] || fail "the new file is no capture"
  [ "$(cat <&3)" = "old capture" ] || fail "the old file's reader saw the capture"
  exec 3<&-
  ;;

*)
  fail "unknown check $check"
  ;;
esac
echo PASS
