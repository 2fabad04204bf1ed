// vek_ipc_read_message on bare descriptors: stream and sequenced-packet
// socket pairs, and files for the read errors.  The cases whose outcome does
// not depend on how the reader waits run in both read-wait modes; the
// pacing of each mode has cases of its own, which count the reader's sleeps
// and polls.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "alloc_fault.h"
#include "debug_env.h"
#include "ipc_fixture.h"
#include "vek_linux_common.h"

using namespace ipc_test;
using vek_test::StdoutCapture;

// The reader's waits, counted: the library's calls of nanosleep, usleep and
// poll bind to this program's definitions first, which count and pass them
// on.  A tick is a fresh sleep of exactly 1 ms; the rest of an interrupted
// one is not.  A sleep longer than a tick on the reader's thread is counted
// on its own: the reader never asks for one.  The tests' own threads sleep
// longer, and are not the reader's.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<int> g_counted_fd{-1};
std::atomic<pthread_t> g_reader_thread{};
std::atomic<int> g_ticks{0};
std::atomic<int> g_long_sleeps{0};
std::atomic<int> g_polls{0};

template <typename Fn>
Fn next_definition(const char *name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

void count_sleep(long long nanos) {
    if (!g_counting.load()) return;
    if (nanos == 1000000) {
        ++g_ticks;
    } else if (nanos > 1000000 && ::pthread_equal(::pthread_self(), g_reader_thread.load()) != 0) {
        ++g_long_sleeps;
    }
}
}  // namespace

extern "C" int usleep(useconds_t micros) {
    static const auto real = next_definition<int (*)(useconds_t)>("usleep");
    count_sleep(static_cast<long long>(micros) * 1000);
    return real(micros);
}

extern "C" int nanosleep(const struct timespec *interval, struct timespec *left) {
    static const auto real =
        next_definition<int (*)(const struct timespec *, struct timespec *)>("nanosleep");
    count_sleep(static_cast<long long>(interval->tv_sec) * 1000000000 + interval->tv_nsec);
    return real(interval, left);
}

extern "C" int poll(struct pollfd *fds, nfds_t n, int timeout) {
    static const auto real = next_definition<int (*)(struct pollfd *, nfds_t, int)>("poll");
    if (g_counting.load() && n == 1 && fds[0].fd == g_counted_fd.load()) ++g_polls;
    return real(fds, n, timeout);
}

namespace {

// Counts the ticks (any thread's: the tests' own threads sleep other
// intervals), the longer sleeps of the thread that made it, which is the
// reader's, and the polls of one descriptor while it lives.
class WaitCount {
public:
    explicit WaitCount(int fd) {
        g_ticks = 0;
        g_long_sleeps = 0;
        g_polls = 0;
        g_counted_fd = fd;
        g_reader_thread = ::pthread_self();
        g_counting = true;
    }
    ~WaitCount() { g_counting = false; }
    WaitCount(const WaitCount &) = delete;
    WaitCount &operator=(const WaitCount &) = delete;
    int ticks() const { return g_ticks.load(); }
    int long_sleeps() const { return g_long_sleeps.load(); }
    int polls() const { return g_polls.load(); }
};

// The reader's result, owned by the test.
struct Read {
    std::uint8_t *frame = nullptr;
    std::int32_t len = -7;  // a value the reader must overwrite
    ~Read() { std::free(frame); }
    Bytes bytes(std::size_t n) const { return Bytes(frame, frame + n); }
};

void read_from(int fd, Read &r) {
    r.frame = vek_ipc_read_message(fd, &r.len);
}

// Writes bytes 14 to 24 and 24 to 35 of a 35-byte frame whose first 14 are
// there already, each piece gap after the reader has taken the one before.
std::thread write_rest_in_pieces(int peer, int ours, const Bytes &frame, std::chrono::milliseconds gap) {
    return std::thread([peer, ours, &frame, gap] {
        for (const auto &range : {std::pair<int, int>{14, 24}, std::pair<int, int>{24, 35}}) {
            if (!await_waiting(ours, 0)) return;
            std::this_thread::sleep_for(gap);
            put(peer, Bytes(frame.begin() + range.first, frame.begin() + range.second));
        }
    });
}

// A socket pair and output enabled, in the read-wait mode of the parameter.
class FrameReader : public ::testing::TestWithParam<ReadWait> {
protected:
    void SetUp() override {
        use_read_wait(GetParam());
        vek_test::enable_output();
        pair = socket_pair();
        ASSERT_TRUE(pair.ours.valid());
    }
    void TearDown() override { vek_test::disable_output(); }

    SocketPair pair;
};

struct ReadWaitName {
    std::string operator()(const ::testing::TestParamInfo<ReadWait> &info) const {
        return read_wait_name(info.param);
    }
};

INSTANTIATE_TEST_SUITE_P(ReadWaits, FrameReader, ::testing::Values(ReadWait::ticks, ReadWait::poll),
                         ReadWaitName());

TEST_P(FrameReader, ReturnsOneCompleteFrameWithATerminatingZeroByte) {
    const Bytes frame = test_peer::make_frame({1, 2, 3, 4, 5});
    ASSERT_EQ(frame, (Bytes{0, 0, 0, 5, 1, 2, 3, 4, 5, 0xF0}));
    ASSERT_TRUE(put(pair.peer.get(), frame));

    StdoutCapture out;
    Read r;
    read_from(pair.ours.get(), r);
    const std::string log = out.stop();

    ASSERT_NE(r.frame, nullptr);
    EXPECT_EQ(r.len, 10);
    EXPECT_EQ(r.bytes(10), frame);
    EXPECT_EQ(r.frame[10], 0);
    // One chunk: all six remaining bytes were waiting and are asked for at once.
    EXPECT_EQ(lines(log), std::vector<std::string>{"<TS> VEKS: [ALL] Reading 6 returned 6 tmp_rd:6"});
    EXPECT_EQ(waiting(pair.ours.get()), 0);
}

TEST_P(FrameReader, NothingOrTooFewBytesWaitingConsumesAndLogsNothing) {
    for (const Bytes &early : {Bytes{}, Bytes{0}, Bytes{0, 0}, Bytes{0, 0, 0}}) {
        SCOPED_TRACE(early.size());
        SocketPair p = socket_pair();
        if (!early.empty()) {
            ASSERT_TRUE(put(p.peer.get(), early));
        }

        StdoutCapture out;
        Read r;
        read_from(p.ours.get(), r);
        EXPECT_EQ(out.stop(), "");
        EXPECT_EQ(r.frame, nullptr);
        EXPECT_EQ(r.len, 0);
        EXPECT_EQ(waiting(p.ours.get()), static_cast<int>(early.size()));
    }
}

TEST_P(FrameReader, APeerThatClosedGivesNothingWithoutAMessage) {
    pair.peer.reset();
    StdoutCapture out;
    Read r;
    read_from(pair.ours.get(), r);
    EXPECT_EQ(out.stop(), "");
    EXPECT_EQ(r.frame, nullptr);
    EXPECT_EQ(r.len, 0);
}

// True when the peer's end sees the connection closed: end of stream to a
// read, and a write that fails.
bool peer_sees_close(int peer_fd) {
    char byte = 0;
    pollfd readable{peer_fd, POLLIN, 0};
    if (::poll(&readable, 1, 2000) != 1 || ::recv(peer_fd, &byte, 1, MSG_DONTWAIT) != 0) return false;
    return ::send(peer_fd, "x", 1, MSG_NOSIGNAL) < 0 && errno == EPIPE;
}

// After a refused length field nothing in the stream can be trusted: the
// connection is shut down both ways, the descriptor stays open, and later
// reads end as for a peer that has closed.
TEST_P(FrameReader, LengthFieldsOutsideTheBoundsAreRefusedAndShutTheConnection) {
    struct Case {
        std::uint32_t field;
        const char *printed;
    };
    for (const Case c : {Case{0, "0"}, Case{4, "4"}, Case{0x100501, "1049857"},
                         Case{0x80000000u, "-2147483648"}, Case{0xFFFFFFFFu, "-1"}}) {
        SCOPED_TRACE(c.printed);
        SocketPair p = socket_pair();
        ASSERT_TRUE(put(p.peer.get(), concat({length_field(c.field), test_peer::make_frame(pattern(6))})));

        StdoutCapture out;
        Read r;
        read_from(p.ours.get(), r);
        EXPECT_EQ(texts(out.stop(), "[ERR]"),
                  std::vector<std::string>{std::string("Invalid VEK_IPC_MSG_LEN_FIELD:") + c.printed});
        EXPECT_EQ(r.frame, nullptr);
        EXPECT_EQ(r.len, 0);
        EXPECT_EQ(waiting(p.ours.get()), 0) << "the frame behind the garbage must not be read";
        EXPECT_GE(::fcntl(p.ours.get(), F_GETFD), 0) << "the descriptor is the caller's to close";
        EXPECT_TRUE(peer_sees_close(p.peer.get()));

        StdoutCapture later_out;
        Read later;
        read_from(p.ours.get(), later);
        EXPECT_EQ(later.frame, nullptr);
        EXPECT_EQ(later.len, 0);
        EXPECT_EQ(later_out.stop(), "");
    }
}

TEST_P(FrameReader, TheSmallestAndLargestLengthsAreAccepted) {
    vek_test::enable_output(false);  // a megabyte read in chunks would trace a lot
    for (const std::size_t n : {std::size_t{5}, std::size_t{VEK_IPC_MSG_MAX_LEN}}) {
        SCOPED_TRACE(n);
        SocketPair p = socket_pair();
        const Bytes frame = test_peer::make_frame(pattern(n));
        // More than a socket buffer holds: the peer writes while the reader
        // reads, and is stopped at once should the reader refuse the frame.
        PeerWriter writer(
            [&](const std::atomic<bool> &stop) { return put(p.peer.get(), frame, 5000, &stop); });
        ASSERT_TRUE(await_at_least(p.ours.get(), 4));

        Read r;
        read_from(p.ours.get(), r);
        ASSERT_NE(r.frame, nullptr) << "the reader gave up on the frame";
        EXPECT_TRUE(writer.finish());
        EXPECT_EQ(r.len, static_cast<std::int32_t>(n + 5));
        EXPECT_TRUE(r.bytes(n + 5) == frame);
        EXPECT_EQ(r.frame[n + 5], 0);
    }
}

TEST_P(FrameReader, TwoFramesWaitingAreReadOneAtATime) {
    const Bytes first = test_peer::make_frame({1, 2, 3, 4, 5});
    const Bytes second = test_peer::make_frame(pattern(40, 9));
    ASSERT_TRUE(put(pair.peer.get(), concat({first, second})));

    Read a;
    read_from(pair.ours.get(), a);
    ASSERT_NE(a.frame, nullptr);
    EXPECT_EQ(a.bytes(10), first);
    EXPECT_EQ(waiting(pair.ours.get()), static_cast<int>(second.size()));

    Read b;
    read_from(pair.ours.get(), b);
    ASSERT_NE(b.frame, nullptr);
    EXPECT_EQ(b.len, 45);
    EXPECT_EQ(b.bytes(45), second);
}

TEST_P(FrameReader, AWrongChecksumDropsTheWholeFrameAndTheNextOneIsRead) {
    Bytes bad = test_peer::make_frame({1, 2, 3, 4, 5});
    bad.back() = 0xF1;
    const Bytes good = test_peer::make_frame({9, 8, 7, 6, 5, 4});
    ASSERT_TRUE(put(pair.peer.get(), concat({bad, good})));

    StdoutCapture out;
    Read r;
    read_from(pair.ours.get(), r);
    EXPECT_EQ(texts(out.stop(), "[ERR]"), std::vector<std::string>{"Invalid VEK Message checksum."});
    EXPECT_EQ(r.frame, nullptr);
    EXPECT_EQ(r.len, 0);
    EXPECT_EQ(waiting(pair.ours.get()), static_cast<int>(good.size()));

    Read next;
    read_from(pair.ours.get(), next);
    ASSERT_NE(next.frame, nullptr);
    EXPECT_EQ(next.bytes(11), good);
}

TEST_P(FrameReader, AFrameWhoseLastByteNeverComesIsAbandonedAfterTheWaitTicks) {
    Bytes frame = test_peer::make_frame({1, 2, 3, 4, 5});
    frame.pop_back();
    ASSERT_TRUE(put(pair.peer.get(), frame));

    StdoutCapture out;
    Read r;
    const auto start = std::chrono::steady_clock::now();
    read_from(pair.ours.get(), r);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::string log = out.stop();

    EXPECT_EQ(r.frame, nullptr);
    EXPECT_EQ(r.len, 0);
    EXPECT_EQ(lines(log), (std::vector<std::string>{"<TS> VEKS: [ALL] Reading 6 returned 5 tmp_rd:5",
                                                    "<TS> VEKS: [ERR] Zero bytes from read"}));
    // One tick for the first chunk, then 100 ticks of at least 1 ms each.
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));
}

TEST_P(FrameReader, APeerThatClosesInsideAFrameLeavesItAbandoned) {
    Bytes frame = test_peer::make_frame(pattern(20));
    frame.resize(12);
    ASSERT_TRUE(put(pair.peer.get(), frame));
    pair.peer.reset();  // after the first chunk nothing is ever waiting again

    StdoutCapture out;
    Read r;
    read_from(pair.ours.get(), r);
    const std::string log = out.stop();
    EXPECT_EQ(r.frame, nullptr);
    EXPECT_EQ(r.len, 0);
    EXPECT_EQ(texts(log, "[ERR]"), std::vector<std::string>{"Zero bytes from read"});
    EXPECT_EQ(texts(log, "[ALL]"), std::vector<std::string>{"Reading 21 returned 8 tmp_rd:8"});
}

// A peer that stalls inside a frame for longer than the reader waits: the
// frame is given up, and its rest, arriving late and in pieces, is thrown
// away quietly as it comes.  The frame behind it is read whole.
TEST_P(FrameReader, TheRestOfAStalledFrameIsDiscardedAsItArrives) {
    const Bytes stalled = test_peer::make_frame(pattern(20, 3));  // 25 bytes
    const Bytes next = test_peer::make_frame(pattern(11, 8));
    const int ours = pair.ours.get();
    ASSERT_TRUE(put(pair.peer.get(), Bytes(stalled.begin(), stalled.begin() + 12)));
    {
        StdoutCapture out;
        Read r;
        read_from(ours, r);
        EXPECT_EQ(texts(out.stop(), "[ERR]"), std::vector<std::string>{"Zero bytes from read"});
        EXPECT_EQ(r.frame, nullptr);
    }
    // Part of the rest: taken and dropped, nothing handed out or logged.
    ASSERT_TRUE(put(pair.peer.get(), Bytes(stalled.begin() + 12, stalled.begin() + 18)));
    ASSERT_TRUE(await_waiting(ours, 6));
    {
        StdoutCapture out;
        Read r;
        read_from(ours, r);
        EXPECT_EQ(out.stop(), "");
        EXPECT_EQ(r.frame, nullptr);
        EXPECT_EQ(r.len, 0);
        EXPECT_EQ(waiting(ours), 0);
    }
    // The last of it and the next frame together.
    ASSERT_TRUE(put(pair.peer.get(), concat({Bytes(stalled.begin() + 18, stalled.end()), next})));
    ASSERT_TRUE(await_waiting(ours, static_cast<int>(7 + next.size())));
    Read r;
    read_from(ours, r);
    ASSERT_NE(r.frame, nullptr);
    EXPECT_EQ(r.bytes(static_cast<std::size_t>(r.len)), next);
    EXPECT_EQ(waiting(ours), 0);
}

// A descriptor closed while its connection owed bytes and numbered again for
// a new connection: the new one's frames are never skipped on.
TEST_P(FrameReader, ADebtDoesNotFollowTheDescriptorNumberToANewConnection) {
    const int number = pair.ours.get();
    ASSERT_TRUE(put(pair.peer.get(), length_field(40)));
    {
        StdoutCapture out;
        Read r;
        read_from(number, r);
        EXPECT_EQ(texts(out.stop(), "[ERR]"), std::vector<std::string>{"Zero bytes from read"});
    }
    SocketPair fresh = socket_pair();
    ASSERT_TRUE(fresh.ours.valid());
    ASSERT_EQ(::dup2(fresh.ours.get(), number), number);  // the old connection's number, a new socket
    const Bytes frame = test_peer::make_frame(pattern(9, 2));
    ASSERT_TRUE(put(fresh.peer.get(), frame));
    ASSERT_TRUE(await_waiting(number, static_cast<int>(frame.size())));
    Read r;
    read_from(number, r);
    ASSERT_NE(r.frame, nullptr);
    EXPECT_EQ(r.bytes(static_cast<std::size_t>(r.len)), frame);
}

// Threads that each read a descriptor of their own, each through a stalled
// frame: every debt stays with its own connection.
TEST_P(FrameReader, ThreadsReadingTheirOwnDescriptorsEachRealign) {
    vek_test::enable_output(false);
    constexpr int kThreads = 6;
    std::atomic<int> intact{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t) {
        readers.emplace_back([t, &intact] {
            SocketPair p = socket_pair();
            const auto seed = static_cast<std::uint8_t>(10 * t + 1);
            const Bytes stalled = test_peer::make_frame(pattern(30 + t, seed));
            const Bytes good = test_peer::make_frame(pattern(12 + t, static_cast<std::uint8_t>(seed + 5)));
            if (!put(p.peer.get(), Bytes(stalled.begin(), stalled.begin() + 9))) return;
            std::int32_t len = -7;
            std::free(vek_ipc_read_message(p.ours.get(), &len));  // given up
            if (!put(p.peer.get(), concat({Bytes(stalled.begin() + 9, stalled.end()), good}))) return;
            if (!await_waiting(p.ours.get(), static_cast<int>(stalled.size() - 9 + good.size()))) return;
            std::uint8_t *frame = vek_ipc_read_message(p.ours.get(), &len);
            if (frame != nullptr && Bytes(frame, frame + len) == good) ++intact;
            std::free(frame);
        });
    }
    for (std::thread &r : readers) r.join();
    EXPECT_EQ(intact.load(), kThreads);
}

TEST_P(FrameReader, ABodyInThreePiecesIsReadInThreeChunks) {
    const Bytes frame = test_peer::make_frame(pattern(30));  // 35 bytes
    ASSERT_TRUE(put(pair.peer.get(), Bytes(frame.begin(), frame.begin() + 14)));
    const int ours = pair.ours.get();
    std::thread writer = write_rest_in_pieces(pair.peer.get(), ours, frame, std::chrono::milliseconds(10));

    StdoutCapture out;
    Read r;
    read_from(ours, r);
    writer.join();
    const std::string log = out.stop();

    ASSERT_NE(r.frame, nullptr);
    EXPECT_EQ(r.bytes(35), frame);
    EXPECT_EQ(texts(log, "[ALL]"), (std::vector<std::string>{"Reading 31 returned 10 tmp_rd:10",
                                                             "Reading 21 returned 10 tmp_rd:10",
                                                             "Reading 11 returned 11 tmp_rd:11"}));
    EXPECT_TRUE(texts(log, "[ERR]").empty());
}

TEST_P(FrameReader, TracingOffPrintsNothingOnSuccess) {
    vek_test::enable_output(false);
    ASSERT_TRUE(put(pair.peer.get(), test_peer::make_frame(pattern(12))));
    StdoutCapture out;
    Read r;
    read_from(pair.ours.get(), r);
    EXPECT_EQ(out.stop(), "");
    EXPECT_EQ(r.len, 17);
}

TEST_P(FrameReader, AFailedWaitingQueryIsReported) {
    StdoutCapture out;
    Read r;
    read_from(-1, r);
    EXPECT_EQ(texts(out.stop(), "[ERR]"),
              std::vector<std::string>{"ioctl fd = -1 error 'Bad file descriptor'"});
    EXPECT_EQ(r.frame, nullptr);
    EXPECT_EQ(r.len, 0);
}

TEST_P(FrameReader, ANullLengthAddressReturnsAtOnce) {
    ASSERT_TRUE(put(pair.peer.get(), test_peer::make_frame(pattern(8))));
    StdoutCapture out;
    EXPECT_EQ(vek_ipc_read_message(pair.ours.get(), nullptr), nullptr);
    EXPECT_EQ(out.stop(), "");
    EXPECT_EQ(waiting(pair.ours.get()), 13);
}

TEST_P(FrameReader, AFrameBufferThatCannotBeAllocatedIsDiscardedAndTheNextFrameIsRead) {
    const Bytes next = pattern(7, 9);
    ASSERT_TRUE(
        put(pair.peer.get(), concat({test_peer::make_frame(pattern(8)), test_peer::make_frame(next)})));
    StdoutCapture out;
    Read r;
    {
        vek_test::CallocFailure fail_first(1);
        read_from(pair.ours.get(), r);
    }
    EXPECT_EQ(texts(out.stop(), "[ERR]"),
              std::vector<std::string>{"Unable to allocate memory for ipc read."});
    EXPECT_EQ(r.frame, nullptr);
    EXPECT_EQ(r.len, 0);

    // The abandoned body is thrown away, and the frame behind it is whole.
    Read second;
    read_from(pair.ours.get(), second);
    ASSERT_NE(second.frame, nullptr);
    EXPECT_EQ(second.bytes(static_cast<std::size_t>(second.len)), test_peer::make_frame(next));
}

// A sequenced-packet pair counts every queued record as waiting, but one
// read returns one record: the short and the empty reads a stream cannot give.
SocketPair packet_pair() {
    int sv[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
        return {};
    }
    return {test_peer::Fd(sv[0]), test_peer::Fd(sv[1])};
}

bool put_record(int fd, const Bytes &bytes) {
    return ::send(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
}

TEST_P(FrameReader, AShortLengthFieldReadIsReportedWithItsCountAndShutsTheConnection) {
    SocketPair p = packet_pair();
    ASSERT_TRUE(p.ours.valid());
    ASSERT_TRUE(put_record(p.peer.get(), {0, 0}));
    ASSERT_TRUE(put_record(p.peer.get(), {0, 5, 1, 2}));

    StdoutCapture out;
    Read r;
    read_from(p.ours.get(), r);
    EXPECT_EQ(texts(out.stop(), "[ERR]"), std::vector<std::string>{"Invalid VEK IPC message length:2"});
    EXPECT_EQ(r.frame, nullptr);
    EXPECT_EQ(r.len, 0);
    EXPECT_EQ(waiting(p.ours.get()), 0);  // half a field leaves nothing to align on
    EXPECT_TRUE(peer_sees_close(p.peer.get()));
}

TEST_P(FrameReader, AReadThatReturnsZeroAbandonsTheFrame) {
    SocketPair p = packet_pair();
    ASSERT_TRUE(p.ours.valid());
    const Bytes frame = test_peer::make_frame({1, 2, 3, 4, 5});
    ASSERT_TRUE(put_record(p.peer.get(), Bytes(frame.begin(), frame.begin() + 4)));
    ASSERT_TRUE(put_record(p.peer.get(), {}));  // an empty record reads as 0 bytes
    ASSERT_TRUE(put_record(p.peer.get(), Bytes(frame.begin() + 4, frame.end())));

    StdoutCapture out;
    Read r;
    read_from(p.ours.get(), r);
    EXPECT_EQ(r.frame, nullptr);
    EXPECT_EQ(r.len, 0);
    EXPECT_EQ(lines(out.stop()), (std::vector<std::string>{"<TS> VEKS: [ALL] Reading 6 returned 0 tmp_rd:6",
                                                           "<TS> VEKS: [ERR] Zero bytes from read"}));
}

// Out-of-band data on a UNIX-domain stream is counted as waiting, but a
// non-blocking read() has nothing for us while it is the only byte there.
TEST_P(FrameReader, EagainWaitsForTheChunkAgainEachTimeWithAFreshCount) {
    ASSERT_EQ(::fcntl(pair.ours.get(), F_SETFL, O_NONBLOCK), 0);
    const Bytes frame = test_peer::make_frame({1, 2, 3, 4, 5});
    ASSERT_TRUE(put(pair.peer.get(), Bytes(frame.begin(), frame.begin() + 4)));
    const std::uint8_t mark = 0xEE;
    if (::send(pair.peer.get(), &mark, 1, MSG_OOB) != 1) {
        GTEST_SKIP() << "no out-of-band data on UNIX-domain sockets here: " << std::strerror(errno);
    }
    // Longer than the 100 ticks of one chunk: only fresh counts keep the frame alive.
    constexpr auto kGap = std::chrono::milliseconds(150);
    StdoutCapture out;
    Read r;
    // Taken before the writer starts its gap, so a slow start of the reader
    // cannot make the wait look shorter than the gap.
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        std::this_thread::sleep_until(start + kGap);
        put(pair.peer.get(), Bytes(frame.begin() + 4, frame.end()));
    });
    read_from(pair.ours.get(), r);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    writer.join();
    const std::vector<std::string> log = lines(out.stop());

    ASSERT_NE(r.frame, nullptr);
    EXPECT_EQ(r.bytes(10), frame);
    EXPECT_GE(elapsed, kGap);
    ASSERT_GE(log.size(), 3u);
    ASSERT_EQ(log.size() % 2, 1u);
    for (std::size_t i = 0; i + 1 < log.size(); i += 2) {
        EXPECT_EQ(log[i], "<TS> VEKS: [ALL] Reading 6 returned -1 tmp_rd:1");
        EXPECT_EQ(log[i + 1], "<TS> VEKS: [ERR] EAGAIN:Resource temporarily unavailable");
    }
    // The count is the query's before the read: the rest usually waits by
    // then (7 with the mark), but on a slow machine it may land between the
    // query, which saw the mark alone, and the read that takes it.
    EXPECT_TRUE(log.back() == "<TS> VEKS: [ALL] Reading 6 returned 6 tmp_rd:7" ||
                log.back() == "<TS> VEKS: [ALL] Reading 6 returned 6 tmp_rd:1")
        << log.back();
}

// A regular file answers the waiting query with its size less the read
// position.  Swapping the descriptor for a write-only one, once the reader
// has taken the length field, makes the read of the chunk loop fail.
class FileUnderTheReader : public FrameReader {
protected:
    void SetUp() override {
        FrameReader::SetUp();
        char name[] = "/tmp/vek_reader_XXXXXX";
        file = test_peer::Fd(::mkstemp(name));
        ASSERT_TRUE(file.valid());
        path = name;
        const Bytes field = length_field(5);
        ASSERT_EQ(::write(file.get(), field.data(), 4), 4);
        ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
    }
    void TearDown() override {
        ::unlink(path.c_str());
        FrameReader::TearDown();
    }

    // Reads one frame from the file; change() runs once the length field is gone.
    std::string read_with(const std::function<bool()> &change, Read &r) {
        std::atomic<bool> changed{false};
        const int fd = file.get();
        std::thread other([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (::lseek(fd, 0, SEEK_CUR) != 4 && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            changed = change();
        });
        StdoutCapture out;
        read_from(fd, r);
        other.join();
        EXPECT_TRUE(changed);
        return out.stop();
    }

    test_peer::Fd file;
    std::string path;
};

INSTANTIATE_TEST_SUITE_P(ReadWaits, FileUnderTheReader, ::testing::Values(ReadWait::ticks, ReadWait::poll),
                         ReadWaitName());

TEST_P(FileUnderTheReader, AReadErrorInTheBodyAbandonsTheFrame) {
    // Write-only: the waiting count of the whole file, but every read fails.
    test_peer::Fd write_only(::open(path.c_str(), O_WRONLY));
    ASSERT_TRUE(write_only.valid());
    Read r;
    const std::string log = read_with([&] { return ::dup2(write_only.get(), file.get()) == file.get(); }, r);
    EXPECT_EQ(r.frame, nullptr);
    EXPECT_EQ(r.len, 0);
    EXPECT_EQ(lines(log), (std::vector<std::string>{"<TS> VEKS: [ALL] Reading 6 returned -1 tmp_rd:4",
                                                    "<TS> VEKS: [ERR] Read fd failure:Bad file descriptor"}));
}

TEST_P(FrameReader, AFailedLengthFieldReadIsReportedAsMinusOne) {
    char name[] = "/tmp/vek_reader_XXXXXX";
    const int file = ::mkstemp(name);
    ASSERT_GE(file, 0);
    test_peer::Fd rw(file);
    ASSERT_TRUE(put(file, test_peer::make_frame(pattern(6))));
    test_peer::Fd write_only(::open(name, O_WRONLY));
    ::unlink(name);
    ASSERT_TRUE(write_only.valid());

    StdoutCapture out;
    Read r;
    read_from(write_only.get(), r);
    EXPECT_EQ(texts(out.stop(), "[ERR]"), std::vector<std::string>{"Invalid VEK IPC message length:-1"});
    EXPECT_EQ(r.frame, nullptr);
    EXPECT_EQ(r.len, 0);
}

// ---- The pacing of each mode ------------------------------------------------

class Pacing : public ::testing::Test {
protected:
    void SetUp() override {
        vek_test::enable_output();
        pair = socket_pair();
        ASSERT_TRUE(pair.ours.valid());
    }
    void TearDown() override { vek_test::disable_output(); }

    SocketPair pair;
};

using TickPacing = Pacing;

// The ticks are the default: no setter call here.
TEST_F(TickPacing, AChunkAlreadyWaitingStillCostsOneTick) {
    ASSERT_EQ(get_vek_ipc_read_wait(), VEK_IPC_READ_WAIT_TICKS);
    ASSERT_TRUE(put(pair.peer.get(), test_peer::make_frame({1, 2, 3, 4, 5})));
    Read r;
    {
        WaitCount count(pair.ours.get());
        read_from(pair.ours.get(), r);
        EXPECT_EQ(count.ticks(), 1);
        EXPECT_EQ(count.long_sleeps(), 0);
        EXPECT_EQ(count.polls(), 0);
    }
    ASSERT_NE(r.frame, nullptr);
    EXPECT_EQ(r.len, 10);
}

TEST_F(TickPacing, AChunkThatNeverComesIsGivenUpAfterAHundredTicks) {
    Bytes frame = test_peer::make_frame(pattern(8));
    frame.pop_back();
    ASSERT_TRUE(put(pair.peer.get(), frame));
    Read r;
    StdoutCapture out;
    {
        WaitCount count(pair.ours.get());
        read_from(pair.ours.get(), r);
        EXPECT_EQ(count.ticks(), 1 + 100);  // the first chunk's tick, then the hundred
        EXPECT_EQ(count.long_sleeps(), 0);  // each of them one tick long, never more
    }
    EXPECT_EQ(r.frame, nullptr);
    EXPECT_EQ(texts(out.stop(), "[ERR]"), std::vector<std::string>{"Zero bytes from read"});
}

class PollPacing : public Pacing {
protected:
    void SetUp() override {
        set_vek_ipc_read_wait(VEK_IPC_READ_WAIT_POLL);
        ASSERT_EQ(get_vek_ipc_read_wait(), VEK_IPC_READ_WAIT_POLL);
        Pacing::SetUp();
    }
};

TEST_F(PollPacing, AChunkAlreadyWaitingIsReadWithoutAnyWait) {
    const Bytes frame = test_peer::make_frame(pattern(300));
    ASSERT_TRUE(put(pair.peer.get(), frame));
    StdoutCapture out;
    Read r;
    {
        WaitCount count(pair.ours.get());
        read_from(pair.ours.get(), r);
        EXPECT_EQ(count.ticks(), 0);
        EXPECT_EQ(count.polls(), 0);
    }
    ASSERT_NE(r.frame, nullptr);
    EXPECT_EQ(r.bytes(305), frame);
    EXPECT_EQ(lines(out.stop()),
              std::vector<std::string>{"<TS> VEKS: [ALL] Reading 301 returned 301 tmp_rd:301"});
}

// Each piece comes 60 ms after the reader took the one before: the reader
// waits for it in poll, takes it as it comes, and never sleeps a tick.
TEST_F(PollPacing, ABodyInThreePiecesSixtyMillisecondsApartIsReadWhole) {
    const Bytes frame = test_peer::make_frame(pattern(30));  // 35 bytes
    ASSERT_TRUE(put(pair.peer.get(), Bytes(frame.begin(), frame.begin() + 14)));
    const int ours = pair.ours.get();
    std::thread writer = write_rest_in_pieces(pair.peer.get(), ours, frame, std::chrono::milliseconds(60));
    StdoutCapture out;
    Read r;
    int ticks = -1;
    int polls = -1;
    {
        WaitCount count(ours);
        read_from(ours, r);
        ticks = count.ticks();
        polls = count.polls();
    }
    writer.join();
    const std::string log = out.stop();

    ASSERT_NE(r.frame, nullptr) << log;
    EXPECT_EQ(r.bytes(35), frame);
    EXPECT_EQ(texts(log, "[ALL]"), (std::vector<std::string>{"Reading 31 returned 10 tmp_rd:10",
                                                             "Reading 21 returned 10 tmp_rd:10",
                                                             "Reading 11 returned 11 tmp_rd:11"}));
    EXPECT_TRUE(texts(log, "[ERR]").empty());
    EXPECT_EQ(ticks, 0);
    EXPECT_EQ(polls, 2);  // the first chunk was waiting; one poll for each later one
}

TEST_F(PollPacing, AHundredMillisecondsWithoutAByteGiveUpTheFrame) {
    Bytes frame = test_peer::make_frame(pattern(8));
    frame.pop_back();
    ASSERT_TRUE(put(pair.peer.get(), frame));
    StdoutCapture out;
    Read r;
    const auto start = std::chrono::steady_clock::now();
    {
        WaitCount count(pair.ours.get());
        read_from(pair.ours.get(), r);
        EXPECT_EQ(count.ticks(), 0);
        EXPECT_GE(count.polls(), 1);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.frame, nullptr);
    EXPECT_EQ(r.len, 0);
    EXPECT_EQ(lines(out.stop()), (std::vector<std::string>{"<TS> VEKS: [ALL] Reading 9 returned 8 tmp_rd:8",
                                                           "<TS> VEKS: [ERR] Zero bytes from read"}));
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));
}

// A peer gone inside a frame leaves the socket ready with nothing to count
// until the frame is given up: each such wake costs a tick, so the reader
// polls about once a millisecond instead of spinning on the readiness.
TEST_F(PollPacing, APeerGoneInsideAFrameCostsATickPerWakeNotASpin) {
    Bytes frame = test_peer::make_frame(pattern(20));
    frame.resize(12);
    ASSERT_TRUE(put(pair.peer.get(), frame));
    pair.peer.reset();
    StdoutCapture out;
    Read r;
    int ticks = 0;
    int polls = 0;
    {
        WaitCount count(pair.ours.get());
        read_from(pair.ours.get(), r);
        ticks = count.ticks();
        polls = count.polls();
        EXPECT_EQ(count.long_sleeps(), 0);
    }
    EXPECT_EQ(r.frame, nullptr);
    EXPECT_EQ(texts(out.stop(), "[ERR]"), std::vector<std::string>{"Zero bytes from read"});
    // 100 ms of ticks at most, and a tick after every poll that woke.
    EXPECT_GE(polls, 1);
    EXPECT_LE(polls, 101);
    EXPECT_GE(ticks, polls - 1);
    EXPECT_LE(ticks, 100);
}

void on_signal(int) {}

// Sends SIGUSR1 to the thread that made it every 10 ms until it goes.
class Interrupter {
public:
    Interrupter() : target_(::pthread_self()) {
        struct sigaction sa {};
        sa.sa_handler = on_signal;  // no SA_RESTART; poll is never restarted anyway
        ok_ = ::sigaction(SIGUSR1, &sa, nullptr) == 0;
        thread_ = std::thread([this] {
            while (!done_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (!done_) {
                    ::pthread_kill(target_, SIGUSR1);
                    ++sent_;
                }
            }
        });
    }
    ~Interrupter() { stop(); }
    Interrupter(const Interrupter &) = delete;
    Interrupter &operator=(const Interrupter &) = delete;
    int stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return sent_;
    }
    bool ok() const { return ok_; }

private:
    pthread_t target_;
    bool ok_ = false;
    std::atomic<bool> done_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

// A signal cuts the poll short, but neither ends the wait nor counts as
// data: the reader polls on for what is left of the 100 ms.
TEST_F(PollPacing, SignalsDuringTheWaitNeitherEndItNorShortenIt) {
    struct Case {
        const char *what;
        bool rest_comes;  // the rest of the frame follows 60 ms later
    };
    for (const Case c : {Case{"the rest comes", true}, Case{"nothing comes", false}}) {
        SCOPED_TRACE(c.what);
        SocketPair p = socket_pair();
        const Bytes frame = test_peer::make_frame(pattern(20));
        ASSERT_TRUE(put(p.peer.get(), Bytes(frame.begin(), frame.begin() + 10)));
        const int ours = p.ours.get();
        std::thread writer([&] {
            if (!c.rest_comes || !await_waiting(ours, 0)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            put(p.peer.get(), Bytes(frame.begin() + 10, frame.end()));
        });
        StdoutCapture out;
        Read r;
        int polls = 0;
        int signals = 0;
        const auto start = std::chrono::steady_clock::now();
        {
            Interrupter interrupter;
            ASSERT_TRUE(interrupter.ok());
            WaitCount count(ours);
            read_from(ours, r);
            polls = count.polls();
            signals = interrupter.stop();
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        writer.join();
        const std::string log = out.stop();

        EXPECT_GE(signals, 3);
        EXPECT_GT(polls, 1) << "no poll was cut short and resumed";
        if (c.rest_comes) {
            ASSERT_NE(r.frame, nullptr) << log;
            EXPECT_EQ(r.bytes(25), frame);
            EXPECT_EQ(texts(log, "[ALL]"), (std::vector<std::string>{"Reading 21 returned 6 tmp_rd:6",
                                                                     "Reading 15 returned 15 tmp_rd:15"}));
            EXPECT_TRUE(texts(log, "[ERR]").empty());
        } else {
            EXPECT_EQ(r.frame, nullptr);
            EXPECT_EQ(r.len, 0);
            EXPECT_EQ(texts(log, "[ERR]"), std::vector<std::string>{"Zero bytes from read"});
            EXPECT_GE(elapsed, std::chrono::milliseconds(100));
        }
    }
}

// The descriptor is closed under the reader while it waits for a chunk: the
// wait sees no data (whether its poll began before the close, or after it
// and reports POLLNVAL), so the frame is given up as after any silence,
// without a crash or a message of its own.
TEST_F(PollPacing, ADescriptorClosedDuringTheWaitGivesUpTheFrame) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer reports the deliberate close under the reader itself";
#endif
    const Bytes frame = test_peer::make_frame(pattern(20));
    ASSERT_TRUE(put(pair.peer.get(), Bytes(frame.begin(), frame.begin() + 10)));
    const int ours = pair.ours.release();  // closed by the test below
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        if (!await_waiting(ours, 0)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        closed = ::close(ours) == 0;
    });
    StdoutCapture out;
    Read r;
    const auto start = std::chrono::steady_clock::now();
    read_from(ours, r);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    closer.join();
    const std::string log = out.stop();

    ASSERT_TRUE(closed);
    EXPECT_EQ(r.frame, nullptr);
    EXPECT_EQ(r.len, 0);
    EXPECT_EQ(lines(log), (std::vector<std::string>{"<TS> VEKS: [ALL] Reading 21 returned 6 tmp_rd:6",
                                                    "<TS> VEKS: [ERR] Zero bytes from read"}));
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

}  // namespace
