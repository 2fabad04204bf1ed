// Peers that misbehave, on channels the library opened: garbage length
// fields, wrong checksums, a length field and then silence, a frame cut by a
// close, a byte every 90 milliseconds, and frames back to back at full speed.
// Every call must end with its status and messages, within the reader's own
// waits, and every well-formed frame must still come out intact and in order.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "debug_env.h"
#include "ipc_fixture.h"
#include "vek_linux_common.h"

using namespace ipc_test;
using Clock = std::chrono::steady_clock;
using vek_test::StdoutCapture;

namespace {

std::string err(const std::string &text) {
    return "<TS> VEKS: [ERR] " + text;
}
std::string info(const std::string &text) {
    return "<TS> VEKS: [INFO] " + text;
}

// The lines of a receive whose socket step got no frame from the reader,
// after the reader's own message (if it logs one) and with an empty queue.
std::vector<std::string> no_frame_lines(const std::string &reader_line) {
    std::vector<std::string> v;
    if (!reader_line.empty()) v.push_back(err(reader_line));
    v.push_back(err("VEKS closed the socket without responding"));
    v.push_back(info("Didn't receive anything. : VEK_STATUS_IPC_NO_PEER. finding messages from queue .."));
    v.push_back(err("IPC message dequeue error:VEK_STATUS_FAILURE"));
    return v;
}

// One receive: what it returned, handed out and logged, and how long it took.
struct Received {
    vek_status_t status = 0;
    std::int32_t len = -7;
    Bytes payload;
    bool pointer_untouched = false;
    std::vector<std::string> log;
    std::chrono::milliseconds took{0};
};

Received receive(ipc_ctx *ctx, std::int32_t timeout_ms = 5000, bool capture = true) {
    static std::uint8_t marker = 0;
    Received r;
    std::uint8_t *msg = &marker;
    std::optional<StdoutCapture> out;
    if (capture) out.emplace();
    const auto start = Clock::now();
    r.status = vek_linux_ipc_receive(ctx, timeout_ms, &msg, &r.len);
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (capture) r.log = lines(out->stop());
    r.pointer_untouched = msg == &marker;
    if (!r.pointer_untouched) {
        if (msg != nullptr && r.len > 0) r.payload.assign(msg, msg + r.len);
        vek_linux_mem_free(msg);
    }
    return r;
}

// A channel opened by the library to a listener of ours, with tracing off
// so that the logs hold the error and information messages only.
class Hostile : public ChannelTest {
protected:
    Hostile() : ChannelTest(false) {}

    // A fresh channel in place of the one a test is done with.
    void reopen() {
        channel.reset();
        channel.emplace(GetParam());
        ASSERT_TRUE(channel->ok()) << "open: " << channel->status;
        ctx = channel->ctx;
        peer = channel->peer.get();
    }

    void expect_message(const Bytes &payload, const std::string &what) {
        const Received r = receive(ctx);
        EXPECT_EQ(r.status, VEK_STATUS_SUCCESS) << what;
        EXPECT_EQ(r.payload, payload) << what;
        EXPECT_EQ(r.log, std::vector<std::string>{}) << what;
    }
};

INSTANTIATE_TEST_SUITE_P(Transports, Hostile, ::testing::Values(Transport::unix_domain, Transport::tcp),
                         TransportName());

// Length fields outside 5 to 1049856, each followed by a good frame: the
// field is refused, and since nothing after garbage can be trusted the
// connection is shut down.  The peer sees it closed, the frame behind the
// field never comes out, and every later call reports the closed channel.
TEST_P(Hostile, GarbageLengthFieldsAreRefusedAndShutTheConnection) {
    struct Case {
        std::uint32_t field;
        const char *printed;  // as a signed number
    };
    const Case cases[] = {{0, "0"},
                          {1, "1"},
                          {4, "4"},
                          {VEK_IPC_MSG_MAX_LEN + 1, "1049857"},
                          {0x7fffffffu, "2147483647"},
                          {0x80000000u, "-2147483648"},
                          {0xfffffffbu, "-5"},
                          {0xffffffffu, "-1"}};
    std::uint8_t seed = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.printed);
        Channel fresh(GetParam());
        ASSERT_TRUE(fresh.ok());
        const Bytes behind = test_peer::make_frame(pattern(5 + seed, seed));
        ++seed;
        ASSERT_TRUE(put(fresh.peer.get(), concat({length_field(c.field), behind})));
        ASSERT_TRUE(await_waiting(fresh.ctx->fd, static_cast<int>(4 + behind.size())));

        const Received bad = receive(fresh.ctx);
        EXPECT_EQ(bad.status, VEK_STATUS_IPC_NO_PEER);
        EXPECT_EQ(bad.len, 0);
        EXPECT_TRUE(bad.pointer_untouched);
        EXPECT_EQ(bad.log, no_frame_lines(std::string("Invalid VEK_IPC_MSG_LEN_FIELD:") + c.printed));
        EXPECT_LT(bad.took.count(), 2000) << "a refused field waits for nothing";

        // The peer reads the end of the stream.
        pollfd readable{fresh.peer.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&readable, 1, 2000), 1);
        char byte = 0;
        EXPECT_EQ(::recv(fresh.peer.get(), &byte, 1, MSG_DONTWAIT), 0);
        // Whatever it sends next is never taken for a frame.
        (void)put(fresh.peer.get(), test_peer::make_frame(pattern(9)), 200);
        for (int i = 0; i < 2; ++i) {
            const Received later = receive(fresh.ctx, 1000);
            EXPECT_EQ(later.status, VEK_STATUS_IPC_NO_PEER);
            EXPECT_EQ(later.len, 0);
            EXPECT_EQ(later.log, no_frame_lines(""));
        }
    }
}

// A stream of good frames with bad ones between them: each bad one costs one
// call that reports it, and every good one comes out intact and in order.
TEST_P(Hostile, EveryGoodFrameAfterAChecksumFailureIsDeliveredInOrder) {
    struct Item {
        Bytes payload;
        bool good;
        std::size_t frame_size;
    };
    std::vector<Item> items;
    std::mt19937 rng(7);
    Bytes stream;
    for (int i = 0; i < 24; ++i) {
        // Up to 60000 bytes: a frame fits in the socket's buffer whole.
        const std::size_t size = 5 + rng() % (i % 5 == 0 ? 60000 : 300);
        Item item{pattern(size, static_cast<std::uint8_t>(i)), i % 3 != 1, size + 5};
        Bytes frame = test_peer::make_frame(item.payload);
        if (!item.good) frame.back() = static_cast<std::uint8_t>(frame.back() ^ 0x5a);
        stream.insert(stream.end(), frame.begin(), frame.end());
        items.push_back(std::move(item));
    }
    // The peer writes the whole stream from a thread of its own, as fast as
    // the socket takes it.
    PeerWriter writer([&](const std::atomic<bool> &stop) { return put(peer, stream, 5000, &stop); });

    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i) + " of " + std::to_string(items[i].payload.size()) +
                     " bytes");
        // Each call starts with its frame there whole, so that its outcome
        // does not hang on how the peer's writes happened to be cut.
        ASSERT_TRUE(await_at_least(ctx->fd, static_cast<int>(items[i].frame_size)));
        const Received r = receive(ctx);
        if (items[i].good) {
            EXPECT_EQ(r.status, VEK_STATUS_SUCCESS);
            EXPECT_EQ(r.len, static_cast<std::int32_t>(items[i].payload.size()));
            EXPECT_TRUE(r.payload == items[i].payload) << "the payload came out changed";
            EXPECT_EQ(r.log, std::vector<std::string>{});
        } else {
            EXPECT_EQ(r.status, VEK_STATUS_IPC_NO_PEER);
            EXPECT_EQ(r.len, 0);
            EXPECT_EQ(r.log, no_frame_lines("Invalid VEK Message checksum."));
        }
    }
    EXPECT_TRUE(writer.finish());
    EXPECT_EQ(waiting(ctx->fd), 0) << "the stream was consumed exactly";
}

// A length field and then nothing: the reader gives the frame up after its
// 100 wait ticks, not after the receive's much longer timeout.  When the
// rest of that frame comes after all it is thrown away, so the next frame
// is read whole, and the call that only threw it away waits on for it.
TEST_P(Hostile, ALengthFieldThenSilenceIsGivenUpAfterTheReadersWait) {
    for (const Bytes &start : {length_field(10), concat({length_field(10), Bytes{1, 2, 3}})}) {
        SCOPED_TRACE(start.size());
        ASSERT_TRUE(put(peer, start));
        ASSERT_TRUE(await_waiting(ctx->fd, static_cast<int>(start.size())));

        const Received r = receive(ctx, 20000);
        EXPECT_EQ(r.status, VEK_STATUS_IPC_NO_PEER);
        EXPECT_EQ(r.len, 0);
        EXPECT_EQ(r.log, no_frame_lines("Zero bytes from read"));
        // At least 100 ticks of at least a millisecond each; far less than the
        // 20 seconds the poll would have waited.
        EXPECT_GE(r.took.count(), 100);
        EXPECT_LT(r.took.count(), 10000);

        const Bytes rest(10 + 1 - (start.size() - 4), 0x66);
        ASSERT_TRUE(put(peer, rest));
        ASSERT_TRUE(await_waiting(ctx->fd, static_cast<int>(rest.size())));
        const Bytes next = pattern(33, 4);
        PeerWriter later([&](const std::atomic<bool> &stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return put(peer, test_peer::make_frame(next), 5000, &stop);
        });
        expect_message(next, "the frame after the abandoned one");
        EXPECT_TRUE(later.finish());
    }
}

// The rest of a given-up frame arriving during a receive's wait is thrown
// away and the wait goes on: with nothing after it the call ends as a plain
// timeout, not as a closed channel.
TEST_P(Hostile, AReceiveThatOnlyDiscardsWaitsOnAndTimesOut) {
    ASSERT_TRUE(put(peer, concat({length_field(20), Bytes(6, 0x33)})));
    ASSERT_TRUE(await_waiting(ctx->fd, 10));
    EXPECT_EQ(receive(ctx).log, no_frame_lines("Zero bytes from read"));

    PeerWriter rest([&](const std::atomic<bool> &stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return put(peer, Bytes(15, 0x44), 5000, &stop);
    });
    const Received r = receive(ctx, 400);
    EXPECT_TRUE(rest.finish());
    EXPECT_EQ(r.status, VEK_STATUS_IPC_TIMEOUT);
    EXPECT_EQ(r.len, 0);
    EXPECT_EQ(r.log,
              (std::vector<std::string>{
                  err("Timeout after 400ms on read from VEKS"),
                  info("Didn't receive anything. : VEK_STATUS_IPC_TIMEOUT. finding messages from queue .."),
                  err("IPC message dequeue error:VEK_STATUS_FAILURE")}));
    EXPECT_GE(r.took.count(), 350) << "the wait went on after the discard";
    EXPECT_EQ(waiting(ctx->fd), 0);
}

// One to three bytes of a length field, then silence: the reader leaves them
// in the socket; when the rest comes the frame is read whole.
TEST_P(Hostile, APartLengthFieldStaysUntilTheRestArrives) {
    const Bytes payload = pattern(9, 2);
    const Bytes frame = test_peer::make_frame(payload);
    for (std::size_t cut = 1; cut <= 3; ++cut) {
        SCOPED_TRACE(cut);
        ASSERT_TRUE(put(peer, Bytes(frame.begin(), frame.begin() + static_cast<long>(cut))));
        ASSERT_TRUE(await_waiting(ctx->fd, static_cast<int>(cut)));
        const Received r = receive(ctx);
        EXPECT_EQ(r.status, VEK_STATUS_IPC_NO_PEER);
        EXPECT_EQ(r.log, no_frame_lines(""));
        EXPECT_EQ(waiting(ctx->fd), static_cast<int>(cut)) << "nothing was consumed";

        ASSERT_TRUE(put(peer, Bytes(frame.begin() + static_cast<long>(cut), frame.end())));
        ASSERT_TRUE(await_waiting(ctx->fd, static_cast<int>(frame.size())));
        expect_message(payload, "the completed frame");
    }
}

// A peer process that writes part of a frame and dies: the part is given up
// after the reader's wait, and every call from then on reports the closed
// channel at once.  A good frame before the cut one still comes out.
TEST_P(Hostile, AFrameCutByTheClosingPeerIsGivenUpAndTheClosedChannelReported) {
    const Bytes first = pattern(40, 6);
    const Bytes cut = test_peer::make_frame(pattern(3000, 8));
    const Bytes stream = concat({test_peer::make_frame(first), Bytes(cut.begin(), cut.begin() + 1500)});

    std::fflush(stdout);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The peer: write, then exit, which closes its end of the channel.
        const bool ok = put(peer, stream);
        ::_exit(ok ? 0 : 1);
    }
    channel->peer.reset();  // the child holds the only peer end now
    int wstatus = 0;
    ASSERT_TRUE(vek_test::wait_for_child(child, &wstatus)) << "the child did not end; it was killed";
    ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);

    expect_message(first, "the frame before the cut one");

    const Received partial = receive(ctx);
    EXPECT_EQ(partial.status, VEK_STATUS_IPC_NO_PEER);
    EXPECT_EQ(partial.log, no_frame_lines("Zero bytes from read"));
    EXPECT_GE(partial.took.count(), 100);
    EXPECT_LT(partial.took.count(), 10000);

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Received closed = receive(ctx, 20000);
        EXPECT_EQ(closed.status, VEK_STATUS_IPC_NO_PEER);
        EXPECT_EQ(closed.len, 0);
        EXPECT_EQ(closed.log, no_frame_lines(""));
        EXPECT_LT(closed.took.count(), 5000) << "a closed channel is readable at once";
    }
}

// Writes bytes one at a time, each interval after the one before (measured
// from a fixed start, so that the intervals do not drift), and records the
// largest gap that it actually achieved.
struct Trickle {
    int fd;
    Bytes bytes;
    std::chrono::milliseconds interval;
    std::size_t header_at_once = 0;  // bytes written together at the start
    std::chrono::microseconds worst_gap{0};
    bool ok = true;

    void operator()() {
        auto next = Clock::now();
        auto last = next;
        std::size_t i = 0;
        if (header_at_once > 0) {
            ok = test_peer::write_all(fd, bytes.data(), header_at_once);
            i = header_at_once;
            last = Clock::now();
        }
        for (; i < bytes.size() && ok; ++i) {
            next += interval;
            std::this_thread::sleep_until(next);
            ok = test_peer::write_all(fd, &bytes[i], 1);
            const auto now = Clock::now();
            worst_gap =
                std::max(worst_gap, std::chrono::duration_cast<std::chrono::microseconds>(now - last));
            last = now;
        }
    }
};

// The peer's pace, attempt by attempt.  The reader can only be outwaited by
// a gap of 99 ms or more; a machine too loaded to keep the peer's pace has
// not tested anything, so the test tries again on a fresh channel, at last
// with a wider margin under the reader's wait.  Every pace still spreads the
// frame over several of the reader's waits.  When no attempt keeps its pace
// the test fails: a skip would let it never run on a busy machine.
constexpr std::chrono::milliseconds kPaces[] = {std::chrono::milliseconds(90), std::chrono::milliseconds(90),
                                                std::chrono::milliseconds(75), std::chrono::milliseconds(60)};
constexpr std::chrono::milliseconds kOutwaited{98};

std::string pace_failure(const std::string &gaps) {
    return "the peer kept none of its paces (worst gap per attempt: " + gaps +
           "): the machine is too loaded to tell a working reader from a broken one";
}

// The reader waits about 100 ms for each chunk and starts afresh after every
// byte, so a peer that sends one byte every 90 ms keeps the frame going to
// its end.  Driven through the bare reader, whose one call reads the frame.
TEST_P(Hostile, AByteEvery90MillisecondsKeepsTheFrameGoing) {
    const Bytes payload = pattern(7, 5);
    const Bytes frame = test_peer::make_frame(payload);
    std::string gaps;
    for (const std::chrono::milliseconds pace : kPaces) {
        SCOPED_TRACE("a byte every " + std::to_string(pace.count()) + " ms");
        if (!gaps.empty()) {
            reopen();
            if (HasFatalFailure()) return;
        }
        Trickle trickle{peer, frame, pace, 4};
        std::thread writer(std::ref(trickle));
        if (!await_at_least(ctx->fd, 4)) {
            writer.join();
            FAIL() << "the length field did not arrive";
        }

        StdoutCapture out;
        std::int32_t len = -7;
        const auto start = Clock::now();
        std::uint8_t *got = vek_ipc_read_message(ctx->fd, &len);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        const std::vector<std::string> log = lines(out.stop());
        writer.join();
        ASSERT_TRUE(trickle.ok);
        const Bytes result = got != nullptr ? Bytes(got, got + frame.size()) : Bytes{};
        std::free(got);

        if (trickle.worst_gap >= kOutwaited) {
            gaps += (gaps.empty() ? "" : ", ") + std::to_string(trickle.worst_gap.count()) + " us";
            continue;
        }
        EXPECT_EQ(len, static_cast<std::int32_t>(frame.size()));
        EXPECT_EQ(result, frame);
        EXPECT_EQ(log, std::vector<std::string>{});
        // Eight body bytes, one per interval.
        EXPECT_GE(took.count(), 7 * pace.count());
        return;
    }
    FAIL() << pace_failure(gaps);
}

// The same peer through receive, the length field included: while fewer
// than four bytes are waiting the calls report no frame and consume nothing,
// as a host's receive loop sees it; the message then comes out whole.
TEST_P(Hostile, AByteEvery90MillisecondsThroughAReceiveLoop) {
    vek_test::disable_output();  // the loop's calls each log their outcome
    const Bytes payload = pattern(6, 11);
    const Bytes frame = test_peer::make_frame(payload);
    std::string gaps;
    for (const std::chrono::milliseconds pace : kPaces) {
        SCOPED_TRACE("a byte every " + std::to_string(pace.count()) + " ms");
        if (!gaps.empty()) {
            reopen();
            if (HasFatalFailure()) return;
        }
        Trickle trickle{peer, frame, pace};
        std::thread writer(std::ref(trickle));

        Received r;
        int no_frame = 0;
        int other = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            r = receive(ctx, 2000, false);
            if (r.len > 0) break;
            if (r.status == VEK_STATUS_IPC_NO_PEER) {
                ++no_frame;
                // Bytes 1 to 3 are waiting: poll says readable at once; give the
                // peer a moment instead of spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            } else {
                ++other;
            }
        }
        writer.join();
        ASSERT_TRUE(trickle.ok);
        if (trickle.worst_gap >= kOutwaited) {
            gaps += (gaps.empty() ? "" : ", ") + std::to_string(trickle.worst_gap.count()) + " us";
            continue;
        }
        EXPECT_EQ(r.status, VEK_STATUS_SUCCESS);
        EXPECT_EQ(r.payload, payload);
        EXPECT_GT(no_frame, 0) << "the first bytes came alone";
        EXPECT_EQ(other, 0) << "every other call reported no frame";
        EXPECT_EQ(waiting(ctx->fd), 0);
        return;
    }
    FAIL() << pace_failure(gaps);
}

// Frames of mixed sizes, the smallest and the largest accepted among them,
// back to back as fast as the peer can write while the host receives.
TEST_P(Hostile, FramesBackToBackAtFullSpeedAllArriveInOrder) {
    vek_test::disable_output();
    std::vector<Bytes> payloads;
    std::mt19937 rng(11);
    payloads.push_back(pattern(VEK_IPC_MSG_MIN_LEN, 1));
    payloads.push_back(pattern(VEK_IPC_MSG_MAX_LEN, 2));
    for (int i = 0; i < 400; ++i) {
        const std::size_t size = i % 50 == 0 ? 100000 + rng() % 200000 : 5 + rng() % 2000;
        payloads.push_back(pattern(size, static_cast<std::uint8_t>(i)));
    }
    payloads.push_back(pattern(VEK_IPC_MSG_MAX_LEN, 3));
    PeerWriter writer([&](const std::atomic<bool> &stop) {
        for (const Bytes &p : payloads) {
            if (!put(peer, test_peer::make_frame(p), 5000, &stop)) return false;
        }
        return true;
    });

    std::size_t delivered = 0;
    int no_frame = 0;
    // Given up when no frame has come for 5 seconds, not at a limit for
    // the whole run: a stream that went out of step fails at once.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (delivered < payloads.size() && Clock::now() < deadline) {
        const Received r = receive(ctx, 5000, false);
        if (r.len <= 0) {
            // The odd call may find only the first bytes of the next frame
            // (the peer's writes are cut where the socket wants): it reports
            // no frame and consumes nothing.  A frame lost or split would
            // show as a wrong payload below.
            EXPECT_EQ(r.status, VEK_STATUS_IPC_NO_PEER) << "frame " << delivered;
            ++no_frame;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        ASSERT_EQ(r.status, VEK_STATUS_SUCCESS);
        ASSERT_EQ(r.payload.size(), payloads[delivered].size()) << "frame " << delivered;
        ASSERT_TRUE(r.payload == payloads[delivered]) << "frame " << delivered << " came out changed";
        ++delivered;
        deadline = Clock::now() + std::chrono::seconds(5);
    }
    EXPECT_EQ(delivered, payloads.size()) << "no frame came for 5 seconds";
    EXPECT_TRUE(writer.stop());
    EXPECT_EQ(waiting(ctx->fd), 0);
    RecordProperty("calls_without_a_frame", no_frame);
}

}  // namespace
