// The debts of abandoned frames: a table of the sockets that owe bytes,
// keyed by the socket's identity and grown as needed.
//
// The table has a lock, taken only while some debt exists and never held
// across a system call: the descriptor is looked at (fstat, recv) outside
// it.  While nothing is owed a read costs one relaxed load of the count.
// That load needs no stronger order: a debt is made and paid by the one
// thread that reads its socket at the time, and a host that hands a socket
// to another thread orders the two itself.
//
// A debt whose socket is gone (the host closed every descriptor of it) is
// dropped whenever a new debt is made, and so always before the table grows
// or a connection is cut for want of room.

#include "ipc/stream_sync.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vek::stream {
namespace {

constexpr std::size_t kScratch = 4096;
// Debts that fit without an allocation: a frame given up because memory ran
// out must not be cut for want of memory to record it.
constexpr std::size_t kFixedCapacity = 64;

struct Identity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const Identity &other) const noexcept { return dev == other.dev && ino == other.ino; }
};

struct Debt {
    Identity id;
    int fd = -1;  // the descriptor it was last seen through: a hint only
    std::uint32_t bytes = 0;
};

// Guarded by g_lock; g_count mirrors the number of debts for the fast path.
// The table starts in g_fixed and moves to the heap when it outgrows it.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Debt g_fixed[kFixedCapacity];
Debt *g_debts = g_fixed;
std::size_t g_used = 0;
std::size_t g_capacity = kFixedCapacity;
std::atomic<std::size_t> g_count{0};

class Locked {
public:
    Locked() noexcept { pthread_mutex_lock(&g_lock); }
    ~Locked() { pthread_mutex_unlock(&g_lock); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

// The socket behind fd; false for anything that is not a socket.
bool socket_identity(int fd, Identity &id) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return false;
    }
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return true;
}

// Only a connected byte stream (or one of sequenced packets) can owe the
// rest of a frame or be shut down.
bool stream_identity(int fd, Identity &id) noexcept {
    int type = 0;
    socklen_t len = sizeof type;
    return socket_identity(fd, id) && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 &&
           (type == SOCK_STREAM || type == SOCK_SEQPACKET);
}

// Under g_lock.
Debt *find(const Identity &id) noexcept {
    for (std::size_t i = 0; i < g_used; ++i) {
        if (g_debts[i].id == id) {
            return &g_debts[i];
        }
    }
    return nullptr;
}

// Under g_lock.
void remove(Debt *debt) noexcept {
    *debt = g_debts[--g_used];
    g_count.store(g_used, std::memory_order_relaxed);
}

// Under g_lock.
void remove(const Identity &id) noexcept {
    if (Debt *debt = find(id)) {
        remove(debt);
    }
}

// Takes up to want waiting bytes, never blocking: 0 for a peer that has
// closed, -1 with EAGAIN when nothing is waiting.
ssize_t take_waiting(int fd, std::uint8_t *scratch, std::size_t want) noexcept {
    ssize_t got = 0;
    do {
        got = ::recv(fd, scratch, want, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    return got;
}

// Throws away up to left waiting bytes.  False when nothing more will come
// (the peer closed, the socket failed); left is what is still owed.
bool discard(int fd, std::uint32_t &left, bool &discarded) noexcept {
    std::uint8_t scratch[kScratch];
    while (left > 0) {
        const ssize_t got = take_waiting(fd, scratch, std::min<std::size_t>(left, sizeof scratch));
        if (got > 0) {
            left -= static_cast<std::uint32_t>(got);
            discarded = true;
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        } else {
            return false;
        }
    }
    return true;
}

// The inode of the socket that descriptor fd of this process names, read
// from its link in /proc/self/fd ("socket:[INODE]"): the descriptors of
// other threads are looked at by name, never used, so a close racing with
// the look cannot make it act on another file.  False for a descriptor that
// is not open or not a socket.
bool socket_inode_of(long fd, std::uint64_t &ino) noexcept {
    char path[40];
    char link[64];
    const int made = std::snprintf(path, sizeof path, "/proc/self/fd/%ld", fd);
    if (made <= 0 || static_cast<std::size_t>(made) >= sizeof path) {
        return false;
    }
    const ssize_t len = ::readlink(path, link, sizeof link - 1);
    constexpr char kPrefix[] = "socket:[";
    constexpr std::size_t kPrefixLen = sizeof kPrefix - 1;
    if (len <= static_cast<ssize_t>(kPrefixLen) || std::memcmp(link, kPrefix, kPrefixLen) != 0) {
        return false;
    }
    link[len] = '\0';
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(link + kPrefixLen, &end, 10);
    if (errno != 0 || end == link + kPrefixLen || *end != ']') {
        return false;
    }
    ino = value;
    return true;
}

// The record of getdents64: 8 bytes of inode, 8 of offset, then the
// record's length (16 bits), its type (8) and the name.
constexpr std::size_t kRecordLenAt = 16;
constexpr std::size_t kNameAt = 19;

// Calls each(fd) for every descriptor number in /proc/self/fd but the one
// that lists them; false when the list cannot be read.
template <typename Each>
bool each_descriptor(Each each) noexcept {
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return false;
    }
    char buf[4096];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (got <= 0) {
            break;
        }
        for (long at = 0; at < got;) {
            unsigned short reclen = 0;
            std::memcpy(&reclen, buf + at + kRecordLenAt, sizeof reclen);
            const char *name = buf + at + kNameAt;
            at += reclen;
            char *end = nullptr;
            const long fd = std::strtol(name, &end, 10);
            if (end != name && *end == '\0' && fd != dir) {
                each(fd);
            }
            if (reclen == 0) break;
        }
    }
    ::close(dir);
    return true;
}

// Whether a descriptor still names the socket of each of ids, and which:
// found[i] is that descriptor, or -1.  Sockets all live on one device, so
// the inode tells them apart.  Without /proc every answer is -1.
void open_descriptors(const Identity *ids, int *found, std::size_t n) noexcept {
    std::fill(found, found + n, -1);
    (void)each_descriptor([&](long fd) {
        std::uint64_t ino = 0;
        if (!socket_inode_of(fd, ino)) {
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (found[i] < 0 && ids[i].ino == ino) {
                found[i] = static_cast<int>(fd);
            }
        }
    });
}

// Working room for a look over the table: on the stack while the table
// is small, on the heap beyond (and then none if memory is out: the look is
// skipped).
class Look {
public:
    explicit Look(std::size_t n) noexcept : n_(n) {
        if (n <= kFixedCapacity) {
            debts_ = fixed_debts_;
            ids_ = fixed_ids_;
            found_ = fixed_found_;
            return;
        }
        heap_ = std::malloc(n * (sizeof(Debt) + sizeof(Identity) + sizeof(int)));
        if (heap_ == nullptr) {
            n_ = 0;
            return;
        }
        debts_ = static_cast<Debt *>(heap_);
        ids_ = reinterpret_cast<Identity *>(debts_ + n);
        found_ = reinterpret_cast<int *>(ids_ + n);
    }
    ~Look() { std::free(heap_); }
    Look(const Look &) = delete;
    Look &operator=(const Look &) = delete;

    std::size_t size() const noexcept { return n_; }
    Debt *debts() noexcept { return debts_; }
    Identity *ids() noexcept { return ids_; }
    int *found() noexcept { return found_; }

private:
    std::size_t n_;
    void *heap_ = nullptr;
    Debt *debts_ = nullptr;
    Identity *ids_ = nullptr;
    int *found_ = nullptr;
    Debt fixed_debts_[kFixedCapacity];
    Identity fixed_ids_[kFixedCapacity];
    int fixed_found_[kFixedCapacity];
};

std::size_t debt_count() noexcept {
    Locked lock;
    return g_used;
}

// Drops the debts of sockets that are gone.  A debt whose recorded
// descriptor still names its socket is kept as it is; one whose descriptor
// was closed or numbered anew is looked for among all the process's
// descriptors (a host may have handed the socket on with dup), and kept,
// with that descriptor, if one still names it.  Where /proc cannot be read,
// a debt whose recorded descriptor no longer names its socket counts as
// gone.
void reclaim() noexcept {
    Look look(debt_count());
    std::size_t n = 0;
    {
        Locked lock;
        n = std::min(look.size(), g_used);
        std::copy(g_debts, g_debts + n, look.debts());
    }
    Debt *seen = look.debts();
    std::size_t doubtful = 0;
    const bool by_name = ::access("/proc/self/fd", X_OK) == 0;
    for (std::size_t i = 0; i < n; ++i) {
        Identity now;
        const bool named = by_name ? socket_inode_of(seen[i].fd, now.ino) : socket_identity(seen[i].fd, now);
        if (!named || now.ino != seen[i].id.ino) {
            seen[doubtful] = seen[i];
            look.ids()[doubtful++] = seen[i].id;
        }
    }
    if (doubtful == 0) {
        return;
    }
    open_descriptors(look.ids(), look.found(), doubtful);
    Locked lock;
    for (std::size_t i = 0; i < doubtful; ++i) {
        Debt *debt = find(seen[i].id);
        // One seen through another descriptor since the copy is alive.
        if (debt == nullptr || debt->fd != seen[i].fd) continue;
        if (look.found()[i] >= 0) {
            debt->fd = look.found()[i];
        } else {
            remove(debt);
        }
    }
}

// Room for one more debt; the block is allocated outside the lock.
bool make_room() noexcept {
    std::size_t want = 0;
    {
        Locked lock;
        if (g_used < g_capacity) return true;
        want = 2 * g_capacity;
    }
    auto *bigger = static_cast<Debt *>(std::malloc(want * sizeof(Debt)));
    if (bigger == nullptr) {
        return false;
    }
    Debt *old = nullptr;
    {
        Locked lock;
        if (want <= g_capacity) {
            old = bigger;  // another thread made room first
        } else {
            std::copy(g_debts, g_debts + g_used, bigger);
            old = g_debts == g_fixed ? nullptr : g_debts;
            g_debts = bigger;
            g_capacity = want;
        }
    }
    std::free(old);
    return true;
}

// Records the debt; false when there is no room for it.
bool record(const Identity &id, int fd, std::uint32_t bytes) noexcept {
    for (int attempt = 0; attempt < 4; ++attempt) {
        {
            Locked lock;
            Debt *debt = find(id);
            if (debt == nullptr && g_used < g_capacity) {
                debt = &g_debts[g_used++];
                g_count.store(g_used, std::memory_order_relaxed);
            }
            if (debt != nullptr) {
                *debt = Debt{id, fd, bytes};
                return true;
            }
        }
        if (!make_room()) return false;
    }
    return false;
}

}  // namespace

Settled settle(int fd) noexcept {
    Settled result;
    Identity id;
    if (fd < 0 || g_count.load(std::memory_order_relaxed) == 0) {
        return result;
    }
    const int saved_errno = errno;
    std::uint32_t left = 0;
    if (socket_identity(fd, id)) {
        Locked lock;
        if (Debt *debt = find(id)) {
            debt->fd = fd;  // the descriptor it is paid through now
            left = debt->bytes;
        }
    }
    if (left == 0) {
        errno = saved_errno;
        return result;
    }
    // The peer closed or the socket failed: nothing more will come, so
    // nothing is owed, and the read goes on to find what is there.
    const bool alive = discard(fd, left, result.discarded);
    {
        Locked lock;
        Debt *debt = find(id);
        if (debt != nullptr && (left == 0 || !alive)) {
            remove(debt);
        } else if (debt != nullptr) {
            debt->bytes = left;
        }
    }
    if (alive) {
        result.owed = left == 0 ? Owed::paid : Owed::outstanding;
    }
    errno = saved_errno;
    return result;
}

void owe(int fd, std::uint32_t bytes) noexcept {
    Identity id;
    if (fd < 0 || bytes == 0) {
        return;
    }
    const int saved_errno = errno;
    if (stream_identity(fd, id)) {
        reclaim();
        if (!record(id, fd, bytes)) {
            cut(fd);  // out of step for good otherwise
        }
    }
    errno = saved_errno;
}

void cut(int fd) noexcept {
    Identity id;
    if (fd < 0) {
        return;
    }
    const int saved_errno = errno;
    if (stream_identity(fd, id)) {
        if (g_count.load(std::memory_order_relaxed) != 0) {
            Locked lock;
            remove(id);
        }
        (void)::shutdown(fd, SHUT_RDWR);
        // After the shutdown nothing more is taken in; what came before it
        // is thrown away, so the peer's garbage never reaches a later read.
        std::uint8_t scratch[kScratch];
        while (take_waiting(fd, scratch, sizeof scratch) > 0) {
        }
    }
    errno = saved_errno;
}

void forget(int fd) noexcept {
    Identity id;
    if (fd < 0 || g_count.load(std::memory_order_relaxed) == 0) {
        return;
    }
    const int saved_errno = errno;
    if (socket_identity(fd, id)) {
        Locked lock;
        remove(id);
    }
    errno = saved_errno;
}

}  // namespace vek::stream
