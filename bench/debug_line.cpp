// The debug line beside its baselines: a line printed to /dev/null beside
// printf + fflush of the same line, and into a pipe that a thread drains (as
// a log reader would), with SIGPIPE blocked by the library or ignored by the
// host; a line the filter drops beside a mutex lock-unlock pair.  The paired
// figures time ours and the baseline in alternating blocks of one loop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench_fixture.h"
#include "vek_base_standin.h"
#include "vek_linux_common.h"

namespace vek_bench {
namespace {

// Standard output goes to /dev/null while the benchmark body runs; the
// reporter prints after it has been restored.
class StdoutToDevNull {
public:
    StdoutToDevNull() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, STDOUT_FILENO);
        ::close(null_fd);
    }
    ~StdoutToDevNull() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    StdoutToDevNull(const StdoutToDevNull &) = delete;
    StdoutToDevNull &operator=(const StdoutToDevNull &) = delete;

private:
    int saved_ = -1;
};

// Standard output goes into a pipe that a thread drains as a log reader
// would.  With ignore_sigpipe the host ignores SIGPIPE, as some daemons do,
// and the library has nothing to guard.
class StdoutToPipe {
public:
    explicit StdoutToPipe(bool ignore_sigpipe) {
        std::fflush(stdout);
        int fds[2] = {-1, -1};
        if (::pipe(fds) != 0) std::abort();
        read_end_ = fds[0];
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
        struct sigaction action {};
        action.sa_handler = ignore_sigpipe ? SIG_IGN : SIG_DFL;
        ::sigaction(SIGPIPE, &action, &saved_action_);
        drainer_ = std::thread([fd = read_end_] {
            char buf[65536];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
        });
    }
    ~StdoutToPipe() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);  // the pipe's last writer goes: the drainer ends
        ::close(saved_);
        drainer_.join();
        ::close(read_end_);
        ::sigaction(SIGPIPE, &saved_action_, nullptr);
    }
    StdoutToPipe(const StdoutToPipe &) = delete;
    StdoutToPipe &operator=(const StdoutToPipe &) = delete;

private:
    int saved_ = -1;
    int read_end_ = -1;
    struct sigaction saved_action_ {};
    std::thread drainer_;
};

// The message every debug figure uses, the lock pair it filters under, and
// the same line printed and flushed directly, timestamp included.
void debug_message(int &n) {
    benchmark::DoNotOptimize(vek_platform_debug(
        VEK_DBG_VEKS | VEK_DBG_ALL, "Sending %d bytes on ipc_ctx %p\n", ++n, static_cast<void *>(&n)));
}

void lock_pair() {
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&lock);
    benchmark::ClobberMemory();
    pthread_mutex_unlock(&lock);
}

void printf_message(int &n) {
    std::printf("2026-01-01 00:00:00 VEKS: [ALL] Sending %d bytes on ipc_ctx %p\n", ++n,
                static_cast<void *>(&n));
    std::fflush(stdout);
}

// Debug flags that drop the message, or print it; restored to 0 on the way out.
class DebugFlags {
public:
    explicit DebugFlags(bool printed) {
        vek_debug_flags = printed ? VEK_DBG_COMPONENT_MASK | VEK_DBG_ALL | VEK_DBG_ERR : 0;
        vek_standin_set_debug_level(VEK_DBG_VEKS);
    }
    ~DebugFlags() { vek_debug_flags = 0; }
    DebugFlags(const DebugFlags &) = delete;
    DebugFlags &operator=(const DebugFlags &) = delete;
};

void debug_dropped(benchmark::State &state) {
    const DebugFlags dropped(false);
    int n = 0;
    for (auto _ : state) debug_message(n);
}

// The least a dropped line can cost: the lock it filters under.
void mutex_lock_unlock(benchmark::State &state) {
    for (auto _ : state) lock_pair();
}

void debug_printed(benchmark::State &state) {
    StdoutToDevNull quiet;
    const DebugFlags printed(true);
    int n = 0;
    for (auto _ : state) debug_message(n);
}

void printf_line(benchmark::State &state) {
    StdoutToDevNull quiet;
    int n = 0;
    for (auto _ : state) printf_message(n);
}

// Ours and its baseline timed in alternating blocks within one loop, the
// order swapped every iteration, so that a change of clock speed (a virtual
// machine shows them every few milliseconds) meets both alike.  Reports the
// time per call of each and their ratio.
template <typename Ours, typename Base>
void paired(benchmark::State &state, int block, Ours ours, Base base) {
    using Clock = std::chrono::steady_clock;
    Clock::duration spent_ours{};
    Clock::duration spent_base{};
    bool ours_first = true;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < block; ++i) ours_first ? ours() : base();
        const auto t1 = Clock::now();
        for (int i = 0; i < block; ++i) ours_first ? base() : ours();
        const auto t2 = Clock::now();
        spent_ours += ours_first ? t1 - t0 : t2 - t1;
        spent_base += ours_first ? t2 - t1 : t1 - t0;
        ours_first = !ours_first;
    }
    const double calls = static_cast<double>(state.iterations()) * block;
    const double ours_ns = static_cast<double>(std::chrono::nanoseconds(spent_ours).count()) / calls;
    const double base_ns = static_cast<double>(std::chrono::nanoseconds(spent_base).count()) / calls;
    if (calls > 0 && base_ns > 0) {
        state.counters["ours_ns"] = ours_ns;
        state.counters["base_ns"] = base_ns;
        state.counters["ratio"] = ours_ns / base_ns;
    }
}

void debug_dropped_paired(benchmark::State &state) {
    const DebugFlags dropped(false);
    int n = 0;
    paired(
        state, 256, [&n] { debug_message(n); }, lock_pair);
}

// A printed line into a pipe, where it is written with SIGPIPE blocked
// unless the host ignores the signal; printf into the same pipe beside it.
void debug_printed_pipe_paired(benchmark::State &state, bool ignore_sigpipe) {
    StdoutToPipe pipe_out(ignore_sigpipe);
    const DebugFlags printed(true);
    int n = 0;
    paired(
        state, 8, [&n] { debug_message(n); }, [&n] { printf_message(n); });
}

void debug_printed_paired(benchmark::State &state) {
    StdoutToDevNull quiet;
    const DebugFlags printed(true);
    int n = 0;
    paired(
        state, 8, [&n] { debug_message(n); }, [&n] { printf_message(n); });
}

}  // namespace

void register_debug_line() {
    using benchmark::kMicrosecond;
    using benchmark::kNanosecond;
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("debug/dropped_by_filter", debug_dropped)->Unit(kNanosecond);
    RegisterBenchmark("mutex/lock_unlock", mutex_lock_unlock)->Unit(kNanosecond);
    RegisterBenchmark("debug/dropped_vs_mutex/paired", debug_dropped_paired)->Unit(kMicrosecond);
    RegisterBenchmark("debug/printed_vs_printf/paired", debug_printed_paired)->Unit(kMicrosecond);
    RegisterBenchmark("debug/printed_vs_printf/pipe/paired", debug_printed_pipe_paired, false)
        ->Unit(kMicrosecond);
    RegisterBenchmark("debug/printed_vs_printf/pipe_sigpipe_ignored/paired", debug_printed_pipe_paired, true)
        ->Unit(kMicrosecond);
    RegisterBenchmark("debug/printed_to_devnull", debug_printed)->Unit(kNanosecond);
    RegisterBenchmark("debug/printf_to_devnull", printf_line)->Unit(kNanosecond);
}

}  // namespace vek_bench
