// Helpers shared by the frame, send and receive tests: socket pairs, the
// waiting count of a descriptor, frame pieces in the host's codec, and the
// captured log lines.
#pragma once

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "debug_env.h"
#include "peer_listener.h"
#include "vek_base_standin.h"
#include "vek_linux_common.h"

namespace ipc_test {

using Bytes = std::vector<std::uint8_t>;

struct SocketPair {
    test_peer::Fd ours;  // the descriptor under test
    test_peer::Fd peer;  // the other end, written and read by the test
};

inline SocketPair socket_pair() {
    int sv[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        return {};
    }
    return {test_peer::Fd(sv[0]), test_peer::Fd(sv[1])};
}

// Bytes waiting to be read on fd; -1 when the query fails.
inline int waiting(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Waits until exactly n bytes are waiting on fd (a generous bound: the
// kernel moves loopback data at once, but a loaded machine may lag).
inline bool await_waiting(int fd, int n, int timeout_ms = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (waiting(fd) != n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

inline bool await_at_least(int fd, int n, int timeout_ms = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (waiting(fd) < n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The 4-byte length field holding value, in the codec the library uses.
inline Bytes length_field(std::uint32_t value) {
    Bytes field(4);
    std::uint8_t *cursor = field.data();
    put4bytes(&cursor, value);
    return field;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A payload of n bytes that is not all alike.
inline Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

// Writes all bytes to fd, waiting at most timeout_ms for room each time the
// other end has none, and giving up at once when stop is set.  False on an
// error, on a reader that stopped reading, or when stopped: a peer write
// never hangs the test.
inline bool put(int fd, const Bytes &bytes, int timeout_ms = 5000, const std::atomic<bool> *stop = nullptr) {
    constexpr int kSliceMs = 20;  // how soon a stop is seen
    const std::uint8_t *at = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::send(fd, at, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, at, left);  // a pipe or a file
        if (n > 0) {
            at += n;
            left -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        for (int waited = 0;; waited += kSliceMs) {
            if (stop != nullptr && stop->load()) return false;
            if (waited >= timeout_ms) {
                ADD_FAILURE() << "the reader took none of the last " << left << " bytes for " << timeout_ms
                              << " ms";
                return false;
            }
            pollfd room{fd, POLLOUT, 0};
            if (::poll(&room, 1, kSliceMs) > 0) break;
        }
    }
    return true;
}

// A peer that writes from a thread of its own while the test reads.  When
// the test is done with it, or leaves early on a failed assertion, the
// writer is stopped and joined: one that a reader left waiting for room ends
// at once instead of hanging the test until its time limit.
class PeerWriter {
public:
    explicit PeerWriter(std::function<bool(const std::atomic<bool> &stop)> body)
        : thread_([this, body = std::move(body)] { wrote_ = body(stop_); }) {}
    ~PeerWriter() { stop(); }
    PeerWriter(const PeerWriter &) = delete;
    PeerWriter &operator=(const PeerWriter &) = delete;

    // Waits for a writer that is done or nearly so: true when it wrote all.
    bool finish() {
        if (thread_.joinable()) thread_.join();
        return wrote_;
    }
    // Stops a writer that may still be waiting for room.
    bool stop() {
        stop_ = true;
        return finish();
    }

private:
    std::atomic<bool> stop_{false};
    bool wrote_ = false;
    std::thread thread_;
};

// Captured output as lines, timestamps masked as "<TS> ".
inline std::vector<std::string> lines(const std::string &text) {
    return vek_test::masked_lines(text);
}

// Lines of the given severity mark ("[ERR]", "[ALL]", ...), text only.
inline std::vector<std::string> texts(const std::string &text, const std::string &mark) {
    std::vector<std::string> out;
    for (const std::string &line : vek_test::masked_lines(text)) {
        const std::string head = "<TS> VEKS: " + mark + " ";
        if (line.compare(0, head.size(), head) == 0) out.push_back(line.substr(head.size()));
    }
    return out;
}

// The hex dump of bytes as the library prints it.
inline std::string hex_line(const Bytes &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 0x0f];
        s += ' ';
    }
    return s;
}

enum class Transport { unix_domain, tcp };

inline const char *transport_name(Transport t) {
    return t == Transport::unix_domain ? "Unix" : "Tcp";
}

// How gtest prints a transport parameter (test listings, failure lines).
inline void PrintTo(Transport t, std::ostream *os) {
    *os << transport_name(t);
}

// Names a parameterised case by its transport.
struct TransportName {
    template <typename Info>
    std::string operator()(const Info &param_info) const {
        return transport_name(param_info.param);
    }
};

// The reader's two ways of waiting for a chunk, as a test parameter.
enum class ReadWait : std::uint32_t { ticks = VEK_IPC_READ_WAIT_TICKS, poll = VEK_IPC_READ_WAIT_POLL };

inline const char *read_wait_name(ReadWait w) {
    return w == ReadWait::ticks ? "Ticks" : "Poll";
}

inline void PrintTo(ReadWait w, std::ostream *os) {
    *os << read_wait_name(w);
}

// Chooses the read-wait mode for the rest of the test (each test case runs
// in a process of its own).
inline void use_read_wait(ReadWait w) {
    set_vek_ipc_read_wait(static_cast<std::uint32_t>(w));
}

// A transport and a read-wait mode: the cases whose outcome is the same in
// both modes run in each.
using TransportWait = std::tuple<Transport, ReadWait>;

inline Transport transport_of(Transport t) {
    return t;
}
inline Transport transport_of(const TransportWait &p) {
    return std::get<0>(p);
}
inline ReadWait read_wait_of(Transport) {
    return ReadWait::ticks;
}
inline ReadWait read_wait_of(const TransportWait &p) {
    return std::get<1>(p);
}

// Names a case by its transport and mode: "Unix_Poll".
struct TransportWaitName {
    template <typename Info>
    std::string operator()(const Info &param_info) const {
        return std::string(transport_name(std::get<0>(param_info.param))) + "_" +
               read_wait_name(std::get<1>(param_info.param));
    }
};

inline auto every_transport_and_wait() {
    return ::testing::Combine(::testing::Values(Transport::unix_domain, Transport::tcp),
                              ::testing::Values(ReadWait::ticks, ReadWait::poll));
}

// A client channel (type 1) opened by the library to a listener of ours,
// with the accepted peer end.  Over UNIX-domain the listener sits at the
// exact path the open builds, under a socket id of this process; over TCP on
// a loopback port the system picks.
class Channel {
public:
    explicit Channel(Transport t, int type = VEK_IPC_TYPE_VEKC_SYNC) {
        if (t == Transport::unix_domain) {
            const std::string id =
                "h3-" + std::to_string(static_cast<long>(::getpid())) + "-" + std::to_string(next_serial());
            set_sock_id(id.c_str());
            set_vekc_ipc_protocol(VEK_IPC_PROTOCOL_UNIX);
            listener_.emplace(test_peer::Listener::unix_at(test_peer::listener_path(type, "", id)));
        } else {
            listener_.emplace(test_peer::Listener::tcp_loopback());
            set_vekc_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
            set_vek_ipc_vekc_addr(0x7f000001u);
            set_vek_ipc_vekc_port(listener_->port());
        }
        status = vek_linux_ipc_open(type, "h3", &ctx);
        if (status == VEK_STATUS_SUCCESS) peer = listener_->accept(5000);
    }
    ~Channel() {
        if (ctx != nullptr) vek_linux_ipc_close(&ctx);
    }
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    bool ok() const { return ctx != nullptr && peer.valid(); }

    ipc_ctx *ctx = nullptr;
    test_peer::Fd peer;
    vek_status_t status = 0;

private:
    static int next_serial() {
        static int serial = 0;
        return ++serial;
    }
    std::optional<test_peer::Listener> listener_;
};

// A test on a real channel of either transport, with the accepted peer end
// and output enabled (tracing too, unless the test asks for less).  With a
// TransportWait parameter, in the read-wait mode it names.
template <typename Param>
class ChannelTestOf : public ::testing::TestWithParam<Param> {
protected:
    explicit ChannelTestOf(bool trace = true) : trace_(trace) {}

    void SetUp() override {
        use_read_wait(read_wait_of(this->GetParam()));
        channel.emplace(transport_of(this->GetParam()));
        ASSERT_TRUE(channel->ok()) << "open: " << channel->status;
        ctx = channel->ctx;
        peer = channel->peer.get();
        vek_test::enable_output(trace_);
    }
    void TearDown() override { vek_test::disable_output(); }

    std::optional<Channel> channel;
    ipc_ctx *ctx = nullptr;
    int peer = -1;

private:
    bool trace_;
};

using ChannelTest = ChannelTestOf<Transport>;

// The caller's buffer for a send: four reserved bytes, then the payload.
inline Bytes with_slot(const Bytes &payload, std::uint8_t slot = 0xAA) {
    Bytes buf(4, slot);
    buf.insert(buf.end(), payload.begin(), payload.end());
    return buf;
}

}  // namespace ipc_test
