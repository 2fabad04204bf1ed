// vek-ipc tap FAMILY: a relay between the clients of a family and its real
// listener that prints every frame passing through and can write a capture.
// The command only: its options, the wiring of the parts, and the summary.
// The accepting side is tap_accept, one relay tap_relay, the loop that
// drives them tap_loop, the accounting and decoding tap_traffic, the
// queues to the terminal and the capture tap_output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "pcap_writer.h"
#include "peer_listener.h"
#include "serve.h"
#include "tap_accept.h"
#include "tap_loop.h"
#include "tap_output.h"
#include "tap_relay.h"
#include "tap_traffic.h"

namespace vek_ipc {

namespace {

// The queue sizes named here are kLinesBudget and kCaptureBudget in tap_output.cpp, repeated by
// hand: change both places together.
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

// run_tap hands this port to the capture, whose packets are written as TCP to the family's default
// port even when the tap itself relays UNIX-domain sockets.
std::uint16_t default_port_of(const Family &family) {
    // The asynchronous channel has no TCP port; its listener is a client.
    if (family.type == VEK_IPC_TYPE_VEKS_ASYNC) return get_vek_ipc_vekc_port();
    return family_port(family.type);
}

// A relay holds two descriptors per connection: up to the hard limit, as
// many as the system gives.
void raise_descriptor_limit() {
    // Only the soft limit moves, which needs no privilege. A failure is ignored: the tap then runs
    // with the limit it has, and TapAcceptor refuses the connections that find no descriptor.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// What goes through one read; shared by all relays.
constexpr std::size_t kChunk = 65536;
// At exit, the writer has this long to write what is queued.
constexpr auto kDrainAtExit = std::chrono::seconds(2);

// The options after checking, filled once by tap_config before a socket or a capture is opened.
// TapAcceptor keeps a reference to upstream, so this object has to stay alive for as long as
// relay_all runs.
struct TapConfig {
    ListenPlace place;
    AcceptLimits limits;
    Upstream upstream;
    std::size_t width = 64;
    long idle_s = 60;  // 0: never
};

// Called only when --to-port was given, so the default of 0, which lies outside the range 1 to
// 65535, does not come into play. The address starts as loopback and is replaced by --to-addr if
// there is one; it is held in network order and turned to host order for the text and the
// comparison.
Upstream tcp_upstream(const CommandLine &args, const ListenPlace &place) {
    Upstream up;
    up.tcp = true;
    in_addr a{};
    a.s_addr = htonl(INADDR_LOOPBACK);
    if (args.has("to-addr") && inet_pton(AF_INET, args.value("to-addr")->c_str(), &a) != 1) {
        usage_error("--to-addr wants an IPv4 address, not '" + *args.value("to-addr") + "'");
    }
    const long to_port = args.number("to-port", 0, 1, 65535);
    up.addr.sin_family = AF_INET;
    up.addr.sin_port = htons(static_cast<std::uint16_t>(to_port));
    up.addr.sin_addr = a;
    up.where = dotted(ntohl(a.s_addr)) + ":" + std::to_string(to_port);
    // A listening port of 0 is left out because its number is not known yet at this point. With
    // --tcp --port 7001, a --to-port of 7001 on the loopback address ends here, while the same
    // port on another host passes.
    if (place.tcp && place.port != 0 && place.port == to_port && ntohl(a.s_addr) == INADDR_LOOPBACK) {
        usage_error("the tap would forward to itself: --to-port is its own --port");
    }
    return up;
}

// Whatever is not given is taken from the tap's own place. A tap started with --id a --name dev0
// --to-id b forwards to name dev0 under id b, so one of the two options is enough as long as the
// resulting path differs.
Upstream unix_upstream(const CommandLine &args, const ListenPlace &place) {
    const Family &family = *place.family;
    const std::string to_id = args.has("to-id") ? parse_sock_id(*args.value("to-id")) : place.id;
    const std::string to_name = args.has("to-name") ? *args.value("to-name") : place.name;
    if (family.needs_name && to_name.empty()) {
        usage_error(std::string("the ") + family.name + " family needs --to-name (or --name)");
    }
    Upstream up;
    up.path = test_peer::listener_path(family.type, to_name, to_id);
    up.where = up.path;
    if (up.path.size() > 99) usage_error("listener path " + up.path + " is longer than 99 characters");
    // The finished paths are compared, not the options: a --to-id that repeats the id the tap
    // listens under gives the same path and is caught here.
    if (up.path == place.path) {
        usage_error(
            "the tap would forward to itself: --to-id or --to-name must differ from where it listens");
    }
    return up;
}

// Checks the whole command line before anything is opened, so a usage error leaves no socket file
// or capture behind. The steps rely on usage_error not returning: each one goes on as if the
// checks before it had passed.
TapConfig tap_config(const CommandLine &args) {
    TapConfig cfg;
    // The place comes first because the upstream is compared with it below, to catch a tap that
    // would feed itself.
    cfg.place = listen_place(args);
    const Family &family = *cfg.place.family;
    cfg.width = static_cast<std::size_t>(args.number("width", 64, 8, 512));
    cfg.limits.max_conns = static_cast<std::size_t>(args.number("max-conns", 1024, 1, 1000000));
    cfg.limits.port_id = family.port_id;
    cfg.idle_s = args.number("idle", 60, 0, 86400);
    if (args.has("force") && !args.has("pcap")) usage_error("--force needs --pcap");
    const bool to_unix = args.has("to-id") || args.has("to-name");
    const bool to_tcp = args.has("to-port");
    // Equal flags mean that both kinds of destination were given or neither; exactly one is
    // wanted. --to-id together with --to-name counts as one kind.
    if (to_unix == to_tcp)
        usage_error("wants the real listener: --to-id/--to-name (UNIX-domain) or --to-port (TCP)");
    if (args.has("to-addr") && !to_tcp) usage_error("--to-addr needs --to-port");
    if (to_tcp && !family.tcp) usage_error("the async-client family is UNIX-domain only; no --to-port");
    cfg.upstream = to_tcp ? tcp_upstream(args, cfg.place) : unix_upstream(args, cfg.place);
    return cfg;
}

// A capture on standard output takes it over: every line, the library's
// included, goes to standard error instead.  The descriptor the capture
// writes to then; -1 for a file of its own (and when it cannot be had).
bool take_over_stdout(const CommandLine &args, int &capture_fd) {
    capture_fd = -1;
    if (!args.has("pcap") || *args.value("pcap") != "-") return true;
    (void)std::fflush(stdout);
    // The copy has to be made before dup2 points descriptor 1 at standard error, or the way to the
    // real output would be lost. Asking for 3 or higher keeps the copy off the standard
    // descriptors even if one of them is closed.
    capture_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (capture_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        complain("tap", "cannot write the capture to standard output: %s", std::strerror(errno));
        return false;
    }
    return true;
}

// Call it after out.finish has joined the writer threads: they change the packet and drop counts,
// which are read here without a lock.
void print_summary(const TapTotals &r, const CommandLine &args, const PcapWriter &pcap,
                   const TapOutput &out) {
    std::string capture;
    if (args.has("pcap")) capture = "; capture " + pcap.path() + ": " + count_of(pcap.packets(), "packet");
    say("stopped: %s (%ld rejected, %ld unreachable, %ld refused for the limits, %ld closed idle), %s (%ld "
        "refused), %llu bytes relayed%s%s",
        count_of(r.connections, "connection").c_str(), r.rejected, r.unreachable, r.over_limits,
        r.idle_closed, count_of(r.frames, "frame").c_str(), r.refused,
        static_cast<unsigned long long>(r.bytes), capture.c_str(), out.drop_summary().c_str());
}

// Relays until a stop signal; true when nothing failed.
bool relay_all(std::vector<Endpoint> &endpoints, const TapConfig &cfg, const CommandLine &args,
               PcapWriter &pcap) {
    // The order of these locals matters: each is handed ones declared before it, and they are
    // destroyed in reverse, so the output outlives the log and the acceptor that report through
    // it.
    TapOutput out(stdout, pcap.is_open() ? &pcap : nullptr);
    TrafficLog log(out, cfg.width);
    // One buffer is enough for all relays because the loop serves them one after another on a
    // single thread.
    std::vector<std::uint8_t> scratch(kChunk);
    TapAcceptor acceptor(endpoints, cfg.limits, cfg.upstream, log, scratch);
    // The loop is a temporary that owns the relays, so those still open at the stop signal are
    // destroyed at the end of this statement. That is before finish, while the queues still take
    // whatever gets reported on the way.
    TapLoop(acceptor, cfg.idle_s, log).run();
    // The acceptor still refers to this vector and the loop polls its listeners, so it may be
    // emptied only once run has returned.
    endpoints.clear();  // removes the socket file
    // Has to come before the summary and the result: it closes the capture, which can still fail,
    // and makes the drop counts final.
    out.finish(kDrainAtExit);
    print_summary(log.totals(), args, pcap, out);
    // The loop sets failed when poll fails, and capture_failed covers errors in writing or closing
    // the capture. Dropped lines or packets alone are not a failure, so a tap that fell behind can
    // still exit with 0.
    return !log.totals().failed && !out.capture_failed();
}

// The order of the steps is deliberate. Standard output is taken over before the first line is
// printed, since that line would otherwise land in the capture. The stop signals are set up before
// a socket file exists, because it is the normal way out through relay_all that removes it.
int run_tap(const CommandLine &args) {
    apply_read_wait(args);
    const TapConfig cfg = tap_config(args);
    const Family &family = *cfg.place.family;
    int capture_fd = -1;
    if (!take_over_stdout(args, capture_fd)) return kExitFailure;

    set_library_output(family.listener_component, args.has("trace"),
                       VEK_DBG_ERR | VEK_DBG_WARN | VEK_DBG_INFO);
    install_stop_signals();
    // A file-size limit makes a write to the capture fail, which the capture
    // survives; the signal would end the tap.
    (void)::signal(SIGXFSZ, SIG_IGN);
    raise_descriptor_limit();

    std::vector<Endpoint> endpoints;
    // Listening comes before the capture is opened: if the place is refused, no capture file has
    // been created or, with --force, replaced.
    if (!open_listen_place("tap", cfg.place, endpoints)) return kExitFailure;
    // Lives here and not in relay_all because the output's writer thread uses it until finish has
    // joined that thread, and the summary reads it after that.
    PcapWriter pcap;
    if (args.has("pcap")) {
        std::string error;
        if (!pcap.open(*args.value("pcap"), args.has("force"), capture_fd, default_port_of(family), error)) {
            complain("tap", "cannot write the capture %s: %s", args.value("pcap")->c_str(), error.c_str());
            return kExitFailure;  // the socket file goes with the endpoint
        }
    }
    // endpoints[0] counts on open_listen_place leaving at least one endpoint when it succeeds.
    say("tapping the %s family (%s) on %s for the listener at %s, as the %s, port identifier %d%s%s",
        family.name, vek_ipc_type_string(family.type), endpoints[0].where.c_str(), cfg.upstream.where.c_str(),
        family.listener_role, static_cast<int>(family.port_id), pcap.is_open() ? "; capture " : "",
        pcap.is_open() ? pcap.path().c_str() : "");
    return relay_all(endpoints, cfg, args, pcap) ? kExitOk : kExitFailure;
}

}  // namespace

// The definition is a local static, built at the first call and kept until exit, so the returned
// reference stays valid. A nullptr in place of the value's name marks an option that takes no
// value. Defaults and ranges in the help texts are written by hand: a change to a number in
// tap_config, such as 64 and 8 to 512 for --width, has to be made here too.
const CommandDef &tap_command() {
    static const char *const kWhere = "where the tap listens (as vek-ipc listen)";
    static const char *const kReal = "the real listener (one of)";
    static const CommandDef def{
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
    return def;
}

}  // namespace vek_ipc
