// Request/reply round trips of other messaging libraries over ipc, set
// beside the channel's in the same run.  Each is registered only when the
// benchmark was built with that library's development files.
#pragma once

#include <cstddef>

namespace vek_bench {

// Registers "zmq/req_rep_ipc_<n>B" and "nng/req_rep_ipc_<n>B" for a message
// of size bytes, where built.
void register_other_libraries(std::size_t size);

}  // namespace vek_bench
