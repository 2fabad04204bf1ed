#include "vek_linux_common.h"

// No backtrace support on this platform: the entry point exists so that
// portable callers link, and it ignores its arguments.
extern "C" VEK_API int32_t vek_platform_backtrace(uint32_t /*flags*/, const char * /*format*/, ...) {
    return 1;
}
