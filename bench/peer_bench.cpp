// vek_peer_bench: the listening kit against the listeners a host writes
// by hand and against libzmq and nng, every server a daemon process of its
// own, every figure beside its baseline in the same run.
//
// - Round trips of 5 bytes, a platform-layer client against a kit daemon:
//   in the ticks mode beside its floor (one 1 ms tick plus the exchange,
//   with the platform layer's allocations and copies, against a raw echo
//   daemon) and beside a listener that reads with vek_ipc_read_message in
//   the ticks mode (two ticks); in the poll mode beside a raw blocking
//   exchange (a frame written, its echo read back) with a blocking echo
//   daemon, an epoll echo daemon and the kit, the fastest taken as the base.
// - Requests per second of 20 concurrent clients (16-byte payloads, back to
//   back): platform-layer clients in the poll mode against the kit on 1 to
//   8 threads and against a thread-per-connection listener reading with
//   vek_ipc_read_message in the poll mode; libzmq REQ clients against a
//   ROUTER echo with 4 I/O threads; nng req clients against rep; raw clients
//   against a single-threaded epoll echo.
// - VmRSS per connection of 1,000 idle connections (each made one round
//   trip), beside the epoll echo and the thread-per-connection listener.
// - The p99 round trip of 8 clients against the kit, alone and beside a peer
//   that trickles 1 byte every 90 ms and one that floods without reading.
//
// After Google Benchmark's table come the medians and the goals.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "call_count.h"
#include "figures.h"
#include "peer_bench.h"
#include "peer_listener.h"
#include "vek_base_standin.h"
#include "vek_linux_common.h"

namespace {

using namespace vek_peer_bench;
using Clock = std::chrono::steady_clock;

struct Options {
    std::uint32_t kit_threads = 6;  // for every figure but the rates: the best rate on 5 cores
    std::vector<std::uint32_t> kit_thread_list = {1, 2, 3, 4, 6, 8};
    int window_ms = 100;  // one iteration of a rate or a latency figure
};
Options g_options;

constexpr int kClients = 20;
constexpr int kLatencyClients = 8;
constexpr int kIdle = 1000;

using vek_bench::ReadWait;

DaemonSetup setup_of(Server server, Transport t = Transport::unix_domain, std::uint32_t read_wait = 0) {
    DaemonSetup setup;
    setup.server = server;
    setup.transport = t;
    setup.threads = g_options.kit_threads;
    setup.read_wait = read_wait;
    return setup;
}

enum class Client { platform, raw, floor };

std::unique_ptr<Requester> make_client(Client c, const Endpoint &ep, std::size_t size) {
    switch (c) {
        case Client::platform: return platform_client(ep, size);
        case Client::raw: return raw_client(ep, size);
        case Client::floor: return floor_client(ep, size);
    }
    return nullptr;
}

// ---- Round trips ---------------------------------------------------------------

void round_trip(benchmark::State &state, DaemonSetup setup, Client kind, std::uint32_t wait) {
    vek_debug_flags = 0;
    const ReadWait mode(wait);
    Daemon daemon(setup);
    if (!daemon.ready()) {
        state.SkipWithError("the daemon did not start");
        return;
    }
    const std::unique_ptr<Requester> client = make_client(kind, daemon.endpoint(), 5);
    if (!client->round_trip()) {
        state.SkipWithError("the first round trip failed");
        return;
    }
    vek_bench::start_counting(client->fd());
    for (auto _ : state) {
        if (!client->round_trip()) {
            state.SkipWithError("a round trip failed");
            break;
        }
    }
    const vek_bench::CallCounts counts = vek_bench::stop_counting();
    if (state.iterations() > 0)
        state.counters["ticks"] = static_cast<double>(counts.ticks) / static_cast<double>(state.iterations());
}

// ---- Requests per second -------------------------------------------------------

using Factory = std::function<std::unique_ptr<Requester>(const Endpoint &)>;

// Each iteration counts the round trips the pool completes in one window.
void measure_rate(benchmark::State &state, Pool &pool) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // all connected and going
    std::uint64_t total = 0;
    for (auto _ : state) {
        const std::uint64_t c0 = pool.completed();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(g_options.window_ms));
        const std::uint64_t c1 = pool.completed();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        total += c1 - c0;
        if (pool.failed()) {
            state.SkipWithError("a client's round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(total));
}

void rate(benchmark::State &state, DaemonSetup setup, std::uint32_t wait, Factory make) {
    vek_debug_flags = 0;
    const ReadWait mode(wait);
    Daemon daemon(setup);
    if (!daemon.ready()) {
        state.SkipWithError("the daemon did not start");
        return;
    }
    std::vector<std::unique_ptr<Requester>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(make(daemon.endpoint()));
    Pool pool(std::move(clients));
    measure_rate(state, pool);
}

void rate_zmq(benchmark::State &state, bool shared) {
    void *context = shared ? zmq_shared_context(4) : nullptr;
    rate(state, setup_of(Server::zmq), 0,
         [context](const Endpoint &ep) { return zmq_client(ep, context, 16); });
    zmq_context_end(context);  // after the pool's clients have closed their sockets
}

// ---- Idle connections ------------------------------------------------------------

void idle_rss(benchmark::State &state, DaemonSetup setup) {
    vek_debug_flags = 0;
    for (auto _ : state) {
        Daemon daemon(setup);
        if (!daemon.ready()) {
            state.SkipWithError("the daemon did not start");
            return;
        }
        // One connection first, so that what any connection's first use
        // brings (a thread's stack, an arena) is in the figure before.
        if (!raw_client(daemon.endpoint(), 5)->round_trip()) {
            state.SkipWithError("the first round trip failed");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long before = daemon.rss_kib();
        std::vector<std::unique_ptr<Requester>> idle;
        for (int i = 0; i < kIdle; ++i) {
            idle.push_back(raw_client(daemon.endpoint(), 5));
            if (!idle.back()->round_trip()) {
                state.SkipWithError("a connection's round trip failed");
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long after = daemon.rss_kib();
        state.counters["rss_before_KiB"] = static_cast<double>(before);
        state.counters["rss_after_KiB"] = static_cast<double>(after);
        state.counters["KiB_per_conn"] = static_cast<double>(after - before) / kIdle;
    }
}

// ---- A trickling and a flooding peer ------------------------------------------------

// Writes one 5-byte request a byte every 90 ms, reads its answer, again.
void trickle(const Endpoint &ep, const std::atomic<bool> &stop, std::atomic<int> &bytes) {
    test_peer::Fd fd = connect_raw(ep);
    const Bytes frame = test_peer::make_frame(payload_of(5));
    Bytes answer(frame.size());
    while (!stop.load()) {
        for (std::size_t i = 0; i < frame.size() && !stop.load(); ++i) {
            if (::send(fd.get(), &frame[i], 1, MSG_NOSIGNAL) != 1) return;
            ++bytes;
            for (int t = 0; t < 9 && !stop.load(); ++t)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!stop.load() && !test_peer::read_exact(fd.get(), answer.data(), answer.size(), 2000)) return;
    }
}

// Writes 16-byte requests as fast as the kit takes them and never reads;
// connects again whenever the kit closes it.
void flood(const Endpoint &ep, const std::atomic<bool> &stop, std::atomic<int> &connections) {
    const Bytes one = test_peer::make_frame(payload_of(16));
    Bytes many;
    for (int i = 0; i < 256; ++i) many.insert(many.end(), one.begin(), one.end());
    while (!stop.load()) {
        test_peer::Fd fd = connect_raw(ep);
        if (!fd.valid()) return;
        ++connections;
        std::size_t at = 0;
        while (!stop.load()) {
            pollfd p{fd.get(), POLLOUT, 0};
            if (::poll(&p, 1, 10) != 1) continue;
            if (p.revents & (POLLERR | POLLHUP)) break;
            const ssize_t w =
                ::send(fd.get(), many.data() + at, many.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && errno != EAGAIN) break;
            if (w > 0) at = (at + static_cast<std::size_t>(w)) % many.size();  // a whole number of frames
        }
    }
}

double percentile(std::vector<float> &v, double p) {
    if (v.empty()) return 0;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

void latency(benchmark::State &state, bool disturbed) {
    vek_debug_flags = 0;
    const ReadWait mode(VEK_IPC_READ_WAIT_POLL);
    Daemon daemon(setup_of(Server::kit));
    if (!daemon.ready()) {
        state.SkipWithError("the daemon did not start");
        return;
    }
    std::atomic<bool> stop{false};
    std::atomic<int> trickled{0};
    std::atomic<int> floods{0};
    std::vector<std::thread> others;
    if (disturbed) {
        others.emplace_back([&] { trickle(daemon.endpoint(), stop, trickled); });
        others.emplace_back([&] { flood(daemon.endpoint(), stop, floods); });
    }
    std::vector<std::unique_ptr<Requester>> clients;
    for (int i = 0; i < kLatencyClients; ++i) clients.push_back(platform_client(daemon.endpoint(), 16));
    Pool pool(std::move(clients));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pool.record(true);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(g_options.window_ms));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    const bool failed = pool.failed();
    std::vector<float> micros = pool.stop();
    stop = true;
    for (std::thread &t : others) t.join();
    if (failed) state.SkipWithError("a client's round trip failed");
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
    state.counters["round_trips"] = static_cast<double>(micros.size());
    if (disturbed) {
        state.counters["trickled_bytes"] = trickled.load();
        state.counters["flood_conns"] = floods.load();
        // The kit's own count of the connections it closed for an overflowing queue.
        const std::string kit = daemon.stop();
        const std::size_t at = kit.find("closed by peer, ");
        unsigned long long overflow = 0;
        if (at != std::string::npos &&
            std::sscanf(kit.c_str() + at, "closed by peer, %llu overflow", &overflow) == 1)
            state.counters["overflow_closes"] = static_cast<double>(overflow);
    }
}

}  // namespace

namespace {

// ---- The medians and the goals -------------------------------------------------

using vek_bench::Figure;
using vek_bench::Figures;

__attribute__((format(printf, 1, 2))) std::string fmt(const char *format, ...) {
    char text[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

class GoalReporter : public vek_bench::FigureReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        figures_ = figures();
        std::printf("\nGoals (medians of %s)\n", repetitions_seen() ? "the repetitions" : "one run each");
        std::printf("%-62s %-10s %-34s %s\n", "What", "Goal", "Measured", "");
        for (const char *t : {"unix", "tcp"}) round_trip_goals(t);
        rate_goals();
        idle_goal();
        latency_goal();
        std::fflush(stdout);
    }

private:
    const Figure *find(const std::string &name) const {
        const auto it = figures_.find(name);
        return it == figures_.end() ? nullptr : &it->second;
    }
    double counter(const std::string &name, const std::string &key) const {
        const Figure *f = find(name);
        if (f == nullptr) return -1;
        const auto it = f->counters.find(key);
        return it == f->counters.end() ? -1 : it->second;
    }
    static void line(const std::string &what, const std::string &goal, const std::string &measured,
                     bool met) {
        std::printf("%-62s %-10s %-34s %s\n", what.c_str(), goal.c_str(), measured.c_str(),
                    met ? "met" : "MISSED");
    }

    void round_trip_goals(const std::string &t) {
        const std::string p = "peer/roundtrip_5B/" + t + "/";
        const Figure *kit = find(p + "kit/ticks");
        const Figure *floor = find(p + "floor");
        const Figure *reader = find(p + "reader_listener/ticks");
        if (kit != nullptr && floor != nullptr) {
            const double r = kit->seconds / floor->seconds;
            line(t + ": ticks client vs kit / floor (1 tick + exchange)", "<= 1.05x",
                 fmt("%.1f us / %.1f us = %.3fx", kit->seconds * 1e6, floor->seconds * 1e6, r), r <= 1.05);
        }
        if (reader != nullptr && floor != nullptr) {
            std::printf("%-62s %-10s %-34s\n",
                        (t + ":   beside it, the reader-based listener / floor").c_str(), "",
                        fmt("%.1f us / %.1f us = %.3fx", reader->seconds * 1e6, floor->seconds * 1e6,
                            reader->seconds / floor->seconds)
                            .c_str());
        }
        // Against the fastest raw exchange of the run: with the blocking echo,
        // the epoll echo, or the kit itself serving a raw client.
        const Figure *poll = find(p + "kit/poll");
        const Figure *raw = nullptr;
        std::string which;
        for (const char *server : {"raw", "raw/epoll_server", "raw/kit_server"}) {
            const Figure *f = find(p + server);
            if (f != nullptr && (raw == nullptr || f->seconds < raw->seconds)) {
                raw = f;
                which = server;
            }
        }
        if (poll != nullptr && raw != nullptr) {
            const double r = poll->seconds / raw->seconds;
            line(t + ": poll client vs kit / fastest raw blocking exchange", "<= 1.3x",
                 fmt("%.1f us / %.1f us = %.3fx", poll->seconds * 1e6, raw->seconds * 1e6, r), r <= 1.3);
            std::printf("%-62s\n", (t + ":   (the fastest: " + which + ")").c_str());
        }
    }

    // The kit's best rate over the thread counts run, and that count.
    std::pair<double, std::uint32_t> best_kit() const {
        std::pair<double, std::uint32_t> best{-1, 0};
        for (std::uint32_t n : g_options.kit_thread_list) {
            const double r =
                counter("peer/rate_16B/20_clients/kit/threads:" + std::to_string(n), "items_per_second");
            if (r > best.first) best = {r, n};
        }
        return best;
    }

    void rate_goal(const std::string &what, double kit, double base, double factor, bool strictly) {
        if (kit <= 0 || base <= 0) return;
        const double r = kit / base;
        line(what, fmt(strictly ? "> %.1fx" : ">= %.1fx", factor),
             fmt("%.0f/s / %.0f/s = %.2fx", kit, base, r), strictly ? r > factor : r >= factor);
    }

    void rate_goals() {
        const std::string p = "peer/rate_16B/20_clients/";
        const auto [kit, n] = best_kit();
        if (kit <= 0) return;
        for (std::uint32_t t : g_options.kit_thread_list) {
            const double r = counter(p + "kit/threads:" + std::to_string(t), "items_per_second");
            if (r > 0)
                std::printf("%-62s %-10s %.0f/s%s\n",
                            fmt("20 clients: kit, vek_peer_set_threads(%u)", t).c_str(), "", r,
                            t == n ? "  (best)" : "");
        }
        rate_goal(fmt("20 clients: kit (%u threads) / thread-per-connection reader", n), kit,
                  counter(p + "reader_listener/poll", "items_per_second"), 1.0, false);
        const double zmq = std::max(counter(p + "zmq_router_4io/client_contexts", "items_per_second"),
                                    counter(p + "zmq_router_4io/shared_client_context", "items_per_second"));
        rate_goal("20 clients: kit / libzmq ROUTER, 4 I/O threads (better of two)", kit, zmq, 2.5, false);
        rate_goal("20 clients: kit / nng rep", kit, counter(p + "nng_rep/32_contexts", "items_per_second"),
                  1.0, true);
        rate_goal("20 clients: kit / raw clients, single-threaded epoll echo", kit,
                  counter(p + "raw/epoll_1thread", "items_per_second"), 1.0, false);
    }

    void idle_goal() {
        const double kit = counter("peer/idle_1000/kit", "KiB_per_conn");
        if (kit < 0) return;
        const double epoll = counter("peer/idle_1000/epoll_1thread", "KiB_per_conn");
        const double reader = counter("peer/idle_1000/reader_listener", "KiB_per_conn");
        line("1,000 idle connections: kit's VmRSS per connection", "<= 8 KiB",
             fmt("%.2f KiB (epoll %.2f, threads %.2f)", kit, epoll, reader), kit <= 8.0);
    }

    void latency_goal() {
        const double alone = counter("peer/p99_16B/8_clients/kit/alone", "p99_us");
        const double beside = counter("peer/p99_16B/8_clients/kit/beside_trickle_flood", "p99_us");
        if (alone <= 0 || beside <= 0) return;
        const double r = beside / alone;
        line("p99 round trip beside a trickling and a flooding peer / alone", "<= 2x",
             fmt("%.1f us / %.1f us = %.2fx", beside, alone, r), r <= 2.0);
    }

    Figures figures_;
};

void register_round_trips() {
    using benchmark::RegisterBenchmark;
    constexpr auto ticks = VEK_IPC_READ_WAIT_TICKS;
    constexpr auto poll = VEK_IPC_READ_WAIT_POLL;
    for (const Transport t : {Transport::unix_domain, Transport::tcp}) {
        const std::string p =
            std::string("peer/roundtrip_5B/") + (t == Transport::unix_domain ? "unix" : "tcp") + "/";
        const auto reg = [&](const std::string &name, DaemonSetup setup, Client c, std::uint32_t wait) {
            RegisterBenchmark((p + name).c_str(), round_trip, setup, c, wait)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
        };
        reg("kit/ticks", setup_of(Server::kit, t), Client::platform, ticks);
        reg("reader_listener/ticks", setup_of(Server::reader, t, ticks), Client::platform, ticks);
        reg("floor", setup_of(Server::echo, t), Client::floor, ticks);
        reg("kit/poll", setup_of(Server::kit, t), Client::platform, poll);
        reg("reader_listener/poll", setup_of(Server::reader, t, poll), Client::platform, poll);
        reg("raw", setup_of(Server::echo, t), Client::raw, poll);
        reg("raw/epoll_server", setup_of(Server::epoll, t), Client::raw, poll);
        reg("raw/kit_server", setup_of(Server::kit, t), Client::raw, poll);
    }
}

void register_rates() {
    using benchmark::RegisterBenchmark;
    const std::string p = "peer/rate_16B/20_clients/";
    const auto reg = [&](const std::string &name, auto fn, auto... args) {
        RegisterBenchmark((p + name).c_str(), fn, args...)->Unit(benchmark::kMillisecond)->UseManualTime();
    };
    const Factory platform = [](const Endpoint &ep) { return platform_client(ep, 16); };
    for (std::uint32_t n : g_options.kit_thread_list) {
        DaemonSetup setup = setup_of(Server::kit);
        setup.threads = n;
        reg("kit/threads:" + std::to_string(n), rate, setup, VEK_IPC_READ_WAIT_POLL, platform);
    }
    reg("reader_listener/poll", rate,
        setup_of(Server::reader, Transport::unix_domain, VEK_IPC_READ_WAIT_POLL), VEK_IPC_READ_WAIT_POLL,
        platform);
    if (have_zmq()) {
        reg("zmq_router_4io/client_contexts", rate_zmq, false);
        reg("zmq_router_4io/shared_client_context", rate_zmq, true);
    }
    if (have_nng()) {
        reg("nng_rep/32_contexts", rate, setup_of(Server::nng), 0u,
            Factory([](const Endpoint &ep) { return nng_client(ep, 16); }));
    }
    reg("raw/epoll_1thread", rate, setup_of(Server::epoll), 0u,
        Factory([](const Endpoint &ep) { return raw_client(ep, 16); }));
}

void register_all() {
    using benchmark::RegisterBenchmark;
    register_round_trips();
    register_rates();
    for (const auto &[name, server] : {std::pair{"kit", Server::kit},
                                       {"epoll_1thread", Server::epoll},
                                       {"reader_listener", Server::reader}}) {
        RegisterBenchmark((std::string("peer/idle_1000/") + name).c_str(), idle_rss, setup_of(server))
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    for (const bool disturbed : {false, true}) {
        RegisterBenchmark(disturbed ? "peer/p99_16B/8_clients/kit/beside_trickle_flood"
                                    : "peer/p99_16B/8_clients/kit/alone",
                          latency, disturbed)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
    }
}

std::vector<std::uint32_t> number_list(const std::string &text) {
    std::vector<std::uint32_t> out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t comma = text.find(',', at);
        const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const unsigned long n = std::strtoul(item.c_str(), nullptr, 10);
        if (n >= 1 && n <= 64) out.push_back(static_cast<std::uint32_t>(n));
        at = comma == std::string::npos ? text.size() : comma + 1;
    }
    return out;
}

// Takes this program's own flags out of argv; false on a bad one.
bool parse_options(int &argc, char **argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--kit-threads=", 0) == 0) {
            const std::vector<std::uint32_t> n = number_list(arg.substr(14));
            if (n.size() != 1) return false;
            g_options.kit_threads = n[0];
        } else if (arg.rfind("--kit-thread-list=", 0) == 0) {
            g_options.kit_thread_list = number_list(arg.substr(18));
            if (g_options.kit_thread_list.empty()) return false;
        } else if (arg.rfind("--window-ms=", 0) == 0) {
            g_options.window_ms = std::atoi(arg.c_str() + 12);
            if (g_options.window_ms < 1) return false;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return true;
}

// 1,000 connections and their daemons' ends need the descriptors.
void raise_descriptor_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return serve_main(argc, argv);
    raise_descriptor_limit();  // before the daemons start: they inherit it
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (!parse_options(argc, argv)) {
        std::fprintf(stderr, "--kit-threads=N, --kit-thread-list=N,N,... (1 to 64), --window-ms=N\n");
        return 1;
    }
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("kit_threads", std::to_string(g_options.kit_threads));
    register_all();
    GoalReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
