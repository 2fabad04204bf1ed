/*
 * Serves connections through the peer kit and prints what happens to each of them. The kit calls
 * static functions whose user pointer is the KitServer; they pass the event to a member, which
 * tracks open connections under mutex_ and counts messages in atomics. Listeners are to be added
 * before run(), which serves until stop(). With a KitSignals in place, a signal or the message
 * limit sends a byte through its pipe, and its thread closes the connections, waits for them to
 * end and then stops the server.
 */
#include "kit_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>

#include "channel.h"
#include "common.h"
#include "socket_owner.h"

namespace vek_ipc {

// The kit is given this as its user pointer, so the object must stay at its address while the kit
// lives. kit_ is assigned only once every setting has been accepted; on a failure the
// half-configured kit is freed and kit_ is left as it was.
KitServer::KitServer(const KitConfig &config) : cfg_(config) {
    vek_peer *kit = nullptr;
    if (vek_peer_new(&kit, this) != VEK_STATUS_SUCCESS) {
        complain("listen", "cannot make the peer kit");
        return;
    }
    const bool set = vek_peer_set_threads(kit, cfg_.threads) == VEK_STATUS_SUCCESS &&
                     vek_peer_set_max_connections(kit, cfg_.max_conns) == VEK_STATUS_SUCCESS &&
                     vek_peer_set_idle_timeout(kit, cfg_.idle_s * 1000U) == VEK_STATUS_SUCCESS &&
                     vek_peer_on_opened(kit, on_opened) == VEK_STATUS_SUCCESS &&
                     vek_peer_on_message(kit, on_message) == VEK_STATUS_SUCCESS &&
                     vek_peer_on_dropped(kit, on_dropped) == VEK_STATUS_SUCCESS &&
                     vek_peer_on_closed(kit, on_closed) == VEK_STATUS_SUCCESS &&
                     vek_peer_on_refused(kit, on_refused) == VEK_STATUS_SUCCESS;
    if (!set) {
        complain("listen", "the peer kit refused its settings");
        vek_peer_free(kit);
        return;
    }
    kit_ = kit;
}

KitServer::~KitServer() {
    vek_peer_free(kit_);  // closes the connections and removes the socket files
}

// Adds one listener, using the protocol, address and port the library holds for the type at this
// moment; tcp must agree with that protocol. On failure it prints the reason under the given
// command name and leaves listeners_ unchanged.
bool KitServer::listen(const char *command, int type, const std::string &name, bool tcp) {
    const std::string wanted = endpoint_of(type, name);
    // A live listener is named from one probe of ours, with its pid and
    // uid; the kit, which would probe it again, is not asked.
    const std::string live = tcp ? std::string() : live_listener_at(wanted);
    if (!live.empty()) {
        complain(command, "%s", live.c_str());
        return false;
    }
    vek_peer_listen_opts opts{};
    opts.size = sizeof opts;
    opts.group = -1;
    opts.mode = cfg_.mode;
    // A mode that lets others write was asked for by name.
    if ((cfg_.mode & 0002U) != 0) opts.flags |= VEK_PEER_LISTEN_WORLD_WRITABLE;
    opts.port_id = cfg_.port_id;
    std::uint32_t id = 0;
    const vek_status_t st = vek_peer_listen(kit_, type, name.empty() ? nullptr : name.c_str(), &opts, &id);
    if (st != VEK_STATUS_SUCCESS) {
        // For a UNIX-domain path a more exact reason is looked up first; the plain status text is
        // the last resort.
        const std::string why = tcp ? std::string() : refusal_of(wanted);
        if (!why.empty()) {
            complain(command, "%s", why.c_str());
        } else if (tcp && st == VEK_STATUS_ACCESS_DENIED) {
            complain(command, "cannot listen on %s: another listener holds the port", wanted.c_str());
        } else {
            complain(command, "cannot listen on %s: %s", wanted.c_str(), status_text(st).c_str());
        }
        return false;
    }
    Listener l;
    l.id = id;
    l.tcp = tcp;
    l.where = tcp ? dotted(family_addr(type)) + ":" + std::to_string(vek_peer_listener_port(kit_, id))
                  : std::string(vek_peer_listener_path(kit_, id));
    // Entries are added in call order and only on success, so the n of port(n) counts the
    // successful listens from 0. The callbacks read this list without taking mutex_, so it must
    // not grow while the kit is running.
    listeners_.push_back(l);
    return true;
}

// An n beyond the listeners added throws std::out_of_range.
std::uint16_t KitServer::port(std::size_t n) const {
    return vek_peer_listener_port(kit_, listeners_.at(n).id);
}

bool KitServer::run() {
    const vek_status_t st = vek_peer_run(kit_);
    if (st != VEK_STATUS_SUCCESS)
        say("%sthe peer kit failed: %s", cfg_.prefix.c_str(), status_text(st).c_str());
    return st == VEK_STATUS_SUCCESS;
}

void KitServer::on_opened(vek_peer * /*kit*/, const vek_peer_info *peer, void *user) {
    static_cast<KitServer *>(user)->opened(*peer);
}

void KitServer::on_message(vek_peer * /*kit*/, vek_peer_conn_t conn, const std::uint8_t *payload,
                           std::uint32_t len, void *user) {
    static_cast<KitServer *>(user)->message(conn, payload, len);
}

// A dropped frame is only printed: it does not count as a message, is not echoed and does not
// bring the message limit closer.
void KitServer::on_dropped(vek_peer * /*kit*/, vek_peer_conn_t conn, std::uint32_t len, std::uint8_t received,
                           std::uint8_t computed, void *user) {
    const auto *self = static_cast<KitServer *>(user);
    say("%s[conn %llu] dropped a frame of %u bytes: checksum 0x%02x, computed 0x%02x; the stream goes on",
        self->cfg_.prefix.c_str(), static_cast<unsigned long long>(conn), len, received, computed);
}

void KitServer::on_closed(vek_peer * /*kit*/, vek_peer_conn_t conn, vek_peer_end why, void *user) {
    static_cast<KitServer *>(user)->closed(conn, why);
}

void KitServer::on_refused(vek_peer * /*kit*/, const vek_peer_info *peer, vek_peer_end why, void *user) {
    static_cast<KitServer *>(user)->refused(*peer, why);
}

// An id that is not in the list is still printable, as "listener 7" for example.
std::string KitServer::where_of(std::uint32_t listener) const {
    for (const auto &l : listeners_) {
        if (l.id == listener) return l.where;
    }
    return "listener " + std::to_string(listener);
}

namespace {

std::string who_is(const vek_peer_info &peer) {
    if (peer.tcp != 0) return dotted(peer.addr) + ":" + std::to_string(peer.port);
    return "pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid) + " gid " +
           std::to_string(peer.gid);
}

}  // namespace

// The entry made here is what stop_after_closing later finds and waits for; closed() takes it out
// again. The lock covers only the maps and is released before anything is printed.
void KitServer::opened(const vek_peer_info &peer) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        peers_[peer.conn] = peer;
        messages_[peer.conn] = 0;
    }
    const auto id = static_cast<unsigned long long>(peer.conn);
    const std::string who = who_is(peer);
    const std::string where = where_of(peer.listener);
    if (peer.tcp != 0) {
        // The kernel keeps no credentials for IP sockets: the kit accepts
        // loopback peers only instead.
        say("%s[conn %llu] accepted %s on %s (TCP: no peer credentials to check)", cfg_.prefix.c_str(), id,
            who.c_str(), where.c_str());
    } else {
        say("%s[conn %llu] accepted %s on %s: authorized for port identifier %d", cfg_.prefix.c_str(), id,
            who.c_str(), where.c_str(), static_cast<int>(cfg_.port_id));
    }
}

void KitServer::message(vek_peer_conn_t conn, const std::uint8_t *payload, std::uint32_t len) {
    // A limit of 0 means no limit.
    if (cfg_.max_messages > 0 && counted_.load() >= cfg_.max_messages) return;  // stopping: not printed
    long n = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        n = ++messages_[conn];
    }
    const auto id = static_cast<unsigned long long>(conn);
    say("%s[conn %llu] message %ld: %u bytes: %s", cfg_.prefix.c_str(), id, n, len,
        describe(payload, len).c_str());
    if (cfg_.echo) {
        const vek_status_t st = vek_peer_send(kit_, conn, payload, len);
        if (st == VEK_STATUS_SUCCESS) {
            ++echoed_;
        } else {
            ++echo_failures_;
            say("%s[conn %llu] sending message %ld back failed: %s", cfg_.prefix.c_str(), id, n,
                status_text(st).c_str());
        }
    }
    // Counted after the echo, which the stop lets out before the connection ends.
    if (++counted_ == cfg_.max_messages) {
        const int fd = stop_request_fd_.load();
        const char byte = 's';
        // The request goes to the KitSignals thread because stop_after_closing waits for closed()
        // to run, and waiting for that inside a callback would hold up the kit. Without such a
        // thread, or if the write fails, the server stops directly.
        if (fd < 0 || ::write(fd, &byte, 1) != 1) stop();
    }
}

// The text is followed by " after N messages" in closed(), so the longer reasons end in a comma:
// "closed by the peer after 3 messages", but "closed: nothing arrived for 30 s (--idle), after 3
// messages".
std::string KitServer::ended_text(vek_peer_end why) const {
    switch (why) {
        case VEK_PEER_END_CLOSED: return "closed by the peer";
        case VEK_PEER_END_REFUSED_LENGTH: return "closed: a length field outside 5 to 1049856,";
        case VEK_PEER_END_IDLE:
            return "closed: nothing arrived for " + std::to_string(cfg_.idle_s) + " s (--idle),";
        case VEK_PEER_END_OVERFLOW:
            return "closed: it does not read its answers, which overflowed their queue,";
        case VEK_PEER_END_STOPPED: return "closed by the listener";
        default: return std::string("closed: ") + vek_peer_end_string(why) + ",";
    }
}

// Leaves peers_ and messages_ alone, so a refused peer never holds up a stop. Every reason other
// than the connection limit is reported as access denied.
void KitServer::refused(const vek_peer_info &peer, vek_peer_end why) {
    const auto id = static_cast<unsigned long long>(peer.conn);
    const std::string who = who_is(peer);
    const std::string where = where_of(peer.listener);
    if (why == VEK_PEER_END_LIMIT) {
        say("%s[conn %llu] refused %s on %s: %u connections are served already (--max-conns %u); closed it",
            cfg_.prefix.c_str(), id, who.c_str(), where.c_str(), cfg_.max_conns, cfg_.max_conns);
    } else {
        say("%s[conn %llu] rejected %s on %s: %s", cfg_.prefix.c_str(), id, who.c_str(), where.c_str(),
            status_text(VEK_STATUS_ACCESS_DENIED).c_str());
    }
}

void KitServer::closed(vek_peer_conn_t conn, vek_peer_end why) {
    // Stays -1 for a connection that is not in the map, which is then reported with 0 messages.
    long n = -1;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto p = peers_.find(conn);
        if (p != peers_.end()) {
            n = messages_[conn];
            peers_.erase(p);
            messages_.erase(conn);
        }
    }
    say("%s[conn %llu] %s after %s", cfg_.prefix.c_str(), static_cast<unsigned long long>(conn),
        ended_text(why).c_str(), count_of(n < 0 ? 0 : n, "message").c_str());
}

// Asks the kit to close every open connection and waits, at most about wait_ms, until closed() has
// emptied peers_. It must run on a thread the kit does not need for its callbacks, or the map
// could not empty while it waits.
void KitServer::stop_after_closing(int wait_ms) {
    // The ids are copied out first so that the kit is not called with mutex_ held; a closed()
    // running during such a call would need the same mutex.
    std::vector<vek_peer_conn_t> open;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const auto &p : peers_) open.push_back(p.first);
    }
    for (const vek_peer_conn_t conn : open) (void)vek_peer_close(kit_, conn);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (peers_.empty()) break;
        }
        if (std::chrono::steady_clock::now() > until) break;  // a peer that does not read
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop();
}

KitTotals KitServer::totals() const {
    KitTotals t;
    vek_peer_stats all{};
    // Listener 0 stands for all listeners together. connections includes the refused ones, while
    // rejected takes only those that ended as denied. If the query fails, both keep their initial
    // values.
    if (vek_peer_listener_stats(kit_, 0, &all) == VEK_STATUS_SUCCESS) {
        t.connections = all.accepted + all.refused;
        t.rejected = all.ended[VEK_PEER_END_DENIED];
    }
    t.messages = static_cast<unsigned long long>(counted_.load());
    t.echoed = echoed_.load();
    t.echo_failures = echo_failures_.load();
    return t;
}

namespace {

std::string stats_text(const vek_peer_stats &s) {
    std::string text = "accepted " + std::to_string(s.accepted) + ", refused " + std::to_string(s.refused) +
                       ", open " + std::to_string(s.open) + "; in " + std::to_string(s.frames_in) +
                       " frames, " + std::to_string(s.bytes_in) + " bytes; out " +
                       std::to_string(s.frames_out) + " frames, " + std::to_string(s.bytes_out) +
                       " bytes; dropped " + std::to_string(s.dropped_checksum) + " for a bad checksum, " +
                       std::to_string(s.dropped_unsent) + " answers unsent; ended:";
    // The loop runs over the enumerators themselves, so a reason added before VEK_PEER_END_COUNT
    // shows up here without a change.
    for (int why = VEK_PEER_END_CLOSED; why < VEK_PEER_END_COUNT; ++why) {
        text += std::string(why == VEK_PEER_END_CLOSED ? " " : ", ") +
                vek_peer_end_string(static_cast<vek_peer_end>(why)) + " " + std::to_string(s.ended[why]);
    }
    return text;
}

}  // namespace

// Called from the KitSignals thread while the server is running, so the lines for single listeners
// and the sum are read at slightly different moments and need not add up.
void KitServer::print_stats() const {
    vek_peer_stats s{};
    for (const auto &l : listeners_) {
        if (vek_peer_listener_stats(kit_, l.id, &s) == VEK_STATUS_SUCCESS) {
            say("%sstats: listener %u on %s: %s", cfg_.prefix.c_str(), l.id, l.where.c_str(),
                stats_text(s).c_str());
        }
    }
    if (vek_peer_listener_stats(kit_, 0, &s) == VEK_STATUS_SUCCESS) {
        say("%sstats: all listeners: %s", cfg_.prefix.c_str(), stats_text(s).c_str());
    }
}

// ---- Signals ----------------------------------------------------------------

namespace {

// A signal handler receives nothing but the signal number, so the pipe has to be global, and only
// one KitSignals at a time can receive the signals.
int g_signal_pipe = -1;

// The answers queued when a stop comes have this long to go out.
constexpr int kStopWaitMs = 2000;

// Does no more than write a byte, since printing or locking is not allowed in a signal handler.
// errno is put back because the interrupted code may be about to read it.
extern "C" void on_kit_signal(int signo) {
    const int saved = errno;
    const char byte = signo == SIGUSR1 ? 'u' : 's';
    // A full pipe already holds a request; nothing else can be done here.
    const ssize_t ignored = ::write(g_signal_pipe, &byte, 1);
    (void)ignored;
    errno = saved;
}

// Reads the requests until the stop, or until the writing end closes.
void serve_requests(int fd, KitServer &server) {
    pollfd p{fd, POLLIN, 0};
    char bytes[64];
    while (::poll(&p, 1, -1) >= 0 || errno == EINTR) {
        // The pipe does not block, so after an interrupted poll this returns -1 at once, both
        // loops below are skipped and the wait starts again.
        const ssize_t n = ::read(fd, bytes, sizeof bytes);
        if (n == 0) return;  // the server has gone
        // Statistics requests are served before a stop from the same read: "su" still prints the
        // statistics and then stops.
        for (ssize_t i = 0; i < n; ++i) {
            if (bytes[i] == 'u') server.print_stats();
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (bytes[i] == 's') {
                server.stop_after_closing(kStopWaitMs);
                return;
            }
        }
    }
}

}  // namespace

// If the pipe or the thread cannot be made, no handler is installed and the signals keep the
// effect they had before. The server must outlive this object, whose thread holds a reference to
// it.
KitSignals::KitSignals(KitServer &server) {
    // Non-blocking, because a handler that waited on a full pipe would freeze the thread it
    // interrupted.
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipe_[0] = pipe_[1] = -1;
        complain("listen", "no pipe for the signals: %s", std::strerror(errno));
        return;
    }
    try {
        thread_ = std::thread(serve_requests, pipe_[0], std::ref(server));
    } catch (const std::system_error &e) {
        complain("listen", "no thread for the signals: %s", e.what());
        return;
    }
    // The pipe is published before the handlers are installed, and the reading thread already
    // runs, so the first signal finds both in place.
    g_signal_pipe = pipe_[1];
    server.set_stop_request_fd(pipe_[1]);
    struct sigaction sa {};
    sa.sa_handler = on_kit_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) ::sigaction(sig, &sa, nullptr);
    (void)::signal(SIGPIPE, SIG_IGN);
}

// Closing the write end makes the thread's read return 0, which ends it if no stop came. The read
// end is closed after the join, because the thread may be polling it until then.
KitSignals::~KitSignals() {
    // The handlers stay: a late signal finds a closed pipe and is harmless.
    g_signal_pipe = -1;
    if (pipe_[1] >= 0) ::close(pipe_[1]);
    if (thread_.joinable()) thread_.join();
    if (pipe_[0] >= 0) ::close(pipe_[0]);
}

}  // namespace vek_ipc
