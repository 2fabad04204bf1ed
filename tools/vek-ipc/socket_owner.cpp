/*
 * Tells who is in the way at a socket path: lstat alone settles links and other non-sockets,
 * judged as themselves and not by their target, while a real socket goes on to a connection
 * attempt, which tells a live listener from a file left behind.
 */
#include "socket_owner.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace vek_ipc {

std::string live_listener_at(const std::string &path) {
    struct stat st {};
    sockaddr_un addr{};
    // The size check leaves room for the terminating NUL that memcpy copies below: where sun_path
    // has 108 bytes, 107 characters is the longest path tried.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || path.size() >= sizeof addr.sun_path)
        return {};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    std::string who;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
        ucred cred{};
        socklen_t len = sizeof cred;
        // When the peer's credentials cannot be read, the file's owner from lstat stands in, so
        // who is not empty after a successful connect.
        who = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0
                  ? "pid " + std::to_string(cred.pid) + " uid " + std::to_string(cred.uid)
                  : "uid " + std::to_string(st.st_uid);
    }
    ::close(fd);
    return who.empty() ? who : "another listener is active at " + path + " (" + who + ")";
}

std::string refusal_of(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    const std::string owner = "owned by uid " + std::to_string(st.st_uid);
    if (S_ISLNK(st.st_mode)) return path + " is a symbolic link (" + owner + "); not following it";
    if (!S_ISSOCK(st.st_mode)) return path + " exists and is not a socket (" + owner + "); not replacing it";
    return live_listener_at(path);
}

}  // namespace vek_ipc
