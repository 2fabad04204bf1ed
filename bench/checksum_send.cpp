// The checksum and the send beside their raw parts: the checksum of 1 MiB
// beside a memcpy of 1 MiB; a send of 1 MiB to /dev/null beside a
// zero-filled allocation and a copy of 1 MiB; a send of 5 bytes on a
// UNIX-domain socket beside one send(2) of the same frame, which shows what
// the send's turn on its socket (an fstat and an uncontended lock) and its
// framing cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bench_fixture.h"
#include "ipc/frame.h"
#include "peer_listener.h"
#include "vek_base_standin.h"
#include "vek_linux_common.h"

namespace vek_bench {
namespace {

void checksum_1mib(benchmark::State &state) {
    const Bytes payload = payload_of(kLarge);
    for (auto _ : state) {
        benchmark::DoNotOptimize(vek::frame::checksum(payload.data(), static_cast<std::uint32_t>(kLarge)));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge));
}

void memcpy_1mib(benchmark::State &state) {
    const Bytes payload = payload_of(kLarge);
    Bytes copy(kLarge);
    for (auto _ : state) {
        std::memcpy(copy.data(), payload.data(), kLarge);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge));
}

// Owns a descriptor of /dev/null.
class DevNull {
public:
    DevNull() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
    ~DevNull() {
        if (fd_ >= 0) ::close(fd_);
    }
    DevNull(const DevNull &) = delete;
    DevNull &operator=(const DevNull &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The library's send of one message buffer on a context over fd, until it fails.
void library_sends(benchmark::State &state, int fd, std::size_t size) {
    vek_debug_flags = 0;
    ipc_ctx ctx{fd, VEK_IPC_TYPE_VEKC_SYNC, nullptr};
    const Bytes buf = caller_buffer(payload_of(size));
    for (auto _ : state) {
        if (vek_linux_ipc_send(&ctx, buf.data(), static_cast<std::uint32_t>(buf.size())) !=
            VEK_STATUS_SUCCESS) {
            state.SkipWithError("send failed");
            break;
        }
    }
}

// A context on /dev/null: the send frames the message, finds no socket and
// writes it.
void send_1mib_to_devnull(benchmark::State &state) {
    DevNull null_out;
    library_sends(state, null_out.fd(), kLarge);
}

// A UNIX-domain pair whose far end a thread drains, so that sends never
// wait for room.
class DrainedPair {
public:
    DrainedPair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) std::abort();
        drainer_ = std::thread([fd = fds_[1]] {
            char buf[65536];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
        });
    }
    ~DrainedPair() {
        ::shutdown(fds_[0], SHUT_RDWR);
        drainer_.join();
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    DrainedPair(const DrainedPair &) = delete;
    DrainedPair &operator=(const DrainedPair &) = delete;
    int fd() const { return fds_[0]; }

private:
    int fds_[2] = {-1, -1};
    std::thread drainer_;
};

void send_5b_library(benchmark::State &state) {
    DrainedPair pair;
    library_sends(state, pair.fd(), kSmall);
}

void send_5b_raw(benchmark::State &state) {
    DrainedPair pair;
    const Bytes frame = test_peer::make_frame(payload_of(kSmall));
    for (auto _ : state) {
        if (::send(pair.fd(), frame.data(), frame.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(frame.size())) {
            state.SkipWithError("send failed");
            break;
        }
    }
}

void zeroed_copy_1mib(benchmark::State &state) {
    const Bytes payload = payload_of(kLarge);
    for (auto _ : state) {
        std::uint8_t *frame = zeroed(kLarge + 5);
        std::memcpy(frame + 4, payload.data(), kLarge);
        benchmark::DoNotOptimize(frame);
        std::free(frame);
    }
}

}  // namespace

void register_checksum_and_send() {
    using benchmark::kMicrosecond;
    using benchmark::kNanosecond;
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("checksum/1MiB", checksum_1mib)->Unit(kMicrosecond);
    RegisterBenchmark("memcpy/1MiB", memcpy_1mib)->Unit(kMicrosecond);
    RegisterBenchmark("send_1MiB/devnull/library", send_1mib_to_devnull)->Unit(kMicrosecond);
    RegisterBenchmark("zero_filled_copy/1MiB", zeroed_copy_1mib)->Unit(kMicrosecond);
    RegisterBenchmark("send_5B/unix/library", send_5b_library)->Unit(kNanosecond);
    RegisterBenchmark("send_5B/unix/raw", send_5b_raw)->Unit(kNanosecond);
}

}  // namespace vek_bench
