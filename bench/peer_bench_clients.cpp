// The benchmark's clients: the platform layer's, raw sockets, libzmq's and
// nng's, each making one checked round trip per call.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if VEK_BENCH_HAVE_ZMQ
#include <zmq.h>
#endif
#if VEK_BENCH_HAVE_NNG
#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>
#endif

#include "peer_bench.h"
#include "peer_listener.h"
#include "vek_base_standin.h"
#include "vek_linux_common.h"

namespace vek_peer_bench {

// Implements the benchmark's requesters and the pool that drives many of them at once. Each
// requester connects in its constructor, and a round trip succeeds only when the reply matches
// what was sent, byte for byte. Constructors report no failure: a client that could not connect
// answers false from its first round_trip. The factories return each client as a Requester, or
// nullptr for a library left out of the build. Pool gives each client a thread and a slot, and
// gathers the latencies once those threads are joined.
Bytes payload_of(std::size_t n) {
    return vek_bench::payload_of(n, 7);
}

test_peer::Fd connect_raw(const Endpoint &ep) {
    return vek_bench::connect_raw(ep.transport, ep.unix_path(), ep.port);
}

namespace {

class PlatformClient : public Requester {
public:
    // The endpoint reaches the open call only through settings made outside any context, so apply
    // has to run first.
    PlatformClient(const Endpoint &ep, std::size_t size)
        : payload_(payload_of(size)), buf_(vek_bench::caller_buffer(payload_)) {
        ep.apply();
        if (vek_linux_ipc_open(VEK_IPC_TYPE_VEKC_SYNC, "bench", &ctx_) != VEK_STATUS_SUCCESS) ctx_ = nullptr;
    }
    ~PlatformClient() override { vek_linux_ipc_close(&ctx_); }
    PlatformClient(const PlatformClient &) = delete;
    PlatformClient &operator=(const PlatformClient &) = delete;

    bool round_trip() override {
        if (ctx_ == nullptr ||
            vek_linux_ipc_send(ctx_, buf_.data(), static_cast<std::uint32_t>(buf_.size())) !=
                VEK_STATUS_SUCCESS) {
            return false;
        }
        std::uint8_t *msg = nullptr;
        std::int32_t len = 0;
        const vek_status_t st = vek_linux_ipc_receive(ctx_, 10000, &msg, &len);
        // What goes out is buf_, but what comes back is compared with the bare payload. The length
        // is tested before memcmp, so msg is read only when it holds that many bytes.
        const bool ok = st == VEK_STATUS_SUCCESS && len == static_cast<std::int32_t>(payload_.size()) &&
                        std::memcmp(msg, payload_.data(), payload_.size()) == 0;
        // Released before returning on both outcomes, since a reply that fails the comparison
        // still owns a buffer.
        vek_linux_mem_free(msg);
        return ok;
    }
    int fd() const override { return ctx_ == nullptr ? -1 : ctx_->fd; }

private:
    Bytes payload_;
    Bytes buf_;
    ipc_ctx *ctx_ = nullptr;
};

class RawClient : public Requester {
public:
    // frame_ is declared before reply_, whose size is taken from it: the server must answer with
    // an identical frame, so both have the same length.
    RawClient(const Endpoint &ep, std::size_t size)
        : fd_(connect_raw(ep)), frame_(test_peer::make_frame(payload_of(size))), reply_(frame_.size()) {}
    bool round_trip() override {
        // A short write counts as a failure and is not resumed, and an invalid descriptor stops
        // the chain before any call uses it.
        return fd_.valid() &&
               ::write(fd_.get(), frame_.data(), frame_.size()) == static_cast<ssize_t>(frame_.size()) &&
               vek_bench::read_blocking(fd_.get(), reply_.data(), reply_.size()) && reply_ == frame_;
    }
    int fd() const override { return fd_.get(); }

private:
    test_peer::Fd fd_;
    Bytes frame_;
    Bytes reply_;
};

// The platform layer's round trip without the platform layer: the frame
// built in a fresh zero-filled buffer and sent; then poll for the answer,
// its length field read, and per chunk one 1 ms tick and a FIONREAD query
// before the read, into a fresh frame; the queue node's copy and the
// caller's copy (exchange.h).  No checksum, no debug call.
class FloorClient : public Requester {
public:
    // The checksum is computed once here, outside the timed trips. payload_ is declared ahead of
    // check_, so it is filled by the time it is summed.
    FloorClient(const Endpoint &ep, std::size_t size)
        : fd_(connect_raw(ep)),
          payload_(payload_of(size)),
          check_(test_peer::checksum(payload_.data(), size)) {}

    bool round_trip() override {
        if (!vek_bench::send_floor_frame(fd_.get(), payload_, check_)) return false;
        std::uint8_t *msg =
            vek_bench::receive_floor_frame(fd_.get(), payload_.size(), vek_bench::ChunkWait::tick);
        // A null msg means the exchange failed; it skips the comparison, and std::free accepts it.
        const bool same = msg != nullptr && std::memcmp(msg, payload_.data(), payload_.size()) == 0;
        std::free(msg);
        return same;
    }
    int fd() const override { return fd_.get(); }

private:
    test_peer::Fd fd_;
    Bytes payload_;
    std::uint8_t check_;
};

#if VEK_BENCH_HAVE_ZMQ
class ZmqClient : public Requester {
public:
    // With a null shared pointer the client makes a context of its own; otherwise it borrows one,
    // which must outlive the client.
    ZmqClient(const Endpoint &ep, void *shared, std::size_t size)
        : own_(shared == nullptr ? zmq_ctx_new() : nullptr), payload_(payload_of(size)), reply_(size + 16) {
        void *ctx = own_ != nullptr ? own_ : shared;
        req_ = zmq_socket(ctx, ZMQ_REQ);
        if (req_ != nullptr && zmq_connect(req_, ("ipc://" + ep.ipc_path(Server::zmq)).c_str()) != 0) {
            zmq_close(req_);
            req_ = nullptr;
        }
    }
    // Zero linger drops unsent messages. The socket is closed before its context is ended, because
    // zmq_ctx_term waits until every socket of the context is closed.
    ~ZmqClient() override {
        if (req_ != nullptr) {
            const int linger = 0;
            zmq_setsockopt(req_, ZMQ_LINGER, &linger, sizeof linger);
            zmq_close(req_);
        }
        if (own_ != nullptr) zmq_ctx_term(own_);
    }
    ZmqClient(const ZmqClient &) = delete;
    ZmqClient &operator=(const ZmqClient &) = delete;

    // A REQ socket must alternate sends and receives, so each call completes the pair before the
    // next request.
    bool round_trip() override {
        if (req_ == nullptr ||
            zmq_send(req_, payload_.data(), payload_.size(), 0) != static_cast<int>(payload_.size()))
            return false;
        // zmq_recv returns the full message length even when it cuts the message to the buffer, so
        // an overlong reply fails the length test.
        const int n = zmq_recv(req_, reply_.data(), reply_.size(), 0);
        return n == static_cast<int>(payload_.size()) &&
               std::memcmp(reply_.data(), payload_.data(), payload_.size()) == 0;
    }

private:
    // Stays null when the context is borrowed, so the destructor ends only a context made here.
    void *own_;
    void *req_ = nullptr;
    Bytes payload_;
    Bytes reply_;
};
#endif

#if VEK_BENCH_HAVE_NNG
class NngClient : public Requester {
public:
    NngClient(const Endpoint &ep, std::size_t size) : payload_(payload_of(size)), reply_(size + 16) {
        open_ = nng_req0_open(&req_) == 0;
        // With flags 0 the dial waits for the first connection attempt, so a server that is not
        // listening is noticed here.
        if (open_ && nng_dial(req_, ("ipc://" + ep.ipc_path(Server::nng)).c_str(), nullptr, 0) != 0) {
            nng_close(req_);
            open_ = false;
        }
    }
    ~NngClient() override {
        if (open_) nng_close(req_);
    }
    NngClient(const NngClient &) = delete;
    NngClient &operator=(const NngClient &) = delete;

    bool round_trip() override {
        // Capacity going in, received length coming out, so it is set afresh for each call.
        std::size_t n = reply_.size();
        return open_ && nng_send(req_, payload_.data(), payload_.size(), 0) == 0 &&
               nng_recv(req_, reply_.data(), &n, 0) == 0 && n == payload_.size() &&
               std::memcmp(reply_.data(), payload_.data(), n) == 0;
    }

private:
    nng_socket req_{};
    bool open_ = false;
    Bytes payload_;
    Bytes reply_;
};
#endif

}  // namespace

std::unique_ptr<Requester> platform_client(const Endpoint &ep, std::size_t size) {
    return std::make_unique<PlatformClient>(ep, size);
}

std::unique_ptr<Requester> raw_client(const Endpoint &ep, std::size_t size) {
    return std::make_unique<RawClient>(ep, size);
}

std::unique_ptr<Requester> floor_client(const Endpoint &ep, std::size_t size) {
    return std::make_unique<FloorClient>(ep, size);
}

bool have_zmq() {
    return VEK_BENCH_HAVE_ZMQ + 0 != 0;
}

bool have_nng() {
    return VEK_BENCH_HAVE_NNG + 0 != 0;
}

// Returns nullptr when libzmq is not built in; have_zmq tells the caller beforehand.
std::unique_ptr<Requester> zmq_client([[maybe_unused]] const Endpoint &ep, [[maybe_unused]] void *shared,
                                      [[maybe_unused]] std::size_t size) {
#if VEK_BENCH_HAVE_ZMQ
    return std::make_unique<ZmqClient>(ep, shared, size);
#else
    return nullptr;
#endif
}

std::unique_ptr<Requester> nng_client([[maybe_unused]] const Endpoint &ep,
                                      [[maybe_unused]] std::size_t size) {
#if VEK_BENCH_HAVE_NNG
    return std::make_unique<NngClient>(ep, size);
#else
    return nullptr;
#endif
}

// The thread count is set before any socket exists, since libzmq starts its I/O threads with the
// first socket. The caller ends the context with zmq_context_end once the clients using it are
// gone.
void *zmq_shared_context([[maybe_unused]] int io_threads) {
#if VEK_BENCH_HAVE_ZMQ
    void *ctx = zmq_ctx_new();
    zmq_ctx_set(ctx, ZMQ_IO_THREADS, io_threads);
    return ctx;
#else
    return nullptr;
#endif
}

void zmq_context_end([[maybe_unused]] void *context) {
#if VEK_BENCH_HAVE_ZMQ
    if (context != nullptr) zmq_ctx_term(context);
#endif
}

// ---- The pool -----------------------------------------------------------------

Pool::Pool(std::vector<std::unique_ptr<Requester>> clients)
    : clients_(std::move(clients)), slots_(clients_.size()) {
    // Threads start working at once, so clients_ and slots_ have their final size first; run keeps
    // references into both.
    for (std::size_t i = 0; i < clients_.size(); ++i) threads_.emplace_back([this, i] { run(i); });
}

// Harmless after an explicit stop: there are no threads left to join and the slots are empty.
Pool::~Pool() {
    stop();
}

void Pool::run(std::size_t i) {
    Requester &client = *clients_[i];
    Slot &slot = slots_[i];
    while (!stop_.load(std::memory_order_relaxed)) {
        // Sampled once per trip, so a trip under way when recording changes is either timed whole
        // or not at all.
        const bool timed = recording_.load(std::memory_order_relaxed);
        const auto start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        // A failure ends this client's thread alone and is not counted as completed; the other
        // threads carry on.
        if (!client.round_trip()) {
            failed_ = true;
            return;
        }
        if (timed) {
            const std::chrono::duration<float, std::micro> took = std::chrono::steady_clock::now() - start;
            // Only this thread touches micros while it runs, so no lock is needed.
            slot.micros.push_back(took.count());
        }
        slot.done.fetch_add(1, std::memory_order_relaxed);
    }
}

// Callable while the threads run. The sum is not an exact snapshot, as slots may advance while it
// is taken.
std::uint64_t Pool::completed() const {
    std::uint64_t n = 0;
    for (const Slot &s : slots_) n += s.done.load(std::memory_order_relaxed);
    return n;
}

// Waits for trips in flight, then returns the latencies grouped by client, not by time. They are
// handed over once: a second call returns an empty vector.
std::vector<float> Pool::stop() {
    stop_ = true;
    for (std::thread &t : threads_) t.join();
    threads_.clear();
    std::vector<float> all;
    for (Slot &s : slots_) {
        all.insert(all.end(), s.micros.begin(), s.micros.end());
        s.micros.clear();
    }
    // The clients go only after their threads are joined, which also closes their sockets before a
    // shared context is ended.
    clients_.clear();
    return all;
}

}  // namespace vek_peer_bench
