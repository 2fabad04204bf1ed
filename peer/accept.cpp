// Accepting: each new connection's peer is identified (SO_PEERCRED, or its
// TCP address), held to the address rule and the connection limit, and
// authorized by the platform layer or the host's policy, before it is
// handed to a loop.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/error_text.h"
#include "log.h"
#include "ops.h"

namespace vek::peer {

namespace {

// Ids of the whole process, so no kit ever names two connections alike.
std::atomic<vek_peer_conn_t> g_next_conn{1};

// Accepts per readiness, so one busy listener does not hold up the loop's
// connections.
constexpr int kAcceptsPerEvent = 64;

constexpr std::uint32_t kLoopbackNet = 0x7f000000U;  // 127.0.0.0/8
constexpr std::uint32_t kLoopbackMask = 0xff000000U;

void identify(int fd, const Listener &l, const sockaddr_in &addr, vek_peer_info &info) noexcept {
    info.conn = g_next_conn.fetch_add(1, std::memory_order_relaxed);
    info.listener = l.id;
    info.type = l.type;
    info.tcp = l.tcp ? 1 : 0;
    info.pid = -1;
    info.uid = -1;
    info.gid = -1;
    if (l.tcp) {
        info.addr = ntohl(addr.sin_addr.s_addr);
        info.port = ntohs(addr.sin_port);
        return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        info.pid = cred.pid;
        info.uid = cred.uid;
        info.gid = cred.gid;
    }
}

// The reason to refuse the peer, or 0 to take it.
vek_peer_end judge(vek_peer *kit, const Listener &l, int fd, const vek_peer_info &info) noexcept {
    if (kit->open.load(std::memory_order_relaxed) >= kit->max_connections) {
        return VEK_PEER_END_LIMIT;
    }
    if (l.tcp && !l.any_address && (info.addr & kLoopbackMask) != kLoopbackNet) {
        return VEK_PEER_END_DENIED;
    }
    if (kit->policy != nullptr) {
        return kit->policy(kit, &info, kit->user) != 0 ? vek_peer_end(0) : VEK_PEER_END_DENIED;
    }
    // TCP carries no credentials to authorize: the address rule decided.
    if (l.tcp) {
        return vek_peer_end(0);
    }
    return vek_platform_authorize_connection(l.port_id, fd) == VEK_STATUS_SUCCESS ? vek_peer_end(0)
                                                                                  : VEK_PEER_END_DENIED;
}

// The descriptor is closed last: a peer that sees its connection closed
// finds the refusal already counted, logged and told to the host.
void refuse(vek_peer *kit, Listener &l, int fd, const vek_peer_info &info, vek_peer_end why) noexcept {
    bump(l.retired.refused);
    bump(l.retired.ended[why]);
    if (l.tcp) {
        char dotted[INET_ADDRSTRLEN] = {};
        const in_addr a{htonl(info.addr)};
        (void)inet_ntop(AF_INET, &a, dotted, sizeof dotted);
        VEK_PEER_LOG_CONN(l.log_component, VEK_DBG_WARN, info, "refused from %s:%u (%s)\n", dotted,
                          static_cast<unsigned>(info.port), vek_peer_end_string(why));
    } else {
        VEK_PEER_LOG_CONN(l.log_component, VEK_DBG_WARN, info, "refused gid %lld (%s)\n",
                          static_cast<long long>(info.gid), vek_peer_end_string(why));
    }
    if (kit->on_refused != nullptr) {
        kit->on_refused(kit, &info, why, kit->user);
    }
    ::close(fd);
}

void take(Loop &acceptor, Listener &l, int fd, const vek_peer_info &info) noexcept {
    vek_peer *kit = acceptor.kit;
    if (l.tcp) {
        const int on = 1;  // answers are whole frames: never hold one back
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    auto conn = std::make_shared<Conn>();
    conn->info = info;
    conn->listener = &l;
    conn->fd = fd;
    conn->counters.accepted.store(1, std::memory_order_relaxed);
    const std::uint32_t pick = kit->next_loop.fetch_add(1, std::memory_order_relaxed) % kit->loops.size();
    Loop &target = *kit->loops[pick];
    conn->loop = &target;
    kit->open.fetch_add(1, std::memory_order_relaxed);
    l.open.fetch_add(1, std::memory_order_relaxed);
    kit->registry.add(conn);
    if (&target == &acceptor) {
        loop_adopt(target, conn);
    } else {
        loop_post_adopt(target, conn);
    }
}

// Out of descriptors: the reserve one is given up to take the waiting
// connection and close it at once, so the listener stops polling readable
// instead of spinning.
void shed_one(Listener &l, vek_peer *kit) noexcept {
    if (kit->reserve_fd >= 0) {
        ::close(kit->reserve_fd);
        kit->reserve_fd = -1;
    }
    const int fd = ::accept4(l.made.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        bump(l.retired.refused);
        bump(l.retired.ended[VEK_PEER_END_ERROR]);
        ::close(fd);
    }
    vek_platform_debug(l.log_component | VEK_DBG_ERR,
                       "peer: out of descriptors, a new connection was shed\n");
    kit->reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

void accept_ready(Loop &loop, Listener &l) noexcept {
    for (int n = 0; n < kAcceptsPerEvent; ++n) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        const int fd = ::accept4(l.made.fd, l.tcp ? reinterpret_cast<sockaddr *>(&addr) : nullptr,
                                 l.tcp ? &len : nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == EINTR || err == ECONNABORTED) {
                continue;
            }
            if (err == EMFILE || err == ENFILE) {
                shed_one(l, loop.kit);
                continue;
            }
            if (err != EAGAIN && err != EWOULDBLOCK) {
                vek_platform_debug(l.log_component | VEK_DBG_ERR, "peer: accept failed: %s\n",
                                   ErrorText(err).c_str());
            }
            return;
        }
        vek_peer_info info{};
        identify(fd, l, addr, info);
        const vek_peer_end why = judge(loop.kit, l, fd, info);
        if (why != 0) {
            refuse(loop.kit, l, fd, info, why);
            continue;
        }
        take(loop, l, fd, info);
    }
}

}  // namespace vek::peer
