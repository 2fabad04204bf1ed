// How the library's own operations report: through vek_platform_debug, with
// the component bits of the caller's debug level taken afresh and one
// severity bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "base/base_library.h"
#include "vek_linux_common.h"

namespace vek {

inline std::uint32_t component_bits() noexcept {
    return vek_get_debug_level() & VEK_DBG_COMPONENT_MASK;
}

inline std::uint32_t log_flags(std::uint32_t severity) noexcept {
    return component_bits() | severity;
}

// Prints each byte as "%02X ", then a line feed, and flushes standard
// output.  Written directly, without the debug lock or a line prefix.
void hex_dump(const std::uint8_t *bytes, std::size_t count) noexcept;

// Whether standard output can raise SIGPIPE (a pipe or a socket, with the
// signal not ignored), as looked at in the second now.  Guarded by mutex1.
struct StdoutKind {
    bool known = false;
    std::time_t second = 0;
    bool guarded = true;
};
extern StdoutKind g_stdout_kind;
bool refresh_stdout_kind(std::time_t now) noexcept;

// Writes bytes to standard output with SIGPIPE blocked and flushes it; with
// its reader gone they are lost, and the host lives on.
void write_stdout_guarded(const char *bytes, std::size_t len) noexcept;

// Writes bytes to standard output and flushes it, guarded where standard
// output can raise SIGPIPE.  Its kind is looked at afresh once a second, by
// now, the time of the line.  The caller holds mutex1.
inline void write_stdout(const char *bytes, std::size_t len, std::time_t now) noexcept {
    const StdoutKind &kind = g_stdout_kind;
    const bool guarded = kind.known && kind.second == now ? kind.guarded : refresh_stdout_kind(now);
    if (guarded) {
        write_stdout_guarded(bytes, len);
        return;
    }
    std::fwrite(bytes, 1, len, stdout);
    std::fflush(stdout);
}

}  // namespace vek

// The line printer: prints one complete line with the prefix that flags give.
void vek_platform_debug_line(std::uint32_t flags, const char *text) noexcept;
// The same for a text already measured: len characters, at most 1023.
void vek_platform_debug_line(std::uint32_t flags, const char *text, std::size_t len) noexcept;
