// The listening side of vek-ipc listen and the demo, on the peer kit: it
// listens where a family's channels connect, prints a line for every
// connection, message and end, and optionally sends each message back.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vek_peer.h"

namespace vek_ipc {

struct KitConfig {
    int type = 1;                  // the family's first type, for the lines
    std::int32_t port_id = 1;      // the port identifier peers are authorized with
    bool echo = false;             // send every message back
    long max_messages = 0;         // stop after this many; 0: no limit
    std::uint32_t max_conns = 64;  // connections served at once; more are refused
    std::uint32_t threads = 1;     // the kit's threads
    std::uint32_t idle_s = 0;      // close a connection silent this long; 0: never
    std::uint32_t mode = 0;        // the socket file's mode; 0: the kit's (0660)
    std::string prefix;            // put before every line
};

// What the summary line says.
struct KitTotals {
    unsigned long long connections = 0;  // accepted and refused
    unsigned long long rejected = 0;     // refused by the authorization
    unsigned long long messages = 0;
    long echoed = 0;
    long echo_failures = 0;
};

class KitServer {
public:
    explicit KitServer(const KitConfig &config);
    ~KitServer();
    KitServer(const KitServer &) = delete;
    KitServer &operator=(const KitServer &) = delete;

    // False when the kit could not be made or set up (said on standard error).
    bool ready() const { return kit_ != nullptr; }

    // Listens where vek_linux_ipc_open(type, name) connects under the current
    // settings; false with one line on standard error for command.
    bool listen(const char *command, int type, const std::string &name, bool tcp);
    // "/tmp/..." or "127.0.0.1:PORT" of the n-th listener (from 0).
    const std::string &where(std::size_t n) const { return listeners_.at(n).where; }
    std::uint16_t port(std::size_t n) const;

    // Serves until stop(); false when the kit failed.
    bool run();
    // Async-signal-safe; connections still open are ended when it goes.
    void stop() { vek_peer_stop(kit_); }
    // Ends every open connection once its queued answers are out, waits up
    // to wait_ms for them to end, then stops: the counters are final when
    // run() returns.
    void stop_after_closing(int wait_ms);
    // Where --count asks for that stop: a byte written to fd (-1: stop at once).
    void set_stop_request_fd(int fd) { stop_request_fd_ = fd; }

    KitTotals totals() const;
    // The kit's counters: a line per listener and one for them all.
    void print_stats() const;

private:
    struct Listener {
        std::uint32_t id = 0;
        bool tcp = false;
        std::string where;
    };

    static void on_opened(vek_peer *kit, const vek_peer_info *peer, void *user);
    static void on_message(vek_peer *kit, vek_peer_conn_t conn, const std::uint8_t *payload,
                           std::uint32_t len, void *user);
    static void on_dropped(vek_peer *kit, vek_peer_conn_t conn, std::uint32_t len, std::uint8_t received,
                           std::uint8_t computed, void *user);
    static void on_closed(vek_peer *kit, vek_peer_conn_t conn, vek_peer_end why, void *user);
    static void on_refused(vek_peer *kit, const vek_peer_info *peer, vek_peer_end why, void *user);

    void opened(const vek_peer_info &peer);
    void message(vek_peer_conn_t conn, const std::uint8_t *payload, std::uint32_t len);
    void closed(vek_peer_conn_t conn, vek_peer_end why);
    void refused(const vek_peer_info &peer, vek_peer_end why);
    std::string where_of(std::uint32_t listener) const;
    std::string ended_text(vek_peer_end why) const;

    KitConfig cfg_;
    vek_peer *kit_ = nullptr;
    std::vector<Listener> listeners_;                           // set before the kit runs, read only after
    mutable std::mutex mutex_;                                  // guards the two maps
    std::unordered_map<vek_peer_conn_t, vek_peer_info> peers_;  // as each connected
    std::unordered_map<vek_peer_conn_t, long> messages_;        // read on each open connection
    std::atomic<long> counted_{0};                              // messages printed
    std::atomic<long> echoed_{0};
    std::atomic<long> echo_failures_{0};
    std::atomic<int> stop_request_fd_{-1};
};

// SIGINT, SIGTERM and SIGHUP stop the server (stop_after_closing), as does
// its --count; SIGUSR1 prints its counters.  SIGPIPE is ignored.  Made
// before the server runs; once it goes, the signals reach no server.
class KitSignals {
public:
    explicit KitSignals(KitServer &server);
    ~KitSignals();
    KitSignals(const KitSignals &) = delete;
    KitSignals &operator=(const KitSignals &) = delete;

private:
    int pipe_[2] = {-1, -1};  // the handler writes a byte per signal, the thread reads
    std::thread thread_;
};

}  // namespace vek_ipc
