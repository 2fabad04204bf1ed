#!/usr/bin/env bash
# Frames seen from outside: a live loopback capture decoded by tshark with
# the dissector, and vek-ipc tap between a client of the library and a
# listener, over UNIX-domain and TCP.
#   traffic.sh TOOL TRAFFIC DISSECTOR CASE
# TOOL is vek-ipc, TRAFFIC the test peer (vek_ipc_traffic); VEK_IPC_RUN may
# hold a command to run both under (an emulator); tshark and tcpdump run on
# the build machine.  Exit 0 pass, 1 fail, 77 skipped (with the reason).
set -u
tool=$1
traffic=$2
dissector=$3
check=$4
read -r -a runner <<< "${VEK_IPC_RUN:-}"

. "$(dirname "$0")/harness.sh"

# In CI a missing tool is a failure, never a skip.
need() {
  for t in "$@"; do
    command -v "$t" >/dev/null && continue
    [ "${CI:-}" = true ] && fail "$t is not installed (CI installs it: .ci/run)"
    skip "needs $t"
  done
}

# start LOG PROGRAM ARGS...: runs a target program in the background; its pid
# (the program's, or its emulator's) lands in $started.
start() {
  local log=$1
  shift
  (exec "${runner[@]}" "$@" >"$log" 2>"$log.err") &
  started=$!
  pids+=("$started")
}

# stop_tap PID LOG [SIGNAL]: SIGTERM (or SIGNAL); the tap must exit 0 with
# its summary line.
stop_tap() {
  local signal=${3:-TERM}
  kill -"$signal" "$1"
  wait "$1"
  local rc=$?
  cat "$2" "$2.err"
  [ "$rc" -eq 0 ] || fail "tap exited $rc after SIG$signal"
  grep -Eq '^stopped: [0-9]+ connections? ' "$2" || fail "no summary line from the tap"
}

# decode PCAP OUT [tshark options]: one line per frame,
#   "STREAM DIR L STATUS CHECKSUM HEX", DIR up (to the listener) or down.
decode() {
  local pcap=$1 out=$2
  shift 2
  tshark -r "$pcap" -X lua_script:"$dissector" "$@" -Y vekipc -T fields -E separator=/t \
    -E occurrence=a -E aggregator=, -e tcp.stream -e vekipc.direction -e vekipc.len \
    -e vekipc.checksum.status -e vekipc.checksum -e vekipc.payload >"$work/fields" 2>"$work/tshark.err"
  local rc=$?
  grep -v '^Running as user' "$work/tshark.err"
  [ "$rc" -eq 0 ] || fail "tshark exited $rc"
  ! grep -qi 'lua' "$work/tshark.err" || fail "the dissector did not load"
  # tshark shows an empty payload as <MISSING>.
  awk -F'\t' '{
    n = split($3, len, ","); split($2, dir, ","); split($4, st, ","); split($5, sum, ","); split($6, pl, ",")
    for (i = 1; i <= n; i++) {
      d = dir[i] == "to the listener" ? "up" : dir[i] == "from the listener" ? "down" : "unknown"
      p = pl[i] == "<MISSING>" ? "" : pl[i]
      print $1, d, len[i], st[i], sum[i], p
    }
  }' "$work/fields" >"$out"
}

# same_frames DECODED: every frame of each direction as sent, in order, all
# in one TCP stream.
same_frames() {
  local decoded=$1
  cut -d' ' -f1 "$decoded" | sort -u >"$work/streams"
  [ "$(cat "$work/streams")" = 0 ] || fail "frames in streams $(tr '\n' ' ' <"$work/streams"), wanted stream 0 only"
  for d in up down; do
    awk -v d="$d" '$1 == d { print $2, $3, $4, $5 }' "$work/frames.txt" >"$work/want.$d"
    awk -v d="$d" '$2 == d { print $3, $4, $5, $6 }' "$decoded" >"$work/got.$d"
    if ! cmp -s "$work/want.$d" "$work/got.$d"; then
      echo "sent ($d), L STATUS CHECKSUM and the payload's first 32 hex digits:"
      cut -c1-60 "$work/want.$d"
      echo "decoded ($d):"
      cut -c1-60 "$work/got.$d"
      fail "tshark's frames ($d) differ from those sent"
    fi
    echo "$d: $(wc -l <"$work/got.$d") frames decoded as sent: $(cut -d' ' -f1,2 "$work/got.$d" | tr ' \n' '/ ')"
  done
}

# same_bytes: each side received exactly what the other sent.
same_bytes() {
  cmp "$work/sent_up.bin" "$work/at_listener.bin" || fail "the listener did not receive what the client sent"
  cmp "$work/sent_down.bin" "$work/at_client.bin" || fail "the client did not receive what the listener sent"
  echo "bytes: $(wc -c <"$work/at_listener.bin") to the listener, $(wc -c <"$work/at_client.bin") to the client, all as sent"
}

# tap_lines LOG: the tap named every frame of each direction, in order, with
# its length, checksum state and refusal.
tap_lines() {
  local log=$1
  for d in up down; do
    awk -v d="$d" '$1 == d {
      refused = ($2 < 5 || $2 > 1049856 || $3 == 0) ? "refused" : "accepted"
      print $2, ($3 == 1 ? "good" : "BAD"), refused
    }' "$work/frames.txt" >"$work/want_lines.$d"
    local arrow='->'
    [ "$d" = down ] && arrow='<-'
    grep -E "^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} \[conn 1\] $arrow L=" "$log" |
      sed -E 's/^.* L=([0-9]+) checksum (good|BAD).*/\1 \2 &/' |
      awk '{ print $1, $2, (index($0, "[refused: ") > 0 ? "refused" : "accepted") }' >"$work/tap_lines.$d"
    cmp -s "$work/want_lines.$d" "$work/tap_lines.$d" ||
      { diff "$work/want_lines.$d" "$work/tap_lines.$d"; fail "the tap's lines ($d) do not name the frames sent"; }
  done
  # How payloads and refusals look, at --width 40.
  for want in \
    '-> L=5 checksum good "hello"' \
    '-> L=65536 checksum good hex 03 0a 11 18 1f 26 2d 34 3b 42 49 50 ... (+65524 bytes)' \
    '-> L=12 checksum BAD (0x3f, want 0x65) "bad checksum" [refused: bad checksum]' \
    '-> L=4 checksum good "four" [refused: length outside 5..1049856]' \
    '<- L=12 checksum good "second\tline\n"' \
    '<- L=16 checksum BAD (0x2d, want 0x77) "corrupted answer" [refused: bad checksum]' \
    '<- L=0 checksum good "" [refused: length outside 5..1049856]'; do
    grep -qF -- "[conn 1] $want" "$log" || fail "no tap line ending in: $want"
  done
  echo "tap: every frame named as sent"
}

case $check in
capture)
  # A live capture of the library's traffic with a listener on a port the
  # system picks; the capture filter keeps out everyone else's traffic.
  need tshark tcpdump
  if [ "$(id -u)" -ne 0 ]; then
    [ "${CI:-}" = true ] && fail "a loopback capture needs root"
    skip "a loopback capture needs root"
  fi
  "${runner[@]}" "$traffic" frames "$work" || fail "frames"
  start "$work/listen.log" "$traffic" listen --tcp --out "$work"
  listener=$started
  await_line "$work/listen.log" '^listening on port [0-9]+'
  port=$(sed -n 's/^listening on port //p' "$work/listen.log")
  tcpdump -i lo -U --immediate-mode -B 16384 -Z root -w "$work/live.pcap" "tcp port $port" 2>"$work/tcpdump.err" &
  tcpdump=$!
  pids+=("$tcpdump")
  await_line "$work/tcpdump.err" 'listening on lo'
  "${runner[@]}" "$traffic" client --tcp-port "$port" --out "$work" || fail "the client failed"
  wait "$listener" || { cat "$work/listen.log.err"; fail "the listener failed"; }
  # Until the last packets are written.
  size=-1
  for _ in $(seq 50); do
    now=$(stat -c %s "$work/live.pcap")
    [ "$now" = "$size" ] && break
    size=$now
    sleep 0.2
  done
  kill -INT "$tcpdump"
  wait "$tcpdump"
  cat "$work/tcpdump.err"
  grep -q '^0 packets dropped by kernel' "$work/tcpdump.err" || fail "tcpdump dropped packets"
  same_bytes
  # A live loopback capture of a busy channel holds partial retransmissions
  # and segments out of order; tshark reassembles across them only when told.
  decode "$work/live.pcap" "$work/decoded" -d "tcp.port==$port,vekipc" -o tcp.reassemble_out_of_order:TRUE
  same_frames "$work/decoded"
  ;;

tap-unix | tap-tcp)
  # The tap between the library's client and a listener: bytes through
  # unchanged both ways, a line per frame, and a capture tshark decodes as
  # it stands.
  need tshark
  "${runner[@]}" "$traffic" frames "$work" || fail "frames"
  id="tp$$"
  if [ "$check" = tap-unix ]; then
    real=/tmp/veks_client_listener_real$$
    start "$work/listen.log" "$traffic" listen --unix "$real" --out "$work"
    listener=$started
    await_line "$work/listen.log" '^listening on '
    start "$work/tap.log" "$tool" tap client --id "$id" --to-id "real$$" --pcap "$work/tap.pcap" --width 40
    tap=$started
    await_line "$work/tap.log" '^tapping the client family'
    path=/tmp/veks_client_listener_$id
    [ -S "$path" ] || fail "no socket at $path"
    "${runner[@]}" "$traffic" client --id "$id" --out "$work" || fail "the client failed"
  else
    start "$work/listen.log" "$traffic" listen --tcp --out "$work"
    listener=$started
    await_line "$work/listen.log" '^listening on port [0-9]+'
    port=$(sed -n 's/^listening on port //p' "$work/listen.log")
    start "$work/tap.log" "$tool" tap client --tcp --port 0 --to-port "$port" --pcap "$work/tap.pcap" --width 40
    tap=$started
    await_line "$work/tap.log" '^tapping the client family'
    tap_port=$(sed -n 's/^tapping .* on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/tap.log")
    [ -n "$tap_port" ] || fail "no port in the tap's first line"
    "${runner[@]}" "$traffic" client --tcp-port "$tap_port" --out "$work" || fail "the client failed"
  fi
  wait "$listener" || { cat "$work/listen.log.err"; fail "the listener failed"; }
  await_line "$work/tap.log" '\[conn 1\] closed: '
  if [ "$check" = tap-unix ]; then
    stop_tap "$tap" "$work/tap.log"
    [ ! -e "$path" ] || fail "$path is still there after SIGTERM"
  else
    stop_tap "$tap" "$work/tap.log" INT
  fi
  grep -Eq '^stopped: 1 connection \(0 rejected, 0 unreachable, 0 refused for the limits, 0 closed idle\), 16 frames \(5 refused\), 2369250 bytes relayed; capture .*: [0-9]+ packets$' \
    "$work/tap.log" || fail "the tap's summary"
  same_bytes
  tap_lines "$work/tap.log"
  decode "$work/tap.pcap" "$work/decoded"
  same_frames "$work/decoded"
  # The preferences: other ports only, and the other byte order.
  decode "$work/tap.pcap" "$work/elsewhere" -o vekipc.tcp_ports:7001
  [ ! -s "$work/elsewhere" ] || fail "frames decoded on a port the preference left out"
  decode "$work/tap.pcap" "$work/little" -o vekipc.byte_order:Little-endian
  # The first length fields, 00 00 00 05 and 00 00 00 0f, read the other way.
  firsts=$(awk '!seen[$2]++ { print $2, $3 }' "$work/little" | sort | tr '\n' ' ')
  [ "$firsts" = "down 251658240 up 83886080 " ] || fail "little-endian: first lengths read as $firsts"
  ;;

tap-unreachable)
  # No listener behind the tap: the client's connection is closed with one
  # line naming the endpoint, and the tap serves the next client once the
  # listener is there.
  id="tu$$"
  real="ru$$"
  start "$work/tap.log" "$tool" tap client --id "$id" --to-id "$real"
  tap=$started
  await_line "$work/tap.log" '^tapping the client family'
  "${runner[@]}" "$tool" send 1 "anyone there?" --id "$id" --wait 5000 >"$work/send.out" 2>&1 &&
    fail "a send through a tap without a listener succeeded"
  cat "$work/send.out"
  await_line "$work/tap.log.err" 'cannot reach'
  want="vek-ipc tap: [conn 1] cannot reach the listener at /tmp/veks_client_listener_$real: No such file or directory; closed the client's connection"
  [ "$(cat "$work/tap.log.err")" = "$want" ] || { cat "$work/tap.log.err"; fail "wanted exactly: $want"; }
  start "$work/listen.log" "$tool" listen client --id "$real" --echo
  listener=$started
  await_line "$work/listen.log" '^listening for '
  "${runner[@]}" "$tool" send 1 "now you are" --id "$id" --wait 10000 >"$work/send.out" 2>&1 ||
    { cat "$work/send.out"; fail "the send after the listener came failed"; }
  grep -q 'answer of 11 bytes' "$work/send.out" || fail "no answer through the tap"
  stop_tap "$tap" "$work/tap.log"
  kill -TERM "$listener"
  wait "$listener"
  grep -q '^[0-9:.]* \[conn 2\] <- L=11 checksum good "now you are"$' "$work/tap.log" || fail "the answer's line"
  grep -Eq '^stopped: 2 connections \(0 rejected, 1 unreachable, 0 refused for the limits, 0 closed idle\)' "$work/tap.log" || fail "the tap's summary"
  ;;

tap-cut-frame | tap-garbage)
  # A client that closes in the middle of a frame, and one that sends
  # garbage: reported once, and every byte still reaches the listener.
  need tshark
  id="tg$$"
  real=/tmp/veks_client_listener_rg$$
  start "$work/listen.log" "$traffic" listen --unix "$real" --out "$work" --silent
  listener=$started
  await_line "$work/listen.log" '^listening on '
  start "$work/tap.log" "$tool" tap client --id "$id" --to-id "rg$$" --pcap "$work/tap.pcap"
  tap=$started
  await_line "$work/tap.log" '^tapping the client family'
  hello=0000000568656c6c6feb  # "hello" framed
  if [ "$check" = tap-cut-frame ]; then
    pieces=("$hello" 00000064 "$(printf '%020x' 7)")  # L=100, then 10 of its bytes
  else
    # "GET / HTTP/1.0\r\n\r\n" in front of a frame, then more garbage.
    pieces=("$hello" 474554202f20485454502f312e300d0a0d0a "$hello" ffffffff00)
  fi
  "${runner[@]}" "$traffic" raw --unix "/tmp/veks_client_listener_$id" --out "$work/back.bin" "${pieces[@]}" ||
    fail "the raw client failed"
  wait "$listener" || { cat "$work/listen.log.err"; fail "the listener failed"; }
  await_line "$work/tap.log" '\[conn 1\] closed: '
  stop_tap "$tap" "$work/tap.log"
  printf '%b' "$(printf '%s' "${pieces[@]}" | sed 's/../\\x&/g')" >"$work/sent.bin"
  cmp "$work/sent.bin" "$work/at_listener.bin" || fail "the listener did not receive every byte as sent"
  grep -q '^[0-9:.]* \[conn 1\] -> L=5 checksum good "hello"$' "$work/tap.log" || fail "the first frame's line"
  if [ "$check" = tap-cut-frame ]; then
    grep -q '^[0-9:.]* \[conn 1\] -> the client closed in the middle of a frame: 14 of 105 bytes (L=100)$' \
      "$work/tap.log" || fail "the cut frame is not reported"
  else
    [ "$(grep -c 'framing lost' "$work/tap.log")" -eq 1 ] || fail "framing loss is not reported exactly once"
    grep -q '^[0-9:.]* \[conn 1\] -> framing lost at byte 10: length field 47 45 54 20 (1195725856) is beyond any frame; relaying the rest undecoded$' \
      "$work/tap.log" || fail "the framing loss line"
    [ "$(grep -c ' L=' "$work/tap.log")" -eq 1 ] || fail "frames decoded after framing was lost"
    grep -q ' -> 1 frame, 43 bytes, 33 of them undecoded; ' "$work/tap.log" || fail "the connection's totals"
  fi
  # The capture holds every byte too.
  tshark -r "$work/tap.pcap" -q -z follow,tcp,raw,0 2>/dev/null | sed -n '/^Node 1:/,/^====/p' |
    grep -E '^[0-9a-f]+$' | tr -d '\n' >"$work/followed"
  [ "$(cat "$work/followed")" = "$(printf '%s' "${pieces[@]}")" ] ||
    { cat "$work/followed"; fail "the capture does not hold the bytes sent"; }
  ;;

*)
  fail "unknown check $check"
  ;;
esac
echo PASS
