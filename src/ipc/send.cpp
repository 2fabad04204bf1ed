// vek_linux_ipc_send: frame one message of the caller and write it in one go.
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

namespace {

// The caller's buffer starts with a slot that never goes on the wire.
constexpr std::uint32_t kReservedSlot = 4;

// The fallback write for a descriptor that is not a socket (a pipe, a
// file).  A pipe whose reader has gone raises SIGPIPE, which would kill the
// host: the write runs with the signal blocked, so it reports EPIPE as a
// socket does.  Where the signal cannot be blocked nothing is written, and
// the send reports the failure.
ssize_t write_without_sigpipe(int fd, const std::uint8_t *frame, std::uint32_t len) noexcept {
    ssize_t written = -1;
    int err = 0;
    {
        vek::SigpipeGuard guard;
        if (!guard.held()) {
            errno = guard.error();
            return -1;
        }
        written = ::write(fd, frame, len);
        err = errno;
        if (written < 0 && err == EPIPE) {
            guard.saw_epipe();
        }
    }
    errno = err;
    return written;
}

// One write of the whole frame.  A socket is written with MSG_NOSIGNAL so a
// peer that has gone gives EPIPE instead of killing the host with SIGPIPE;
// any other descriptor falls back to write().  The fallback restores errno
// first, so a partial write still reports the value that was there before
// the call, not our probe's ENOTSOCK.
ssize_t write_frame(int fd, const std::uint8_t *frame, std::uint32_t len) noexcept {
    const int errno_before = errno;
    const ssize_t sent = ::send(fd, frame, len, MSG_NOSIGNAL);
    if (sent < 0 && errno == ENOTSOCK) {
        errno = errno_before;
        return write_without_sigpipe(fd, frame, len);
    }
    return sent;
}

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
    const ssize_t written = write_frame(fd, frame.data(), frame_len);
    // Judged in the width of ssize_t: a huge frame's count must not turn
    // negative and pass for an error.
    if (written < 0) {
        const int err = errno;
        vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "Errno %d (%s) writing socket %d. ipc_msg_len=%d\n",
                           err, vek::ErrorText(err).c_str(), fd, static_cast<int>(frame_len));
        return VEK_STATUS_IPC_IO_ERROR;
    }
    if (static_cast<std::uint64_t>(written) == frame_len) {
        return VEK_STATUS_SUCCESS;
    }
    // A write that moved bytes sets no error number: this is whatever was there.
    const int err = errno;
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
