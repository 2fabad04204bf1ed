// Counts the reader's wait ticks and reads by wrapping them (call_count.h).
#include "call_count.h"

#include <dlfcn.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstddef>

namespace {

std::atomic<bool> g_counting{false};
std::atomic<int> g_fd{-1};
std::atomic<std::uint64_t> g_ticks{0};
std::atomic<std::uint64_t> g_reads{0};
std::atomic<std::int64_t> g_tick_ns{0};

using ReadFn = ssize_t (*)(int, void *, std::size_t);
using UsleepFn = int (*)(useconds_t);
using NanosleepFn = int (*)(const timespec *, timespec *);

template <typename Fn>
Fn next_definition(const char *name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace vek_bench {

void start_counting(int fd) {
    g_ticks = 0;
    g_reads = 0;
    g_tick_ns = 0;
    g_fd = fd;
    g_counting = true;
}

CallCounts stop_counting() {
    g_counting = false;
    g_fd = -1;
    return {g_ticks.load(), g_reads.load(), static_cast<double>(g_tick_ns.load()) * 1e-9};
}

}  // namespace vek_bench

// The C library's own definitions do the work; these only count.
extern "C" ssize_t read(int fd, void *buf, std::size_t count) {
    static const ReadFn real = next_definition<ReadFn>("read");
    if (g_counting.load(std::memory_order_relaxed) && fd == g_fd.load(std::memory_order_relaxed)) {
        g_reads.fetch_add(1, std::memory_order_relaxed);
    }
    return real(fd, buf, count);
}

extern "C" int usleep(useconds_t micros) {
    static const UsleepFn real = next_definition<UsleepFn>("usleep");
    if (!g_counting.load(std::memory_order_relaxed)) {
        return real(micros);
    }
    g_ticks.fetch_add(1, std::memory_order_relaxed);
    const auto start = std::chrono::steady_clock::now();
    const int rc = real(micros);
    const auto spent = std::chrono::steady_clock::now() - start;
    g_tick_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count(),
                        std::memory_order_relaxed);
    return rc;
}

// The reader's tick is a nanosleep of 1 ms; any sleep of a tick or more
// counts as one, so that a longer tick shows in the time per tick rather
// than as no ticks at all.  The rest of a tick after a signal is another,
// shorter call: timed, not counted again.
extern "C" int nanosleep(const timespec *interval, timespec *left) {
    static const NanosleepFn real = next_definition<NanosleepFn>("nanosleep");
    if (!g_counting.load(std::memory_order_relaxed)) {
        return real(interval, left);
    }
    if (interval->tv_sec > 0 || interval->tv_nsec >= 1000000) {
        g_ticks.fetch_add(1, std::memory_order_relaxed);
    }
    const auto start = std::chrono::steady_clock::now();
    const int rc = real(interval, left);
    const auto spent = std::chrono::steady_clock::now() - start;
    g_tick_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count(),
                        std::memory_order_relaxed);
    return rc;
}
