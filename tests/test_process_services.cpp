// Zeroed memory, the short sleep and the device identity of the process.
#include <gtest/gtest.h>

#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "capture.h"
#include "debug_env.h"
#include "heap.h"
#include "peer_listener.h"
#include "vek_linux_common.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- Device identity (first: it looks at the state of a fresh process) ---

TEST(DeviceIdentity, AFreshProcessHasTypeZeroAndNoName) {
    EXPECT_EQ(get_device_type(), 0);
    EXPECT_EQ(device_type, 0);
    EXPECT_EQ(get_device_name(), nullptr);
    EXPECT_EQ(device_name, nullptr);
}

TEST(DeviceIdentity, EveryTypeIsReadBackUnchangedThroughAccessorAndObject) {
    for (const int32_t type :
         {1, -1, 0, 42, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
        set_device_type(type);
        EXPECT_EQ(get_device_type(), type);
        EXPECT_EQ(device_type, type);
    }
    // The exported object is the one the accessors use.
    device_type = 77;
    EXPECT_EQ(get_device_type(), 77);
}

TEST(DeviceIdentity, TheNameIsTheHostsPointerNotACopy) {
    char name[] = "gateway-a";
    set_device_name(name);
    EXPECT_EQ(get_device_name(), name);
    EXPECT_EQ(device_name, name);
    // A change the host makes to its text is what the next reader sees.
    std::memcpy(name, "sensor-b", sizeof "sensor-b");
    EXPECT_STREQ(get_device_name(), "sensor-b");

    static const char other[] = "other";
    device_name = other;
    EXPECT_EQ(get_device_name(), other);

    set_device_name(nullptr);
    EXPECT_EQ(get_device_name(), nullptr);
    EXPECT_EQ(device_name, nullptr);
}

// ---- Memory ---------------------------------------------------------------

// Small blocks come from malloc and are cleared by the library, larger ones
// from calloc: both sides of the boundary, recycled memory included.
TEST(Memory, BlocksAreZeroFilledFromOneAllocation) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{16}, std::size_t{1024}, std::size_t{1025},
                                   std::size_t{4096}, std::size_t{1} << 22}) {
        // Dirty the heap so that recycled memory would show.
        void *dirty = std::malloc(size);
        ASSERT_NE(dirty, nullptr);
        std::memset(dirty, 0xa5, size);
        std::free(dirty);

        vek_test::reset_calloc_count();
        auto *block = static_cast<unsigned char *>(vek_linux_mem_alloc(size));
        EXPECT_EQ(vek_test::calloc_count(), 1) << size;
        ASSERT_NE(block, nullptr) << size;
        const std::vector<unsigned char> zeros(size, 0);
        EXPECT_EQ(std::memcmp(block, zeros.data(), size), 0) << size;
        std::memset(block, 0xff, size);  // the whole block is ours to write
        vek_linux_mem_free(block);
    }
}

TEST(Memory, AnImpossibleSizeOrExhaustedMemoryGivesNullWithoutAMessage) {
    vek_test::enable_output();
    vek_test::StdoutCapture capture;
    EXPECT_EQ(vek_linux_mem_alloc(std::numeric_limits<std::size_t>::max()), nullptr);
    EXPECT_EQ(vek_linux_mem_alloc(std::numeric_limits<std::size_t>::max() / 2), nullptr);
    void *block;
    {
        vek_test::CallocFailure fail(1);
        block = vek_linux_mem_alloc(16);
    }
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(capture.stop(), "");
}

TEST(Memory, FreeReleasesTheBlockAndAcceptsNull) {
    vek_linux_mem_free(nullptr);
    vek_linux_mem_free(vek_linux_mem_alloc(0));  // whatever a zero-size request gives

    // A block this large is mapped on its own, so its release shows.
    const std::size_t size = std::size_t{1} << 24;
    const std::size_t before = vek_test::heap_in_use();
    void *block = vek_linux_mem_alloc(size);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(vek_test::heap_in_use(), before + size);
    vek_linux_mem_free(block);
    EXPECT_EQ(vek_test::heap_in_use(), before);
}

// What the frame reader and the receive hand out goes back with one call.
TEST(Memory, FreeReleasesTheBuffersTheLibraryHandsOut) {
    // Larger than the per-thread cache takes, far below the mapping threshold:
    // its release shows in the bytes in use at once.
    const std::vector<std::uint8_t> payload(4096, 0x5a);
    const std::vector<std::uint8_t> frame = test_peer::make_frame(payload);

    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    test_peer::Fd ours(sv[0]);
    test_peer::Fd peer(sv[1]);
    ASSERT_TRUE(test_peer::write_all(peer.get(), frame.data(), frame.size()));
    int32_t frame_len = 0;
    uint8_t *read = vek_ipc_read_message(ours.get(), &frame_len);
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(frame_len, static_cast<int32_t>(payload.size() + 5));
    EXPECT_EQ(std::memcmp(read + 4, payload.data(), payload.size()), 0);
    std::size_t in_use = vek_test::heap_in_use();
    vek_linux_mem_free(read);
    EXPECT_LE(vek_test::heap_in_use() + payload.size(), in_use);

    // A message from a real channel.
    set_sock_id(("h4m" + std::to_string(::getpid())).c_str());
    test_peer::Listener listener =
        test_peer::Listener::unix_at(test_peer::listener_path(VEK_IPC_TYPE_VEKC_SYNC, "", get_sock_id()));
    ipc_ctx *ctx = nullptr;
    ASSERT_EQ(vek_linux_ipc_open(VEK_IPC_TYPE_VEKC_SYNC, "", &ctx), VEK_STATUS_SUCCESS);
    test_peer::Fd accepted = listener.accept();
    ASSERT_TRUE(accepted.valid());
    ASSERT_TRUE(test_peer::write_all(accepted.get(), frame.data(), frame.size()));
    uint8_t *msg = nullptr;
    int32_t msg_len = 0;
    vek_linux_ipc_receive(ctx, 5000, &msg, &msg_len);
    ASSERT_EQ(msg_len, static_cast<int32_t>(payload.size()));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(std::memcmp(msg, payload.data(), payload.size()), 0);
    in_use = vek_test::heap_in_use();
    vek_linux_mem_free(msg);
    EXPECT_LE(vek_test::heap_in_use() + payload.size(), in_use);
    EXPECT_EQ(vek_linux_ipc_close(&ctx), VEK_STATUS_SUCCESS);
}

// ---- Sleep ----------------------------------------------------------------

struct Slept {
    Clock::duration elapsed;
    std::vector<std::string> lines;
};

Slept nsleep(int64_t ns) {
    vek_test::StdoutCapture capture;
    const auto start = Clock::now();
    vek_platform_nsleep_process(ns);
    const auto elapsed = Clock::now() - start;
    return {elapsed, vek_test::masked_lines(capture.stop())};
}

TEST(Sleep, IntervalsBelowOneSecondSleepAtLeastThatLongSilently) {
    vek_test::enable_output();
    for (const int64_t ns : {int64_t{0}, int64_t{1}, int64_t{20000000}, int64_t{999999999}}) {
        const Slept s = nsleep(ns);
        EXPECT_GE(s.elapsed, std::chrono::nanoseconds(ns)) << ns;
        EXPECT_TRUE(s.lines.empty()) << ns << ": " << s.lines.front();
    }
}

TEST(Sleep, IntervalsTheSystemRefusesAreReportedWithTheMessage) {
    vek_test::enable_output();
    for (const int64_t ns :
         {int64_t{1000000000}, int64_t{1000000001}, int64_t{5000000000}, std::numeric_limits<int64_t>::max(),
          int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
        const Slept s = nsleep(ns);
        EXPECT_EQ(s.lines, std::vector<std::string>{"<TS> VEKS: [ERR] nanosleep error"}) << ns;
    }
}

TEST(Sleep, TheMessageCarriesTheCallersComponent) {
    vek_test::enable_output(true, VEK_DBG_VEKD);
    EXPECT_EQ(nsleep(-5).lines, std::vector<std::string>{"<TS> VEKD: [ERR] nanosleep error"});
    vek_test::enable_output(true, 0);
    EXPECT_TRUE(nsleep(-5).lines.empty());
}

void on_alarm(int) {}

TEST(Sleep, ASignalEndsTheSleepEarlyWithTheMessageAndNoRetry) {
    vek_test::enable_output();
    struct sigaction action {};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: the sleep must see the interruption
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
    // Repeating, so that one arrives during the sleep however late it starts.
    itimerval timer{};
    timer.it_value.tv_usec = 50000;
    timer.it_interval.tv_usec = 50000;
    ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);

    const Slept s = nsleep(999999999);

    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
    // A retry would have finished the interval silently.
    EXPECT_EQ(s.lines, std::vector<std::string>{"<TS> VEKS: [ERR] nanosleep error"});
}

}  // namespace
