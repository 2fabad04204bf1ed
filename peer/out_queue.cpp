// The bounded answer queue of one connection.

#include "out_queue.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "vek_linux_common.h"

namespace vek::peer {

namespace {

// Keeps unwritten bytes in one block, with a parallel array of how many bytes each frame still has
// to send. In both, entries from head to used are pending; push appends at used, and flush sends
// from head and lets consumed advance it. Space before head is reclaimed only when room runs out
// or the queue empties. Nothing here compares the size with a limit: push refuses only when memory
// runs out.
constexpr std::size_t kFirstBlock = 4096;
constexpr std::size_t kFirstFrames = 16;

}  // namespace

OutQueue::~OutQueue() {
    clear();
}

void OutQueue::clear() noexcept {
    vek_linux_mem_free(data_);
    vek_linux_mem_free(frame_left_);
    data_ = nullptr;
    frame_left_ = nullptr;
    cap_ = head_ = used_ = 0;
    frames_cap_ = frames_head_ = frames_used_ = 0;
}

// Room for extra more bytes: written bytes are moved out of the way first,
// and the block doubles when that is not enough.
bool OutQueue::reserve(std::size_t extra) noexcept {
    // With cap_ 4096, head_ 3000, used_ 4000 and 500 more bytes, the 1000 pending bytes move to
    // the front and no allocation is needed.
    if (head_ > 0 && used_ + extra > cap_) {
        std::memmove(data_, data_ + head_, used_ - head_);
        used_ -= head_;
        head_ = 0;
    }
    if (used_ + extra <= cap_) {
        return true;
    }
    // head_ is 0 by now, so copying from the block's start takes just the pending bytes. With 1000
    // pending and 8000 more, 4096 doubles twice to 16384.
    std::size_t cap = cap_ == 0 ? kFirstBlock : cap_;
    while (cap < used_ + extra) {
        cap *= 2;
    }
    auto *block = static_cast<std::uint8_t *>(vek_linux_mem_alloc(cap));
    // The old block is released only after the new one exists, so a failed allocation loses no
    // queued bytes.
    if (block == nullptr) {
        return false;
    }
    if (used_ > 0) {
        std::memcpy(block, data_, used_);
    }
    vek_linux_mem_free(data_);
    data_ = block;
    cap_ = cap;
    return true;
}

bool OutQueue::reserve_frames() noexcept {
    if (frames_head_ > 0 && frames_used_ == frames_cap_) {
        std::memmove(frame_left_, frame_left_ + frames_head_,
                     (frames_used_ - frames_head_) * sizeof *frame_left_);
        frames_used_ -= frames_head_;
        frames_head_ = 0;
    }
    if (frames_used_ < frames_cap_) {
        return true;
    }
    const std::size_t cap = frames_cap_ == 0 ? kFirstFrames : frames_cap_ * 2;
    auto *block = static_cast<std::uint32_t *>(vek_linux_mem_alloc(cap * sizeof *frame_left_));
    if (block == nullptr) {
        return false;
    }
    if (frames_used_ > 0) {
        std::memcpy(block, frame_left_, frames_used_ * sizeof *frame_left_);
    }
    vek_linux_mem_free(frame_left_);
    frame_left_ = block;
    frames_cap_ = cap;
    return true;
}

bool OutQueue::push(const iovec *pieces, int count, std::size_t total, std::size_t already_written) noexcept {
    // total must be the sum of the piece lengths, and already_written no more than that. Both
    // reservations precede the copy, so a refused push leaves the queued frames as they were.
    const std::size_t left = total - already_written;
    if (!reserve(left) || !reserve_frames()) {
        return false;
    }
    // Pieces of 16 and 100 bytes with 40 already written: the first is skipped whole, the second
    // is copied from offset 24, and the frame is recorded with 76 bytes left.
    std::size_t skip = already_written;
    for (int i = 0; i < count; ++i) {
        const std::size_t len = pieces[i].iov_len;
        if (skip >= len) {
            skip -= len;
            continue;
        }
        std::memcpy(data_ + used_, static_cast<const std::uint8_t *>(pieces[i].iov_base) + skip, len - skip);
        used_ += len - skip;
        skip = 0;
    }
    frame_left_[frames_used_++] = static_cast<std::uint32_t>(left);
    return true;
}

void OutQueue::consumed(std::size_t n, std::uint64_t &frames_done) noexcept {
    head_ += n;
    // With frames of 100 and 50 bytes left and n 120, the first is counted as done and the second
    // keeps 30. A frame ending exactly at n counts as done.
    while (n > 0 && frames_head_ < frames_used_) {
        std::uint32_t &left = frame_left_[frames_head_];
        if (n < left) {
            left -= static_cast<std::uint32_t>(n);
            break;
        }
        n -= left;
        ++frames_head_;
        ++frames_done;
    }
    // Restarting at the front once all is written spares a later memmove; the blocks are kept for
    // reuse.
    if (head_ == used_) {
        head_ = used_ = 0;
        frames_head_ = frames_used_ = 0;
    }
}

long OutQueue::flush(int fd, std::uint64_t &frames_done) noexcept {
    long total = 0;
    while (!empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end
        // the process.
        const ssize_t sent = ::send(fd, data_ + head_, used_ - head_, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return total;
            }
            // Bytes sent by earlier rounds are already consumed and their frames counted in
            // frames_done, though the return value no longer tells how many.
            return -1;
        }
        consumed(static_cast<std::size_t>(sent), frames_done);
        total += sent;
    }
    return total;
}

}  // namespace vek::peer
