// The checksum as a plain byte loop, the shape the vector check must reject.
#include <cstdint>

namespace vek::frame {

__attribute__((visibility("default"))) std::uint8_t checksum(const std::uint8_t *payload,
                                                             std::uint32_t len) noexcept {
    std::uint8_t sum = 0;
    for (std::uint32_t i = 0; i < len; ++i) {
        sum = static_cast<std::uint8_t>(sum + payload[i]);
    }
    return static_cast<std::uint8_t>(~sum);
}

}  // namespace vek::frame
