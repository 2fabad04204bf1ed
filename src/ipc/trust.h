// Trusted listeners: per family an opt-in list of the uids that the
// family's UNIX-domain listener may run as.  The open asks these before and
// after its connect; with no list set they let every open through unasked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vek_linux_common.h"

namespace vek::trust {

// A copy of one family's list as it stood when the open took it, so that
// both checks of one open judge by the same list.
struct List {
    std::size_t count = 0;  // 0: nothing is checked
    std::uint32_t uids[VEK_IPC_TRUSTED_UIDS_MAX] = {};

    bool set() const noexcept { return count > 0; }
    bool holds(std::uint32_t uid) const noexcept;
};

// The list of the type's family; an empty one for types without a family.
List list_of(std::int32_t type) noexcept;

// Before the connect: true (reported) when the path is a symbolic link or
// another file than a socket.  A path that is not there is the connect's
// to report.
bool refuse_path(const List &trusted, std::int32_t type, const char *path) noexcept;

// After the connect: true (reported) when the listener's credentials cannot
// be read or its uid is not in the list.
bool refuse_peer(const List &trusted, std::int32_t type, const char *path, int fd) noexcept;

// TCP carries no credentials: true (reported) whenever the list is set.
bool refuse_tcp(const List &trusted, std::int32_t type, const char *dotted, std::uint16_t port) noexcept;

}  // namespace vek::trust
