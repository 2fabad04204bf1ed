// The benchmark's daemons: each is this program again, started with
// --serve, so the kit and every baseline serve from a process of their own
// (as a daemon would), with their own memory to measure.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if VEK_BENCH_HAVE_ZMQ
#include <zmq.h>
#endif
#if VEK_BENCH_HAVE_NNG
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#endif

#include "peer_bench.h"
#include "peer_listener.h"
#include "vek_base_standin.h"
#include "vek_linux_common.h"
#include "vek_peer.h"

// Starts each server as a child process and holds the code that child runs. Daemon spawns this
// program with two pipes, waits for a "ready PORT" line on one, and closes the other to tell the
// child to stop. In the child, serve_main parses the arguments, applies the endpoint's settings
// and enters the chosen server, which must be listening before it announces itself. When its
// standard input ends, the kit stops in order and prints statistics, which Daemon::stop returns;
// the other servers remove any socket file and exit at once.
extern char **environ;

namespace vek_peer_bench {

// The name is both the --serve argument, which server_of maps back, and a part of ipc_path, so
// each must be distinct.
const char *server_name(Server s) {
    switch (s) {
        case Server::kit: return "kit";
        case Server::reader: return "reader";
        case Server::echo: return "echo";
        case Server::epoll: return "epoll";
        case Server::zmq: return "zmq";
        case Server::nng: return "nng";
    }
    return "?";
}

std::string Endpoint::unix_path() const {
    return test_peer::listener_path(VEK_IPC_TYPE_VEKC_SYNC, "", sock_id);
}

// Parent and child each derive this path from the server and sock_id, so it is never passed
// between them. For example, zmq with id pb1234_1 gives /tmp/vek_peer_bench_zmq_pb1234_1.
std::string Endpoint::ipc_path(Server s) const {
    return "/tmp/vek_peer_bench_" + std::string(server_name(s)) + "_" + sock_id;
}

// The child calls this before a port is known; clients in the parent call it after the ready line
// has filled the port in. The address is loopback, 127.0.0.1.
void Endpoint::apply() const {
    set_sock_id(sock_id.c_str());
    set_vekc_ipc_protocol(transport == Transport::unix_domain ? VEK_IPC_PROTOCOL_UNIX : VEK_IPC_PROTOCOL_TCP);
    set_vek_ipc_vekc_addr(0x7f000001u);
    set_vek_ipc_vekc_port(port);
}

namespace {

// A socket id no other daemon of this or another run uses (at most 19 characters).
std::string fresh_sock_id() {
    // The process id separates runs and the count separates daemons within one. A seven-digit id
    // uses 2 + 7 + 1 = 10 characters, leaving nine for the count. The counter has no lock, so
    // daemons are to be created from one thread.
    static int n = 0;
    return "pb" + std::to_string(static_cast<long>(::getpid())) + "_" + std::to_string(++n);
}

// One line from fd within timeout_ms; empty on timeout or end.
std::string read_line(int fd, int timeout_ms) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Polling in slices of 100 ms lets the deadline be checked again while nothing arrives, so the
    // wait can overrun by about one slice.
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        char c = 0;
        // Reading single bytes leaves whatever follows the newline in the pipe for the next call.
        // At end of file an unfinished line is discarded.
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return "";
}

}  // namespace

// Any failure returns early with ready_ still unset, which is how the caller learns of it.
Daemon::Daemon(const DaemonSetup &setup) {
    endpoint_.transport = setup.transport;
    endpoint_.sock_id = fresh_sock_id();
    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's ends out of every child. A child holding a copy of the
    // write end of its own input would never see that input end. The copies made by dup2 below do
    // not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    std::vector<std::string> args = {
        "/proc/self/exe",
        "--serve",
        server_name(setup.server),
        endpoint_.sock_id,
        setup.transport == Transport::unix_domain ? "unix" : "tcp",
        std::to_string(setup.threads),
        std::to_string(setup.read_wait),
        std::to_string(setup.queue_limit),
    };
    std::vector<char *> argv;
    // argv points into the strings, so it is filled only once args is complete and will not move
    // them.
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const bool spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed in the parent by now; with out[1] still open here, from_child_
    // would never reach end of file when the child exits.
    to_child_ = in[1];
    from_child_ = out[0];
    if (!spawned) {
        // posix_spawn leaves the id unspecified on failure, and stop must not wait for it. The
        // pipe ends stay open until stop closes them.
        pid_ = -1;
        return;
    }
    const std::string line = read_line(from_child_, 10000);
    unsigned port = 0;
    if (std::sscanf(line.c_str(), "ready %u", &port) == 1) {
        endpoint_.port = static_cast<std::uint16_t>(port);
        ready_ = true;
    }
}

Daemon::~Daemon() {
    stop();
}

// The order matters: closing the child's input makes it finish, reading to the end keeps it from
// blocking on a full pipe, and only then is it reaped. Repeated calls find nothing left and return
// an empty string.
std::string Daemon::stop() {
    if (to_child_ >= 0) {
        ::close(to_child_);
        to_child_ = -1;
    }
    std::string rest;
    if (from_child_ >= 0) {
        // Ends at the first empty result, which is end of file, five seconds without a full line,
        // or a blank line.
        for (std::string line; !(line = read_line(from_child_, 5000)).empty();) rest += line + "\n";
        ::close(from_child_);
        from_child_ = -1;
    }
    if (pid_ > 0) {
        int wstatus = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Zero means the child is still running. After five seconds it is killed and reaped with a
        // blocking wait, so no zombie remains.
        while (::waitpid(pid_, &wstatus, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &wstatus, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The system may reuse a reaped id, so it is forgotten here.
        pid_ = -1;
    }
    return rest;
}

// Resident memory in KiB, or -1 without a child, a readable status file or a VmRSS line. The blank
// in the format matches any run of spaces or tabs, so "VmRSS:    5120 kB" gives 5120.
long Daemon::rss_kib() const {
    if (pid_ <= 0) return -1;
    const std::string path = "/proc/" + std::to_string(static_cast<long>(pid_)) + "/status";
    std::FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return -1;
    long kib = -1;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    }
    std::fclose(f);
    return kib;
}

// ---- The child's side --------------------------------------------------------

namespace {

// The child's parsed command line. Only the kit uses threads and queue_limit, and only the reader
// uses read_wait.
struct ServeArgs {
    Server server = Server::kit;
    Endpoint endpoint;
    std::uint32_t threads = 1;
    std::uint32_t read_wait = 0;
    std::uint32_t queue_limit = 0;
};

void announce(std::uint16_t port) {
    std::printf("ready %u\n", static_cast<unsigned>(port));
    // Standard output is a pipe here and fully buffered; without the flush the parent would wait
    // in vain for the line.
    std::fflush(stdout);
}

// Returns once the parent has closed the daemon's standard input (or gone).
void wait_for_parent() {
    char buf[64];
    // Bytes received are ignored; only end of file or an error ends the wait.
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
}

// Ends the process once the parent is done with it; what the daemon holds
// goes with it.
void exit_with_parent(std::string socket_file) {
    // The serving loops never return, so a detached thread watches for the end. It leaves by
    // _exit, which runs no destructors while other threads are still serving, and so the socket
    // file has to be unlinked by hand.
    std::thread([file = std::move(socket_file)] {
        wait_for_parent();
        if (!file.empty()) ::unlink(file.c_str());
        ::_exit(0);
    }).detach();
}

// TCP port 0 lets the system choose a free port, which is then passed to the parent by announce.
test_peer::Listener listen_at(const Endpoint &ep) {
    return ep.transport == Transport::unix_domain ? test_peer::Listener::unix_at(ep.unix_path())
                                                  : test_peer::Listener::tcp_loopback(0);
}

// Accepts for ever and serves each connection on a thread of its own.
template <typename Serve>
int thread_per_connection(const Endpoint &ep, Serve serve) {
    const test_peer::Listener l = listen_at(ep);
    exit_with_parent(ep.transport == Transport::unix_domain ? ep.unix_path() : "");
    announce(l.port());
    for (;;) {
        // An invalid result, such as when no connection came in time, just starts another wait.
        test_peer::Fd conn = l.accept(1000);
        if (!conn.valid()) continue;
        if (ep.transport == Transport::unix_domain &&
            vek_platform_authorize_connection(1, conn.get()) != VEK_STATUS_SUCCESS) {
            continue;
        }
        // The thread takes over the descriptor and closes it when serve returns. Without release,
        // conn would still own it at the end of this iteration.
        std::thread([serve, fd = conn.release()] {
            serve(fd);
            ::close(fd);
        }).detach();
    }
}

// The frame written back as it came, checksum unchecked, one buffer reused.
void serve_echo(int fd) {
    vek_bench::echo_frames(fd, 1049856);
}

// A listener as the manual's reader prescribes: poll, then
// vek_ipc_read_message once a length field is waiting, and the answer sent
// with vek_linux_ipc_send (the frame less its checksum is a message buffer).
void serve_reader(int fd) {
    ipc_ctx ctx{fd, VEK_IPC_TYPE_VEKC_SYNC, nullptr};
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) != 1) return;
        int waiting = 0;
        if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting == 0) return;  // closed
        // With one to three bytes waiting, poll returns at once, so without the pause this loop
        // would spin.
        if (waiting < 4) {
            ::usleep(1000);  // a length field still arriving
            continue;
        }
        std::int32_t frame_len = 0;
        std::uint8_t *frame = vek_ipc_read_message(fd, &frame_len);
        if (frame == nullptr) return;
        const vek_status_t st = vek_linux_ipc_send(&ctx, frame, static_cast<std::uint32_t>(frame_len - 1));
        // Freed before the status is examined, so a failed send does not leak the frame.
        vek_linux_mem_free(frame);
        if (st != VEK_STATUS_SUCCESS) return;
    }
}

// The bytes written back as they came: one read per readiness (level
// triggered), what the socket does not take at once kept for later.
struct EpollConn {
    // Bytes read but not yet accepted by the socket, in order. While any remain, new input has to
    // queue behind them.
    std::string pending;
};

// Sends until nothing is pending or the socket takes no more, then updates the event mask.
// EPOLLOUT is asked for only while bytes remain, since a level-triggered writable socket would
// otherwise wake the loop continually. If 100 bytes are pending and 60 are taken before the socket
// fills, 40 stay and EPOLLOUT is set.
void epoll_flush(int ep, int fd, EpollConn &c) {
    while (!c.pending.empty()) {
        const ssize_t w = ::send(fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w <= 0) break;
        c.pending.erase(0, static_cast<std::size_t>(w));
    }
    epoll_event ev{};
    ev.events = c.pending.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
}

void epoll_accept(int ep, int listener, std::vector<EpollConn> &conns) {
    // One connection per event suffices: the listener is level triggered and reports again while
    // others wait.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // conns is indexed by descriptor. With 1024 entries, descriptor 1024 grows it to 2048. Growth
    // may move the entries, so no reference into conns may be kept across this call.
    if (static_cast<std::size_t>(fd) >= conns.size()) conns.resize(static_cast<std::size_t>(fd) + 1024);
    // Descriptor numbers are reused, so whatever an earlier connection left behind is reset.
    conns[static_cast<std::size_t>(fd)] = EpollConn{};
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

void epoll_serve(int ep, int fd, std::uint32_t events, EpollConn &c, char *buf, std::size_t size) {
    if (events & EPOLLOUT) epoll_flush(ep, fd, c);
    // Hang-ups and errors are reported without being requested; they go on to the read, which
    // reveals the end and leads to the close.
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) return;
    const ssize_t n = ::read(fd, buf, size);
    if (n <= 0) {
        if (n < 0 && errno == EAGAIN) return;
        ::close(fd);  // also leaves the epoll set
        c.pending.clear();
        return;
    }
    ssize_t w = 0;
    // A direct send is tried only with nothing pending, otherwise new bytes would overtake older
    // ones.
    if (c.pending.empty()) w = ::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < n) {
        // Queues what was not sent: of 5000 bytes with 3000 taken, the last 2000. A failed send
        // gives -1, which is raised to 0 so that the whole read is kept.
        c.pending.append(buf + std::max<ssize_t>(w, 0), buf + n);
        epoll_flush(ep, fd, c);
    }
}

int serve_epoll(const Endpoint &endpoint) {
    // The listener is made non-blocking because a connection can vanish between its event and the
    // accept, and a blocking accept would then stall every other connection.
    const test_peer::Listener l = listen_at(endpoint);
    ::fcntl(l.fd(), F_SETFL, ::fcntl(l.fd(), F_GETFL) | O_NONBLOCK);
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = l.fd();
    if (ep < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, l.fd(), &ev) != 0) return 1;
    exit_with_parent(endpoint.transport == Transport::unix_domain ? endpoint.unix_path() : "");
    announce(l.port());
    std::vector<EpollConn> conns(1024);
    std::vector<char> buf(1 << 16);
    epoll_event events[64];
    for (;;) {
        // A failed wait returns -1, which skips the inner loop and waits again.
        const int n = ::epoll_wait(ep, events, 64, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == l.fd()) {
                epoll_accept(ep, fd, conns);
            } else {
                epoll_serve(ep, fd, events[i].events, conns[static_cast<std::size_t>(fd)], buf.data(),
                            buf.size());
            }
        }
    }
}

// ---- The kit -------------------------------------------------------------------

void kit_echo(vek_peer *kit, vek_peer_conn_t conn, const std::uint8_t *payload, std::uint32_t len,
              void * /*user*/) {
    (void)vek_peer_send(kit, conn, payload, len);  // an overflowing peer is closed by the kit
}

// Called after the run has ended. The line goes to standard output, where Daemon::stop collects
// it.
void print_kit_stats(vek_peer *kit) {
    vek_peer_stats s{};
    if (vek_peer_listener_stats(kit, 0, &s) != VEK_STATUS_SUCCESS) return;
    std::printf("kit: %" PRIu64 " accepted, %" PRIu64 " refused, %" PRIu64 " frames in, %" PRIu64
                " frames out, %" PRIu64 " dropped (checksum), %" PRIu64 " unsent; ended: %" PRIu64
                " closed by peer, %" PRIu64 " overflow, %" PRIu64 " error, %" PRIu64 " stopped\n",
                s.accepted, s.refused, s.frames_in, s.frames_out, s.dropped_checksum, s.dropped_unsent,
                s.ended[VEK_PEER_END_CLOSED], s.ended[VEK_PEER_END_OVERFLOW], s.ended[VEK_PEER_END_ERROR],
                s.ended[VEK_PEER_END_STOPPED]);
    std::fflush(stdout);
}

int serve_kit(const ServeArgs &a) {
    vek_peer *kit = nullptr;
    if (vek_peer_new(&kit, nullptr) != VEK_STATUS_SUCCESS) return 1;
    std::uint32_t listener = 0;
    // The steps run in order and stop at the first failure, with the configuration done before
    // listening. A queue limit of 0 leaves the kit's own limit in place.
    const bool ok =
        vek_peer_set_threads(kit, a.threads) == VEK_STATUS_SUCCESS &&
        (a.queue_limit == 0 || vek_peer_set_queue_limit(kit, a.queue_limit) == VEK_STATUS_SUCCESS) &&
        vek_peer_on_message(kit, kit_echo) == VEK_STATUS_SUCCESS &&
        vek_peer_listen(kit, VEK_IPC_TYPE_VEKC_SYNC, "bench", nullptr, &listener) == VEK_STATUS_SUCCESS;
    if (!ok) {
        std::fprintf(stderr, "vek_peer_bench: the kit does not listen\n");
        vek_peer_free(kit);
        return 1;
    }
    announce(vek_peer_listener_port(kit, listener));
    // vek_peer_run occupies this thread, so the request to stop has to come from another one.
    std::thread watcher([kit] {
        wait_for_parent();
        vek_peer_stop(kit);
    });
    const vek_status_t run = vek_peer_run(kit);
    // The watcher uses kit, so it must have finished before the kit is freed. If the run ends
    // early, this still waits for the parent to close the input.
    watcher.join();
    print_kit_stats(kit);
    vek_peer_free(kit);
    return run == VEK_STATUS_SUCCESS ? 0 : 1;
}

// ---- The other libraries -----------------------------------------------------

#if VEK_BENCH_HAVE_ZMQ
// Every message (the REQ's identity, its delimiter and the body) sent back
// as it came.
int serve_zmq(const Endpoint &ep) {
    const std::string path = ep.ipc_path(Server::zmq);
    void *ctx = zmq_ctx_new();
    zmq_ctx_set(ctx, ZMQ_IO_THREADS, 4);
    void *router = zmq_socket(ctx, ZMQ_ROUTER);
    if (zmq_bind(router, ("ipc://" + path).c_str()) != 0) return 1;
    exit_with_parent(path);
    announce(0);
    constexpr int kParts = 8;
    zmq_msg_t parts[kParts];
    for (;;) {
        int n = 0;
        bool more = true;
        // Collects the parts before replying. The identity comes first, and sending it back first
        // is what routes the reply to its requester.
        while (more && n < kParts) {
            zmq_msg_init(&parts[n]);
            if (zmq_msg_recv(&parts[n], router, 0) < 0) return 1;
            more = zmq_msg_more(&parts[n]) != 0;
            ++n;
        }
        for (int i = 0; i < n; ++i) {
            // A successful send takes over the part, so it is closed here only on failure. With
            // three parts, the first two carry ZMQ_SNDMORE and the last does not.
            if (zmq_msg_send(&parts[i], router, i + 1 < n ? ZMQ_SNDMORE : 0) < 0) zmq_msg_close(&parts[i]);
        }
    }
}
#endif

#if VEK_BENCH_HAVE_NNG
// The library's own way to answer many requesters at once: contexts, each
// receiving and sending back in turn through its aio's callback.
struct NngWorker {
    nng_aio *aio = nullptr;
    nng_ctx ctx{};
    // Sends and receives finish in the same callback; this tells which of the two has just ended.
    bool sending = false;
};

void nng_step(void *arg) {
    auto *w = static_cast<NngWorker *>(arg);
    if (w->sending) {
        // After a failed send the message still belongs to the caller and must be freed; after a
        // successful one the library owns it.
        if (nng_aio_result(w->aio) != 0) nng_msg_free(nng_aio_get_msg(w->aio));
        w->sending = false;
        nng_ctx_recv(w->ctx, w->aio);
        return;
    }
    if (nng_aio_result(w->aio) != 0) return;  // the socket closed
    // The received message itself becomes the reply, so its body is not copied.
    nng_aio_set_msg(w->aio, nng_aio_get_msg(w->aio));
    // Set before the send starts, as the callback may run on another thread before nng_ctx_send
    // returns.
    w->sending = true;
    nng_ctx_send(w->ctx, w->aio);
}

int serve_nng(const Endpoint &ep) {
    const std::string path = ep.ipc_path(Server::nng);
    nng_socket rep;
    if (nng_rep0_open(&rep) != 0 || nng_listen(rep, ("ipc://" + path).c_str(), nullptr, 0) != 0) return 1;
    // Up to 32 requests can be in hand at once. The workers are static because callbacks keep
    // pointers to them.
    static NngWorker workers[32];
    for (NngWorker &w : workers) {
        if (nng_aio_alloc(&w.aio, nng_step, &w) != 0 || nng_ctx_open(&w.ctx, rep) != 0) return 1;
        nng_ctx_recv(w.ctx, w.aio);
    }
    // The library's threads do the serving from here on, so this one only waits for the parent.
    announce(0);
    wait_for_parent();
    ::unlink(path.c_str());
    ::_exit(0);
}
#endif

std::optional<Server> server_of(const std::string &name) {
    for (Server s : {Server::kit, Server::reader, Server::echo, Server::epoll, Server::zmq, Server::nng}) {
        if (name == server_name(s)) return s;
    }
    return std::nullopt;
}

// The result becomes the exit status. A library left out of the build reaches the default and
// gives 2, although server_of knows its name.
int serve(const ServeArgs &a) {
    switch (a.server) {
        case Server::kit: return serve_kit(a);
        case Server::reader:
            set_vek_ipc_read_wait(a.read_wait);
            return thread_per_connection(a.endpoint, serve_reader);
        case Server::echo: return thread_per_connection(a.endpoint, serve_echo);
        case Server::epoll: return serve_epoll(a.endpoint);
#if VEK_BENCH_HAVE_ZMQ
        case Server::zmq: return serve_zmq(a.endpoint);
#endif
#if VEK_BENCH_HAVE_NNG
        case Server::nng: return serve_nng(a.endpoint);
#endif
        default: return 2;
    }
}

}  // namespace

// argv: --serve SERVER SOCK_ID unix|tcp THREADS READ_WAIT QUEUE_LIMIT
int serve_main(int argc, char **argv) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
    ::signal(SIGPIPE, SIG_IGN);
    vek_debug_flags = 0;
    // Eight counts the program, --serve and six values; argv[2] is read only when the count is
    // right.
    const std::optional<Server> server = argc == 8 ? server_of(argv[2]) : std::nullopt;
    if (!server) {
        std::fprintf(stderr,
                     "usage: vek_peer_bench --serve SERVER SOCK_ID unix|tcp THREADS READ_WAIT QUEUE\n");
        return 2;
    }
    ServeArgs a;
    a.server = *server;
    a.endpoint.sock_id = argv[3];
    // Any word other than "tcp" selects the Unix socket.
    a.endpoint.transport = std::strcmp(argv[4], "tcp") == 0 ? Transport::tcp : Transport::unix_domain;
    a.threads = static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 10));
    a.read_wait = static_cast<std::uint32_t>(std::strtoul(argv[6], nullptr, 10));
    a.queue_limit = static_cast<std::uint32_t>(std::strtoul(argv[7], nullptr, 10));
    a.endpoint.apply();  // the kit listens where the settings point
    // A server that throws before announcing ends with a message and status 1; the parent then
    // reads end of file instead of the ready line.
    try {
        return serve(a);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vek_peer_bench: %s: %s\n", server_name(a.server), e.what());
        return 1;
    }
}

}  // namespace vek_peer_bench
