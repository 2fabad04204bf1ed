// Socket files made and removed safely.

#include "socket_file.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vek::socket_file {

namespace {

constexpr std::size_t kSunPathMax = sizeof(sockaddr_un{}.sun_path) - 1;
constexpr std::uint32_t kOthersWrite = 0002;
constexpr std::uint32_t kPermissionBits = 0777;

// The text of an errno value for a log line, without a shared buffer.
struct Why {
    explicit Why(int err) noexcept : text(::strerror_r(err, buf, sizeof buf)) {}
    char buf[128] = {};
    const char *text;
};

// A line under the caller's component bit; a macro, so that the format is
// checked against its arguments.
#define say(opts, severity, format, path, detail) \
    vek_platform_debug((opts).log_component | (severity), format, path, detail)

bool fill_address(const char *path, sockaddr_un &addr) noexcept {
    const std::size_t len = std::strlen(path);
    if (len == 0 || len > kSunPathMax) {
        return false;
    }
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, len);
    return true;
}

// What an existing socket file turned out to be.
enum class Probe { stale, live, unreachable };

// Connects to the socket at path to learn whether a listener still answers
// there; a live one's pid and uid come from the probe's own credentials.
Probe probe(const char *path, const Options &opts) noexcept {
    sockaddr_un addr;
    if (!fill_address(path, addr)) {
        return Probe::unreachable;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Probe::unreachable;
    }
    Probe result = Probe::live;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        const int err = errno;
        // A full backlog (EAGAIN) still means someone listens there.
        if (err == ECONNREFUSED) {
            result = Probe::stale;
        } else if (err != EAGAIN) {
            const Why why(err);
            say(opts, VEK_DBG_ERR, "Refusing socket path %s: cannot probe it: %s\n", path, why.text);
            result = Probe::unreachable;
        }
    }
    if (result == Probe::live) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            cred.pid = -1;
            cred.uid = static_cast<uid_t>(-1);
        }
        vek_platform_debug(opts.log_component | VEK_DBG_ERR,
                           "Refusing socket path %s: a live listener answers there (pid %d uid %d)\n", path,
                           static_cast<int>(cred.pid), static_cast<int>(cred.uid));
    }
    ::close(fd);
    return result;
}

// Looks at what is at path now.  SUCCESS when nothing is there or a stale
// socket file that may be replaced.
vek_status_t check_path(const char *path, const Options &opts) noexcept {
    struct stat st {};
    if (::lstat(path, &st) != 0) {
        if (errno == ENOENT) {
            return VEK_STATUS_SUCCESS;
        }
        const Why why(errno);
        say(opts, VEK_DBG_ERR, "Refusing socket path %s: %s\n", path, why.text);
        return VEK_STATUS_ACCESS_DENIED;
    }
    if (S_ISLNK(st.st_mode)) {
        say(opts, VEK_DBG_ERR, "Refusing socket path %s: %s\n", path, "it is a symbolic link");
        return VEK_STATUS_ACCESS_DENIED;
    }
    if (!S_ISSOCK(st.st_mode)) {
        say(opts, VEK_DBG_ERR, "Refusing socket path %s: %s\n", path, "it is not a socket");
        return VEK_STATUS_ACCESS_DENIED;
    }
    if (probe(path, opts) != Probe::stale) {
        return VEK_STATUS_ACCESS_DENIED;
    }
    say(opts, VEK_DBG_INFO, "Replacing stale socket file %s%s\n", path, "");
    return VEK_STATUS_SUCCESS;
}

// A fresh name in path's folder: the folder, then ".v" and six random
// letters.  False when it does not fit a socket address.
bool temp_name(const char *path, char *out, std::size_t out_size) noexcept {
    const char *slash = std::strrchr(path, '/');
    const int dir_len = slash == nullptr ? 0 : static_cast<int>(slash - path + 1);
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        return false;
    }
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz234567";
    char tail[sizeof random + 1] = {};
    for (std::size_t i = 0; i < sizeof random; ++i) {
        tail[i] = kLetters[random[i] % 32];
    }
    const int n = std::snprintf(out, out_size, "%.*s.v%s", dir_len, path, tail);
    return n > 0 && static_cast<std::size_t>(n) <= kSunPathMax && static_cast<std::size_t>(n) < out_size;
}

// Maps a failed file call to the status: what the process may not touch is
// denied, the rest a failure.
vek_status_t file_error(int err) noexcept {
    return (err == EPERM || err == EACCES) ? VEK_STATUS_ACCESS_DENIED : VEK_STATUS_FAILURE;
}

// Binds fd at the temporary name, sets mode and group there, listens, and
// renames it onto path.  The temporary file is gone on every failure.
vek_status_t bind_and_move(int fd, const char *temp, const char *path, const Options &opts,
                           Made &made) noexcept {
    sockaddr_un addr;
    if (!fill_address(temp, addr) ||
        ::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        const Why why(errno);
        say(opts, VEK_DBG_ERR, "Cannot bind a socket beside %s: %s\n", path, why.text);
        return file_error(errno);
    }
    struct stat st {};
    int err = 0;
    if (::chmod(temp, opts.mode) != 0 ||
        (opts.group >= 0 && ::lchown(temp, static_cast<uid_t>(-1), static_cast<gid_t>(opts.group)) != 0) ||
        ::lstat(temp, &st) != 0 || ::listen(fd, opts.backlog) != 0 || ::rename(temp, path) != 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlink(temp);
        const Why why(err);
        say(opts, VEK_DBG_ERR, "Cannot make socket file %s: %s\n", path, why.text);
        return file_error(err);
    }
    made.dev = st.st_dev;
    made.ino = st.st_ino;
    return VEK_STATUS_SUCCESS;
}

}  // namespace

vek_status_t listen_at(const char *path, const Options &opts, Made &made) noexcept {
    if (path == nullptr || std::strlen(path) > kSunPathMax || (opts.mode & ~kPermissionBits) != 0 ||
        ((opts.mode & kOthersWrite) != 0 && !opts.world_writable)) {
        return VEK_STATUS_INVALID_PARAM;
    }
    const vek_status_t checked = check_path(path, opts);
    if (checked != VEK_STATUS_SUCCESS) {
        return checked;
    }
    char temp[sizeof(sockaddr_un{}.sun_path)] = {};
    if (!temp_name(path, temp, sizeof temp)) {
        say(opts, VEK_DBG_ERR, "Cannot make socket file %s: %s\n", path, "its folder's name is too long");
        return VEK_STATUS_INVALID_PARAM;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return VEK_STATUS_FAILURE;
    }
    const vek_status_t made_status = bind_and_move(fd, temp, path, opts, made);
    if (made_status != VEK_STATUS_SUCCESS) {
        ::close(fd);
        return made_status;
    }
    made.fd = fd;
    return VEK_STATUS_SUCCESS;
}

bool remove_own(const char *path, const Made &made) noexcept {
    struct stat st {};
    if (path == nullptr || ::lstat(path, &st) != 0) {
        return false;
    }
    if (!S_ISSOCK(st.st_mode) || st.st_dev != made.dev || st.st_ino != made.ino) {
        return false;
    }
    return ::unlink(path) == 0;
}

}  // namespace vek::socket_file
