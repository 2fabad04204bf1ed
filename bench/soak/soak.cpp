// vek_soak: sends and receives many messages of mixed sizes through one
// channel and reports the throughput and the resident memory of the process.
//
//   vek_soak [--messages N] [--tcp] [--require-flat]
//
// The library opens one channel (type 7 over UNIX-domain, or type 5 over TCP
// with --tcp) to an echo peer of ours (a thread with the shared peer
// helpers).  One thread sends every message as fast as the socket takes it;
// the main thread receives the echoes and checks each one against what was
// sent, in order.  Memory is sampled from /proc/self/status (VmHWM, VmRSS)
// at the start and after every tenth of the run; the first tenth, which
// holds messages of every size, the largest included, is the warm-up that
// the end is compared with.
//
// Each receive costs at least one wait tick of the frame reader (1 ms), so
// the rate is bounded near 1000 messages a second: 100,000 messages (the
// default) take about two minutes.  The exit status is 0 when every message
// came back intact (and, with --require-flat, the resident memory grew by
// less than 1 MiB from the end of the warm-up to the end).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer_listener.h"
#include "vek_base_standin.h"
#include "vek_linux_common.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Message i: its size (mostly small, some medium, a few at the reader's
// upper bound) and its bytes, both from i alone, so that the receiver can
// check what comes back without keeping what was sent.
std::size_t size_of(std::uint64_t i) {
    std::uint64_t x = i * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E5ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    if (i % 20000 == 99) return VEK_IPC_MSG_MAX_LEN;     // the largest accepted, early and then now and then
    if (x % 1000 == 0) return 65536 + x % (512 * 1024);  // 0.1 %: large
    if (x % 20 == 0) return 1024 + x % (16 * 1024);      // 5 %: medium
    return VEK_IPC_MSG_MIN_LEN + x % 252;                // small: 5 to 256
}

void fill(std::uint64_t i, std::uint8_t *p, std::size_t n) {
    std::uint32_t x = static_cast<std::uint32_t>(i * 2654435761u) | 1u;
    for (std::size_t k = 0; k < n; ++k) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[k] = static_cast<std::uint8_t>(x);
    }
}

struct Memory {
    long hwm_kb = -1;  // peak resident size so far
    long rss_kb = -1;  // resident size now
};

Memory memory() {
    Memory m;
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:")
            status >> m.hwm_kb;
        else if (key == "VmRSS:")
            status >> m.rss_kb;
        std::string rest;
        std::getline(status, rest);
    }
    return m;
}

// Reads frames and writes each back unchanged until the channel closes.
void echo(test_peer::Fd conn, std::atomic<bool> &failed) {
    Bytes payload;
    while (test_peer::read_frame(conn.get(), payload, 30000)) {
        const Bytes frame = test_peer::make_frame(payload);
        if (!test_peer::write_all(conn.get(), frame.data(), frame.size())) {
            failed = true;
            return;
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::uint64_t messages = 100000;
    bool tcp = false;
    bool require_flat = false;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--messages" && a + 1 < argc) {
            messages = std::strtoull(argv[++a], nullptr, 10);
        } else if (arg == "--tcp") {
            tcp = true;
        } else if (arg == "--require-flat") {
            require_flat = true;
        } else {
            std::fprintf(stderr, "usage: %s [--messages N] [--tcp] [--require-flat]\n", argv[0]);
            return 2;
        }
    }
    if (messages == 0) messages = 1;

    // Quiet: the messages of a healthy run are tracing only.
    vek_debug_flags = 0;

    const std::string name = "soak" + std::to_string(static_cast<long>(::getpid()));
    std::optional<test_peer::Listener> listener;
    int type = VEK_IPC_TYPE_VEKS_ASYNC;
    if (tcp) {
        listener.emplace(test_peer::Listener::tcp_loopback());
        type = VEK_IPC_TYPE_VEKD;
        set_vekd_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
        set_vek_ipc_vekd_port(listener->port());
    } else {
        listener.emplace(test_peer::Listener::unix_at(test_peer::listener_path(type, name, "")));
    }

    ipc_ctx *ctx = nullptr;
    vek_linux_ipc_init(type, name.c_str(), &ctx);
    const vek_status_t opened = vek_linux_ipc_open(type, name.c_str(), &ctx);
    if (opened != VEK_STATUS_SUCCESS) {
        std::fprintf(stderr, "open failed: %s\n", vek_status_string(opened));
        return 1;
    }
    std::atomic<bool> peer_failed{false};
    std::thread peer(echo, listener->accept(10000), std::ref(peer_failed));

    std::atomic<std::uint64_t> send_failures{0};
    std::atomic<std::uint64_t> bytes_sent{0};
    std::thread sender([&] {
        Bytes buf;
        for (std::uint64_t i = 0; i < messages; ++i) {
            const std::size_t n = size_of(i);
            buf.assign(4 + n, 0);  // the reserved slot, then the payload
            fill(i, buf.data() + 4, n);
            if (vek_linux_ipc_send(ctx, buf.data(), static_cast<std::uint32_t>(buf.size())) !=
                VEK_STATUS_SUCCESS) {
                ++send_failures;
            }
            bytes_sent += n;
        }
    });

    std::printf("vek_soak: %llu messages over %s\n", static_cast<unsigned long long>(messages),
                tcp ? "TCP (type 5)" : "UNIX-domain (type 7)");
    std::printf("%10s %10s %12s %12s\n", "messages", "seconds", "VmHWM kB", "VmRSS kB");
    const Memory at_start = memory();
    std::printf("%10s %10s %12ld %12ld\n", "start", "-", at_start.hwm_kb, at_start.rss_kb);

    const auto start = Clock::now();
    const std::uint64_t step = messages / 10 > 0 ? messages / 10 : 1;
    const std::uint64_t first_sample = step;
    Memory first{};
    std::uint64_t received = 0, wrong = 0, empty_calls = 0, bytes_received = 0;
    Bytes expected;
    while (received < messages) {
        std::uint8_t *msg = nullptr;
        std::int32_t len = 0;
        vek_linux_ipc_receive(ctx, 30000, &msg, &len);
        if (len <= 0) {
            // Only the first bytes of an echo were there, or nothing came
            // within the wait: the message comes whole on a later call.
            ++empty_calls;
            if (empty_calls > messages + 1000) break;  // the peer is gone
            continue;
        }
        const std::size_t n = size_of(received);
        expected.resize(n);
        fill(received, expected.data(), n);
        if (static_cast<std::size_t>(len) != n || std::memcmp(msg, expected.data(), n) != 0) ++wrong;
        vek_linux_mem_free(msg);
        bytes_received += static_cast<std::uint64_t>(len);
        ++received;
        if (received == first_sample || received % step == 0) {
            const Memory m = memory();
            if (received == first_sample) first = m;
            const double secs = std::chrono::duration<double>(Clock::now() - start).count();
            std::printf("%10llu %10.1f %12ld %12ld\n", static_cast<unsigned long long>(received), secs,
                        m.hwm_kb, m.rss_kb);
            std::fflush(stdout);
        }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    sender.join();
    vek_linux_ipc_close(&ctx);
    vek_linux_ipc_cleanup(&ctx);
    peer.join();
    const Memory at_end = memory();

    constexpr long kSlackKb = 1024;
    const bool flat = at_end.rss_kb < first.rss_kb + kSlackKb;
    std::printf("%10s %10.1f %12ld %12ld\n", "end", secs, at_end.hwm_kb, at_end.rss_kb);
    std::printf(
        "received %llu of %llu messages, %llu wrong, %llu send failures, %llu calls without a message\n",
        static_cast<unsigned long long>(received), static_cast<unsigned long long>(messages),
        static_cast<unsigned long long>(wrong), static_cast<unsigned long long>(send_failures.load()),
        static_cast<unsigned long long>(empty_calls));
    std::printf("throughput: %.0f messages/s, %.2f MB/s each way (%.1f MB sent)\n", received / secs,
                bytes_received / secs / 1e6, bytes_sent.load() / 1e6);
    std::printf("resident memory from message %llu (end of the warm-up) to the end: %ld kB -> %ld kB (%s)\n",
                static_cast<unsigned long long>(first_sample), first.rss_kb, at_end.rss_kb,
                flat ? "flat" : "grew");

    const bool ok = received == messages && wrong == 0 && send_failures == 0 && !peer_failed;
    return ok && (flat || !require_flat) ? 0 : 1;
}
