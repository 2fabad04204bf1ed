// Benchmarks of the channel and of debug output, each set beside a baseline.
//
// - Round trip of a small message between the library and an echo peer (a
//   thread using the peer helpers), over UNIX-domain and TCP.  Baselines: the
//   same exchange over raw sockets (one plain write, blocking reads), and the
//   measured length of one 1000-microsecond sleep, the wait tick with which
//   the frame reader waits for every chunk.
// - Round trip of 1 MiB payloads, library against raw sockets.
// - A debug call that the filter drops, and one printed to /dev/null, against
//   printing the same line with printf.
//
// After Google Benchmark's own table, a second table gives each result and
// its ratio to its baseline.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peer_listener.h"
#include "vek_base_standin.h"
#include "vek_linux_common.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kSmall = 32;
constexpr std::size_t kLarge = 1u << 20;

enum class Transport { unix_domain, tcp };

// Echoes every frame it reads until the other end goes.
class EchoPeer {
public:
    explicit EchoPeer(vek_peer::Fd conn) : conn_(std::move(conn)), thread_([this] { run(); }) {}
    ~EchoPeer() { thread_.join(); }

private:
    void run() {
        Bytes payload;
        while (vek_peer::read_frame(conn_.get(), payload, -1)) {
            const Bytes frame = vek_peer::make_frame(payload);
            if (!vek_peer::write_all(conn_.get(), frame.data(), frame.size())) break;
        }
    }
    vek_peer::Fd conn_;
    std::thread thread_;
};

vek_peer::Listener listen_on(Transport t, const std::string &unix_path) {
    return t == Transport::unix_domain ? vek_peer::Listener::unix_at(unix_path)
                                       : vek_peer::Listener::tcp_loopback();
}

// A channel opened by the library (type 1) to an echo peer.
class LibraryChannel {
public:
    explicit LibraryChannel(Transport t) {
        const std::string id = "bench" + std::to_string(static_cast<long>(::getpid()));
        set_sock_id(id.c_str());
        vek_peer::Listener l = listen_on(t, vek_peer::listener_path(VEK_IPC_TYPE_VEKC_SYNC, "", id));
        set_vekc_ipc_protocol(t == Transport::unix_domain ? VEK_IPC_PROTOCOL_UNIX : VEK_IPC_PROTOCOL_TCP);
        set_vek_ipc_vekc_port(l.port());
        if (vek_linux_ipc_open(VEK_IPC_TYPE_VEKC_SYNC, "bench", &ctx_) != VEK_STATUS_SUCCESS) return;
        echo_ = std::make_unique<EchoPeer>(l.accept(5000));
    }
    ~LibraryChannel() {
        vek_linux_ipc_close(&ctx_);  // the echo peer sees the end and stops
        echo_.reset();
    }
    ipc_ctx *ctx() const { return ctx_; }

private:
    ipc_ctx *ctx_ = nullptr;
    std::unique_ptr<EchoPeer> echo_;
};

// The same exchange without the library: a raw client socket.
class RawChannel {
public:
    explicit RawChannel(Transport t) {
        const std::string path = "/tmp/vek_bench_raw_" + std::to_string(static_cast<long>(::getpid()));
        vek_peer::Listener l = listen_on(t, path);
        if (t == Transport::unix_domain) {
            fd_ = vek_peer::Fd(::socket(AF_UNIX, SOCK_STREAM, 0));
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
            if (::connect(fd_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) fd_.reset();
        } else {
            fd_ = vek_peer::Fd(::socket(AF_INET, SOCK_STREAM, 0));
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(l.port());
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) fd_.reset();
        }
        if (fd_.valid()) echo_ = std::make_unique<EchoPeer>(l.accept(5000));
    }
    ~RawChannel() {
        ::shutdown(fd_.get(), SHUT_RDWR);
        echo_.reset();
    }
    int fd() const { return fd_.get(); }

private:
    vek_peer::Fd fd_;
    std::unique_ptr<EchoPeer> echo_;
};

// Blocking read of exactly n bytes.
bool read_blocking(int fd, std::uint8_t *p, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

Bytes caller_buffer(std::size_t payload) {
    Bytes buf(4 + payload);
    for (std::size_t i = 0; i < payload; ++i) buf[4 + i] = static_cast<std::uint8_t>(i * 13);
    return buf;
}

void library_round_trip(benchmark::State &state, Transport t, std::size_t size) {
    vek_debug_flags = 0;
    LibraryChannel ch(t);
    if (ch.ctx() == nullptr) {
        state.SkipWithError("open failed");
        return;
    }
    const Bytes buf = caller_buffer(size);
    for (auto _ : state) {
        if (vek_linux_ipc_send(ch.ctx(), buf.data(), static_cast<std::uint32_t>(buf.size())) !=
            VEK_STATUS_SUCCESS) {
            state.SkipWithError("send failed");
            break;
        }
        std::uint8_t *msg = nullptr;
        std::int32_t len = 0;
        const vek_status_t status = vek_linux_ipc_receive(ch.ctx(), 10000, &msg, &len);
        vek_linux_mem_free(msg);
        if (status != VEK_STATUS_SUCCESS || len != static_cast<std::int32_t>(size)) {
            state.SkipWithError("receive failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * size));
}

void raw_round_trip(benchmark::State &state, Transport t, std::size_t size) {
    RawChannel ch(t);
    if (ch.fd() < 0) {
        state.SkipWithError("connect failed");
        return;
    }
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
    const Bytes frame = vek_peer::make_frame(payload);
    Bytes reply(frame.size());
    for (auto _ : state) {
        if (::write(ch.fd(), frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()) ||
            !read_blocking(ch.fd(), reply.data(), reply.size())) {
            state.SkipWithError("raw exchange failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * size));
}

void wait_tick(benchmark::State &state) {
    for (auto _ : state) ::usleep(1000);
}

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

private:
    int saved_ = -1;
};

void debug_dropped(benchmark::State &state) {
    vek_debug_flags = 0;
    vek_standin_set_debug_level(VEK_DBG_VEKS);
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vek_platform_debug(
            VEK_DBG_VEKS | VEK_DBG_ALL, "Sending %d bytes on ipc_ctx %p\n", ++n, static_cast<void *>(&n)));
    }
}

void debug_printed(benchmark::State &state) {
    StdoutToDevNull quiet;
    vek_debug_flags = VEK_DBG_COMPONENT_MASK | VEK_DBG_ALL | VEK_DBG_ERR;
    vek_standin_set_debug_level(VEK_DBG_VEKS);
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vek_platform_debug(
            VEK_DBG_VEKS | VEK_DBG_ALL, "Sending %d bytes on ipc_ctx %p\n", ++n, static_cast<void *>(&n)));
    }
    vek_debug_flags = 0;
}

// The same line, timestamp included, printed and flushed directly.
void printf_line(benchmark::State &state) {
    StdoutToDevNull quiet;
    int n = 0;
    for (auto _ : state) {
        std::printf("2026-01-01 00:00:00 VEKS: [ALL] Sending %d bytes on ipc_ctx %p\n", ++n,
                    static_cast<void *>(&n));
        std::fflush(stdout);
    }
}

// Each result against its baseline.
const std::vector<std::pair<std::string, std::string>> kRatios = {
    {"roundtrip_small/unix/library", "roundtrip_small/unix/raw"},
    {"roundtrip_small/unix/library", "wait_tick/usleep_1000"},
    {"roundtrip_small/tcp/library", "roundtrip_small/tcp/raw"},
    {"roundtrip_small/tcp/library", "wait_tick/usleep_1000"},
    {"roundtrip_1MiB/unix/library", "roundtrip_1MiB/unix/raw"},
    {"roundtrip_1MiB/tcp/library", "roundtrip_1MiB/tcp/raw"},
    {"debug/dropped_by_filter", "debug/printf_to_devnull"},
    {"debug/printed_to_devnull", "debug/printf_to_devnull"},
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so a table saved to a file stays plain.
    RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            std::string name = run.benchmark_name();
            const std::string suffix = "/real_time";
            if (name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                name.resize(name.size() - suffix.size());
            }
            // Seconds per iteration.
            const double seconds =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (seconds > 0) times_[name] = seconds;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::FILE *out = stdout;
        std::fprintf(out, "\nRatios to baselines (real time per iteration)\n");
        std::fprintf(out, "%-32s %14s   %-30s %14s %10s\n", "Benchmark", "Time", "Baseline", "Time", "Ratio");
        for (const auto &[name, base] : kRatios) {
            const auto a = times_.find(name);
            const auto b = times_.find(base);
            if (a == times_.end() || b == times_.end()) continue;
            std::fprintf(out, "%-32s %14s   %-30s %14s %9.2fx\n", name.c_str(), pretty(a->second).c_str(),
                         base.c_str(), pretty(b->second).c_str(), a->second / b->second);
        }
        std::fflush(out);
    }

private:
    static std::string pretty(double seconds) {
        char text[32];
        if (seconds >= 1e-3) {
            std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
        } else if (seconds >= 1e-6) {
            std::snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
        } else {
            std::snprintf(text, sizeof text, "%.1f ns", seconds * 1e9);
        }
        return text;
    }
    std::map<std::string, double> times_;
};

void register_all() {
    using benchmark::kMicrosecond;
    using benchmark::kNanosecond;
    using benchmark::RegisterBenchmark;
    for (const Transport t : {Transport::unix_domain, Transport::tcp}) {
        const std::string tn = t == Transport::unix_domain ? "unix" : "tcp";
        RegisterBenchmark(("roundtrip_small/" + tn + "/library").c_str(), library_round_trip, t, kSmall)
            ->Unit(kMicrosecond)
            ->UseRealTime();
        RegisterBenchmark(("roundtrip_small/" + tn + "/raw").c_str(), raw_round_trip, t, kSmall)
            ->Unit(kMicrosecond)
            ->UseRealTime();
    }
    RegisterBenchmark("wait_tick/usleep_1000", wait_tick)->Unit(kMicrosecond)->UseRealTime();
    for (const Transport t : {Transport::unix_domain, Transport::tcp}) {
        const std::string tn = t == Transport::unix_domain ? "unix" : "tcp";
        RegisterBenchmark(("roundtrip_1MiB/" + tn + "/library").c_str(), library_round_trip, t, kLarge)
            ->Unit(kMicrosecond)
            ->UseRealTime();
        RegisterBenchmark(("roundtrip_1MiB/" + tn + "/raw").c_str(), raw_round_trip, t, kLarge)
            ->Unit(kMicrosecond)
            ->UseRealTime();
    }
    RegisterBenchmark("debug/dropped_by_filter", debug_dropped)->Unit(kNanosecond);
    RegisterBenchmark("debug/printed_to_devnull", debug_printed)->Unit(kNanosecond);
    RegisterBenchmark("debug/printf_to_devnull", printf_line)->Unit(kNanosecond);
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    register_all();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
