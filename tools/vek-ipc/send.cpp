// vek-ipc send TYPE PAYLOAD: open a channel with the current settings, send,
// wait for the answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "channel.h"
#include "common.h"
#include "peer_listener.h"
#include "vek_linux_common.h"

namespace vek_ipc {

namespace {

const char kSendDescription[] =
    "Opens a channel of TYPE with vek_linux_ipc_open, names the listener's pid\n"
    "and uid, sends PAYLOAD as one frame, waits for one answer and prints it.\n"
    "\n"
    "TYPE     a channel type number 1 to 7, a type name (VEKC_TO_VEKS_SYNC, ...)\n"
    "         or a family name (client = 1, management = 3, device = 5,\n"
    "         async-client = 7).  Type numbers are not the port identifiers\n"
    "         (1 to 3) that `vek-ipc listen` authorizes peers with: the two are\n"
    "         different numberings (type 3 is management, port identifier 3 is\n"
    "         device).\n"
    "PAYLOAD  text; hex digits with --hex; @FILE or @- for a file or standard\n"
    "         input.  5 to 1049856 bytes: a reader refuses anything else.\n";

// The library's status of a failed open does not say why the system
// refused: a connection of our own to the same endpoint does.
std::string open_failure_cause(int type, const std::string &endpoint) {
    const bool tcp = uses_tcp(type);
    // Nonblocking, so that a TCP address that drops packets cannot hold the tool for the system's
    // own connect timeout: the wait moves to poll below, which ends after 2000 ms. A UNIX-domain
    // connect does not go through that wait; it succeeds or fails at once.
    test_peer::Fd probe(::socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.valid()) return std::string(" (") + std::strerror(errno) + ")";
    int rc;
    if (tcp) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(family_port(type));
        addr.sin_addr.s_addr = htonl(family_addr(type));
        rc = ::connect(probe.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    } else {
        sockaddr_un addr{};
        // The copy below takes size() + 1 bytes, the path and its terminating null, so the path
        // must be shorter than sun_path: with Linux's 108 bytes, 107 characters fit and 108 do
        // not. The empty cause leaves the caller's message with the library's status alone.
        if (endpoint.size() >= sizeof addr.sun_path) return "";
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, endpoint.c_str(), endpoint.size() + 1);
        rc = ::connect(probe.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    }
    // errno is taken before another call can change it. EINPROGRESS is not a verdict yet: once
    // poll reports the socket ready, SO_ERROR holds the result of the connect, 0 for a connection
    // made or an error such as ECONNREFUSED.
    int error = rc == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
        pollfd p{probe.get(), POLLOUT, 0};
        if (::poll(&p, 1, 2000) <= 0) return " (no answer within 2 s)";
        socklen_t len = sizeof error;
        if (::getsockopt(probe.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    }
    if (error == 0) return " (the endpoint takes connections now)";
    return std::string(" (") + std::strerror(error) + ")";
}

// Why the library refused the listener, found again from here: the path,
// or the credentials of whoever listens there (a connection of our own, on
// which nothing is sent).
std::string denial_cause(int type, const std::string &endpoint, const std::vector<std::uint32_t> &trusted) {
    const std::string uids = uid_list(trusted);
    if (uses_tcp(type))
        return " (trusted uids " + uids + ": a TCP listener shows no uid, so none is trusted)";
    struct stat st {};
    // lstat looks at a link itself, where stat would follow it and report the target's type and
    // owner. A socket, or a path where nothing stands, goes on to the probe below, and if that
    // cannot connect the cause stays empty.
    if (::lstat(endpoint.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        return std::string(" (") + (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a socket") + " of " +
               owner_text(st.st_uid) + " stands at the path)";
    }
    test_peer::Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    if (!probe.valid() || endpoint.size() >= sizeof addr.sun_path) return "";
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, endpoint.c_str(), endpoint.size() + 1);
    if (::connect(probe.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) return "";
    return " (" + listener_text(probe.get(), false) + ", not among the trusted uids " + uids + ")";
}

// A listener that refuses a peer closes the connection without a word; over
// UNIX-domain it goes by the peer's uid and gid, so they are worth naming.
std::string refusal_hint(int type) {
    if (uses_tcp(type)) return "";
    return "; a listener that refuses a peer's uid or gid closes the channel so, and this peer runs as uid " +
           std::to_string(::getuid()) + " gid " + std::to_string(::getgid());
}

// What one send does, from its command line; the library's settings are
// made on the way, in the order the checks need them.
struct SendPlan {
    int type = 0;
    bool tcp = false;
    long wait_ms = 1000;
    long count = 1;
    std::string name;
    std::vector<std::uint32_t> trusted;
    // Serves the length check, the messages and the probes; the open itself is given only type and
    // name and takes the rest from the library's settings.
    std::string endpoint;
    std::vector<std::uint8_t> payload;
};

// --tcp, --addr and --port into the library's settings of the type's family.
void aim_family(const CommandLine &args, int type, bool tcp) {
    if (!tcp) {
        set_family_protocol(type, VEK_IPC_PROTOCOL_UNIX);
        return;
    }
    set_family_protocol(type, VEK_IPC_PROTOCOL_TCP);
    if (args.has("addr")) {
        in_addr a{};
        if (inet_pton(AF_INET, args.value("addr")->c_str(), &a) != 1) {
            usage_error("--addr wants an IPv4 address, not '" + *args.value("addr") + "'");
        }
        set_family_addr(type, ntohl(a.s_addr));
    }
    if (args.has("port")) set_family_port(type, static_cast<std::uint16_t>(args.number("port", 0, 1, 65535)));
}

// Runs to its end before a channel is opened. It relies on usage_error not returning: the indexing
// of positional() and the use of each checked value follow with no else branch. The library
// settings made here outlive the call, and the later open goes by them.
SendPlan send_plan(const CommandLine &args) {
    apply_read_wait(args);
    if (args.positional().size() < 2) usage_error("wants TYPE and PAYLOAD");
    if (args.positional().size() > 2) {
        usage_error("wants one PAYLOAD; quote text with spaces (" +
                    std::to_string(args.positional().size() - 1) + " words follow TYPE)");
    }
    SendPlan plan;
    plan.type = parse_type(args.positional()[0]);
    plan.tcp = args.has("tcp");
    if (plan.tcp && plan.type == VEK_IPC_TYPE_VEKS_ASYNC) usage_error("type 7 is UNIX-domain only; no --tcp");
    if ((args.has("addr") || args.has("port")) && !plan.tcp) usage_error("--addr and --port need --tcp");
    plan.wait_ms = args.number("wait", 1000, 0, 3600L * 1000);
    plan.count = args.number("count", 1, 1, 1000000);
    plan.name = args.has("name") ? *args.value("name") : std::string();
    // On UNIX-domain the name picks the listener for these types, so no path can be worked out
    // without it; over TCP the address and port pick it, and the name may stay empty.
    if (!plan.tcp && plan.type >= VEK_IPC_TYPE_VEKD && plan.name.empty()) {
        usage_error(std::string(vek_ipc_type_string(plan.type)) + " needs --name");
    }
    if (args.has("id")) set_sock_id(parse_sock_id(*args.value("id")).c_str());
    aim_family(args, plan.type, plan.tcp);
    plan.trusted = apply_trust(args, plan.type);
    // endpoint_of is given only type and name, so the socket id, protocol, address and port must
    // already be in the library's settings; moved above set_sock_id or aim_family, it would
    // describe an endpoint the open does not use.
    plan.endpoint = endpoint_of(plan.type, plan.name);
    // A path of 99 characters passes and one of 100 ends here as a usage error, before any open is
    // tried. A TCP endpoint is no file path, so the limit does not apply to it.
    if (!plan.tcp && plan.endpoint.size() > 99)
        usage_error("listener path " + plan.endpoint + " is longer than 99 characters");
    // Comes last, so that a @- payload is read from standard input only once the other arguments
    // have passed their checks.
    plan.payload = parse_payload(args.positional()[1], args.has("hex"));
    return plan;
}

bool open_channel(Channel &channel, const SendPlan &plan) {
    const vek_status_t opened = channel.open(plan.type, plan.name);
    if (opened != VEK_STATUS_SUCCESS) {
        // ACCESS_DENIED means the library turned the listener down, so the path and the listener's
        // credentials are examined; for other failures a fresh connection looks for the system's
        // own error. Both look after the event and show the endpoint as it is by then.
        const std::string cause = opened == VEK_STATUS_ACCESS_DENIED
                                      ? denial_cause(plan.type, plan.endpoint, plan.trusted)
                                      : open_failure_cause(plan.type, plan.endpoint);
        complain("send", "cannot open %s to %s: %s%s", vek_ipc_type_string(plan.type), plan.endpoint.c_str(),
                 status_text(opened).c_str(), cause.c_str());
        return false;
    }
    say("opened %s to %s: %s%s", vek_ipc_type_string(plan.type), plan.endpoint.c_str(),
        listener_text(channel.ctx()->fd, plan.tcp).c_str(),
        plan.trusted.empty() ? "" : (", trusted (" + uid_list(plan.trusted) + ")").c_str());
    return true;
}

// The round trips so far.
struct RoundTrips {
    long answered = 0;
    double min_ms = 0;
    double max_ms = 0;
    double sum_ms = 0;

    void add(double ms) {
        ++answered;
        // min_ms starts at 0, which no round trip would undercut, so the first one replaces it
        // outright. Round trips of 3, 2 and 4 ms give min 3 and then 2, max 4 and sum 9, an
        // average of 3.
        min_ms = answered == 1 ? ms : std::min(min_ms, ms);
        max_ms = std::max(max_ms, ms);
        sum_ms += ms;
    }
};

// Says why an answer did not come; false for every outcome but an answer.
bool answered(const Channel::Answer &a, const SendPlan &plan, const RoundTrips &trips) {
    const char *to = plan.endpoint.c_str();
    const std::string status = status_text(a.status);
    switch (a.outcome) {
        case Channel::Outcome::kAnswer: return true;
        case Channel::Outcome::kTimeout:
            complain("send", "no answer from %s within %ld ms: %s", to, plan.wait_ms, status.c_str());
            return false;
        case Channel::Outcome::kClosed:
            // A listener that has answered once has let this peer in, so the hint about uid and
            // gid is given only while nothing has been answered.
            complain("send", "%s closed the channel without answering: %s%s", to, status.c_str(),
                     trips.answered == 0 ? refusal_hint(plan.type).c_str() : "");
            return false;
        case Channel::Outcome::kRefused:
            complain("send", "the answer from %s was refused by the frame reader: %s", to, status.c_str());
            return false;
        case Channel::Outcome::kIoError:
            complain("send", "receiving from %s failed: %s", to, status.c_str());
            return false;
    }
    return false;
}

// Message i there and, unless --wait 0, its answer back; false on a failure said.
bool send_one(Channel &channel, const SendPlan &plan, long i, RoundTrips &trips) {
    // The clock starts before the send and is read right after the receive, so a round trip covers
    // both calls but not the printing. steady_clock does not jump when the system time is set.
    const auto start = std::chrono::steady_clock::now();
    const vek_status_t sent = channel.send(plan.payload);
    if (sent != VEK_STATUS_SUCCESS) {
        // Both conditions count: with --wait 0 answered stays 0 throughout, and only i == 1 keeps
        // the hint off a failure at, say, message 5, after four sends went through.
        complain("send", "sending message %ld to %s failed: %s%s", i, plan.endpoint.c_str(),
                 status_text(sent).c_str(),
                 trips.answered == 0 && i == 1 ? refusal_hint(plan.type).c_str() : "");
        return false;
    }
    if (plan.wait_ms == 0) {
        say("#%ld: sent %zu bytes", i, plan.payload.size());
        return true;
    }
    const Channel::Answer a = channel.receive(static_cast<int>(plan.wait_ms));
    const double rtt = ms_since(start);
    if (!answered(a, plan, trips)) return false;
    trips.add(rtt);
    say("#%ld: sent %zu bytes, answer of %zu bytes in %.3f ms: %s", i, plan.payload.size(), a.payload.size(),
        rtt, describe(a.payload.data(), a.payload.size(), plan.count > 1 ? 64 : 256).c_str());
    return true;
}

// Messages go one at a time: the next is sent only after the answer to the last, or at once with
// --wait 0. The first failure ends the run without the summary, even if earlier messages were
// answered.
int run_send(const CommandLine &args) {
    const SendPlan plan = send_plan(args);
    set_library_output(sender_component(plan.type), args.has("trace"), 0);
    (void)::signal(SIGPIPE, SIG_IGN);  // a peer that has gone is a failed send, not a killed tool

    Channel channel;
    if (!open_channel(channel, plan)) return kExitFailure;
    RoundTrips trips;
    for (long i = 1; i <= plan.count; ++i) {
        if (!send_one(channel, plan, i, trips)) return kExitFailure;
    }
    // answered is the divisor of the average and is still 0 after a run with --wait 0, which
    // therefore prints no summary. In other runs that get here it equals count, since a missing
    // answer has already returned.
    if (plan.count > 1 && trips.answered > 0) {
        say("%ld sent, %ld answered; round trip min %.3f / avg %.3f / max %.3f ms, read wait %s", plan.count,
            trips.answered, trips.min_ms, trips.sum_ms / static_cast<double>(trips.answered), trips.max_ms,
            read_wait_text(get_vek_ipc_read_wait()));
    }
    return kExitOk;
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. An option whose second field is nullptr takes no value and is read with has() alone, as
// tcp, hex and trace are.
const CommandDef &send_command() {
    static const CommandDef def{
        "send",
        "send TYPE PAYLOAD [options]",
        "open a channel, send one message, print the answer",
        kSendDescription,
        {
            {"id", "ID", "socket id that ends the listener path (default \"id\")"},
            {"name", "NAME", "channel name: picks the device daemon (types 5, 6) or the\nclient (type 7)"},
            {"tcp", nullptr, "connect over TCP (types 1 to 6)"},
            {"addr", "A.B.C.D", "the family's TCP address (default 127.0.0.1)"},
            {"port", "PORT", "the family's TCP port (default 7000/7001/7002)"},
            {"wait", "MS", "how long to wait for each answer (default 1000; 0: send only)"},
            {"count", "N", "send N times and print the round-trip times"},
            {"trust-uid", "UID",
             "open only to a listener that runs as UID (repeatable, at\n"
             "most 16): the library refuses a symbolic link or another file\n"
             "at the path, and a listener of any other uid, before a byte is\n"
             "sent; over TCP, which shows no uid, the open is refused"},
            {"hex", nullptr, "PAYLOAD is hex digits"},
            {"read-wait", "ticks|poll",
             "how the library's reader waits for each chunk of the answer:\n"
             "1 ms ticks (the default) or poll"},
            {"trace", nullptr, "print the library's debug lines and hex dumps"},
        },
        "",
        run_send,
    };
    return def;
}

}  // namespace vek_ipc
