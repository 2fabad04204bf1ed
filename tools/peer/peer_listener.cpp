/*
 * Gives a test a listening stream socket, on a Unix path or on loopback TCP, and the means to
 * exchange checksummed frames over the connections it accepts. A listener owns its descriptor and,
 * for a Unix socket, the file at its path; moving it hands both on, and closing it gives both up.
 * Accepted connections come back as owning descriptors with an enlarged send buffer. The frame
 * functions take plain descriptors: writing and reading loop until the full length has passed, and
 * the frame reader checks the trailing byte with the same sum that the frame builder stores. Setup
 * errors throw, while waiting, reading and writing report failure through their return value.
 */
#include "peer_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

extern "C" {
// Both move the cursor past the four bytes: make_frame copies the payload to wherever put4bytes
// leaves it.
std::uint32_t get4bytes(std::uint8_t **cursor);
void put4bytes(std::uint8_t **cursor, std::uint32_t value);
}

namespace test_peer {

// Paired types share one path. Type 5 or 6 with name "a" and id "7" gives /tmp/vekd_listener_a_7,
// type 7 ignores sock_id, and an unknown type gives an empty string.
std::string listener_path(int type, const std::string &name, const std::string &sock_id) {
    switch (type) {
        case 1:
        case 2: return "/tmp/veks_client_listener_" + sock_id;
        case 3:
        case 4: return "/tmp/veks_mgmt_listener_" + sock_id;
        case 5:
        case 6: return "/tmp/vekd_listener_" + name + "_" + sock_id;
        case 7: return "/tmp/vekc_server_listener_" + name;
        default: return {};
    }
}

Fd &Fd::operator=(Fd &&other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed before the new one is taken over, so it does not
        // leak.
        reset();
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    reset();
}

int Fd::release() {
    // Leaves -1 behind, so the destructor no longer closes what the caller now owns.
    return std::exchange(fd_, -1);
}

void Fd::reset() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

namespace {
[[noreturn]] void fail(const std::string &what) {
    // strerror's buffer may be shared with other threads of the test.
    char buf[128] = {};
    throw std::runtime_error(what + ": " + ::strerror_r(errno, buf, sizeof buf));
}
}  // namespace

Listener Listener::unix_at(const std::string &path) {
    sockaddr_un addr{};
    // The terminating NUL must fit too, hence >=: with Linux's 108-byte sun_path the longest path
    // is 107 bytes.
    if (path.size() >= sizeof addr.sun_path) {
        throw std::runtime_error("listener path too long: " + path);
    }
    Listener l;
    l.fd_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!l.fd_.valid()) fail("socket");
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(l.fd_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) fail("bind " + path);
    // Recorded only once bind has succeeded: a later listen failure removes the socket file
    // through the destructor, a bind failure leaves the path alone.
    l.path_ = path;
    if (::listen(l.fd_.get(), 64) != 0) fail("listen " + path);
    return l;
}

Listener Listener::tcp_loopback(std::uint16_t port) {
    Listener l;
    l.fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!l.fd_.valid()) fail("socket");
    const int one = 1;
    ::setsockopt(l.fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(l.fd_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) fail("bind tcp");
    if (::listen(l.fd_.get(), 64) != 0) fail("listen tcp");
    // With port 0 the kernel picks a free port at bind, so the real number has to be read back.
    socklen_t len = sizeof addr;
    if (::getsockname(l.fd_.get(), reinterpret_cast<sockaddr *>(&addr), &len) != 0) fail("getsockname");
    l.port_ = ntohs(addr.sin_port);
    return l;
}

Listener::Listener(Listener &&other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), port_(other.port_) {
    // A moved-from string need not be empty, and a path left in it would make the other destructor
    // unlink the live socket's file.
    other.path_.clear();
}

Listener &Listener::operator=(Listener &&other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::move(other.fd_);
        path_ = std::move(other.path_);
        port_ = other.port_;
        other.path_.clear();
    }
    return *this;
}

Listener::~Listener() {
    close();
}

void Listener::close() {
    fd_.reset();
    // Empty for TCP and after a first close, so closing twice unlinks nothing a second time.
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
}

Fd Listener::accept(int timeout_ms) const {
    pollfd p{fd_.get(), POLLIN, 0};
    // A negative timeout waits without limit. A timeout and a poll error, an interrupting signal
    // included, both yield an invalid Fd.
    if (::poll(&p, 1, timeout_ms) <= 0) {
        return Fd();
    }
    Fd accepted(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (accepted.valid()) raise_send_buffer(accepted.get());
    return accepted;
}

namespace {

// The largest frame the library's reader accepts, with room for a second.
constexpr int kSendBufferWanted = 2 * (1049856 + 5);

// Returns 0 when the limit cannot be read or parsed. Values from INT_MAX / 2 up are rejected too,
// which leaves room for doubling.
int system_send_buffer_max() {
    std::FILE *f = std::fopen("/proc/sys/net/core/wmem_max", "re");
    if (f == nullptr) return 0;
    char text[32] = {};
    const bool got = std::fgets(text, sizeof text, f) != nullptr;
    (void)std::fclose(f);
    if (!got) return 0;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != text && value > 0 && value < INT_MAX / 2 ? static_cast<int>(value) : 0;
}

int send_buffer(int fd) {
    int size = 0;
    socklen_t len = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0) return 0;
    return size;
}

}  // namespace

int raise_send_buffer(int fd) {
    const int limit = system_send_buffer_max();
    // The kernel doubles the value for its bookkeeping and caps it at the limit.
    if (limit > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &limit, sizeof limit);
    // With a limit of 212992 the doubled buffer is 425984, short of the 2099722 wanted, so the
    // forced option is tried. That one needs CAP_NET_ADMIN; without it the smaller size stays, and
    // the return value tells the caller what was reached.
    if (send_buffer(fd) < kSendBufferWanted) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSendBufferWanted, sizeof kSendBufferWanted);
    }
    return send_buffer(fd);
}

// Inverted 8-bit sum: payload 1 2 3 4 5 adds up to 0x0f and gives 0xf0, an empty payload gives
// 0xff.
std::uint8_t checksum(const std::uint8_t *payload, std::size_t len) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < len; ++i) {
        sum = static_cast<std::uint8_t>(sum + payload[i]);
    }
    return static_cast<std::uint8_t>(~sum);
}

std::vector<std::uint8_t> make_frame(const std::vector<std::uint8_t> &payload) {
    // Four length bytes, the payload, one checksum byte: the length field counts the payload
    // alone, so 5 payload bytes make a 10-byte frame with length 5.
    std::vector<std::uint8_t> frame(payload.size() + 5);
    std::uint8_t *cursor = frame.data();
    put4bytes(&cursor, static_cast<std::uint32_t>(payload.size()));
    if (!payload.empty()) {
        std::memcpy(cursor, payload.data(), payload.size());
    }
    frame.back() = checksum(payload.data(), payload.size());
    return frame;
}

bool write_all(int fd, const std::uint8_t *bytes, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::send(fd, bytes, len, MSG_NOSIGNAL);
        // send works on sockets only; a pipe or file gets a single write, where a short count is
        // reported as failure.
        if (n < 0 && errno == ENOTSOCK) {
            return ::write(fd, bytes, len) == static_cast<ssize_t>(len);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// The timeout applies to each wait for more bytes, not to the whole read. On false, some bytes may
// already have been consumed.
bool read_exact(int fd, std::uint8_t *bytes, std::size_t len, int timeout_ms) {
    while (len > 0) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        const ssize_t n = ::read(fd, bytes, len);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        bytes += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Far above anything the library's reader accepts; a garbage length field
// must not make the peer allocate gigabytes.
constexpr std::uint32_t kMaxPayload = 64U << 20;

// After a checksum mismatch the payload is filled and the stream stands at the next frame. An
// oversized length returns with the payload argument untouched and the body still unread, so the
// stream is out of step.
bool read_frame(int fd, std::vector<std::uint8_t> &payload, int timeout_ms) {
    std::uint8_t header[4];
    if (!read_exact(fd, header, sizeof header, timeout_ms)) return false;
    std::uint8_t *cursor = header;
    const std::uint32_t len = get4bytes(&cursor);
    if (len > kMaxPayload) return false;
    payload.assign(len, 0);
    if (len > 0 && !read_exact(fd, payload.data(), len, timeout_ms)) return false;
    std::uint8_t sum = 0;
    if (!read_exact(fd, &sum, 1, timeout_ms)) return false;
    return sum == checksum(payload.data(), payload.size());
}

}  // namespace test_peer
