// The read-wait modes on their own: the tick the ticks mode sleeps (one
// usleep(1000), and for tuning a host daemon the same with a timer slack of
// 1 ns), which the round trips' floors are made of; and messages per second
// one way on one channel in both modes.  The round trips in each mode are
// in round_trips.cpp, beside their floors.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "bench_fixture.h"
#include "peer_listener.h"
#include "vek_base_standin.h"
#include "vek_linux_common.h"

namespace vek_bench {
namespace {

void wait_tick(benchmark::State &state, unsigned long slack_ns) {
    const int before = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (slack_ns != 0) ::prctl(PR_SET_TIMERSLACK, slack_ns, 0, 0, 0);
    for (auto _ : state) ::usleep(1000);
    if (slack_ns != 0 && before > 0) ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(before), 0, 0, 0);
}

// Writes 5-byte frames to fd as fast as the socket takes them, sixty-four
// a write so that the writer stays ahead, until stop or the end.
void write_frames(int fd, const std::atomic<bool> &stop) {
    const Bytes one = test_peer::make_frame(payload_of(kSmall));
    Bytes many;
    for (int i = 0; i < 64; ++i) many.insert(many.end(), one.begin(), one.end());
    while (!stop.load(std::memory_order_relaxed)) {
        if (!test_peer::write_all(fd, many.data(), many.size())) break;
    }
}

// Messages per second one way on one channel: a peer thread writes 5-byte
// frames as fast as the socket takes them, the library receives them one
// by one.
void one_way(benchmark::State &state, std::uint32_t wait) {
    vek_debug_flags = 0;
    const ReadWait mode(wait);
    const std::string id = "benchow" + std::to_string(static_cast<long>(::getpid()));
    set_sock_id(id.c_str());
    test_peer::Listener l =
        test_peer::Listener::unix_at(test_peer::listener_path(VEK_IPC_TYPE_VEKC_SYNC, "", id));
    set_vekc_ipc_protocol(VEK_IPC_PROTOCOL_UNIX);
    ipc_ctx *ctx = nullptr;
    if (vek_linux_ipc_open(VEK_IPC_TYPE_VEKC_SYNC, "bench", &ctx) != VEK_STATUS_SUCCESS) {
        state.SkipWithError("open failed");
        return;
    }
    test_peer::Fd conn = l.accept(5000);  // with the listener's raised send buffer
    std::atomic<bool> stop{false};
    const int peer = conn.get();
    std::thread writer([peer, &stop] { write_frames(peer, stop); });
    for (auto _ : state) {
        std::uint8_t *msg = nullptr;
        std::int32_t len = 0;
        const vek_status_t status = vek_linux_ipc_receive(ctx, 10000, &msg, &len);
        vek_linux_mem_free(msg);
        if (status != VEK_STATUS_SUCCESS || len != static_cast<std::int32_t>(kSmall)) {
            state.SkipWithError("receive failed");
            break;
        }
    }
    stop = true;
    ::shutdown(peer, SHUT_RDWR);  // a writer blocked for room sees the end
    writer.join();
    vek_linux_ipc_close(&ctx);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

void register_wait_ticks() {
    using benchmark::kMicrosecond;
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("wait_tick/usleep_1000", wait_tick, 0UL)->Unit(kMicrosecond)->UseRealTime();
    RegisterBenchmark("wait_tick/usleep_1000/slack_1ns", wait_tick, 1UL)->Unit(kMicrosecond)->UseRealTime();
}

void register_one_way_rates() {
    benchmark::RegisterBenchmark("oneway_5B/unix/library", one_way, VEK_IPC_READ_WAIT_TICKS)->UseRealTime();
    benchmark::RegisterBenchmark("oneway_5B/unix/library/poll", one_way, VEK_IPC_READ_WAIT_POLL)
        ->UseRealTime();
}

}  // namespace vek_bench
