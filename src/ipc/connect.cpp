#include "ipc/connect.h"

#include "debug/log.h"

namespace {
// One attempt, no waiting: a peer that is not listening yet is the caller's
// to retry, at its own pace.
constexpr int kAttemptsAllowed = 1;
}  // namespace

int connect_with_retry(int fd, const sockaddr *address, socklen_t address_len) noexcept {
    vek_platform_debug(vek::log_flags(VEK_DBG_ALL), "connect_with_retry attempt %d (%d allowed)", 1,
                       kAttemptsAllowed);
    return ::connect(fd, address, address_len);
}
