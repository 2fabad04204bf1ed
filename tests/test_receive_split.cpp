// The split loop of vek_linux_ipc_receive, which takes the received bytes as
// a run of whole frames.  The library's own reader always hands over exactly
// one good frame, so this program defines vek_ipc_read_message itself: the
// library's call binds to it (as its calloc calls bind to the test's calloc)
// and it hands over the bytes a case prepares, or defers to the real reader.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "alloc_fault.h"
#include "debug_env.h"
#include "ipc_fixture.h"
#include "vek_linux_common.h"

using namespace ipc_test;
using vek_test::StdoutCapture;

namespace {
std::optional<Bytes> g_next_read;  // what the next read hands over
int g_prepared_reads = 0;
}  // namespace

extern "C" uint8_t *vek_ipc_read_message(int32_t sock_fd, int32_t *frame_len) {
    if (!g_next_read) {
        using Reader = uint8_t *(*)(int32_t, int32_t *);
        static const auto real = reinterpret_cast<Reader>(::dlsym(RTLD_NEXT, "vek_ipc_read_message"));
        return real(sock_fd, frame_len);
    }
    ++g_prepared_reads;
    const Bytes bytes = *g_next_read;
    g_next_read.reset();
    // Like the real reader: a zeroed buffer one byte longer than reported.
    auto *buf = static_cast<std::uint8_t *>(std::calloc(bytes.size() + 1, 1));
    if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
    *frame_len = static_cast<int32_t>(bytes.size());
    return buf;
}

namespace {

struct Got {
    vek_status_t status = 0;
    std::uint8_t *msg = nullptr;
    std::int32_t len = -7;
    std::string log;
    ~Got() { std::free(msg); }
    Bytes bytes() const { return msg == nullptr || len <= 0 ? Bytes{} : Bytes(msg, msg + len); }
};

class SplitLoop : public ::testing::Test {
protected:
    void SetUp() override {
        channel.emplace(Transport::unix_domain);
        ASSERT_TRUE(channel->ok());
        // One byte keeps the channel readable; the prepared reads never take it.
        ASSERT_TRUE(put(channel->peer.get(), {0x42}));
        ASSERT_TRUE(await_waiting(channel->ctx->fd, 1));
        vek_test::enable_output(false);
    }
    void TearDown() override { vek_test::disable_output(); }

    void receive_bytes(const Bytes &received, Got &g) {
        g_next_read = received;
        const int before = g_prepared_reads;
        StdoutCapture out;
        g.status = vek_linux_ipc_receive(channel->ctx, 1000, &g.msg, &g.len);
        g.log = out.stop();
        ASSERT_EQ(g_prepared_reads, before + 1) << "the library did not call the prepared reader";
    }

    std::size_t queued() const {
        std::size_t n = 0;
        for (const ipc_msg_node *node = channel->ctx->msg_queue; node != nullptr; node = node->next) ++n;
        return n;
    }

    std::optional<Channel> channel;
};

const Bytes kA = test_peer::make_frame({0xA1, 0xA2, 0xA3, 0xA4, 0xA5});
const Bytes kB = test_peer::make_frame({0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6});
const Bytes kC = test_peer::make_frame({0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7});

TEST_F(SplitLoop, ARunOfFramesIsQueuedInOrderBehindOlderMessages) {
    vek_test::enable_output();
    Got first;
    receive_bytes(concat({kA, kB}), first);
    EXPECT_EQ(first.status, VEK_STATUS_SUCCESS);
    EXPECT_EQ(first.bytes(), (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
    EXPECT_EQ(queued(), 1u);
    const std::vector<std::string> log = lines(first.log);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1], "<TS> VEKS: [ALL] Received 21 bytes VEKC_TO_VEKS_SYNC:");
    EXPECT_EQ(log[2], hex_line(concat({kA, kB})));  // every frame byte, no closing zero

    vek_test::enable_output(false);
    Got second;
    receive_bytes(kC, second);  // appended behind B, which goes out first
    EXPECT_EQ(second.bytes(), (Bytes{0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6}));
    ASSERT_EQ(queued(), 1u);
    EXPECT_EQ(channel->ctx->msg_queue->len, 7);
}

TEST_F(SplitLoop, ALengthFieldPastTheReceivedBytesIsABadFrameAndEarlierFramesStay) {
    Got g;
    receive_bytes(concat({kA, length_field(100), {1, 2, 3}}), g);
    EXPECT_EQ(g.status, VEK_STATUS_IPC_BAD_FRAME);
    EXPECT_EQ(g.bytes(), (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(g.log, "");
}

TEST_F(SplitLoop, LengthFieldsThatWouldWrapAroundIn32BitsAreBadFrames) {
    for (const std::uint32_t len : {0xFFFFFFFBu, 0xFFFFFFFCu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(len);
        Got g;
        receive_bytes(concat({length_field(len), {1, 2, 3, 4}}), g);
        EXPECT_EQ(g.status, VEK_STATUS_IPC_BAD_FRAME);
        EXPECT_EQ(g.len, 0);
        EXPECT_EQ(g.msg, nullptr);
        EXPECT_EQ(queued(), 0u);
        EXPECT_EQ(texts(g.log, "[ERR]"),
                  std::vector<std::string>{"IPC message dequeue error:VEK_STATUS_FAILURE"});
    }
}

TEST_F(SplitLoop, BytesTooFewForALengthFieldAfterAFrameAreABadFrame) {
    Got g;
    receive_bytes(concat({kA, {0, 0}}), g);
    EXPECT_EQ(g.status, VEK_STATUS_IPC_BAD_FRAME);
    EXPECT_EQ(g.bytes(), (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
}

TEST_F(SplitLoop, ANodeThatCannotBeMadeLosesOnlyItsOwnMessage) {
    // Callocs: the prepared buffer, A's node and copy, then B's node and copy.
    for (const long failing : {4L, 5L}) {
        SCOPED_TRACE(failing);
        Got g;
        {
            vek_test::CallocFailure fail(failing);
            receive_bytes(concat({kA, kB, kC}), g);
        }
        EXPECT_EQ(g.status, VEK_STATUS_FAILURE);
        EXPECT_EQ(g.bytes(), (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
        EXPECT_EQ(queued(), 0u);  // B is lost, and C was never reached
    }
}

}  // namespace
