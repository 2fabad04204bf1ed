// Socket files made and removed safely.  A listening socket is bound under a
// fresh random name in the target's folder, given its mode and group there,
// and only then renamed onto the path, so no one ever reaches it with the
// wrong permissions.  Internal to the kit and the vek-ipc tool.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "vek_linux_common.h"

namespace vek::socket_file {

// What a listener records of its socket file: the file it made, by device
// and inode, so that it removes that one and no other.
struct Made {
    int fd = -1;  // the listening socket, nonblocking, close-on-exec
    dev_t dev = 0;
    ino_t ino = 0;
};

struct Options {
    std::uint32_t mode = 0660;    // the file's permission bits
    std::int64_t group = -1;      // -1: the process's own
    bool world_writable = false;  // whether mode may give others write access
    int backlog = 4096;
    std::uint32_t log_component = 0;  // VEK_DBG_* component bit for log lines
};

// Binds and listens at path.  Returns VEK_STATUS_SUCCESS (made filled),
// VEK_STATUS_INVALID_PARAM (path too long, mode out of range or
// world-writable without leave), VEK_STATUS_ACCESS_DENIED (a symlink, a file
// that is not a socket, a socket a live listener answers, or a file or
// group the process may not touch) or VEK_STATUS_FAILURE.  Each refusal is
// logged with its reason, a live listener's with its pid and uid.
vek_status_t listen_at(const char *path, const Options &opts, Made &made) noexcept;

// Removes path when it is still the socket file that made describes.
// Returns true when it removed it.
bool remove_own(const char *path, const Made &made) noexcept;

}  // namespace vek::socket_file
