// A kit served on a thread of its own, the events its callbacks saw, and
// raw clients over either transport, for the kit's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "peer_listener.h"
#include "vek_base_standin.h"
#include "vek_linux_common.h"
#include "vek_peer.h"

namespace peer_test {

using Bytes = std::vector<std::uint8_t>;
// Every Kit and raw client works over one of these two; the choice decides which address settings
// the constructor makes and which socket family connect() opens.
enum class Transport { unix_domain, tcp };

inline std::string transport_name(const testing::TestParamInfo<Transport> &info) {
    return info.param == Transport::tcp ? "tcp" : "unix";
}

// A frame as the platform layer's send writes it.
inline Bytes frame_of(const Bytes &payload, int checksum_delta = 0) {
    // Four bytes for the length. put4bytes takes the address of its cursor, so it gets a separate
    // pointer to the buffer.
    Bytes out(4);
    std::uint8_t *cursor = out.data();
    // The length counts the payload alone, not itself or the checksum byte.
    put4bytes(&cursor, static_cast<std::uint32_t>(payload.size()));
    unsigned sum = 0;
    for (std::uint8_t b : payload) sum += b;
    out.insert(out.end(), payload.begin(), payload.end());
    // The checksum is the low byte of the complemented sum: payload {1, 2} sums to 3 and gives
    // 0xFC, an empty one gives 0xFF. A checksum_delta of 1 sends 0xFD instead, a mismatch for the
    // receiver to find.
    out.push_back(static_cast<std::uint8_t>(~sum + checksum_delta));
    return out;
}

// A header with nothing after it, so a test can announce any length without having to supply the
// payload.
inline Bytes length_only(std::uint32_t len) {
    Bytes out(4);
    std::uint8_t *cursor = out.data();
    put4bytes(&cursor, len);
    return out;
}

// What the callbacks saw, with a way to wait for it.
struct Events {
    // Guards the records and echo: the callbacks write on the serving thread while the test reads
    // on its own.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<vek_peer_info> opened;
    std::vector<std::pair<vek_peer_conn_t, Bytes>> messages;
    // Filled by position from the arguments of the dropped callback, so the order of the fields
    // matters.
    struct Drop {
        vek_peer_conn_t conn;
        std::uint32_t len;
        std::uint8_t received;
        std::uint8_t computed;
    };
    std::vector<Drop> drops;
    std::map<vek_peer_conn_t, vek_peer_end> closed;
    bool echo = true;  // answer every message with itself
    // Called without mu held, so it has to be set before the kit serves; calling an empty one
    // throws std::bad_function_call.
    std::function<int(const vek_peer_info &)> policy;

    template <typename Pred>
    bool wait(Pred pred, int timeout_ms = 5000) {
        // The predicate runs with mu held, so it must not lock mu itself. The lock is gone on
        // return, and a caller that then reads the records has to take it again.
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(); });
    }
};

// One kit with every callback recorded, listening on type 1 over the chosen
// transport at a socket id of its own, served by vek_peer_run on a thread.
class Kit {
public:
    explicit Kit(Transport t, const std::function<void(vek_peer *)> &configure = {}) : transport_(t) {
        // The process id keeps test programs running side by side apart, and the serial keeps the
        // kits of one program apart: the first kit of process 4242 gets "pk4242_1".
        static int serial = 0;
        sock_id_ = "pk" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
        set_sock_id(sock_id_.c_str());
        if (t == Transport::tcp) {
            set_vekc_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
            set_vek_ipc_vekc_addr(0x7f000001u);
            // The real port is known only once the listener exists; start() reads it back.
            set_vek_ipc_vekc_port(0);
        } else {
            set_vekc_ipc_protocol(VEK_IPC_PROTOCOL_UNIX);
        }
        // The address of events comes back to every callback as its user pointer, which is why a
        // Kit can't be copied. EXPECT is used because gtest's fatal assertions don't compile in a
        // constructor.
        EXPECT_EQ(vek_peer_new(&kit_, &events), VEK_STATUS_SUCCESS);
        vek_peer_on_opened(kit_, [](vek_peer *, const vek_peer_info *info, void *u) {
            auto &ev = *static_cast<Events *>(u);
            std::lock_guard<std::mutex> hold(ev.mu);
            ev.opened.push_back(*info);
            ev.cv.notify_all();
        });
        vek_peer_on_message(
            kit_, [](vek_peer *k, vek_peer_conn_t c, const std::uint8_t *p, std::uint32_t n, void *u) {
                auto &ev = *static_cast<Events *>(u);
                // Copied under the lock and acted on after it is released: mu is not recursive, so
                // a callback arriving from inside the send would otherwise deadlock.
                bool echo = false;
                {
                    std::lock_guard<std::mutex> hold(ev.mu);
                    ev.messages.emplace_back(c, Bytes(p, p + n));
                    echo = ev.echo;
                    ev.cv.notify_all();
                }
                if (echo) (void)vek_peer_send(k, c, p, n);
            });
        vek_peer_on_dropped(kit_, [](vek_peer *, vek_peer_conn_t c, std::uint32_t n, std::uint8_t r,
                                     std::uint8_t m, void *u) {
            auto &ev = *static_cast<Events *>(u);
            std::lock_guard<std::mutex> hold(ev.mu);
            ev.drops.push_back({c, n, r, m});
            ev.cv.notify_all();
        });
        vek_peer_on_closed(kit_, [](vek_peer *, vek_peer_conn_t c, vek_peer_end why, void *u) {
            auto &ev = *static_cast<Events *>(u);
            std::lock_guard<std::mutex> hold(ev.mu);
            ev.closed[c] = why;
            ev.cv.notify_all();
        });
        // Runs once the recording callbacks are set and before start(), so it sees a kit that is
        // not serving yet.
        if (configure) configure(kit_);
    }
    ~Kit() {
        // The thread exists only if start() got past its listen. Stop comes before join, which
        // waits for vek_peer_run to return, and free comes last because that thread uses the kit.
        if (thread_.joinable()) {
            vek_peer_stop(kit_);
            thread_.join();
        }
        vek_peer_free(kit_);
    }
    Kit(const Kit &) = delete;
    Kit &operator=(const Kit &) = delete;

    void use_policy() {
        vek_peer_set_policy(kit_, [](vek_peer *, const vek_peer_info *info, void *u) {
            return static_cast<Events *>(u)->policy(*info);
        });
    }

    // Listens on type 1 and serves on a thread.
    void start(std::int32_t type = 1) {
        // A failure here returns from start() alone, leaving no thread; the test body goes on
        // unless it checks for fatal failures.
        ASSERT_EQ(vek_peer_listen(kit_, type, nullptr, nullptr, &listener_), VEK_STATUS_SUCCESS);
        if (transport_ == Transport::tcp) set_vek_ipc_vekc_port(vek_peer_listener_port(kit_, listener_));
        thread_ = std::thread([this] { run_status_ = vek_peer_run(kit_); });
    }

    // A raw client at the listener.
    test_peer::Fd connect() const {
        test_peer::Fd fd;
        if (transport_ == Transport::tcp) {
            fd = test_peer::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(vek_peer_listener_port(kit_, listener_));
            a.sin_addr.s_addr = htonl(0x7f000001u);
            // A failed connect yields a default Fd, here and in the branch below.
            if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return {};
        } else {
            fd = test_peer::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            // The structure starts zeroed and its last byte is never copied over, so the path
            // stays terminated.
            std::strncpy(a.sun_path, vek_peer_listener_path(kit_, listener_), sizeof a.sun_path - 1);
            if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return {};
        }
        return fd;
    }

    // The id of the n-th connection opened (from 0), waiting for it.
    vek_peer_conn_t opened(std::size_t n) {
        // opened(1) waits until two connections are recorded; 0 means the wait timed out.
        if (!events.wait([&] { return events.opened.size() > n; })) return 0;
        std::lock_guard<std::mutex> hold(events.mu);
        return events.opened[n].conn;
    }

    bool wait_closed(vek_peer_conn_t c, vek_peer_end &why, int timeout_ms = 5000) {
        // On a timeout why keeps the value the caller gave it.
        const bool ok = events.wait([&] { return events.closed.count(c) != 0; }, timeout_ms);
        if (ok) {
            std::lock_guard<std::mutex> hold(events.mu);
            why = events.closed[c];
        }
        return ok;
    }

    vek_peer *get() const { return kit_; }
    std::uint32_t listener() const { return listener_; }
    vek_status_t run_status() const { return run_status_; }

    Events events;

private:
    Transport transport_;
    std::string sock_id_;
    vek_peer *kit_ = nullptr;
    std::uint32_t listener_ = 0;
    std::thread thread_;
    vek_status_t run_status_ = 0;
};

inline bool write_all(int fd, const Bytes &b) {
    // One send has to take everything, so a partial write counts as failure. MSG_NOSIGNAL turns a
    // closed peer into false instead of a SIGPIPE that ends the test program.
    return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

// Reads exactly n bytes within the time, or fewer.
inline Bytes read_n(int fd, std::size_t n, int timeout_ms = 5000) {
    Bytes out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
        std::uint8_t buf[4096];
        // Never asks for more than is missing, so bytes of a following frame stay in the socket.
        // For n = 5000 the first call asks for 4096, and after a full read the next asks for 904.
        const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
        if (got > 0) {
            out.insert(out.end(), buf, buf + got);
        } else if (got == 0) {
            break;
        } else {
            // Errors other than "nothing there yet" are retried too; the deadline bounds them.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return out;
}

// True when the peer has closed fd (read gives 0 or a reset) within the time.
inline bool sees_close(int fd, int timeout_ms = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        std::uint8_t b;
        // Unread data is discarded one byte per pass, with a sleep after each, so 1000 pending
        // bytes delay the answer by at least a second.
        const ssize_t got = ::recv(fd, &b, 1, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace peer_test
