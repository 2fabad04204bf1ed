// One relayed connection of the tap: the client's socket and the socket
// towards the real listener, what waits in each direction for the other
// side to take it, the pump between them, the connect to the listener, the
// end of one side passed on to the other (half-close), and the idle limit.
// What passes is handed to its ConnectionRecord.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "peer_listener.h"
#include "tap_traffic.h"

namespace vek_ipc {

// The real listener the tap forwards to.
struct Upstream {
    bool tcp = false;
    std::string path;
    sockaddr_in addr{};
    std::string where;
};

class Relay {
public:
    using Clock = std::chrono::steady_clock;

    // scratch: what one read takes, shared by all relays.
    Relay(ConnectionRecord record, test_peer::Fd client, test_peer::Fd upstream, const Upstream &to,
          std::vector<std::uint8_t> &scratch);

    // Connects towards the listener; done() at once when it cannot.
    void start();
    // The events each socket waits for; 0 keeps it out of the poll set.
    short client_events() const;
    short upstream_events() const;
    int client_fd() const { return client_.get(); }
    int upstream_fd() const { return upstream_.get(); }

    // Moves what the events allow, and notes the end of the connection.
    void serve(short client_revents, short upstream_revents);
    // When the relay wants to be looked at without an event: the connect's
    // deadline, or the moment it has been idle for idle_s; false for none.
    bool deadline(long idle_s, Clock::time_point &when) const;
    // One side has finished and nothing has moved for idle_s seconds
    // (0: never): closes the connection with a line that says so.
    void close_if_idle(long idle_s, Clock::time_point now);
    bool done() const { return done_; }

private:
    // One direction: what the other side has not taken yet (empty, and
    // holding no memory, while it keeps up), and how its end went on.
    struct Flow {
        bool has_pending() const { return sent < pending.size(); }
        std::vector<std::uint8_t> pending;
        std::size_t sent = 0;
        bool eof = false;   // the sender has finished
        bool shut = false;  // and its end has been passed on
    };

    void check_connect(short upstream_revents);
    void connected();
    void unreachable(int error);
    void broken(bool client_side, const std::string &why);
    bool take(Flow &f, bool to_listener);
    bool pass_on(Flow &f, bool to_listener, const std::uint8_t *bytes, std::size_t len);
    bool deliver(Flow &f, bool to_listener);

    ConnectionRecord record_;
    test_peer::Fd client_;
    test_peer::Fd upstream_;
    const Upstream &to_;
    std::vector<std::uint8_t> &scratch_;
    bool connecting_ = true;
    Clock::time_point connect_deadline_;
    Clock::time_point last_activity_;
    Flow up_;    // client to listener
    Flow down_;  // listener to client
    bool done_ = false;
};

}  // namespace vek_ipc
