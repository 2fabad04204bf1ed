// Benchmarks of the channel and of debug output, each set beside a baseline
// measured in the same run.
//
// - Round trips with an echo peer (a thread using the peer helpers) over
//   UNIX-domain and TCP, with 5 bytes and with 1 MiB of payload, against
//   their floor: the raw exchange read the way the library's reader waits
//   (one 1 ms tick and a FIONREAD query per chunk), with the zero-filled
//   allocations and copies every message must make.  The 5-byte ones also
//   against the reader's ticks (counted during the run) times one measured
//   usleep(1000) plus the raw exchange, measured hot and after a tick of
//   idleness (as the library meets its peer: both ends asleep between
//   round trips, which costs this machine's wake-ups their own time).
// - The checksum of 1 MiB beside a memcpy of 1 MiB; a send of 1 MiB to
//   /dev/null beside a zero-filled allocation and a copy of 1 MiB; a send of
//   5 bytes on a UNIX-domain socket beside one send(2) of the same frame,
//   which shows what the send's turn on its socket (an fstat and an
//   uncontended lock) and its framing cost.
// - A debug line printed to /dev/null beside printf + fflush of the same
//   line, and one the filter drops beside a mutex lock-unlock pair.
// - Figures for tuning a host daemon: the tick with a timer slack of 1 ns,
//   1 MiB round trips with the peer's send buffer left at the default, and
//   (--malloc=tuned) the allocator's thresholds raised.
//
// - The read-wait modes side by side: the 5-byte round trip in the poll
//   mode beside the raw blocking exchange and, where the benchmark was built
//   with them, libzmq's and nng's req/rep over ipc with a 5-byte message;
//   messages per second one way on one channel in both modes; the 1 MiB
//   round trip in the poll mode beside the raw exchange read the way the
//   poll mode waits, with the same allocations and copies.
//
// After Google Benchmark's own table, a second table gives each result and
// its ratio to its baseline; with --benchmark_repetitions it uses the median
// of all repetitions.  A last one gives the wait ticks and chunks that the
// reader took per round trip, counted by wrapping its sleeps and read, and the
// time one tick took there.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "call_count.h"
#include "other_libraries.h"
#include "ipc/frame.h"
#include "peer_listener.h"
#include "vek_base_standin.h"
#include "vek_linux_common.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kSmall = 5;
constexpr std::size_t kLarge = 1u << 20;

enum class Transport { unix_domain, tcp };
// The echo peer's send buffer: raised as our peers do, or the system's default.
enum class PeerBuffer { raised, system_default };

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

// Sends every frame it reads back as it came, until the other end goes.  It
// neither checks nor recomputes the checksum and reuses one buffer, so the
// raw exchange is little more than the kernel's work.
class EchoPeer {
public:
    explicit EchoPeer(test_peer::Fd conn) : conn_(std::move(conn)), thread_([this] { run(); }) {}
    ~EchoPeer() { thread_.join(); }
    EchoPeer(const EchoPeer &) = delete;
    EchoPeer &operator=(const EchoPeer &) = delete;

private:
    void run() {
        Bytes frame(4 + kLarge + 1);
        while (read_blocking(conn_.get(), frame.data(), 4)) {
            std::uint8_t *cursor = frame.data();
            const std::size_t len = get4bytes(&cursor);
            if (len > kLarge) break;
            if (!read_blocking(conn_.get(), frame.data() + 4, len + 1)) break;
            if (!test_peer::write_all(conn_.get(), frame.data(), len + 5)) break;
        }
    }
    test_peer::Fd conn_;
    std::thread thread_;
};

test_peer::Listener listen_on(Transport t, const std::string &unix_path) {
    return t == Transport::unix_domain ? test_peer::Listener::unix_at(unix_path)
                                       : test_peer::Listener::tcp_loopback();
}

// The listener accepts with a raised send buffer; this puts it back to what
// a fresh socket gets (the kernel doubles the value it is given).
void restore_default_send_buffer(int fd) {
    std::FILE *f = std::fopen("/proc/sys/net/core/wmem_default", "re");
    int value = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%d", &value) != 1) value = 0;
        std::fclose(f);
    }
    if (value > 0) {
        value /= 2;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof value);
    }
}

test_peer::Fd accept_peer(const test_peer::Listener &l, PeerBuffer buffer) {
    test_peer::Fd conn = l.accept(5000);
    if (conn.valid() && buffer == PeerBuffer::system_default) restore_default_send_buffer(conn.get());
    return conn;
}

// A channel opened by the library (type 1) to an echo peer.
class LibraryChannel {
public:
    LibraryChannel(Transport t, PeerBuffer buffer) {
        const std::string id = "bench" + std::to_string(static_cast<long>(::getpid()));
        set_sock_id(id.c_str());
        test_peer::Listener l = listen_on(t, test_peer::listener_path(VEK_IPC_TYPE_VEKC_SYNC, "", id));
        set_vekc_ipc_protocol(t == Transport::unix_domain ? VEK_IPC_PROTOCOL_UNIX : VEK_IPC_PROTOCOL_TCP);
        set_vek_ipc_vekc_port(l.port());
        if (vek_linux_ipc_open(VEK_IPC_TYPE_VEKC_SYNC, "bench", &ctx_) != VEK_STATUS_SUCCESS) return;
        echo_ = std::make_unique<EchoPeer>(accept_peer(l, buffer));
    }
    ~LibraryChannel() {
        vek_linux_ipc_close(&ctx_);  // the echo peer sees the end and stops
        echo_.reset();
    }
    LibraryChannel(const LibraryChannel &) = delete;
    LibraryChannel &operator=(const LibraryChannel &) = delete;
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
        test_peer::Listener l = listen_on(t, path);
        if (t == Transport::unix_domain) {
            fd_ = test_peer::Fd(::socket(AF_UNIX, SOCK_STREAM, 0));
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
            if (::connect(fd_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) fd_.reset();
        } else {
            fd_ = test_peer::Fd(::socket(AF_INET, SOCK_STREAM, 0));
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(l.port());
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) fd_.reset();
        }
        if (fd_.valid()) echo_ = std::make_unique<EchoPeer>(accept_peer(l, PeerBuffer::raised));
    }
    ~RawChannel() {
        ::shutdown(fd_.get(), SHUT_RDWR);
        echo_.reset();
    }
    RawChannel(const RawChannel &) = delete;
    RawChannel &operator=(const RawChannel &) = delete;
    int fd() const { return fd_.get(); }

private:
    test_peer::Fd fd_;
    std::unique_ptr<EchoPeer> echo_;
};

Bytes payload_of(std::size_t size) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
    return payload;
}

// A message buffer for vek_linux_ipc_send: the reserved slot, then the payload.
Bytes caller_buffer(std::size_t size) {
    Bytes buf(4);
    const Bytes payload = payload_of(size);
    buf.insert(buf.end(), payload.begin(), payload.end());
    return buf;
}

// Stops counting and reports, per round trip, the wait ticks and the chunks
// read (one read per frame takes its length field; the rest take chunks).
void report_round_trips(benchmark::State &state, std::size_t size) {
    const vek_bench::CallCounts counts = vek_bench::stop_counting();
    const auto frames = static_cast<double>(state.iterations());
    if (frames > 0) {
        state.counters["ticks"] = static_cast<double>(counts.ticks) / frames;
        state.counters["chunks"] = (static_cast<double>(counts.reads) - frames) / frames;
        if (counts.ticks > 0)
            state.counters["tick_us"] = counts.tick_seconds * 1e6 / static_cast<double>(counts.ticks);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * size));
}

// Sets the library's read-wait mode for one benchmark; back to the default after.
class ReadWait {
public:
    explicit ReadWait(std::uint32_t mode) { set_vek_ipc_read_wait(mode); }
    ~ReadWait() { set_vek_ipc_read_wait(VEK_IPC_READ_WAIT_TICKS); }
    ReadWait(const ReadWait &) = delete;
    ReadWait &operator=(const ReadWait &) = delete;
};

void library_round_trip(benchmark::State &state, Transport t, std::size_t size, PeerBuffer buffer,
                        std::uint32_t wait) {
    vek_debug_flags = 0;
    const ReadWait mode(wait);
    LibraryChannel ch(t, buffer);
    if (ch.ctx() == nullptr) {
        state.SkipWithError("open failed");
        return;
    }
    const Bytes buf = caller_buffer(size);
    vek_bench::start_counting(ch.ctx()->fd);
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
    report_round_trips(state, size);
}

// The raw exchange: a frame written, its echo read back.  After a tick:
// both ends first idle for one tick, as they are between the library's
// round trips, and only the exchange is timed.
void raw_round_trip(benchmark::State &state, Transport t, std::size_t size, bool after_tick) {
    RawChannel ch(t);
    if (ch.fd() < 0) {
        state.SkipWithError("connect failed");
        return;
    }
    const Bytes frame = test_peer::make_frame(payload_of(size));
    Bytes reply(frame.size());
    for (auto _ : state) {
        if (after_tick) ::usleep(1000);
        const auto start = std::chrono::steady_clock::now();
        if (::write(ch.fd(), frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()) ||
            !read_blocking(ch.fd(), reply.data(), reply.size())) {
            state.SkipWithError("raw exchange failed");
            break;
        }
        if (after_tick) {
            state.SetIterationTime(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * size));
}

std::uint8_t *zeroed(std::size_t n) {
    return static_cast<std::uint8_t *>(std::calloc(1, n));
}

// The floor of a library round trip: the raw exchange, read the way the
// library's reader waits (poll for the answer, then per chunk one 1 ms tick
// and a FIONREAD query before the read), with the zero-filled allocations
// and copies that every message must make, in the library's order and
// sizes: the send's frame and its payload copy; the reader's frame, which
// the reads fill; the queue node and its payload copy; the caller's copy.
// No checksum and no debug call: what is left between this and the library
// is the library's own overhead.  The peer's answer overlaps the first tick
// here as it does in the library.
//
// With ticks false the chunks are waited for the way the poll mode waits:
// not at all when bytes are waiting, else in poll().
void floor_round_trip(benchmark::State &state, Transport t, std::size_t size, bool ticks) {
    RawChannel ch(t);
    if (ch.fd() < 0) {
        state.SkipWithError("connect failed");
        return;
    }
    const Bytes payload = payload_of(size);
    const std::uint8_t check = test_peer::checksum(payload.data(), size);
    vek_bench::start_counting(ch.fd());
    for (auto _ : state) {
        std::uint8_t *out = zeroed(size + 5);
        std::uint8_t *cursor = out;
        put4bytes(&cursor, static_cast<std::uint32_t>(size));
        std::memcpy(cursor, payload.data(), size);
        cursor[size] = check;
        const bool sent = ::send(ch.fd(), out, size + 5, MSG_NOSIGNAL) == static_cast<ssize_t>(size + 5);
        std::free(out);

        pollfd p{ch.fd(), POLLIN, 0};
        int waiting = 0;
        std::uint8_t header[4];
        if (!sent || ::poll(&p, 1, 10000) != 1 || ::ioctl(ch.fd(), FIONREAD, &waiting) != 0 ||
            !read_blocking(ch.fd(), header, sizeof header)) {
            state.SkipWithError("raw exchange failed");
            break;
        }
        std::uint8_t *in = zeroed(size + 6);
        std::memcpy(in, header, sizeof header);
        std::size_t got = 4;
        while (got < size + 5) {
            if (ticks) {
                ::usleep(1000);
            } else if (::ioctl(ch.fd(), FIONREAD, &waiting) == 0 && waiting == 0) {
                pollfd chunk{ch.fd(), POLLIN, 0};
                ::poll(&chunk, 1, 100);
            }
            if (::ioctl(ch.fd(), FIONREAD, &waiting) != 0 || waiting == 0) continue;
            const ssize_t n = ::read(ch.fd(), in + got, size + 5 - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        auto *node = static_cast<ipc_msg_node *>(std::calloc(1, sizeof(ipc_msg_node)));
        node->data = zeroed(size);
        std::memcpy(node->data, in + 4, size);
        std::free(in);
        std::uint8_t *msg = zeroed(size);
        std::memcpy(msg, node->data, size);
        std::free(node->data);
        std::free(node);
        benchmark::DoNotOptimize(msg);
        std::free(msg);
        if (got != size + 5) {
            state.SkipWithError("raw exchange failed");
            break;
        }
    }
    report_round_trips(state, size);
}

// Messages per second one way on one channel: a peer thread writes 5-byte
// frames as fast as the socket takes them, the library receives them one
// by one.
void one_way(benchmark::State &state, std::uint32_t wait) {
    vek_debug_flags = 0;
    const ReadWait mode(wait);
    const std::string id = "benchow" + std::to_string(static_cast<long>(::getpid()));
    set_sock_id(id.c_str());
    test_peer::Listener l =
        test_peer::Listener::unix_at(test_peer::listener_path(VEK_IPC_TYPE_VEKC_SYNC, "", id));
    set_vekc_ipc_protocol(VEK_IPC_PROTOCOL_UNIX);
    ipc_ctx *ctx = nullptr;
    if (vek_linux_ipc_open(VEK_IPC_TYPE_VEKC_SYNC, "bench", &ctx) != VEK_STATUS_SUCCESS) {
        state.SkipWithError("open failed");
        return;
    }
    test_peer::Fd conn = accept_peer(l, PeerBuffer::raised);
    std::atomic<bool> stop{false};
    const int peer = conn.get();
    std::thread writer([peer, &stop] {
        // Sixty-four frames a write, so that the writer stays ahead.
        const Bytes one = test_peer::make_frame(payload_of(kSmall));
        Bytes many;
        for (int i = 0; i < 64; ++i) many.insert(many.end(), one.begin(), one.end());
        while (!stop.load(std::memory_order_relaxed)) {
            if (!test_peer::write_all(peer, many.data(), many.size())) break;
        }
    });
    for (auto _ : state) {
        std::uint8_t *msg = nullptr;
        std::int32_t len = 0;
        const vek_status_t status = vek_linux_ipc_receive(ctx, 10000, &msg, &len);
        vek_linux_mem_free(msg);
        if (status != VEK_STATUS_SUCCESS || len != static_cast<std::int32_t>(kSmall)) {
            state.SkipWithError("receive failed");
            break;
        }
    }
    stop = true;
    ::shutdown(peer, SHUT_RDWR);  // a writer blocked for room sees the end
    writer.join();
    vek_linux_ipc_close(&ctx);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void wait_tick(benchmark::State &state, unsigned long slack_ns) {
    const int before = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (slack_ns != 0) ::prctl(PR_SET_TIMERSLACK, slack_ns, 0, 0, 0);
    for (auto _ : state) ::usleep(1000);
    if (slack_ns != 0 && before > 0) ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(before), 0, 0, 0);
}

void checksum_1mib(benchmark::State &state) {
    const Bytes payload = payload_of(kLarge);
    for (auto _ : state) {
        benchmark::DoNotOptimize(vek::frame::checksum(payload.data(), static_cast<std::uint32_t>(kLarge)));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge));
}

void memcpy_1mib(benchmark::State &state) {
    const Bytes payload = payload_of(kLarge);
    Bytes copy(kLarge);
    for (auto _ : state) {
        std::memcpy(copy.data(), payload.data(), kLarge);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge));
}

// Owns a descriptor of /dev/null.
class DevNull {
public:
    DevNull() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
    ~DevNull() {
        if (fd_ >= 0) ::close(fd_);
    }
    DevNull(const DevNull &) = delete;
    DevNull &operator=(const DevNull &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// A context on /dev/null: the send frames the message, finds no socket and
// writes it.
void send_1mib_to_devnull(benchmark::State &state) {
    vek_debug_flags = 0;
    DevNull null_out;
    ipc_ctx ctx{null_out.fd(), VEK_IPC_TYPE_VEKC_SYNC, nullptr};
    const Bytes buf = caller_buffer(kLarge);
    for (auto _ : state) {
        if (vek_linux_ipc_send(&ctx, buf.data(), static_cast<std::uint32_t>(buf.size())) !=
            VEK_STATUS_SUCCESS) {
            state.SkipWithError("send failed");
            break;
        }
    }
}

// A UNIX-domain pair whose far end a thread drains, so that sends never
// wait for room.
class DrainedPair {
public:
    DrainedPair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) std::abort();
        drainer_ = std::thread([fd = fds_[1]] {
            char buf[65536];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
        });
    }
    ~DrainedPair() {
        ::shutdown(fds_[0], SHUT_RDWR);
        drainer_.join();
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    DrainedPair(const DrainedPair &) = delete;
    DrainedPair &operator=(const DrainedPair &) = delete;
    int fd() const { return fds_[0]; }

private:
    int fds_[2] = {-1, -1};
    std::thread drainer_;
};

void send_5b_library(benchmark::State &state) {
    vek_debug_flags = 0;
    DrainedPair pair;
    ipc_ctx ctx{pair.fd(), VEK_IPC_TYPE_VEKC_SYNC, nullptr};
    const Bytes buf = caller_buffer(kSmall);
    for (auto _ : state) {
        if (vek_linux_ipc_send(&ctx, buf.data(), static_cast<std::uint32_t>(buf.size())) !=
            VEK_STATUS_SUCCESS) {
            state.SkipWithError("send failed");
            break;
        }
    }
}

void send_5b_raw(benchmark::State &state) {
    DrainedPair pair;
    const Bytes frame = test_peer::make_frame(payload_of(kSmall));
    for (auto _ : state) {
        if (::send(pair.fd(), frame.data(), frame.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(frame.size())) {
            state.SkipWithError("send failed");
            break;
        }
    }
}

void zeroed_copy_1mib(benchmark::State &state) {
    const Bytes payload = payload_of(kLarge);
    for (auto _ : state) {
        std::uint8_t *frame = zeroed(kLarge + 5);
        std::memcpy(frame + 4, payload.data(), kLarge);
        benchmark::DoNotOptimize(frame);
        std::free(frame);
    }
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

// ---- The ratio table ------------------------------------------------------

// One benchmark's figure: real seconds per iteration and its counters.
struct Figure {
    double seconds = 0;
    std::map<std::string, double> counters;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string pretty(double seconds) {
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

using Figures = std::map<std::string, Figure>;

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so a table saved to a file stays plain.
    RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            const std::string name = base_name(run.run_name.str());
            const double seconds =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                samples_[name].push_back(seconds);
                for (const auto &[key, counter] : run.counters)
                    counter_samples_[name][key].push_back(counter.value);
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                Figure &f = aggregate_medians_[name];
                f.seconds = seconds;
                for (const auto &[key, counter] : run.counters) f.counters[key] = counter.value;
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::FILE *out = stdout;
        std::fprintf(out, "\nRatios to baselines (real time per iteration%s)\n",
                     repetitions_seen() ? ", medians of the repetitions" : "");
        std::fprintf(out, "%-36s %11s   %-44s %11s %8s\n", "Benchmark", "Time", "Baseline", "Time", "Ratio");
        const Figures all = figures();
        row(all, "checksum/1MiB", "memcpy/1MiB");
        row(all, "send_1MiB/devnull/library", "zero_filled_copy/1MiB");
        row(all, "send_5B/unix/library", "send_5B/unix/raw");
        // The round trips against their floor: the raw exchange read the way
        // the reader waits, with the zero-filled allocations and copies every
        // message must make, measured in one go, so the peer's answer
        // overlaps the first tick as it does for the library.  The 5-byte
        // ones also against the counted ticks times the measured tick plus
        // the raw exchange.
        for (const char *t : {"unix", "tcp"}) {
            const std::string small = std::string("roundtrip_5B/") + t;
            const std::string large = std::string("roundtrip_1MiB/") + t;
            floor_row(all, small + "/library", {small + "/raw"}, true);
            floor_row(all, small + "/library", {small + "/raw_after_tick"}, true);
            floor_row(all, small + "/library", {small + "/floor"}, false);
            floor_row(all, large + "/library", {large + "/floor"}, false);
        }
        row(all, "debug/printed_to_devnull", "debug/printf_to_devnull");
        paired_row(all, "debug/printed_vs_printf/paired", "debug/printed_to_devnull",
                   "debug/printf_to_devnull");
        paired_row(all, "debug/printed_vs_printf/pipe/paired", "debug/printed_to_pipe",
                   "debug/printf_to_pipe");
        paired_row(all, "debug/printed_vs_printf/pipe_sigpipe_ignored/paired",
                   "debug/printed_to_pipe (SIGPIPE ignored)", "debug/printf_to_pipe");
        row(all, "debug/dropped_by_filter", "mutex/lock_unlock");
        paired_row(all, "debug/dropped_vs_mutex/paired", "debug/dropped_by_filter", "mutex/lock_unlock");
        row(all, "roundtrip_5B/unix/library", "roundtrip_5B/unix/raw");
        row(all, "roundtrip_1MiB/unix/library", "roundtrip_1MiB/unix/raw");
        row(all, "roundtrip_1MiB/tcp/library", "roundtrip_1MiB/tcp/raw");
        row(all, "roundtrip_1MiB/unix/library/default_peer_sndbuf", "roundtrip_1MiB/unix/library");
        row(all, "roundtrip_1MiB/tcp/library/default_peer_sndbuf", "roundtrip_1MiB/tcp/library");
        row(all, "wait_tick/usleep_1000/slack_1ns", "wait_tick/usleep_1000");

        // The read-wait modes: the poll mode against the raw exchange, the
        // other libraries and the ticks mode.
        std::fprintf(out, "\nRead-wait modes\n");
        for (const char *t : {"unix", "tcp"}) {
            const std::string small = std::string("roundtrip_5B/") + t;
            const std::string large = std::string("roundtrip_1MiB/") + t;
            row(all, small + "/library/poll", small + "/raw");
            row(all, small + "/library/poll", small + "/library");
            if (std::string(t) == "unix") {
                row(all, small + "/library/poll", "zmq/req_rep_ipc_5B");
                row(all, small + "/library/poll", "nng/req_rep_ipc_5B");
            }
            row(all, large + "/library/poll", large + "/floor_poll");
            row(all, large + "/library/poll", large + "/library");
        }
        rate_row(all, "oneway_5B/unix/library/poll", "oneway_5B/unix/library");

        // A run filtered to benchmarks without a reader (the checksum, say)
        // has no row for this table: leave it out rather than print its head.
        const bool counted = std::any_of(all.begin(), all.end(), [](const auto &entry) {
            return entry.second.counters.count("ticks") != 0 && entry.second.counters.count("chunks") != 0;
        });
        if (!counted) {
            std::fflush(out);
            return;
        }
        std::fprintf(out, "\nReader per round trip (counted)%35s %8s %10s\n", "wait ticks", "chunks",
                     "one tick");
        for (const auto &[name, figure] : all) {
            const auto ticks = figure.counters.find("ticks");
            const auto chunks = figure.counters.find("chunks");
            if (ticks == figure.counters.end() || chunks == figure.counters.end()) continue;
            const auto tick = figure.counters.find("tick_us");
            const std::string tick_text = tick == figure.counters.end() ? "" : pretty(tick->second * 1e-6);
            std::fprintf(out, "%-56s %10.2f %8.2f %10s\n", name.c_str(), ticks->second, chunks->second,
                         tick_text.c_str());
        }
        std::fflush(out);
    }

private:
    static std::string base_name(std::string name) {
        for (const std::string suffix : {"/real_time", "/manual_time"}) {
            if (name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                name.resize(name.size() - suffix.size());
            }
        }
        return name;
    }

    bool repetitions_seen() const {
        if (!aggregate_medians_.empty()) return true;
        return std::any_of(samples_.begin(), samples_.end(),
                           [](const auto &s) { return s.second.size() > 1; });
    }

    // The median of every repetition seen; the median aggregate where only
    // aggregates were reported.
    Figures figures() const {
        Figures all = aggregate_medians_;
        for (const auto &[name, seconds] : samples_) {
            Figure f;
            f.seconds = median(seconds);
            const auto counters = counter_samples_.find(name);
            if (counters != counter_samples_.end()) {
                for (const auto &[key, values] : counters->second) f.counters[key] = median(values);
            }
            all[name] = f;
        }
        return all;
    }

    void print(const std::string &name, double a, const std::string &base, double b) const {
        std::fprintf(stdout, "%-36s %11s   %-44s %11s %7.2fx\n", name.c_str(), pretty(a).c_str(),
                     base.c_str(), pretty(b).c_str(), a / b);
    }

    void row(const Figures &all, const std::string &name, const std::string &base) const {
        const auto a = all.find(name);
        const auto b = all.find(base);
        if (a == all.end() || b == all.end() || b->second.seconds <= 0) return;
        print(name, a->second.seconds, base, b->second.seconds);
    }

    // Messages per second of each, and the first's rate over the second's.
    void rate_row(const Figures &all, const std::string &name, const std::string &base) const {
        const auto a = all.find(name);
        const auto b = all.find(base);
        if (a == all.end() || b == all.end() || a->second.seconds <= 0 || b->second.seconds <= 0) return;
        const double rate_a = 1.0 / a->second.seconds;
        const double rate_b = 1.0 / b->second.seconds;
        std::fprintf(stdout, "%-36s %9.0f/s   %-44s %9.0f/s %7.2fx\n", name.c_str(), rate_a, base.c_str(),
                     rate_b, rate_a / rate_b);
    }

    // A paired benchmark's own ratio (the median over repetitions).
    void paired_row(const Figures &all, const std::string &name, const std::string &ours,
                    const std::string &base) const {
        const auto it = all.find(name);
        if (it == all.end()) return;
        const auto &c = it->second.counters;
        const auto o = c.find("ours_ns");
        const auto b = c.find("base_ns");
        const auto r = c.find("ratio");
        if (o == c.end() || b == c.end() || r == c.end()) return;
        std::fprintf(stdout, "%-36s %11s   %-44s %11s %7.2fx\n", (ours + " (paired)").c_str(),
                     pretty(o->second * 1e-9).c_str(), (base + " (paired)").c_str(),
                     pretty(b->second * 1e-9).c_str(), r->second);
    }

    // A floor: the sum of the named figures, plus the library's counted
    // ticks times the measured tick where asked for.
    void floor_row(const Figures &all, const std::string &name, const std::vector<std::string> &parts,
                   bool with_ticks) const {
        const auto lib = all.find(name);
        if (lib == all.end()) return;
        double floor = 0;
        std::string label;
        if (with_ticks) {
            const auto ticks = lib->second.counters.find("ticks");
            const auto tick = all.find("wait_tick/usleep_1000");
            if (ticks == lib->second.counters.end() || ticks->second <= 0 || tick == all.end()) return;
            floor += ticks->second * tick->second.seconds;
            char text[48];
            std::snprintf(text, sizeof text, "%.2f ticks", ticks->second);
            label = text;
        }
        for (const std::string &part : parts) {
            const auto it = all.find(part);
            if (it == all.end()) return;
            floor += it->second.seconds;
            label += (label.empty() ? "" : " + ") + part.substr(part.rfind('/') + 1);
        }
        print(name, lib->second.seconds, label == "floor" ? label : "floor: " + label, floor);
    }

    std::map<std::string, std::vector<double>> samples_;
    std::map<std::string, std::map<std::string, std::vector<double>>> counter_samples_;
    std::map<std::string, Figure> aggregate_medians_;
};

void register_all() {
    using benchmark::kMicrosecond;
    using benchmark::kNanosecond;
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("checksum/1MiB", checksum_1mib)->Unit(kMicrosecond);
    RegisterBenchmark("memcpy/1MiB", memcpy_1mib)->Unit(kMicrosecond);
    RegisterBenchmark("send_1MiB/devnull/library", send_1mib_to_devnull)->Unit(kMicrosecond);
    RegisterBenchmark("zero_filled_copy/1MiB", zeroed_copy_1mib)->Unit(kMicrosecond);
    RegisterBenchmark("send_5B/unix/library", send_5b_library)->Unit(kNanosecond);
    RegisterBenchmark("send_5B/unix/raw", send_5b_raw)->Unit(kNanosecond);
    RegisterBenchmark("wait_tick/usleep_1000", wait_tick, 0UL)->Unit(kMicrosecond)->UseRealTime();
    RegisterBenchmark("wait_tick/usleep_1000/slack_1ns", wait_tick, 1UL)->Unit(kMicrosecond)->UseRealTime();
    for (const Transport t : {Transport::unix_domain, Transport::tcp}) {
        const std::string tn = t == Transport::unix_domain ? "unix" : "tcp";
        RegisterBenchmark(("roundtrip_5B/" + tn + "/library").c_str(), library_round_trip, t, kSmall,
                          PeerBuffer::raised, VEK_IPC_READ_WAIT_TICKS)
            ->Unit(kMicrosecond)
            ->UseRealTime();
        RegisterBenchmark(("roundtrip_5B/" + tn + "/library/poll").c_str(), library_round_trip, t, kSmall,
                          PeerBuffer::raised, VEK_IPC_READ_WAIT_POLL)
            ->Unit(kMicrosecond)
            ->UseRealTime();
        RegisterBenchmark(("roundtrip_5B/" + tn + "/raw").c_str(), raw_round_trip, t, kSmall, false)
            ->Unit(kMicrosecond)
            ->UseRealTime();
        RegisterBenchmark(("roundtrip_5B/" + tn + "/raw_after_tick").c_str(), raw_round_trip, t, kSmall, true)
            ->Unit(kMicrosecond)
            ->UseManualTime();
        RegisterBenchmark(("roundtrip_5B/" + tn + "/floor").c_str(), floor_round_trip, t, kSmall, true)
            ->Unit(kMicrosecond)
            ->UseRealTime();
    }
    for (const Transport t : {Transport::unix_domain, Transport::tcp}) {
        const std::string tn = t == Transport::unix_domain ? "unix" : "tcp";
        RegisterBenchmark(("roundtrip_1MiB/" + tn + "/library").c_str(), library_round_trip, t, kLarge,
                          PeerBuffer::raised, VEK_IPC_READ_WAIT_TICKS)
            ->Unit(kMicrosecond)
            ->UseRealTime();
        RegisterBenchmark(("roundtrip_1MiB/" + tn + "/library/poll").c_str(), library_round_trip, t, kLarge,
                          PeerBuffer::raised, VEK_IPC_READ_WAIT_POLL)
            ->Unit(kMicrosecond)
            ->UseRealTime();
        RegisterBenchmark(("roundtrip_1MiB/" + tn + "/library/default_peer_sndbuf").c_str(),
                          library_round_trip, t, kLarge, PeerBuffer::system_default, VEK_IPC_READ_WAIT_TICKS)
            ->Unit(kMicrosecond)
            ->UseRealTime();
        RegisterBenchmark(("roundtrip_1MiB/" + tn + "/raw").c_str(), raw_round_trip, t, kLarge, false)
            ->Unit(kMicrosecond)
            ->UseRealTime();
        RegisterBenchmark(("roundtrip_1MiB/" + tn + "/floor").c_str(), floor_round_trip, t, kLarge, true)
            ->Unit(kMicrosecond)
            ->UseRealTime();
        RegisterBenchmark(("roundtrip_1MiB/" + tn + "/floor_poll").c_str(), floor_round_trip, t, kLarge,
                          false)
            ->Unit(kMicrosecond)
            ->UseRealTime();
    }
    vek_bench::register_other_libraries(kSmall);
    RegisterBenchmark("oneway_5B/unix/library", one_way, VEK_IPC_READ_WAIT_TICKS)->UseRealTime();
    RegisterBenchmark("oneway_5B/unix/library/poll", one_way, VEK_IPC_READ_WAIT_POLL)->UseRealTime();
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

}  // namespace

int main(int argc, char **argv) {
    std::string malloc_mode = "fixed";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--malloc=", 0) == 0) {
            malloc_mode = arg.substr(9);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!set_malloc(malloc_mode)) {
        std::fprintf(stderr, "--malloc= takes fixed (the default), tuned or default\n");
        return 1;
    }
    benchmark::AddCustomContext("malloc", malloc_mode);
    register_all();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
