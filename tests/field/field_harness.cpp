// vek_field: runs a channel opened by the library through the faults of the
// field and says what came out.  Every delivered message is checked against
// what the peer sent, byte for byte and in order: a message the peer never
// sent, or one out of order, counts as corrupt, and any corrupt message
// fails the run.
//
//   vek_field stall unix|tcp     a peer that stalls 150 ms inside every 200th of 2,000 frames
//   vek_field refused unix|tcp   a peer that sends a refused length field in the middle of a run
//   vek_field killed unix|tcp    a peer killed with SIGKILL inside a frame, then started again
//   vek_field lossy PERCENT      TCP over a loopback that drops PERCENT % of TCP packets, in a
//                                network namespace of its own (root and nft needed)
//   vek_field kit_daemon ...     a daemon on the listening kit (kit_daemon_run.cpp)
//
// Ends with the line "N passed, N failed" over its checks; exits 1 when any
// failed, 77 (after a "SKIP: reason" line) when the run cannot be made here.

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit_daemon_run.h"
#include "peer_listener.h"
#include "vek_base_standin.h"
#include "vek_linux_common.h"

extern char **environ;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// ---- What the peer sends ------------------------------------------------

// The payload of message seq: its number, then bytes that follow from it.
// Sizes run from 5 to max_size, so frames of one run differ.
Bytes payload_for(std::uint32_t seq, std::size_t max_size) {
    const std::size_t size = 5 + (seq * 7919u) % (max_size - 4);
    Bytes b(size);
    b[0] = static_cast<std::uint8_t>(seq >> 24);
    b[1] = static_cast<std::uint8_t>(seq >> 16);
    b[2] = static_cast<std::uint8_t>(seq >> 8);
    b[3] = static_cast<std::uint8_t>(seq);
    std::uint32_t x = seq * 2654435761u + 1;
    for (std::size_t i = 4; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = static_cast<std::uint8_t>(x);
    }
    return b;
}

// ---- What the client saw ------------------------------------------------

struct Tally {
    std::size_t max_size = 600;
    std::uint32_t next = 0;  // the lowest number still to come
    int intact = 0;
    int corrupt = 0;
    int lost = 0;
    int no_peer = 0;  // receives that reported VEK_STATUS_IPC_NO_PEER
    // Shared with the peer process: how far the client has got.
    std::atomic<std::uint32_t> *progress = nullptr;

    void take(const std::uint8_t *msg, std::int32_t len) {
        if (len < 4) {
            ++corrupt;
            return;
        }
        const std::uint32_t seq = (std::uint32_t{msg[0]} << 24) | (std::uint32_t{msg[1]} << 16) |
                                  (std::uint32_t{msg[2]} << 8) | msg[3];
        if (seq < next || Bytes(msg, msg + len) != payload_for(seq, max_size)) {
            ++corrupt;
            return;
        }
        lost += static_cast<int>(seq - next);
        next = seq + 1;
        ++intact;
        if (progress != nullptr) progress->store(next);
    }
};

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

// ---- The channel ---------------------------------------------------------

enum class Transport { unix_domain, tcp };

struct Endpoint {
    Transport transport;
    std::string sock_id;
    std::optional<test_peer::Listener> listener;

    explicit Endpoint(Transport t) : transport(t) {
        sock_id = "field-" + std::to_string(static_cast<long>(::getpid()));
        listen(0);
    }
    void listen(std::uint16_t port) {
        listener.reset();
        if (transport == Transport::unix_domain) {
            listener.emplace(
                test_peer::Listener::unix_at(test_peer::listener_path(VEK_IPC_TYPE_VEKC_SYNC, "", sock_id)));
        } else {
            listener.emplace(test_peer::Listener::tcp_loopback(port));
        }
    }
    ipc_ctx *open() const {
        if (transport == Transport::unix_domain) {
            set_sock_id(sock_id.c_str());
            set_vekc_ipc_protocol(VEK_IPC_PROTOCOL_UNIX);
        } else {
            set_vekc_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
            set_vek_ipc_vekc_addr(0x7f000001u);
            set_vek_ipc_vekc_port(listener->port());
        }
        ipc_ctx *ctx = nullptr;
        vek_linux_ipc_init(VEK_IPC_TYPE_VEKC_SYNC, "field", &ctx);
        return vek_linux_ipc_open(VEK_IPC_TYPE_VEKC_SYNC, "field", &ctx) == VEK_STATUS_SUCCESS ? ctx
                                                                                               : nullptr;
    }
};

const char *name_of(Transport t) {
    return t == Transport::unix_domain ? "unix" : "tcp";
}

// A peer process: accepts the channel and runs body on it; its exit status
// is body's result.
template <typename Body>
pid_t start_peer(const test_peer::Listener &listener, Body body) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGPIPE, SIG_IGN);
        test_peer::Fd conn = listener.accept(10000);
        ::_exit(conn.valid() ? body(conn.get()) : 2);
    }
    return child;
}

int wait_peer(pid_t child, int timeout_ms = 30000) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int wstatus = 0;
    while (::waitpid(child, &wstatus, WNOHANG) == 0) {
        if (Clock::now() > until) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &wstatus, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return wstatus;
}

bool write_frame(int fd, std::uint32_t seq, std::size_t max_size) {
    const Bytes frame = test_peer::make_frame(payload_for(seq, max_size));
    return test_peer::write_all(fd, frame.data(), frame.size());
}

// True when the peer's end of the channel has closed: the end of the stream
// is what a receive found readable.
bool peer_closed(const ipc_ctx *ctx) {
    char byte = 0;
    return ::recv(ctx->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Receives until the peer has closed (or the channel reports it gone and
// stays so) or the time is up.
void receive_all(ipc_ctx *ctx, Tally &tally, int seconds) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
        std::uint8_t *msg = nullptr;
        std::int32_t len = 0;
        const vek_status_t status = vek_linux_ipc_receive(ctx, 500, &msg, &len);
        if (len > 0) tally.take(msg, len);
        vek_linux_mem_free(msg);
        if (status == VEK_STATUS_IPC_NO_PEER) {
            ++tally.no_peer;
            if (peer_closed(ctx) && len == 0) return;
        }
    }
}

void report(const char *what, int sent, const Tally &t) {
    std::printf("%s: %d sent, %d intact, %d lost, %d corrupt\n", what, sent, t.intact,
                sent - t.intact - t.corrupt, t.corrupt);
}

// ---- The faults ------------------------------------------------------------

// A counter in memory shared with the peer process.
std::atomic<std::uint32_t> *shared_counter() {
    void *at = ::mmap(nullptr, sizeof(std::atomic<std::uint32_t>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return at == MAP_FAILED ? nullptr : new (at) std::atomic<std::uint32_t>(0);
}

int run_stall(Transport transport) {
    constexpr int kFrames = 2000;
    constexpr int kEvery = 200;
    Endpoint endpoint(transport);
    ipc_ctx *ctx = endpoint.open();
    check(ctx != nullptr, "the channel opens");
    if (ctx == nullptr) return finish();
    std::atomic<std::uint32_t> *progress = shared_counter();
    check(progress != nullptr, "the client's progress is shared with the peer");
    if (progress == nullptr) return finish();
    const pid_t peer = start_peer(*endpoint.listener, [progress](int fd) {
        for (int seq = 0; seq < kFrames; ++seq) {
            const Bytes frame = test_peer::make_frame(payload_for(static_cast<std::uint32_t>(seq), 600));
            const bool stalls = seq % kEvery == kEvery - 1;
            const std::size_t half = stalls ? frame.size() / 2 : frame.size();
            // The stall must meet a reader that is waiting for this frame, not
            // one still working through the frames before it.
            const auto until = Clock::now() + std::chrono::seconds(10);
            while (stalls && progress->load() < static_cast<std::uint32_t>(seq) - 1 && Clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (!test_peer::write_all(fd, frame.data(), half)) return 1;
            if (half < frame.size()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(150));  // longer than the reader waits
                if (!test_peer::write_all(fd, frame.data() + half, frame.size() - half)) return 1;
            }
        }
        return 0;
    });
    Tally tally;
    tally.progress = progress;
    receive_all(ctx, tally, 40);
    const int peer_status = wait_peer(peer);
    const std::string where = std::string("stall over ") + name_of(transport);
    report(where.c_str(), kFrames, tally);
    check(peer_status == 0, "the peer wrote every frame");
    check(tally.corrupt == 0, "no corrupt message");
    check(tally.intact >= kFrames - kFrames / kEvery,
          "every frame but the stalled ones came out intact, in order");
    vek_linux_ipc_close(&ctx);
    return finish();
}

int run_refused(Transport transport) {
    constexpr int kBefore = 100;
    Endpoint endpoint(transport);
    ipc_ctx *ctx = endpoint.open();
    check(ctx != nullptr, "the channel opens");
    if (ctx == nullptr) return finish();
    const pid_t peer = start_peer(*endpoint.listener, [](int fd) {
        for (int seq = 0; seq < kBefore; ++seq) {
            if (!write_frame(fd, static_cast<std::uint32_t>(seq), 600)) return 1;
        }
        Bytes garbage(68, 0x5A);
        std::memset(garbage.data(), 0xFF, 4);  // a length field of 4294967295
        if (!test_peer::write_all(fd, garbage.data(), garbage.size())) return 1;
        for (int seq = kBefore; seq < 2 * kBefore; ++seq) {
            if (!write_frame(fd, static_cast<std::uint32_t>(seq), 600)) break;  // the close may come first
        }
        // The peer must see the connection closed: the end of the stream.
        pollfd readable{fd, POLLIN, 0};
        char byte = 0;
        return ::poll(&readable, 1, 10000) == 1 && ::recv(fd, &byte, 1, 0) <= 0 ? 0 : 3;
    });
    Tally tally;
    receive_all(ctx, tally, 20);
    const int peer_status = wait_peer(peer);
    const std::string where = std::string("refused length over ") + name_of(transport);
    report(where.c_str(), kBefore, tally);
    check(tally.corrupt == 0, "no corrupt message");
    check(tally.intact == kBefore && tally.next == kBefore,
          "every frame before the refused length came out, none after");
    check(peer_status == 0, "the peer saw the connection closed");
    check(tally.no_peer > 0 && peer_closed(ctx), "the client sees the channel gone");
    vek_linux_ipc_close(&ctx);
    return finish();
}

int run_killed(Transport transport) {
    constexpr int kFrames = 50;
    constexpr std::uint32_t kSecondStart = 1000;
    Endpoint endpoint(transport);
    ipc_ctx *ctx = endpoint.open();
    check(ctx != nullptr, "the channel opens");
    if (ctx == nullptr) return finish();
    const pid_t first = start_peer(*endpoint.listener, [](int fd) {
        for (int seq = 0; seq < kFrames; ++seq) {
            if (!write_frame(fd, static_cast<std::uint32_t>(seq), 600)) return 1;
        }
        const Bytes frame = test_peer::make_frame(payload_for(kFrames, 600));
        (void)test_peer::write_all(fd, frame.data(), frame.size() / 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::raise(SIGKILL);  // inside the frame
        return 1;
    });
    Tally tally;
    receive_all(ctx, tally, 20);
    const int first_status = wait_peer(first);
    check(WIFSIGNALED(first_status) && WTERMSIG(first_status) == SIGKILL, "the first peer was killed");
    check(tally.intact == kFrames, "every whole frame of the first peer came out");
    check(tally.no_peer > 0 && peer_closed(ctx), "the client's receive reports the peer gone");
    vek_linux_ipc_close(&ctx);

    // The peer starts again at the same endpoint; a reopen reaches it.
    const std::uint16_t port = endpoint.listener->port();
    endpoint.listen(port);
    ctx = endpoint.open();
    check(ctx != nullptr, "a reopen reaches the new peer");
    if (ctx == nullptr) return finish();
    const pid_t second = start_peer(*endpoint.listener, [](int fd) {
        for (std::uint32_t seq = kSecondStart; seq < kSecondStart + kFrames; ++seq) {
            if (!write_frame(fd, seq, 600)) return 1;
        }
        return 0;
    });
    receive_all(ctx, tally, 20);
    check(wait_peer(second) == 0, "the new peer wrote every frame");
    const std::string where = std::string("killed peer over ") + name_of(transport);
    report(where.c_str(), 2 * kFrames, tally);
    check(tally.corrupt == 0, "no corrupt message");
    check(tally.intact == 2 * kFrames, "every frame of the new peer came out");
    vek_linux_ipc_close(&ctx);
    return finish();
}

// ---- The lossy link ----------------------------------------------------------

bool run_command(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int wstatus = 0;
    return ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

// The loopback of a new network namespace, up, with an MTU of 1500 so that
// large frames go in several segments, as on a real link.
bool loopback_up() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    req.ifr_mtu = 1500;
    bool ok = ::ioctl(s, SIOCSIFMTU, &req) == 0;
    ok = ok && ::ioctl(s, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &req) == 0;
    ::close(s);
    return ok;
}

int run_lossy(int percent) {
    constexpr int kFrames = 1500;
    constexpr std::size_t kMaxSize = 4000;  // up to three segments a frame
    if (::geteuid() != 0) skip("the lossy link needs root for a network namespace of its own");
    if (!run_command({"nft", "--version"})) skip("the lossy link needs nft (Debian's nftables)");
    if (::unshare(CLONE_NEWNET) != 0) skip("no network namespace could be made here");
    check(loopback_up(), "the namespace's loopback is up with MTU 1500");
    check(run_command({"nft", "add table inet vek_field"}) &&
              run_command({"nft", "add chain inet vek_field out { type filter hook output priority 0 ; }"}),
          "an nftables chain on the loopback's output");

    // The loss starts once the connection stands: what is under test is
    // the stream, and a handshake lost a few times over would only make the
    // open or the accept wait (the client sends nothing that would finish it).
    Endpoint endpoint(Transport::tcp);
    ipc_ctx *ctx = endpoint.open();
    check(ctx != nullptr, "the channel opens");
    std::atomic<std::uint32_t> *stage = shared_counter();
    check(stage != nullptr, "the peer's stage is shared with the client");
    if (ctx == nullptr || stage == nullptr) return finish();
    // The peer writes for at most 10 s; a write that fails because the
    // client has closed ends it too, which is how it learns the channel is
    // gone.  Its exit status says whether it ended by itself.
    const pid_t peer = start_peer(*endpoint.listener, [stage](int fd) {
        stage->store(1);  // accepted
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (stage->load() < 2 && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int seq = 0; seq < kFrames && Clock::now() < until; ++seq) {
            if (!write_frame(fd, static_cast<std::uint32_t>(seq), kMaxSize)) break;
        }
        return 0;
    });
    const auto accept_until = Clock::now() + std::chrono::seconds(10);
    while (stage->load() < 1 && Clock::now() < accept_until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string drop = "add rule inet vek_field out meta l4proto tcp numgen random mod 100 < " +
                             std::to_string(percent) + " drop";
    check(stage->load() == 1 && run_command({"nft", drop}),
          "nftables drops " + std::to_string(percent) + " % of TCP packets on the loopback");
    stage->store(2);
    Tally tally;
    tally.max_size = kMaxSize;
    receive_all(ctx, tally, 15);
    vek_linux_ipc_close(&ctx);  // a peer still writing learns it is gone
    const int peer_status = wait_peer(peer);
    const std::string where = "TCP dropping " + std::to_string(percent) + " %";
    report(where.c_str(), kFrames, tally);
    check(peer_status == 0, "the peer ended by itself");
    check(tally.corrupt == 0, "no corrupt message");
    // At the heaviest loss TCP may move nothing within the bound (on an
    // emulated or loaded machine); what must hold there is that nothing
    // corrupt comes out and that both ends finish.
    if (percent <= 10) check(tally.intact > 0, "messages came through");
    return finish();
}

std::optional<Transport> transport_of(const char *name) {
    if (std::strcmp(name, "unix") == 0) return Transport::unix_domain;
    if (std::strcmp(name, "tcp") == 0) return Transport::tcp;
    return std::nullopt;
}

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    vek_debug_flags = 0;  // the library's own lines would drown the figures
    if (argc >= 2 && std::strcmp(argv[1], "kit_daemon") == 0)
        return vek_field::run_kit_daemon(argc - 2, argv + 2);
    if (argc == 3 && std::strcmp(argv[1], "lossy") == 0) {
        const int percent = std::atoi(argv[2]);
        if (percent > 0 && percent < 100) return run_lossy(percent);
    } else if (argc == 3) {
        const std::optional<Transport> t = transport_of(argv[2]);
        if (t && std::strcmp(argv[1], "stall") == 0) return run_stall(*t);
        if (t && std::strcmp(argv[1], "refused") == 0) return run_refused(*t);
        if (t && std::strcmp(argv[1], "killed") == 0) return run_killed(*t);
    }
    std::fprintf(stderr, "usage: vek_field stall|refused|killed unix|tcp, or vek_field lossy PERCENT\n");
    return 2;
}
