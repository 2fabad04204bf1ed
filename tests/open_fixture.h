// Helpers shared by the context and open tests: socket ids of our own, the
// descriptor count of the process, socket files nobody listens on, ports
// nobody listens on, and the captured log lines.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "debug_env.h"
#include "peer_listener.h"
#include "vek_linux_common.h"

namespace open_test {

// A socket id no other test process uses at the same time: a tag and our
// process id (each test case runs in a process of its own).
inline std::string own_id(const std::string &tag = "h") {
    return tag + std::to_string(static_cast<long>(::getpid()));
}

// Sets the socket id to own_id(tag) and returns it.
inline std::string use_own_id(const std::string &tag = "h") {
    const std::string id = own_id(tag);
    set_sock_id(id.c_str());
    return id;
}

// Open descriptors of the process.
inline int fd_count() {
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int n = 0;
    while (dirent *e = ::readdir(dir)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    return n - 1;  // the directory's own descriptor
}

inline bool fd_is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// Removes a file when it goes.
struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// A socket file at path that nobody listens on: bound, then closed.
inline bool make_dead_socket_file(const std::string &path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A loopback port nothing listens on: one the system just gave a listener
// that is closed again.
inline std::uint16_t refused_port() {
    std::uint16_t port = 0;
    {
        test_peer::Listener l = test_peer::Listener::tcp_loopback();
        port = l.port();
    }
    return port;
}

inline std::vector<std::string> lines(const std::string &text) {
    return vek_test::masked_lines(text);
}

// The line that a whole message of the services daemon prints.
inline std::string line(const std::string &mark, const std::string &text) {
    return "<TS> VEKS: " + mark + " " + text;
}

inline const std::string kConnectTrace = line("[ALL]", "connect_with_retry attempt 1 (1 allowed)");

// A handle value that no open would hand out: shows the handle untouched.
inline ipc_ctx *sentinel() {
    return reinterpret_cast<ipc_ctx *>(static_cast<std::uintptr_t>(0x5e17));
}

}  // namespace open_test
