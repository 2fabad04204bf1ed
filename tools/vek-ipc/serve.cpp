/*
 * Creates the tap's listening sockets, describes the peers that connect, and turns stop signals
 * into a descriptor a poll loop can watch. A ListeningSocket owns its descriptor and, for
 * UNIX-domain, a socket file remembered by path, device and inode; a move hands both over, and
 * closing takes both down. The signal handler and stop_signal_fd share one pipe, which
 * install_stop_signals has to make first.
 */
#include "serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common.h"
#include "socket_file.h"
#include "vek_linux_common.h"

namespace vek_ipc {

namespace {

int g_stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int /*signo*/) {
    const int saved = errno;
    const char byte = 's';
    // A full pipe already holds a stop; nothing else can be done in a handler.
    const ssize_t ignored = ::write(g_stop_pipe[1], &byte, 1);
    (void)ignored;
    // The handler can run between a failed call and the check of its errno, which the write must
    // not disturb.
    errno = saved;
}

}  // namespace

ListeningSocket::ListeningSocket(ListeningSocket &&other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      dev_(other.dev_),
      ino_(other.ino_),
      port_(other.port_) {
    // A moved-from string may keep its content, and a path left behind would make the other
    // object's destructor remove the file this one now owns.
    other.path_.clear();
}

ListeningSocket &ListeningSocket::operator=(ListeningSocket &&other) noexcept {
    if (this != &other) {
        // Goes by the old path_, dev_ and ino_, so it must come before they are overwritten.
        close();
        fd_ = std::move(other.fd_);
        path_ = std::move(other.path_);
        dev_ = other.dev_;
        ino_ = other.ino_;
        port_ = other.port_;
        other.path_.clear();
    }
    return *this;
}

ListeningSocket::~ListeningSocket() {
    close();
}

void ListeningSocket::close() {
    fd_.reset();
    // Empty for a TCP listener and after a move or an earlier close, when there is no file to
    // remove.
    if (!path_.empty()) {
        vek::socket_file::Made made;
        made.dev = dev_;
        made.ino = ino_;
        // Another listener's file, put there since, stays.
        (void)vek::socket_file::remove_own(path_.c_str(), made);
        path_.clear();
    }
}

vek_status_t ListeningSocket::unix_at(const std::string &path, std::uint32_t component,
                                      ListeningSocket &out) {
    vek::socket_file::Options opts;
    opts.log_component = component;
    vek::socket_file::Made made;
    const vek_status_t st = vek::socket_file::listen_at(path.c_str(), opts, made);
    if (st != VEK_STATUS_SUCCESS) return st;
    // Closed only now that the new socket exists, so a failure leaves out as it was.
    out.close();
    out.fd_ = test_peer::Fd(made.fd);  // nonblocking: an accept after poll never waits
    out.path_ = path;
    out.dev_ = made.dev;
    out.ino_ = made.ino;
    return VEK_STATUS_SUCCESS;
}

bool ListeningSocket::tcp_loopback(std::uint16_t port, ListeningSocket &out) {
    test_peer::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    const int one = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), 4096) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        return false;
    }
    out.close();
    out.fd_ = std::move(fd);
    // getsockname has filled addr in again, so a request for port 0 yields the port the system
    // picked.
    out.port_ = ntohs(addr.sin_port);
    return true;
}

std::string describe_peer(int fd, bool tcp) {
    if (tcp) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return "an unknown TCP peer";
        return dotted(ntohl(addr.sin_addr.s_addr)) + ":" + std::to_string(ntohs(addr.sin_port));
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return "a peer without credentials";
    return "pid " + std::to_string(cred.pid) + " uid " + std::to_string(cred.uid) + " gid " +
           std::to_string(cred.gid);
}

void install_stop_signals() {
    // A second call keeps the pipe, so a descriptor already handed out stays valid. The pipe comes
    // before the handlers because they write to it.
    if (g_stop_pipe[0] < 0) {
        if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            g_stop_pipe[0] = g_stop_pipe[1] = -1;
        }
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: poll returns at once
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    (void)::signal(SIGPIPE, SIG_IGN);
}

// Gives -1 until install_stop_signals has made the pipe; poll skips a negative descriptor.
int stop_signal_fd() {
    return g_stop_pipe[0];
}

}  // namespace vek_ipc
