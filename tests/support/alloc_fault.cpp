#include "alloc_fault.h"

#include <atomic>
#include <cstddef>

extern "C" {
void *__libc_calloc(std::size_t, std::size_t);
// Present when a sanitizer runtime owns the allocator; memory must then come
// from it so that its free() accepts the block.
void *__interceptor_calloc(std::size_t, std::size_t) __attribute__((weak));
}

namespace {
std::atomic<long> g_fail_at{0};
std::atomic<long> g_count{0};
}  // namespace

// Not instrumented for ThreadSanitizer: its runtime calls calloc while it
// starts a thread, before that thread's state exists, and an instrumented
// entry here would crash there.  The counters are atomics, so nothing races.
extern "C" __attribute__((no_sanitize("thread"))) void *calloc(std::size_t n, std::size_t size) {
    const long seen = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
    const long fail_at = g_fail_at.load(std::memory_order_relaxed);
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
    g_count.store(0, std::memory_order_relaxed);
    g_fail_at.store(n, std::memory_order_relaxed);
}

long calloc_count() {
    return g_count.load(std::memory_order_relaxed);
}

void reset_calloc_count() {
    g_count.store(0, std::memory_order_relaxed);
}

}  // namespace vek_test
