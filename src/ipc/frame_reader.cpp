// vek_ipc_read_message: read exactly one frame from a connected stream
// socket, check its length field and checksum, and hand the whole frame out.
//
// The reader never blocks in read(): it looks at how many bytes are waiting
// (FIONREAD) and, while a frame is incomplete, waits for each chunk, giving
// up on the frame after about 100 ms without a byte.  It waits in 1 ms
// ticks, or in poll() when the host chose the poll mode
// (set_vek_ipc_read_wait).  A signal shortens neither: a tick goes on
// sleeping for what is left of it, and the poll waits for what is left of
// its 100 ms.
//
// A frame given up with its length known leaves the rest of it owed, and the
// next read on the connection discards that first (ipc/stream_sync.h); a
// length field that is refused or cut leaves nothing to align on, and the
// connection is shut down.  Either way no later read takes the middle of a
// frame for a length field.  That holds for stream sockets: a pipe or a
// FIFO can be neither realigned nor shut down, and is read as it stands.

#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/bounded.h"
#include "base/error_text.h"
#include "base/owners.h"
#include "debug/log.h"
#include "ipc/frame.h"
#include "ipc/frame_reader.h"
#include "ipc/read_wait.h"
#include "ipc/stream_sync.h"

namespace {

constexpr int kHeaderMinWaiting = 3;  // more than this must be waiting
constexpr std::uint32_t kMinLen = VEK_IPC_MSG_MIN_LEN;
constexpr std::uint32_t kMaxLen = VEK_IPC_MSG_MAX_LEN;
constexpr long kTickMicros = 1000;
constexpr int kTicksPerChunk = 100;

// How a frame's body ended.
enum class Body { complete, abandoned, read_error };

// One whole tick: an interrupted sleep goes on for what is left of it, so
// that a host's signals never shorten the wait for a chunk.
void sleep_tick() noexcept {
    timespec left{0, kTickMicros * 1000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Sleeps in ticks until bytes are waiting.  False when the last tick of the
// chunk came: that one ends the wait whatever its query says.
bool wait_in_ticks(int sock_fd, int &waiting) noexcept {
    waiting = 0;
    for (int tick = 1; tick <= kTicksPerChunk; ++tick) {
        sleep_tick();
        if (::ioctl(sock_fd, FIONREAD, &waiting) < 0) {
            waiting = 0;
        }
        if (tick == kTicksPerChunk) {
            return false;
        }
        if (waiting != 0) {
            return true;
        }
    }
    return false;
}

// Waits in poll() until bytes are waiting, for at most the ticks' 100 ms
// without data; bytes already there are taken at once.  False when the
// time ran out.  A signal does not end the wait: it goes on for what is
// left of the 100 ms.  Readiness with nothing to count (the peer has gone,
// an error is pending, the descriptor was closed), a failed poll, and a
// retry after a failed read wait one tick each, as the ticks do, so that a
// readiness the read cannot take never spins.
bool wait_in_poll(int sock_fd, int &waiting, bool retry) noexcept {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::microseconds(kTickMicros * kTicksPerChunk);
    waiting = 0;
    if (retry) {
        sleep_tick();
    }
    for (;;) {
        if (::ioctl(sock_fd, FIONREAD, &waiting) < 0) {
            waiting = 0;
        }
        if (waiting != 0) {
            return true;
        }
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            return false;
        }
        // Rounded up: poll() never returns before its timeout.
        const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd entry{sock_fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left_ms));
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            continue;
        }
        if (ready > 0 && (entry.revents & POLLIN) != 0 && ::ioctl(sock_fd, FIONREAD, &waiting) == 0 &&
            waiting != 0) {
            return true;
        }
        waiting = 0;
        sleep_tick();
    }
}

// Waits for the next chunk in the mode in force.  retry: the last read of
// this frame failed and is tried again.
bool wait_for_chunk(int sock_fd, int &waiting, bool retry) noexcept {
    if (vek::read_wait::mode() == VEK_IPC_READ_WAIT_POLL) {
        return wait_in_poll(sock_fd, waiting, retry);
    }
    return wait_in_ticks(sock_fd, waiting);
}

// Reads the payload and checksum into the frame buffer, chunk by chunk.
// Every chunk, and every EAGAIN, starts a fresh count of ticks.
// remaining is left at what the frame still lacks.
Body read_body(int sock_fd, std::uint8_t *cursor, std::int32_t &remaining) noexcept {
    bool retry = false;
    while (remaining > 0) {
        int waiting = 0;
        if (!wait_for_chunk(sock_fd, waiting, retry)) {
            return Body::abandoned;
        }
        const ssize_t got = ::read(sock_fd, cursor, static_cast<std::size_t>(remaining));
        const int err = errno;  // before the tracing message can touch it
        retry = got < 0;
        vek_platform_debug(vek::log_flags(VEK_DBG_ALL), "Reading %d returned %d tmp_rd:%d", remaining,
                           static_cast<int>(got), waiting);
        if (got > 0) {
            cursor += got;
            remaining -= static_cast<std::int32_t>(got);
        } else if (got == 0) {
            return Body::abandoned;
        } else if (err == EAGAIN) {
            vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "EAGAIN:%s\n", vek::ErrorText(err).c_str());
        } else {
            vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "Read fd failure:%s\n",
                               vek::ErrorText(err).c_str());
            // A signal cut the read short before any byte moved: the rest of
            // the frame is still on its way, and dropping what was read would
            // leave the stream out of step.  Any other error is abandoned, as
            // a persistent one would otherwise spin here for ever.
            if (err != EINTR) {
                return Body::read_error;
            }
        }
    }
    return Body::complete;
}

std::uint8_t *fail(std::int32_t *frame_len) noexcept {
    *frame_len = 0;
    return nullptr;
}

// Releases the frame together with the caller's length, which vek_free_z
// leaves at null and 0.  The length is the caller's int32_t, reached as its
// unsigned counterpart.
std::uint8_t *release(std::uint8_t *frame, std::int32_t *frame_len) noexcept {
    vek_free_z(&frame, reinterpret_cast<std::uint32_t *>(frame_len));
    return frame;
}

thread_local bool t_only_discarded = false;

std::uint8_t *read_message(int sock_fd, std::int32_t *frame_len, bool &only_discarded) noexcept {
    only_discarded = false;
    if (frame_len == nullptr) {
        return nullptr;
    }
    const vek::stream::Settled settled = vek::stream::settle(sock_fd);
    if (settled.owed == vek::stream::Owed::outstanding) {
        only_discarded = settled.discarded;
        return fail(frame_len);
    }
    int waiting = 0;
    if (::ioctl(sock_fd, FIONREAD, &waiting) < 0) {
        const int err = errno;
        vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "ioctl fd = %d error '%s'\n", sock_fd,
                           vek::ErrorText(err).c_str());
        return fail(frame_len);
    }
    if (waiting <= kHeaderMinWaiting) {
        only_discarded = settled.discarded;
        return fail(frame_len);
    }

    std::uint8_t header[VEK_IPC_MSG_LEN_FIELD];
    const ssize_t got = ::read(sock_fd, header, sizeof header);
    if (got < static_cast<ssize_t>(sizeof header)) {
        vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "Invalid VEK IPC message length:%d\n",
                           static_cast<int>(got));
        // Part of a length field is gone: nothing after it can be trusted.
        // A read that failed took nothing, and the stream is still aligned.
        if (got > 0) {
            vek::stream::cut(sock_fd);
        }
        return fail(frame_len);
    }
    std::uint8_t *field = header;
    const std::uint32_t len = get4bytes(&field);
    if (len - kMinLen > kMaxLen - kMinLen) {  // one unsigned test for both bounds
        vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "Invalid VEK_IPC_MSG_LEN_FIELD:%d\n",
                           static_cast<int>(len));
        vek::stream::cut(sock_fd);  // the rest of the stream is garbage
        return fail(frame_len);
    }

    // Length field, payload, checksum, and one zero byte that is not counted.
    *frame_len = static_cast<std::int32_t>(len + 5);
    auto *frame = static_cast<std::uint8_t *>(vek::zalloc(len + 6));
    if (frame == nullptr) {
        vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "Unable to allocate memory for ipc read.\n");
        vek::stream::owe(sock_fd, len + 1);
        return fail(frame_len);
    }
    vek::bounded::memcpy_s(frame, len + 6, header, sizeof header);

    std::int32_t remaining = static_cast<std::int32_t>(len + 1);
    switch (read_body(sock_fd, frame + sizeof header, remaining)) {
        case Body::complete: break;
        case Body::abandoned:
            vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "Zero bytes from read\n");
            vek::stream::owe(sock_fd, static_cast<std::uint32_t>(remaining));
            return release(frame, frame_len);
        case Body::read_error:
            vek::stream::owe(sock_fd, static_cast<std::uint32_t>(remaining));
            return release(frame, frame_len);
    }

    if (vek::frame::checksum(frame + sizeof header, len) != frame[len + 4]) {
        vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "Invalid VEK Message checksum.\n");
        return release(frame, frame_len);
    }
    frame[len + 5] = 0;
    return frame;
}

}  // namespace

bool vek::frame::take_only_discarded() noexcept {
    return std::exchange(t_only_discarded, false);
}

extern "C" VEK_API uint8_t *vek_ipc_read_message(int32_t sock_fd, int32_t *frame_len) {
    bool only_discarded = false;
    std::uint8_t *frame = read_message(sock_fd, frame_len, only_discarded);
    t_only_discarded = only_discarded;
    return frame;
}
