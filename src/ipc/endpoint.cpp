// Each type's listener endpoint, as both halves of a channel find it.

#include "ipc/endpoint.h"

#include <cstdio>
#include <cstring>

#include "base/bounded.h"
#include "base/owners.h"
#include "debug/log.h"

namespace vek::endpoint {

namespace {

// How one type's UNIX-domain listener path is built and reported.
struct UnixRoute {
    const char *prefix;
    // Without formatted, this flag alone picks the suffix: the socket id when set, the name
    // otherwise. Setting both flags there would size the block for two pieces but append only the
    // id.
    bool uses_sock_id;
    bool uses_name;
    bool formatted;           // prefix, name, "_" and socket id; else prefix + one suffix
    const char *too_long;     // the path would not fit
    const char *bad_piece;    // a piece holds a '/' and would leave the folder
    const char *concat_fail;  // the suffix could not be appended (none when formatted)
};

// The caller's name plays no part: with socket id "7" the path is "/tmp/veks_client_listener_7".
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
// The one route with two variable pieces: name "dev0" and socket id "12" give
// "/tmp/vekd_listener_dev0_12".
constexpr UnixRoute kDeviceRoute{"/tmp/vekd_listener_",
                                 true,
                                 true,
                                 true,
                                 "Error: VEKD device path too long\n",
                                 "Error: VEKD device path holds a '/'\n",
                                 nullptr};
// Built from the name alone, so the socket id does not affect it. The 26-character prefix leaves
// room for a name of at most 73 characters.
constexpr UnixRoute kServerRoute{"/tmp/vekc_server_listener_",
                                 false,
                                 true,
                                 false,
                                 "Error: VEKS_VEKC listener path too long\n",
                                 "Error: VEKS_VEKC listener path holds a '/'\n",
                                 "Error: SAFEC violation for VEKS_TO_VEKC_ASYNC\n"};

// Both types of a pair share one route, so they reach the same listener. Null marks a type without
// a path, which build_path refuses.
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

// The search stops at len, so a socket id that fills its array without a NUL is not overrun. Null
// stands for a piece the route does not use.
bool holds_slash(const char *piece, std::size_t len) noexcept {
    return piece != nullptr && std::memchr(piece, '/', len) != nullptr;
}

void log_error_text(const char *text) noexcept {
    vek_platform_debug(vek::log_flags(VEK_DBG_ERR), "%s", text);
}

}  // namespace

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

// Lengths and content are checked before anything is allocated. path is written only on success,
// so the caller must set it to null beforehand.
vek_status_t build_path(std::int32_t type, const char *name, char *&path) noexcept {
    const UnixRoute *route = unix_route(type);
    if (route == nullptr) {
        return VEK_STATUS_INVALID_PARAM;
    }
    // Only the formatted route needs this early test, because its name goes straight to "%s".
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
    // The extra 2 are the "_" and the NUL; the plain form needs only the NUL. For
    // "/tmp/vekd_listener_dev0_12" that is 19 + 2 + 4 + 2 = 27.
    const std::size_t size = prefix_len + id_len + name_len + (route->formatted ? 2 : 1);
    // A size of exactly 100 still fits. Passing also proves that the name ended within its bound,
    // so later unbounded reads of it stop at its NUL.
    if (size > kPathSize) {
        log_error_text(route->too_long);
        return VEK_STATUS_INVALID_PARAM;
    }
    if (holds_slash(id, id_len) || holds_slash(nm, name_len)) {
        log_error_text(route->bad_piece);
        return VEK_STATUS_INVALID_PARAM;
    }

    // Owned here until the release at the end, so a failed append frees the block on return.
    vek::HeapPtr<char> buf(static_cast<char *>(vek::zalloc(size)));
    if (!buf) {
        return VEK_STATUS_FAILURE;
    }
    // The precision id_len keeps snprintf inside the socket id when it has no NUL.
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

// The default serves types 5 and 6. Type 7 and unknown numbers do not get here from the open,
// since protocol_word sends them the UNIX-domain way.
TcpEndpoint tcp_endpoint(std::int32_t type) noexcept {
    switch (type) {
        case 1:
        case 2: return TcpEndpoint{vek_ipc_vekc_addr, vek_ipc_vekc_port};
        case 3:
        case 4: return TcpEndpoint{vek_ipc_vekm_addr, vek_ipc_vekm_port};
        default: return TcpEndpoint{vek_ipc_vekd_addr, vek_ipc_vekd_port};
    }
}

}  // namespace vek::endpoint
