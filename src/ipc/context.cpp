// The calls that bracket a channel's life apart from the open: init before
// it, close to release everything, cleanup at the end.

#include <unistd.h>

#include <cstdlib>

#include "debug/log.h"
#include "ipc/stream_sync.h"

extern "C" VEK_API vek_status_t vek_linux_ipc_init(int32_t type, const char *name, ipc_ctx **handle) {
    // Cleared before the message; a context held there is not released.
    if (handle != nullptr) {
        *handle = nullptr;
    }
    vek_platform_debug(vek::log_flags(VEK_DBG_ALL), "vek_ipc_init %s for %s\n", vek_ipc_type_string(type),
                       name != nullptr ? name : "undefined ipc_name");
    return VEK_STATUS_SUCCESS;
}

extern "C" VEK_API vek_status_t vek_linux_ipc_close(ipc_ctx **handle) {
    if (handle == nullptr || *handle == nullptr) {
        return VEK_STATUS_INVALID_PARAM;
    }
    ipc_ctx *ctx = *handle;

    // What is still queued is dropped unread; released directly, since no
    // caller holds a length for it.
    ipc_msg_node *node = ctx->msg_queue;
    while (node != nullptr) {
        ipc_msg_node *next = node->next;
        std::free(node->data);
        std::free(node);
        node = next;
    }
    ctx->msg_queue = nullptr;

    // The descriptor is gone after close whatever close reports, and a debt
    // of its connection must not fall on the next one to get its number.
    vek::stream::forget(ctx->fd);
    ::close(ctx->fd);
    std::free(ctx);
    *handle = nullptr;
    return VEK_STATUS_SUCCESS;
}

extern "C" VEK_API vek_status_t vek_linux_ipc_cleanup(ipc_ctx **handle) {
    // The address of the caller's handle, not the context: logged before
    // the handle is cleared.
    vek_platform_debug(vek::log_flags(VEK_DBG_ALL), "vek_ipc_cleanup for %p\n", static_cast<void *>(handle));
    if (handle != nullptr) {
        *handle = nullptr;
    }
    return VEK_STATUS_SUCCESS;
}
