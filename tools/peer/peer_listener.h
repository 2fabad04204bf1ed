// A peer of our own for the tests, the tool and the benchmarks: a listener at
// exactly the UNIX-domain path a type, name and socket id give, or on TCP
// 127.0.0.1, plus frame helpers that use the host's 4-byte codec.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_peer {

// The listener path that an open of this type connects to; empty for a type
// with no UNIX-domain listener.
std::string listener_path(int type, const std::string &name, const std::string &sock_id);

// Owns one descriptor; closes it on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset();

private:
    int fd_ = -1;
};

class Listener {
public:
    // Binds and listens at path (an old socket file there is replaced); the
    // file is removed again when the listener goes.  Throws on failure.
    static Listener unix_at(const std::string &path);
    // Binds 127.0.0.1 on port (0: the system picks one) and listens.
    static Listener tcp_loopback(std::uint16_t port = 0);

    Listener(Listener &&other) noexcept;
    Listener &operator=(Listener &&other) noexcept;
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    ~Listener();

    int fd() const { return fd_.get(); }
    const std::string &path() const { return path_; }
    std::uint16_t port() const { return port_; }

    // Waits up to timeout_ms for a connection; an invalid Fd on timeout.
    // The accepted socket's send buffer is raised (raise_send_buffer).
    Fd accept(int timeout_ms = 5000) const;

private:
    Listener() = default;
    void close();

    Fd fd_;
    std::string path_;
    std::uint16_t port_ = 0;
};

// Raises a socket's send buffer as far as the system allows, as a tuned
// daemon would for its accepted sockets: the library's reader takes what has
// arrived once per 1 ms tick, so a large answer that fits in the buffer
// reaches it in one or two chunks instead of five or more.  Goes up to the
// system's limit (net.core.wmem_max); where that is below what the largest
// frame needs, forcing past it is tried, which needs CAP_NET_ADMIN.  A
// refusal is not an error.  Returns the size the kernel then reports.
int raise_send_buffer(int fd);

// One frame: the length field through put4bytes, the payload, the checksum.
std::vector<std::uint8_t> make_frame(const std::vector<std::uint8_t> &payload);

// The checksum byte of a payload: the bitwise NOT of its byte sum.
std::uint8_t checksum(const std::uint8_t *payload, std::size_t len);

// Writes all bytes (retrying short writes); false on error.
bool write_all(int fd, const std::uint8_t *bytes, std::size_t len);

// Reads exactly len bytes, waiting up to timeout_ms for each arrival; false
// on timeout, error or end of stream.
bool read_exact(int fd, std::uint8_t *bytes, std::size_t len, int timeout_ms = 5000);

// Reads one frame written by the library (blocking up to timeout_ms per
// arrival) and returns its payload; false when none arrives whole.
bool read_frame(int fd, std::vector<std::uint8_t> &payload, int timeout_ms = 5000);

}  // namespace test_peer
