// vek-ipc demo: a listener and a client in two processes exchange a handful
// of messages over a UNIX-domain channel and over TCP, with the library's
// trace on, and the demo checks that every message came back intact.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "common.h"
#include "kit_server.h"
#include "peer_listener.h"
#include "serve.h"
#include "vek_linux_common.h"

namespace vek_ipc {

namespace {

const char kDemoDescription[] =
    "Forks a listener (the services daemon's end of the client family) and a\n"
    "client, gives them a socket id of their own, and sends a handful of\n"
    "messages each way, first over a UNIX-domain channel, then over TCP on a\n"
    "loopback port the system picks.  The listener sends every message back;\n"
    "the client compares what returns with what it sent.  The library's own\n"
    "debug lines are printed all along (VEKS: the listener, VEKC: the client).\n"
    "The client names the listener's pid and uid once it is connected.\n"
    "Exits 0 only when every message came back intact.\n";

// Generous for a loaded machine or an emulated target.
constexpr int kReadyWaitMs = 20000;
// This bounds the wait for one answer, not for a whole channel: five messages that all go
// unanswered hold a leg for up to 50 seconds.
constexpr int kAnswerWaitMs = 10000;

// The result is the same on each call, which run_demo relies on when it calls this again just to
// count the messages. "12345" is 5 bytes long, the shortest payload the listener's refusal text
// allows. The strings go without their terminating zero.
std::vector<std::vector<std::uint8_t>> demo_messages() {
    auto text = [](const char *s) { return std::vector<std::uint8_t>(s, s + std::strlen(s)); };
    std::vector<std::uint8_t> binary(32);
    // The values wrap at 256, so they spread over the byte range: index 1 gives 38, index 6 gives
    // 223, and index 7 gives 260, stored as 4 until the next line replaces it.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i * 37 + 1);
    binary[7] = 0x00;
    binary[8] = 0xff;
    return {text("hello, listener"), text("12345"), binary, text("a message with\ttabs and\nline feeds"),
            text("goodbye")};
}

// Reads up to a line feed, which is dropped, and gives up once timeout_ms has passed for the line
// as a whole. It reads one byte at a time so that nothing after the line feed is consumed. A
// closed pipe ends it at once, so a listener that dies early is noticed without waiting out the
// timeout.
bool read_line(int fd, std::string &line, int timeout_ms) {
    const auto start = std::chrono::steady_clock::now();
    line.clear();
    for (;;) {
        // Recomputed on every turn, so neither slow bytes nor interrupted polls extend the
        // deadline: 1500 ms into a 20000 ms wait, poll gets 18500.
        const int left = timeout_ms - static_cast<int>(ms_since(start));
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) return false;
        if (c == '\n') return true;
        line += c;
    }
}

// The TCP port on the listener's ready line; 0 when the line holds none.
std::uint16_t port_of(const std::string &line) {
    // strtol reports overflow only through errno and never clears it, so an old error would
    // otherwise reject a good port. "40001" passes; "40001x" fails on the trailing character, ""
    // on the missing digits and "70000" on the range.
    errno = 0;
    char *end = nullptr;
    const long port = std::strtol(line.c_str(), &end, 10);
    if (end == line.c_str() || *end != '\0' || errno != 0 || port < 1 || port > 65535) return 0;
    return static_cast<std::uint16_t>(port);
}

// Stops the server when one of the descriptors becomes readable or hangs
// up, or when it goes.
class StopWatch {
public:
    // The thread keeps its own copy of the descriptors but only a reference to the server, so the
    // server must outlive the watch. The watch does not own the descriptors it is given and never
    // closes them.
    StopWatch(KitServer &server, std::vector<int> fds) {
        if (::pipe2(done_, O_CLOEXEC) != 0) done_[0] = done_[1] = -1;
        fds.push_back(done_[0]);
        thread_ = std::thread([&server, fds] {
            std::vector<pollfd> p;
            p.reserve(fds.size());
            for (int fd : fds) p.push_back({fd, POLLIN, 0});
            // No byte is read: readiness or a hang-up on one descriptor is enough, and poll
            // reports a hang-up without being asked for it. Only an interruption by a signal
            // starts the wait again.
            while (::poll(p.data(), p.size(), -1) < 0 && errno == EINTR) {
            }
            // Also reached when the destructor wakes the thread, so stop() may be called after
            // run() has already returned.
            server.stop();
        });
    }
    // The order matters: closing the write end hangs up done_[0] and wakes the thread, the join
    // waits until it has finished with the server, and only then can the read end go without being
    // closed under a running poll.
    ~StopWatch() {
        if (done_[1] >= 0) ::close(done_[1]);
        thread_.join();
        if (done_[0] >= 0) ::close(done_[0]);
    }
    StopWatch(const StopWatch &) = delete;
    StopWatch &operator=(const StopWatch &) = delete;

private:
    int done_[2] = {-1, -1};
    std::thread thread_;
};

// Both listeners of the child, at the path the socket id gives and on a TCP
// port the system picks; false when either cannot listen.
bool listen_both(KitServer &server) {
    set_vekc_ipc_protocol(VEK_IPC_PROTOCOL_UNIX);
    if (!server.listen("demo", VEK_IPC_TYPE_VEKC_SYNC, "", false)) return false;
    set_vekc_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
    set_vek_ipc_vekc_addr(0x7f000001U);
    set_vek_ipc_vekc_port(0);
    return server.listen("demo", VEK_IPC_TYPE_VEKC_SYNC, "", true);
}

// The child: both listeners, echoing, until the client hangs up the control pipe.
[[noreturn]] void run_listener(int control_fd, int ready_fd, bool trace) {
    // This runs in the forked child and leaves through _exit, so it never returns into the
    // parent's code. _exit neither flushes stdio nor runs destructors, hence the explicit flushes
    // and the inner block that ends the server's life first.
    set_library_output(VEK_DBG_VEKS, trace, 0);
    install_stop_signals();
    int rc = kExitFailure;
    {
        KitConfig cfg;
        cfg.type = VEK_IPC_TYPE_VEKC_SYNC;
        cfg.port_id = 1;
        cfg.echo = true;
        cfg.prefix = "[listener] ";
        KitServer server(cfg);
        if (!server.ready() || !listen_both(server)) {
            std::fflush(stdout);
            ::_exit(kExitFailure);
        }
        say("[listener] pid %d listening on %s and %s", static_cast<int>(::getpid()), server.where(0).c_str(),
            server.where(1).c_str());
        // Written only once both listeners are up, so a client that waits for this line cannot
        // connect too early. It carries just the TCP port; the socket path follows from the socket
        // id both processes share.
        const std::string ready = std::to_string(server.port(1)) + "\n";
        // A parent that has gone sees no port line and says so itself.
        const ssize_t ignored = ::write(ready_fd, ready.data(), ready.size());
        (void)ignored;
        ::close(ready_fd);

        bool ran = false;
        {
            // The watch has a block of its own so that its thread is joined before the totals are
            // read and the server is destroyed.
            const StopWatch watch(server, {control_fd, stop_signal_fd()});
            ran = server.run();
        }
        const KitTotals t = server.totals();
        say("[listener] served %s on %s, sent %ld back, %llu rejected",
            count_of(static_cast<long>(t.messages), "message").c_str(),
            count_of(static_cast<long>(t.connections), "connection").c_str(), t.echoed, t.rejected);
        // The demo's own client is the only peer expected, so even one rejected peer makes the run
        // a failure.
        rc = (!ran || t.echo_failures > 0 || t.rejected > 0) ? kExitFailure : kExitOk;
    }  // the listeners close here and the socket file goes
    std::fflush(stdout);
    ::_exit(rc);
}

// sent counts attempts, including sends that fail. A channel that cannot be opened leaves both
// counts at 0, which is why run_demo compares them with an expected total and not just with each
// other.
struct Leg {
    std::string what;
    int sent = 0;
    int intact = 0;
    std::vector<double> round_trip_ms;  // of each intact message
};

// One channel of the client family; every message out and back.
Leg exchange(const char *what, const std::vector<std::vector<std::uint8_t>> &messages) {
    Leg leg;
    // The endpoint comes from the family settings in force, so run_pass must set protocol, address
    // and port before it calls exchange.
    const std::string endpoint = endpoint_of(VEK_IPC_TYPE_VEKC_SYNC, "");
    leg.what = std::string(what) + " " + endpoint;
    say("[client] --- %s channel to %s", what, endpoint.c_str());
    Channel channel;
    const vek_status_t opened = channel.open(VEK_IPC_TYPE_VEKC_SYNC, "demo");
    if (opened != VEK_STATUS_SUCCESS) {
        say("[client] cannot open %s to %s: %s", vek_ipc_type_string(VEK_IPC_TYPE_VEKC_SYNC),
            endpoint.c_str(), status_text(opened).c_str());
        return leg;
    }
    say("[client] connected to %s",
        listener_text(channel.ctx()->fd, uses_tcp(VEK_IPC_TYPE_VEKC_SYNC)).c_str());
    for (const auto &m : messages) {
        ++leg.sent;
        say("[client] sending %zu bytes: %s", m.size(), describe(m.data(), m.size()).c_str());
        // The clock starts before the send, so the time covers both directions and the listener's
        // own work, printing included.
        const auto start = std::chrono::steady_clock::now();
        const vek_status_t st = channel.send(m);
        if (st != VEK_STATUS_SUCCESS) {
            say("[client] send to %s failed: %s", endpoint.c_str(), status_text(st).c_str());
            continue;
        }
        // One message is under way at a time; the answer is matched to what was sent by this order
        // alone, as it carries no number.
        const Channel::Answer a = channel.receive(kAnswerWaitMs);
        if (a.outcome != Channel::Outcome::kAnswer) {
            say("[client] no answer from %s: %s", endpoint.c_str(), status_text(a.status).c_str());
            continue;
        }
        const bool same = a.payload == m;
        const double took_ms = ms_since(start);
        if (same) {
            ++leg.intact;
            leg.round_trip_ms.push_back(took_ms);
        }
        say("[client] back after %.3f ms, %zu bytes, %s", took_ms, a.payload.size(),
            same ? "intact" : "DIFFERENT from what was sent");
    }
    return leg;
}

// One listener process and both legs, in the read-wait mode in force (the
// child inherits it).
struct Pass {
    // The defaults describe a failure, so the early returns of run_pass count against the demo.
    // legs stays empty when the listener does not come up and holds two entries otherwise,
    // UNIX-domain first.
    bool listening = false;
    bool listener_ok = false;
    std::vector<Leg> legs;
};

// Forks the listener, waits for its port line, runs both exchanges and then stops and reaps it.
// The socket id and the read-wait mode must be set before the call, because the child gets them
// through the fork. The ready pipe brings the port back; the control pipe carries no data and
// signals by hanging up.
Pass run_pass(const std::string &path, bool trace, const std::vector<std::uint32_t> &trusted) {
    Pass pass;
    int control[2];
    int ready[2];
    if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) {
        complain("demo", "pipe: %s", std::strerror(errno));
        return pass;
    }
    // Output still buffered at the fork would be copied into the child and printed twice.
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) {
        complain("demo", "fork: %s", std::strerror(errno));
        return pass;
    }
    // Each process closes the pipe ends it does not use. If the child kept control[1] it would
    // never see the hang-up that stops it, and if the parent kept ready[1] a dead child would cost
    // the full timeout.
    if (child == 0) {
        ::close(control[1]);
        ::close(ready[0]);
        run_listener(control[0], ready[1], trace);
    }
    ::close(control[0]);
    ::close(ready[1]);
    set_library_output(VEK_DBG_VEKC, trace, 0);

    std::string port_line;
    pass.listening = read_line(ready[0], port_line, kReadyWaitMs);
    ::close(ready[0]);
    const std::uint16_t tcp_port = pass.listening ? port_of(port_line) : 0;
    if (tcp_port != 0) {
        const auto messages = demo_messages();
        set_vekc_ipc_protocol(VEK_IPC_PROTOCOL_UNIX);
        (void)set_vekc_ipc_trusted_uids(trusted.data(), trusted.size());
        pass.legs.push_back(exchange("UNIX-domain", messages));
        if (!trusted.empty()) {
            say("[client] the TCP channel goes without the trusted uids: a TCP listener shows no uid");
            (void)set_vekc_ipc_trusted_uids(nullptr, 0);
        }
        set_vekc_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
        set_vek_ipc_vekc_addr(0x7f000001U);
        set_vek_ipc_vekc_port(tcp_port);
        pass.legs.push_back(exchange("TCP", messages));
    } else {
        // A line that arrived but held no valid port counts as not listening too.
        pass.listening = false;
        complain("demo", "the listener did not come up at %s", path.c_str());
    }

    // Hanging up the control pipe stops the listener.
    ::close(control[1]);
    int status = 0;
    bool exited = false;
    const auto start = std::chrono::steady_clock::now();
    // A blocking waitpid could hang on a stuck child, so this asks every 10 ms until the deadline.
    while (ms_since(start) < kReadyWaitMs) {
        const pid_t r = ::waitpid(child, &status, WNOHANG);
        if (r == child) {
            exited = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A killed child cannot remove its socket file, so the parent does it; the second waitpid
    // collects the child.
    if (!exited) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ::unlink(path.c_str());
        complain("demo", "the listener did not stop; killed it");
    }
    // A child that had to be killed or died from a signal fails here, whatever its channels
    // achieved.
    pass.listener_ok = exited && WIFEXITED(status) && WEXITSTATUS(status) == kExitOk;
    return pass;
}

// Only intact messages have a time, so a leg with failures shows fewer numbers than messages, and
// one without any shows "-".
std::string times_of(const Leg &leg) {
    std::string text;
    char one[32];
    for (const double ms : leg.round_trip_ms) {
        (void)std::snprintf(one, sizeof one, "%s%.3f", text.empty() ? "" : " ", ms);
        text += one;
    }
    return text.empty() ? "-" : text;
}

// The round trips of the poll pass beside those of the ticks pass.
void print_comparison(const Pass &poll, const Pass &ticks) {
    say("round trips, ms, message by message:");
    for (std::size_t i = 0; i < poll.legs.size() && i < ticks.legs.size(); ++i) {
        say("  %s", poll.legs[i].what.c_str());
        say("    poll:  %s", times_of(poll.legs[i]).c_str());
        say("    ticks: %s", times_of(ticks.legs[i]).c_str());
    }
}

int run_demo(const CommandLine &args) {
    if (!args.positional().empty()) usage_error("takes no arguments");
    // Set before the first fork, so that listener and client both wait in the chosen mode.
    const bool compare = apply_read_wait(args) == VEK_IPC_READ_WAIT_POLL;
    const std::vector<std::uint32_t> trusted = apply_trust(args, VEK_IPC_TYPE_VEKC_SYNC);
    (void)::signal(SIGPIPE, SIG_IGN);

    // A socket id of its own, so the demo never meets a listener of a real
    // daemon (or of another demo) at the default path.
    const std::string id = "demo" + std::to_string(::getpid());
    // Process 12345 gets "demo12345", 9 characters, well within the 19 a socket id may have.
    set_sock_id(id.c_str());
    const std::string path = test_peer::listener_path(VEK_IPC_TYPE_VEKC_SYNC, "", id);

    std::vector<Pass> passes;
    passes.push_back(run_pass(path, true, trusted));
    if (compare) {
        say("[client] --- the same again with the reader in the ticks mode, the library's lines left out");
        set_vek_ipc_read_wait(VEK_IPC_READ_WAIT_TICKS);
        passes.push_back(run_pass(path, false, trusted));
    }

    int sent = 0;
    int intact = 0;
    bool listening = true;
    bool listener_ok = true;
    say("demo summary:");
    for (std::size_t p = 0; p < passes.size(); ++p) {
        for (const auto &leg : passes[p].legs) {
            const std::string what = compare ? leg.what + (p == 0 ? ", poll" : ", ticks") : leg.what;
            say("  %-50s %d of %d messages came back intact", what.c_str(), leg.intact, leg.sent);
            sent += leg.sent;
            intact += leg.intact;
        }
        listening = listening && passes[p].listening;
        listener_ok = listener_ok && passes[p].listener_ok;
    }
    // Five messages over two channels make 10, or 20 with the second pass. Checking against this
    // number catches a channel that never opened, which would report 0 of 0.
    const int expected = static_cast<int>(demo_messages().size() * 2 * passes.size());
    const bool ok = listening && listener_ok && sent == expected && intact == expected;
    if (ok) {
        say("  all %d messages came back intact", intact);
    } else {
        say("  FAILED: %d of %d messages came back intact%s", intact, expected,
            listener_ok ? "" : "; the listener did not finish cleanly");
    }
    if (compare) print_comparison(passes[0], passes[1]);
    return ok ? kExitOk : kExitFailure;
}

}  // namespace

const CommandDef &demo_command() {
    static const CommandDef def{
        "demo",
        "demo [options]",
        "a whole exchange between two processes, UNIX-domain and TCP",
        kDemoDescription,
        {
            {"read-wait", "ticks|poll",
             "poll runs both processes with the library's reader waiting in\n"
             "poll, then the same exchange again in the ticks mode (the\n"
             "default) without the library's lines, and prints the round-trip\n"
             "times of both side by side"},
            {"trust-uid", "UID",
             "(repeatable) the client family's trusted uids for the\n"
             "UNIX-domain channel: the listener runs as the demo's own uid, so\n"
             "the demo fails unless that uid is among them.  The TCP channel\n"
             "runs without them, since a TCP listener shows no uid"},
            {"trace", nullptr, "taken by every command; the demo prints the library's lines anyway"},
        },
        "",
        run_demo,
    };
    return def;
}

}  // namespace vek_ipc
