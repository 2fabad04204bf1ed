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
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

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
    test_peer::Fd fd;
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

// Accepts on the listeners and serves each connection in a thread of its
// own, so that a peer that sends slowly, or stalls in the middle of a frame,
// holds up nobody else; at most max_conns at once.
class Loop {
public:
    Loop(std::vector<Endpoint> &endpoints, const ServeConfig &config) : eps_(endpoints), cfg_(config) {
        if (::pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
    }

    ~Loop() {
        for (int fd : stop_pipe_) {
            if (fd >= 0) ::close(fd);
        }
    }

    ServeResult run() {
        std::vector<pollfd> fds;
        for (;;) {
            fds.clear();
            fds.push_back({stop_pipe_[0], POLLIN, 0});
            for (int fd : cfg_.stop_fds) fds.push_back({fd, POLLIN, 0});
            for (const auto &ep : eps_) fds.push_back({ep.listener.fd(), POLLIN, 0});
            const int r = ::poll(fds.data(), fds.size(), -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                say("%spoll failed: %s", cfg_.prefix.c_str(), std::strerror(errno));
                const std::lock_guard<std::mutex> lock(mutex_);
                result_.poll_failed = true;
                break;
            }
            bool stop = false;
            std::size_t i = 0;
            for (; i < 1 + cfg_.stop_fds.size(); ++i) {
                if (fds[i].revents != 0) stop = true;
            }
            if (stop) break;
            for (const auto &ep : eps_) {
                if (fds[i++].revents & POLLIN) accept_one(ep);
            }
        }
        request_stop();
        // A peer in the middle of a frame would keep its reader going: ending
        // the connection ends the read.
        for (const auto &w : workers_) ::shutdown(w->conn.fd.get(), SHUT_RDWR);
        for (const auto &w : workers_) w->thread.join();
        workers_.clear();
        const std::lock_guard<std::mutex> lock(mutex_);
        return result_;
    }

private:
    struct Worker {
        Conn conn;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void request_stop() {
        const char byte = 's';
        // A full pipe already holds a stop.
        const ssize_t ignored = ::write(stop_pipe_[1], &byte, 1);
        (void)ignored;
    }

    // Joins the threads that have ended; their connections close here.
    void reap() {
        for (const auto &w : workers_) {
            if (w->done) w->thread.join();
        }
        workers_.erase(std::remove_if(workers_.begin(), workers_.end(),
                                      [](const std::unique_ptr<Worker> &w) { return !w->thread.joinable(); }),
                       workers_.end());
    }

    void accept_one(const Endpoint &ep) {
        test_peer::Fd fd = ep.listener.accept(0);
        if (!fd.valid()) return;
        reap();
        Conn c;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            c.id = ++result_.connections;
        }
        c.tcp = ep.tcp;
        const std::string who = describe_peer(fd.get(), ep.tcp);
        if (workers_.size() >= cfg_.max_conns) {
            say("%s[conn %ld] refused %s on %s: %zu connections are served already (--max-conns %zu); closed "
                "it",
                cfg_.prefix.c_str(), c.id, who.c_str(), ep.where.c_str(), workers_.size(), cfg_.max_conns);
            return;
        }
        if (ep.tcp) {
            // The kernel keeps no peer credentials for IP sockets, so the
            // credential check would refuse every TCP peer; the listener is
            // bound to the loopback address instead.
            say("%s[conn %ld] accepted %s on %s (TCP: no peer credentials to check)", cfg_.prefix.c_str(),
                c.id, who.c_str(), ep.where.c_str());
        } else {
            const vek_status_t st = vek_platform_authorize_connection(cfg_.port_id, fd.get());
            if (st != VEK_STATUS_SUCCESS) {
                {
                    const std::lock_guard<std::mutex> lock(mutex_);
                    ++result_.rejected;
                }
                say("%s[conn %ld] rejected %s on %s: %s", cfg_.prefix.c_str(), c.id, who.c_str(),
                    ep.where.c_str(), status_text(st).c_str());
                return;  // closes the connection
            }
            say("%s[conn %ld] accepted %s on %s: authorized for port identifier %d", cfg_.prefix.c_str(),
                c.id, who.c_str(), ep.where.c_str(), static_cast<int>(cfg_.port_id));
        }
        c.fd = std::move(fd);
        auto w = std::make_unique<Worker>();
        w->conn = std::move(c);
        Worker *raw = w.get();
        try {
            w->thread = std::thread([this, raw] {
                serve_conn(raw->conn);
                raw->done = true;
            });
        } catch (const std::system_error &e) {
            say("%s[conn %ld] closed: no thread to serve it (%s)", cfg_.prefix.c_str(), raw->conn.id,
                e.what());
            return;
        }
        workers_.push_back(std::move(w));
    }

    // The worker ends the connection; the descriptor closes when it is reaped.
    void drop(Conn &c, const char *why) {
        say("%s[conn %ld] %s after %s", cfg_.prefix.c_str(), c.id, why,
            count_of(c.messages, "message").c_str());
        ::shutdown(c.fd.get(), SHUT_RDWR);
    }

    void serve_conn(Conn &c) {
        std::vector<pollfd> fds;
        for (;;) {
            fds.clear();
            fds.push_back({stop_pipe_[0], POLLIN, 0});
            for (int fd : cfg_.stop_fds) fds.push_back({fd, POLLIN, 0});
            fds.push_back({c.fd.get(), static_cast<short>(c.waiting_for_header ? 0 : POLLIN), 0});
            const int r = ::poll(fds.data(), fds.size(), c.waiting_for_header ? 5 : -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                drop(c, "closed: poll failed,");
                return;
            }
            for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
                if (fds[i].revents != 0) return;  // stopping
            }
            if (!serve_one(c, fds.back().revents)) return;
        }
    }

    // False once the connection is over.
    bool serve_one(Conn &c, short revents) {
        const int waiting = waiting_bytes(c.fd.get());
        if (c.waiting_for_header) {
            if (waiting >= 4) {
                c.waiting_for_header = false;
            } else if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
                drop(c, "closed by the peer in the middle of a frame");
                return false;
            } else if (std::chrono::steady_clock::now() - c.waiting_since > kShortHeaderPatience) {
                drop(c, "closed: a frame's length field never arrived whole,");
                return false;
            } else {
                return true;
            }
        } else if ((revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) {
            return true;
        }
        if (waiting < 0) {
            drop(c, "closed: the socket cannot be queried,");
            return false;
        }
        if (waiting == 0) {
            // Readable with nothing waiting: the peer has closed its end.
            drop(c, "closed by the peer");
            return false;
        }
        if (waiting < 4) {
            c.waiting_for_header = true;
            c.waiting_since = std::chrono::steady_clock::now();
            return true;
        }
        std::int32_t frame_len = 0;
        std::uint8_t *frame = vek_ipc_read_message(c.fd.get(), &frame_len);
        if (frame == nullptr) {
            // A refused frame may leave the stream off its frame boundaries.
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                ++result_.refused_frames;
            }
            drop(c, "closed: the reader refused a frame (--trace shows why)");
            return false;
        }
        const std::int32_t len = frame_len - 5;
        ++c.messages;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++result_.messages;
        }
        say("%s[conn %ld] message %ld: %d bytes: %s", cfg_.prefix.c_str(), c.id, c.messages,
            static_cast<int>(len), describe(frame + 4, static_cast<std::size_t>(len)).c_str());
        if (cfg_.echo) {
            // The frame's length field stands where the send expects its
            // reserved slot, so the frame less its checksum is a message buffer.
            ipc_ctx ctx{c.fd.get(), cfg_.type, nullptr};
            const vek_status_t st =
                vek_linux_ipc_send(&ctx, frame, static_cast<std::uint32_t>(frame_len - 1));
            const std::lock_guard<std::mutex> lock(mutex_);
            if (st == VEK_STATUS_SUCCESS) {
                ++result_.echoed;
            } else {
                ++result_.echo_failures;
                say("%s[conn %ld] sending message %ld back failed: %s", cfg_.prefix.c_str(), c.id, c.messages,
                    status_text(st).c_str());
            }
        }
        vek_linux_mem_free(frame);
        bool enough = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // Counted after the echo, so that the last message is answered
            // before the listener stops.
            enough = cfg_.max_messages > 0 && ++counted_ >= cfg_.max_messages;
        }
        if (enough) request_stop();
        return true;
    }

    std::vector<Endpoint> &eps_;
    const ServeConfig &cfg_;
    int stop_pipe_[2] = {-1, -1};
    std::vector<std::unique_ptr<Worker>> workers_;
    std::mutex mutex_;  // guards result_ and counted_
    ServeResult result_;
    long counted_ = 0;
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
