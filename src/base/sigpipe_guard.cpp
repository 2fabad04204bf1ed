/*
 * Holds SIGPIPE blocked between constructor and destructor, which must run in the same thread
 * because the mask belongs to it.
 */
#include "base/sigpipe_guard.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace vek {
namespace {

sigset_t pipe_only() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool pipe_pending() noexcept {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeGuard::SigpipeGuard() noexcept {
    const sigset_t set = pipe_only();
    error_ = pthread_sigmask(SIG_BLOCK, &set, &host_mask_);
    // Looked up only once the block holds, so a SIGPIPE arriving from here on stays pending.
    if (error_ == 0) {
        pending_before_ = pipe_pending();
    }
}

SigpipeGuard::~SigpipeGuard() {
    if (error_ != 0) {
        return;
    }
    const int saved_errno = errno;
    if (epipe_ && !pending_before_ && pipe_pending()) {
        const sigset_t set = pipe_only();
        // A zero timeout makes the take return at once if the signal has already gone.
        const timespec no_wait{0, 0};
        // Taken again only if another signal interrupted the take.
        while (sigtimedwait(&set, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    // Must follow the take: unblocking with our SIGPIPE still pending would deliver it.
    pthread_sigmask(SIG_SETMASK, &host_mask_, nullptr);
    errno = saved_errno;
}

}  // namespace vek
