// The listening side: accept connections on one or more listeners, ask the
// library to authorize each UNIX-domain peer, read frames with the library's
// reader, print them, and optionally send each back.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "peer_listener.h"

namespace vek_ipc {

struct Endpoint {
    Endpoint(test_peer::Listener l, bool over_tcp, std::string at)
        : listener(std::move(l)), tcp(over_tcp), where(std::move(at)) {}

    test_peer::Listener listener;
    bool tcp;
    std::string where;  // the socket path, or 127.0.0.1:port
};

struct ServeConfig {
    int type = 1;              // the type the channels are of (names in the library's messages)
    std::int32_t port_id = 1;  // the port identifier peers are authorized with
    bool echo = false;
    long max_messages = 0;       // stop after this many; 0: no limit
    std::size_t max_conns = 64;  // connections served at once; more are refused
    std::vector<int> stop_fds;   // stop when one becomes readable or hangs up
    std::string prefix;          // put before every line the loop prints
};

struct ServeResult {
    long connections = 0;
    long rejected = 0;
    long messages = 0;
    long echoed = 0;
    long echo_failures = 0;
    long refused_frames = 0;
    bool poll_failed = false;
};

ServeResult serve(std::vector<Endpoint> &endpoints, const ServeConfig &config);

// "pid P uid U gid G" of a UNIX-domain peer, or address:port over TCP.
std::string describe_peer(int fd, bool tcp);

// Where a command listens for a family: --id, --name, --tcp and --port.
struct ListenPlace {
    const Family *family = nullptr;
    bool tcp = false;
    std::string id;
    std::string name;
    std::string path;  // UNIX-domain
    long port = 0;     // TCP; 0 lets the system pick
};

// Reads those options and FAMILY, the one positional argument; usage errors
// otherwise.
ListenPlace listen_place(const Args &args);

// Binds the place, after refusing a path where a live listener answers or a
// file that is not a socket stands (a stale socket file is replaced); false
// with one line on standard error for command.
bool open_listen_place(const char *command, const ListenPlace &place, std::vector<Endpoint> &endpoints);

// SIGINT, SIGTERM and SIGHUP make stop_signal_fd() readable, so the loop
// ends and the listeners remove their socket files.  SIGPIPE is ignored: a
// peer that goes away shows up as a failed write.
void install_stop_signals();
int stop_signal_fd();

}  // namespace vek_ipc
