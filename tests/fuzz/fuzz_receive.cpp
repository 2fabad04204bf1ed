// libFuzzer target: a channel opened by the library (type 7, UNIX-domain)
// to a listener of ours, whose peer end writes the input and closes; then
// receive after receive until the channel gives nothing more.  Each call's
// status, the message it hands out and the bytes it consumed must be those
// of the reference model (frame_model.h), and the queue must end empty.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "frame_model.h"
#include "fuzz_support.h"
#include "peer_listener.h"

namespace {

std::string g_name;
test_peer::Listener *g_listener = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vek_fuzz::quiet_full_output();
    g_name = "fuzz" + std::to_string(static_cast<long>(::getpid()));
    // Lives as long as the process; its socket file goes with the
    // listener, which a fuzzing process never gets to destroy, so remove a
    // stale one of an earlier process of this id first.
    g_listener = new test_peer::Listener(
        test_peer::Listener::unix_at(test_peer::listener_path(VEK_IPC_TYPE_VEKS_ASYNC, g_name, "")));
    std::atexit([] { delete g_listener; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    size = std::min(size, vek_fuzz::kMaxInput);
    ipc_ctx *ctx = nullptr;
    VEK_FUZZ_CHECK(vek_linux_ipc_open(VEK_IPC_TYPE_VEKS_ASYNC, g_name.c_str(), &ctx) == VEK_STATUS_SUCCESS);
    {
        test_peer::Fd peer = g_listener->accept(5000);
        VEK_FUZZ_CHECK(peer.valid());
        VEK_FUZZ_CHECK(vek_fuzz::write_all(peer.get(), data, size));
    }  // closed: what is there is all there is

    std::uint8_t untouched = 0;
    std::size_t left = size;
    for (const vek_fuzz::Step &step : vek_fuzz::model(data, size)) {
        std::uint8_t *msg = &untouched;
        std::int32_t len = -7;
        const vek_status_t status = vek_linux_ipc_receive(ctx, 1000, &msg, &len);
        if (step.outcome == vek_fuzz::Outcome::frame) {
            VEK_FUZZ_CHECK(status == VEK_STATUS_SUCCESS);
            VEK_FUZZ_CHECK(len == static_cast<std::int32_t>(step.len));
            VEK_FUZZ_CHECK(msg != nullptr && msg != &untouched);
            VEK_FUZZ_CHECK(std::memcmp(msg, data + step.start + 4, step.len) == 0);
            vek_linux_mem_free(msg);
        } else {
            VEK_FUZZ_CHECK(status == VEK_STATUS_IPC_NO_PEER);
            VEK_FUZZ_CHECK(len == 0);
            VEK_FUZZ_CHECK(msg == &untouched);
        }
        VEK_FUZZ_CHECK(ctx->msg_queue == nullptr);
        left -= step.consumed;
        VEK_FUZZ_CHECK(vek_fuzz::waiting(ctx->fd) == static_cast<int>(left));
    }
    VEK_FUZZ_CHECK(vek_linux_ipc_close(&ctx) == VEK_STATUS_SUCCESS);
    return 0;
}
