// The peer kit on real sockets: frames in any pieces, bad checksums, refused
// lengths, the policy, answers from other threads, overflow, stopping,
// many connections and the limits.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>

#include "peer_fixture.h"

using peer_test::Bytes;
using peer_test::Kit;
using peer_test::Transport;

namespace {

// Drives a peer kit through real connections and checks three views of the same event: the bytes a
// client reads back, what the callbacks stored in kit.events, and the kit's counters. The
// parameterised cases run over both transports, while the later ones use UNIX-domain sockets
// alone. Limits, thread counts and the policy are set before kit.start(), and clients connect
// after it. Connections are looked up by the order in which they opened, so a case waits for
// kit.opened(n) before it relies on the next index. Shared records are read under their mutex
// because kit threads write them.
class KitTransport : public testing::TestWithParam<Transport> {};

// The platform layer's own client reaches the kit where it connects, and
// reads the kit's answer as a frame of its own send.
TEST_P(KitTransport, PlatformClientGetsItsEcho) {
    Kit kit(GetParam());
    kit.start();
    ipc_ctx *ctx = nullptr;
    ASSERT_EQ(vek_linux_ipc_open(1, nullptr, &ctx), VEK_STATUS_SUCCESS);
    // The first four bytes are left for the send to use and the payload starts at offset 4. That
    // is why 20 bytes go out but the receive below reports 16.
    std::uint8_t msg[4 + 16] = {};
    for (int i = 0; i < 16; ++i) msg[4 + i] = static_cast<std::uint8_t>(0xF0 + i);
    ASSERT_EQ(vek_linux_ipc_send(ctx, msg, sizeof msg), VEK_STATUS_SUCCESS);
    std::uint8_t *got = nullptr;
    std::int32_t got_len = 0;
    EXPECT_EQ(vek_linux_ipc_receive(ctx, 2000, &got, &got_len), VEK_STATUS_SUCCESS);
    ASSERT_EQ(got_len, 16);
    EXPECT_EQ(Bytes(got, got + got_len), Bytes(msg + 4, msg + sizeof msg));
    vek_linux_mem_free(got);
    vek_peer_info info{};
    ASSERT_EQ(vek_peer_conn_info(kit.get(), kit.opened(0), &info), VEK_STATUS_SUCCESS);
    EXPECT_EQ(info.tcp, GetParam() == Transport::tcp ? 1 : 0);
    if (GetParam() == Transport::unix_domain) {
        EXPECT_EQ(info.pid, ::getpid());
        EXPECT_EQ(info.uid, static_cast<std::int64_t>(::getuid()));
    } else {
        EXPECT_EQ(info.addr, 0x7f000001u);
        EXPECT_EQ(info.pid, -1);
    }
    // The client has to close before the wait, since its close is the event that ends the
    // connection with VEK_PEER_END_CLOSED.
    vek_linux_ipc_close(&ctx);
    vek_peer_end why{};
    EXPECT_TRUE(kit.wait_closed(info.conn, why));
    EXPECT_EQ(why, VEK_PEER_END_CLOSED);
}

// Two frames back to back, the stream cut once at every byte: the kit
// reads the first piece alone before the rest arrives, and both frames
// come out whole.
TEST_P(KitTransport, FramesSplitAtEveryByte) {
    Kit kit(GetParam(), [](vek_peer *k) { vek_peer_set_threads(k, 2); });
    // With the echo off nothing is written back, so the recorded messages are the sole result to
    // compare.
    kit.events.echo = false;
    kit.start();
    const Bytes a = {1, 2, 3, 4, 5, 6, 7};
    const Bytes b = {0xFF, 0xFE, 0xFD, 0xFC, 0xFB};
    Bytes stream = peer_test::frame_of(a);
    const Bytes second = peer_test::frame_of(b);
    stream.insert(stream.end(), second.begin(), second.end());
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        test_peer::Fd fd = kit.connect();
        ASSERT_TRUE(fd.valid());
        // Each pass opens one new connection, so the pass with cut 1 owns index 0, cut 2 owns
        // index 1, and so on. Closed connections keep their place in this order.
        const vek_peer_conn_t c = kit.opened(cut - 1);
        ASSERT_NE(c, 0u);
        ASSERT_TRUE(peer_test::write_all(fd.get(), Bytes(stream.begin(), stream.begin() + cut)));
        vek_peer_stats st{};
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Waits until the kit has counted exactly the first piece. Without this the kernel could
        // join both writes and the kit would read them as one, leaving the cut untested. The loop
        // also ends when the stats call fails or five seconds pass, and the assertion after it
        // then reports the shortfall.
        while (vek_peer_conn_stats(kit.get(), c, &st) == VEK_STATUS_SUCCESS && st.bytes_in < cut &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_EQ(st.bytes_in, cut);
        ASSERT_TRUE(peer_test::write_all(fd.get(), Bytes(stream.begin() + cut, stream.end())));
        // Messages pile up over all passes, two for each cut. After cut 3 there must be six, and
        // this pass's pair sits at indices 4 and 5.
        ASSERT_TRUE(kit.events.wait([&] { return kit.events.messages.size() == 2 * cut; }));
        std::lock_guard<std::mutex> hold(kit.events.mu);
        EXPECT_EQ(kit.events.messages[2 * cut - 2], std::make_pair(c, a));
        EXPECT_EQ(kit.events.messages[2 * cut - 1], std::make_pair(c, b));
        EXPECT_TRUE(kit.events.drops.empty());
    }
}

// A frame with a bad checksum and a good one in one write: the first is
// dropped with both checksums reported, the second arrives, and the
// connection stays.
TEST_P(KitTransport, BadChecksumDropsOneFrameAndKeepsTheStream) {
    Kit kit(GetParam());
    kit.start();
    test_peer::Fd fd = kit.connect();
    ASSERT_TRUE(fd.valid());
    const vek_peer_conn_t c = kit.opened(0);
    const Bytes bad_payload = {1, 2, 3, 4, 5};  // checksum 0xF0
    const Bytes good_payload = {9, 8, 7, 6, 5, 4};
    // The second argument puts the checksum off by one, so the frame carries 0xF1 where the
    // payload gives 0xF0.
    Bytes both = peer_test::frame_of(bad_payload, 1);
    const Bytes good = peer_test::frame_of(good_payload);
    both.insert(both.end(), good.begin(), good.end());
    ASSERT_TRUE(peer_test::write_all(fd.get(), both));
    // Reading the echo also serves as the synchronisation: the good frame follows the bad one in
    // the stream, so its answer means that both have been handled. Getting these bytes first shows
    // too that the bad frame was not echoed.
    EXPECT_EQ(peer_test::read_n(fd.get(), good.size()), good);
    {
        std::lock_guard<std::mutex> hold(kit.events.mu);
        ASSERT_EQ(kit.events.drops.size(), 1u);
        EXPECT_EQ(kit.events.drops[0].conn, c);
        EXPECT_EQ(kit.events.drops[0].len, 5u);
        EXPECT_EQ(kit.events.drops[0].received, 0xF1);
        EXPECT_EQ(kit.events.drops[0].computed, 0xF0);
        ASSERT_EQ(kit.events.messages.size(), 1u);
        EXPECT_EQ(kit.events.messages[0].second, good_payload);
        EXPECT_TRUE(kit.events.closed.empty());
    }
    vek_peer_stats st{};
    ASSERT_EQ(vek_peer_conn_stats(kit.get(), c, &st), VEK_STATUS_SUCCESS);
    EXPECT_EQ(st.dropped_checksum, 1u);
    EXPECT_EQ(st.frames_in, 1u);
    EXPECT_EQ(st.frames_out, 1u);
    // Dropped frames still count as bytes read, so the total covers both frames although frames_in
    // is 1.
    EXPECT_EQ(st.bytes_in, both.size());
}

// A length field out of bounds closes that connection alone.
TEST_P(KitTransport, RefusedLengthClosesOnlyThatConnection) {
    // Zero, a small value that is still too short, one past the maximum, and the largest 32-bit
    // value, which would turn into -1 if the length were handled as signed.
    const std::uint32_t refused[] = {0, 4, VEK_IPC_MSG_MAX_LEN + 1, 0xFFFFFFFFu};
    Kit kit(GetParam());
    kit.start();
    test_peer::Fd keeper = kit.connect();
    ASSERT_TRUE(keeper.valid());
    // Waits for the keeper to hold index 0, so that the connections in the loop can be counted
    // from 1.
    kit.opened(0);
    std::size_t n = 1;
    for (std::uint32_t len : refused) {
        SCOPED_TRACE("length " + std::to_string(len));
        test_peer::Fd fd = kit.connect();
        const vek_peer_conn_t c = kit.opened(n++);
        ASSERT_TRUE(peer_test::write_all(fd.get(), peer_test::length_only(len)));
        vek_peer_end why{};
        ASSERT_TRUE(kit.wait_closed(c, why));
        EXPECT_EQ(why, VEK_PEER_END_REFUSED_LENGTH);
        EXPECT_TRUE(peer_test::sees_close(fd.get()));
        // The keeper is used again after every refusal, so damage to another connection shows up
        // next to the length that caused it.
        const Bytes ping = peer_test::frame_of({1, 1, 1, 1, 1});
        ASSERT_TRUE(peer_test::write_all(keeper.get(), ping));
        EXPECT_EQ(peer_test::read_n(keeper.get(), ping.size()), ping);
    }
    vek_peer_stats st{};
    ASSERT_EQ(vek_peer_listener_stats(kit.get(), kit.listener(), &st), VEK_STATUS_SUCCESS);
    // Four lengths give four endings. These peers were accepted before their length was read, so
    // accepted is 5 with the keeper, and only the keeper is still open.
    EXPECT_EQ(st.ended[VEK_PEER_END_REFUSED_LENGTH], 4u);
    EXPECT_EQ(st.open, 1u);
    EXPECT_EQ(st.accepted, 5u);
}

// The policy decides instead of the authorization and sees who connects.
TEST_P(KitTransport, PolicyDecidesAndSeesThePeer) {
    Kit kit(GetParam());
    std::atomic<int> asked{0};
    std::vector<vek_peer_info> seen;
    std::mutex seen_mu;
    // Runs on the kit's side while the test thread goes on, hence the mutex and the atomic.
    // fetch_add returns the old value: the first peer sees 0 and gets 0, a refusal, and the second
    // sees 1 and is let in.
    kit.events.policy = [&](const vek_peer_info &info) {
        std::lock_guard<std::mutex> hold(seen_mu);
        seen.push_back(info);
        return asked.fetch_add(1) == 0 ? 0 : 1;  // the first is refused
    };
    kit.use_policy();
    kit.start();
    test_peer::Fd refused = kit.connect();
    ASSERT_TRUE(refused.valid());
    // A refused peer still connects, because the kernel completes the connection before the kit
    // decides; the refusal reaches it as a close. Waiting for that close also fixes which peer was
    // asked about first.
    EXPECT_TRUE(peer_test::sees_close(refused.get()));
    test_peer::Fd taken = kit.connect();
    const Bytes ping = peer_test::frame_of({5, 5, 5, 5, 5});
    ASSERT_TRUE(peer_test::write_all(taken.get(), ping));
    EXPECT_EQ(peer_test::read_n(taken.get(), ping.size()), ping);
    std::lock_guard<std::mutex> hold(seen_mu);
    ASSERT_EQ(seen.size(), 2u);
    for (const vek_peer_info &info : seen) {
        if (GetParam() == Transport::tcp) {
            EXPECT_EQ(info.addr, 0x7f000001u);
            EXPECT_NE(info.port, 0u);
        } else {
            EXPECT_EQ(info.pid, ::getpid());
            EXPECT_EQ(info.gid, static_cast<std::int64_t>(::getgid()));
        }
    }
    vek_peer_stats st{};
    ASSERT_EQ(vek_peer_listener_stats(kit.get(), 0, &st), VEK_STATUS_SUCCESS);
    // A peer turned away by the policy counts as refused and not as accepted, so two connects give
    // one of each.
    EXPECT_EQ(st.refused, 1u);
    EXPECT_EQ(st.ended[VEK_PEER_END_DENIED], 1u);
    EXPECT_EQ(st.accepted, 1u);
    // The host hears of the refused peer, with who it was, and never as a connection.
    std::lock_guard<std::mutex> events(kit.events.mu);
    ASSERT_EQ(kit.events.refused.size(), 1u);
    EXPECT_EQ(kit.events.refused[0].second, VEK_PEER_END_DENIED);
    // The refused peer has the same connection id in the policy call and in the refused callback,
    // which lets a host match the two.
    EXPECT_EQ(kit.events.refused[0].first.conn, seen[0].conn);
    EXPECT_EQ(kit.events.closed.count(seen[0].conn), 0u);
}

// Answers sent from a thread of the host's reach the platform layer's
// client whole and in order.
TEST_P(KitTransport, SendFromAnotherThread) {
    Kit kit(GetParam(), [](vek_peer *k) { vek_peer_set_threads(k, 3); });
    kit.events.echo = false;
    kit.start();
    ipc_ctx *ctx = nullptr;
    ASSERT_EQ(vek_linux_ipc_open(1, nullptr, &ctx), VEK_STATUS_SUCCESS);
    const vek_peer_conn_t c = kit.opened(0);
    constexpr int kAnswers = 200;
    // Sends run on this thread while the test thread reads, so answers are queued from outside the
    // kit's own loops.
    std::thread sender([&] {
        for (int i = 0; i < kAnswers; ++i) {
            // The number of the answer is split over the first and last byte. It ends at 199, so
            // the first byte alone tells the order and the last stays 0.
            std::uint8_t p[8] = {static_cast<std::uint8_t>(i),     1, 2, 3, 4, 5, 6,
                                 static_cast<std::uint8_t>(i >> 8)};
            EXPECT_EQ(vek_peer_send(kit.get(), c, p, sizeof p), VEK_STATUS_SUCCESS);
        }
    });
    set_vek_ipc_read_wait(VEK_IPC_READ_WAIT_POLL);
    for (int i = 0; i < kAnswers; ++i) {
        std::uint8_t *got = nullptr;
        std::int32_t len = 0;
        (void)vek_linux_ipc_receive(ctx, 2000, &got, &len);
        // The status of the receive is ignored, so this length check is what guards the reads of
        // got[0] and got[7] below.
        ASSERT_EQ(len, 8) << "answer " << i;
        EXPECT_EQ(got[0], static_cast<std::uint8_t>(i));
        EXPECT_EQ(got[7], static_cast<std::uint8_t>(i >> 8));
        vek_linux_mem_free(got);
    }
    sender.join();
    vek_linux_ipc_close(&ctx);
}

// A peer that never reads overflows its queue and is closed; another
// client is served all along.
TEST_P(KitTransport, QueueOverflowClosesOnlyThePeerThatDoesNotRead) {
    // 64 KiB holds sixteen of the 4096-byte payloads sent below, so the queue fills soon after the
    // socket itself stops taking data.
    Kit kit(GetParam(), [](vek_peer *k) { vek_peer_set_queue_limit(k, 64 * 1024); });
    kit.start();
    test_peer::Fd sleeper = kit.connect();
    const vek_peer_conn_t c = kit.opened(0);
    test_peer::Fd reader = kit.connect();
    kit.opened(1);
    Bytes payload(4096, 0x5A);
    vek_status_t status = VEK_STATUS_SUCCESS;
    int sent = 0;
    // Sends succeed while the socket buffers and then the queue have room. The bound of 100000
    // keeps the test from running forever if the overflow is never reported.
    while (status == VEK_STATUS_SUCCESS && sent < 100000) {
        status = vek_peer_send(kit.get(), c, payload.data(), static_cast<std::uint32_t>(payload.size()));
        ++sent;
    }
    EXPECT_EQ(status, VEK_STATUS_IPC_NO_PEER);
    vek_peer_end why{};
    ASSERT_TRUE(kit.wait_closed(c, why));
    EXPECT_EQ(why, VEK_PEER_END_OVERFLOW);
    // The connection has ended by now, and a later send gets the same status as the one that
    // overflowed.
    EXPECT_EQ(vek_peer_send(kit.get(), c, payload.data(), 5), VEK_STATUS_IPC_NO_PEER);
    const Bytes ping = peer_test::frame_of({7, 7, 7, 7, 7});
    ASSERT_TRUE(peer_test::write_all(reader.get(), ping));
    EXPECT_EQ(peer_test::read_n(reader.get(), ping.size()), ping);
    vek_peer_stats st{};
    ASSERT_EQ(vek_peer_listener_stats(kit.get(), kit.listener(), &st), VEK_STATUS_SUCCESS);
    EXPECT_EQ(st.ended[VEK_PEER_END_OVERFLOW], 1u);
    EXPECT_GT(st.dropped_unsent, 0u);
}

// Runs each KitTransport case once for either transport, with transport_name supplying the suffix
// of the test name.
INSTANTIATE_TEST_SUITE_P(Transports, KitTransport, testing::Values(Transport::unix_domain, Transport::tcp),
                         peer_test::transport_name);

// A signal handler receives only the signal number, so the kit has to reach it through a global.
// It is set before the handler is installed.
vek_peer *g_signalled_kit = nullptr;
// Whatever vek_peer_stop does has to be async-signal-safe, since it runs here in the middle of
// whatever the thread was doing.
void stop_on_signal(int) {
    vek_peer_stop(g_signalled_kit);
}

TEST(KitRun, StopsFromASignalHandler) {
    vek_peer *kit = nullptr;
    ASSERT_EQ(vek_peer_new(&kit, nullptr), VEK_STATUS_SUCCESS);
    ASSERT_EQ(vek_peer_set_threads(kit, 2), VEK_STATUS_SUCCESS);
    // The process id keeps the socket path apart from that of another test process: pid 4321 gives
    // the id "pks4321".
    set_sock_id(("pks" + std::to_string(::getpid())).c_str());
    set_vekc_ipc_protocol(VEK_IPC_PROTOCOL_UNIX);
    ASSERT_EQ(vek_peer_listen(kit, 1, nullptr, nullptr, nullptr), VEK_STATUS_SUCCESS);
    g_signalled_kit = kit;
    struct sigaction sa {};
    sa.sa_handler = stop_on_signal;
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, nullptr), 0);
    std::atomic<bool> returned{false};
    // A plain variable is enough, because the runner writes it and this thread reads it only after
    // join.
    vek_status_t status = 0;
    std::thread runner([&] {
        status = vek_peer_run(kit);
        returned = true;
    });
    // Gives the runner time to enter vek_peer_run; the check after it shows that the call blocks
    // until it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    // Aims the signal at the runner itself, so the handler interrupts the very thread that is
    // inside vek_peer_run.
    ASSERT_EQ(::pthread_kill(runner.native_handle(), SIGUSR1), 0);
    runner.join();
    EXPECT_EQ(status, VEK_STATUS_SUCCESS);
    EXPECT_EQ(vek_peer_dispatch(kit, 0), VEK_STATUS_IPC_NO_PEER);
    vek_peer_free(kit);
}

// A thousand clients on four loops, each answered.
TEST(KitRun, ThousandConnections) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < 4096) {
        // An unprivileged process may raise its soft limit only up to the hard one. With a hard
        // limit of 1024 the result is 1024, and the case is skipped below.
        lim.rlim_cur = std::min<rlim_t>(4096, lim.rlim_max);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    // Both ends of every connection are in this process, so 1000 clients take 2000 descriptors,
    // and the other 100 leave room for the rest.
    if (lim.rlim_cur < 2100) GTEST_SKIP() << "descriptor limit " << lim.rlim_cur;
    Kit kit(Transport::unix_domain, [](vek_peer *k) { vek_peer_set_threads(k, 4); });
    kit.start();
    constexpr int kClients = 1000;
    std::vector<test_peer::Fd> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(kit.connect());
        ASSERT_TRUE(clients.back().valid()) << i;
    }
    ASSERT_TRUE(kit.events.wait([&] { return kit.events.opened.size() == kClients; }, 20000));
    for (int i = 0; i < kClients; ++i) {
        // The index is split over two bytes to make each payload unique: client 999 sends 0xE7
        // first and 3 last. An answer delivered to the wrong client would therefore be noticed.
        const Bytes f =
            peer_test::frame_of({static_cast<std::uint8_t>(i), 2, 3, 4, static_cast<std::uint8_t>(i >> 8)});
        ASSERT_TRUE(peer_test::write_all(clients[i].get(), f));
    }
    // Reading starts only after every client has written, so the kit has many connections with
    // work at the same time.
    for (int i = 0; i < kClients; ++i) {
        const Bytes f =
            peer_test::frame_of({static_cast<std::uint8_t>(i), 2, 3, 4, static_cast<std::uint8_t>(i >> 8)});
        ASSERT_EQ(peer_test::read_n(clients[i].get(), f.size()), f) << i;
    }
    vek_peer_stats st{};
    ASSERT_EQ(vek_peer_listener_stats(kit.get(), 0, &st), VEK_STATUS_SUCCESS);
    EXPECT_EQ(st.accepted, static_cast<std::uint64_t>(kClients));
    EXPECT_EQ(st.open, static_cast<std::uint64_t>(kClients));
    EXPECT_EQ(st.frames_in, static_cast<std::uint64_t>(kClients));
}

// A silent peer ends idle; one that keeps talking outlives the limit.
TEST(KitLimits, IdleTimeoutEndsOnlyTheSilent) {
    Kit kit(Transport::unix_domain, [](vek_peer *k) { vek_peer_set_idle_timeout(k, 300); });
    kit.start();
    test_peer::Fd silent = kit.connect();
    const vek_peer_conn_t s = kit.opened(0);
    test_peer::Fd talker = kit.connect();
    const vek_peer_conn_t t = kit.opened(1);
    const auto began = std::chrono::steady_clock::now();
    const Bytes ping = peer_test::frame_of({1, 2, 3, 4, 5});
    // Twelve rounds with pauses of 60 ms last at least 720 ms, more than twice the idle limit of
    // 300 ms, while each pause stays well below it.
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(peer_test::write_all(talker.get(), ping));
        ASSERT_EQ(peer_test::read_n(talker.get(), ping.size()), ping);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    vek_peer_end why{};
    ASSERT_TRUE(kit.wait_closed(s, why));
    EXPECT_EQ(why, VEK_PEER_END_IDLE);
    EXPECT_TRUE(peer_test::sees_close(silent.get()));
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
    std::lock_guard<std::mutex> hold(kit.events.mu);
    EXPECT_EQ(kit.events.closed.count(t), 0u);
}

// Over the connection limit a new peer is refused at accept; a place
// freed is taken again.
// The host's refused callback is slow here: a peer that sees its connection
// closed must still find the refusal counted and told.
TEST(KitLimits, ConnectionLimit) {
    Kit kit(Transport::unix_domain, [](vek_peer *k) {
        vek_peer_set_max_connections(k, 2);
        vek_peer_on_refused(k, [](vek_peer *, const vek_peer_info *info, vek_peer_end why, void *u) {
            // Sleeps before taking the mutex, so the delay holds up the refusal without blocking
            // readers of the events.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            auto &ev = *static_cast<peer_test::Events *>(u);
            std::lock_guard<std::mutex> hold(ev.mu);
            ev.refused.emplace_back(*info, why);
            ev.cv.notify_all();
        });
    });
    kit.start();
    test_peer::Fd a = kit.connect();
    test_peer::Fd b = kit.connect();
    // Waits until the kit itself has opened the second connection. A finished connect alone does
    // not prove that both places are taken.
    kit.opened(1);
    test_peer::Fd over = kit.connect();
    ASSERT_TRUE(over.valid());
    EXPECT_TRUE(peer_test::sees_close(over.get()));
    vek_peer_stats st{};
    // Read straight after the close is seen, with no further wait, so this holds only if the kit
    // counts and reports a refusal before it closes the socket.
    ASSERT_EQ(vek_peer_listener_stats(kit.get(), 0, &st), VEK_STATUS_SUCCESS);
    EXPECT_EQ(st.refused, 1u);
    EXPECT_EQ(st.ended[VEK_PEER_END_LIMIT], 1u);
    {
        std::lock_guard<std::mutex> hold(kit.events.mu);
        ASSERT_EQ(kit.events.refused.size(), 1u);
        EXPECT_EQ(kit.events.refused[0].second, VEK_PEER_END_LIMIT);
        EXPECT_EQ(kit.events.refused[0].first.pid, ::getpid());
    }
    a.reset();
    vek_peer_end why{};
    // The place is free only once the kit has noticed the close. Connecting earlier could meet the
    // limit again.
    ASSERT_TRUE(kit.wait_closed(kit.opened(0), why));
    test_peer::Fd again = kit.connect();
    // The refused peer never entered the list of opened connections, so the newcomer has index 2
    // and not 3.
    EXPECT_NE(kit.opened(2), 0u);
}

// A host with a loop of its own: the kit's descriptor polls readable and
// one dispatch serves what came.
TEST(KitEmbed, DispatchServesOnTheHostsThread) {
    Kit kit(Transport::unix_domain);
    // Listens without kit.start(), so the kit makes progress only inside the dispatch calls of
    // this thread.
    ASSERT_EQ(vek_peer_listen(kit.get(), 1, nullptr, nullptr, nullptr), VEK_STATUS_SUCCESS);
    const int fd = vek_peer_fd(kit.get());
    ASSERT_GE(fd, 0);
    // Nothing has connected yet, and a wait of 0 returns at once with a timeout instead of
    // blocking.
    EXPECT_EQ(vek_peer_dispatch(kit.get(), 0), VEK_STATUS_IPC_TIMEOUT);
    ipc_ctx *ctx = nullptr;
    // Open and send both succeed before any dispatch, because the kernel holds the pending
    // connection and its bytes until the kit takes them.
    ASSERT_EQ(vek_linux_ipc_open(1, nullptr, &ctx), VEK_STATUS_SUCCESS);
    std::uint8_t msg[4 + 5] = {0, 0, 0, 0, 1, 2, 3, 4, 5};
    ASSERT_EQ(vek_linux_ipc_send(ctx, msg, sizeof msg), VEK_STATUS_SUCCESS);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Accepting the connection and reading its frame may take separate dispatches, so the loop
    // goes on until a message is recorded or five seconds pass.
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) (void)vek_peer_dispatch(kit.get(), 0);
        // Locked only after the dispatch has returned: the callbacks run on this same thread and
        // take this mutex, so holding it across the call would deadlock.
        std::lock_guard<std::mutex> hold(kit.events.mu);
        if (!kit.events.messages.empty()) break;
    }
    std::uint8_t *got = nullptr;
    std::int32_t len = 0;
    (void)vek_linux_ipc_receive(ctx, 2000, &got, &len);
    EXPECT_EQ(Bytes(got, got + len), Bytes(msg + 4, msg + 9));
    vek_linux_mem_free(got);
    vek_linux_ipc_close(&ctx);
    // Stopping is lasting: the next dispatch reports VEK_STATUS_IPC_NO_PEER, which a host's loop
    // can tell from the timeout of an idle kit.
    vek_peer_stop(kit.get());
    EXPECT_EQ(vek_peer_dispatch(kit.get(), 0), VEK_STATUS_IPC_NO_PEER);
}

}  // namespace
