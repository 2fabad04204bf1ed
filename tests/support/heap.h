// Bytes the heap holds for the program right now, from whichever allocator
// serves it: glibc's, or a sanitizer runtime's when one replaces it (glibc's
// mallinfo2 then reports nothing).
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEK_TEST_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEK_TEST_SANITIZER_HEAP 1
#endif
#endif

#ifdef VEK_TEST_SANITIZER_HEAP
// The sanitizer allocators' statistics (GCC installs no header for them).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace vek_test {

// True when heap_in_use() is exact: under a sanitizer, or when the program
// runs with glibc's per-thread cache of freed blocks turned off, since cached
// blocks count as in use.  A program that calls this restarts itself once at
// load with the cache off (heap.cpp).
bool heap_is_exact();

// Blocks glibc keeps in its per-thread cache after a free still count as in
// use here; blocks above 1032 bytes never go there.
inline std::size_t heap_in_use() {
#ifdef VEK_TEST_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;  // arena blocks and blocks mapped on their own
#endif
}

}  // namespace vek_test
