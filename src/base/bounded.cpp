/*
 * Checks pointers and sizes first and only then lets the C library move bytes, so a result too big
 * for its destination is refused with 1, not cut to fit. Only the caller's count shortens a
 * source. Copies use memmove, so source and destination may overlap.
 */
#include "base/bounded.h"

#include <cstring>

namespace vek::bounded {

std::size_t strnlen_s(const char *text, std::size_t max) noexcept {
    if (text == nullptr) {
        return 0;
    }
    return ::strnlen(text, max);
}

int strncpy_s(char *dest, std::size_t dest_size, const char *src, std::size_t count) noexcept {
    if (dest == nullptr || dest_size == 0) {
        return 1;
    }
    if (src == nullptr) {
        dest[0] = '\0';
        return 1;
    }
    const std::size_t n = ::strnlen(src, count);
    // Equality is refused too, since the NUL needs a byte: with dest_size 4, "abc" fits and "abcd"
    // does not.
    if (n >= dest_size) {
        dest[0] = '\0';
        return 1;
    }
    std::memmove(dest, src, n);
    dest[n] = '\0';
    return 0;
}

int strncat_s(char *dest, std::size_t dest_size, const char *src, std::size_t count) noexcept {
    if (dest == nullptr || src == nullptr || dest_size == 0) {
        return 1;
    }
    const std::size_t have = ::strnlen(dest, dest_size);
    if (have == dest_size) {
        return 1;  // dest is not terminated within its size
    }
    const std::size_t add = ::strnlen(src, count);
    // have is below dest_size here, so the subtraction cannot wrap. With dest_size 8 and have 5,
    // two more characters fit and three do not.
    if (add >= dest_size - have) {
        return 1;
    }
    std::memmove(dest + have, src, add);
    dest[have + add] = '\0';
    return 0;
}

int memcpy_s(void *dest, std::size_t dest_size, const void *src, std::size_t count) noexcept {
    // Tested before the pointers, so an empty copy succeeds even with null ones.
    if (count == 0) {
        return 0;
    }
    if (dest == nullptr || src == nullptr || count > dest_size) {
        return 1;
    }
    std::memmove(dest, src, count);
    return 0;
}

int smemzero_s(void *dest, std::size_t dest_size, std::size_t count) noexcept {
    if (dest == nullptr || count > dest_size) {
        return 1;
    }
    // Volatile stores so that clearing a buffer about to die is not elided.
    auto *p = static_cast<volatile unsigned char *>(dest);
    for (std::size_t i = 0; i < count; ++i) {
        p[i] = 0;
    }
    return 0;
}

}  // namespace vek::bounded
