/*
 * Takes one waiting connection at a time and turns it into a started relay, or closes it and
 * reports why. The order is fixed: accept, number and describe the peer, check the limits, make
 * the socket towards the listener, authorize, then start the relay. The spare descriptor in
 * reserve_ is closed whenever accepting or authorizing may need its slot, and opened again
 * afterwards. The client's descriptor is owned by an Fd throughout, so an early return closes it.
 */
#include "tap_accept.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common.h"

namespace vek_ipc {

namespace {

const char kNoDescriptor[] = "no descriptor left to relay it (Too many open files: see ulimit -n)";

bool out_of_descriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

}  // namespace

TapAcceptor::TapAcceptor(std::vector<Endpoint> &endpoints, const AcceptLimits &limits, const Upstream &to,
                         TrafficLog &log, std::vector<std::uint8_t> &scratch)
    : eps_(endpoints), limits_(limits), to_(to), log_(log), scratch_(scratch) {
    refill_reserve();
}

void TapAcceptor::refill_reserve() {
    reserve_ = test_peer::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// Accepts with the descriptor in reserve when none is left otherwise.
test_peer::Fd TapAcceptor::accept_from(const Endpoint &ep, bool &starved) {
    starved = false;
    int fd = ::accept4(ep.listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // Without this second try the connection would stay in the listener's queue, and poll would
    // wake the loop for it again and again.
    if (fd < 0 && out_of_descriptors(errno) && reserve_.valid()) {
        starved = true;
        reserve_.reset();
        fd = ::accept4(ep.listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    }
    return test_peer::Fd(fd);
}

// Only counts and reports. Closing is left to the caller, by a reset or by letting the Fd go out
// of scope.
void TapAcceptor::refuse(long id, const std::string &who, const Endpoint &ep, const std::string &why) {
    ++log_.totals().over_limits;
    log_.line(id, "refused " + who + " on " + ep.where + ": " + why + "; closed it");
}

std::unique_ptr<Relay> TapAcceptor::accept_one(std::size_t k, std::size_t relays_now) {
    const Endpoint &ep = eps_[k];
    bool starved = false;
    test_peer::Fd fd = accept_from(ep, starved);
    if (!fd.valid()) {
        // The reserve may have been given up for a second accept that failed as well; it is taken
        // back here for the next connection.
        if (!reserve_.valid()) refill_reserve();
        return nullptr;
    }
    // The running count doubles as the connection's number, so refused connections use up numbers
    // too: if connection 3 is refused, the next one is 4.
    const long id = ++log_.totals().connections;
    const std::string who = describe_peer(fd.get(), ep.tcp);
    if (starved) {
        refuse(id, who, ep, kNoDescriptor);
        // Closed before the refill because this connection occupies the very slot that the reserve
        // gave up.
        fd.reset();
        refill_reserve();
        return nullptr;
    }
    // The loop passes the current number of relays for each accept, so those admitted earlier in
    // the same pass count: with --max-conns 2 and one relay running, two new connections at once
    // give one relay and one refusal.
    if (relays_now >= limits_.max_conns) {
        refuse(id, who, ep,
               std::to_string(relays_now) + " connections are relayed already (--max-conns " +
                   std::to_string(limits_.max_conns) + ")");
        return nullptr;
    }
    // The socket towards the listener comes first: an authorization that
    // finds no descriptor for the user database would call the peer unknown.
    test_peer::Fd upstream = socket_towards_listener(id, who, ep);
    if (!upstream.valid() || !authorized(id, who, ep, fd.get())) return nullptr;  // closes the connection
    (void)test_peer::raise_send_buffer(fd.get());
    auto relay = std::make_unique<Relay>(ConnectionRecord(id, log_), std::move(fd), std::move(upstream), to_,
                                         scratch_);
    relay->start();
    // A relay that is finished right after start is dropped here and does not enter the loop's
    // poll set.
    if (relay->done()) return nullptr;
    return relay;
}

test_peer::Fd TapAcceptor::socket_towards_listener(long id, const std::string &who, const Endpoint &ep) {
    test_peer::Fd upstream(
        ::socket(to_.tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (upstream.valid()) return upstream;
    // Running out of descriptors is counted among the limits; another socket error counts as an
    // unreachable listener.
    if (out_of_descriptors(errno)) {
        refuse(id, who, ep, kNoDescriptor);
    } else {
        log_.complaint(id, std::string("cannot make a socket towards the listener: ") + std::strerror(errno) +
                               "; closed the client's connection");
        ++log_.totals().unreachable;
    }
    return upstream;
}

bool TapAcceptor::authorized(long id, const std::string &who, const Endpoint &ep, int fd) {
    if (ep.tcp) {
        log_.line(id, "accepted " + who + " on " + ep.where + " (TCP: no peer credentials to check)");
        return true;
    }
    // The user database may need a descriptor or two; the reserve lends them.
    reserve_.reset();
    const vek_status_t st = vek_platform_authorize_connection(limits_.port_id, fd);
    // Refilled before the result is looked at, so that a rejection restores the reserve as well.
    refill_reserve();
    if (st != VEK_STATUS_SUCCESS) {
        ++log_.totals().rejected;
        log_.line(id, "rejected " + who + " on " + ep.where + ": " + status_text(st));
        return false;
    }
    log_.line(id, "accepted " + who + " on " + ep.where + ": authorized for port identifier " +
                      std::to_string(limits_.port_id));
    return true;
}

}  // namespace vek_ipc
