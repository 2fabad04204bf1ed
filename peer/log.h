// How the kit reports: through vek_platform_debug, under the component bit
// of the listener's family (client and management types: the services
// daemon; device types: the device daemon; type 7: the client).
#pragma once

#include <cstdint>

#include "base/base_library.h"
#include "vek_linux_common.h"

namespace vek::peer {

constexpr std::uint32_t component_of(std::int32_t type) noexcept {
    return type >= 1 && type <= 4 ? VEK_DBG_VEKS : (type == 5 || type == 6) ? VEK_DBG_VEKD : VEK_DBG_VEKC;
}

}  // namespace vek::peer

// One line about a connection: "peer conn <id> pid <pid> uid <uid>: " and
// the text.  A macro, so the format is checked against its arguments.
#define VEK_PEER_LOG_CONN(component, severity, info, format, ...)                                  \
    vek_platform_debug((component) | (severity), "peer conn %llu pid %d uid %lld: " format,        \
                       static_cast<unsigned long long>((info).conn), static_cast<int>((info).pid), \
                       static_cast<long long>((info).uid), __VA_ARGS__)
