#!/usr/bin/env bash
# A bounded libFuzzer run of each fuzz target (tests/fuzz), built with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer.  The seeds in
# tests/fuzz/corpus/<target>/ are read, never written: what the run finds
# goes to a scratch corpus.  A crash, a failed check or a sanitizer report
# fails the lane and prints the input that caused it.  The targets are the
# ones tests/fuzz/targets names, the list CMake builds from.  Each run must
# reach its code: its seeds alone (replayed first, with this build) must reach
# more coverage than the empty input, and the run must end at least there
# (.ci/fuzz-stats.py).
#
#   VEK_FUZZ_SECONDS  time per target (default 20; e.g. 3600 for a long run)
#   VEK_FUZZ_JOBS     parallel fuzzing processes per target (default 1)
#   VEK_FUZZ_MIN_RUNS_PER_SECOND  the floor of executed inputs per second of
#                     fuzzing, summed over the jobs (default 100): a target
#                     that executed fewer, or none, has not been fuzzed and
#                     fails the lane
#   VEK_FUZZ_WORK     a directory to keep the grown corpora, the crash inputs
#                     and the logs in (default: a scratch one, removed after)
#   VEK_CI_BUILD_PREFIX  build directory prefix (default build): <prefix>-fuzz
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
. .ci/lane.sh
lane_begin fuzz

bash .ci/install-deps.sh clang-14 libclang-rt-14-dev cmake make python3

seconds=${VEK_FUZZ_SECONDS:-20}
fuzz_jobs=${VEK_FUZZ_JOBS:-1}
min_rate=${VEK_FUZZ_MIN_RUNS_PER_SECOND:-100}
build="${VEK_CI_BUILD_PREFIX:-build}-fuzz"
if [ -n "${VEK_FUZZ_WORK:-}" ]; then
  mkdir -p "$VEK_FUZZ_WORK"
  work=$(cd "$VEK_FUZZ_WORK" && pwd)
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/vek-fuzz.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEK_BUILD_FUZZ=ON -DVEK_SANITIZE=address,undefined,fuzzer-no-link \
  -DVEK_BUILD_TESTS=OFF -DVEK_BUILD_TOOLS=OFF -DVEK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
bin=$(cd "$build/tests/fuzz" && pwd)

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

mapfile -t targets < <(grep -E '^[a-z0-9_]+$' tests/fuzz/targets)
[ ${#targets[@]} -gt 0 ] || { lane_fail "tests/fuzz/targets names no target"; lane_end; }
for target in "${targets[@]}"; do
  status=0
  corpus="$work/$target"
  artifacts="$work/$target-artifacts/"
  mkdir -p "$corpus" "$artifacts" "$work/$target-empty"
  if [ ! -x "$bin/fuzz_$target" ]; then
    lane_fail "fuzz_$target was not built"
    continue
  fi
  # The figures the run must beat, measured with this build: the seeds alone
  # and the empty input alone, each replayed once.
  (cd "$work" && "$bin/fuzz_$target" -runs=0 "$root/tests/fuzz/corpus/$target" >"$work/$target-seeds.log" 2>&1) ||
    status=1
  (cd "$work" && "$bin/fuzz_$target" -runs=0 "$work/$target-empty" >"$work/$target-empty.log" 2>&1) || status=1
  echo "--- fuzz_$target for ${seconds}s"
  parallel=()
  if [ "$fuzz_jobs" -gt 1 ]; then
    parallel=(-jobs="$fuzz_jobs" -workers="$fuzz_jobs")
  fi
  # -timeout: one input takes milliseconds; 10 s means a hang.
  logs="$work/$target-logs"
  mkdir -p "$logs"
  rm -f "$logs"/*.log
  if ! (cd "$logs" && "$bin/fuzz_$target" \
        -max_total_time="$seconds" -timeout=10 -max_len=65536 -rss_limit_mb=2048 \
        -artifact_prefix="$artifacts" -print_final_stats=1 "${parallel[@]}" \
        "$corpus" "$root/tests/fuzz/corpus/$target" >"$logs/run.log" 2>&1); then
    status=1
  fi
  tail -n 40 "$logs/run.log"
  # libFuzzer's final stats: in the run's own output, or with -jobs in the
  # fuzz-N.log of each job (the run's output then repeats some of them).
  stats=("$logs/run.log")
  if [ "$fuzz_jobs" -gt 1 ]; then
    stats=("$logs"/fuzz-*.log)
  fi
  if ! python3 .ci/fuzz-stats.py "fuzz_$target" "$(( seconds * min_rate ))" \
      --seeds "$work/$target-seeds.log" --empty "$work/$target-empty.log" "${stats[@]}"; then
    status=1
  fi
  for crash in "$artifacts"*; do
    [ -e "$crash" ] || continue
    status=1
    echo "fuzz_$target failed on $(basename "$crash"):"
    od -A d -t x1 "$crash" | head -n 40
  done
  if [ "$status" -eq 0 ]; then lane_pass; else lane_fail "fuzz_$target"; fi
done
lane_end
