// The tap's one poll loop: which sockets wait for what, how long poll may
// sleep before a connect or an idle limit is due, the stop signal, and the
// heap given back after a busy spell.  It ties the accepting side to the
// relays it admits.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <poll.h>

#include "tap_accept.h"
#include "tap_relay.h"
#include "tap_traffic.h"

namespace vek_ipc {

class TapLoop {
public:
    // idle_s: the relays' idle limit in seconds (0: never).
    TapLoop(TapAcceptor &acceptor, long idle_s, TrafficLog &log)
        : acceptor_(acceptor), idle_s_(idle_s), log_(log) {}

    // Until a stop signal, or poll fails (totals().failed).
    void run();

private:
    void build_poll_set(int stop_fd);
    int poll_timeout() const;
    void serve_relays(std::size_t polled);
    void give_back_memory();

    TapAcceptor &acceptor_;
    const long idle_s_;
    TrafficLog &log_;
    std::vector<std::unique_ptr<Relay>> relays_;
    std::vector<pollfd> fds_;
    std::size_t peak_ = 0;  // relays at once since the heap was last trimmed
};

}  // namespace vek_ipc
