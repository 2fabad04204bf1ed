// The raw exchange shared by both benchmark programs (exchange.h).
#include "exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vek_base_standin.h"
#include "vek_linux_common.h"

namespace vek_bench {

// Frames here are four length bytes, the payload and one closing byte, so a payload of n bytes
// travels as n + 5. send_floor_frame writes such a frame and receive_floor_frame takes the answer,
// reading the length field with read_blocking and the rest with read_chunks, while echo_frames
// plays the far end. Descriptors stay the caller's to close, and buffers from zeroed are released
// with std::free.
Bytes payload_of(std::size_t size, std::uint8_t first) {
    Bytes payload(size);
    // The cast keeps the low eight bits, so the pattern wraps: with first 0, byte 19 is 247 and
    // byte 20 is 260 - 256 = 4.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + first);
    return payload;
}

Bytes caller_buffer(const Bytes &payload) {
    Bytes buf(4 + payload.size());
    std::copy(payload.begin(), payload.end(), buf.begin() + 4);
    return buf;
}

std::uint8_t *zeroed(std::size_t n) {
    return static_cast<std::uint8_t *>(std::calloc(1, n));
}

bool read_blocking(int fd, std::uint8_t *p, std::size_t n) {
    while (n > 0) {
        // A stream may hand over fewer bytes than asked, so the loop advances p and asks for the
        // remainder.
        const ssize_t got = ::read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

void echo_frames(int fd, std::size_t max_payload) {
    Bytes frame(4 + max_payload + 1);
    while (read_blocking(fd, frame.data(), 4)) {
        std::uint8_t *cursor = frame.data();
        const std::size_t len = get4bytes(&cursor);
        // This check must precede the read: the buffer holds max_payload + 5 bytes, and len + 1
        // more follow the 4 already in.
        if (len > max_payload) break;
        // The extra byte is the checksum; left unread, it would be taken as the start of the next
        // length field.
        if (!read_blocking(fd, frame.data() + 4, len + 1)) break;
        if (!test_peer::write_all(fd, frame.data(), len + 5)) break;
    }
}

test_peer::Fd connect_raw(Transport t, const std::string &unix_path, std::uint16_t port) {
    if (t == Transport::unix_domain) {
        test_peer::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", unix_path.c_str());
        if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) fd.reset();
        return fd;
    }
    test_peer::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) fd.reset();
    return fd;
}

bool send_floor_frame(int fd, const Bytes &payload, std::uint8_t check) {
    const std::size_t size = payload.size();
    std::uint8_t *out = zeroed(size + 5);
    std::uint8_t *cursor = out;
    put4bytes(&cursor, static_cast<std::uint32_t>(size));
    std::memcpy(cursor, payload.data(), size);
    cursor[size] = check;
    // A partial send counts as failure, since the rest is not retried.
    const bool sent = fd >= 0 && ::send(fd, out, size + 5, MSG_NOSIGNAL) == static_cast<ssize_t>(size + 5);
    std::free(out);
    return sent;
}

namespace {

// Reads the rest of a frame whose length field is in, chunk by chunk as
// the reader does; returns how much of the frame is in.
std::size_t read_chunks(int fd, std::uint8_t *in, std::size_t frame_size, ChunkWait wait) {
    // The caller has already stored the length field. For a 5-byte payload frame_size is 10, so 6
    // bytes remain.
    std::size_t got = 4;
    int waiting = 0;
    while (got < frame_size) {
        if (wait == ChunkWait::tick) {
            ::usleep(1000);
        } else if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0) {
            pollfd chunk{fd, POLLIN, 0};
            ::poll(&chunk, 1, 100);
        }
        // Nothing has arrived yet, so the wait starts over; in tick mode that costs another sleep.
        if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting == 0) continue;
        const ssize_t n = ::read(fd, in + got, frame_size - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace

std::uint8_t *receive_floor_frame(int fd, std::size_t size, ChunkWait wait) {
    pollfd p{fd, POLLIN, 0};
    int waiting = 0;
    std::uint8_t header[4];
    if (::poll(&p, 1, 10000) != 1 || ::ioctl(fd, FIONREAD, &waiting) != 0 ||
        !read_blocking(fd, header, sizeof header)) {
        return nullptr;
    }
    // Zero filling keeps the copies below defined even when read_chunks stops early.
    std::uint8_t *in = zeroed(size + 6);
    std::memcpy(in, header, sizeof header);
    const std::size_t got = read_chunks(fd, in, size + 5, wait);
    auto *node = static_cast<ipc_msg_node *>(std::calloc(1, sizeof(ipc_msg_node)));
    node->data = zeroed(size);
    std::memcpy(node->data, in + 4, size);
    std::free(in);
    std::uint8_t *msg = zeroed(size);
    std::memcpy(msg, node->data, size);
    std::free(node->data);
    std::free(node);
    // Success is decided only after both copies, by the byte count: a short frame is freed here
    // and reported as null.
    if (got == size + 5) return msg;
    std::free(msg);
    return nullptr;
}

ReadWait::ReadWait(std::uint32_t mode) {
    set_vek_ipc_read_wait(mode);
}

ReadWait::~ReadWait() {
    // This sets ticks rather than the mode found at construction, so nested instances would lose
    // the outer one's mode.
    set_vek_ipc_read_wait(VEK_IPC_READ_WAIT_TICKS);
}

}  // namespace vek_bench
