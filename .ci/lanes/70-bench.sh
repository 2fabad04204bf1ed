#!/usr/bin/env bash
# Builds the benchmark with its baselines of other messaging libraries
# (libzmq and nng req/rep, from Debian's development packages; only the
# benchmark links them, never the library) and runs each round trip and the
# one-way rate briefly, so that a benchmark that no longer runs fails here.
# The figures of such a short run mean little: docs/performance.md says how
# the table is measured; the lane judges only regressions far past the goals.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lane.sh
lane_begin bench
bash .ci/install-deps.sh cmake g++ make pkgconf libbenchmark-dev libzmq3-dev libnng-dev

build=${VEK_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEK_BUILD_TESTS=OFF -DVEK_BUILD_TOOLS=OFF -DVEK_BUILD_BENCH=ON
cmake --build "$build" -j "$(nproc)" --target vek_bench vek_peer_bench
bench=$build/bench/vek_bench
# The library itself takes neither.
if readelf -d "$build/src/libvek_linux_common.so.11" | grep -Eq 'NEEDED.*(zmq|nng)'; then
  lane_fail "the library depends on a messaging library"
else
  lane_pass
fi
list=$("$bench" --benchmark_list_tests)
for name in zmq/req_rep_ipc_5B nng/req_rep_ipc_5B roundtrip_5B/unix/library/poll oneway_5B/unix/library/poll \
  roundtrip_1MiB/unix/floor_poll; do
  if grep -q "^$name" <<<"$list"; then lane_pass; else lane_fail "the benchmark lacks $name"; fi
done
status=0
results=$(mktemp "${TMPDIR:-/tmp}/vek-bench.XXXXXX.json")
out=$("$bench" --benchmark_filter='zmq|nng|roundtrip_5B/(unix|tcp)/(library|raw|floor)|oneway|roundtrip_1MiB/unix/(library/poll|floor_poll)|debug/printed_vs_printf' \
  --benchmark_min_time=0.01 --benchmark_out="$results" --benchmark_out_format=json 2>&1) || status=$?
echo "$out"
if [ "$status" -ne 0 ]; then
  lane_fail "the benchmark exited $status"
elif grep -q 'error_occurred\|ERROR OCCURRED' <<<"$out"; then
  lane_fail "a benchmark reported an error"
else
  lane_pass
fi
# The figures it measures, against bounds far past their goals: a short run
# on a loaded machine stays inside them, a regression like a doubled tick
# does not (.ci/bench-judge.py).
if python3 .ci/bench-judge.py "$results"; then
  lane_pass
else
  lane_fail "a figure is far past its goal"
fi
rm -f "$results"

# The listening kit's benchmark: every figure of its goals table must run
# and come out in it (a shorter window; the figures mean nothing here).
peer_bench=$build/bench/vek_peer_bench
peer_list=$("$peer_bench" --benchmark_list_tests)
for name in peer/roundtrip_5B/unix/kit/ticks peer/roundtrip_5B/unix/reader_listener/ticks \
  peer/roundtrip_5B/unix/floor peer/roundtrip_5B/unix/kit/poll peer/roundtrip_5B/unix/raw \
  peer/rate_16B/20_clients/kit/threads: peer/rate_16B/20_clients/reader_listener/poll \
  peer/rate_16B/20_clients/zmq_router_4io peer/rate_16B/20_clients/nng_rep \
  peer/rate_16B/20_clients/raw/epoll_1thread peer/idle_1000/kit peer/p99_16B/8_clients/kit/alone \
  peer/p99_16B/8_clients/kit/beside_trickle_flood; do
  if grep -q "^$name" <<<"$peer_list"; then lane_pass; else lane_fail "the kit's benchmark lacks $name"; fi
done
status=0
out=$("$peer_bench" --benchmark_min_time=0.01 --window-ms=20 --kit-thread-list=1,2 2>&1) || status=$?
echo "$out"
if [ "$status" -ne 0 ]; then
  lane_fail "the kit's benchmark exited $status"
elif grep -q 'error_occurred\|ERROR OCCURRED' <<<"$out"; then
  lane_fail "a benchmark of the kit reported an error"
else
  lane_pass
fi
# One goal line per figure, met or missed: a figure that did not come out
# leaves its line out.
goals=$(grep -cE ' (met|MISSED)$' <<<"$out" || true)
if [ "$goals" -eq 10 ]; then lane_pass; else lane_fail "the kit's goals table has $goals of 10 lines"; fi
lane_end
