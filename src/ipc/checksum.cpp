// The frame checksum in 16-byte lanes.  A byte sum modulo 256 needs no
// widening: each lane adds with wrap-around, and the lanes' own sum, taken
// modulo 256 at the end, is the sum of all the bytes modulo 256.  The lanes
// are generic vectors, so one source gives SSE2 on x86-64 and NEON on
// aarch64 without intrinsics of either.

#include <cstddef>
#include <cstring>

#include "ipc/frame.h"

namespace {

using Lanes = std::uint8_t __attribute__((vector_size(16)));
constexpr std::size_t kLaneBytes = sizeof(Lanes);
// Four independent sums keep the adds from waiting on each other.
constexpr std::size_t kStride = 4 * kLaneBytes;

// The payload has no alignment of its own: an unaligned load.
Lanes load(const std::uint8_t *p) noexcept {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

namespace vek::frame {

std::uint8_t checksum(const std::uint8_t *payload, std::uint32_t len) noexcept {
    const std::size_t n = len;
    std::size_t i = 0;
    Lanes a{};
    Lanes b{};
    Lanes c{};
    Lanes d{};
    for (; i + kStride <= n; i += kStride) {
        a += load(payload + i);
        b += load(payload + i + kLaneBytes);
        c += load(payload + i + 2 * kLaneBytes);
        d += load(payload + i + 3 * kLaneBytes);
    }
    for (; i + kLaneBytes <= n; i += kLaneBytes) {
        a += load(payload + i);
    }
    a += b + c + d;
    std::uint8_t sum = 0;
    for (std::size_t lane = 0; lane < kLaneBytes; ++lane) {
        sum = static_cast<std::uint8_t>(sum + a[lane]);
    }
    for (; i < n; ++i) {
        sum = static_cast<std::uint8_t>(sum + payload[i]);
    }
    return static_cast<std::uint8_t>(~sum);
}

}  // namespace vek::frame
