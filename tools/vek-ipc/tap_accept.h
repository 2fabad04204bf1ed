// The accepting side of the tap: its listeners, the descriptor kept in
// reserve, the limits on connections at once, the authorization of
// UNIX-domain peers, and every refusal with its reason.  What it admits
// comes out as a relay, with its socket towards the listener made already.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "peer_listener.h"
#include "serve.h"
#include "tap_relay.h"
#include "tap_traffic.h"

namespace vek_ipc {

struct AcceptLimits {
    std::int32_t port_id = 1;      // for vek_platform_authorize_connection
    std::size_t max_conns = 1024;  // relays at once
};

class TapAcceptor {
public:
    TapAcceptor(std::vector<Endpoint> &endpoints, const AcceptLimits &limits, const Upstream &to,
                TrafficLog &log, std::vector<std::uint8_t> &scratch);

    const std::vector<Endpoint> &endpoints() const { return eps_; }
    // Accepts one connection on endpoint k, with relays_now relayed already;
    // a relay that has started connecting, or nullptr when none is admitted.
    std::unique_ptr<Relay> accept_one(std::size_t k, std::size_t relays_now);

private:
    test_peer::Fd accept_from(const Endpoint &ep, bool &starved);
    void refill_reserve();
    void refuse(long id, const std::string &who, const Endpoint &ep, const std::string &why);
    bool authorized(long id, const std::string &who, const Endpoint &ep, int fd);
    test_peer::Fd socket_towards_listener(long id, const std::string &who, const Endpoint &ep);

    std::vector<Endpoint> &eps_;
    const AcceptLimits limits_;
    const Upstream &to_;
    TrafficLog &log_;
    std::vector<std::uint8_t> &scratch_;
    // A descriptor kept in hand, so that a connection that finds none left
    // can still be accepted, told about and closed.
    test_peer::Fd reserve_;
};

}  // namespace vek_ipc
