// The client side of a channel, as vek-ipc send and the demo drive it: open
// with the current settings, send one payload, wait for one answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vek_linux_common.h"

namespace vek_ipc {

// Where an open of this type with the current settings connects: the
// listener path, or address:port over TCP.
std::string endpoint_of(int type, const std::string &name);
bool uses_tcp(int type);

// Owns an open channel; closes and cleans it up on destruction.
class Channel {
public:
    Channel() = default;
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;
    ~Channel();

    // init + open; the status of the open.
    vek_status_t open(int type, const std::string &name);
    ipc_ctx *ctx() const { return ctx_; }

    // Sends the payload behind the 4-byte reserved slot.
    vek_status_t send(const std::vector<std::uint8_t> &payload);

    enum class Outcome { kAnswer, kTimeout, kClosed, kRefused, kIoError };
    struct Answer {
        Outcome outcome = Outcome::kTimeout;
        vek_status_t status = VEK_STATUS_IPC_TIMEOUT;
        std::vector<std::uint8_t> payload;
    };
    // Waits up to wait_ms for one message, judging by the length handed out.
    Answer receive(int wait_ms);

private:
    ipc_ctx *ctx_ = nullptr;
};

}  // namespace vek_ipc
