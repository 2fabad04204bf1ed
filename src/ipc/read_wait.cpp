// The read-wait mode: ticks (the default at load) or poll.  A host chooses
// it for itself; nothing else turns it on.

#include "ipc/read_wait.h"

#include <atomic>

#include "vek_linux_common.h"

namespace {

// Read once per chunk by every reader thread and stored rarely: relaxed is
// enough, a reader takes the mode that holds when its chunk starts.
std::atomic<std::uint32_t> g_mode{VEK_IPC_READ_WAIT_TICKS};

}  // namespace

namespace vek::read_wait {

std::uint32_t mode() noexcept {
    return g_mode.load(std::memory_order_relaxed);
}

}  // namespace vek::read_wait

extern "C" VEK_API void set_vek_ipc_read_wait(uint32_t mode) {
    // An unknown value leaves the mode as it was.
    if (mode == VEK_IPC_READ_WAIT_TICKS || mode == VEK_IPC_READ_WAIT_POLL) {
        g_mode.store(mode, std::memory_order_relaxed);
    }
}

extern "C" VEK_API uint32_t get_vek_ipc_read_wait(void) {
    return g_mode.load(std::memory_order_relaxed);
}
