// What the listening commands share: where a family's listener goes, the
// tap's listening sockets (safe socket files, or TCP on the loopback
// address), the description of a peer, and the stop signals.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "peer_listener.h"

namespace vek_ipc {

// A listening socket of the tap's: a socket file made safely (refusing a
// symbolic link, a file that is not a socket and a live listener's path;
// replacing a stale socket file), or TCP on 127.0.0.1.  Its own socket file,
// and no other, is removed when it goes.
class ListeningSocket {
public:
    ListeningSocket() = default;
    ListeningSocket(ListeningSocket &&other) noexcept;
    ListeningSocket &operator=(ListeningSocket &&other) noexcept;
    ListeningSocket(const ListeningSocket &) = delete;
    ListeningSocket &operator=(const ListeningSocket &) = delete;
    ~ListeningSocket();

    // The socket file at path (the library's debug lines under component
    // say why one is refused); the kit's status.
    static vek_status_t unix_at(const std::string &path, std::uint32_t component, ListeningSocket &out);
    // 127.0.0.1 on port (0: the system picks one); false with errno set.
    static bool tcp_loopback(std::uint16_t port, ListeningSocket &out);

    int fd() const { return fd_.get(); }
    std::uint16_t port() const { return port_; }

private:
    void close();

    test_peer::Fd fd_;
    std::string path_;  // UNIX-domain: the file made, by device and inode
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::uint16_t port_ = 0;  // TCP
};

struct Endpoint {
    Endpoint(ListeningSocket l, bool over_tcp, std::string at)
        : listener(std::move(l)), tcp(over_tcp), where(std::move(at)) {}

    ListeningSocket listener;
    bool tcp;
    std::string where;  // the socket path, or 127.0.0.1:port
};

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
ListenPlace listen_place(const CommandLine &args);

// Listens at the place for the tap; false with one line on standard error
// for command, naming whoever holds the path (a live listener's pid and uid,
// or the owner of the file in the way).
bool open_listen_place(const char *command, const ListenPlace &place, std::vector<Endpoint> &endpoints);

// SIGINT, SIGTERM and SIGHUP make stop_signal_fd() readable, so the loop
// ends and the listeners remove their socket files.  SIGPIPE is ignored: a
// peer that goes away shows up as a failed write.
void install_stop_signals();
int stop_signal_fd();

}  // namespace vek_ipc
