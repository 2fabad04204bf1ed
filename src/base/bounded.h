// Bounded string and memory operations.  Every copy, concatenation, clearing
// and length measurement in the library goes through these, with the size of
// the destination passed explicitly.  Internal: not exported.
#pragma once

#include <cstddef>

namespace vek::bounded {

// Characters before the NUL, at most max; 0 for a null text.
std::size_t strnlen_s(const char *text, std::size_t max) noexcept;

// Copies src up to its NUL but at most count characters, and terminates dest.
// Returns 0, or nonzero (dest emptied where possible) when the arguments do
// not allow a terminated copy.
int strncpy_s(char *dest, std::size_t dest_size, const char *src, std::size_t count) noexcept;

// Appends at most count characters of src behind dest's text and terminates
// it, returning 0.  Returns nonzero and leaves dest unchanged when src is
// null or the result would not fit in dest_size.
int strncat_s(char *dest, std::size_t dest_size, const char *src, std::size_t count) noexcept;

// Copies count bytes when count is at most dest_size; returns nonzero and
// copies nothing otherwise.
int memcpy_s(void *dest, std::size_t dest_size, const void *src, std::size_t count) noexcept;

// Sets count bytes of dest to zero, in a way the compiler cannot drop.
int smemzero_s(void *dest, std::size_t dest_size, std::size_t count) noexcept;

}  // namespace vek::bounded
