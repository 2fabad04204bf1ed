// Where each channel type's listener is: the UNIX-domain path built from the
// type's prefix, the socket id and the name, or the family's TCP address and
// port.  Shared by the connecting side and the listening kit, so both reach
// exactly the same endpoint.  Internal: not exported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vek_linux_common.h"

namespace vek::endpoint {

// A listener path with its NUL fits in 100 bytes.
constexpr std::size_t kPathSize = 100;
constexpr std::size_t kPathMaxChars = kPathSize - 1;

// The transport word of a type's family (VEK_IPC_PROTOCOL_*).  Types without
// a family (7 and every invalid number) always go the UNIX-domain way, where
// an invalid number is refused.
std::uint32_t protocol_word(std::int32_t type) noexcept;

// Builds the listener path into a zero-filled heap block of exactly its size
// (released with free()), handed out through path; on failure, which has
// been reported, path stays null.
vek_status_t build_path(std::int32_t type, const char *name, char *&path) noexcept;

// The family's TCP address and port, both in host order.
struct TcpEndpoint {
    std::uint32_t addr;
    std::uint16_t port;
};
TcpEndpoint tcp_endpoint(std::int32_t type) noexcept;

}  // namespace vek::endpoint
