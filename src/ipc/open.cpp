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
#include "ipc/trust.h"

namespace {

// A listener path with its NUL fits in 100 bytes.
constexpr std::size_t kPathSize = 100;
constexpr std::size_t kPathMaxChars = kPathSize - 1;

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

// How one type's UNIX-domain listener path is built and reported.
struct UnixRoute {
    const char *prefix;
    bool uses_sock_id;
    bool uses_name;
    bool formatted;           // prefix, name, "_" and socket id; else prefix + one suffix
    const char *too_long;     // the path would not fit
    const char *bad_piece;    // a piece holds a '/' and would leave the folder
    const char *concat_fail;  // the suffix could not be appended (none when formatted)
};

constexpr UnixRoute kClientRoute{"/tmp/veks_client_listener_",
                                 true,
                                 false,
                                 false,
                                 "Error: VEKS_VEKC listener path too long\n",
                                 "Error: VEKS_VEKC listener path holds a '/'\n",
                                 "Error: SAFEC violation for VEKC_TO_VEKS_SYNC\n"};
constexpr UnixRoute kMgmtRoute{"/tmp/veks_mgmt_listener_",
                               true,
                               false,
                               false,
                               "Error: VEKS_MGMT listener path too long\n",
                               "Error: VEKS_MGMT listener path holds a '/'\n",
                               "Error: SAFEC violation for VEKM_TO_VEKS_SYNC\n"};
constexpr UnixRoute kDeviceRoute{"/tmp/vekd_listener_",
                                 true,
                                 true,
                                 true,
                                 "Error: VEKD device path too long\n",
                                 "Error: VEKD device path holds a '/'\n",
                                 nullptr};
constexpr UnixRoute kServerRoute{"/tmp/vekc_server_listener_",
                                 false,
                                 true,
                                 false,
                                 "Error: VEKS_VEKC listener path too long\n",
                                 "Error: VEKS_VEKC listener path holds a '/'\n",
                                 "Error: SAFEC violation for VEKS_TO_VEKC_ASYNC\n"};

const UnixRoute *unix_route(std::int32_t type) noexcept {
    switch (type) {
        case 1:
        case 2: return &kClientRoute;
        case 3:
        case 4: return &kMgmtRoute;
        case 5:
        case 6: return &kDeviceRoute;
        case 7: return &kServerRoute;
        default: return nullptr;
    }
}

// Types without a family (7 and every invalid number) always go the
// UNIX-domain way, where an invalid number is refused.
std::uint32_t protocol_word(std::int32_t type) noexcept {
    switch (type) {
        case 1:
        case 2: return get_vekc_ipc_protocol();
        case 3:
        case 4: return get_vekm_ipc_protocol();
        case 5:
        case 6: return get_vekd_ipc_protocol();
        default: return VEK_IPC_PROTOCOL_UNIX;
    }
}

bool holds_slash(const char *piece, std::size_t len) noexcept {
    return piece != nullptr && std::memchr(piece, '/', len) != nullptr;
}

void log_error_text(const char *text) noexcept {
    vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "%s", text);
}

// Builds the listener path into a buffer of exactly its size, handed out
// through path; on failure, which has been reported, path stays null.
vek_status_t build_path(std::int32_t type, const char *name, char *&path) noexcept {
    const UnixRoute *route = unix_route(type);
    if (route == nullptr) {
        return VEK_STATUS_INVALID_PARAM;
    }
    if (route->formatted && name == nullptr) {
        return VEK_STATUS_INVALID_PARAM;
    }
    // sockid is a 20-byte object that hosts may write directly: never read
    // past it, even when they left it unterminated.
    const char *id = route->uses_sock_id ? sockid : nullptr;
    const char *nm = route->uses_name ? name : nullptr;
    const std::size_t id_bound = sizeof sockid < kPathSize ? sizeof sockid : kPathSize;
    const std::size_t prefix_len = vek::bounded::strnlen_s(route->prefix, kPathSize);
    const std::size_t id_len = vek::bounded::strnlen_s(id, id_bound);
    const std::size_t name_len = vek::bounded::strnlen_s(nm, kPathSize);
    const std::size_t size = prefix_len + id_len + name_len + (route->formatted ? 2 : 1);
    if (size > kPathSize) {
        log_error_text(route->too_long);
        return VEK_STATUS_INVALID_PARAM;
    }
    if (holds_slash(id, id_len) || holds_slash(nm, name_len)) {
        log_error_text(route->bad_piece);
        return VEK_STATUS_INVALID_PARAM;
    }

    vek::HeapPtr<char> buf(static_cast<char *>(vek::zalloc(size)));
    if (!buf) {
        return VEK_STATUS_FAILURE;
    }
    if (route->formatted) {
        (void)std::snprintf(buf.get(), size, "%s%s_%.*s", route->prefix, nm, static_cast<int>(id_len), id);
    } else {
        vek::bounded::strncpy_s(buf.get(), size, route->prefix, prefix_len);
        const char *suffix = route->uses_sock_id ? id : nm;
        const std::size_t suffix_bound = route->uses_sock_id ? id_bound : kPathMaxChars;
        // A null name (type 7) is refused here.
        if (vek::bounded::strncat_s(buf.get(), size, suffix, vek::bounded::strnlen_s(suffix, suffix_bound)) !=
            0) {
            log_error_text(route->concat_fail);
            return VEK_STATUS_FAILURE;
        }
        buf.get()[size - 1] = '\0';
    }
    path = buf.release();
    return VEK_STATUS_SUCCESS;
}

vek_status_t open_unix(ipc_ctx *ctx, const char *name, vek::UniqueFd &sock) noexcept {
    char *raw_path = nullptr;
    const vek_status_t built = build_path(ctx->ipc_type, name, raw_path);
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

    // A family that names its trusted listeners never follows a link at the
    // path and never keeps a connection to a listener of another uid.
    const vek::trust::List trusted = vek::trust::list_of(ctx->ipc_type);
    if (vek::trust::refuse_path(trusted, ctx->ipc_type, path.get())) {
        return VEK_STATUS_ACCESS_DENIED;
    }
    if (connect_with_retry(ctx->fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        const int err = errno;  // before anything else can change it
        if (count_connect_failure()) {
            vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "Error connecting to %s socket %s\n", path.get(),
                               vek::ErrorText(err).c_str());
        }
        return (err == ECONNREFUSED || err == ENOENT) ? VEK_STATUS_IPC_NO_PEER : VEK_STATUS_FAILURE;
    }
    if (vek::trust::refuse_peer(trusted, ctx->ipc_type, path.get(), ctx->fd)) {
        return VEK_STATUS_ACCESS_DENIED;
    }
    vek_platform_debug(vek::log_flags(VEK_DBG_ALL), "Opened %s local socket on fd=%d\n",
                       vek_ipc_type_string(ctx->ipc_type), ctx->fd);
    return VEK_STATUS_SUCCESS;
}

vek_status_t open_tcp(ipc_ctx *ctx, vek::UniqueFd &sock) noexcept {
    std::uint32_t host_addr = 0;
    std::uint16_t port = 0;
    switch (ctx->ipc_type) {
        case 1:
        case 2:
            host_addr = vek_ipc_vekc_addr;
            port = vek_ipc_vekc_port;
            break;
        case 3:
        case 4:
            host_addr = vek_ipc_vekm_addr;
            port = vek_ipc_vekm_port;
            break;
        default:
            host_addr = vek_ipc_vekd_addr;
            port = vek_ipc_vekd_port;
            break;
    }

    if (vek::trust::refuse_tcp(vek::trust::list_of(ctx->ipc_type), ctx->ipc_type,
                               Dotted(in_addr{htonl(host_addr)}).text, port)) {
        return VEK_STATUS_ACCESS_DENIED;
    }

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
    const std::uint32_t protocol = protocol_word(type);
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
