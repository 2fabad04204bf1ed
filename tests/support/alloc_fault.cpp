#include "alloc_fault.h"

#include <link.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_malloc(std::size_t);
// Present when a sanitizer runtime owns the allocator; memory must then come
// from it so that its free() accepts the block.
void *__interceptor_calloc(std::size_t, std::size_t) __attribute__((weak));
void *__interceptor_malloc(std::size_t) __attribute__((weak));
}

namespace {
// Plain words updated through the compiler's atomic built-ins: std::atomic's
// members are out-of-line functions in unoptimised builds, and those would
// be instrumented.
long g_fail_at = 0;
long g_count = 0;
// The library's code, [begin, end): a malloc is one of its zero-filled
// allocations when called from there (the library clears small blocks
// itself).  Everyone else's mallocs, the runtime's and the test's, are not
// counted.
std::uintptr_t g_library_begin = 0;
std::uintptr_t g_library_end = 0;

// Counts one zero-filled allocation; true when this one is to fail.
__attribute__((no_sanitize("address", "thread"))) bool count_and_check() {
    const long seen = __atomic_add_fetch(&g_count, 1, __ATOMIC_RELAXED);
    const long fail_at = __atomic_load_n(&g_fail_at, __ATOMIC_RELAXED);
    return fail_at != 0 && seen == fail_at;
}

__attribute__((no_sanitize("address", "thread"))) bool from_library(const void *caller) {
    const auto at = reinterpret_cast<std::uintptr_t>(caller);
    return at >= __atomic_load_n(&g_library_begin, __ATOMIC_RELAXED) &&
           at < __atomic_load_n(&g_library_end, __ATOMIC_RELAXED);
}

// Finds the library's executable segment by the library's file name (the
// address of one of its functions would name the program's own stub in a
// program built without PIE); at start-up, after the library is loaded and
// before any test arms a failure.
__attribute__((constructor)) void find_library() {
    dl_iterate_phdr(
        [](dl_phdr_info *object, std::size_t, void *) {
            if (object->dlpi_name == nullptr ||
                std::strstr(object->dlpi_name, "libvek_linux_common.so") == nullptr) {
                return 0;
            }
            for (int i = 0; i < object->dlpi_phnum; ++i) {
                const ElfW(Phdr) &ph = object->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
                const std::uintptr_t begin = object->dlpi_addr + ph.p_vaddr;
                __atomic_store_n(&g_library_begin, begin, __ATOMIC_RELAXED);
                __atomic_store_n(&g_library_end, begin + ph.p_memsz, __ATOMIC_RELAXED);
                return 1;
            }
            return 0;
        },
        nullptr);
}
}  // namespace

// Not instrumented: the sanitizer runtimes call calloc while they set
// themselves up (ThreadSanitizer while it starts a thread, before that
// thread's state exists), and instrumented code here would crash there.
extern "C" __attribute__((no_sanitize("address", "thread"))) void *calloc(std::size_t n, std::size_t size) {
    if (count_and_check()) {
        return nullptr;
    }
    if (__interceptor_calloc != nullptr) {
        return __interceptor_calloc(n, size);
    }
    return __libc_calloc(n, size);
}

extern "C" __attribute__((no_sanitize("address", "thread"))) void *malloc(std::size_t size) {
    if (from_library(__builtin_return_address(0)) && count_and_check()) {
        return nullptr;
    }
    if (__interceptor_malloc != nullptr) {
        return __interceptor_malloc(size);
    }
    return __libc_malloc(size);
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
