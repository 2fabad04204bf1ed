// vek_linux_ipc_open: turn a type number into a connected channel, over a
// UNIX-domain stream socket at the family's listener path or over TCP to the
// family's address and port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/bounded.h"
#include "base/error_text.h"
#include "base/owners.h"
#include "debug/log.h"
#include "ipc/connect.h"
#include "ipc/endpoint.h"

namespace {

using vek::endpoint::kPathMaxChars;
using vek::endpoint::kPathSize;

static_assert(sizeof(sockaddr_un) == 110, "the UNIX-domain address is passed whole");
static_assert(sizeof(sockaddr_in) == 16, "the IPv4 address is passed whole");

// An IPv4 address in dotted form for a log line; inet_ntoa's static buffer is
// shared by every thread of the host.
struct Dotted {
    explicit Dotted(in_addr addr) noexcept {
        if (inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr) {
            text[0] = '\0';
        }
    }
    char text[INET_ADDRSTRLEN] = {};
};

// Failed UNIX-domain connects of the whole process: the first logs, the next
// 10000 are silent, the one after logs again.
constexpr std::int32_t kSilentFailures = 10000;
std::atomic<std::int32_t> connect_fail_count{0};

// True when this failure is one to report.
bool count_connect_failure() noexcept {
    std::int32_t seen = connect_fail_count.load(std::memory_order_relaxed);
    std::int32_t next = 0;
    do {
        next = seen == 0 ? 1 : (seen >= kSilentFailures ? 0 : seen + 1);
    } while (!connect_fail_count.compare_exchange_weak(seen, next, std::memory_order_relaxed));
    return seen == 0;
}

vek_status_t open_unix(ipc_ctx *ctx, const char *name, vek::UniqueFd &sock) noexcept {
    char *raw_path = nullptr;
    const vek_status_t built = vek::endpoint::build_path(ctx->ipc_type, name, raw_path);
    vek::HeapPtr<char> path(raw_path);
    if (built != VEK_STATUS_SUCCESS) {
        return built;
    }

    ctx->fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sock.reset(ctx->fd);
    if (ctx->fd < 0) {
        vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "Error on socket creation\n");
        return VEK_STATUS_FAILURE;
    }

    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    vek::bounded::strncpy_s(addr.sun_path, kPathSize, path.get(), kPathMaxChars);
    addr.sun_path[kPathMaxChars] = '\0';

    if (connect_with_retry(ctx->fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        const int err = errno;  // before anything else can change it
        if (count_connect_failure()) {
            vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "Error connecting to %s socket %s\n", path.get(),
                               vek::ErrorText(err).c_str());
        }
        return (err == ECONNREFUSED || err == ENOENT) ? VEK_STATUS_IPC_NO_PEER : VEK_STATUS_FAILURE;
    }
    vek_platform_debug(vek::log_flags(VEK_DBG_ALL), "Opened %s local socket on fd=%d\n",
                       vek_ipc_type_string(ctx->ipc_type), ctx->fd);
    return VEK_STATUS_SUCCESS;
}

vek_status_t open_tcp(ipc_ctx *ctx, vek::UniqueFd &sock) noexcept {
    const vek::endpoint::TcpEndpoint endpoint = vek::endpoint::tcp_endpoint(ctx->ipc_type);
    const std::uint32_t host_addr = endpoint.addr;
    const std::uint16_t port = endpoint.port;

    ctx->fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sock.reset(ctx->fd);
    if (ctx->fd < 0) {
        vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "Error on socket creation\n");
        return VEK_STATUS_FAILURE;
    }

    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(host_addr);

    if (connect_with_retry(ctx->fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        const int err = errno;  // before anything else can change it
        const Dotted dotted(addr.sin_addr);
        vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "Error %s connecting to %s:%d\n",
                           vek::ErrorText(err).c_str(), dotted.text, port);
        return VEK_STATUS_FAILURE;
    }
    const Dotted dotted(addr.sin_addr);
    vek_platform_debug(vek::log_flags(VEK_DBG_INFO), "Opened %s socket on %s:%d fd=%d\n",
                       vek_ipc_type_string(ctx->ipc_type), dotted.text, port, ctx->fd);
    return VEK_STATUS_SUCCESS;
}

}  // namespace

extern "C" VEK_API vek_status_t vek_linux_ipc_open(int32_t type, const char *name, ipc_ctx **handle) {
    if (handle == nullptr) {
        return VEK_STATUS_INVALID_PARAM;
    }
    vek::HeapPtr<ipc_ctx> ctx(vek::zalloc_one<ipc_ctx>());
    if (!ctx) {
        return VEK_STATUS_FAILURE;
    }
    ctx->ipc_type = type;
    ctx->msg_queue = nullptr;

    // Declared after the context so that a failure closes the socket before
    // the context is freed; the path buffer is gone before either.
    vek::UniqueFd sock;
    const std::uint32_t protocol = vek::endpoint::protocol_word(type);
    vek_status_t status = VEK_STATUS_FAILURE;
    if (protocol & VEK_IPC_PROTOCOL_UNIX) {
        status = open_unix(ctx.get(), name, sock);
    } else if (protocol & VEK_IPC_PROTOCOL_TCP) {
        status = open_tcp(ctx.get(), sock);
    } else {
        // No transport: a context without a socket never reaches the caller.
        vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "IPC open invalid protocol 0x%x\n", protocol);
        return VEK_STATUS_INVALID_PARAM;
    }
    if (status != VEK_STATUS_SUCCESS) {
        return status;
    }
    sock.release();
    *handle = ctx.release();
    return VEK_STATUS_SUCCESS;
}
