// The zero-filled allocation that every buffer the library hands out comes
// from, and its release.

#include <cstdlib>

#include "base/owners.h"
#include "vek_linux_common.h"

extern "C" VEK_API void *vek_linux_mem_alloc(size_t size) {
    return vek::zalloc(size);
}

extern "C" VEK_API void vek_linux_mem_free(void *block) {
    std::free(block);
}
