// The wire frame shared by sending, the frame reader and receiving: a 4-byte
// payload length, the payload, and one checksum byte.
#pragma once

#include <cstdint>

namespace vek::frame {

// Length field plus checksum byte around the payload.
constexpr std::uint32_t kOverhead = 5;

// The bitwise NOT of the payload's byte sum, modulo 256.
std::uint8_t checksum(const std::uint8_t *payload, std::uint32_t len) noexcept;

}  // namespace vek::frame
