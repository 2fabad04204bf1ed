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
tree_library_only "$tool" "${runner[@]}"

# In CI a missing tool is a failure, never a skip.
need() {
  for t in "$@"; do
    command -v "$t" >/dev/null && continue
    [ "${CI:-}" = true ] && fail "$t is not installed (CI installs it: .ci/run)"
    skip "needs $t"
  done
}

# tshark with none of Wireshark's plugin folders but a private, empty one:
# the tree's dissector is loaded with -X lua_script, and a copy installed in
# the global or the personal plugin folder would register the protocol a
# second time ("there cannot be two protocols with the same description").
# Wireshark ignores WIRESHARK_PLUGIN_DIR for root, so root runs it in a
# mount namespace of its own with an empty folder over the global one.
tshark() {
  local private=$work/tshark-home global
  mkdir -p "$private/plugins"
  if [ "$(id -u)" -ne 0 ]; then
    HOME=$private XDG_CONFIG_HOME=$private WIRESHARK_PLUGIN_DIR=$private/plugins command tshark "$@"
    return
  fi
  global=$(HOME=$private command tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')
  [ -n "$global" ] || fail "tshark -G folders names no global Lua plugin folder"
  if [ ! -d "$global" ]; then
    HOME=$private XDG_CONFIG_HOME=$private command tshark "$@"
    return
  fi
  HOME=$private XDG_CONFIG_HOME=$private unshare -m --propagation private \
    sh -c 'mount --bind "$1" "$2" || exit 125; shift 2; exec tshark "$@"' sh "$private/plugins" "$global" "$@"
  local rc=$?
  [ "$rc" -ne 125 ] || fail "cannot hide the installed plugin folder $global from tshark"
  return "$rc"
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

# whole_capture PCAP: the file is pcapng made of whole blocks, and tshark
# reads it to its end without a complaint; prints "PACKETS DROPPED", the
# dropped count from its statistics block (- when it has none).
whole_capture() {
  python3 - "$1" <<'PY' || fail "$1 is not a capture of whole blocks"
import struct, sys
data = open(sys.argv[1], 'rb').read()
off, packets, dropped = 0, 0, '-'
if data[:4] != b'\x0a\x0d\x0d\x0a':
    sys.exit('no section header at the start')
while off < len(data):
    if len(data) - off < 12:
        sys.exit('a cut block at byte %d' % off)
    kind, total = struct.unpack_from('=II', data, off)
    if total < 12 or off + total > len(data):
        sys.exit('a cut block at byte %d' % off)
    if struct.unpack_from('=I', data, off + total - 4)[0] != total:
        sys.exit('a block whose two lengths differ at byte %d' % off)
    if kind == 6:
        packets += 1
    if kind == 5:
        o = off + 20
        while o < off + total - 4:
            code, length = struct.unpack_from('=HH', data, o)
            if code == 0:
                break
            if code == 5:
                dropped = struct.unpack_from('=Q', data, o + 4)[0]
            o += 4 + (length + 3) // 4 * 4
    off += total
print(packets, dropped)
PY
  tshark -r "$1" >/dev/null 2>"$work/tshark.err" || { cat "$work/tshark.err"; fail "tshark cannot read $1"; }
  ! grep -q 'cut short' "$work/tshark.err" || fail "tshark finds $1 cut short"
}

# rss_kb PID and fds PID: the process's resident memory and open descriptors.
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l; }

# round_trip_ms LOG: the mean round trip of a send --count run.
round_trip_ms() { sed -n 's/.* avg \([0-9.]*\) .*/\1/p' "$1"; }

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

tap-slow-capture)
  # A capture read slowly (16 KiB every 0.5 s, through a FIFO) holds up no
  # traffic: the relay drops capture packets instead, counts them, and the
  # capture stays whole.
  need tshark
  id="ts$$"
  real="rs$$"
  start "$work/listen.log" "$tool" listen client --id "$real" --echo
  await_line "$work/listen.log" '^listening for '
  vek() { "${runner[@]}" "$tool" "$@"; }
  vek send 1 "hello there" --id "$real" --count 20 --wait 1000 >"$work/direct.out" 2>&1 ||
    { cat "$work/direct.out"; fail "the direct round trips failed"; }
  mkfifo "$work/capture.fifo"
  start "$work/drain.log" "$traffic" drain "$work/capture.fifo" "$work/drained.pcap" 16384 500
  drain=$started
  await_line "$work/drain.log" '^draining '
  start "$work/tap.log" "$tool" tap client --id "$id" --to-id "$real" --pcap "$work/capture.fifo" --force
  tap=$started
  await_line "$work/tap.log" '^tapping the client family'
  head -c 1048576 /dev/urandom >"$work/mib"
  vek send 1 "@$work/mib" --id "$id" --wait 5000 >"$work/big.out" 2>&1 ||
    { cat "$work/big.out" "$work/tap.log.err"; fail "a 1 MiB round trip through the tap failed"; }
  grep -q 'answer of 1048576 bytes' "$work/big.out" || fail "no whole answer to the 1 MiB message"
  # The capture's reader has taken a few KiB of those 2 MiB by now.
  vek send 1 "hello there" --id "$id" --count 20 --wait 1000 >"$work/tapped.out" 2>&1 ||
    { cat "$work/tapped.out"; fail "small round trips through the tap behind a slow capture failed"; }
  vek send 1 "@$work/mib" --id "$id" --count 4 --wait 5000 >"$work/more.out" 2>&1 ||
    { cat "$work/more.out"; fail "four more 1 MiB round trips failed"; }
  await_line "$work/tap.log.err" "^vek-ipc tap: the capture $work/capture.fifo falls behind the traffic: its packets are dropped"
  echo "round trip of 11 bytes: $(round_trip_ms "$work/direct.out") ms direct, $(round_trip_ms "$work/tapped.out") ms through the tap behind the slow capture"
  kill -USR1 "$drain"
  stop_tap "$tap" "$work/tap.log"
  wait "$drain" || fail "the capture's reader failed"
  dropped=$(sed -n 's/.* and \([0-9]*\) capture packets\? ([0-9]* bytes) dropped: the output fell behind$/\1/p' "$work/tap.log")
  [ -n "$dropped" ] && [ "$dropped" -gt 0 ] || fail "the summary counts no dropped capture packets"
  read -r packets in_file <<<"$(whole_capture "$work/drained.pcap")"
  echo "capture: $packets packets written, $dropped dropped (the capture's statistics: $in_file)"
  [ "$in_file" = "$dropped" ] || fail "the capture counts $in_file dropped packets, the summary $dropped"
  # What did reach the capture decodes; the gaps are the dropped packets.
  tshark -r "$work/drained.pcap" -X lua_script:"$dissector" -Y 'vekipc.len == 11' -T fields -e vekipc.payload \
    2>/dev/null | grep -q '^68656c6c6f207468657265$' || fail "no small frame decoded from the capture"
  kill -TERM "$started" 2>/dev/null
  ;;

tap-capture-safety)
  # --pcap never writes through a symbolic link, replaces a file only when
  # told, makes captures private, and writes to standard output for "-".
  need tshark
  echo "precious" >"$work/target"
  ln -s "$work/target" "$work/link.pcap"
  for force in "" --force; do
    "${runner[@]}" "$tool" tap client --id "cs$$" --to-id "rc$$" --pcap "$work/link.pcap" $force \
      >"$work/out" 2>"$work/err" && fail "a capture through a symbolic link was accepted ($force)"
    cat "$work/err"
    grep -qx "vek-ipc tap: cannot write the capture $work/link.pcap: it is a symbolic link, which the tap never follows" \
      "$work/err" || fail "the refusal of the link does not say why ($force)"
    [ "$(cat "$work/target")" = precious ] || fail "the link's target was written to"
  done
  [ ! -e "/tmp/veks_client_listener_cs$$" ] || fail "a refused tap left its socket file"
  echo "old capture" >"$work/old.pcap"
  chmod 644 "$work/old.pcap"
  "${runner[@]}" "$tool" tap client --id "cs$$" --to-id "rc$$" --pcap "$work/old.pcap" >"$work/out" 2>"$work/err" &&
    fail "an existing capture was replaced without --force"
  grep -qx "vek-ipc tap: cannot write the capture $work/old.pcap: it exists already (--force replaces it)" \
    "$work/err" || { cat "$work/err"; fail "the refusal of an existing file does not say why"; }
  [ "$(cat "$work/old.pcap")" = "old capture" ] || fail "the existing file was changed"
  start "$work/listen.log" "$tool" listen client --id "rc$$" --echo
  listener=$started
  await_line "$work/listen.log" '^listening for '
  # A new capture is 0600 whatever the umask lets through; a replaced one too.
  for capture in new old; do
    (umask 000 && exec "${runner[@]}" "$tool" tap client --id "cs$$" --to-id "rc$$" --pcap "$work/$capture.pcap" \
      --force >"$work/tap.log" 2>"$work/tap.log.err") &
    tap=$!
    pids+=("$tap")
    await_line "$work/tap.log" '^tapping the client family'
    "${runner[@]}" "$tool" send 1 "private words" --id "cs$$" --wait 5000 >/dev/null || fail "send through the tap"
    await_line "$work/tap.log" '\[conn 1\] closed'
    stop_tap "$tap" "$work/tap.log"
    mode=$(stat -c %a "$work/$capture.pcap")
    [ "$mode" = 600 ] || fail "the $capture capture has mode $mode"
    whole_capture "$work/$capture.pcap" >/dev/null
  done
  # "-": the capture on standard output, every line on standard error.
  (exec "${runner[@]}" "$tool" tap client --id "cs$$" --to-id "rc$$" --pcap - >"$work/stdout.pcap" 2>"$work/tap.log") &
  tap=$!
  pids+=("$tap")
  await_line "$work/tap.log" '^tapping the client family'
  "${runner[@]}" "$tool" send 1 "to standard output" --id "cs$$" --wait 5000 >/dev/null || fail "send through the tap"
  await_line "$work/tap.log" '\[conn 1\] closed'
  kill -TERM "$tap"
  wait "$tap" || fail "the tap to standard output exited $?"
  grep -q '^stopped: 1 connection' "$work/tap.log" || fail "the summary is not on standard error"
  whole_capture "$work/stdout.pcap" >/dev/null
  tshark -r - -X lua_script:"$dissector" -Y vekipc -T fields -e vekipc.payload <"$work/stdout.pcap" 2>/dev/null |
    grep -q "^$(printf 'to standard output' | od -An -tx1 | tr -d ' \n')$" || fail "tshark -r - does not decode the frame"
  kill -TERM "$listener"
  ;;

tap-file-size)
  # A file-size limit on the tap: the capture stops at its last whole
  # packet, the failure is said once, and the relay goes on.
  need tshark
  id="tf$$"
  real="rf$$"
  start "$work/listen.log" "$tool" listen client --id "$real" --echo
  await_line "$work/listen.log" '^listening for '
  (ulimit -f 200 && exec "${runner[@]}" "$tool" tap client --id "$id" --to-id "$real" --pcap "$work/limited.pcap" \
    >"$work/tap.log" 2>"$work/tap.log.err") &
  tap=$!
  pids+=("$tap")
  await_line "$work/tap.log" '^tapping the client family'
  head -c 1048576 /dev/urandom >"$work/mib"
  for n in 1 2; do
    "${runner[@]}" "$tool" send 1 "@$work/mib" --id "$id" --wait 5000 >"$work/send.out" 2>&1 ||
      { cat "$work/send.out" "$work/tap.log.err"; fail "round trip $n through a tap past its file-size limit"; }
  done
  kill -0 "$tap" || fail "the tap did not survive its file-size limit"
  kill -TERM "$tap"
  wait "$tap"
  rc=$?
  cat "$work/tap.log.err"
  [ "$rc" -eq 1 ] || fail "the tap exited $rc, wanted 1 for its failed capture"
  [ ! -e "/tmp/veks_client_listener_$id" ] || fail "the socket file is left behind"
  [ "$(grep -c 'writing the capture' "$work/tap.log.err")" -eq 1 ] || fail "the failed write is not said exactly once"
  grep -qx "vek-ipc tap: writing the capture $work/limited.pcap failed: File too large; it ends at its last whole packet; relaying goes on without it" \
    "$work/tap.log.err" || fail "the failed write's line"
  grep -q '^stopped: 2 connections' "$work/tap.log" || fail "the tap's summary"
  read -r packets _ <<<"$(whole_capture "$work/limited.pcap")"
  echo "capture: $packets whole packets in $(stat -c %s "$work/limited.pcap") bytes, under a limit of 204800"
  ;;

tap-many-connections)
  # Thousands of short connections to a listener that never reads nor
  # closes: each is closed once idle, and the tap ends where it started.
  id="tm$$"
  real=/tmp/veks_client_listener_rm$$
  start "$work/hold.log" "$traffic" hold "$real"
  await_line "$work/hold.log" '^holding on '
  start "$work/tap.log" "$tool" tap client --id "$id" --to-id "rm$$" --idle 1 --max-conns 4000
  tap=$started
  await_line "$work/tap.log" '^tapping the client family'
  path=/tmp/veks_client_listener_$id
  idle_closed() { grep -c 'nothing moved for 1 s (--idle)' "$work/tap.log"; }
  # Waits for the count, however long a loaded machine takes to get there,
  # as long as it moves: each connection is idle from the start, so one
  # that the tap still holds after 20 s with no other closing in between is
  # one it lost.  The test's own timeout bounds the whole.
  await_count() {
    local count last=-1 still=0
    while :; do
      count=$(idle_closed)
      [ "$count" -lt "$1" ] || return 0
      if [ "$count" -ne "$last" ]; then
        last=$count
        still=0
      elif [ "$still" -ge 200 ]; then
        fail "$count connections closed idle, wanted $1; none closed in the last 20 s;" \
          "$(grep -c 'cannot reach the listener' "$work/tap.log.err") found the listener unreachable"
      fi
      kill -0 "$tap" 2>/dev/null || fail "the tap exited after $count connections closed idle, wanted $1"
      still=$((still + 1))
      sleep 0.1
    done
  }
  # The first ones load what a connection needs once (the user database).
  "${runner[@]}" "$traffic" burst "$path" 50 0 >/dev/null || fail "the first connections"
  await_count 50
  rss_before=$(rss_kb "$tap")
  fds_before=$(fds "$tap")
  "${runner[@]}" "$traffic" burst "$path" 3000 0 >/dev/null || fail "3000 connections"
  await_count 3050
  rss_after=$(rss_kb "$tap")
  fds_after=$(fds "$tap")
  echo "tap: RSS $rss_before kB and $fds_before descriptors before 3000 connections, $rss_after kB and $fds_after after"
  [ "$fds_after" -eq "$fds_before" ] || fail "descriptors left open"
  # A sanitizer's runtime keeps freed memory in its quarantine and shadow:
  # there the figure is its, not the tap's, and only the descriptors count.
  if [ -n "${ASAN_OPTIONS:-}${TSAN_OPTIONS:-}" ]; then
    echo "tap: RSS not judged under a sanitizer"
  else
    [ "$rss_after" -le $((rss_before + 1024)) ] || fail "RSS grew by $((rss_after - rss_before)) kB"
  fi
  stop_tap "$tap" "$work/tap.log"
  grep -Eq '^stopped: 3050 connections \(0 rejected, 0 unreachable, 0 refused for the limits, 3050 closed idle\)' \
    "$work/tap.log" || fail "the tap's summary"
  ;;

tap-limits)
  # Connections past --max-conns, and past the descriptor limit, are closed
  # with a line that says why; the tap serves the next ones.
  id="tl$$"
  real="rl$$"
  start "$work/listen.log" "$tool" listen client --id "$real" --echo
  await_line "$work/listen.log" '^listening for '
  path=/tmp/veks_client_listener_$id
  start "$work/tap.log" "$tool" tap client --id "$id" --to-id "$real" --max-conns 2
  tap=$started
  await_line "$work/tap.log" '^tapping the client family'
  "${runner[@]}" "$traffic" burst "$path" 3 1000 >/dev/null || fail "three held connections"
  await_line "$work/tap.log" '\[conn 3\] refused'
  grep -Eq '^[0-9:.]+ \[conn 3\] refused pid [0-9]+ uid [0-9]+ gid [0-9]+ on /tmp/veks_client_listener_tl[0-9]+: 2 connections are relayed already \(--max-conns 2\); closed it$' \
    "$work/tap.log" || { cat "$work/tap.log"; fail "the refusal past --max-conns"; }
  stop_tap "$tap" "$work/tap.log"
  (ulimit -n 24 && exec "${runner[@]}" "$tool" tap client --id "$id" --to-id "$real" >"$work/tap2.log" 2>&1) &
  tap=$!
  pids+=("$tap")
  await_line "$work/tap2.log" '^tapping the client family'
  "${runner[@]}" "$traffic" burst "$path" 20 1000 >/dev/null || fail "twenty held connections"
  await_line "$work/tap2.log" 'no descriptor left to relay it \(Too many open files: see ulimit -n\); closed it$'
  ! grep -q 'UID Connection Rejected' "$work/tap2.log" || fail "a peer was called unknown for want of descriptors"
  # Once those are gone, a client gets through again.
  sleep 1.5
  "${runner[@]}" "$tool" send 1 "room again" --id "$id" --wait 5000 >"$work/send.out" 2>&1 ||
    { cat "$work/send.out" "$work/tap2.log"; fail "no room after the held connections closed"; }
  echo "$(grep -c 'no descriptor left' "$work/tap2.log") of 20 connections refused under ulimit -n 24"
  kill -TERM "$tap"
  wait "$tap" || fail "the tap exited $?"
  ;;

listen-stalled-peer)
  # A peer that sends a length field and then one byte every 90 ms holds up
  # no other peer of vek-ipc listen; its own frame is still read whole.
  id="ls$$"
  path=/tmp/veks_client_listener_$id
  start "$work/listen.log" "$tool" listen client --id "$id" --echo
  await_line "$work/listen.log" '^listening for '
  # 40 bytes of payload: the frame takes about 3.7 s to arrive.
  payload=$(printf 'a frame that arrives a byte at a time...' | od -An -tx1 | tr -d ' \n')
  frame=$(python3 -c 'import sys; p = bytes.fromhex(sys.argv[1]); print((len(p).to_bytes(4, "big") + p + bytes([~sum(p) & 255])).hex())' "$payload")
  start "$work/trickle.log" "$traffic" trickle "$path" 90 "$frame"
  trickle=$started
  await_line "$work/trickle.log" '^length field sent$'
  sleep 0.3
  "${runner[@]}" "$tool" send 1 "an unrelated peer" --id "$id" --count 3 --wait 1000 >"$work/send.out" 2>&1 ||
    { cat "$work/send.out"; fail "a peer beside the stalled one got no answer in time"; }
  echo "beside the stalled peer: $(tail -1 "$work/send.out")"
  wait "$trickle" || { cat "$work/trickle.log.err"; fail "the stalled peer's frame was not answered"; }
  kill -TERM "$started" 2>/dev/null
  kill -TERM "${pids[0]}"
  wait "${pids[0]}"
  cat "$work/listen.log"
  # Its three messages were read while the first peer's frame was still coming.
  first=$(grep -n '\[conn 2\] message 3: 17 bytes' "$work/listen.log" | cut -d: -f1)
  slow=$(grep -n '\[conn 1\] message 1: 40 bytes' "$work/listen.log" | cut -d: -f1)
  [ -n "$first" ] && [ -n "$slow" ] || fail "a message is missing from the listener's lines"
  [ "$first" -lt "$slow" ] || fail "the other peer was served only after the stalled one"
  ;;

*)
  fail "unknown check $check"
  ;;
esac
echo PASS
