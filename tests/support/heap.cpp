#include "heap.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

#ifndef VEK_TEST_SANITIZER_HEAP
constexpr char kExactHeap[] = "VEK_SWEEP_EXACT_HEAP";

// The cache can only be turned off before the process starts: start again,
// once, with the tunable that does it.  glibc hands constructors the
// program's arguments.  Linked only into programs that ask heap_is_exact().
__attribute__((constructor)) void restart_without_malloc_cache(int, char **argv, char **) {
    if (std::getenv(kExactHeap) != nullptr || argv == nullptr) {
        return;
    }
    const char *old = std::getenv("GLIBC_TUNABLES");
    std::string tunables = "glibc.malloc.tcache_count=0";
    if (old != nullptr && *old != '\0') {
        tunables = std::string(old) + ":" + tunables;
    }
    ::setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
    ::setenv(kExactHeap, "1", 1);
    ::execv("/proc/self/exe", argv);
    ::unsetenv(kExactHeap);  // the restart failed: heap figures are not exact
}
#endif

}  // namespace

namespace vek_test {

bool heap_is_exact() {
#ifdef VEK_TEST_SANITIZER_HEAP
    return true;
#else
    return std::getenv(kExactHeap) != nullptr;
#endif
}

}  // namespace vek_test
