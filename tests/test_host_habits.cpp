// What ordinary hosts do to a stream, on real sockets: a listener that hands
// accepted sockets to workers with dup and closes them itself, that calls the
// reader with the -1 of a failed accept, that keeps peers which stall and
// never pay; pipes and FIFOs; a timer signal every 100 µs; and several
// threads sending on one context.  No frame may be lost but one that was
// given up, and none may come out that the peer did not send.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc_fixture.h"
#include "vek_linux_common.h"

using namespace ipc_test;
using Clock = std::chrono::steady_clock;

namespace {

// ---- Connections and frames ----------------------------------------------

// One connection, as a listener holds it: ours is what it reads.
struct Conn {
    test_peer::Fd ours;
    test_peer::Fd peer;
};

// A UNIX-domain pair, or a TCP connection over the loopback to a listener
// that the caller keeps for all its connections.
Conn connect_over(Transport t, const std::optional<test_peer::Listener> &tcp) {
    if (t == Transport::unix_domain) {
        SocketPair p = socket_pair();
        return {std::move(p.ours), std::move(p.peer)};
    }
    Conn c;
    c.peer = test_peer::Fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(tcp->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.peer.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        c.ours = tcp->accept(5000);
    }
    return c;
}

// Frames whose payload is tagged with a number, so that a frame the peer
// never sent, or one out of order, shows.
Bytes tagged(std::uint32_t tag, std::size_t size = 40) {
    Bytes b = pattern(size, static_cast<std::uint8_t>(tag * 31 + 7));
    std::memcpy(b.data(), &tag, sizeof tag);
    return b;
}

// A frame with another whole frame hidden in it: its first 12 bytes, sent
// before a stall, are the length field and 8 filler bytes; its rest starts
// with the hidden frame.  A reader that lost the debt of the rest would hand
// out the hidden frame, which the peer never sent as a frame.
struct Trap {
    Bytes start;
    Bytes rest;
};
Trap trap(const Bytes &hidden) {
    const Bytes frame = test_peer::make_frame(concat({Bytes(8, 0xEE), test_peer::make_frame(hidden)}));
    return {Bytes(frame.begin(), frame.begin() + 12), Bytes(frame.begin() + 12, frame.end())};
}
const Bytes kHidden = tagged(0xDEAD);

// The payload of one frame read as a listener reads: wait until readable,
// read; a call that gives no frame is tried again, until timeout_ms.  Empty
// when none came.
Bytes next_payload(int fd, int timeout_ms = 3000) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < until) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 50) <= 0) continue;
        std::int32_t len = 0;
        std::uint8_t *frame = vek_ipc_read_message(fd, &len);
        if (frame != nullptr) {
            Bytes payload(frame + 4, frame + len - 1);
            std::free(frame);
            return payload;
        }
        // The peer closed, or the connection was cut: nothing more comes.
        char byte = 0;
        if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
}

// Sends the start of a frame and lets the reader give up on it (it waits
// about 100 ms for the rest): the rest is owed from then on.
bool give_up_on(int ours, int peer, const Bytes &start) {
    if (!put(peer, start) || !await_waiting(ours, static_cast<int>(start.size()))) return false;
    std::int32_t len = -7;
    std::uint8_t *frame = vek_ipc_read_message(ours, &len);
    std::free(frame);
    return frame == nullptr && len == 0;
}

// True while the peer's end has not been shut down by the reader.
bool still_connected(int peer) {
    char byte = 0;
    const ssize_t n = ::recv(peer, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

class Habit : public ::testing::TestWithParam<TransportWait> {
protected:
    void SetUp() override {
        use_read_wait(read_wait_of(GetParam()));
        if (transport() == Transport::tcp) tcp.emplace(test_peer::Listener::tcp_loopback());
        vek_test::disable_output();
    }
    Transport transport() const { return transport_of(GetParam()); }
    Conn conn() { return connect_over(transport(), tcp); }

    std::optional<test_peer::Listener> tcp;
};

INSTANTIATE_TEST_SUITE_P(Modes, Habit, every_transport_and_wait(), TransportWaitName());

// Pipes and FIFOs, in both read-wait modes.
class PipeHabit : public ::testing::TestWithParam<ReadWait> {
protected:
    void SetUp() override {
        use_read_wait(GetParam());
        vek_test::disable_output();
    }
};

struct ReadWaitName {
    template <typename Info>
    std::string operator()(const Info &param_info) const {
        return read_wait_name(param_info.param);
    }
};

INSTANTIATE_TEST_SUITE_P(Modes, PipeHabit, ::testing::Values(ReadWait::ticks, ReadWait::poll),
                         ReadWaitName());

// Sending, over both transports: the read-wait mode has no part in it.
class SendHabit : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override { vek_test::disable_output(); }
};

INSTANTIATE_TEST_SUITE_P(Transports, SendHabit, ::testing::Values(Transport::unix_domain, Transport::tcp),
                         TransportName());

// ---- Debts follow the socket -----------------------------------------------

enum class HandOff { dup, dup2, fcntl_dupfd };

int hand_off(HandOff how, int fd) {
    switch (how) {
        case HandOff::dup: return ::dup(fd);
        case HandOff::dup2: return ::dup2(fd, 900 + fd);
        case HandOff::fcntl_dupfd: return ::fcntl(fd, F_DUPFD_CLOEXEC, 700);
    }
    return -1;
}

// A listener gives up on a frame, hands the socket to a worker by each of
// the three ways and closes its own number; the worker pays the rest and
// reads the frame behind it, never the frame hidden in the rest.  The
// connection is not cut either.
TEST_P(Habit, ADebtIsPaidThroughADescriptorHandedOnAfterTheOriginalIsClosed) {
    for (const HandOff how : {HandOff::dup, HandOff::dup2, HandOff::fcntl_dupfd}) {
        SCOPED_TRACE(static_cast<int>(how));
        Conn c = conn();
        ASSERT_TRUE(c.ours.valid());
        const Trap t = trap(kHidden);
        ASSERT_TRUE(give_up_on(c.ours.get(), c.peer.get(), t.start));
        const test_peer::Fd worker(hand_off(how, c.ours.get()));
        ASSERT_TRUE(worker.valid());
        c.ours.reset();
        // Before the worker reads, another connection gives up on a frame:
        // the debts of sockets that are gone are dropped then, and this
        // one, whose first descriptor is closed, is not gone.
        Conn other = conn();
        ASSERT_TRUE(other.ours.valid());
        ASSERT_TRUE(give_up_on(other.ours.get(), other.peer.get(), t.start));
        ASSERT_TRUE(put(c.peer.get(), concat({t.rest, test_peer::make_frame(tagged(1))})));
        EXPECT_EQ(next_payload(worker.get()), tagged(1));
        EXPECT_TRUE(still_connected(c.peer.get()));
    }
}

// The other way round: the closed number is reused for a new connection
// and read first.  Its own frame comes out, and the old connection keeps its
// debt for its worker.
TEST_P(Habit, AReadOnAReusedNumberLeavesTheHandedOnDebtAlone) {
    Conn first = conn();
    ASSERT_TRUE(first.ours.valid());
    const Trap t = trap(kHidden);
    ASSERT_TRUE(give_up_on(first.ours.get(), first.peer.get(), t.start));
    const int number = first.ours.get();
    const test_peer::Fd worker(::dup(number));
    Conn second = conn();
    ASSERT_TRUE(second.ours.valid());
    // The host closes its number, and the new connection gets it, as the
    // next accept would.
    first.ours.reset();
    ASSERT_EQ(::dup2(second.ours.get(), number), number);
    second.ours = test_peer::Fd(number);
    ASSERT_TRUE(put(second.peer.get(), test_peer::make_frame(tagged(2))));
    EXPECT_EQ(next_payload(second.ours.get()), tagged(2));

    ASSERT_TRUE(put(first.peer.get(), concat({t.rest, test_peer::make_frame(tagged(3))})));
    EXPECT_EQ(next_payload(worker.get()), tagged(3));
}

// ---- Debts cannot be exhausted ------------------------------------------------

// Runs body(i) for i in [0, n) in threads of their own, all at once, so
// that n give-ups cost one wait instead of n.
template <typename Body>
void all_at_once(int n, Body body) {
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) threads.emplace_back([&body, i] { body(i); });
    for (std::thread &t : threads) t.join();
}

// Seventy connections stall once each and the host closes them with close(2),
// as listeners do; then a live connection stalls and is realigned, not cut.
TEST_P(Habit, DebtsOfSocketsTheHostClosedDoNotCrowdOutALiveStall) {
    constexpr int kClosed = 70;
    std::vector<Conn> closed(kClosed);
    for (Conn &c : closed) {
        c = conn();
        ASSERT_TRUE(c.ours.valid());
    }
    std::atomic<int> gave_up{0};
    all_at_once(kClosed, [&](int i) {
        if (give_up_on(closed[i].ours.get(), closed[i].peer.get(), trap(kHidden).start)) ++gave_up;
    });
    ASSERT_EQ(gave_up.load(), kClosed);
    // The live connection was accepted before the others closed, so its
    // number is none of theirs.
    Conn live = conn();
    ASSERT_TRUE(live.ours.valid());
    for (Conn &c : closed) c.ours.reset();  // the host's close, not the library's

    const Trap t = trap(kHidden);
    ASSERT_TRUE(give_up_on(live.ours.get(), live.peer.get(), t.start));
    ASSERT_TRUE(put(live.peer.get(), concat({t.rest, test_peer::make_frame(tagged(4))})));
    EXPECT_EQ(next_payload(live.ours.get()), tagged(4));
    EXPECT_TRUE(still_connected(live.peer.get())) << "the live connection was cut";
}

// A hundred peers stall once and never send the rest, and stay connected;
// ten innocent ones then stall once each and pay: none of them is cut, and
// every frame they send after their stall comes out.
TEST_P(Habit, PeersThatNeverPayDoNotGetInnocentOnesCut) {
    constexpr int kDebtors = 100;
    constexpr int kInnocent = 10;
    constexpr int kFramesAfter = 20;
    std::vector<Conn> debtors(kDebtors);
    std::vector<Conn> innocent(kInnocent);
    for (Conn &c : debtors) {
        c = conn();
        ASSERT_TRUE(c.ours.valid());
    }
    for (Conn &c : innocent) {
        c = conn();
        ASSERT_TRUE(c.ours.valid());
    }
    std::atomic<int> gave_up{0};
    all_at_once(kDebtors, [&](int i) {
        if (give_up_on(debtors[i].ours.get(), debtors[i].peer.get(), trap(kHidden).start)) ++gave_up;
    });
    ASSERT_EQ(gave_up.load(), kDebtors);

    std::atomic<int> intact{0};
    std::atomic<int> cut{0};
    all_at_once(kInnocent, [&](int i) {
        const Trap t = trap(kHidden);
        if (!give_up_on(innocent[i].ours.get(), innocent[i].peer.get(), t.start)) return;
        Bytes rest = t.rest;
        for (int n = 0; n < kFramesAfter; ++n) {
            const Bytes frame = test_peer::make_frame(tagged(static_cast<std::uint32_t>(100 * i + n)));
            rest.insert(rest.end(), frame.begin(), frame.end());
        }
        if (!put(innocent[i].peer.get(), rest)) return;
        for (int n = 0; n < kFramesAfter; ++n) {
            if (next_payload(innocent[i].ours.get()) == tagged(static_cast<std::uint32_t>(100 * i + n)))
                ++intact;
        }
        if (!still_connected(innocent[i].peer.get())) ++cut;
    });
    EXPECT_EQ(cut.load(), 0);
    EXPECT_EQ(intact.load(), kInnocent * kFramesAfter);
}

// ---- Threads: -1, dup, close, stall and pay at once ----------------------------

// Sixteen threads each stall a frame on a connection of their own, hand it
// on with dup, close the old number, pay and read on, while each also calls
// the reader with -1 (a failed accept) between its steps.  No debt is lost
// to another thread's -1 or close, and no frame comes out that the peer did
// not send.  Run under the thread sanitizer too.
TEST_P(Habit, SixteenThreadsStallDupCloseAndReadMinusOneWithoutLosingADebt) {
    constexpr int kThreads = 16;
    constexpr int kRounds = 4;
    std::vector<Conn> conns(kThreads);
    for (Conn &c : conns) {
        c = conn();
        ASSERT_TRUE(c.ours.valid());
    }
    std::atomic<bool> done{false};
    std::atomic<int> intact{0};
    std::atomic<int> wrong{0};
    // A host thread whose accept keeps failing.
    std::thread failing_accepts([&] {
        while (!done.load()) {
            std::int32_t len = 0;
            if (vek_ipc_read_message(-1, &len) != nullptr || len != 0) ++wrong;
        }
    });
    all_at_once(kThreads, [&](int i) {
        test_peer::Fd ours = std::move(conns[i].ours);
        const int peer = conns[i].peer.get();
        for (int round = 0; round < kRounds; ++round) {
            const Trap t = trap(kHidden);
            if (!give_up_on(ours.get(), peer, t.start)) {
                ++wrong;
                return;
            }
            std::int32_t len = 0;
            (void)vek_ipc_read_message(-1, &len);
            test_peer::Fd worker(::dup(ours.get()));
            ours = std::move(worker);  // the old number is closed here
            const auto tag = static_cast<std::uint32_t>(1000 * i + round);
            if (!put(peer, concat({t.rest, test_peer::make_frame(tagged(tag))}))) return;
            (void)vek_ipc_read_message(-1, &len);
            const Bytes got = next_payload(ours.get());
            ++(got == tagged(tag) ? intact : wrong);
        }
    });
    done = true;
    failing_accepts.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(intact.load(), kThreads * kRounds);
}

// ---- Pipes and FIFOs ----------------------------------------------------------

// A pipe owes nothing: it cannot be realigned, so the reader reads it as it
// stands.  A whole frame written after a give-up comes out whole instead of
// being eaten as the rest of the frame given up.
TEST_P(PipeHabit, APipeOwesNothingAfterAGiveUp) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const test_peer::Fd rd(fds[0]);
    const test_peer::Fd wr(fds[1]);
    const Bytes start = trap(kHidden).start;
    ASSERT_TRUE(give_up_on(rd.get(), wr.get(), start));
    ASSERT_TRUE(put(wr.get(), test_peer::make_frame(tagged(5))));
    EXPECT_EQ(next_payload(rd.get()), tagged(5));
}

// A refused length field on a pipe: nothing can be shut down, and what
// follows the field stays in the pipe, unread, as it would without any
// realignment.
TEST_P(PipeHabit, ARefusedLengthFieldOnAPipeLeavesTheRestInIt) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const test_peer::Fd rd(fds[0]);
    const test_peer::Fd wr(fds[1]);
    const Bytes frame = test_peer::make_frame(tagged(6));
    ASSERT_TRUE(put(wr.get(), concat({length_field(3), Bytes(9, 0x11), frame})));
    std::int32_t len = -7;
    EXPECT_EQ(vek_ipc_read_message(rd.get(), &len), nullptr);
    EXPECT_EQ(waiting(rd.get()), static_cast<int>(9 + frame.size()));
}

// A FIFO that a listener reopens keeps its number and its inode.  The first
// writer leaves half a frame and goes; the next writer's whole frame comes
// out whole, not eaten as the first one's rest.
TEST_P(PipeHabit, AReopenedFifoGivesTheNextWritersFrameWhole) {
    const std::string path = "/tmp/vek-habit-fifo-" + std::to_string(::getpid());
    ::unlink(path.c_str());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    test_peer::Fd rd(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_TRUE(rd.valid());
    const int number = rd.get();
    {
        const test_peer::Fd first(::open(path.c_str(), O_WRONLY));
        ASSERT_TRUE(give_up_on(rd.get(), first.get(), trap(kHidden).start));
    }
    rd.reset();
    rd = test_peer::Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_EQ(rd.get(), number);
    const test_peer::Fd next(::open(path.c_str(), O_WRONLY));
    ASSERT_TRUE(put(next.get(), test_peer::make_frame(tagged(7))));
    EXPECT_EQ(next_payload(rd.get()), tagged(7));
    ::unlink(path.c_str());
}

// Reads and drops what arrives on fd until done is set, so that senders
// stuck on a reader that has given up finish instead of waiting for room.
void drain_until(int fd, const std::atomic<bool> &done) {
    std::vector<std::uint8_t> sink(1 << 16);
    while (!done.load()) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 20) > 0 && ::read(fd, sink.data(), sink.size()) <= 0) return;
    }
}

// ---- A timer signal every 100 µs ------------------------------------------------

void on_timer(int) {}

// SIGALRM every 100 µs, without SA_RESTART, for the life of the object; the
// threads that must not take it block it themselves.
class TimerSignal {
public:
    TimerSignal() {
        struct sigaction action {};
        action.sa_handler = on_timer;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGALRM, &action, &old_);
        const itimerval every{{0, 100}, {0, 100}};
        ::setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~TimerSignal() {
        const itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &old_, nullptr);
    }
    TimerSignal(const TimerSignal &) = delete;
    TimerSignal &operator=(const TimerSignal &) = delete;

private:
    struct sigaction old_ {};
};

void block_timer_here() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A peer that pauses 60 ms inside every frame, well within the reader's
// 100 ms: under the signals each of those waits must still last its whole
// 100 ms, so no frame is given up.  Read through the receive, as a client.
TEST_P(Habit, TimerSignalsDoNotShortenTheWaitForAChunk) {
    constexpr int kFrames = 15;
    Channel channel(transport());
    ASSERT_TRUE(channel.ok());
    const int peer = channel.peer.get();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        block_timer_here();
        for (int n = 0; n < kFrames && !stop.load(); ++n) {
            const Bytes frame = test_peer::make_frame(tagged(static_cast<std::uint32_t>(n), 300));
            if (!put(peer, Bytes(frame.begin(), frame.begin() + 100))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            if (!put(peer, Bytes(frame.begin() + 100, frame.end()))) return;
        }
    });
    int intact = 0;
    int wrong = 0;
    {
        const TimerSignal signals;
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (intact + wrong < kFrames && Clock::now() < until) {
            std::uint8_t *msg = nullptr;
            std::int32_t len = 0;
            vek_linux_ipc_receive(channel.ctx, 500, &msg, &len);
            if (len > 0) {
                ++(Bytes(msg, msg + len) == tagged(static_cast<std::uint32_t>(intact + wrong), 300) ? intact
                                                                                                    : wrong);
            }
            vek_linux_mem_free(msg);
        }
    }
    stop = true;
    writer.join();
    EXPECT_EQ(intact, kFrames);
    EXPECT_EQ(wrong, 0);
}

// Under the signals a frame whose rest never comes is still given up only
// after about 100 ms, in either mode.
TEST_P(Habit, UnderTimerSignalsAStalledFrameIsGivenUpAfterAHundredMilliseconds) {
    Conn c = conn();
    ASSERT_TRUE(c.ours.valid());
    ASSERT_TRUE(put(c.peer.get(), trap(kHidden).start));
    ASSERT_TRUE(await_waiting(c.ours.get(), 12));
    std::int32_t len = -7;
    const TimerSignal signals;
    const auto start = Clock::now();
    EXPECT_EQ(vek_ipc_read_message(c.ours.get(), &len), nullptr);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_GE(waited.count(), 95) << "a signal shortened the wait";
}

// 1 MiB frames sent by a thread that takes the signals: every frame goes out
// whole and the peer reads each one intact.
TEST_P(SendHabit, TimerSignalsDoNotTearALargeSend) {
    constexpr int kFrames = 24;
    Channel channel(GetParam());
    ASSERT_TRUE(channel.ok());
    const int peer = channel.peer.get();
    // Small buffers: each frame leaves in many pieces, each a write that a
    // signal can interrupt.
    const int small = 64 * 1024;
    ASSERT_EQ(::setsockopt(channel.ctx->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    std::atomic<int> intact{0};
    std::atomic<bool> sent_all{false};
    std::thread reader([&] {
        block_timer_here();
        Bytes payload;
        for (int n = 0; n < kFrames; ++n) {
            if (!test_peer::read_frame(peer, payload, 10000)) break;
            if (payload == tagged(static_cast<std::uint32_t>(n), 1 << 20)) ++intact;
        }
        drain_until(peer, sent_all);
    });
    int sent = 0;
    {
        const TimerSignal signals;
        for (int n = 0; n < kFrames; ++n) {
            const Bytes buf = with_slot(tagged(static_cast<std::uint32_t>(n), 1 << 20));
            if (vek_linux_ipc_send(channel.ctx, buf.data(), static_cast<std::uint32_t>(buf.size())) ==
                VEK_STATUS_SUCCESS) {
                ++sent;
            }
        }
    }
    sent_all = true;
    reader.join();
    EXPECT_EQ(sent, kFrames);
    EXPECT_EQ(intact.load(), kFrames);
}

// ---- Several senders on one socket ------------------------------------------------

// Four threads send 256 KiB frames at once, through one context, or through
// contexts of their own on descriptors made by dup: the frames take turns,
// and the peer reads every one whole, each thread's in its own order.
TEST_P(SendHabit, FourThreadsSendingLargeFramesOnOneSocketDoNotInterleave) {
    constexpr int kThreads = 4;
    constexpr int kEach = 40;
    constexpr std::size_t kSize = 256 * 1024;
    for (const bool dup_each : {false, true}) {
        SCOPED_TRACE(dup_each ? "a descriptor of its own per thread" : "one context");
        Channel channel(GetParam());
        ASSERT_TRUE(channel.ok());
        const int peer = channel.peer.get();
        std::atomic<int> intact{0};
        std::atomic<int> wrong{0};
        std::atomic<bool> sent_all{false};
        std::thread reader([&] {
            int next[kThreads] = {};
            Bytes payload;
            for (int n = 0; n < kThreads * kEach; ++n) {
                if (!test_peer::read_frame(peer, payload, 10000) || payload.size() != kSize) {
                    ++wrong;
                    drain_until(peer, sent_all);
                    return;
                }
                std::uint32_t tag = 0;
                std::memcpy(&tag, payload.data(), sizeof tag);
                const int t = static_cast<int>(tag / 1000);
                const bool ok = t < kThreads && tag % 1000 == static_cast<std::uint32_t>(next[t]) &&
                                payload == tagged(tag, kSize);
                if (ok) ++next[t];
                ++(ok ? intact : wrong);
            }
        });
        std::atomic<int> failed{0};
        all_at_once(kThreads, [&](int t) {
            ipc_ctx own = *channel.ctx;
            test_peer::Fd fd(dup_each ? ::dup(channel.ctx->fd) : -1);
            if (dup_each) own.fd = fd.get();
            ipc_ctx *ctx = dup_each ? &own : channel.ctx;
            for (int n = 0; n < kEach; ++n) {
                const Bytes buf = with_slot(tagged(static_cast<std::uint32_t>(1000 * t + n), kSize));
                if (vek_linux_ipc_send(ctx, buf.data(), static_cast<std::uint32_t>(buf.size())) !=
                    VEK_STATUS_SUCCESS) {
                    ++failed;
                }
            }
        });
        sent_all = true;
        reader.join();
        EXPECT_EQ(failed.load(), 0);
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(intact.load(), kThreads * kEach);
    }
}

}  // namespace
