#include "socket_owner.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace vek_ipc {

namespace {

// The inode of the listening socket the system lists as bound at path; 0
// when none is listed.
unsigned long listed_inode(const std::string &path) {
    std::FILE *f = std::fopen("/proc/net/unix", "re");
    if (f == nullptr) return 0;
    char line[512];
    unsigned long inode = 0;
    constexpr unsigned long kAcceptingConnections = 0x10000;
    while (inode == 0 && std::fgets(line, sizeof line, f) != nullptr) {
        // "Num RefCount Protocol Flags Type St Inode Path", the flags in hex.
        std::istringstream fields(line);
        std::string field[8];
        for (auto &word : field) fields >> word;
        if (field[7] != path) continue;
        if ((std::strtoul(field[3].c_str(), nullptr, 16) & kAcceptingConnections) != 0) {
            inode = std::strtoul(field[6].c_str(), nullptr, 10);
        }
    }
    (void)std::fclose(f);  // read only
    return inode;
}

bool holds_socket(const std::string &pid, const std::string &wanted) {
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR *fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) return false;
    bool found = false;
    char target[64];
    while (!found) {
        const dirent *e = ::readdir(fds);
        if (e == nullptr) break;
        const std::string link = fd_dir + "/" + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        found = n > 0 && wanted.compare(0, std::string::npos, target, static_cast<std::size_t>(n)) == 0;
    }
    ::closedir(fds);
    return found;
}

// The first process that holds the socket of that inode, as "pid P uid U";
// where no process can be looked into (another user's, without the rights),
// the uid that owns the socket file stands alone.
std::string holder_of(unsigned long inode, const std::string &path) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR *proc = ::opendir("/proc");
    std::string holder;
    while (proc != nullptr && holder.empty()) {
        const dirent *e = ::readdir(proc);
        if (e == nullptr) break;
        if (e->d_name[0] < '1' || e->d_name[0] > '9' || !holds_socket(e->d_name, wanted)) continue;
        struct stat st {};
        const std::string dir = std::string("/proc/") + e->d_name;
        if (::stat(dir.c_str(), &st) == 0) holder = "pid " + dir.substr(6) + " uid " + std::to_string(st.st_uid);
    }
    if (proc != nullptr) ::closedir(proc);
    struct stat file {};
    if (holder.empty() && ::lstat(path.c_str(), &file) == 0) holder = "uid " + std::to_string(file.st_uid);
    return holder;
}

// Whether a listener answers at path: for a socket the system's list does
// not show (bound in another network namespace), and the listener's pid and
// uid from the connection's credentials.
std::string answering_listener(const std::string &path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return {};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    std::string who;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
            who = "pid " + std::to_string(cred.pid) + " uid " + std::to_string(cred.uid);
        }
    }
    ::close(fd);
    return who;
}

}  // namespace

std::string live_listener_at(const std::string &path) {
    const unsigned long inode = listed_inode(path);
    if (inode == 0) return {};
    return "another listener is active at " + path + " (" + holder_of(inode, path) + ")";
}

std::string refusal_of(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    const std::string owner = "owned by uid " + std::to_string(st.st_uid);
    if (S_ISLNK(st.st_mode)) return path + " is a symbolic link (" + owner + "); not following it";
    if (!S_ISSOCK(st.st_mode)) return path + " exists and is not a socket (" + owner + "); not replacing it";
    std::string live = live_listener_at(path);
    if (!live.empty()) return live;
    const std::string who = answering_listener(path);
    if (!who.empty()) return "another listener is active at " + path + " (" + who + ")";
    return {};
}

}  // namespace vek_ipc
