// vek_linux_ipc_receive: the socket step (poll, read one frame, queue its
// message at the tail) and the dequeue step (hand out a copy of the oldest
// queued message).  The status describes the socket step only; whether a
// message was handed out is told by the returned length.

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/bounded.h"
#include "base/error_text.h"
#include "base/owners.h"
#include "debug/log.h"
#include "ipc/frame.h"
#include "ipc/frame_reader.h"

namespace {

// One attempt, whatever the outcome: an interrupted poll is the caller's to
// retry, not ours.
int poll_with_retry(pollfd *set, int timeout_ms) noexcept {
    constexpr int kAttempts = 1;
    vek_platform_debug(vek::log_flags(VEK_DBG_ALL), "poll_with_retry attempt %d (%d allowed)", 1, kAttempts);
    return ::poll(set, 1, timeout_ms);
}

void append(ipc_ctx *ctx, ipc_msg_node *node) noexcept {
    if (ctx->msg_queue == nullptr) {
        ctx->msg_queue = node;
        return;
    }
    ipc_msg_node *tail = ctx->msg_queue;
    while (tail->next != nullptr) {
        tail = tail->next;
    }
    tail->next = node;
}

// Queues every whole frame in the received bytes.  The reader hands over
// exactly one frame, so this runs once; the bounds are still checked, in 64
// bits so that no length field can wrap past them.
vek_status_t split_into_queue(ipc_ctx *ctx, vek::FreeZBuffer &received) noexcept {
    const std::uint64_t total = received.len();
    std::uint64_t consumed = 0;
    std::uint8_t *cursor = received.data();
    do {
        const std::uint64_t left = total - consumed;
        // Fewer bytes than a length field: decoding would read past the frame.
        if (left < VEK_IPC_MSG_LEN_FIELD) {
            received.reset();
            return VEK_STATUS_IPC_BAD_FRAME;
        }
        const std::uint32_t len = get4bytes(&cursor);
        if (std::uint64_t{len} + vek::frame::kOverhead > left) {
            received.reset();
            return VEK_STATUS_IPC_BAD_FRAME;
        }
        vek::HeapPtr<ipc_msg_node> node(vek::zalloc_one<ipc_msg_node>());
        if (!node) {
            return VEK_STATUS_FAILURE;
        }
        node->next = nullptr;
        node->data = static_cast<std::uint8_t *>(vek::zalloc(len));
        if (node->data == nullptr) {
            return VEK_STATUS_FAILURE;
        }
        node->len = static_cast<std::int32_t>(len);
        vek::bounded::memcpy_s(node->data, len, cursor, len);
        append(ctx, node.release());

        cursor += std::uint64_t{len} + 1;  // past the payload and its checksum
        consumed += std::uint64_t{len} + vek::frame::kOverhead;
    } while (consumed < total);
    return VEK_STATUS_SUCCESS;
}

// The socket step, once poll has said the channel is readable.  False, with
// nothing reported, when the reader only threw away the rest of a frame it
// had given up on earlier: the channel is alive and the wait goes on.
bool read_and_queue(ipc_ctx *ctx, vek::FreeZBuffer &received, vek_status_t &status) noexcept {
    std::int32_t frame_len = 0;
    (void)vek::frame::take_only_discarded();
    received.data() = vek_ipc_read_message(ctx->fd, &frame_len);
    received.len() = static_cast<std::uint32_t>(frame_len);
    if (frame_len <= 0 && vek::frame::take_only_discarded()) {
        return false;
    }
    if (frame_len <= 0) {
        vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "VEKS closed the socket without responding\n");
        vek_platform_debug(vek::log_flags(VEK_DBG_INFO),
                           "Didn't receive anything. : %s. finding messages from queue ..\n",
                           vek_status_string(VEK_STATUS_IPC_NO_PEER));
        status = VEK_STATUS_IPC_NO_PEER;
        return true;
    }
    if (vek_platform_debug(vek::log_flags(VEK_DBG_ALL), "Received %d bytes %s:\n", frame_len,
                           vek_ipc_type_string(ctx->ipc_type))) {
        vek::hex_dump(received.data(), received.len());
    }
    status = split_into_queue(ctx, received);
    return true;
}

// What is left of the caller's wait: a negative one stays without limit,
// and a positive one never turns into "without limit".
int wait_left(int timeout_ms, std::chrono::steady_clock::time_point start) noexcept {
    if (timeout_ms <= 0) {
        return timeout_ms;
    }
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return spent.count() >= timeout_ms ? 0 : timeout_ms - static_cast<int>(spent.count());
}

// Hands out a fresh copy of the head message.  When the copy cannot be made
// the message stays at the head for a later call.
vek_status_t dequeue(ipc_ctx *ctx, vek_status_t status, std::uint8_t **msg_out,
                     std::int32_t *msg_len_out) noexcept {
    *msg_len_out = 0;
    ipc_msg_node *head = ctx->msg_queue;
    if (head == nullptr) {
        vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "IPC message dequeue error:%s\n",
                           vek_status_string(VEK_STATUS_FAILURE));
        return status;
    }
    const auto len = static_cast<std::uint32_t>(head->len);
    *msg_out = static_cast<std::uint8_t *>(vek::zalloc(len));
    if (*msg_out == nullptr) {
        vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "IPC message dequeue error:%s\n",
                           vek_status_string(VEK_STATUS_FAILURE));
        return status;
    }
    vek::bounded::memcpy_s(*msg_out, len, head->data, len);
    *msg_len_out = head->len;
    // The node's length is its int32_t, reached as its unsigned counterpart.
    vek_free_z(&head->data, reinterpret_cast<std::uint32_t *>(&head->len));
    ctx->msg_queue = head->next;
    std::free(head);
    return status;
}

}  // namespace

extern "C" VEK_API vek_status_t vek_linux_ipc_receive(ipc_ctx *ctx, int32_t timeout_ms, uint8_t **msg_out,
                                                      int32_t *msg_len_out) {
    // The dequeue step writes the length on every path past the poll.
    if (ctx == nullptr || msg_out == nullptr || msg_len_out == nullptr) {
        return VEK_STATUS_INVALID_PARAM;
    }
    // A queued message is handed out without waiting for the socket.
    const int wait_ms = ctx->msg_queue == nullptr ? timeout_ms : 0;
    const auto start = std::chrono::steady_clock::now();
    vek::FreeZBuffer received;  // released before the dequeue, on every path
    vek_status_t status = VEK_STATUS_IPC_TIMEOUT;
    for (bool read_one = false; !read_one;) {
        pollfd set{ctx->fd, POLLIN, 0};
        const int polled = poll_with_retry(&set, wait_left(wait_ms, start));
        if (polled < 0) {
            const int err = errno;
            vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "VEK IPC receive error = %s\n",
                               vek::ErrorText(err).c_str());
            return VEK_STATUS_IPC_IO_ERROR;
        }
        if (polled == 0 || (set.revents & POLLIN) == 0) {
            status = VEK_STATUS_IPC_TIMEOUT;
            if (timeout_ms != 0) {
                vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "Timeout after %dms on read from VEKS\n",
                                   timeout_ms);
            }
            vek_platform_debug(vek::log_flags(VEK_DBG_INFO),
                               "Didn't receive anything. : %s. finding messages from queue ..\n",
                               vek_status_string(status));
            break;
        }
        read_one = read_and_queue(ctx, received, status);
    }
    received.reset();
    return dequeue(ctx, status, msg_out, msg_len_out);
}
