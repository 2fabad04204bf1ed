// vek_field: runs a channel opened by the library through the faults of the
// field and says what came out.  Every delivered message is checked against
// what the peer sent, byte for byte and in order: a message the peer never
// sent, or one out of order, counts as corrupt, and any corrupt message
// fails the run.
//
//   vek_field stall unix|tcp     a peer that stalls 150 ms inside every 200th of 2,000 frames
//   vek_field refused unix|tcp   a peer that sends a refused length field in the middle of a run
//   vek_field killed unix|tcp    a peer killed with SIGKILL inside a frame, then started again
//   vek_field signals unix|tcp   a timer signal every 100 µs at both ends, while the peer sends
//                                2,000 frames (every 50th pausing 40 ms inside) and the client
//                                sends 40 frames of 256 KiB
//   vek_field listener unix|tcp  the library on the listening side: 200 connections accepted over
//                                its life, each handed to a worker by dup and closed by the host
//                                itself; one in ten stalls 150 ms inside its first frame
//   vek_field lossy PERCENT      TCP over a loopback that drops PERCENT % of TCP packets on its
//                                output and as many on its input, in a network namespace of its
//                                own (root and nft needed)
//   vek_field kit_daemon ...     a daemon on the listening kit (kit_daemon_run.cpp)
//
// Ends with the line "N passed, N failed" over its checks; exits 1 when any
// failed, 77 (after a "SKIP: reason" line) when the run cannot be made here.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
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
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit_daemon_run.h"
#include "lossy_link.h"
#include "peer_listener.h"
#include "vek_base_standin.h"
#include "vek_linux_common.h"

extern char **environ;

namespace lossy = vek_field::lossy;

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
    int first_skipped = -1;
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
        if (seq > next && lost == 0) first_skipped = static_cast<int>(next);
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

// Lost messages are told apart: skipped in the stream (a later one came
// first) or never come by the end of the run, which a run that ran out of
// time shows.
void report(const char *what, int sent, const Tally &t) {
    const int lost = sent - t.intact - t.corrupt;
    std::printf("%s: %d sent, %d intact, %d lost, %d corrupt\n", what, sent, t.intact, lost, t.corrupt);
    if (lost > 0) {
        std::printf("%s: of the lost, %d skipped (the first #%d), %d never came\n", what, t.lost,
                    t.first_skipped, lost - t.lost);
    }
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

// ---- Signals at both ends ----------------------------------------------------

void on_timer(int) {}

// SIGALRM every 100 µs for this process, without SA_RESTART, so that every
// blocking call that it meets is interrupted.
void start_timer_signal() {
    struct sigaction action {};
    action.sa_handler = on_timer;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
    const itimerval every{{0, 100}, {0, 100}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
}

void stop_timer_signal() {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
}

// The peer's own writes and reads under the signals: every interrupted or
// short call goes on with what is left.
bool write_whole(int fd, const std::uint8_t *bytes, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::send(fd, bytes, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_whole(int fd, std::uint8_t *bytes, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::read(fd, bytes, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// The payload of the next frame the client sent, read by the peer.
bool read_payload(int fd, Bytes &payload) {
    std::uint8_t field[4];
    if (!read_whole(fd, field, sizeof field)) return false;
    std::uint8_t *cursor = field;
    const std::uint32_t len = get4bytes(&cursor);
    if (len > (8u << 20)) return false;
    Bytes rest(len + 1);
    if (!read_whole(fd, rest.data(), rest.size())) return false;
    payload.assign(rest.begin(), rest.end() - 1);
    return rest.back() == test_peer::checksum(payload.data(), payload.size());
}

int run_signals(Transport transport) {
    constexpr int kFrames = 2000;
    constexpr int kPauseEvery = 50;
    constexpr int kSends = 40;
    constexpr std::size_t kSendSize = 256 * 1024;
    constexpr std::uint32_t kInFlight = 100;  // about 30 KB
    Endpoint endpoint(transport);
    ipc_ctx *ctx = endpoint.open();
    check(ctx != nullptr, "the channel opens");
    std::atomic<std::uint32_t> *peer_intact = shared_counter();
    check(peer_intact != nullptr, "the peer's count is shared with the client");
    std::atomic<std::uint32_t> *progress = shared_counter();
    check(progress != nullptr, "the client's progress is shared with the peer");
    if (ctx == nullptr || peer_intact == nullptr || progress == nullptr) return finish();
    const pid_t peer = start_peer(*endpoint.listener, [peer_intact, progress](int fd) {
        start_timer_signal();
        const auto until = Clock::now() + std::chrono::seconds(30);
        for (int seq = 0; seq < kFrames; ++seq) {
            // At most kInFlight frames ahead of the client: a sender far ahead
            // of a reader that takes a tick per frame fills the TCP window,
            // and the kernel's zero-window probing can then hold the stream
            // back for seconds, which would judge TCP's flow control, not
            // the library.
            while (static_cast<std::uint32_t>(seq) > progress->load() + kInFlight && Clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            const Bytes frame = test_peer::make_frame(payload_for(static_cast<std::uint32_t>(seq), 600));
            const std::size_t half = seq % kPauseEvery == kPauseEvery - 1 ? frame.size() / 2 : frame.size();
            if (!write_whole(fd, frame.data(), half)) return 1;
            if (half < frame.size()) {
                // Well within the reader's 100 ms, which the signals must not shorten.
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
                if (!write_whole(fd, frame.data() + half, frame.size() - half)) return 1;
            }
        }
        Bytes payload;
        for (std::uint32_t seq = 0; seq < kSends; ++seq) {
            if (!read_payload(fd, payload)) return 2;
            if (payload == payload_for(seq, kSendSize)) peer_intact->fetch_add(1);
        }
        return 0;
    });
    start_timer_signal();
    Tally tally;
    tally.progress = progress;
    const auto began = Clock::now();
    const auto until = began + std::chrono::seconds(40);
    while (tally.intact + tally.corrupt < kFrames && Clock::now() < until) {
        std::uint8_t *msg = nullptr;
        std::int32_t len = 0;
        vek_linux_ipc_receive(ctx, 500, &msg, &len);
        if (len > 0) tally.take(msg, len);
        vek_linux_mem_free(msg);
    }
    const Clock::duration read_for = Clock::now() - began;
    int sent = 0;
    for (std::uint32_t seq = 0; seq < kSends; ++seq) {
        Bytes buf(4, 0);
        const Bytes payload = payload_for(seq, kSendSize);
        buf.insert(buf.end(), payload.begin(), payload.end());
        if (vek_linux_ipc_send(ctx, buf.data(), static_cast<std::uint32_t>(buf.size())) ==
            VEK_STATUS_SUCCESS) {
            ++sent;
        }
    }
    const int peer_status = wait_peer(peer);
    stop_timer_signal();
    const std::string where = std::string("signals every 100 us over ") + name_of(transport);
    report(where.c_str(), kFrames, tally);
    std::printf("%s: the client read for %.1f s\n", where.c_str(),
                std::chrono::duration<double>(read_for).count());
    std::printf("%s: %d of %d large frames sent, %u read intact by the peer\n", where.c_str(), sent, kSends,
                peer_intact->load());
    check(peer_status == 0, "the peer wrote every frame and read every large one");
    check(tally.corrupt == 0, "no corrupt message");
    check(tally.intact == kFrames, "every frame came out intact, the paused ones included");
    check(sent == kSends && peer_intact->load() == static_cast<std::uint32_t>(kSends),
          "every large frame left whole and the peer read it intact");
    vek_linux_ipc_close(&ctx);
    return finish();
}

// ---- The library on the listening side ------------------------------------------

// What one connection of the listener run carries: frames numbered
// conn * 100 + n, so that a frame of another connection shows as corrupt.
constexpr int kListenConns = 200;
constexpr int kListenFrames = 20;
constexpr int kStallEvery = 10;

std::uint32_t listen_seq(int conn, int n) {
    return static_cast<std::uint32_t>(conn * 100 + n);
}

bool stalls(int conn) {
    return conn % kStallEvery == kStallEvery - 1;
}

// The client side of one connection: its frames, the first one stalled for
// 150 ms inside where the connection stalls; then the end of its stream,
// and a wait for the listener's close.  False when a write failed: the
// listener cut the connection.
bool client_connection(const Endpoint &endpoint, int conn) {
    test_peer::Fd fd;
    if (endpoint.transport == Transport::unix_domain) {
        fd = test_peer::Fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", endpoint.listener->path().c_str());
        if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return false;
    } else {
        fd = test_peer::Fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(endpoint.listener->port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return false;
    }
    for (int n = 0; n < kListenFrames; ++n) {
        const Bytes frame = test_peer::make_frame(payload_for(listen_seq(conn, n), 600));
        const std::size_t half = n == 0 && stalls(conn) ? frame.size() / 2 : frame.size();
        if (!write_whole(fd.get(), frame.data(), half)) return false;
        if (half < frame.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));  // longer than the reader waits
            if (!write_whole(fd.get(), frame.data() + half, frame.size() - half)) return false;
        }
    }
    ::shutdown(fd.get(), SHUT_WR);
    char byte = 0;
    return ::recv(fd.get(), &byte, 1, 0) == 0;
}

// Which of a connection's frames, from next on, a payload is, byte for
// byte; kListenFrames when it is none of them.
int listened_frame(const Bytes &payload, int conn, int next) {
    int n = next;
    while (n < kListenFrames && payload != payload_for(listen_seq(conn, n), 600)) ++n;
    return n;
}

// What the listener saw of one connection.
struct Seen {
    int intact = 0;
    int corrupt = 0;
    int lost = 0;
};

// Reads a connection's frames as a listener does: poll, read, and after a
// call that gave no frame the rule of vek_ipc_read_message(3): the end of
// the stream closes, anything else goes on.  next is the first frame still
// to come.
void take_frames(int fd, int conn, int next, Seen &seen) {
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 200) <= 0) continue;
        std::int32_t len = 0;
        std::uint8_t *frame = vek_ipc_read_message(fd, &len);
        if (frame == nullptr) {
            char byte = 0;
            const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const Bytes payload(frame + 4, frame + len - 1);
        std::free(frame);
        const int n = listened_frame(payload, conn, next);
        if (n == kListenFrames) {
            ++seen.corrupt;
            continue;
        }
        seen.lost += n - next;
        ++seen.intact;
        next = n + 1;
    }
    seen.lost += kListenFrames - next;
}

// The first frame of a connection, as the listener takes it before the
// hand-off: null when the reader gave it up (or the peer went), but not for
// a length field whose first bytes are still arriving.
std::uint8_t *first_frame(int fd, std::int32_t &len) {
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 200) != 1) continue;
        std::uint8_t *frame = vek_ipc_read_message(fd, &len);
        if (frame != nullptr) return frame;
        char byte = 0;
        if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nullptr;
}

int run_listener(Transport transport) {
    Endpoint endpoint(transport);
    std::atomic<std::uint32_t> *client_cut = shared_counter();
    check(client_cut != nullptr, "the clients' count is shared with the listener");
    if (client_cut == nullptr) return finish();
    // The clients: a process of their own, eight connections at a time.
    std::fflush(stdout);
    const pid_t clients = ::fork();
    if (clients == 0) {
        ::signal(SIGPIPE, SIG_IGN);
        std::atomic<int> next{0};
        std::vector<std::thread> lanes;
        for (int lane = 0; lane < 8; ++lane) {
            lanes.emplace_back([&] {
                for (int conn = next++; conn < kListenConns; conn = next++) {
                    if (!client_connection(endpoint, conn)) client_cut->fetch_add(1);
                }
            });
        }
        for (std::thread &t : lanes) t.join();
        ::_exit(0);
    }
    std::vector<Seen> seen(kListenConns);
    std::vector<std::thread> workers;
    int accepted = 0;
    // Connections arrive in any order: each says which it is by its frames.
    // The listener takes the first frame itself (or gives it up, for a
    // stalled one), hands the socket to a worker by dup and closes its own.
    std::mutex order;
    std::vector<bool> taken(kListenConns, false);
    for (int i = 0; i < kListenConns; ++i) {
        test_peer::Fd conn = endpoint.listener->accept(10000);
        if (!conn.valid()) break;
        ++accepted;
        std::int32_t len = 0;
        std::uint8_t *frame = first_frame(conn.get(), len);
        int id = -1;
        if (frame != nullptr) {
            const Bytes payload(frame + 4, frame + len - 1);
            std::free(frame);
            for (int c = 0; c < kListenConns && id < 0; ++c) {
                if (payload == payload_for(listen_seq(c, 0), 600)) id = c;
            }
        }
        const int worker_fd = ::dup(conn.get());
        conn.reset();  // the host's own close
        workers.emplace_back([&, worker_fd, id] {
            Seen mine;
            int who = id;
            if (who < 0) {
                // Its first frame was given up: the second one says who it is.
                pollfd r{worker_fd, POLLIN, 0};
                std::int32_t l = 0;
                std::uint8_t *f = nullptr;
                const auto until = Clock::now() + std::chrono::seconds(10);
                while (f == nullptr && Clock::now() < until) {
                    if (::poll(&r, 1, 200) == 1) f = vek_ipc_read_message(worker_fd, &l);
                }
                if (f != nullptr) {
                    const Bytes payload(f + 4, f + l - 1);
                    std::free(f);
                    for (int c = 0; c < kListenConns && who < 0; ++c) {
                        if (payload == payload_for(listen_seq(c, 1), 600)) who = c;
                    }
                }
                if (who < 0) {
                    ++mine.corrupt;
                } else {
                    mine.intact = 1;
                    mine.lost = 1;
                    take_frames(worker_fd, who, 2, mine);
                }
            } else {
                mine.intact = 1;
                take_frames(worker_fd, who, 1, mine);
            }
            ::close(worker_fd);  // the host's own close, not the library's
            std::lock_guard<std::mutex> lock(order);
            if (who >= 0 && !taken[who]) {
                taken[who] = true;
                seen[who] = mine;
            } else {
                seen[0].corrupt += mine.corrupt + 1;
            }
        });
    }
    for (std::thread &t : workers) t.join();
    const int clients_status = wait_peer(clients, 60000);
    int intact = 0;
    int corrupt = 0;
    int lost_innocent = 0;
    int lost_stalled = 0;
    int missing = 0;
    for (int c = 0; c < kListenConns; ++c) {
        if (!taken[c]) ++missing;
        intact += seen[c].intact;
        corrupt += seen[c].corrupt;
        (stalls(c) ? lost_stalled : lost_innocent) += seen[c].lost;
    }
    const std::string where = std::string("listener over ") + name_of(transport);
    std::printf(
        "%s: %d connections accepted, %d frames intact, %d corrupt, %d lost on stalled connections, "
        "%d lost on innocent ones, %u connections cut\n",
        where.c_str(), accepted, intact, corrupt, lost_stalled, lost_innocent, client_cut->load());
    check(clients_status == 0, "the clients ended");
    check(accepted == kListenConns && missing == 0, "every connection was accepted and told apart");
    check(corrupt == 0, "no corrupt message");
    check(client_cut->load() == 0, "no connection was cut");
    check(lost_innocent == 0, "no frame of an innocent connection was lost");
    check(lost_stalled <= kListenConns / kStallEvery, "a stalled connection lost its stalled frame at most");
    return finish();
}

// ---- The lossy link ----------------------------------------------------------

int run_lossy(int percent) {
    constexpr int kFrames = 1500;
    constexpr std::size_t kMaxSize = 4000;  // up to three segments a frame
    if (::geteuid() != 0) skip("the lossy link needs root for a network namespace of its own");
    if (!lossy::run_command({"nft", "--version"})) skip("the lossy link needs nft (Debian's nftables)");
    if (::unshare(CLONE_NEWNET) != 0) skip("no network namespace could be made here");
    check(lossy::loopback_up(), "the namespace's loopback is up with MTU 1500");
    // A packet dropped on output is handed back to the local TCP stack,
    // which sends it again at once, so that link barely loses anything: the
    // same share is dropped on input too, where the sender only learns of
    // the loss from its timers and the acknowledgements.
    check(lossy::add_table("vek_field") && lossy::add_chain("vek_field", "out", "output") &&
              lossy::add_chain("vek_field", "in", "input"),
          "nftables chains on the loopback's output and input");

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
    check(stage->load() == 1 && lossy::drop_tcp("vek_field", "out", percent) &&
              lossy::drop_tcp("vek_field", "in", percent),
          "nftables drops " + std::to_string(percent) + " % of TCP packets on the loopback's output and " +
              std::to_string(percent) + " % on its input");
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

// ---- The judges, judged ------------------------------------------------------

// The same payload with one byte changed: its number and its size stay.
Bytes altered(Bytes b) {
    b.back() ^= 0x5a;
    return b;
}

// Every run first holds its judge to messages whose verdict is known, so
// that a judge that looks at less than every byte fails the run itself.
void check_judges() {
    struct Case {
        const char *what;
        std::vector<Bytes> messages;
        int intact;
        int corrupt;
    };
    const Bytes first = payload_for(0, Tally{}.max_size);
    const Bytes second = payload_for(1, Tally{}.max_size);
    const Case cases[] = {
        {"a message as sent is intact", {first}, 1, 0},
        {"one altered at its size is corrupt", {altered(first)}, 0, 1},
        {"one that came before is corrupt", {second, first}, 1, 1},
    };
    for (const Case &c : cases) {
        Tally t;
        for (const Bytes &m : c.messages) t.take(m.data(), static_cast<std::int32_t>(m.size()));
        check(t.intact == c.intact && t.corrupt == c.corrupt, std::string("the judge: ") + c.what);
    }
    const Bytes listened = payload_for(listen_seq(3, 4), 600);
    check(listened_frame(listened, 3, 0) == 4 && listened_frame(altered(listened), 3, 0) == kListenFrames &&
              listened_frame(listened, 4, 0) == kListenFrames,
          "the listener's judge knows a connection's frame, and not one altered at its size or another's");
}

std::optional<Transport> transport_of(const char *name) {
    if (std::strcmp(name, "unix") == 0) return Transport::unix_domain;
    if (std::strcmp(name, "tcp") == 0) return Transport::tcp;
    return std::nullopt;
}

// The run that the arguments name; empty when they name none.
std::function<int()> run_named(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "lossy") == 0) {
        const int percent = std::atoi(argv[2]);
        if (percent > 0 && percent < 100) return [percent] { return run_lossy(percent); };
        return {};
    }
    const std::optional<Transport> t = argc == 3 ? transport_of(argv[2]) : std::nullopt;
    if (!t) return {};
    const Transport tr = *t;
    if (std::strcmp(argv[1], "stall") == 0) return [tr] { return run_stall(tr); };
    if (std::strcmp(argv[1], "refused") == 0) return [tr] { return run_refused(tr); };
    if (std::strcmp(argv[1], "killed") == 0) return [tr] { return run_killed(tr); };
    if (std::strcmp(argv[1], "signals") == 0) return [tr] { return run_signals(tr); };
    if (std::strcmp(argv[1], "listener") == 0) return [tr] { return run_listener(tr); };
    return {};
}

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    vek_debug_flags = 0;  // the library's own lines would drown the figures
    if (argc >= 2 && std::strcmp(argv[1], "kit_daemon") == 0)
        return vek_field::run_kit_daemon(argc - 2, argv + 2);
    const std::function<int()> run = run_named(argc, argv);
    if (!run) {
        std::fprintf(
            stderr,
            "usage: vek_field stall|refused|killed|signals|listener unix|tcp, or vek_field lossy PERCENT\n");
        return 2;
    }
    check_judges();
    return run();
}
