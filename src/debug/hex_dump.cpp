#include <cerrno>
#include <cstdio>

#include "base/sigpipe_guard.h"
#include "debug/log.h"

namespace vek {

void hex_dump(const std::uint8_t *bytes, std::size_t count) noexcept {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const int saved_errno = errno;
    // Written without the debug lock, so the kind of standard output is not
    // known here: the whole dump runs with SIGPIPE blocked.
    SigpipeGuard guard;
    if (!guard.held()) {
        return;  // not safe to write: the dump is lost
    }
    bool failed = false;
    // Formatted in blocks: a byte-at-a-time printf is too slow for 1 MiB frames.
    char block[3 * 256];
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        block[used++] = kDigits[bytes[i] >> 4];
        block[used++] = kDigits[bytes[i] & 0x0f];
        block[used++] = ' ';
        if (used == sizeof block) {
            failed |= std::fwrite(block, 1, used, stdout) != used;
            used = 0;
        }
    }
    block[used++] = '\n';
    failed |= std::fwrite(block, 1, used, stdout) != used;
    failed |= std::fflush(stdout) != 0;
    if (failed && errno == EPIPE) {
        guard.saw_epipe();
    }
    errno = saved_errno;
}

}  // namespace vek
