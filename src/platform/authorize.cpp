// vek_platform_authorize_connection: may the peer of an accepted socket talk
// to this process?  The peer's credentials come from the socket; its user and
// group must resolve, and the caller's port identifier must be a known one.
// The socket is only queried: never read, written or closed.

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>

#include "base/bounded.h"
#include "base/owners.h"
#include "debug/log.h"

static_assert(sizeof(struct ucred) == 12, "the peer credential record is pid, uid, gid of 32 bits each");

namespace {

// Room for the strings of one user or group record.  Grown by doubling when
// the lookup asks for more, up to a limit that no sane record reaches.
constexpr std::size_t kInitialLookupSize = 1024;
constexpr std::size_t kMaxLookupSize = std::size_t{16} << 20;

class LookupBuffer {
public:
    LookupBuffer() noexcept = default;
    LookupBuffer(const LookupBuffer &) = delete;
    LookupBuffer &operator=(const LookupBuffer &) = delete;
    ~LookupBuffer() { std::free(data_); }

    char *data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

    // Replaces the buffer by one twice as large (the first one of the initial
    // size); false when the limit is reached or memory is exhausted.
    bool grow() noexcept {
        const std::size_t next = size_ == 0 ? kInitialLookupSize : size_ * 2;
        if (next > kMaxLookupSize) {
            return false;
        }
        char *bigger = static_cast<char *>(vek::zalloc(next));
        if (bigger == nullptr) {
            return false;
        }
        std::free(data_);
        data_ = bigger;
        size_ = next;
        return true;
    }

private:
    char *data_ = nullptr;
    std::size_t size_ = 0;
};

// One reentrant lookup, retried with a larger buffer while the record does
// not fit.  Null when there is no entry, and also when the lookup fails or
// cannot be given the room it needs: a peer we cannot identify is refused.
template <typename Record, typename Id>
Record *lookup(int (*query)(Id, Record *, char *, std::size_t, Record **), Id id, Record *record,
               LookupBuffer &buffer) noexcept {
    while (buffer.grow()) {
        Record *result = nullptr;
        const int rc = query(id, record, buffer.data(), buffer.size(), &result);
        if (rc != ERANGE) {
            return rc == 0 ? result : nullptr;
        }
    }
    return nullptr;
}

bool is_known_port(std::int32_t port) noexcept {
    return port == 1 || port == 2 || port == 3;
}

}  // namespace

extern "C" VEK_API vek_status_t vek_platform_authorize_connection(int32_t port, int32_t socket) {
    const std::uint32_t component = vek::component_bits();

    struct ucred cred;
    vek::bounded::smemzero_s(&cred, sizeof cred, sizeof cred);
    socklen_t cred_len = sizeof cred;
    // The length given back is not needed: the record was cleared first.
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) < 0) {
        vek_platform_debug(component | VEK_DBG_ERR, "sockopt Connection Rejected\n");
        return VEK_STATUS_ACCESS_DENIED;
    }

    // Both records stay valid to the end of the call: their names are printed
    // for a peer on an unknown port.
    struct passwd user;
    LookupBuffer user_strings;
    const struct passwd *pw = lookup(getpwuid_r, cred.uid, &user, user_strings);
    if (pw == nullptr) {
        vek_platform_debug(component | VEK_DBG_WARN, "UID Connection Rejected\n");
        return VEK_STATUS_ACCESS_DENIED;
    }

    struct group group;
    LookupBuffer group_strings;
    const struct group *gr = lookup(getgrgid_r, cred.gid, &group, group_strings);
    if (gr == nullptr) {
        vek_platform_debug(component | VEK_DBG_WARN, "GID Connection Rejected\n");
        return VEK_STATUS_ACCESS_DENIED;
    }

    if (is_known_port(port)) {
        return VEK_STATUS_SUCCESS;
    }

    vek_platform_debug(component | VEK_DBG_INFO,
                       "Request from UNKNOWN Port pid:%d uid:%d gid:%d Name:%s Group:%s\n",
                       static_cast<int>(cred.pid), static_cast<int>(cred.uid), static_cast<int>(cred.gid),
                       pw->pw_name, gr->gr_name);
    vek_platform_debug(component | VEK_DBG_INFO, "Unknown Connection Rejected for socket %d\n",
                       static_cast<int>(socket));
    return VEK_STATUS_ACCESS_DENIED;
}
