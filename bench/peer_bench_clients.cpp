// The benchmark's clients: the platform layer's, raw sockets, libzmq's and
// nng's, each making one checked round trip per call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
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

Bytes payload_of(std::size_t n) {
    Bytes payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + 7);
    return payload;
}

namespace {

bool read_blocking(int fd, std::uint8_t *p, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

test_peer::Fd connect_raw(const Endpoint &ep) {
    if (ep.transport == Transport::unix_domain) {
        test_peer::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", ep.unix_path().c_str());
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

namespace {

class PlatformClient : public Requester {
public:
    PlatformClient(const Endpoint &ep, std::size_t size) : payload_(payload_of(size)) {
        buf_.resize(4);  // the reserved slot of the length field
        buf_.insert(buf_.end(), payload_.begin(), payload_.end());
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
        const bool ok = st == VEK_STATUS_SUCCESS && len == static_cast<std::int32_t>(payload_.size()) &&
                        std::memcmp(msg, payload_.data(), payload_.size()) == 0;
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
    RawClient(const Endpoint &ep, std::size_t size)
        : fd_(connect_raw(ep)), frame_(test_peer::make_frame(payload_of(size))), reply_(frame_.size()) {}
    bool round_trip() override {
        return fd_.valid() &&
               ::write(fd_.get(), frame_.data(), frame_.size()) == static_cast<ssize_t>(frame_.size()) &&
               read_blocking(fd_.get(), reply_.data(), reply_.size()) && reply_ == frame_;
    }
    int fd() const override { return fd_.get(); }

private:
    test_peer::Fd fd_;
    Bytes frame_;
    Bytes reply_;
};

std::uint8_t *zeroed(std::size_t n) {
    return static_cast<std::uint8_t *>(std::calloc(1, n));
}

// The platform layer's round trip without the platform layer: the frame
// built in a fresh zero-filled buffer and sent; then poll for the answer,
// its length field read, and per chunk one 1 ms tick and a FIONREAD query
// before the read, into a fresh frame; the queue node's copy and the
// caller's copy.  No checksum, no debug call.
class FloorClient : public Requester {
public:
    FloorClient(const Endpoint &ep, std::size_t size)
        : fd_(connect_raw(ep)),
          payload_(payload_of(size)),
          check_(test_peer::checksum(payload_.data(), size)) {}

    bool round_trip() override {
        const std::size_t size = payload_.size();
        if (!send_frame()) return false;
        pollfd p{fd_.get(), POLLIN, 0};
        int waiting = 0;
        std::uint8_t header[4];
        if (::poll(&p, 1, 10000) != 1 || ::ioctl(fd_.get(), FIONREAD, &waiting) != 0 ||
            !read_blocking(fd_.get(), header, sizeof header)) {
            return false;
        }
        std::uint8_t *in = zeroed(size + 6);
        std::memcpy(in, header, sizeof header);
        std::size_t got = 4;
        while (got < size + 5) {
            ::usleep(1000);
            if (::ioctl(fd_.get(), FIONREAD, &waiting) != 0 || waiting == 0) continue;
            const ssize_t n = ::read(fd_.get(), in + got, size + 5 - got);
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
        const bool same = std::memcmp(msg, payload_.data(), size) == 0;
        std::free(msg);
        return got == size + 5 && same;
    }
    int fd() const override { return fd_.get(); }

private:
    bool send_frame() {
        const std::size_t size = payload_.size();
        std::uint8_t *out = zeroed(size + 5);
        std::uint8_t *cursor = out;
        put4bytes(&cursor, static_cast<std::uint32_t>(size));
        std::memcpy(cursor, payload_.data(), size);
        cursor[size] = check_;
        const bool sent =
            fd_.valid() && ::send(fd_.get(), out, size + 5, MSG_NOSIGNAL) == static_cast<ssize_t>(size + 5);
        std::free(out);
        return sent;
    }

    test_peer::Fd fd_;
    Bytes payload_;
    std::uint8_t check_;
};

#if VEK_BENCH_HAVE_ZMQ
class ZmqClient : public Requester {
public:
    ZmqClient(const Endpoint &ep, void *shared, std::size_t size)
        : own_(shared == nullptr ? zmq_ctx_new() : nullptr), payload_(payload_of(size)), reply_(size + 16) {
        void *ctx = own_ != nullptr ? own_ : shared;
        req_ = zmq_socket(ctx, ZMQ_REQ);
        if (req_ != nullptr && zmq_connect(req_, ("ipc://" + ep.ipc_path(Server::zmq)).c_str()) != 0) {
            zmq_close(req_);
            req_ = nullptr;
        }
    }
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

    bool round_trip() override {
        if (req_ == nullptr ||
            zmq_send(req_, payload_.data(), payload_.size(), 0) != static_cast<int>(payload_.size()))
            return false;
        const int n = zmq_recv(req_, reply_.data(), reply_.size(), 0);
        return n == static_cast<int>(payload_.size()) &&
               std::memcmp(reply_.data(), payload_.data(), payload_.size()) == 0;
    }

private:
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
    for (std::size_t i = 0; i < clients_.size(); ++i) threads_.emplace_back([this, i] { run(i); });
}

Pool::~Pool() {
    stop();
}

void Pool::run(std::size_t i) {
    Requester &client = *clients_[i];
    Slot &slot = slots_[i];
    while (!stop_.load(std::memory_order_relaxed)) {
        const bool timed = recording_.load(std::memory_order_relaxed);
        const auto start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        if (!client.round_trip()) {
            failed_ = true;
            return;
        }
        if (timed) {
            const std::chrono::duration<float, std::micro> took = std::chrono::steady_clock::now() - start;
            slot.micros.push_back(took.count());
        }
        slot.done.fetch_add(1, std::memory_order_relaxed);
    }
}

std::uint64_t Pool::completed() const {
    std::uint64_t n = 0;
    for (const Slot &s : slots_) n += s.done.load(std::memory_order_relaxed);
    return n;
}

std::vector<float> Pool::stop() {
    stop_ = true;
    for (std::thread &t : threads_) t.join();
    threads_.clear();
    std::vector<float> all;
    for (Slot &s : slots_) {
        all.insert(all.end(), s.micros.begin(), s.micros.end());
        s.micros.clear();
    }
    clients_.clear();
    return all;
}

}  // namespace vek_peer_bench
