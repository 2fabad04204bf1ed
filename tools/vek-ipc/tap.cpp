// vek-ipc tap FAMILY: a relay between the clients of a family and its real
// listener that prints every frame passing through and can write a capture.
// It forwards bytes as they arrive, in both directions, and decodes a copy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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

namespace vek_ipc {

namespace {

const char kTapHelp[] =
    "usage: vek-ipc tap FAMILY --to-id ID | --to-name NAME | --to-port PORT [options]\n"
    "\n"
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
    "where the tap listens (as vek-ipc listen):\n"
    "  --id ID          socket id that ends the path (default: the library's, \"id\")\n"
    "  --name NAME      device or client name (device and async-client families)\n"
    "  --tcp            listen on TCP 127.0.0.1 instead (not async-client)\n"
    "  --port PORT      TCP port (default: the family's, 7000/7001/7002; 0 picks one)\n"
    "the real listener (one of):\n"
    "  --to-id ID       UNIX-domain, the family's path with this socket id\n"
    "  --to-name NAME   UNIX-domain, the family's path with this name\n"
    "                   (--to-id and --to-name may go together)\n"
    "  --to-port PORT   TCP, on --to-addr A.B.C.D (default 127.0.0.1)\n"
    "options:\n"
    "  --pcap FILE      write what passes to FILE, a capture that\n"
    "                   tshark -X lua_script:vek_ipc.lua -r FILE decodes: IPv4/TCP,\n"
    "                   connection N from client port 10000+N to the family's\n"
    "                   default port (7000, 7001, 7002; async-client 7000)\n"
    "  --width N        characters of payload shown per frame (default 64, 8 to 512)\n"
    "  --read-wait ticks|poll  the library's read-wait mode in this process\n"
    "                   (default ticks); the relay copies bytes without the\n"
    "                   library's reader, so its timing does not change\n"
    "  --trace          print the library's tracing lines too\n"
    "  --help           this text\n"
    "\n"
    "Exit codes: 0 stopped by a signal, 1 cannot listen or write the capture,\n"
    "2 usage error.\n";

constexpr std::size_t kChunk = 65536;
constexpr int kConnectTimeoutMs = 5000;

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

bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// One direction of a relayed connection.
struct Flow {
    explicit Flow(std::size_t keep) : decoder(keep) {}

    bool has_pending() const { return sent < pending.size(); }

    std::vector<std::uint8_t> pending;  // read, not yet written on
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
    vek_peer::Fd client;
    vek_peer::Fd upstream;
    bool connecting = true;
    std::chrono::steady_clock::time_point connect_deadline;
    Flow up;    // client to listener
    Flow down;  // listener to client
    bool done = false;
};

struct TapConfig {
    std::int32_t port_id = 1;
    Upstream upstream;
    std::size_t width = 64;
    PcapWriter *pcap = nullptr;
};

struct TapResult {
    long connections = 0;
    long rejected = 0;
    long unreachable = 0;
    long frames = 0;
    long refused = 0;
    std::uint64_t bytes = 0;
    bool failed = false;
};

class Tap {
public:
    Tap(std::vector<Endpoint> &endpoints, const TapConfig &config) : eps_(endpoints), cfg_(config) {}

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
            for (std::size_t k = 0; k < polled; ++k) {
                serve(*relays_[k], fds_[i + 2 * k].revents, fds_[i + 2 * k + 1].revents);
            }
            relays_.erase(std::remove_if(relays_.begin(), relays_.end(),
                                         [](const std::unique_ptr<Relay> &relay) { return relay->done; }),
                          relays_.end());
            flush_capture();
        }
        return result_;
    }

private:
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

    int poll_timeout() const {
        int timeout = -1;
        const auto now = std::chrono::steady_clock::now();
        for (const auto &r : relays_) {
            if (!r->connecting) continue;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(r->connect_deadline - now).count();
            const int ms = left > 0 ? static_cast<int>(left) + 1 : 0;
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        return timeout;
    }

    static void line(const Relay &r, const std::string &text) {
        say("%s [conn %ld] %s", clock_text(wall_clock()).c_str(), r.id, text.c_str());
    }

    void accept_one(const Endpoint &ep) {
        vek_peer::Fd fd = ep.listener.accept(0);
        if (!fd.valid()) return;
        auto r = std::make_unique<Relay>(cfg_.width);
        r->id = ++result_.connections;
        const std::string who = describe_peer(fd.get(), ep.tcp);
        if (ep.tcp) {
            line(*r, "accepted " + who + " on " + ep.where + " (TCP: no peer credentials to check)");
        } else {
            const vek_status_t st = vek_platform_authorize_connection(cfg_.port_id, fd.get());
            if (st != VEK_STATUS_SUCCESS) {
                ++result_.rejected;
                line(*r, "rejected " + who + " on " + ep.where + ": " + status_text(st));
                return;  // closes the connection
            }
            line(*r, "accepted " + who + " on " + ep.where + ": authorized for port identifier " +
                         std::to_string(cfg_.port_id));
        }
        r->client = std::move(fd);
        start_connect(*r);
        if (!r->done) relays_.push_back(std::move(r));
    }

    void start_connect(Relay &r) {
        const Upstream &up = cfg_.upstream;
        r.upstream =
            vek_peer::Fd(::socket(up.tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!r.upstream.valid() || !set_nonblocking(r.client.get())) {
            unreachable(r, errno);
            return;
        }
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
        if (cfg_.pcap != nullptr) cfg_.pcap->connected(r.id, wall_clock());
        line(r, "connected to " + cfg_.upstream.where);
    }

    void unreachable(Relay &r, int error) {
        ++result_.unreachable;
        complain("tap", "[conn %ld] cannot reach the listener at %s: %s; closed the client's connection",
                 r.id, cfg_.upstream.where.c_str(),
                 error == ETIMEDOUT ? "no answer within 5 s" : std::strerror(error));
        r.done = true;
    }

    // The connection cannot go on: say why, and close both ends.
    void broken(Relay &r, bool client_side, const std::string &why) const {
        line(r, why + "; closing the connection" + totals(r));
        if (cfg_.pcap != nullptr) {
            cfg_.pcap->reset(r.id, client_side, wall_clock());
            cfg_.pcap->forget(r.id);
        }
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
            line(r, "closed" + totals(r));
            if (cfg_.pcap != nullptr) cfg_.pcap->forget(r.id);
            r.done = true;
        }
    }

    // Reads what has arrived from one side and passes it on; false when the
    // connection broke.
    bool take(Relay &r, Flow &f, bool to_listener) {
        const int from = to_listener ? r.client.get() : r.upstream.get();
        const char *sender = to_listener ? "the client" : "the listener";
        const char *arrow = to_listener ? "->" : "<-";
        f.pending.resize(kChunk);
        const ssize_t n = ::read(from, f.pending.data(), f.pending.size());
        if (n < 0) {
            f.pending.clear();
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
            broken(r, to_listener,
                   std::string("reading from ") + sender + " failed: " + std::strerror(errno));
            return false;
        }
        f.pending.resize(static_cast<std::size_t>(n));
        f.sent = 0;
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
                say("%s [conn %ld] %s %s closed in the middle of a frame: %s", clock_text(when).c_str(), r.id,
                    arrow, sender, where.c_str());
            }
            if (cfg_.pcap != nullptr) cfg_.pcap->finished(r.id, to_listener, when);
            return deliver(r, f, to_listener);
        }
        f.bytes += static_cast<std::uint64_t>(n);
        result_.bytes += static_cast<std::uint64_t>(n);
        if (cfg_.pcap != nullptr)
            cfg_.pcap->data(r.id, to_listener, f.pending.data(), f.pending.size(), when);
        events_.clear();
        f.decoder.feed(f.pending.data(), f.pending.size(), events_);
        for (const auto &e : events_) print(r, f, arrow, e, when);
        return deliver(r, f, to_listener);
    }

    void print(const Relay &r, Flow &f, const char *arrow, const FrameDecoder::Event &e,
               const timespec &when) {
        if (e.kind == FrameDecoder::Event::kFramingLost) {
            say("%s [conn %ld] %s framing lost at byte %llu: length field %02x %02x %02x %02x (%lu) is "
                "beyond "
                "any frame; relaying the rest undecoded",
                clock_text(when).c_str(), r.id, arrow, static_cast<unsigned long long>(e.at), e.header[0],
                e.header[1], e.header[2], e.header[3], static_cast<unsigned long>(e.bad_len));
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
        say("%s [conn %ld] %s L=%lu checksum %s %s%s", clock_text(when).c_str(), r.id, arrow,
            static_cast<unsigned long>(fr.len), state, render_payload(fr, cfg_.width).c_str(), flag.c_str());
    }

    // Writes what is pending on to the other side, as far as it takes it;
    // passes the end on once all is written.  False when the connection broke.
    bool deliver(Relay &r, Flow &f, bool to_listener) {
        const int to = to_listener ? r.upstream.get() : r.client.get();
        while (f.has_pending()) {
            const ssize_t n = ::send(to, f.pending.data() + f.sent, f.pending.size() - f.sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
                broken(r, !to_listener,
                       std::string(to_listener ? "the listener" : "the client") + " takes no more (" +
                           std::strerror(errno) + "), " + std::to_string(f.pending.size() - f.sent) +
                           " bytes not delivered");
                return false;
            }
            f.sent += static_cast<std::size_t>(n);
        }
        f.pending.clear();
        f.sent = 0;
        if (f.eof && !f.shut) {
            ::shutdown(to, SHUT_WR);
            f.shut = true;
        }
        return true;
    }

    void flush_capture() {
        if (cfg_.pcap == nullptr) return;
        std::string error;
        if (!cfg_.pcap->flush(error) && !error.empty()) {
            complain("tap", "writing the capture %s failed: %s; relaying goes on without it",
                     cfg_.pcap->path().c_str(), error.c_str());
            result_.failed = true;
        }
    }

    std::vector<Endpoint> &eps_;
    const TapConfig &cfg_;
    std::vector<std::unique_ptr<Relay>> relays_;
    std::vector<pollfd> fds_;
    std::vector<FrameDecoder::Event> events_;
    TapResult result_;
};

std::uint16_t default_port_of(const Family &family) {
    // The asynchronous channel has no TCP port; its listener is a client.
    if (family.type == VEK_IPC_TYPE_VEKS_ASYNC) return get_vek_ipc_vekc_port();
    return family_port(family.type);
}

}  // namespace

int cmd_tap(int argc, char **argv) {
    const Args args(argc, argv, {"tcp", "trace", "help"},
                    {"id", "name", "port", "to-id", "to-name", "to-port", "to-addr", "pcap", "width", "read-wait"});
    if (args.has("help")) {
        std::fputs(kTapHelp, stdout);
        return kExitOk;
    }
    apply_read_wait(args);
    const ListenPlace place = listen_place(args);
    const Family &family = *place.family;
    const bool tcp = place.tcp;
    const std::string &id = place.id;
    const std::string &name = place.name;
    const std::string &path = place.path;
    const long port = place.port;
    const long width = args.number("width", 64, 8, 512);

    const bool to_unix = args.has("to-id") || args.has("to-name");
    const bool to_tcp = args.has("to-port");
    if (to_unix == to_tcp)
        usage_error("wants the real listener: --to-id/--to-name (UNIX-domain) or --to-port (TCP)");
    if (args.has("to-addr") && !to_tcp) usage_error("--to-addr needs --to-port");
    if (to_tcp && !family.tcp) usage_error("the async-client family is UNIX-domain only; no --to-port");

    TapConfig cfg;
    cfg.port_id = family.port_id;
    cfg.width = static_cast<std::size_t>(width);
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
        cfg.upstream.path = vek_peer::listener_path(family.type, to_name, to_id);
        cfg.upstream.where = cfg.upstream.path;
        if (cfg.upstream.path.size() > 99) {
            usage_error("listener path " + cfg.upstream.path + " is longer than 99 characters");
        }
        if (cfg.upstream.path == path) {
            usage_error(
                "the tap would forward to itself: --to-id or --to-name must differ from where it listens");
        }
    }

    set_library_output(family.listener_component, args.has("trace"),
                       VEK_DBG_ERR | VEK_DBG_WARN | VEK_DBG_INFO);
    install_stop_signals();

    std::vector<Endpoint> endpoints;
    if (!open_listen_place("tap", place, endpoints)) return kExitFailure;

    PcapWriter pcap;
    if (args.has("pcap")) {
        std::string error;
        if (!pcap.open(*args.value("pcap"), default_port_of(family), error)) {
            complain("tap", "cannot write the capture %s: %s", args.value("pcap")->c_str(), error.c_str());
            return kExitFailure;  // the socket file goes with the endpoint
        }
        cfg.pcap = &pcap;
    }

    say("tapping the %s family (%s) on %s for the listener at %s, as the %s, port identifier %d%s%s",
        family.name, vek_ipc_type_string(family.type), endpoints[0].where.c_str(), cfg.upstream.where.c_str(),
        family.listener_role, static_cast<int>(family.port_id), pcap.is_open() ? "; capture " : "",
        pcap.is_open() ? pcap.path().c_str() : "");

    const TapResult r = Tap(endpoints, cfg).run();
    endpoints.clear();  // removes the socket file
    bool failed = r.failed;
    std::string capture;
    if (pcap.is_open()) {
        const long packets = pcap.packets();
        std::string error;
        if (!pcap.close(error)) {
            if (!error.empty())
                complain("tap", "writing the capture %s failed: %s", pcap.path().c_str(), error.c_str());
            failed = true;
        }
        capture = "; capture " + pcap.path() + ": " + count_of(packets, "packet");
    }
    say("stopped: %s (%ld rejected, %ld unreachable), %s (%ld refused), %llu bytes relayed%s",
        count_of(r.connections, "connection").c_str(), r.rejected, r.unreachable,
        count_of(r.frames, "frame").c_str(), r.refused, static_cast<unsigned long long>(r.bytes),
        capture.c_str());
    return failed ? kExitFailure : kExitOk;
}

}  // namespace vek_ipc
