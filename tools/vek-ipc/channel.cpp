/*
 * Drives the library's C calls for one channel. The context set up by open is what send and
 * receive work on and what the destructor closes, so open has to come first. The settings for the
 * type decide whether the endpoint is a TCP address or a UNIX-domain path. Receiving repeats the
 * library's call until a message, a failure or the deadline ends it, and looks at the socket
 * itself where the status alone is ambiguous.
 */
#include "channel.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common.h"
#include "peer_listener.h"

namespace vek_ipc {

namespace {

// Types above 6 have no protocol setting to ask for and count as UNIX-domain.
std::uint32_t protocol_of(int type) {
    if (type <= 2) return get_vekc_ipc_protocol();
    if (type <= 4) return get_vekm_ipc_protocol();
    if (type <= 6) return get_vekd_ipc_protocol();
    return VEK_IPC_PROTOCOL_UNIX;
}

}  // namespace

bool uses_tcp(int type) {
    // The UNIX bit wins when both are set, so TCP needs its own bit and the absence of the other.
    const std::uint32_t p = protocol_of(type);
    return (p & VEK_IPC_PROTOCOL_UNIX) == 0 && (p & VEK_IPC_PROTOCOL_TCP) != 0;
}

std::string endpoint_of(int type, const std::string &name) {
    if (uses_tcp(type)) return dotted(family_addr(type)) + ":" + std::to_string(family_port(type));
    return test_peer::listener_path(type, name, get_sock_id());
}

Channel::~Channel() {
    if (ctx_ != nullptr) vek_linux_ipc_close(&ctx_);
    vek_linux_ipc_cleanup(&ctx_);
}

vek_status_t Channel::open(int type, const std::string &name) {
    const char *n = name.empty() ? nullptr : name.c_str();
    vek_linux_ipc_init(type, n, &ctx_);
    return vek_linux_ipc_open(type, n, &ctx_);
}

vek_status_t Channel::send(const std::vector<std::uint8_t> &payload) {
    // The first four bytes are a slot the library never reads.
    std::vector<std::uint8_t> buffer(4 + payload.size());
    std::copy(payload.begin(), payload.end(), buffer.begin() + 4);
    // The size passed includes the slot: a 5-byte payload is handed over as 9 bytes.
    return vek_linux_ipc_send(ctx_, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
}

Channel::Answer Channel::receive(int wait_ms) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(wait_ms);
    Answer a;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        // A deadline already passed becomes a wait of 0, so even wait_ms 0 asks the library once.
        const int left_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        std::uint8_t *msg = nullptr;
        std::int32_t len = 0;
        a.status = vek_linux_ipc_receive(ctx_, left_ms, &msg, &len);
        if (len > 0) {
            a.outcome = Outcome::kAnswer;
            a.payload.assign(msg, msg + len);
            vek_linux_mem_free(msg);
            return a;
        }
        vek_linux_mem_free(msg);
        if (a.status == VEK_STATUS_IPC_IO_ERROR) {
            a.outcome = Outcome::kIoError;
            return a;
        }
        if (a.status == VEK_STATUS_IPC_NO_PEER) {
            // The peer closed the channel, or the reader refused a frame and
            // consumed it, or only the first bytes of a frame have arrived
            // (the reader wants the whole length field waiting): only the
            // last is worth waiting on.
            std::uint8_t probe;
            // MSG_PEEK leaves the byte for the library's reader and MSG_DONTWAIT keeps the probe
            // from blocking. A waiting byte (n is 1) or EINTR falls through to the deadline check
            // and another round.
            const ssize_t n = ::recv(ctx_->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                a.outcome = Outcome::kClosed;
                return a;
            }
            if (n < 0 && errno != EINTR) {
                a.outcome = Outcome::kRefused;
                return a;
            }
        }
        if (clock::now() >= deadline) {
            a.outcome = Outcome::kTimeout;
            a.status = VEK_STATUS_IPC_TIMEOUT;
            return a;
        }
        // Keeps the loop from spinning when the library returns before its wait is used up.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace vek_ipc
