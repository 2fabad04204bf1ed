// The field harness's kit-daemon runs: a daemon process built on the
// listening kit echoes every message, and platform-layer clients check each
// answer byte for byte against what they sent.  An answer that is not what
// the client sent counts as corrupt, and any corrupt answer fails the run.
//
//   vek_field kit_daemon stall unix|tcp    clients that pause between requests, and a raw peer
//                                          that stalls 150 ms inside every 20th frame
//   vek_field kit_daemon killed unix|tcp   clients beside peers killed with SIGKILL: one in
//                                          the middle of 1 MiB round trips, one inside a frame
//   vek_field kit_daemon lossy PERCENT     clients over TCP on a loopback that drops PERCENT %
//                                          of TCP packets, in a network namespace of its own
#include "kit_daemon_run.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <climits>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lossy_link.h"
#include "peer_listener.h"
#include "vek_base_standin.h"
#include "vek_linux_common.h"
#include "vek_peer.h"

extern char **environ;

namespace vek_field {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

int g_passed = 0;
int g_failed = 0;

void check(bool ok, const std::string &what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
    ++(ok ? g_passed : g_failed);
}

int finish() {
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}

[[noreturn]] void skip(const char *reason) {
    std::printf("SKIP: %s\n", reason);
    std::exit(77);
}

// The payload of a client's request seq: the client and the number first,
// then bytes that follow from both; sizes run from 5 to max_size.
Bytes payload_for(std::uint32_t client, std::uint32_t seq, std::size_t max_size) {
    const std::size_t size = 5 + (seq * 7919u + client * 104729u) % (max_size - 4);
    Bytes b(size);
    b[0] = static_cast<std::uint8_t>(client);
    b[1] = static_cast<std::uint8_t>(seq >> 16);
    b[2] = static_cast<std::uint8_t>(seq >> 8);
    b[3] = static_cast<std::uint8_t>(seq);
    std::uint32_t x = seq * 2654435761u + client * 40503u + 1;
    for (std::size_t i = 4; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = static_cast<std::uint8_t>(x);
    }
    return b;
}

enum class Transport { unix_domain, tcp };

struct Endpoint {
    Transport transport = Transport::unix_domain;
    std::string sock_id;
    std::uint16_t port = 0;

    void apply() const {
        set_sock_id(sock_id.c_str());
        set_vekc_ipc_protocol(transport == Transport::unix_domain ? VEK_IPC_PROTOCOL_UNIX
                                                                  : VEK_IPC_PROTOCOL_TCP);
        set_vek_ipc_vekc_addr(0x7f000001u);
        set_vek_ipc_vekc_port(port);
    }
};

// ---- The daemon ------------------------------------------------------------------

vek_peer *g_kit = nullptr;

extern "C" void on_term(int /*signo*/) {
    vek_peer_stop(g_kit);  // async-signal-safe
}

void echo(vek_peer *kit, vek_peer_conn_t conn, const std::uint8_t *payload, std::uint32_t len,
          void * /*user*/) {
    (void)vek_peer_send(kit, conn, payload, len);
}

// The daemon's counters, as it writes them to the harness when it stops.
struct DaemonStats {
    std::uint64_t accepted = 0, frames_in = 0, frames_out = 0, dropped_checksum = 0, closed = 0,
                  refused_length = 0, error = 0;
};

// The child: listens where the endpoint says, echoes until SIGTERM, then
// writes "ready PORT" before and its counters after to out.
[[noreturn]] void daemon_main(const Endpoint &ep, int out) {
    ep.apply();
    std::uint32_t listener = 0;
    if (vek_peer_new(&g_kit, nullptr) != VEK_STATUS_SUCCESS ||
        vek_peer_set_threads(g_kit, 2) != VEK_STATUS_SUCCESS ||
        vek_peer_on_message(g_kit, echo) != VEK_STATUS_SUCCESS ||
        vek_peer_listen(g_kit, VEK_IPC_TYPE_VEKC_SYNC, "field", nullptr, &listener) != VEK_STATUS_SUCCESS) {
        ::_exit(3);
    }
    struct sigaction sa {};
    sa.sa_handler = on_term;
    ::sigaction(SIGTERM, &sa, nullptr);
    const std::string ready = "ready " + std::to_string(vek_peer_listener_port(g_kit, listener)) + "\n";
    if (::write(out, ready.data(), ready.size()) != static_cast<ssize_t>(ready.size())) ::_exit(4);
    const vek_status_t run = vek_peer_run(g_kit);
    vek_peer_stats s{};
    vek_peer_listener_stats(g_kit, 0, &s);
    char line[256];
    const int n = std::snprintf(
        line, sizeof line,
        "stats %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n",
        s.accepted, s.frames_in, s.frames_out, s.dropped_checksum, s.ended[VEK_PEER_END_CLOSED],
        s.ended[VEK_PEER_END_REFUSED_LENGTH], s.ended[VEK_PEER_END_ERROR]);
    const bool written = ::write(out, line, static_cast<std::size_t>(n)) == n;
    vek_peer_free(g_kit);
    ::_exit(run == VEK_STATUS_SUCCESS && written ? 0 : 5);
}

std::string read_line(int fd, int timeout_ms) {
    std::string line;
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        char c = 0;
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return "";
}

// A kit daemon in a process of its own, forked before any thread starts.
class KitDaemon {
public:
    explicit KitDaemon(Transport t) {
        endpoint_.transport = t;
        endpoint_.sock_id = "fieldkit-" + std::to_string(static_cast<long>(::getpid()));
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::fflush(stdout);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            daemon_main(endpoint_, fds[1]);
        }
        ::close(fds[1]);
        from_ = fds[0];
        unsigned port = 0;
        ready_ = pid_ > 0 && std::sscanf(read_line(from_, 10000).c_str(), "ready %u", &port) == 1;
        endpoint_.port = static_cast<std::uint16_t>(port);
    }
    ~KitDaemon() { (void)stop(); }
    KitDaemon(const KitDaemon &) = delete;
    KitDaemon &operator=(const KitDaemon &) = delete;

    bool ready() const { return ready_; }
    const Endpoint &endpoint() const { return endpoint_; }

    // Stops it with SIGTERM; its counters, and whether it stopped cleanly.
    std::optional<DaemonStats> stop() {
        if (pid_ <= 0) return std::nullopt;
        ::kill(pid_, SIGTERM);
        DaemonStats s;
        const std::string line = read_line(from_, 10000);
        const bool parsed = std::sscanf(line.c_str(),
                                        "stats %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
                                        " %" SCNu64 " %" SCNu64,
                                        &s.accepted, &s.frames_in, &s.frames_out, &s.dropped_checksum,
                                        &s.closed, &s.refused_length, &s.error) == 7;
        int wstatus = 0;
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (::waitpid(pid_, &wstatus, WNOHANG) == 0 && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (Clock::now() >= until) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &wstatus, 0);
        }
        pid_ = -1;
        ::close(from_);
        const bool clean = WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
        return parsed && clean ? std::optional<DaemonStats>(s) : std::nullopt;
    }

private:
    Endpoint endpoint_;
    pid_t pid_ = -1;
    int from_ = -1;
    bool ready_ = false;
};

// ---- The clients -------------------------------------------------------------------

struct Tally {
    std::atomic<int> intact{0};
    std::atomic<int> corrupt{0};
    std::atomic<int> lost{0};     // no answer: the channel failed or the time ran out
    std::atomic<int> reopens{0};  // channels opened again after one failed
};

enum class Answer { intact, corrupt, gone };

// An answer is intact when it is every byte that was sent, and no more.
bool same_bytes(const std::uint8_t *got, std::size_t len, const Bytes &sent) {
    return len == sent.size() && std::memcmp(got, sent.data(), len) == 0;
}

// Waits for the answer to one request, for at most 20 s.
Answer await_answer(ipc_ctx *ctx, const Bytes &sent) {
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until) {
        std::uint8_t *msg = nullptr;
        std::int32_t len = 0;
        const vek_status_t st = vek_linux_ipc_receive(ctx, 500, &msg, &len);
        if (len > 0) {
            const bool same = same_bytes(msg, static_cast<std::size_t>(len), sent);
            vek_linux_mem_free(msg);
            return same ? Answer::intact : Answer::corrupt;
        }
        vek_linux_mem_free(msg);
        if (st != VEK_STATUS_IPC_TIMEOUT && st != VEK_STATUS_SUCCESS) return Answer::gone;
    }
    return Answer::gone;
}

ipc_ctx *open_channel() {
    ipc_ctx *ctx = nullptr;
    return vek_linux_ipc_open(VEK_IPC_TYPE_VEKC_SYNC, "field", &ctx) == VEK_STATUS_SUCCESS ? ctx : nullptr;
}

struct ClientPlan {
    std::uint32_t id = 0;
    std::size_t max_size = 600;
    int pause_every = 0;  // pause 150 ms before every such request; 0: never
    Clock::time_point until;
};

// One platform-layer client: requests back to back until the time is up;
// a channel that fails is opened again (what was waiting on it is lost).
void client(const ClientPlan &plan, Tally &tally) {
    ipc_ctx *ctx = open_channel();
    for (std::uint32_t seq = 0; Clock::now() < plan.until; ++seq) {
        if (ctx == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ctx = open_channel();
            ++tally.reopens;
            continue;
        }
        if (plan.pause_every > 0 && seq % static_cast<std::uint32_t>(plan.pause_every) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const Bytes payload = payload_for(plan.id, seq, plan.max_size);
        Bytes buf(4);
        buf.insert(buf.end(), payload.begin(), payload.end());
        Answer a = Answer::gone;
        if (vek_linux_ipc_send(ctx, buf.data(), static_cast<std::uint32_t>(buf.size())) == VEK_STATUS_SUCCESS)
            a = await_answer(ctx, payload);
        if (a == Answer::intact) ++tally.intact;
        if (a == Answer::corrupt) ++tally.corrupt;
        if (a == Answer::gone) {
            ++tally.lost;
            vek_linux_ipc_close(&ctx);
        }
    }
    vek_linux_ipc_close(&ctx);
}

// Starts count clients on threads; joins them when the time is up.
class Clients {
public:
    Clients(int count, ClientPlan plan, Tally &tally) {
        for (int i = 0; i < count; ++i) {
            plan.id = static_cast<std::uint32_t>(i);
            threads_.emplace_back([plan, &tally] { client(plan, tally); });
        }
    }
    ~Clients() { join(); }
    Clients(const Clients &) = delete;
    Clients &operator=(const Clients &) = delete;
    void join() {
        for (std::thread &t : threads_) t.join();
        threads_.clear();
    }

private:
    std::vector<std::thread> threads_;
};

void report(const char *what, const Tally &t) {
    std::printf("%s: %d intact, %d corrupt, %d lost, %d reopened\n", what, t.intact.load(), t.corrupt.load(),
                t.lost.load(), t.reopens.load());
}

test_peer::Fd connect_raw(const Endpoint &ep) {
    if (ep.transport == Transport::unix_domain) {
        test_peer::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = test_peer::listener_path(VEK_IPC_TYPE_VEKC_SYNC, "", ep.sock_id);
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) fd.reset();
        return fd;
    }
    test_peer::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ep.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) fd.reset();
    return fd;
}

// A raw peer that writes frames whole, except every 20th, which it stalls
// 150 ms inside; it reads each answer before the next frame.
void staller(const Endpoint &ep, int frames, Tally &tally) {
    const test_peer::Fd fd = connect_raw(ep);
    for (int seq = 0; seq < frames; ++seq) {
        const Bytes frame = test_peer::make_frame(payload_for(100, static_cast<std::uint32_t>(seq), 600));
        const std::size_t half = seq % 20 == 19 ? frame.size() / 2 : frame.size();
        bool ok = fd.valid() && test_peer::write_all(fd.get(), frame.data(), half);
        if (ok && half < frame.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            ok = test_peer::write_all(fd.get(), frame.data() + half, frame.size() - half);
        }
        Bytes answer(frame.size());
        if (!ok || !test_peer::read_exact(fd.get(), answer.data(), answer.size(), 10000)) {
            ++tally.lost;
            return;
        }
        ++(same_bytes(answer.data(), answer.size(), frame) ? tally.intact : tally.corrupt);
    }
}

// max_unanswered: frames whose answer may be lost with a killed client
// (one at most for each, since a client asks again only once answered).
void check_stats(const std::optional<DaemonStats> &s, std::uint64_t min_closed,
                 std::uint64_t max_unanswered) {
    check(s.has_value(), "the daemon stopped on SIGTERM and gave its counters");
    if (!s) return;
    std::printf("daemon: %" PRIu64 " accepted, %" PRIu64 " frames in, %" PRIu64 " out, %" PRIu64
                " dropped for a bad checksum, %" PRIu64 " closed by peer, %" PRIu64
                " refused length, %" PRIu64 " errors\n",
                s->accepted, s->frames_in, s->frames_out, s->dropped_checksum, s->closed, s->refused_length,
                s->error);
    check(s->dropped_checksum == 0 && s->refused_length == 0, "the daemon met no bad frame");
    check(s->frames_out <= s->frames_in && s->frames_in - s->frames_out <= max_unanswered,
          "the daemon answered every frame it took" +
              std::string(max_unanswered > 0 ? ", but for the killed clients' last" : ""));
    check(s->closed >= min_closed, "the daemon saw every client's end as closed by its peer");
}

int run_stall(Transport t) {
    constexpr int kClients = 4;
    constexpr int kStallFrames = 100;
    KitDaemon daemon(t);
    check(daemon.ready(), "the kit daemon listens");
    if (!daemon.ready()) return finish();
    daemon.endpoint().apply();
    Tally clients;
    Tally stalled;
    {
        ClientPlan plan;
        plan.pause_every = 50;
        plan.until = Clock::now() + std::chrono::seconds(4);
        Clients running(kClients, plan, clients);
        staller(daemon.endpoint(), kStallFrames, stalled);
    }
    report("clients pausing between requests", clients);
    report("peer stalling inside frames", stalled);
    check(clients.corrupt == 0 && stalled.corrupt == 0, "no corrupt answer");
    check(clients.lost == 0 && clients.intact > 0, "every client request was answered");
    check(stalled.intact == kStallFrames, "every frame of the stalling peer was answered whole");
    check_stats(daemon.stop(), kClients + 1, 0);
    return finish();
}

// A client process to be killed: "rounds" makes 1 MiB round trips with the
// platform layer until it is killed; "inside" writes half a frame and kills
// itself there.
int victim(int argc, char **argv) {
    if (argc != 5) return 2;
    Endpoint ep;
    ep.sock_id = argv[1];
    ep.transport = std::strcmp(argv[2], "tcp") == 0 ? Transport::tcp : Transport::unix_domain;
    ep.port = static_cast<std::uint16_t>(std::atoi(argv[3]));
    ep.apply();
    if (std::strcmp(argv[4], "inside") == 0) {
        const test_peer::Fd fd = connect_raw(ep);
        const Bytes frame = test_peer::make_frame(payload_for(200, 0, 600));
        if (!fd.valid() || !test_peer::write_all(fd.get(), frame.data(), frame.size() / 2)) return 1;
        std::printf("sending\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::raise(SIGKILL);
    }
    ipc_ctx *ctx = open_channel();
    if (ctx == nullptr) return 1;
    Bytes buf(4 + (1u << 20), 0x5A);
    std::printf("sending\n");
    std::fflush(stdout);
    for (;;) {
        if (vek_linux_ipc_send(ctx, buf.data(), static_cast<std::uint32_t>(buf.size())) != VEK_STATUS_SUCCESS)
            return 1;
        (void)await_answer(ctx, Bytes(buf.begin() + 4, buf.end()));
    }
}

// Starts a victim and, once it is under way, kills it (or lets it kill
// itself); true when it died of SIGKILL.
bool kill_a_client(const Endpoint &ep, const char *mode) {
    // The program itself, again: under the emulator of a cross build when
    // the test runs under one (VEK_FIELD_RUN), which a target program cannot
    // exec by itself.
    std::vector<std::string> args;
    if (const char *run = std::getenv("VEK_FIELD_RUN")) {
        std::istringstream words(run);
        for (std::string word; words >> word;) args.push_back(word);
    }
    char self[PATH_MAX] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return false;
    for (const std::string &arg : {std::string(self), std::string("kit_daemon"), std::string("victim"),
                                   ep.sock_id, std::string(ep.transport == Transport::tcp ? "tcp" : "unix"),
                                   std::to_string(ep.port), std::string(mode)}) {
        args.push_back(arg);
    }
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    const bool spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    const bool sending = spawned && read_line(out[0], 10000) == "sending";
    ::close(out[0]);
    if (!spawned) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGKILL);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    return sending && WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL;
}

int run_killed(Transport t) {
    constexpr int kClients = 3;
    KitDaemon daemon(t);
    check(daemon.ready(), "the kit daemon listens");
    if (!daemon.ready()) return finish();
    daemon.endpoint().apply();
    Tally clients;
    bool killed_rounds = false;
    bool killed_inside = false;
    int after = 0;
    {
        ClientPlan plan;
        plan.until = Clock::now() + std::chrono::seconds(3);
        Clients running(kClients, plan, clients);
        killed_rounds = kill_a_client(daemon.endpoint(), "rounds");
        killed_inside = kill_a_client(daemon.endpoint(), "inside");
        after = clients.intact.load();
    }
    report("clients beside the killed ones", clients);
    check(killed_rounds, "a client killed in the middle of 1 MiB round trips");
    check(killed_inside, "a client killed inside a frame");
    check(clients.corrupt == 0, "no corrupt answer");
    check(clients.lost == 0, "every request of the other clients was answered");
    check(clients.intact > after, "the other clients were answered after the kills");
    check_stats(daemon.stop(), kClients + 2, 1);
    return finish();
}

// ---- The lossy link ---------------------------------------------------------------

int run_lossy(int percent) {
    constexpr int kClients = 4;
    if (::geteuid() != 0) skip("the lossy link needs root for a network namespace of its own");
    if (!lossy::run_command({"nft", "--version"})) skip("the lossy link needs nft (Debian's nftables)");
    if (::unshare(CLONE_NEWNET) != 0) skip("no network namespace could be made here");
    check(lossy::loopback_up(), "the namespace's loopback is up with MTU 1500");
    check(lossy::add_table("vek_field_kit") && lossy::add_chain("vek_field_kit", "out", "output"),
          "an nftables chain on the loopback's output");
    KitDaemon daemon(Transport::tcp);  // in the namespace: the fork keeps it
    check(daemon.ready(), "the kit daemon listens on TCP");
    if (!daemon.ready()) return finish();
    daemon.endpoint().apply();
    // The clients connect before the loss starts, so that a handshake lost
    // over and over cannot hold one back; a client that reopens meets it.
    Tally clients;
    {
        ClientPlan plan;
        plan.max_size = 4000;  // up to three segments a frame
        plan.until = Clock::now() + std::chrono::seconds(10);
        Clients running(kClients, plan, clients);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        check(lossy::drop_tcp("vek_field_kit", "out", percent),
              "nftables drops " + std::to_string(percent) + " % of TCP packets");
    }
    const std::string where = "clients over TCP dropping " + std::to_string(percent) + " %";
    report(where.c_str(), clients);
    check(clients.corrupt == 0, "no corrupt answer");
    // At the heaviest loss TCP may move little within the time; what must
    // hold there is that nothing corrupt comes out and that both ends finish.
    if (percent <= 10) check(clients.intact > 0, "answers came through");
    const std::optional<DaemonStats> s = daemon.stop();
    check(s.has_value(), "the daemon stopped on SIGTERM and gave its counters");
    if (s) {
        check(s->dropped_checksum == 0 && s->refused_length == 0, "the daemon met no bad frame");
    }
    return finish();
}

std::optional<Transport> transport_of(const char *name) {
    if (std::strcmp(name, "unix") == 0) return Transport::unix_domain;
    if (std::strcmp(name, "tcp") == 0) return Transport::tcp;
    return std::nullopt;
}

}  // namespace

// Every run first holds its judge to answers whose verdict is known, so
// that a judge that looks at less than every byte fails the run itself.
void check_judge() {
    const Bytes sent = payload_for(7, 3, 600);
    Bytes changed = sent;
    changed.back() ^= 0x5a;
    const Bytes longer = [&sent] {
        Bytes b = sent;
        b.push_back(0);
        return b;
    }();
    check(same_bytes(sent.data(), sent.size(), sent) && !same_bytes(changed.data(), changed.size(), sent) &&
              !same_bytes(longer.data(), longer.size(), sent),
          "the judge counts an answer as sent as intact, and one altered at its size or longer as corrupt");
}

int run_kit_daemon(int argc, char **argv) {
    if (argc >= 1 && std::strcmp(argv[0], "victim") == 0) return victim(argc, argv);
    check_judge();
    if (argc == 2 && std::strcmp(argv[0], "lossy") == 0) {
        const int percent = std::atoi(argv[1]);
        if (percent > 0 && percent < 100) return run_lossy(percent);
    } else if (argc == 2) {
        const std::optional<Transport> t = transport_of(argv[1]);
        if (t && std::strcmp(argv[0], "stall") == 0) return run_stall(*t);
        if (t && std::strcmp(argv[0], "killed") == 0) return run_killed(*t);
    }
    std::fprintf(
        stderr, "usage: vek_field kit_daemon stall|killed unix|tcp, or vek_field kit_daemon lossy PERCENT\n");
    return 2;
}

}  // namespace vek_field
