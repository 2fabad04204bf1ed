// vek_linux_ipc_receive and its queue, over real channels opened to a
// listener of ours.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include "alloc_fault.h"
#include "child.h"
#include "debug_env.h"
#include "ipc_fixture.h"
#include "vek_linux_common.h"

using namespace ipc_test;
using vek_test::StdoutCapture;
using Clock = std::chrono::steady_clock;

namespace {

// Drives the library's receive call over a live connection and compares its status, outputs, queue
// and printed log with exact expectations. A frame is usually made to wait on our side with
// arrive(), then receive() runs one call and collects what it produced in a Got. Some cases make
// the caller's copy fail on purpose, because that leaves a message in the context's queue and lets
// a later call be seen serving it. The cases after the Receive fixture cover a descriptor that is
// not open, a signal during the wait, and a forked process that echoes frames.
const std::string kPoll = "<TS> VEKS: [ALL] poll_with_retry attempt 1 (1 allowed)";
const std::string kDequeueError = "<TS> VEKS: [ERR] IPC message dequeue error:VEK_STATUS_FAILURE";
const std::string kClosed = "<TS> VEKS: [ERR] VEKS closed the socket without responding";

// The number is the limit the caller passed, not the time actually spent.
std::string timeout_line(int ms) {
    return "<TS> VEKS: [ERR] Timeout after " + std::to_string(ms) + "ms on read from VEKS";
}

// This line is logged when the read brought no frame and before the queue is tried, so it also
// appears in calls that then hand out an older message.
std::string nothing_line(const char *status) {
    return std::string("<TS> VEKS: [INFO] Didn't receive anything. : ") + status +
           ". finding messages from queue ..";
}

// A non-null marker that is compared but never dereferenced. It tells a call that left the output
// pointer alone from one that stored null.
std::uint8_t *const kUntouched = reinterpret_cast<std::uint8_t *>(0x1);

// What one receive call gave the caller.
struct Got {
    vek_status_t status = 0;
    std::uint8_t *msg = kUntouched;
    // Timeouts and failed copies write 0 here, so a remaining -7 shows that the call did not write
    // the length.
    std::int32_t len = -7;
    std::string log;
    Clock::duration took{};

    // A Got owns the message it was given, so it is passed by reference: a copy would release the
    // same block twice. The marker was never allocated and must not reach the free function.
    ~Got() {
        if (msg != kUntouched) vek_linux_mem_free(msg);
    }
    // The marker, null and lengths of zero or less become an empty result, so a failed call shows
    // up as a mismatch instead of a read through a bad pointer.
    Bytes bytes() const {
        return msg == kUntouched || msg == nullptr || len <= 0 ? Bytes{} : Bytes(msg, msg + len);
    }
};

// The capture starts before the clock and stops after it, so the measured time leaves out the work
// of collecting the log. Give each call a fresh Got, since a reused one would have its message
// pointer overwritten.
void receive(ipc_ctx *ctx, int timeout_ms, Got &g) {
    StdoutCapture out;
    const auto start = Clock::now();
    g.status = vek_linux_ipc_receive(ctx, timeout_ms, &g.msg, &g.len);
    g.took = Clock::now() - start;
    g.log = out.stop();
}

std::size_t queue_length(const ipc_ctx *ctx) {
    std::size_t n = 0;
    for (const ipc_msg_node *node = ctx->msg_queue; node != nullptr; node = node->next) ++n;
    return n;
}

// Every case runs in both read-wait modes: none depends on how the reader
// paces its chunks.
class Receive : public ChannelTestOf<TransportWait> {
protected:
    // A frame from the peer, waiting whole on our side.
    void arrive(const Bytes &frame) {
        // Bytes left unread earlier are part of the target. With 2 bytes of a 10-byte frame
        // already waiting, sending the other 8 waits for a total of 10.
        const int before = waiting(ctx->fd);
        ASSERT_TRUE(put(peer, frame));
        // TCP may deliver one write in pieces; waiting for the full count keeps the following
        // receive independent of that timing.
        ASSERT_TRUE(await_waiting(ctx->fd, before + static_cast<int>(frame.size())));
    }
};

INSTANTIATE_TEST_SUITE_P(Transports, Receive, every_transport_and_wait(), TransportWaitName());

TEST_P(Receive, AReceivedFrameIsHandedOutAsAFreshCopyOfItsPayload) {
    arrive(test_peer::make_frame({1, 2, 3, 4, 5}));
    Got g;
    receive(ctx, 5000, g);
    EXPECT_EQ(g.status, VEK_STATUS_SUCCESS);
    EXPECT_EQ(g.len, 5);
    EXPECT_EQ(g.bytes(), (Bytes{1, 2, 3, 4, 5}));
    // A received message passes through the queue on its way out, so an empty queue shows it was
    // unlinked as well as copied.
    EXPECT_EQ(ctx->msg_queue, nullptr);
    // The frame is 4 length bytes, 5 payload bytes and 1 checksum byte, 10 in all; once the length
    // is known the reader asks for 5 + 1 = 6. The checksum is the complement of the payload's byte
    // sum: 1+2+3+4+5 = 15 = 0x0F, which gives 0xF0.
    EXPECT_EQ(lines(g.log), (std::vector<std::string>{kPoll, "<TS> VEKS: [ALL] Reading 6 returned 6 tmp_rd:6",
                                                      "<TS> VEKS: [ALL] Received 10 bytes VEKC_TO_VEKS_SYNC:",
                                                      "00 00 00 05 01 02 03 04 05 F0 "}));
}

TEST_P(Receive, WithTracingOffNothingIsPrintedForAReceivedFrame) {
    // This silences the [ALL] trace but not [ERR] lines, which later cases still capture in this
    // mode. An empty log therefore also means that no error was reported.
    vek_test::enable_output(false);
    arrive(test_peer::make_frame(pattern(64)));
    Got g;
    receive(ctx, 5000, g);
    EXPECT_EQ(g.status, VEK_STATUS_SUCCESS);
    EXPECT_EQ(g.bytes(), pattern(64));
    EXPECT_EQ(g.log, "");
}

TEST_P(Receive, AFrameThatArrivesDuringTheWaitIsReceived) {
    const Bytes payload = pattern(1000, 3);
    // The delay gives the receive time to enter its wait. Should the frame win the race anyway,
    // the expectations still hold.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        put(peer, test_peer::make_frame(payload));
    });
    vek_test::enable_output(false);
    Got g;
    receive(ctx, 10000, g);
    later.join();
    EXPECT_EQ(g.status, VEK_STATUS_SUCCESS);
    EXPECT_EQ(g.bytes(), payload);
}

// A negative timeout waits without limit: the receive is still waiting a
// second later, and returns with the frame once the peer sends it.
TEST_P(Receive, ANegativeTimeoutWaitsUntilTheFrameComes) {
    vek_test::enable_output(false);
    // Two extremes of the negative range show that -1 is not a special value.
    for (const int32_t timeout : {-1, std::numeric_limits<int32_t>::min()}) {
        SCOPED_TRACE("timeout " + std::to_string(timeout));
        const Bytes payload = pattern(32, static_cast<std::uint8_t>(timeout & 0xff));
        // Atomic because it is read while the receiver is still running. The plain variables below
        // are read after join(), which orders those accesses.
        std::atomic<bool> returned{false};
        vek_status_t status = 0;
        std::uint8_t *msg = nullptr;
        std::int32_t len = 0;
        std::thread receiver([&] {
            status = vek_linux_ipc_receive(ctx, timeout, &msg, &len);
            returned = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        // Sampled before the frame is sent, since returning after that point would be correct.
        const bool waited = !returned;
        put(peer, test_peer::make_frame(payload));
        receiver.join();
        EXPECT_TRUE(waited) << "the receive returned before any frame came";
        EXPECT_EQ(status, VEK_STATUS_SUCCESS);
        // The length is asserted before it is used to build a range from the returned pointer.
        ASSERT_EQ(len, static_cast<std::int32_t>(payload.size()));
        EXPECT_EQ(Bytes(msg, msg + len), payload);
        vek_linux_mem_free(msg);
    }
}

TEST_P(Receive, TwoFramesWaitingAreHandedOutByTwoCalls) {
    arrive(concat({test_peer::make_frame({1, 1, 1, 1, 1}), test_peer::make_frame({2, 2, 2, 2, 2, 2})}));
    vek_test::enable_output(false);
    Got first, second;
    receive(ctx, 1000, first);
    receive(ctx, 1000, second);
    EXPECT_EQ(first.status, VEK_STATUS_SUCCESS);
    EXPECT_EQ(first.bytes(), (Bytes{1, 1, 1, 1, 1}));
    // Success here means the second call read its own frame from the socket. Had the message come
    // from the queue with nothing to read, the status would have been a timeout.
    EXPECT_EQ(second.status, VEK_STATUS_SUCCESS);
    EXPECT_EQ(second.bytes(), (Bytes{2, 2, 2, 2, 2, 2}));
}

TEST_P(Receive, NothingArrivingWithinTheTimeoutIsATimeout) {
    Got g;
    receive(ctx, 500, g);
    EXPECT_EQ(g.status, VEK_STATUS_IPC_TIMEOUT);
    EXPECT_EQ(g.len, 0);
    EXPECT_EQ(g.msg, kUntouched);
    // The bound is 50 ms below the limit, to tolerate rounding in timers and clocks.
    EXPECT_GE(g.took, std::chrono::milliseconds(450));
    // The empty queue is logged as a failure, yet the caller gets the status of the read, here the
    // timeout.
    EXPECT_EQ(lines(g.log),
              (std::vector<std::string>{kPoll, timeout_line(500), nothing_line("VEK_STATUS_IPC_TIMEOUT"),
                                        kDequeueError}));
}

TEST_P(Receive, ATimeoutOfZeroDoesNotWaitAndLogsNoTimeout) {
    Got g;
    receive(ctx, 0, g);
    EXPECT_EQ(g.status, VEK_STATUS_IPC_TIMEOUT);
    EXPECT_EQ(g.len, 0);
    EXPECT_EQ(g.msg, kUntouched);
    EXPECT_LT(g.took, std::chrono::seconds(2));
    EXPECT_EQ(lines(g.log),
              (std::vector<std::string>{kPoll, nothing_line("VEK_STATUS_IPC_TIMEOUT"), kDequeueError}));
}

TEST_P(Receive, APeerThatClosedGivesNoPeerOnEveryCall) {
    channel->peer.reset();
    // The second call checks that the end of the stream is reported again and that the first call
    // left nothing behind to change the outcome.
    for (int call = 1; call <= 2; ++call) {
        SCOPED_TRACE(call);
        Got g;
        receive(ctx, 5000, g);
        EXPECT_EQ(g.status, VEK_STATUS_IPC_NO_PEER);
        EXPECT_EQ(g.len, 0);
        EXPECT_EQ(g.msg, kUntouched);
        EXPECT_EQ(lines(g.log), (std::vector<std::string>{
                                    kPoll, kClosed, nothing_line("VEK_STATUS_IPC_NO_PEER"), kDequeueError}));
    }
}

TEST_P(Receive, AFewBytesOfAFrameGiveNoPeerAndStayForALaterCall) {
    const Bytes frame = test_peer::make_frame({1, 2, 3, 4, 5});
    // One to three bytes fall short of the 4-byte length field, so the reader cannot yet know the
    // size of the frame.
    for (int early = 1; early <= 3; ++early) {
        SCOPED_TRACE(early);
        arrive(Bytes(frame.begin(), frame.begin() + early));
        Got g;
        receive(ctx, 5000, g);
        EXPECT_EQ(g.status, VEK_STATUS_IPC_NO_PEER);
        EXPECT_EQ(g.len, 0);
        EXPECT_EQ(lines(g.log), (std::vector<std::string>{
                                    kPoll, kClosed, nothing_line("VEK_STATUS_IPC_NO_PEER"), kDequeueError}));
        // The partial length field is left in the socket rather than consumed. With early = 3,
        // three bytes remain, seven more complete the frame, and the next call parses it from its
        // first byte.
        EXPECT_EQ(waiting(ctx->fd), early);

        arrive(Bytes(frame.begin() + early, frame.end()));
        Got whole;
        receive(ctx, 5000, whole);
        EXPECT_EQ(whole.status, VEK_STATUS_SUCCESS);
        EXPECT_EQ(whole.bytes(), (Bytes{1, 2, 3, 4, 5}));
    }
}

TEST_P(Receive, AWrongChecksumQueuesNothing) {
    Bytes frame = test_peer::make_frame({1, 2, 3, 4, 5});
    // Flipping the lowest bit turns the checksum 0xF0 into 0xF1 while the length and payload stay
    // valid, so the checksum alone is the reason for rejection.
    frame.back() ^= 0x01;
    arrive(frame);
    Got g;
    receive(ctx, 5000, g);
    // A rejected frame reaches the caller with the same status as a closed peer; the checksum line
    // in the log is what tells them apart.
    EXPECT_EQ(g.status, VEK_STATUS_IPC_NO_PEER);
    EXPECT_EQ(g.len, 0);
    EXPECT_EQ(ctx->msg_queue, nullptr);
    EXPECT_EQ(texts(g.log, "[ERR]"),
              (std::vector<std::string>{"Invalid VEK Message checksum.",
                                        "VEKS closed the socket without responding",
                                        "IPC message dequeue error:VEK_STATUS_FAILURE"}));
}

TEST_P(Receive, InvalidArgumentsTouchNothing) {
    // A whole frame is left waiting so that a call that got past its argument checks would consume
    // bytes, which the final count of 10 would reveal.
    arrive(test_peer::make_frame({1, 2, 3, 4, 5}));
    std::uint8_t *msg = kUntouched;
    std::int32_t len = -7;
    struct Case {
        const char *what;
        ipc_ctx *ctx;
        std::uint8_t **msg;
        std::int32_t *len;
    };
    for (const Case &c : {Case{"null context", nullptr, &msg, &len}, Case{"null message", ctx, nullptr, &len},
                          Case{"null length", ctx, &msg, nullptr}}) {
        SCOPED_TRACE(c.what);
        StdoutCapture out;
        EXPECT_EQ(vek_linux_ipc_receive(c.ctx, 5000, c.msg, c.len), VEK_STATUS_INVALID_PARAM);
        EXPECT_EQ(out.stop(), "");
    }
    EXPECT_EQ(msg, kUntouched);
    EXPECT_EQ(len, -7);
    EXPECT_EQ(waiting(ctx->fd), 10);
}

// The callocs of a receive that queues and hands out one frame, in order:
// the reader's frame buffer, the node, its payload copy, the caller's copy.
// With tracing off no message is printed before them, so none takes one.
TEST_P(Receive, ASuccessfulReceiveTakesFourZeroedBlocks) {
    vek_test::enable_output(false);
    arrive(test_peer::make_frame(pattern(9)));
    std::uint8_t *msg = nullptr;
    std::int32_t len = 0;
    // Reset right before the call, so that blocks taken while preparing the frame are not counted.
    vek_test::reset_calloc_count();
    ASSERT_EQ(vek_linux_ipc_receive(ctx, 5000, &msg, &len), VEK_STATUS_SUCCESS);
    EXPECT_EQ(vek_test::calloc_count(), 4);
    vek_linux_mem_free(msg);
}

TEST_P(Receive, AllocationFailuresLoseOnlyTheMessageBeingSplit) {
    vek_test::enable_output(false);
    struct Case {
        long failing;
        vek_status_t status;
        std::vector<std::string> errors;
    };
    // The number is the position of the calloc that fails. Without the reader's buffer no frame is
    // obtained and the status is that of a missing peer; at positions 2 and 3 the frame has been
    // read and queuing it fails.
    const Case cases[] = {
        {1,
         VEK_STATUS_IPC_NO_PEER,
         {"Unable to allocate memory for ipc read.", "VEKS closed the socket without responding",
          "IPC message dequeue error:VEK_STATUS_FAILURE"}},
        {2, VEK_STATUS_FAILURE, {"IPC message dequeue error:VEK_STATUS_FAILURE"}},  // the node
        {3, VEK_STATUS_FAILURE, {"IPC message dequeue error:VEK_STATUS_FAILURE"}},  // its payload copy
    };
    // The cases share one channel, so each later round also shows that the failure before it left
    // the stream readable.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failing);
        arrive(test_peer::make_frame(pattern(12)));
        Got g;
        {
            vek_test::CallocFailure fail(c.failing);
            receive(ctx, 5000, g);
        }
        EXPECT_EQ(g.status, c.status);
        EXPECT_EQ(g.len, 0);
        EXPECT_EQ(g.msg, kUntouched);
        EXPECT_EQ(texts(g.log, "[ERR]"), c.errors);
        EXPECT_EQ(ctx->msg_queue, nullptr);
    }
    // The body left behind by the reader without a buffer is thrown away:
    // the next frame comes out whole.
    const Bytes next = pattern(21, 5);
    arrive(test_peer::make_frame(next));
    Got g;
    receive(ctx, 5000, g);
    EXPECT_EQ(g.status, VEK_STATUS_SUCCESS);
    ASSERT_EQ(g.len, static_cast<std::int32_t>(next.size()));
    EXPECT_EQ(Bytes(g.msg, g.msg + g.len), next);
}

TEST_P(Receive, AMessageWhoseCopyCannotBeMadeStaysAtTheHeadForTheNextCall) {
    vek_test::enable_output(false);
    arrive(test_peer::make_frame({1, 2, 3, 4, 5}));
    Got failed;
    {
        vek_test::CallocFailure fail(4);  // the caller's copy
        receive(ctx, 5000, failed);
    }
    // Reading and queuing worked, so the status is success even though nothing was handed out. The
    // null message with length 0 is how a caller notices.
    EXPECT_EQ(failed.status, VEK_STATUS_SUCCESS);
    EXPECT_EQ(failed.msg, nullptr);
    EXPECT_EQ(failed.len, 0);
    EXPECT_EQ(texts(failed.log, "[ERR]"),
              std::vector<std::string>{"IPC message dequeue error:VEK_STATUS_FAILURE"});
    ASSERT_EQ(queue_length(ctx), 1u);
    EXPECT_EQ(ctx->msg_queue->len, 5);

    Got later;
    receive(ctx, 0, later);
    // The status describes the read, not the queue: nothing was readable, yet the message comes
    // out. A caller has to look at the message even when the status is not success.
    EXPECT_EQ(later.status, VEK_STATUS_IPC_TIMEOUT);
    EXPECT_EQ(later.bytes(), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(ctx->msg_queue, nullptr);
}

TEST_P(Receive, AQueuedMessageGoesOutFirstAndTheNextCallDoesNotWait) {
    arrive(test_peer::make_frame({1, 1, 1, 1, 1}));
    {
        // Tracing is off during the failing call because a printed message takes a calloc of its
        // own and would shift the fourth one. It is turned on again for the log check below.
        vek_test::enable_output(false);
        Got failed;
        // Declared after the Got, so the fault is gone before the Got releases anything.
        vek_test::CallocFailure fail(4);
        receive(ctx, 5000, failed);
        ASSERT_EQ(queue_length(ctx), 1u);
        vek_test::enable_output();
    }
    // A newer frame queues behind the older message, which is handed out.
    arrive(test_peer::make_frame({2, 2, 2, 2, 2, 2}));
    Got older;
    receive(ctx, 10000, older);
    EXPECT_EQ(older.status, VEK_STATUS_SUCCESS);
    EXPECT_EQ(older.bytes(), (Bytes{1, 1, 1, 1, 1}));
    ASSERT_EQ(queue_length(ctx), 1u);
    EXPECT_EQ(ctx->msg_queue->len, 6);

    // Nothing readable: the queue makes the poll return at once.
    Got newer;
    receive(ctx, 10000, newer);
    EXPECT_EQ(newer.status, VEK_STATUS_IPC_TIMEOUT);
    EXPECT_EQ(newer.bytes(), (Bytes{2, 2, 2, 2, 2, 2}));
    EXPECT_LT(newer.took, std::chrono::seconds(5));
    // The timeout line names the 10000 ms limit although the call returned early. No dequeue error
    // follows, because the queue did supply a message.
    EXPECT_EQ(lines(newer.log),
              (std::vector<std::string>{kPoll, timeout_line(10000), nothing_line("VEK_STATUS_IPC_TIMEOUT")}));
    EXPECT_EQ(ctx->msg_queue, nullptr);
}

TEST_P(Receive, AQueuedMessageIsHandedOutAfterThePeerHasGone) {
    vek_test::enable_output(false);
    arrive(test_peer::make_frame({3, 3, 3, 3, 3}));
    {
        Got failed;
        vek_test::CallocFailure fail(4);
        receive(ctx, 5000, failed);
    }
    ASSERT_EQ(queue_length(ctx), 1u);
    channel->peer.reset();
    Got g;
    receive(ctx, 5000, g);
    // The closed peer is reported together with a valid message; dropping the output because of
    // the status would lose it.
    EXPECT_EQ(g.status, VEK_STATUS_IPC_NO_PEER);
    EXPECT_EQ(g.bytes(), (Bytes{3, 3, 3, 3, 3}));
}

TEST(ReceiveOnADeadDescriptor, ADescriptorThatIsNotOpenIsATimeout) {
    // Far above the numbers the capture file and the sockets take meanwhile.
    const int fd = 900;
    // F_GETFD fails on a closed descriptor, which confirms that the number is unused before the
    // case relies on it.
    ASSERT_EQ(::fcntl(fd, F_GETFD), -1);
    // Zero initialization gives this hand-made context an empty queue, so no stored message can
    // hide the result of the read.
    ipc_ctx ctx{};
    ctx.fd = fd;
    ctx.ipc_type = VEK_IPC_TYPE_VEKC_SYNC;
    vek_test::enable_output();
    Got g;
    receive(&ctx, 5000, g);
    vek_test::disable_output();
    EXPECT_EQ(g.status, VEK_STATUS_IPC_TIMEOUT);
    EXPECT_EQ(g.len, 0);
    // The bound is below the 5000 ms limit, so passing it proves the call did not sit out the
    // wait.
    EXPECT_LT(g.took, std::chrono::seconds(4));
    EXPECT_EQ(lines(g.log),
              (std::vector<std::string>{kPoll, timeout_line(5000), nothing_line("VEK_STATUS_IPC_TIMEOUT"),
                                        kDequeueError}));
}

// The empty handler is needed: by default SIGUSR1 ends the process, and an ignored signal would
// not interrupt the poll.
void on_signal(int) {}

TEST(ReceiveInterrupted, ASignalDuringThePollIsAnIoErrorThatTouchesNothing) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;  // no SA_RESTART, and poll is never restarted anyway
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, nullptr), 0);
    Channel channel(Transport::unix_domain);
    ASSERT_TRUE(channel.ok());

    // The signal has to reach the thread that is polling. One sent to the whole process could be
    // delivered to the interrupter instead.
    const pthread_t receiver = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        // Until the receive returns: a signal before it reaches poll is just repeated.
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!done) ::pthread_kill(receiver, SIGUSR1);
        }
    });
    vek_test::enable_output();
    Got g;
    receive(channel.ctx, 30000, g);
    // Set before join(), as the interrupter loops until it sees this flag.
    done = true;
    interrupter.join();
    vek_test::disable_output();

    EXPECT_EQ(g.status, VEK_STATUS_IPC_IO_ERROR);
    EXPECT_EQ(g.msg, kUntouched);
    // Unlike a timeout, which writes 0, an interrupted call leaves the length alone. The log also
    // ends at the error, without the lines that go with trying the queue.
    EXPECT_EQ(g.len, -7);
    EXPECT_EQ(lines(g.log), (std::vector<std::string>{
                                kPoll, "<TS> VEKS: [ERR] VEK IPC receive error = Interrupted system call"}));
}

// Two processes: this one talks through the library, a child echoes every
// frame back with the peer helpers.
class TwoProcesses : public ::testing::TestWithParam<TransportWait> {};

INSTANTIATE_TEST_SUITE_P(Transports, TwoProcesses, every_transport_and_wait(), TransportWaitName());

TEST_P(TwoProcesses, ExchangeMessagesFromTheSmallestToTheLargestSize) {
    use_read_wait(read_wait_of(GetParam()));
    std::optional<test_peer::Listener> listener;
    if (transport_of(GetParam()) == Transport::unix_domain) {
        // The process id keeps the socket path apart from that of another test process running at
        // the same time.
        const std::string id = "h3x-" + std::to_string(static_cast<long>(::getpid()));
        set_sock_id(id.c_str());
        set_vekc_ipc_protocol(VEK_IPC_PROTOCOL_UNIX);
        listener.emplace(
            test_peer::Listener::unix_at(test_peer::listener_path(VEK_IPC_TYPE_VEKC_SYNC, "", id)));
    } else {
        listener.emplace(test_peer::Listener::tcp_loopback());
        set_vekc_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
        // The library is told the port the listener reports, so the listener has to exist first.
        set_vek_ipc_vekc_port(listener->port());
    }
    // The listener is opened before the fork, so the child inherits it and the parent can connect
    // before the child reaches accept.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        test_peer::Fd conn = listener->accept(10000);
        Bytes payload;
        int echoed = 0;
        // The loop ends when no further whole frame can be read, normally because the parent has
        // closed its end.
        while (conn.valid() && test_peer::read_frame(conn.get(), payload, 10000)) {
            const Bytes frame = test_peer::make_frame(payload);
            // _exit skips the exit handlers and buffered output copied from the parent. Status 2
            // means a failed write, 1 that nothing was echoed, and 0 that at least one frame was.
            if (!test_peer::write_all(conn.get(), frame.data(), frame.size())) ::_exit(2);
            ++echoed;
        }
        ::_exit(echoed > 0 ? 0 : 1);
    }

    ipc_ctx *ctx = nullptr;
    ASSERT_EQ(vek_linux_ipc_open(VEK_IPC_TYPE_VEKC_SYNC, "h3", &ctx), VEK_STATUS_SUCCESS);
    for (const std::size_t n : {std::size_t{5}, std::size_t{6}, std::size_t{255}, std::size_t{4096},
                                std::size_t{65536}, std::size_t{VEK_IPC_MSG_MAX_LEN}}) {
        SCOPED_TRACE(n);
        const Bytes payload = pattern(n, static_cast<std::uint8_t>(n));
        // The send call takes a buffer with a 4-byte slot ahead of the payload, so 5 payload bytes
        // make a 9-byte buffer. The receive returns the payload without the slot, hence the
        // comparison with n.
        const Bytes buf = with_slot(payload);
        ASSERT_EQ(vek_linux_ipc_send(ctx, buf.data(), static_cast<std::uint32_t>(buf.size())),
                  VEK_STATUS_SUCCESS);
        std::uint8_t *msg = nullptr;
        std::int32_t len = 0;
        // Each echo is collected before the next send, so one message at a time is under way and
        // neither process blocks writing to the other.
        ASSERT_EQ(vek_linux_ipc_receive(ctx, 10000, &msg, &len), VEK_STATUS_SUCCESS);
        EXPECT_EQ(len, static_cast<std::int32_t>(n));
        EXPECT_TRUE(Bytes(msg, msg + len) == payload);
        vek_linux_mem_free(msg);
    }
    // Closing comes before waiting for the child: it is the end of the stream that lets the child
    // leave its loop without running into its own read limit.
    EXPECT_EQ(vek_linux_ipc_close(&ctx), VEK_STATUS_SUCCESS);
    int wstatus = 0;
    ASSERT_TRUE(vek_test::wait_for_child(child, &wstatus)) << "the child did not end; it was killed";
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
}

}  // namespace
