// How the frame reader waits for each chunk of a frame: the process-wide
// mode that set_vek_ipc_read_wait chooses.
#pragma once

#include <cstdint>

namespace vek::read_wait {

// The mode in force: VEK_IPC_READ_WAIT_TICKS or VEK_IPC_READ_WAIT_POLL.
std::uint32_t mode() noexcept;

}  // namespace vek::read_wait
