#include <cstdio>

#include "debug/log.h"

namespace vek {

void hex_dump(const std::uint8_t *bytes, std::size_t count) noexcept {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // Formatted in blocks: a byte-at-a-time printf is too slow for 1 MiB frames.
    char block[3 * 256];
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        block[used++] = kDigits[bytes[i] >> 4];
        block[used++] = kDigits[bytes[i] & 0x0f];
        block[used++] = ' ';
        if (used == sizeof block) {
            std::fwrite(block, 1, used, stdout);
            used = 0;
        }
    }
    block[used++] = '\n';
    std::fwrite(block, 1, used, stdout);
    std::fflush(stdout);
}

}  // namespace vek
