#include "alloc_fault.h"

#include <cstddef>

extern "C" {
void *__libc_calloc(std::size_t, std::size_t);
// Present when a sanitizer runtime owns the allocator; memory must then come
// from it so that its free() accepts the block.
void *__interceptor_calloc(std::size_t, std::size_t) __attribute__((weak));
}

namespace {
// Plain words updated through the compiler's atomic built-ins: std::atomic's
// members are out-of-line functions in unoptimised builds, and those would
// be instrumented.
long g_fail_at = 0;
long g_count = 0;
}  // namespace

// Not instrumented: the sanitizer runtimes call calloc while they set
// themselves up (ThreadSanitizer while it starts a thread, before that
// thread's state exists), and instrumented code here would crash there.
extern "C" __attribute__((no_sanitize("address", "thread"))) void *calloc(std::size_t n, std::size_t size) {
    const long seen = __atomic_add_fetch(&g_count, 1, __ATOMIC_RELAXED);
    const long fail_at = __atomic_load_n(&g_fail_at, __ATOMIC_RELAXED);
    if (fail_at != 0 && seen == fail_at) {
        return nullptr;
    }
    if (__interceptor_calloc != nullptr) {
        return __interceptor_calloc(n, size);
    }
    return __libc_calloc(n, size);
}

namespace vek_test {

void fail_nth_calloc(long n) {
    __atomic_store_n(&g_count, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&g_fail_at, n, __ATOMIC_RELAXED);
}

long calloc_count() {
    return __atomic_load_n(&g_count, __ATOMIC_RELAXED);
}

void reset_calloc_count() {
    __atomic_store_n(&g_count, 0, __ATOMIC_RELAXED);
}

}  // namespace vek_test
