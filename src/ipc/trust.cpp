// The trusted-listener lists and the checks the open makes with them.

#include "ipc/trust.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/error_text.h"
#include "debug/log.h"

namespace {

constexpr std::size_t kMaxUids = VEK_IPC_TRUSTED_UIDS_MAX;

// One family's list behind a sequence counter: a writer makes it odd while
// it stores, a reader retries when it saw it odd or changed.  No lock, so an
// open never waits on a setter, and a setter racing an open leaves the open
// with the old list or the new one, never a mix.
struct SharedList {
    std::atomic<std::uint32_t> seq{0};
    std::atomic<std::size_t> count{0};
    std::atomic<std::uint32_t> uids[kMaxUids] = {};
};

enum Family : std::size_t { kClient, kMgmt, kDevice, kAsync, kFamilies };

SharedList g_lists[kFamilies];

void store(SharedList &list, const std::uint32_t *uids, std::size_t count) noexcept {
    std::uint32_t seq = list.seq.load(std::memory_order_relaxed);
    // Writers take turns: only the one that moves an even count on stores.
    while ((seq & 1U) != 0 || !list.seq.compare_exchange_weak(seq, seq + 1, std::memory_order_acquire,
                                                              std::memory_order_relaxed)) {
        if ((seq & 1U) != 0) {
            std::this_thread::yield();
            seq = list.seq.load(std::memory_order_relaxed);
        }
    }
    // Each store releases, so a reader that sees any of them also sees the
    // odd count that came before it and tries again.
    list.count.store(count, std::memory_order_release);
    for (std::size_t i = 0; i < count; ++i) {
        list.uids[i].store(uids[i], std::memory_order_release);
    }
    list.seq.store(seq + 2, std::memory_order_release);
}

vek::trust::List load(const SharedList &list) noexcept {
    vek::trust::List out;
    for (;;) {
        const std::uint32_t before = list.seq.load(std::memory_order_acquire);
        if ((before & 1U) == 0) {
            // Acquiring loads: the second look at the sequence cannot move
            // before them.
            out.count = list.count.load(std::memory_order_acquire);
            for (std::size_t i = 0; i < out.count && i < kMaxUids; ++i) {
                out.uids[i] = list.uids[i].load(std::memory_order_acquire);
            }
            if (list.seq.load(std::memory_order_relaxed) == before) {
                return out;
            }
        }
        std::this_thread::yield();
    }
}

vek_status_t set_list(Family family, const uint32_t *uids, size_t count) noexcept {
    if (count > kMaxUids || (count > 0 && uids == nullptr)) {
        return VEK_STATUS_INVALID_PARAM;
    }
    store(g_lists[family], uids, count);
    return VEK_STATUS_SUCCESS;
}

size_t get_list(Family family, uint32_t *uids, size_t capacity) noexcept {
    const vek::trust::List list = load(g_lists[family]);
    for (std::size_t i = 0; uids != nullptr && i < list.count && i < capacity; ++i) {
        uids[i] = list.uids[i];
    }
    return list.count;
}

bool family_of(std::int32_t type, Family &family) noexcept {
    switch (type) {
        case 1:
        case 2: family = kClient; return true;
        case 3:
        case 4: family = kMgmt; return true;
        case 5:
        case 6: family = kDevice; return true;
        case 7: family = kAsync; return true;
        default: return false;
    }
}

}  // namespace

namespace vek::trust {

bool List::holds(std::uint32_t uid) const noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        if (uids[i] == uid) {
            return true;
        }
    }
    return false;
}

List list_of(std::int32_t type) noexcept {
    Family family = kClient;
    return family_of(type, family) ? load(g_lists[family]) : List{};
}

bool refuse_path(const List &trusted, std::int32_t type, const char *path) noexcept {
    if (!trusted.set()) {
        return false;
    }
    struct stat st {};
    if (::lstat(path, &st) != 0) {
        return false;  // not there (or not reachable): the connect says so
    }
    if (S_ISSOCK(st.st_mode)) {
        return false;
    }
    vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "Error: %s listener path %s is %s; refused\n",
                       vek_ipc_type_string(type), path,
                       S_ISLNK(st.st_mode) ? "a symbolic link" : "not a socket");
    return true;
}

bool refuse_peer(const List &trusted, std::int32_t type, const char *path, int fd) noexcept {
    if (!trusted.set()) {
        return false;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        const int err = errno;
        vek_platform_debug(vek::log_flags(VEK_DBG_ERR),
                           "Error: %s listener at %s shows no credentials (%s); refused\n",
                           vek_ipc_type_string(type), path, vek::ErrorText(err).c_str());
        return true;
    }
    if (trusted.holds(cred.uid)) {
        return false;
    }
    vek_platform_debug(
        vek::log_flags(VEK_DBG_ERR), "Error: %s listener pid %d uid %u at %s is not trusted; refused\n",
        vek_ipc_type_string(type), static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid), path);
    return true;
}

bool refuse_tcp(const List &trusted, std::int32_t type, const char *dotted, std::uint16_t port) noexcept {
    if (!trusted.set()) {
        return false;
    }
    vek_platform_debug(vek::log_flags(VEK_DBG_ERR),
                       "Error: %s trusts listeners by uid, which TCP to %s:%d cannot show; refused\n",
                       vek_ipc_type_string(type), dotted, port);
    return true;
}

}  // namespace vek::trust

extern "C" VEK_API vek_status_t set_vekc_ipc_trusted_uids(const uint32_t *uids, size_t count) {
    return set_list(kClient, uids, count);
}
extern "C" VEK_API vek_status_t set_vekm_ipc_trusted_uids(const uint32_t *uids, size_t count) {
    return set_list(kMgmt, uids, count);
}
extern "C" VEK_API vek_status_t set_vekd_ipc_trusted_uids(const uint32_t *uids, size_t count) {
    return set_list(kDevice, uids, count);
}
extern "C" VEK_API vek_status_t set_vekc_async_ipc_trusted_uids(const uint32_t *uids, size_t count) {
    return set_list(kAsync, uids, count);
}
extern "C" VEK_API size_t get_vekc_ipc_trusted_uids(uint32_t *uids, size_t capacity) {
    return get_list(kClient, uids, capacity);
}
extern "C" VEK_API size_t get_vekm_ipc_trusted_uids(uint32_t *uids, size_t capacity) {
    return get_list(kMgmt, uids, capacity);
}
extern "C" VEK_API size_t get_vekd_ipc_trusted_uids(uint32_t *uids, size_t capacity) {
    return get_list(kDevice, uids, capacity);
}
extern "C" VEK_API size_t get_vekc_async_ipc_trusted_uids(uint32_t *uids, size_t capacity) {
    return get_list(kAsync, uids, capacity);
}
