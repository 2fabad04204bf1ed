// The frame checksum against its plain definition: the bitwise NOT of the
// byte sum modulo 256, added one byte at a time.  The wide-lane code has a
// main loop, a single-lane loop and a byte tail, so every length up to a few
// strides is tried at every alignment of the start.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ipc/frame.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint8_t byte_loop(const std::uint8_t *p, std::size_t n) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum = static_cast<std::uint8_t>(sum + p[i]);
    return static_cast<std::uint8_t>(~sum);
}

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes b(n);
    for (auto &x : b) x = static_cast<std::uint8_t>(byte(gen));
    return b;
}

constexpr std::size_t kMaxLen = 4096;
constexpr std::size_t kOffsets = 64;

}  // namespace

TEST(Checksum, TheFrameExamples) {
    const std::uint8_t counting[] = {1, 2, 3, 4, 5};
    const std::uint8_t ones[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(vek::frame::checksum(counting, 5), 0xF0);
    EXPECT_EQ(vek::frame::checksum(ones, 5), 0x04);
    EXPECT_EQ(vek::frame::checksum(nullptr, 0), 0xFF);
}

// Random bytes, and all-0xFF bytes, whose lane sums wrap on every add.
TEST(Checksum, EqualsTheByteLoopForEveryLengthAtEveryStartOffset) {
    const std::vector<Bytes> contents = {random_bytes(kOffsets + kMaxLen, 13),
                                         Bytes(kOffsets + kMaxLen, 0xFF)};
    for (const Bytes &buf : contents) {
        for (std::size_t offset = 0; offset < kOffsets; ++offset) {
            // The byte loop, kept running over the growing length.
            std::uint8_t sum = 0;
            for (std::size_t len = 0; len <= kMaxLen; ++len) {
                const std::uint8_t expected = static_cast<std::uint8_t>(~sum);
                const std::uint8_t got =
                    vek::frame::checksum(buf.data() + offset, static_cast<std::uint32_t>(len));
                if (got != expected) {
                    FAIL() << "length " << len << " at offset " << offset << " (first byte "
                           << static_cast<int>(buf[0]) << "): got " << static_cast<int>(got) << ", expected "
                           << static_cast<int>(expected);
                }
                sum = static_cast<std::uint8_t>(sum + buf[offset + len]);
            }
        }
    }
}

TEST(Checksum, EqualsTheByteLoopOnRandomLargeBuffers) {
    std::mt19937 gen(2026);
    // Beyond the largest accepted frame, too: sending frames any length.
    std::uniform_int_distribution<std::size_t> length(kMaxLen, 3u << 20);
    std::uniform_int_distribution<std::size_t> offset(0, kOffsets - 1);
    for (std::uint32_t round = 0; round < 12; ++round) {
        const std::size_t len = length(gen);
        const std::size_t start = offset(gen);
        const Bytes buf = random_bytes(start + len, round);
        EXPECT_EQ(vek::frame::checksum(buf.data() + start, static_cast<std::uint32_t>(len)),
                  byte_loop(buf.data() + start, len))
            << "length " << len << " at offset " << start;
    }
}

// Inaccessible pages on both sides of the bytes: a load past either end of
// the payload kills the test.
TEST(Checksum, ReadsNoByteOutsideThePayload) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t span = (kMaxLen + page - 1) / page * page;
    void *map = ::mmap(nullptr, span + 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto *base = static_cast<std::uint8_t *>(map);
    ASSERT_EQ(::mprotect(base, page, PROT_NONE), 0);
    ASSERT_EQ(::mprotect(base + page + span, page, PROT_NONE), 0);
    std::uint8_t *first = base + page;
    std::uint8_t *end = first + span;
    const Bytes content = random_bytes(span, 7);
    std::copy(content.begin(), content.end(), first);
    for (std::size_t len = 0; len <= kMaxLen; ++len) {
        ASSERT_EQ(vek::frame::checksum(first, static_cast<std::uint32_t>(len)), byte_loop(first, len)) << len;
        ASSERT_EQ(vek::frame::checksum(end - len, static_cast<std::uint32_t>(len)), byte_loop(end - len, len))
            << len;
    }
    ::munmap(map, span + 2 * page);
}
