// vek_linux_ipc_send: frame one message of the caller and write it whole,
// in one write unless a signal or a full socket buffer cuts it short.
//
// Frame: 4-byte payload length (put4bytes), the payload, and one checksum
// byte, the bitwise NOT of the payload's byte sum.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/bounded.h"
#include "base/error_text.h"
#include "base/owners.h"
#include "base/sigpipe_guard.h"
#include "debug/log.h"
#include "ipc/frame.h"
#include "ipc/send_turn.h"

namespace {

// The caller's buffer starts with a slot that never goes on the wire.
constexpr std::uint32_t kReservedSlot = 4;

// The fallback write for a descriptor that is not a socket (a pipe, a
// file).  A pipe whose reader has gone raises SIGPIPE, which would kill the
// host: the write runs with the signal blocked, so it reports EPIPE as a
// socket does.  Where the signal cannot be blocked nothing is written, and
// the send reports the failure.
ssize_t write_without_sigpipe(int fd, const std::uint8_t *bytes, std::size_t len) noexcept {
    ssize_t written = -1;
    int err = 0;
    {
        vek::SigpipeGuard guard;
        if (!guard.held()) {
            errno = guard.error();
            return -1;
        }
        written = ::write(fd, bytes, len);
        err = errno;
        if (written < 0 && err == EPIPE) {
            guard.saw_epipe();
        }
    }
    errno = err;
    return written;
}

// Writes a frame out whole.  A socket is written with MSG_NOSIGNAL so a peer
// that has gone gives EPIPE instead of killing the host with SIGPIPE; any
// other descriptor falls back to write().  A signal or a full buffer may
// cut a write short: the rest follows, so that no peer ever reads half a
// frame as the start of the stream behind it.  A socket that cannot take
// the rest (it failed, or the host made it non-blocking and it is full) is
// shut down by the caller.
class FrameWriter {
public:
    explicit FrameWriter(int fd) noexcept : fd_(fd) {}

    // The bytes written; below len when a write failed (errno is its error)
    // or moved nothing (errno is what was there before).
    std::size_t write_all(const std::uint8_t *frame, std::size_t len) noexcept {
        std::size_t done = 0;
        while (done < len) {
            const ssize_t got = write_some(frame + done, len - done);
            failed_ = got < 0;
            if (got > 0) {
                done += static_cast<std::size_t>(got);
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else {
                // A failure, or a host's non-blocking socket that is full:
                // the send never waits for the peer.
                break;
            }
        }
        return done;
    }

    bool is_socket() const noexcept { return socket_; }
    // The last write failed with an error, rather than moving nothing.
    bool failed() const noexcept { return failed_; }

private:
    ssize_t write_some(const std::uint8_t *bytes, std::size_t len) noexcept {
        if (socket_) {
            // The fallback restores errno first, so a write that moves
            // nothing still reports what was there, not our probe's ENOTSOCK.
            const int errno_before = errno;
            const ssize_t sent = ::send(fd_, bytes, len, MSG_NOSIGNAL);
            if (sent >= 0 || errno != ENOTSOCK) {
                return sent;
            }
            socket_ = false;
            errno = errno_before;
        }
        return write_without_sigpipe(fd_, bytes, len);
    }

    int fd_;
    bool socket_ = true;
    bool failed_ = false;
};

vek_status_t send_message(ipc_ctx *ctx, const std::uint8_t *msg_buf, std::uint32_t msg_size,
                          vek::FreeZBuffer &frame) noexcept {
    // A size of 0xFFFFFFFF has a frame length that does not fit in 32 bits.
    if (msg_buf == nullptr || msg_size < kReservedSlot || msg_size == UINT32_MAX || ctx == nullptr) {
        return VEK_STATUS_INVALID_PARAM;
    }
    const std::uint32_t payload_len = msg_size - kReservedSlot;
    const std::uint8_t *payload = msg_buf + kReservedSlot;
    const std::uint32_t frame_len = msg_size + 1;

    if (vek_platform_debug(vek::log_flags(VEK_DBG_ALL), "Sending %d bytes on ipc_ctx %p\n",
                           static_cast<int>(payload_len), static_cast<void *>(ctx))) {
        vek::hex_dump(payload, payload_len);
    }
    const std::uint8_t check = vek::frame::checksum(payload, payload_len);

    frame.data() = static_cast<std::uint8_t *>(vek::zalloc(frame_len));
    if (frame.data() == nullptr) {
        return VEK_STATUS_FAILURE;
    }
    frame.len() = frame_len;
    std::uint8_t *cursor = frame.data();
    put4bytes(&cursor, payload_len);
    vek::bounded::memcpy_s(cursor, payload_len, payload, payload_len);
    cursor[payload_len] = check;

    const int fd = ctx->fd;
    FrameWriter writer(fd);
    std::size_t written = 0;
    {
        // Frames sent at once on one socket go out one after the other.
        const vek::send_turn::Turn turn(fd);
        written = writer.write_all(frame.data(), frame_len);
    }
    if (written == frame_len) {
        return VEK_STATUS_SUCCESS;
    }
    const int err = errno;
    if (written == 0 && writer.failed()) {
        vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "Errno %d (%s) writing socket %d. ipc_msg_len=%d\n",
                           err, vek::ErrorText(err).c_str(), fd, static_cast<int>(frame_len));
        return VEK_STATUS_IPC_IO_ERROR;
    }
    // Half a frame is on the wire and the rest cannot follow: the peer must
    // see the connection end rather than read on out of step.
    if (written > 0 && writer.is_socket()) {
        (void)::shutdown(fd, SHUT_RDWR);
    }
    vek_platform_debug(vek::log_flags(VEK_DBG_ERR),
                       "Partial write Errno %d (%s) writing socket %d. ipc_msg_len=%d written=%d\n", err,
                       vek::ErrorText(err).c_str(), fd, static_cast<int>(frame_len),
                       static_cast<int>(written));
    return VEK_STATUS_IPC_IO_ERROR;
}

}  // namespace

extern "C" VEK_API vek_status_t vek_linux_ipc_send(ipc_ctx *ctx, const uint8_t *msg_buf, uint32_t msg_size) {
    // Released through vek_free_z on every path, also when nothing was taken.
    vek::FreeZBuffer frame;
    return send_message(ctx, msg_buf, msg_size, frame);
}
