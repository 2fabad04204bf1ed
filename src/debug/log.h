// How the library's own operations report: through vek_platform_debug, with
// the component bits of the caller's debug level taken afresh and one
// severity bit.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Writes bytes to standard output and flushes it; with its reader gone they
// are lost, and the host lives on.  now is the time of the line, by which
// the kind of standard output is looked at afresh once a second.  The
// caller holds mutex1.
void write_stdout(const char *bytes, std::size_t len, std::time_t now) noexcept;
// The same for a writer that does not hold mutex1; every write pays for
// blocking SIGPIPE.
void write_stdout_unlocked(const char *bytes, std::size_t len) noexcept;

}  // namespace vek

// The line printer: prints one complete line with the prefix that flags give.
void vek_platform_debug_line(std::uint32_t flags, const char *text) noexcept;
// The same for a text already measured: len characters, at most 1023.
void vek_platform_debug_line(std::uint32_t flags, const char *text, std::size_t len) noexcept;
