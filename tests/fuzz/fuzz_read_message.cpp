// libFuzzer target: arbitrary bytes through a stream socket pair into
// vek_ipc_read_message, call after call until the stream gives nothing
// more.  Each call's result, frame length and the bytes it consumed must be
// those of the reference model (frame_model.h).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "frame_model.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vek_fuzz::quiet_full_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    size = std::min(size, vek_fuzz::kMaxInput);
    int sv[2];
    VEK_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    VEK_FUZZ_CHECK(vek_fuzz::write_all(sv[1], data, size));
    ::close(sv[1]);  // the writer is gone: what is there is all there is

    std::size_t left = size;
    for (const vek_fuzz::Step &step : vek_fuzz::model(data, size)) {
        std::int32_t len = -7;
        std::uint8_t *frame = vek_ipc_read_message(sv[0], &len);
        if (step.outcome == vek_fuzz::Outcome::frame) {
            VEK_FUZZ_CHECK(frame != nullptr);
            VEK_FUZZ_CHECK(len == static_cast<std::int32_t>(step.len + 5));
            VEK_FUZZ_CHECK(std::memcmp(frame, data + step.start, step.len + 5) == 0);
            VEK_FUZZ_CHECK(frame[step.len + 5] == 0);
        } else {
            VEK_FUZZ_CHECK(frame == nullptr);
            VEK_FUZZ_CHECK(len == 0);
        }
        vek_linux_mem_free(frame);
        left -= step.consumed;
        VEK_FUZZ_CHECK(vek_fuzz::waiting(sv[0]) == static_cast<int>(left));
    }
    ::close(sv[0]);
    return 0;
}
