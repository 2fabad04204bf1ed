#include "serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common.h"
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
    errno = saved;
}

// A frame whose length field has not fully arrived after this long is not coming.
constexpr auto kShortHeaderPatience = std::chrono::seconds(2);

struct Conn {
    vek_peer::Fd fd;
    long id = 0;
    bool tcp = false;
    bool waiting_for_header = false;  // 1 to 3 bytes waiting: too few for the reader
    std::chrono::steady_clock::time_point waiting_since;
    long messages = 0;
};

}  // namespace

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

namespace {

int waiting_bytes(int fd) {
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0) return -1;
    return n;
}

class Loop {
public:
    Loop(std::vector<Endpoint> &endpoints, const ServeConfig &config) : eps_(endpoints), cfg_(config) {}

    ServeResult run() {
        while (!stop_) {
            build_poll_set();
            const bool any_waiting =
                std::any_of(conns_.begin(), conns_.end(), [](const Conn &c) { return c.waiting_for_header; });
            const int r = ::poll(fds_.data(), fds_.size(), any_waiting ? 5 : -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                say("%spoll failed: %s", cfg_.prefix.c_str(), std::strerror(errno));
                result_.poll_failed = true;
                break;
            }
            std::size_t i = 0;
            for (; i < cfg_.stop_fds.size(); ++i) {
                if (fds_[i].revents != 0) stop_ = true;
            }
            if (stop_) break;
            for (const auto &ep : eps_) {
                if (fds_[i++].revents & POLLIN) accept_one(ep);
            }
            // Connections accepted just now are not in this poll set.
            const std::size_t polled = fds_.size() - i;
            for (std::size_t c = 0; c < polled && c < conns_.size() && !stop_; ++c) {
                serve_one(conns_[c], fds_[i + c].revents);
            }
            conns_.erase(
                std::remove_if(conns_.begin(), conns_.end(), [](const Conn &c) { return !c.fd.valid(); }),
                conns_.end());
        }
        return result_;
    }

private:
    void build_poll_set() {
        fds_.clear();
        for (int fd : cfg_.stop_fds) fds_.push_back({fd, POLLIN, 0});
        for (const auto &ep : eps_) fds_.push_back({ep.listener.fd(), POLLIN, 0});
        for (const auto &c : conns_) {
            fds_.push_back({c.fd.get(), static_cast<short>(c.waiting_for_header ? 0 : POLLIN), 0});
        }
    }

    void accept_one(const Endpoint &ep) {
        vek_peer::Fd fd = ep.listener.accept(0);
        if (!fd.valid()) return;
        Conn c;
        c.id = ++result_.connections;
        c.tcp = ep.tcp;
        const std::string who = describe_peer(fd.get(), ep.tcp);
        if (ep.tcp) {
            // The kernel keeps no peer credentials for IP sockets, so the
            // credential check would refuse every TCP peer; the listener is
            // bound to the loopback address instead.
            say("%s[conn %ld] accepted %s on %s (TCP: no peer credentials to check)", cfg_.prefix.c_str(),
                c.id, who.c_str(), ep.where.c_str());
        } else {
            const vek_status_t st = vek_platform_authorize_connection(cfg_.port_id, fd.get());
            if (st != VEK_STATUS_SUCCESS) {
                ++result_.rejected;
                say("%s[conn %ld] rejected %s on %s: %s", cfg_.prefix.c_str(), c.id, who.c_str(),
                    ep.where.c_str(), status_text(st).c_str());
                return;  // closes the connection
            }
            say("%s[conn %ld] accepted %s on %s: authorized for port identifier %d", cfg_.prefix.c_str(),
                c.id, who.c_str(), ep.where.c_str(), static_cast<int>(cfg_.port_id));
        }
        c.fd = std::move(fd);
        conns_.push_back(std::move(c));
    }

    void drop(Conn &c, const char *why) {
        say("%s[conn %ld] %s after %s", cfg_.prefix.c_str(), c.id, why,
            count_of(c.messages, "message").c_str());
        c.fd.reset();
    }

    void serve_one(Conn &c, short revents) {
        if (!c.fd.valid()) return;
        const int waiting = waiting_bytes(c.fd.get());
        if (c.waiting_for_header) {
            if (waiting >= 4) {
                c.waiting_for_header = false;
            } else if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
                drop(c, "closed by the peer in the middle of a frame");
                return;
            } else if (std::chrono::steady_clock::now() - c.waiting_since > kShortHeaderPatience) {
                drop(c, "closed: a frame's length field never arrived whole,");
                return;
            } else {
                return;
            }
        } else if ((revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) {
            return;
        }
        if (waiting < 0) {
            drop(c, "closed: the socket cannot be queried,");
            return;
        }
        if (waiting == 0) {
            // Readable with nothing waiting: the peer has closed its end.
            drop(c, "closed by the peer");
            return;
        }
        if (waiting < 4) {
            c.waiting_for_header = true;
            c.waiting_since = std::chrono::steady_clock::now();
            return;
        }
        std::int32_t frame_len = 0;
        std::uint8_t *frame = vek_ipc_read_message(c.fd.get(), &frame_len);
        if (frame == nullptr) {
            // A refused frame may leave the stream off its frame boundaries.
            ++result_.refused_frames;
            drop(c, "closed: the reader refused a frame (--trace shows why)");
            return;
        }
        const std::int32_t len = frame_len - 5;
        ++c.messages;
        ++result_.messages;
        say("%s[conn %ld] message %ld: %d bytes: %s", cfg_.prefix.c_str(), c.id, c.messages,
            static_cast<int>(len), describe(frame + 4, static_cast<std::size_t>(len)).c_str());
        if (cfg_.echo) {
            // The frame's length field stands where the send expects its
            // reserved slot, so the frame less its checksum is a message buffer.
            ipc_ctx ctx{c.fd.get(), cfg_.type, nullptr};
            const vek_status_t st =
                vek_linux_ipc_send(&ctx, frame, static_cast<std::uint32_t>(frame_len - 1));
            if (st == VEK_STATUS_SUCCESS) {
                ++result_.echoed;
            } else {
                ++result_.echo_failures;
                say("%s[conn %ld] sending message %ld back failed: %s", cfg_.prefix.c_str(), c.id, c.messages,
                    status_text(st).c_str());
            }
        }
        vek_linux_mem_free(frame);
        if (cfg_.max_messages > 0 && result_.messages >= cfg_.max_messages) stop_ = true;
    }

    std::vector<Endpoint> &eps_;
    const ServeConfig &cfg_;
    std::vector<Conn> conns_;
    std::vector<pollfd> fds_;
    ServeResult result_;
    bool stop_ = false;
};

}  // namespace

ServeResult serve(std::vector<Endpoint> &endpoints, const ServeConfig &config) {
    return Loop(endpoints, config).run();
}

void install_stop_signals() {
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

int stop_signal_fd() {
    return g_stop_pipe[0];
}

}  // namespace vek_ipc
