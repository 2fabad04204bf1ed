// A connection's answers not yet written: one growing block of bytes and the
// lengths of the frames in it, bounded by the kit's queue limit.  Guarded by
// its connection's lock.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace vek::peer {

class OutQueue {
public:
    OutQueue() noexcept = default;
    OutQueue(const OutQueue &) = delete;
    OutQueue &operator=(const OutQueue &) = delete;
    ~OutQueue();

    bool empty() const noexcept { return used_ == head_; }
    std::size_t bytes() const noexcept { return used_ - head_; }
    // Frames not yet written whole.
    std::size_t frames() const noexcept { return frames_used_ - frames_head_; }

    // Appends the pieces as one frame; false when there is no memory.
    bool push(const iovec *pieces, int count, std::size_t total, std::size_t already_written) noexcept;

    // Writes what it can to a socket without blocking.  Returns the bytes
    // written (0 when the socket is full) or -1 with errno set; whole frames
    // written are added to frames_done.
    long flush(int fd, std::uint64_t &frames_done) noexcept;

    void clear() noexcept;

private:
    bool reserve(std::size_t extra) noexcept;
    bool reserve_frames() noexcept;
    void consumed(std::size_t n, std::uint64_t &frames_done) noexcept;

    std::uint8_t *data_ = nullptr;
    std::size_t cap_ = 0;
    std::size_t head_ = 0;  // first byte not written
    std::size_t used_ = 0;
    std::uint32_t *frame_left_ = nullptr;  // bytes left of each queued frame
    std::size_t frames_cap_ = 0;
    std::size_t frames_head_ = 0;
    std::size_t frames_used_ = 0;
};

}  // namespace vek::peer
