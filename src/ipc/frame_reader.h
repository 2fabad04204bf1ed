// The frame reader behind vek_ipc_read_message, for the receive.
#pragma once

#include <cstdint>

namespace vek::frame {

// True when the calling thread's last vek_ipc_read_message found no frame
// because it threw away the rest of an earlier, abandoned frame and nothing
// more was waiting: the channel is alive, and the receive waits on instead
// of reporting a closed peer.  Cleared by the call.  The receive calls the
// reader through its exported name, which a host may define itself; such a
// reader never sets this.
bool take_only_discarded() noexcept;

}  // namespace vek::frame
