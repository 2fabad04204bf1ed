// The bounded operations, as the rest of the library relies on them.
#include <gtest/gtest.h>

#include <cstring>

#include "base/bounded.h"

namespace b = vek::bounded;

// The maximum caps the result even when the text is longer: "abcdef" measured with 4 gives 4.
TEST(Bounded, StrnlenMeasuresUpToTheMaximumAndNullAsZero) {
    EXPECT_EQ(b::strnlen_s(nullptr, 100), 0u);
    EXPECT_EQ(b::strnlen_s("", 100), 0u);
    EXPECT_EQ(b::strnlen_s("abcdef", 100), 6u);
    EXPECT_EQ(b::strnlen_s("abcdef", 4), 4u);
    EXPECT_EQ(b::strnlen_s("abcdef", 0), 0u);
}

TEST(Bounded, StrncpyCopiesAtMostCountAndTerminates) {
    char dest[20];
    std::memset(dest, 'x', sizeof dest);
    // The source has 25 characters; the count keeps 19, and the terminator takes the last of the
    // 20 bytes.
    EXPECT_EQ(b::strncpy_s(dest, sizeof dest, "abcdefghijklmnopqrstuvwxy", 19), 0);
    EXPECT_STREQ(dest, "abcdefghijklmnopqrs");
    EXPECT_EQ(b::strncpy_s(dest, sizeof dest, "ab", 19), 0);
    EXPECT_STREQ(dest, "ab");
    // A copy that cannot be terminated is refused and leaves an empty text.
    EXPECT_NE(b::strncpy_s(dest, 3, "abcdef", 6), 0);
    // dest held "ab" before the refused call, so an empty text shows that the failure itself
    // cleared it.
    EXPECT_STREQ(dest, "");
}

TEST(Bounded, StrncatAppendsOrRefusesWithoutTouchingTheDestination) {
    char dest[8] = "abc";
    // 3 held characters, 4 appended and the terminator fill the 8 bytes exactly.
    EXPECT_EQ(b::strncat_s(dest, sizeof dest, "defg", 4), 0);
    EXPECT_STREQ(dest, "abcdefg");

    char full[8] = "abc";
    EXPECT_NE(b::strncat_s(full, sizeof full, "defgh", 5), 0);  // 8 characters do not fit in 8 bytes
    EXPECT_STREQ(full, "abc");
    EXPECT_NE(b::strncat_s(full, sizeof full, nullptr, 3), 0);
    EXPECT_STREQ(full, "abc");

    char counted[8] = "abc";
    // Only the counted part has to fit: "de" makes 3 + 2 + 1 = 6 bytes, though all of "defghij"
    // would need 11.
    EXPECT_EQ(b::strncat_s(counted, sizeof counted, "defghij", 2), 0);
    EXPECT_STREQ(counted, "abcde");
}

TEST(Bounded, MemcpyCopiesWithinTheBoundOnly) {
    unsigned char dest[4] = {9, 9, 9, 9};
    const unsigned char src[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(b::memcpy_s(dest, 4, src, 4), 0);
    EXPECT_EQ(std::memcmp(dest, src, 4), 0);
    unsigned char other[4] = {9, 9, 9, 9};
    EXPECT_NE(b::memcpy_s(other, 4, src, 5), 0);
    // The first byte keeps its 9, so the oversized copy was not cut down to 4 bytes.
    EXPECT_EQ(other[0], 9);
    EXPECT_EQ(b::memcpy_s(other, 0, nullptr, 0), 0);
}

TEST(Bounded, SmemzeroClearsCountBytes) {
    unsigned char buf[12];
    std::memset(buf, 0xab, sizeof buf);
    EXPECT_EQ(b::smemzero_s(buf, sizeof buf, 8), 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[8], 0xab);
    // The size passed in is the bound: 8 exceeds 4, although buf really has 12 bytes.
    EXPECT_NE(b::smemzero_s(buf, 4, 8), 0);
}
