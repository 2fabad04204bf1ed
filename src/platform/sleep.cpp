// A sleep of less than one second.  One nanosleep only: an interval the
// system refuses, or a sleep a signal cuts short, is reported and not retried;
// longer pauses are the caller's to build from several calls.

#include <time.h>

#include <limits>

#include "debug/log.h"

extern "C" VEK_API void vek_platform_nsleep_process(int64_t nanoseconds) {
    struct timespec interval {};
    interval.tv_sec = 0;
    using Nsec = decltype(interval.tv_nsec);
    // Where the field is narrower than the argument, a value it cannot hold
    // becomes one the system refuses, rather than a wrapped valid interval.
    if (nanoseconds < std::numeric_limits<Nsec>::min() || nanoseconds > std::numeric_limits<Nsec>::max()) {
        interval.tv_nsec = -1;
    } else {
        interval.tv_nsec = static_cast<Nsec>(nanoseconds);
    }
    if (nanosleep(&interval, nullptr) != 0) {
        vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "nanosleep error\n");
    }
}
