// vek_bench: benchmarks of the channel and of debug output, each set beside
// a baseline measured in the same run.  One file a concern, each saying in
// its head what it measures:
//
// - checksum_send.cpp: the checksum beside memcpy; the send of 1 MiB to
//   /dev/null and of 5 bytes on a socket beside their raw parts.
// - read_wait.cpp: the ticks mode's tick (also with a timer slack of 1 ns);
//   messages per second one way in both read-wait modes.
// - round_trips.cpp: round trips with an echo peer over UNIX-domain and TCP,
//   5 bytes and 1 MiB, in both read-wait modes, against their floors and
//   the raw exchange.
// - other_libraries.cpp: libzmq's and nng's req/rep over ipc, where the
//   benchmark was built with them.
// - debug_line.cpp: a debug line printed beside printf + fflush, and one the
//   filter drops beside a mutex lock-unlock pair.
//
// Figures for tuning a host daemon: the tick with a timer slack of 1 ns,
// 1 MiB round trips with the peer's send buffer left at the default, and
// (--malloc=tuned) the allocator's thresholds raised.
//
// After Google Benchmark's own table, ratio_table.cpp prints each result
// beside its baseline, the read-wait modes side by side and the reader's
// counted ticks and chunks per round trip.  This file reads --malloc= and
// runs them all.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench_fixture.h"
#include "other_libraries.h"
#include "ratio_table.h"

namespace {

// Heap trimming and the sliding mmap threshold make the cost of a 1 MiB
// allocation depend on what else the process holds, so the library and its
// floor could meet different allocators in one run.  The thresholds are
// held fixed: at glibc's starting values (every 1 MiB allocation is a fresh
// mapping, faulted in page by page) unless --malloc=tuned raises them as a
// tuned host daemon would, or --malloc=default leaves glibc's own.
bool set_malloc(const std::string &mode) {
    if (mode == "default") return true;
    const bool tuned = mode == "tuned";
    if (!tuned && mode != "fixed") return false;
    const int mmap_threshold = tuned ? 32 << 20 : 128 << 10;
    const int trim_threshold = tuned ? 64 << 20 : 128 << 10;
    return ::mallopt(M_MMAP_THRESHOLD, mmap_threshold) == 1 &&
           ::mallopt(M_TRIM_THRESHOLD, trim_threshold) == 1;
}

// Takes --malloc=MODE out of argv; the mode, "fixed" without one.
std::string take_malloc_mode(int &argc, char **argv) {
    std::string mode = "fixed";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--malloc=", 0) == 0) {
            mode = arg.substr(9);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return mode;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string malloc_mode = take_malloc_mode(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!set_malloc(malloc_mode)) {
        std::fprintf(stderr, "--malloc= takes fixed (the default), tuned or default\n");
        return 1;
    }
    benchmark::AddCustomContext("malloc", malloc_mode);
    vek_bench::register_checksum_and_send();
    vek_bench::register_wait_ticks();
    vek_bench::register_round_trips();
    vek_bench::register_other_libraries(vek_bench::kSmall);
    vek_bench::register_one_way_rates();
    vek_bench::register_debug_line();
    const std::unique_ptr<benchmark::BenchmarkReporter> reporter = vek_bench::ratio_reporter();
    benchmark::RunSpecifiedBenchmarks(reporter.get());
    benchmark::Shutdown();
    return 0;
}
