// Round trips with an echo peer (a thread using the peer helpers) over
// UNIX-domain and TCP, with 5 bytes and with 1 MiB of payload, against
// their floor: the raw exchange read the way the library's reader waits
// (one 1 ms tick and a FIONREAD query per chunk), with the zero-filled
// allocations and copies every message must make.  The 5-byte ones also
// against the reader's ticks (counted during the run) times one measured
// usleep(1000) plus the raw exchange, measured hot and after a tick of
// idleness (as the library meets its peer: both ends asleep between round
// trips, which costs this machine's wake-ups their own time).
//
// Each round trip also in the poll mode, registered beside its ticks-mode
// twin: the 5-byte one beside the raw blocking exchange, the 1 MiB one
// beside the raw exchange read the way the poll mode waits, with the same
// allocations and copies.  For tuning a host daemon: 1 MiB round trips
// with the peer's send buffer left at the system's default.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench_fixture.h"
#include "call_count.h"
#include "peer_listener.h"
#include "vek_base_standin.h"
#include "vek_linux_common.h"

namespace vek_bench {
namespace {

// The echo peer's send buffer: raised as our peers do, or the system's default.
enum class PeerBuffer { raised, system_default };

// Echoes every frame on its connection (echo_frames) until the other end goes.
class EchoPeer {
public:
    explicit EchoPeer(test_peer::Fd conn)
        : conn_(std::move(conn)), thread_([this] { echo_frames(conn_.get(), kLarge); }) {}
    ~EchoPeer() { thread_.join(); }
    EchoPeer(const EchoPeer &) = delete;
    EchoPeer &operator=(const EchoPeer &) = delete;

private:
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
        fd_ = connect_raw(t, path, l.port());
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

// Stops counting and reports, per round trip, the wait ticks and the chunks
// read (one read per frame takes its length field; the rest take chunks).
void report_round_trips(benchmark::State &state, std::size_t size) {
    const CallCounts counts = stop_counting();
    const auto frames = static_cast<double>(state.iterations());
    if (frames > 0) {
        state.counters["ticks"] = static_cast<double>(counts.ticks) / frames;
        state.counters["chunks"] = (static_cast<double>(counts.reads) - frames) / frames;
        if (counts.ticks > 0)
            state.counters["tick_us"] = counts.tick_seconds * 1e6 / static_cast<double>(counts.ticks);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * size));
}

void library_round_trip(benchmark::State &state, Transport t, std::size_t size, PeerBuffer buffer,
                        std::uint32_t wait) {
    vek_debug_flags = 0;
    const ReadWait mode(wait);
    LibraryChannel ch(t, buffer);
    if (ch.ctx() == nullptr) {
        state.SkipWithError("open failed");
        return;
    }
    const Bytes buf = caller_buffer(payload_of(size));
    start_counting(ch.ctx()->fd);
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

// The floor of a library round trip: the raw exchange, read the way the
// library's reader waits (send_floor_frame, receive_floor_frame), with the
// zero-filled allocations and copies that every message must make, in the
// library's order and sizes.  No checksum and no debug call: what is left
// between this and the library is the library's own overhead.  The peer's
// answer overlaps the first tick here as it does in the library.
void floor_round_trip(benchmark::State &state, Transport t, std::size_t size, ChunkWait wait) {
    RawChannel ch(t);
    if (ch.fd() < 0) {
        state.SkipWithError("connect failed");
        return;
    }
    const Bytes payload = payload_of(size);
    const std::uint8_t check = test_peer::checksum(payload.data(), size);
    start_counting(ch.fd());
    for (auto _ : state) {
        const bool sent = send_floor_frame(ch.fd(), payload, check);
        std::uint8_t *msg = sent ? receive_floor_frame(ch.fd(), size, wait) : nullptr;
        benchmark::DoNotOptimize(msg);
        std::free(msg);
        if (msg == nullptr) {
            state.SkipWithError("raw exchange failed");
            break;
        }
    }
    report_round_trips(state, size);
}

}  // namespace

void register_round_trips() {
    constexpr auto ticks = VEK_IPC_READ_WAIT_TICKS;
    constexpr auto poll = VEK_IPC_READ_WAIT_POLL;
    const auto reg = [](const std::string &name, auto fn, auto... args) {
        return benchmark::RegisterBenchmark(name.c_str(), fn, args...)->Unit(benchmark::kMicrosecond);
    };
    for (const Transport t : {Transport::unix_domain, Transport::tcp}) {
        const std::string p = std::string("roundtrip_5B/") + (t == Transport::unix_domain ? "unix" : "tcp");
        reg(p + "/library", library_round_trip, t, kSmall, PeerBuffer::raised, ticks)->UseRealTime();
        reg(p + "/library/poll", library_round_trip, t, kSmall, PeerBuffer::raised, poll)->UseRealTime();
        reg(p + "/raw", raw_round_trip, t, kSmall, false)->UseRealTime();
        reg(p + "/raw_after_tick", raw_round_trip, t, kSmall, true)->UseManualTime();
        reg(p + "/floor", floor_round_trip, t, kSmall, ChunkWait::tick)->UseRealTime();
    }
    for (const Transport t : {Transport::unix_domain, Transport::tcp}) {
        const std::string p = std::string("roundtrip_1MiB/") + (t == Transport::unix_domain ? "unix" : "tcp");
        reg(p + "/library", library_round_trip, t, kLarge, PeerBuffer::raised, ticks)->UseRealTime();
        reg(p + "/library/poll", library_round_trip, t, kLarge, PeerBuffer::raised, poll)->UseRealTime();
        reg(p + "/library/default_peer_sndbuf", library_round_trip, t, kLarge, PeerBuffer::system_default,
            ticks)
            ->UseRealTime();
        reg(p + "/raw", raw_round_trip, t, kLarge, false)->UseRealTime();
        reg(p + "/floor", floor_round_trip, t, kLarge, ChunkWait::tick)->UseRealTime();
        reg(p + "/floor_poll", floor_round_trip, t, kLarge, ChunkWait::poll)->UseRealTime();
    }
}

}  // namespace vek_bench
