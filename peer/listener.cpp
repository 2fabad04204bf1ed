// Listening at exactly the endpoint that the connecting side reaches: the
// type's UNIX-domain path, or its family's TCP address and port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/error_text.h"
#include "ipc/endpoint.h"
#include "log.h"
#include "ops.h"

namespace vek::peer {

namespace {

// Opens the socket for one listener type and undoes a partly finished opening. listener_open
// checks its arguments, picks the UNIX or TCP branch from the type's protocol word, and hands the
// Listener out only once its socket listens. Each branch stores what it acquires in the Listener
// at once, so listener_close can release it after a failure at any later step. Both branches use
// this backlog.
constexpr int kBacklog = 4096;

// The family's port identifier for the authorization.
std::int32_t family_port_id(std::int32_t type) noexcept {
    // Types 1 and 2 give 1, 3 and 4 give 2, 5 and 6 give 3, and type 7 falls through to 1.
    return type <= 2 ? 1 : type <= 4 ? 2 : type <= 6 ? 3 : 1;
}

vek_status_t open_unix(Listener &l, const char *name, const vek_peer_listen_opts *opts) noexcept {
    char *path = nullptr;
    const vek_status_t built = endpoint::build_path(l.type, name, path);
    if (built != VEK_STATUS_SUCCESS) {
        return built;
    }
    // The listener owns the path from here, before listen_at can fail, so that listener_close
    // frees it on either outcome.
    l.path = path;
    socket_file::Options sf;
    // A mode of 0 selects 0660. A mode with the others-write bit, such as 0666, is refused by
    // listen_at unless the world-writable flag is set too.
    sf.mode = opts != nullptr && opts->mode != 0 ? opts->mode : 0660;
    sf.group = opts != nullptr ? opts->group : -1;
    sf.world_writable = opts != nullptr && (opts->flags & VEK_PEER_LISTEN_WORLD_WRITABLE) != 0;
    sf.backlog = kBacklog;
    sf.log_component = l.log_component;
    return socket_file::listen_at(path, sf, l.made);
}

vek_status_t open_tcp(Listener &l) noexcept {
    const endpoint::TcpEndpoint where = endpoint::tcp_endpoint(l.type);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return VEK_STATUS_FAILURE;
    }
    l.made.fd = fd;
    // SO_REUSEADDR lets a restart bind while old connections linger in TIME_WAIT; on Linux a
    // socket still listening on the port makes bind fail all the same.
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(where.port);
    addr.sin_addr.s_addr = htonl(where.addr);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd, kBacklog) != 0) {
        // Saved first, because the log call may change errno before the status is chosen.
        const int err = errno;
        vek_platform_debug(l.log_component | VEK_DBG_ERR, "peer: cannot listen on TCP port %u: %s\n",
                           static_cast<unsigned>(where.port), ErrorText(err).c_str());
        return err == EADDRINUSE ? VEK_STATUS_ACCESS_DENIED : VEK_STATUS_FAILURE;
    }
    // The bound port is read back from the socket, so the listener records the real one even if
    // port 0 let the kernel choose.
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        return VEK_STATUS_FAILURE;
    }
    l.port = ntohs(addr.sin_port);
    return VEK_STATUS_SUCCESS;
}

}  // namespace

vek_status_t listener_open(vek_peer *kit, std::int32_t type, const char *name,
                           const vek_peer_listen_opts *opts, std::unique_ptr<Listener> &out) noexcept {
    (void)kit;
    if (type < 1 || type > 7 || (opts != nullptr && opts->size < sizeof(vek_peer_listen_opts)) ||
        (opts != nullptr && (opts->port_id < 0 || opts->group < -1))) {
        return VEK_STATUS_INVALID_PARAM;
    }
    auto l = std::make_unique<Listener>();
    l->type = type;
    // A port_id of 0 in the options means the family's own; negative ones were refused above.
    l->port_id = opts != nullptr && opts->port_id != 0 ? opts->port_id : family_port_id(type);
    l->any_address = opts != nullptr && (opts->flags & VEK_PEER_LISTEN_ANY_ADDRESS) != 0;
    l->log_component = component_of(type);
    const std::uint32_t protocol = endpoint::protocol_word(type);
    // Stays in force when the protocol word names neither transport.
    vek_status_t status = VEK_STATUS_INVALID_PARAM;
    if ((protocol & VEK_IPC_PROTOCOL_UNIX) != 0) {
        status = open_unix(*l, name, opts);
    } else if ((protocol & VEK_IPC_PROTOCOL_TCP) != 0) {
        l->tcp = true;
        status = open_tcp(*l);
    }
    if (status != VEK_STATUS_SUCCESS) {
        listener_close(*l);
        return status;
    }
    if (l->tcp) {
        vek_platform_debug(l->log_component | VEK_DBG_INFO, "peer: listening for %s on TCP port %u\n",
                           vek_ipc_type_string(type), static_cast<unsigned>(l->port));
    } else {
        vek_platform_debug(l->log_component | VEK_DBG_INFO, "peer: listening for %s at %s\n",
                           vek_ipc_type_string(type), l->path);
    }
    out = std::move(l);
    return VEK_STATUS_SUCCESS;
}

void listener_close(Listener &l) noexcept {
    // The descriptor doubles as the sign that opening got far enough to own a socket file: after a
    // failed listen_at it is still -1, and whatever lies at the path is left alone. Clearing both
    // fields makes a second call do nothing.
    if (l.made.fd >= 0) {
        ::close(l.made.fd);
        l.made.fd = -1;
        if (l.path != nullptr) {
            (void)socket_file::remove_own(l.path, l.made);
        }
    }
    std::free(l.path);
    l.path = nullptr;
}

}  // namespace vek::peer
