#!/usr/bin/env bash
# Runs the listening kit's benchmark as docs/performance.md reports it:
# RelWithDebInfo, pinned to CORES (default: the last 5 of the machine),
# with repetitions, and prints the machine and the load beside the table.
#   bench/run-peer.sh [BUILD_DIR] [extra vek_peer_bench flags...]
#   CORES=10-14 REPETITIONS=10 bench/run-peer.sh build --kit-threads=6
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
n=$(nproc)
cores=${CORES:-$((n > 5 ? n - 5 : 0))-$((n - 1))}
repetitions=${REPETITIONS:-10}
cmake --build "$build" -j6 --target vek_peer_bench
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -1), kernel $(uname -r)"
echo "build: $(grep -m1 '^CMAKE_BUILD_TYPE' "$build/CMakeCache.txt" | cut -d= -f2), pinned to cores $cores"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
taskset -c "$cores" "$build/bench/vek_peer_bench" --benchmark_repetitions="$repetitions" \
  --benchmark_min_time=0.2 --benchmark_enable_random_interleaving=true \
  --benchmark_display_aggregates_only=true "$@"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
