#include <cstdio>
#include <ctime>

#include "debug/log.h"

namespace {

constexpr std::size_t kTimestampSize = 22;

const char *tag_for(std::uint32_t flags) noexcept {
    if (flags & VEK_DBG_VEKC) return "VEKC: ";
    if (flags & VEK_DBG_VEKM) return "VEKM: ";
    if (flags & VEK_DBG_VEKS) return "VEKS: ";
    if (flags & VEK_DBG_VEKD) return "VEKD: ";
    return "";
}

// The first mark in this order wins; the text follows it as "%s\n".
// Severity bits 5 to 15 have no mark: their text still gets a line of its
// own, so output stays line-aligned.
const char *mark_for(std::uint32_t flags) noexcept {
    if (flags & VEK_DBG_ALL) return "[ALL] ";
    if (flags & VEK_DBG_INFO) return "[INFO] ";
    if (flags & VEK_DBG_WARN) return "[WARN] ";
    if (flags & VEK_DBG_ERR) return "[ERR] ";
    if (flags & VEK_DBG_HB) return "[HB] ";
    return "";
}

}  // namespace

void vek_platform_debug_line(std::uint32_t flags, const char *text) noexcept {
    if ((flags & VEK_DBG_PARTIAL) == 0) {
        char stamp[kTimestampSize] = {};
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        // The reentrant form: other threads of the host may use localtime.
        if (localtime_r(&now, &local) != nullptr) {
            // Too long only past the year 9999; the array is undefined then.
            if (std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local) == 0) {
                stamp[0] = '\0';
            }
        }
        std::fputs(stamp, stdout);
    }
    std::fputs(tag_for(flags), stdout);
    std::printf("%s%s\n", mark_for(flags), text);
    std::fflush(stdout);
}
