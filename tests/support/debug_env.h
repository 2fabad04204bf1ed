// Sets what the stand-in base library tells the platform layer: the
// enabled-output mask and the caller's debug level.
#pragma once

#include <cstdint>

#include "vek_base_standin.h"
#include "vek_linux_common.h"

namespace vek_test {

constexpr std::uint32_t kAllSeverities = VEK_DBG_ERR | VEK_DBG_WARN | VEK_DBG_INFO | VEK_DBG_ALL | VEK_DBG_HB;

// Enables every component and severity (tracing included unless trace is
// false) and makes the caller the services daemon, so lines read "VEKS: ".
inline void enable_output(bool trace = true, std::uint32_t level = VEK_DBG_VEKS) {
    vek_debug_flags = VEK_DBG_COMPONENT_MASK | (kAllSeverities & ~(trace ? 0u : VEK_DBG_ALL));
    vek_standin_set_debug_level(level);
}

inline void disable_output() {
    vek_debug_flags = 0;
    vek_standin_set_debug_level(0);
}

}  // namespace vek_test
