// vek_linux_ipc_send over real channels opened to a listener of ours.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "alloc_fault.h"
#include "debug_env.h"
#include "ipc_fixture.h"
#include "vek_linux_common.h"

using namespace ipc_test;
using vek_test::StdoutCapture;

namespace {

std::string pointer_text(const void *p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// Whatever arrives at fd within timeout_ms (nothing more once it goes quiet).
Bytes drain(int fd, int timeout_ms = 200) {
    Bytes got;
    std::uint8_t buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

class Send : public ChannelTest {};

INSTANTIATE_TEST_SUITE_P(Transports, Send, ::testing::Values(Transport::unix_domain, Transport::tcp),
                         TransportName());

TEST_P(Send, WritesTheFrameAndTracesThePayload) {
    struct Case {
        Bytes payload;
        Bytes frame;  // in the stand-in's big-endian codec
        std::string dump;
    };
    const Case cases[] = {
        {{1, 2, 3, 4, 5}, {0, 0, 0, 5, 1, 2, 3, 4, 5, 0xF0}, "01 02 03 04 05 "},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x04}, "FF FF FF FF FF "},
        {{}, {0, 0, 0, 0, 0xFF}, ""},  // msg_size 4: an empty payload
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dump);
        const Bytes buf = with_slot(c.payload);
        StdoutCapture out;
        ASSERT_EQ(vek_linux_ipc_send(ctx, buf.data(), static_cast<std::uint32_t>(buf.size())),
                  VEK_STATUS_SUCCESS);
        EXPECT_EQ(lines(out.stop()),
                  (std::vector<std::string>{"<TS> VEKS: [ALL] Sending " + std::to_string(c.payload.size()) +
                                                " bytes on ipc_ctx " + pointer_text(ctx),
                                            c.dump}));
        Bytes got(c.frame.size());
        ASSERT_TRUE(test_peer::read_exact(peer, got.data(), got.size()));
        EXPECT_EQ(got, c.frame);
    }
    EXPECT_TRUE(drain(peer, 50).empty());
}

TEST_P(Send, WithTracingOffTheSameFrameGoesOutSilently) {
    vek_test::enable_output(false);
    const Bytes buf = with_slot({1, 2, 3, 4, 5});
    StdoutCapture out;
    ASSERT_EQ(vek_linux_ipc_send(ctx, buf.data(), 9), VEK_STATUS_SUCCESS);
    EXPECT_EQ(out.stop(), "");
    EXPECT_EQ(drain(peer), (Bytes{0, 0, 0, 5, 1, 2, 3, 4, 5, 0xF0}));
}

TEST_P(Send, TheReservedSlotNeverReachesTheWireAndTheBufferIsLeftAlone) {
    const Bytes payload = pattern(300);
    const Bytes a = with_slot(payload, 0x00);
    Bytes b = with_slot(payload, 0x00);
    b[0] = 0xDE, b[1] = 0xAD, b[2] = 0xBE, b[3] = 0xEF;
    const Bytes b_before = b;
    vek_test::disable_output();
    ASSERT_EQ(vek_linux_ipc_send(ctx, a.data(), static_cast<std::uint32_t>(a.size())), VEK_STATUS_SUCCESS);
    ASSERT_EQ(vek_linux_ipc_send(ctx, b.data(), static_cast<std::uint32_t>(b.size())), VEK_STATUS_SUCCESS);
    EXPECT_EQ(b, b_before);
    const Bytes frame = test_peer::make_frame(payload);
    EXPECT_EQ(drain(peer), concat({frame, frame}));
}

TEST_P(Send, InvalidArgumentsWriteAndLogNothing) {
    const Bytes buf = with_slot({1, 2, 3, 4, 5});
    struct Case {
        const char *what;
        ipc_ctx *ctx;
        const std::uint8_t *buf;
        std::uint32_t size;
    };
    const Case cases[] = {
        {"null context", nullptr, buf.data(), 9},
        {"null buffer", ctx, nullptr, 9},
        {"size 0", ctx, buf.data(), 0},
        {"size 3", ctx, buf.data(), 3},
        {"size 4294967295", ctx, buf.data(), 0xFFFFFFFFu},  // its frame length would not fit
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StdoutCapture out;
        EXPECT_EQ(vek_linux_ipc_send(c.ctx, c.buf, c.size), VEK_STATUS_INVALID_PARAM);
        EXPECT_EQ(out.stop(), "");
    }
    EXPECT_TRUE(drain(peer, 50).empty());
}

TEST_P(Send, AFrameBufferThatCannotBeAllocatedWritesNothing) {
    const Bytes buf = with_slot({7, 7, 7, 7, 7, 7});
    struct Case {
        bool trace;
        long failing_calloc;  // the tracing message takes one when it is printed
    };
    for (const Case c : {Case{true, 2}, Case{false, 1}}) {
        SCOPED_TRACE(c.trace);
        vek_test::enable_output(c.trace);
        StdoutCapture out;
        vek_status_t status;
        {
            vek_test::CallocFailure fail(c.failing_calloc);
            status = vek_linux_ipc_send(ctx, buf.data(), static_cast<std::uint32_t>(buf.size()));
        }
        EXPECT_EQ(status, VEK_STATUS_FAILURE);
        const std::vector<std::string> expected =
            c.trace
                ? std::vector<std::string>{"<TS> VEKS: [ALL] Sending 6 bytes on ipc_ctx " + pointer_text(ctx),
                                           "07 07 07 07 07 07 "}
                : std::vector<std::string>{};
        EXPECT_EQ(lines(out.stop()), expected);
    }
    EXPECT_TRUE(drain(peer, 50).empty());
}

TEST_P(Send, APayloadAboveTheReadersLimitIsStillWrittenWhole) {
    vek_test::disable_output();
    const Bytes payload = pattern(VEK_IPC_MSG_MAX_LEN + 1);
    const Bytes buf = with_slot(payload);
    Bytes got;
    bool whole = false;
    std::thread reader([&] { whole = test_peer::read_frame(peer, got, 10000); });
    const vek_status_t status = vek_linux_ipc_send(ctx, buf.data(), static_cast<std::uint32_t>(buf.size()));
    reader.join();
    EXPECT_EQ(status, VEK_STATUS_SUCCESS);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(got == payload);
}

// A peer that has gone: over UNIX-domain it closed its end; over TCP it reset
// the connection, so the first send reports the reset and later ones EPIPE.
class SendToAGonePeer : public ::testing::TestWithParam<Transport> {};

INSTANTIATE_TEST_SUITE_P(Transports, SendToAGonePeer,
                         ::testing::Values(Transport::unix_domain, Transport::tcp), TransportName());

TEST_P(SendToAGonePeer, FailsWithBrokenPipeAndNoSignal) {
    // The host's default disposition: a SIGPIPE would end this test process.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(::sigaction(SIGPIPE, &dfl, nullptr), 0);

    Channel channel(GetParam());
    ASSERT_TRUE(channel.ok());
    std::vector<std::string> errors;
    if (GetParam() == Transport::tcp) {
        const linger reset{1, 0};
        ASSERT_EQ(::setsockopt(channel.peer.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        errors.push_back("Errno 104 (Connection reset by peer)");
    }
    errors.push_back("Errno 32 (Broken pipe)");
    channel.peer.reset();
    pollfd gone{channel.ctx->fd, POLLOUT, 0};
    ASSERT_EQ(::poll(&gone, 1, 5000), 1);
    ASSERT_TRUE(gone.revents & (POLLHUP | POLLERR));

    vek_test::enable_output();
    const Bytes buf = with_slot({1, 2, 3, 4, 5});
    for (std::string &e : errors) {
        SCOPED_TRACE(e);
        StdoutCapture out;
        EXPECT_EQ(vek_linux_ipc_send(channel.ctx, buf.data(), 9), VEK_STATUS_IPC_IO_ERROR);
        EXPECT_EQ(texts(out.stop(), "[ERR]"),
                  std::vector<std::string>{e + " writing socket " + std::to_string(channel.ctx->fd) +
                                           ". ipc_msg_len=10"});
    }
    vek_test::disable_output();
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    // The channel stays open; so does the error.
    EXPECT_EQ(vek_linux_ipc_send(channel.ctx, buf.data(), 9), VEK_STATUS_IPC_IO_ERROR);
}

TEST(SendOnAPipe, ADescriptorThatIsNotASocketIsWrittenToo) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    test_peer::Fd read_end(fds[0]), write_end(fds[1]);
    ipc_ctx ctx{};
    ctx.fd = write_end.get();
    ctx.ipc_type = VEK_IPC_TYPE_VEKC_SYNC;
    const Bytes buf = with_slot({1, 2, 3, 4, 5});
    ASSERT_EQ(vek_linux_ipc_send(&ctx, buf.data(), 9), VEK_STATUS_SUCCESS);
    EXPECT_EQ(drain(read_end.get()), (Bytes{0, 0, 0, 5, 1, 2, 3, 4, 5, 0xF0}));
}

// A pipe whose reader has gone: the write that a send falls back to raises
// SIGPIPE.  The send blocks it around the write, takes the signal back and
// reports the broken pipe; a SIGPIPE the host blocked or had pending itself
// stays the host's.
class SendOnABrokenPipe : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ::close(fds[0]);
        write_end = test_peer::Fd(fds[1]);
        ctx.fd = write_end.get();
        ctx.ipc_type = VEK_IPC_TYPE_VEKC_SYNC;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ASSERT_EQ(::sigaction(SIGPIPE, &dfl, nullptr), 0);
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &host_mask), 0);
        vek_test::enable_output(false);
    }
    void TearDown() override {
        vek_test::disable_output();
        ::pthread_sigmask(SIG_SETMASK, &host_mask, nullptr);
    }

    // One send of a 5-byte payload; checks the status and the error line.
    void send_and_expect_broken_pipe() {
        const Bytes buf = with_slot({1, 2, 3, 4, 5});
        StdoutCapture out;
        EXPECT_EQ(vek_linux_ipc_send(&ctx, buf.data(), 9), VEK_STATUS_IPC_IO_ERROR);
        EXPECT_EQ(texts(out.stop(), "[ERR]"),
                  std::vector<std::string>{"Errno 32 (Broken pipe) writing socket " + std::to_string(ctx.fd) +
                                           ". ipc_msg_len=10"});
    }

    static bool pipe_signal_blocked() {
        sigset_t mask;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        return sigismember(&mask, SIGPIPE) == 1;
    }
    static bool pipe_signal_pending() {
        sigset_t pending;
        ::sigpending(&pending);
        return sigismember(&pending, SIGPIPE) == 1;
    }
    static sigset_t pipe_only() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        return set;
    }

    test_peer::Fd write_end;
    ipc_ctx ctx{};
    sigset_t host_mask{};
};

TEST_F(SendOnABrokenPipe, WithTheDefaultDispositionTheHostSurvivesAndNothingStaysBehind) {
    ASSERT_FALSE(pipe_signal_blocked());
    send_and_expect_broken_pipe();  // a SIGPIPE would have ended this process here
    EXPECT_FALSE(pipe_signal_blocked()) << "the host's mask is back";
    EXPECT_FALSE(pipe_signal_pending());
    send_and_expect_broken_pipe();  // and again: the channel stays as it was
}

TEST_F(SendOnABrokenPipe, ASignalTheHostBlockedAndHadPendingStaysPending) {
    const sigset_t set = pipe_only();
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
    ASSERT_EQ(::raise(SIGPIPE), 0);
    ASSERT_TRUE(pipe_signal_pending());
    send_and_expect_broken_pipe();
    EXPECT_TRUE(pipe_signal_blocked());
    EXPECT_TRUE(pipe_signal_pending()) << "the host's own signal is not taken";
    const timespec no_wait{0, 0};
    EXPECT_EQ(::sigtimedwait(&set, nullptr, &no_wait), SIGPIPE);
}

TEST_F(SendOnABrokenPipe, ASignalTheHostBlockedStaysBlockedAndOursIsTakenBack) {
    const sigset_t set = pipe_only();
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
    ASSERT_FALSE(pipe_signal_pending());
    send_and_expect_broken_pipe();
    EXPECT_TRUE(pipe_signal_blocked()) << "the host's mask is kept";
    EXPECT_FALSE(pipe_signal_pending()) << "the send's own SIGPIPE is taken back";
}

// The peer reads nothing: the channel is made non-blocking and filled, so a
// send finds no room at all, or, after the peer has taken some, room for
// only the start of a frame.
class FullPeer : public ::testing::Test {
protected:
    void fill(Transport t) {
        channel.emplace(t);
        ASSERT_TRUE(channel->ok());
        fd = channel->ctx->fd;
        // Small fixed buffers keep the room far below one large frame.
        const int size = 65536;
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
        ASSERT_EQ(::setsockopt(channel->peer.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
        ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
        // Filled until a round after a pause takes nothing more.
        // Large pieces first, then single bytes, which TCP still takes into a
        // nearly full buffer.
        const Bytes filler(4096, 0x5A);
        for (std::size_t round = 1; round != 0;) {
            round = 0;
            for (const std::size_t piece : {filler.size(), std::size_t{1}}) {
                for (;;) {
                    const ssize_t n = ::send(fd, filler.data(), piece, MSG_NOSIGNAL);
                    if (n < 0) {
                        ASSERT_EQ(errno, EAGAIN);
                        break;
                    }
                    round += static_cast<std::size_t>(n);
                }
            }
            queued += round;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        vek_test::enable_output(false);
    }
    void TearDown() override { vek_test::disable_output(); }

    // Everything the peer can read, checked to start with the filler.
    Bytes after_filler() {
        const int peer = channel->peer.get();
        Bytes got;
        std::uint8_t buf[65536];
        for (;;) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, 300) <= 0) break;
            const ssize_t n = ::read(peer, buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        EXPECT_GE(got.size(), queued);
        if (got.size() < queued) return {};
        EXPECT_EQ(std::count(got.begin(), got.begin() + static_cast<long>(queued), 0x5A),
                  static_cast<long>(queued));
        return Bytes(got.begin() + static_cast<long>(queued), got.end());
    }

    std::optional<Channel> channel;
    int fd = -1;
    std::size_t queued = 0;
};

// Over UNIX-domain only: a TCP stack may still find room later (it collapses
// its queues), so a full TCP channel is no fixed state.
TEST_F(FullPeer, AWriteThatFailsIsReportedWithTheFrameLength) {
    ASSERT_NO_FATAL_FAILURE(fill(Transport::unix_domain));
    const Bytes buf = with_slot(pattern(100));
    StdoutCapture out;
    EXPECT_EQ(vek_linux_ipc_send(channel->ctx, buf.data(), 104), VEK_STATUS_IPC_IO_ERROR);
    EXPECT_EQ(texts(out.stop(), "[ERR]"),
              std::vector<std::string>{"Errno 11 (Resource temporarily unavailable) writing socket " +
                                       std::to_string(fd) + ". ipc_msg_len=105"});
    EXPECT_TRUE(after_filler().empty());
}

class SendToAFullPeer : public FullPeer, public ::testing::WithParamInterface<Transport> {};

INSTANTIATE_TEST_SUITE_P(Transports, SendToAFullPeer,
                         ::testing::Values(Transport::unix_domain, Transport::tcp), TransportName());

// A non-blocking socket that takes only the start of a frame: the send does
// not wait for the peer, and half a frame must not stay on the wire as the
// start of the stream, so the connection is shut down.
TEST_P(SendToAFullPeer, AFrameThatCannotGoOnWholeShutsTheConnection) {
    ASSERT_NO_FATAL_FAILURE(fill(GetParam()));
    // Room for a part: the peer takes most of the filler, and the channel
    // reports room to write.  The room stays far below the frame.
    Bytes taken(queued - queued / 8);
    ASSERT_TRUE(test_peer::read_exact(channel->peer.get(), taken.data(), taken.size()));
    queued -= taken.size();
    pollfd room{fd, POLLOUT, 0};
    ASSERT_EQ(::poll(&room, 1, 5000), 1);

    const Bytes payload = pattern(VEK_IPC_MSG_MAX_LEN);
    const Bytes buf = with_slot(payload);
    const Bytes frame = test_peer::make_frame(payload);
    StdoutCapture out;
    EXPECT_EQ(vek_linux_ipc_send(channel->ctx, buf.data(), static_cast<std::uint32_t>(buf.size())),
              VEK_STATUS_IPC_IO_ERROR);
    const std::vector<std::string> errors = texts(out.stop(), "[ERR]");

    const Bytes rest = after_filler();
    ASSERT_GT(rest.size(), 0u);
    ASSERT_LT(rest.size(), frame.size());
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), frame.begin()));
    char byte = 0;
    EXPECT_EQ(::recv(channel->peer.get(), &byte, 1, MSG_DONTWAIT), 0)
        << "the peer sees the end of the stream";
    // The error is the write's that could not go on.
    EXPECT_EQ(errors,
              std::vector<std::string>{"Partial write Errno 11 (" + std::string(std::strerror(EAGAIN)) +
                                       ") writing socket " + std::to_string(fd) +
                                       ". ipc_msg_len=" + std::to_string(frame.size()) +
                                       " written=" + std::to_string(rest.size())});
}

}  // namespace
