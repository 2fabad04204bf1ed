// vek-ipc tap FAMILY: a relay between the clients of a family and its real
// listener that prints every frame passing through and can write a capture.
// It forwards bytes as they arrive, in both directions, and decodes a copy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "frame_decoder.h"
#include "pcap_writer.h"
#include "peer_listener.h"
#include "serve.h"
#include "tap_output.h"

namespace vek_ipc {

namespace {

const char kTapDescription[] =
    "Listens where the clients of a family connect, as vek-ipc listen does (and\n"
    "authorizes UNIX-domain peers the same way), and forwards every connection to\n"
    "the real listener.  Bytes pass unchanged in both directions as they arrive;\n"
    "a copy is decoded and every frame printed as one line:\n"
    "\n"
    "  HH:MM:SS.mmm [conn N] -> L=5 checksum good \"hello\"\n"
    "  HH:MM:SS.mmm [conn N] <- L=16 checksum BAD (0x2d, want 0x77) \"corrupted answer\" [refused: bad "
    "checksum]\n"
    "\n"
    "-> runs from the client to the listener, <- back.  [refused: ...] marks a\n"
    "frame that a reader would refuse: a bad checksum, or a length outside 5 to\n"
    "1049856.  A length field above 16777216 is taken for lost framing: said once,\n"
    "and the rest of that direction is relayed undecoded.  Stops on SIGINT or\n"
    "SIGTERM, removes its socket file, completes the capture and prints a summary.\n"
    "\n"
    "Lines and the capture go through queues (1 MiB and 4 MiB) to writer threads\n"
    "of their own: when a slow terminal, pipe or capture file lets one fill, new\n"
    "lines or packets are dropped and counted (said at once, and in the summary\n"
    "and the capture's last block), and the traffic still passes at full speed.\n";

const char kTapFooter[] =
    "Exit codes: 0 stopped by a signal, 1 cannot listen or write the capture (or a\n"
    "write to it failed: the capture then ends at its last whole packet),\n"
    "2 usage error.\n";

constexpr std::size_t kChunk = 65536;
constexpr int kConnectTimeoutMs = 5000;
// Connections at once that make trimming the heap worth it once they have gone.
constexpr std::size_t kTrimAfter = 64;
// At exit, the writer has this long to write what is queued.
constexpr auto kDrainAtExit = std::chrono::seconds(2);

struct Upstream {
    bool tcp = false;
    std::string path;
    sockaddr_in addr{};
    std::string where;
};

timespec wall_clock() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

std::string clock_text(const timespec &ts) {
    tm local{};
    const time_t secs = ts.tv_sec;
    ::localtime_r(&secs, &local);
    char text[32];
    (void)std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                        static_cast<long>(ts.tv_nsec / 1000000));
    return text;
}

bool out_of_descriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

// One direction of a relayed connection.
struct Flow {
    explicit Flow(std::size_t keep) : decoder(keep) {}

    bool has_pending() const { return sent < pending.size(); }

    // What the other side has not taken yet; empty, and holding no memory,
    // while the flow keeps up.
    std::vector<std::uint8_t> pending;
    std::size_t sent = 0;
    bool eof = false;   // the sender has finished
    bool shut = false;  // and its end has been passed on
    FrameDecoder decoder;
    std::uint64_t bytes = 0;
    long frames = 0;
    long refused = 0;
};

struct Relay {
    explicit Relay(std::size_t keep) : up(keep), down(keep) {}

    long id = 0;
    test_peer::Fd client;
    test_peer::Fd upstream;
    bool connecting = true;
    std::chrono::steady_clock::time_point connect_deadline;
    std::chrono::steady_clock::time_point last_activity;
    Flow up;    // client to listener
    Flow down;  // listener to client
    // The next sequence number of each side in the capture.
    std::uint32_t client_seq = 0;
    std::uint32_t listener_seq = 0;
    bool done = false;
};

struct TapConfig {
    std::int32_t port_id = 1;
    Upstream upstream;
    std::size_t width = 64;
    std::size_t max_conns = 1024;
    long idle_s = 60;  // 0: never
};

struct TapResult {
    long connections = 0;
    long rejected = 0;
    long unreachable = 0;
    long over_limits = 0;
    long idle_closed = 0;
    long frames = 0;
    long refused = 0;
    std::uint64_t bytes = 0;
    bool failed = false;
};

class Tap {
public:
    Tap(std::vector<Endpoint> &endpoints, const TapConfig &config, TapOutput &out)
        : eps_(endpoints),
          cfg_(config),
          out_(out),
          scratch_(kChunk),
          // A descriptor kept in hand, so that a connection that finds none
          // left can still be accepted, told about and closed.
          reserve_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

    TapResult run() {
        const int stop_fd = stop_signal_fd();
        for (;;) {
            build_poll_set(stop_fd);
            if (::poll(fds_.data(), fds_.size(), poll_timeout()) < 0) {
                if (errno == EINTR) continue;
                complain("tap", "poll failed: %s", std::strerror(errno));
                result_.failed = true;
                break;
            }
            if (fds_[0].revents != 0) break;
            std::size_t i = 1;
            for (const auto &ep : eps_) {
                if (fds_[i++].revents & POLLIN) accept_one(ep);
            }
            // Relays accepted just now are not in this poll set.
            const std::size_t polled = (fds_.size() - i) / 2;
            const auto now = std::chrono::steady_clock::now();
            for (std::size_t k = 0; k < polled; ++k) {
                Relay &r = *relays_[k];
                serve(r, fds_[i + 2 * k].revents, fds_[i + 2 * k + 1].revents);
                if (!r.done && idle_past(r, now)) close_idle(r);
            }
            relays_.erase(std::remove_if(relays_.begin(), relays_.end(),
                                         [](const std::unique_ptr<Relay> &relay) { return relay->done; }),
                          relays_.end());
            give_back_memory();
        }
        return result_;
    }

private:
    // Once most of the connections of a busy spell have gone, the heap they
    // used goes back to the system, so that the tap does not keep the size
    // of its busiest moment.
    void give_back_memory() {
        peak_ = std::max(peak_, relays_.size());
        if (peak_ >= kTrimAfter && relays_.size() * 4 <= peak_) {
            (void)::malloc_trim(0);
            peak_ = relays_.size();
        }
    }

    static short events_for(bool read, bool write) {
        return static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
    }

    void build_poll_set(int stop_fd) {
        fds_.clear();
        fds_.push_back({stop_fd, POLLIN, 0});
        for (const auto &ep : eps_) fds_.push_back({ep.listener.fd(), POLLIN, 0});
        for (const auto &r : relays_) {
            short c = 0;
            short u = 0;
            if (r->connecting) {
                u = POLLOUT;
            } else {
                c = events_for(!r->up.eof && !r->up.has_pending(), r->down.has_pending());
                u = events_for(!r->down.eof && !r->down.has_pending(), r->up.has_pending());
            }
            // A socket that is waited on for nothing stays out of the set:
            // a hung-up one would wake poll over and over.
            fds_.push_back({c != 0 ? r->client.get() : -1, c, 0});
            fds_.push_back({u != 0 ? r->upstream.get() : -1, u, 0});
        }
    }

    // One side has finished and nothing has moved for --idle seconds.
    bool idle_past(const Relay &r, std::chrono::steady_clock::time_point now) const {
        return cfg_.idle_s > 0 && !r.connecting && (r.up.eof || r.down.eof) &&
               now - r.last_activity >= std::chrono::seconds(cfg_.idle_s);
    }

    int poll_timeout() const {
        long timeout = -1;
        const auto now = std::chrono::steady_clock::now();
        const auto until = [&](std::chrono::steady_clock::time_point t) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
            const long ms = left > 0 ? static_cast<long>(left) + 1 : 0;
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        };
        for (const auto &r : relays_) {
            if (r->connecting) {
                until(r->connect_deadline);
            } else if (cfg_.idle_s > 0 && (r->up.eof || r->down.eof)) {
                until(r->last_activity + std::chrono::seconds(cfg_.idle_s));
            }
        }
        return static_cast<int>(timeout);
    }

    void line(long id, const std::string &text) {
        out_.line(clock_text(wall_clock()) + " [conn " + std::to_string(id) + "] " + text);
    }

    // Segments of one side for the capture, numbered as the relay goes.
    void capture(Relay &r, bool from_client, std::uint8_t flags, const std::uint8_t *bytes, std::size_t len,
                 const timespec &when) {
        if (!out_.capturing()) return;
        std::uint32_t &seq = from_client ? r.client_seq : r.listener_seq;
        const std::uint32_t ack = from_client ? r.listener_seq : r.client_seq;
        do {
            const std::size_t n = std::min(len, kCaptureMaxSegment);
            CaptureSegment s;
            s.conn = r.id;
            s.from_client = from_client;
            s.flags = flags;
            s.seq = seq;
            s.ack = (flags & kTcpSyn) != 0 && (flags & kTcpAck) == 0 ? 0 : ack;
            s.when = when;
            if (n > 0) s.bytes.assign(bytes, bytes + n);
            out_.segment(std::move(s));
            seq += static_cast<std::uint32_t>(n) + ((flags & (kTcpSyn | kTcpFin)) != 0 ? 1 : 0);
            bytes += n;
            len -= n;
        } while (len > 0);
    }

    // Accepts with the descriptor in reserve when none is left otherwise.
    test_peer::Fd accept_from(const Endpoint &ep, bool &starved) {
        starved = false;
        int fd = ::accept4(ep.listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && out_of_descriptors(errno) && reserve_.valid()) {
            starved = true;
            reserve_.reset();
            fd = ::accept4(ep.listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        }
        return test_peer::Fd(fd);
    }

    void refuse(long id, const std::string &who, const Endpoint &ep, const std::string &why) {
        ++result_.over_limits;
        line(id, "refused " + who + " on " + ep.where + ": " + why + "; closed it");
    }

    void accept_one(const Endpoint &ep) {
        bool starved = false;
        test_peer::Fd fd = accept_from(ep, starved);
        if (!fd.valid()) {
            if (!reserve_.valid()) reserve_ = test_peer::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            return;
        }
        const long id = ++result_.connections;
        const std::string who = describe_peer(fd.get(), ep.tcp);
        const char *no_descriptor = "no descriptor left to relay it (Too many open files: see ulimit -n)";
        if (starved) {
            refuse(id, who, ep, no_descriptor);
            fd.reset();
            reserve_ = test_peer::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            return;
        }
        if (relays_.size() >= cfg_.max_conns) {
            refuse(id, who, ep,
                   std::to_string(relays_.size()) + " connections are relayed already (--max-conns " +
                       std::to_string(cfg_.max_conns) + ")");
            return;
        }
        // The socket towards the listener comes first: an authorization that
        // finds no descriptor for the user database would call the peer unknown.
        const Upstream &up = cfg_.upstream;
        test_peer::Fd upstream(
            ::socket(up.tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!upstream.valid()) {
            if (out_of_descriptors(errno)) {
                refuse(id, who, ep, no_descriptor);
            } else {
                out_.complaint("[conn " + std::to_string(id) +
                               "] cannot make a socket towards the listener: " + std::strerror(errno) +
                               "; closed the client's connection");
                ++result_.unreachable;
            }
            return;
        }
        if (ep.tcp) {
            line(id, "accepted " + who + " on " + ep.where + " (TCP: no peer credentials to check)");
        } else {
            // The user database may need a descriptor or two; the reserve lends them.
            reserve_.reset();
            const vek_status_t st = vek_platform_authorize_connection(cfg_.port_id, fd.get());
            reserve_ = test_peer::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (st != VEK_STATUS_SUCCESS) {
                ++result_.rejected;
                line(id, "rejected " + who + " on " + ep.where + ": " + status_text(st));
                return;  // closes the connection
            }
            line(id, "accepted " + who + " on " + ep.where + ": authorized for port identifier " +
                         std::to_string(cfg_.port_id));
        }
        (void)test_peer::raise_send_buffer(fd.get());
        auto r = std::make_unique<Relay>(cfg_.width);
        r->id = id;
        r->client = std::move(fd);
        r->upstream = std::move(upstream);
        r->last_activity = std::chrono::steady_clock::now();
        start_connect(*r);
        if (!r->done) relays_.push_back(std::move(r));
    }

    void start_connect(Relay &r) {
        const Upstream &up = cfg_.upstream;
        int rc;
        if (up.tcp) {
            rc = ::connect(r.upstream.get(), reinterpret_cast<const sockaddr *>(&up.addr), sizeof up.addr);
        } else {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, up.path.c_str(), up.path.size() + 1);
            rc = ::connect(r.upstream.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
        }
        if (rc == 0) {
            connected(r);
        } else if (errno == EINPROGRESS) {
            r.connect_deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
        } else {
            unreachable(r, errno);
        }
    }

    void connected(Relay &r) {
        r.connecting = false;
        r.last_activity = std::chrono::steady_clock::now();
        const timespec when = wall_clock();
        capture(r, true, kTcpSyn, nullptr, 0, when);
        capture(r, false, kTcpSyn | kTcpAck, nullptr, 0, when);
        capture(r, true, kTcpAck, nullptr, 0, when);
        line(r.id, "connected to " + cfg_.upstream.where);
    }

    void unreachable(Relay &r, int error) {
        ++result_.unreachable;
        out_.complaint("[conn " + std::to_string(r.id) + "] cannot reach the listener at " +
                       cfg_.upstream.where + ": " +
                       (error == ETIMEDOUT ? "no answer within 5 s" : std::strerror(error)) +
                       "; closed the client's connection");
        r.done = true;
    }

    // The connection cannot go on: say why, and close both ends.
    void broken(Relay &r, bool client_side, const std::string &why) {
        line(r.id, why + "; closing the connection" + totals(r));
        capture(r, client_side, kTcpRst | kTcpAck, nullptr, 0, wall_clock());
        r.done = true;
    }

    void close_idle(Relay &r) {
        ++result_.idle_closed;
        const char *finished = r.up.eof ? "the client" : "the listener";
        line(r.id, std::string("closed: ") + finished + " had finished, and nothing moved for " +
                       std::to_string(cfg_.idle_s) + " s (--idle)" + totals(r));
        // The tap closes the side still open, in the name of the side that finished.
        capture(r, r.up.eof, kTcpRst | kTcpAck, nullptr, 0, wall_clock());
        r.done = true;
    }

    static std::string flow_totals(const Flow &f) {
        std::string s = count_of(f.frames, "frame");
        if (f.refused > 0) s += " (" + std::to_string(f.refused) + " refused)";
        s += ", " + std::to_string(f.bytes) + " bytes";
        if (f.decoder.lost()) s += ", " + std::to_string(f.decoder.undecoded()) + " of them undecoded";
        return s;
    }

    static std::string totals(const Relay &r) {
        return ": -> " + flow_totals(r.up) + "; <- " + flow_totals(r.down);
    }

    void serve(Relay &r, short client_events, short upstream_events) {
        if (r.done) return;
        if (r.connecting) {
            if (upstream_events != 0) {
                int error = 0;
                socklen_t len = sizeof error;
                if (::getsockopt(r.upstream.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
                if (error != 0) {
                    unreachable(r, error);
                } else {
                    connected(r);
                }
            } else if (std::chrono::steady_clock::now() >= r.connect_deadline) {
                unreachable(r, ETIMEDOUT);
            }
            return;
        }
        const short readable = POLLIN | POLLHUP | POLLERR;
        if (client_events & (POLLOUT | POLLHUP | POLLERR)) {
            if (r.down.has_pending() && !deliver(r, r.down, false)) return;
        }
        if (upstream_events & (POLLOUT | POLLHUP | POLLERR)) {
            if (r.up.has_pending() && !deliver(r, r.up, true)) return;
        }
        if ((client_events & readable) && !r.up.eof && !r.up.has_pending()) {
            if (!take(r, r.up, true)) return;
        }
        if ((upstream_events & readable) && !r.down.eof && !r.down.has_pending()) {
            if (!take(r, r.down, false)) return;
        }
        if (r.up.shut && r.down.shut) {
            line(r.id, "closed" + totals(r));
            r.done = true;
        }
    }

    // Reads what has arrived from one side and passes it on; false when the
    // connection broke.
    bool take(Relay &r, Flow &f, bool to_listener) {
        const int from = to_listener ? r.client.get() : r.upstream.get();
        const char *sender = to_listener ? "the client" : "the listener";
        const char *arrow = to_listener ? "->" : "<-";
        const ssize_t n = ::read(from, scratch_.data(), scratch_.size());
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
            broken(r, to_listener,
                   std::string("reading from ") + sender + " failed: " + std::strerror(errno));
            return false;
        }
        r.last_activity = std::chrono::steady_clock::now();
        const timespec when = wall_clock();
        if (n == 0) {
            f.eof = true;
            if (f.decoder.mid_frame()) {
                std::string where;
                if (f.decoder.frame_size() == 0) {
                    where =
                        std::to_string(f.decoder.frame_bytes_seen()) + " of the 4 bytes of a length field";
                } else {
                    where = std::to_string(f.decoder.frame_bytes_seen()) + " of " +
                            std::to_string(f.decoder.frame_size()) +
                            " bytes (L=" + std::to_string(f.decoder.frame_size() - 5) + ")";
                }
                out_.line(clock_text(when) + " [conn " + std::to_string(r.id) + "] " + arrow + " " + sender +
                          " closed in the middle of a frame: " + where);
            }
            capture(r, to_listener, kTcpFin | kTcpAck, nullptr, 0, when);
            return deliver(r, f, to_listener);
        }
        const std::size_t len = static_cast<std::size_t>(n);
        // Forwarded first: what is printed and captured comes after.
        if (!pass_on(r, f, to_listener, scratch_.data(), len)) return false;
        f.bytes += len;
        result_.bytes += len;
        capture(r, to_listener, kTcpPsh | kTcpAck, scratch_.data(), len, when);
        events_.clear();
        f.decoder.feed(scratch_.data(), len, events_);
        for (const auto &e : events_) print(r, f, arrow, e, when);
        return true;
    }

    void print(const Relay &r, Flow &f, const char *arrow, const FrameDecoder::Event &e,
               const timespec &when) {
        const std::string head = clock_text(when) + " [conn " + std::to_string(r.id) + "] " + arrow + " ";
        if (e.kind == FrameDecoder::Event::kFramingLost) {
            char text[256];
            (void)std::snprintf(text, sizeof text,
                                "framing lost at byte %llu: length field %02x %02x %02x %02x (%lu) is beyond "
                                "any frame; relaying the rest undecoded",
                                static_cast<unsigned long long>(e.at), e.header[0], e.header[1], e.header[2],
                                e.header[3], static_cast<unsigned long>(e.bad_len));
            out_.line(head + text);
            return;
        }
        const DecodedFrame &fr = e.frame;
        ++f.frames;
        ++result_.frames;
        char state[48];
        if (fr.checksum_good()) {
            (void)std::snprintf(state, sizeof state, "good");
        } else {
            (void)std::snprintf(state, sizeof state, "BAD (0x%02x, want 0x%02x)", fr.checksum, fr.expected);
        }
        std::string flag;
        if (fr.refused()) {
            ++f.refused;
            ++result_.refused;
            std::string why;
            if (fr.length_refused()) {
                why = "length outside " + std::to_string(kMinPayload) + ".." + std::to_string(kMaxPayload);
            }
            if (!fr.checksum_good()) why += std::string(why.empty() ? "" : ", ") + "bad checksum";
            flag = " [refused: " + why + "]";
        }
        out_.line(head + "L=" + std::to_string(fr.len) + " checksum " + state + " " +
                  render_payload(fr, cfg_.width) + flag);
    }

    // Sends bytes on to the other side as far as it takes them; the rest
    // waits in the flow.  False when the connection broke.
    bool pass_on(Relay &r, Flow &f, bool to_listener, const std::uint8_t *bytes, std::size_t len) {
        const int to = to_listener ? r.upstream.get() : r.client.get();
        std::size_t sent = 0;
        while (sent < len) {
            const ssize_t n = ::send(to, bytes + sent, len - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                broken(r, !to_listener,
                       std::string(to_listener ? "the listener" : "the client") + " takes no more (" +
                           std::strerror(errno) + "), " + std::to_string(len - sent) +
                           " bytes not delivered");
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        if (sent < len) {
            f.pending.assign(bytes + sent, bytes + len);
            f.sent = 0;
        }
        return true;
    }

    // Writes what is pending on to the other side, as far as it takes it;
    // passes the end on once all is written.  False when the connection broke.
    bool deliver(Relay &r, Flow &f, bool to_listener) {
        const int to = to_listener ? r.upstream.get() : r.client.get();
        if (f.has_pending()) {
            std::vector<std::uint8_t> waiting;
            waiting.swap(f.pending);  // an idle flow holds no buffer
            const std::size_t from = f.sent;
            f.sent = 0;
            r.last_activity = std::chrono::steady_clock::now();
            if (!pass_on(r, f, to_listener, waiting.data() + from, waiting.size() - from)) return false;
            if (f.has_pending()) return true;
        }
        if (f.eof && !f.shut) {
            ::shutdown(to, SHUT_WR);
            f.shut = true;
        }
        return true;
    }

    std::vector<Endpoint> &eps_;
    const TapConfig &cfg_;
    TapOutput &out_;
    std::vector<std::uint8_t> scratch_;  // what one read takes, shared by all relays
    test_peer::Fd reserve_;
    std::vector<std::unique_ptr<Relay>> relays_;
    std::vector<pollfd> fds_;
    std::vector<FrameDecoder::Event> events_;
    std::size_t peak_ = 0;  // relays at once since the heap was last trimmed
    TapResult result_;
};

std::uint16_t default_port_of(const Family &family) {
    // The asynchronous channel has no TCP port; its listener is a client.
    if (family.type == VEK_IPC_TYPE_VEKS_ASYNC) return get_vek_ipc_vekc_port();
    return family_port(family.type);
}

// A relay holds two descriptors per connection: up to the hard limit, as
// many as the system gives.
void raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

int run_tap(const CommandLine &args) {
    apply_read_wait(args);
    const ListenPlace place = listen_place(args);
    const Family &family = *place.family;
    const bool tcp = place.tcp;
    const std::string &id = place.id;
    const std::string &name = place.name;
    const std::string &path = place.path;
    const long port = place.port;
    const long width = args.number("width", 64, 8, 512);
    const long max_conns = args.number("max-conns", 1024, 1, 1000000);
    const long idle = args.number("idle", 60, 0, 86400);
    if (args.has("force") && !args.has("pcap")) usage_error("--force needs --pcap");

    const bool to_unix = args.has("to-id") || args.has("to-name");
    const bool to_tcp = args.has("to-port");
    if (to_unix == to_tcp)
        usage_error("wants the real listener: --to-id/--to-name (UNIX-domain) or --to-port (TCP)");
    if (args.has("to-addr") && !to_tcp) usage_error("--to-addr needs --to-port");
    if (to_tcp && !family.tcp) usage_error("the async-client family is UNIX-domain only; no --to-port");

    TapConfig cfg;
    cfg.port_id = family.port_id;
    cfg.width = static_cast<std::size_t>(width);
    cfg.max_conns = static_cast<std::size_t>(max_conns);
    cfg.idle_s = idle;
    if (to_tcp) {
        cfg.upstream.tcp = true;
        in_addr a{};
        a.s_addr = htonl(INADDR_LOOPBACK);
        if (args.has("to-addr") && inet_pton(AF_INET, args.value("to-addr")->c_str(), &a) != 1) {
            usage_error("--to-addr wants an IPv4 address, not '" + *args.value("to-addr") + "'");
        }
        const long to_port = args.number("to-port", 0, 1, 65535);
        cfg.upstream.addr.sin_family = AF_INET;
        cfg.upstream.addr.sin_port = htons(static_cast<std::uint16_t>(to_port));
        cfg.upstream.addr.sin_addr = a;
        cfg.upstream.where = dotted(ntohl(a.s_addr)) + ":" + std::to_string(to_port);
        if (tcp && port != 0 && port == to_port && ntohl(a.s_addr) == INADDR_LOOPBACK) {
            usage_error("the tap would forward to itself: --to-port is its own --port");
        }
    } else {
        const std::string to_id = args.has("to-id") ? parse_sock_id(*args.value("to-id")) : id;
        const std::string to_name = args.has("to-name") ? *args.value("to-name") : name;
        if (family.needs_name && to_name.empty()) {
            usage_error(std::string("the ") + family.name + " family needs --to-name (or --name)");
        }
        cfg.upstream.path = test_peer::listener_path(family.type, to_name, to_id);
        cfg.upstream.where = cfg.upstream.path;
        if (cfg.upstream.path.size() > 99) {
            usage_error("listener path " + cfg.upstream.path + " is longer than 99 characters");
        }
        if (cfg.upstream.path == path) {
            usage_error(
                "the tap would forward to itself: --to-id or --to-name must differ from where it listens");
        }
    }

    // A capture on standard output takes it over: every line, the library's
    // included, goes to standard error instead.
    const bool capture_to_stdout = args.has("pcap") && *args.value("pcap") == "-";
    int capture_fd = -1;
    if (capture_to_stdout) {
        (void)std::fflush(stdout);
        capture_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (capture_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            complain("tap", "cannot write the capture to standard output: %s", std::strerror(errno));
            return kExitFailure;
        }
    }

    set_library_output(family.listener_component, args.has("trace"),
                       VEK_DBG_ERR | VEK_DBG_WARN | VEK_DBG_INFO);
    install_stop_signals();
    // A file-size limit makes a write to the capture fail, which the capture
    // survives; the signal would end the tap.
    (void)::signal(SIGXFSZ, SIG_IGN);
    raise_descriptor_limit();

    std::vector<Endpoint> endpoints;
    if (!open_listen_place("tap", place, endpoints)) return kExitFailure;

    PcapWriter pcap;
    if (args.has("pcap")) {
        std::string error;
        if (!pcap.open(*args.value("pcap"), args.has("force"), capture_fd, default_port_of(family), error)) {
            complain("tap", "cannot write the capture %s: %s", args.value("pcap")->c_str(), error.c_str());
            return kExitFailure;  // the socket file goes with the endpoint
        }
    }

    say("tapping the %s family (%s) on %s for the listener at %s, as the %s, port identifier %d%s%s",
        family.name, vek_ipc_type_string(family.type), endpoints[0].where.c_str(), cfg.upstream.where.c_str(),
        family.listener_role, static_cast<int>(family.port_id), pcap.is_open() ? "; capture " : "",
        pcap.is_open() ? pcap.path().c_str() : "");

    TapOutput out(stdout, pcap.is_open() ? &pcap : nullptr);
    const TapResult r = Tap(endpoints, cfg, out).run();
    endpoints.clear();  // removes the socket file
    out.finish(kDrainAtExit);
    const long packets = pcap.packets();
    const bool failed = r.failed || out.capture_failed();
    std::string capture;
    if (args.has("pcap")) capture = "; capture " + pcap.path() + ": " + count_of(packets, "packet");
    say("stopped: %s (%ld rejected, %ld unreachable, %ld refused for the limits, %ld closed idle), %s (%ld "
        "refused), %llu bytes relayed%s%s",
        count_of(r.connections, "connection").c_str(), r.rejected, r.unreachable, r.over_limits,
        r.idle_closed, count_of(r.frames, "frame").c_str(), r.refused,
        static_cast<unsigned long long>(r.bytes), capture.c_str(), out.drop_summary().c_str());
    return failed ? kExitFailure : kExitOk;
}

}  // namespace

const CommandSpec &tap_command() {
    static const char *const kWhere = "where the tap listens (as vek-ipc listen)";
    static const char *const kReal = "the real listener (one of)";
    static const CommandSpec spec{
        "tap",
        "tap FAMILY --to-id ID | --to-name NAME | --to-port PORT [options]",
        "relay a family's connections to its listener and print every frame",
        kTapDescription,
        {
            {"id", "ID", "socket id that ends the path (default: the library's, \"id\")", kWhere},
            {"name", "NAME", "device or client name (device and async-client families)", kWhere},
            {"tcp", nullptr, "listen on TCP 127.0.0.1 instead (not async-client)", kWhere},
            {"port", "PORT", "TCP port (default: the family's, 7000/7001/7002; 0 picks one)", kWhere},
            {"to-id", "ID", "UNIX-domain, the family's path with this socket id", kReal},
            {"to-name", "NAME",
             "UNIX-domain, the family's path with this name\n(--to-id and --to-name may go together)", kReal},
            {"to-port", "PORT", "TCP, on --to-addr", kReal},
            {"to-addr", "A.B.C.D", "the real listener's TCP address (default 127.0.0.1)", kReal},
            {"pcap", "FILE",
             "write what passes to FILE (created mode 0600; - for standard\n"
             "output, the lines then go to standard error), a pcapng\n"
             "capture that tshark -X lua_script:vek_ipc.lua -r FILE\n"
             "decodes: IPv4/TCP to the family's default port (7000, 7001,\n"
             "7002; async-client 7000), connection N from 127.0.0.1 port\n"
             "10000+N up to N=50000, then 127.0.0.2 and so on, never reused"},
            {"force", nullptr,
             "replace an existing FILE of the tap's own user: a regular\n"
             "file is unlinked and created anew, a FIFO written as it\n"
             "is; a symbolic link, and a file or FIFO of another user,\n"
             "are refused with or without --force"},
            {"max-conns", "N",
             "relay at most N connections at once (default 1024); more are\n"
             "closed with a line that says so, as are those that find no\n"
             "descriptor left (ulimit -n)"},
            {"idle", "SECONDS",
             "close a connection that one side has finished and that has\n"
             "been idle this long (default 60; 0: never)"},
            {"width", "N", "characters of payload shown per frame (default 64, 8 to 512)"},
            {"read-wait", "ticks|poll",
             "the library's read-wait mode in this process (default ticks);\n"
             "the relay copies bytes without the library's reader, so its\n"
             "timing does not change"},
            {"trace", nullptr, "print the library's tracing lines too"},
        },
        kTapFooter,
        run_tap,
    };
    return spec;
}

}  // namespace vek_ipc
