// The debts of abandoned frames, one slot per connection that owes bytes.
//
// Only one thread reads a given descriptor at a time, so a slot is only ever
// filled, paid and freed by the reader of its descriptor; other threads just
// look past it.  That needs no lock: the slot's fields are atomics, and a
// slot is claimed with one compare-and-swap of its descriptor.

#include "ipc/stream_sync.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>

namespace vek::stream {
namespace {

constexpr int kFree = -1;
// Connections that may owe bytes at once; past that a connection that would
// owe is cut rather than left out of step.
constexpr std::size_t kSlots = 64;
constexpr std::size_t kScratch = 4096;

struct Slot {
    // The socket behind fd when the debt was made: a descriptor closed and
    // reused for a new connection must never be skipped on.
    std::atomic<std::uint64_t> dev{0};
    std::atomic<std::uint64_t> ino{0};
    std::atomic<std::uint32_t> bytes{0};
    std::atomic<int> fd{kFree};
};

Slot g_slots[kSlots];
std::atomic<int> g_in_use{0};

Slot *find(int fd) noexcept {
    for (Slot &slot : g_slots) {
        if (slot.fd.load(std::memory_order_acquire) == fd) {
            return &slot;
        }
    }
    return nullptr;
}

void release(Slot &slot) noexcept {
    int expected = slot.fd.load(std::memory_order_relaxed);
    if (expected != kFree && slot.fd.compare_exchange_strong(expected, kFree, std::memory_order_acq_rel)) {
        g_in_use.fetch_sub(1, std::memory_order_acq_rel);
    }
}

bool identity(int fd, std::uint64_t &dev, std::uint64_t &ino) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return false;
    }
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
}

bool same_socket(const Slot &slot, int fd) noexcept {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    return identity(fd, dev, ino) && dev == slot.dev.load(std::memory_order_relaxed) &&
           ino == slot.ino.load(std::memory_order_relaxed);
}

// Takes up to want bytes that are already waiting, never blocking: 0 for a
// peer that has closed, -1 with EAGAIN when nothing is waiting.
ssize_t take_waiting(int fd, std::uint8_t *scratch, std::size_t want) noexcept {
    const ssize_t got = ::recv(fd, scratch, want, MSG_DONTWAIT);
    if (got >= 0 || errno != ENOTSOCK) {
        return got;
    }
    // Not a socket (a pipe handed to the reader): only what is waiting.
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) < 0 || waiting <= 0) {
        errno = EAGAIN;
        return -1;
    }
    return ::read(fd, scratch, std::min(want, static_cast<std::size_t>(waiting)));
}

}  // namespace

Settled settle(int fd) noexcept {
    Settled result;
    if (g_in_use.load(std::memory_order_acquire) == 0) {
        return result;
    }
    Slot *slot = find(fd);
    if (slot == nullptr) {
        return result;
    }
    const int saved_errno = errno;
    if (!same_socket(*slot, fd)) {
        release(*slot);  // the debt was another connection's
        errno = saved_errno;
        return result;
    }
    std::uint32_t left = slot->bytes.load(std::memory_order_relaxed);
    std::uint8_t scratch[kScratch];
    while (left > 0) {
        const ssize_t got = take_waiting(fd, scratch, std::min<std::size_t>(left, sizeof scratch));
        if (got > 0) {
            left -= static_cast<std::uint32_t>(got);
            result.discarded = true;
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        // The peer closed, or the socket failed: nothing more will come, so
        // nothing is owed; the read goes on and finds what is there.
        release(*slot);
        errno = saved_errno;
        return result;
    }
    if (left == 0) {
        release(*slot);
        result.owed = Owed::paid;
    } else {
        slot->bytes.store(left, std::memory_order_relaxed);
        result.owed = Owed::outstanding;
    }
    errno = saved_errno;
    return result;
}

void owe(int fd, std::uint32_t bytes) noexcept {
    if (bytes == 0) {
        return;
    }
    const int saved_errno = errno;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    Slot *slot = nullptr;
    if (identity(fd, dev, ino)) {
        slot = find(fd);  // a stale debt of a closed descriptor is replaced
        for (std::size_t i = 0; slot == nullptr && i < kSlots; ++i) {
            int expected = kFree;
            if (g_slots[i].fd.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) {
                g_in_use.fetch_add(1, std::memory_order_acq_rel);
                slot = &g_slots[i];
            }
        }
    }
    if (slot == nullptr) {
        errno = saved_errno;
        cut(fd);  // out of step for good otherwise
        return;
    }
    slot->dev.store(dev, std::memory_order_relaxed);
    slot->ino.store(ino, std::memory_order_relaxed);
    slot->bytes.store(bytes, std::memory_order_relaxed);
    errno = saved_errno;
}

void cut(int fd) noexcept {
    const int saved_errno = errno;
    forget(fd);
    (void)::shutdown(fd, SHUT_RDWR);
    // After the shutdown nothing more is taken in; what came before it is
    // thrown away, so the peer's garbage never reaches a later read.
    std::uint8_t scratch[kScratch];
    for (;;) {
        const ssize_t got = take_waiting(fd, scratch, sizeof scratch);
        if (got > 0 || (got < 0 && errno == EINTR)) {
            continue;
        }
        break;
    }
    errno = saved_errno;
}

void forget(int fd) noexcept {
    if (g_in_use.load(std::memory_order_acquire) == 0) {
        return;
    }
    if (Slot *slot = find(fd)) {
        release(*slot);
    }
}

}  // namespace vek::stream
