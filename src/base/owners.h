// Owner types for what the library takes from the system: a descriptor, a
// zero-filled heap block, and a buffer released through the base library's
// vek_free_z.  Each releases on every path unless handed on with release().
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "base/base_library.h"

namespace vek {

// Blocks up to this size are taken with malloc and cleared here: glibc's
// calloc never serves them from the per-thread cache that free() fills, so
// it costs several times as much for the 1 KiB of every debug line.
constexpr std::size_t kClearedSmallMax = 1024;

// Zero-filled allocation; every block the library hands out comes from here,
// so callers release it with free() (vek_linux_mem_free).  Larger blocks
// keep calloc, which skips clearing pages fresh from the system.
inline void *zalloc(std::size_t size) noexcept {
    if (size > kClearedSmallMax) {
        return std::calloc(1, size);
    }
    void *block = std::malloc(size);
    if (block != nullptr) {
        // A size opaque to the optimiser, which would fold malloc and
        // memset back into calloc, or inline a slower clear than the C
        // library's.
        asm("" : "+r"(size));
        __builtin_memset(block, 0, size);
    }
    return block;
}

template <typename T>
T *zalloc_one() noexcept {
    return static_cast<T *>(zalloc(sizeof(T)));
}

// A descriptor owned until release(); closes it whatever its number, so a
// socket the system numbered 0 is not leaked.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A heap block owned until release(); freed with free().
template <typename T>
class HeapPtr {
public:
    HeapPtr() noexcept = default;
    explicit HeapPtr(T *p) noexcept : p_(p) {}
    HeapPtr(const HeapPtr &) = delete;
    HeapPtr &operator=(const HeapPtr &) = delete;
    ~HeapPtr() { std::free(p_); }

    T *get() const noexcept { return p_; }
    T *operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    T *release() noexcept { return std::exchange(p_, nullptr); }

private:
    T *p_ = nullptr;
};

// A buffer and its 32-bit length, released together through vek_free_z,
// which also clears both.  Releasing an empty one is harmless.
class FreeZBuffer {
public:
    FreeZBuffer() noexcept = default;
    FreeZBuffer(const FreeZBuffer &) = delete;
    FreeZBuffer &operator=(const FreeZBuffer &) = delete;
    ~FreeZBuffer() { reset(); }

    void reset() noexcept { vek_free_z(&data_, &len_); }
    std::uint8_t *&data() noexcept { return data_; }
    std::uint32_t &len() noexcept { return len_; }

private:
    std::uint8_t *data_ = nullptr;
    std::uint32_t len_ = 0;
};

}  // namespace vek
