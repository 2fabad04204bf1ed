// vek-ipc listen FAMILY: a listener for one channel family, on the peer kit.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"
#include "kit_server.h"
#include "serve.h"
#include "socket_owner.h"

namespace vek_ipc {

namespace {

// The paths and port identifiers in this table are plain text, while the code takes its own from
// the Family entry and test_peer::listener_path. A change there has to be repeated here by hand.
const char kListenDescription[] =
    "Listens where the library's channels of a family connect, with the peer\n"
    "kit (libvek_peer): accepts each connection, asks\n"
    "vek_platform_authorize_connection about the peer and drops it when refused,\n"
    "then prints every message (text where printable, hex otherwise).  The kit\n"
    "reads every connection as its bytes arrive, so a slow peer holds up no\n"
    "other; a frame with a bad checksum is dropped with a line and the stream\n"
    "goes on.  Stops on SIGINT or SIGTERM and removes its socket file; SIGUSR1\n"
    "prints the kit's counters.\n"
    "\n"
    "FAMILY        listener path                              port identifier\n"
    "  client        /tmp/veks_client_listener_ID               1\n"
    "  management    /tmp/veks_mgmt_listener_ID                 2\n"
    "  device        /tmp/vekd_listener_NAME_ID                 3\n"
    "  async-client  /tmp/vekc_server_listener_NAME             1 (the client's)\n"
    "\n"
    "Port identifiers are what vek_platform_authorize_connection is told about\n"
    "the listening port; they are not the channel type numbers (1 to 7) that\n"
    "`vek-ipc send` takes: the two are different numberings.\n";

// The settings under which vek_linux_ipc_open of the family's type connects
// to the place: the kit listens exactly there.
void aim_settings_at(const ListenPlace &place) {
    // These are settings of the whole process, keyed by the family's type, and KitServer::listen
    // works out its address from them. So this has to run before listen is called.
    const int type = place.family->type;
    set_sock_id(place.id.c_str());
    set_family_protocol(type, place.tcp ? VEK_IPC_PROTOCOL_TCP : VEK_IPC_PROTOCOL_UNIX);
    if (place.tcp) {
        set_family_addr(type, 0x7f000001U);
        set_family_port(type, static_cast<std::uint16_t>(place.port));
    }
}

}  // namespace

// Turns the arguments into a place without opening anything. Each check relies on usage_error not
// returning: positional()[0], for one, is read only once the count is known to be one.
ListenPlace listen_place(const CommandLine &args) {
    if (args.positional().size() != 1) usage_error("wants one FAMILY (" + std::string(family_list()) + ")");
    ListenPlace place;
    place.family = &family_by_name(args.positional()[0]);
    const Family &family = *place.family;
    place.tcp = args.has("tcp");
    if (place.tcp && !family.tcp) usage_error("the async-client family is UNIX-domain only; no --tcp");
    if (args.has("port") && !place.tcp) usage_error("--port needs --tcp");
    place.id = args.has("id") ? parse_sock_id(*args.value("id")) : std::string(get_sock_id());
    place.name = args.has("name") ? *args.value("name") : std::string();
    // The name matters here as a part of the socket path, so over TCP, where no path is built, it
    // may be left out.
    if (!place.tcp && family.needs_name && place.name.empty()) {
        usage_error(std::string("the ") + family.name + " family needs --name");
    }
    place.port = args.number("port", family_port(family.type), 0, 65535);
    // Over TCP the path stays empty, which also lets it pass the length check below.
    if (!place.tcp) place.path = test_peer::listener_path(family.type, place.name, place.id);
    // The library builds paths of at most 99 characters.
    if (place.path.size() > 99) usage_error("listener path " + place.path + " is longer than 99 characters");
    return place;
}

// Opens the socket itself and hands it over in a new Endpoint at the end of the list. On failure
// it prints one complaint and leaves the list as it was. run_listen does not come this way: there
// the kit does the listening.
bool open_listen_place(const char *command, const ListenPlace &place, std::vector<Endpoint> &endpoints) {
    ListeningSocket socket;
    if (place.tcp) {
        if (!ListeningSocket::tcp_loopback(static_cast<std::uint16_t>(place.port), socket)) {
            complain(command, "cannot listen on 127.0.0.1:%ld: %s", place.port, std::strerror(errno));
            return false;
        }
        // Taken from the socket, not from place.port: with --port 0 the real number is known only
        // now. It also has to be read before the next line moves the socket away.
        const std::string where = "127.0.0.1:" + std::to_string(socket.port());
        endpoints.emplace_back(std::move(socket), true, where);
        return true;
    }
    // A live listener is named from one probe, with its pid and uid.
    std::string refusal = live_listener_at(place.path);
    // An empty refusal means the probe found no live listener, so the path may be tried.
    if (refusal.empty()) {
        const vek_status_t st =
            ListeningSocket::unix_at(place.path, place.family->listener_component, socket);
        if (st == VEK_STATUS_SUCCESS) {
            endpoints.emplace_back(std::move(socket), false, place.path);
            return true;
        }
        // Something may have changed between the probe and the attempt, so the path is asked about
        // again. The bare status text is used only when that gives no reason.
        refusal = refusal_of(place.path);
        if (refusal.empty()) refusal = "cannot listen on " + place.path + ": " + status_text(st);
    }
    // The text holds a path the user chose, so it goes through "%s": a percent sign in it must not
    // be read as a format.
    complain(command, "%s", refusal.c_str());
    return false;
}

namespace {

KitConfig kit_config(const CommandLine &args, const Family &family) {
    KitConfig cfg;
    cfg.type = family.type;
    cfg.port_id = family.port_id;
    cfg.echo = args.has("echo");
    // The default 0 lies outside the accepted range of 1 to 1000000000, so "no limit" is had by
    // leaving --count out.
    cfg.max_messages = args.number("count", 0, 1, 1000000000L);
    cfg.max_conns = static_cast<std::uint32_t>(args.number("max-conns", 64, 1, 4096));
    cfg.threads = static_cast<std::uint32_t>(args.number("threads", 1, 1, 64));
    cfg.idle_s = static_cast<std::uint32_t>(args.number("idle", 0, 0, 86400));
    if (const std::string *mode = args.value("mode")) {
        char *end = nullptr;
        // Base 8 with or without a leading zero: "660" and "0660" both give 432. "689" stops at
        // the 8, so end is not at the terminator and the mode is refused.
        const unsigned long m = std::strtoul(mode->c_str(), &end, 8);
        // Zero is refused because KitConfig reads it as "the kit's own mode". A leading minus is
        // tested apart, since strtoul accepts one and wraps the value round, which could land
        // inside the range. A number too large comes back as ULONG_MAX and fails the upper bound.
        if (mode->empty() || *end != '\0' || m == 0 || m > 0777 || (*mode)[0] == '-') {
            usage_error("--mode wants an octal mode from 1 to 0777, not '" + *mode + "'");
        }
        cfg.mode = static_cast<std::uint32_t>(m);
    }
    return cfg;
}

// The arguments are checked in full before the server is made, so a usage error leaves no socket
// file behind.
int run_listen(const CommandLine &args) {
    const std::uint32_t read_wait = apply_read_wait(args);
    const ListenPlace place = listen_place(args);
    const Family &family = *place.family;
    const KitConfig cfg = kit_config(args, family);

    set_library_output(family.listener_component, args.has("trace"),
                       VEK_DBG_ERR | VEK_DBG_WARN | VEK_DBG_INFO);
    aim_settings_at(place);
    KitServer server(cfg);
    // ready() comes first because listen needs a kit. Both print their own reason, so nothing is
    // added here. Past this line there is exactly one listener, which is what makes where(0) below
    // valid.
    if (!server.ready() || !server.listen("listen", family.type, place.name, place.tcp)) return kExitFailure;

    // The mode in force is said, though the kit does not wait in it, so that
    // a --read-wait lost on the way shows.
    say("listening for the %s family (%s) on %s as the %s, port identifier %d%s; the kit reads frames as "
        "they arrive, in no read-wait tick (read wait here: %s)",
        family.name, vek_ipc_type_string(family.type), server.where(0).c_str(), family.listener_role,
        static_cast<int>(family.port_id), cfg.echo ? ", echoing" : "", read_wait_text(read_wait));
    // Declared outside the block so that the result outlives the signal handling.
    bool ran = false;
    {
        // Made before run(), so a signal can stop the server from the start, and gone at the end
        // of the block. It works on the server by reference and so must not outlive it.
        const KitSignals signals(server);
        ran = server.run();
    }
    // The connection count includes refused ones: three accepted and one turned away by the
    // authorization read "4 connections (1 rejected, ...)".
    const KitTotals t = server.totals();
    say("stopped: %s on %s (%llu rejected, %ld echoed)",
        count_of(static_cast<long>(t.messages), "message").c_str(),
        count_of(static_cast<long>(t.connections), "connection").c_str(), t.rejected, t.echoed);
    // Printed even when the kit failed; only the result of run() decides the exit status.
    if (args.has("stats")) server.print_stats();
    return ran ? kExitOk : kExitFailure;
}

}  // namespace

// The definition is built on the first call and lives until the program ends, so callers may keep
// the reference. An option whose second field is null takes no value and is asked for with has().
// The defaults named in the help texts are set separately in kit_config, so the two must be
// changed together.
const CommandDef &listen_command() {
    static const CommandDef def{
        "listen",
        "listen FAMILY [options]",
        "run a peer listener for a channel family and print what arrives",
        kListenDescription,
        {
            {"id", "ID", "socket id that ends the path (default: the library's, \"id\")"},
            {"name", "NAME", "device or client name (device and async-client families)"},
            {"tcp", nullptr,
             "listen on TCP 127.0.0.1 instead (not async-client); TCP\n"
             "peers carry no credentials: only loopback peers are accepted"},
            {"port", "PORT", "TCP port (default: the family's, 7000/7001/7002; 0 picks one)"},
            {"echo", nullptr, "send every message back to its sender"},
            {"count", "N", "stop after N messages (once the last one's answer is out)"},
            {"max-conns", "N",
             "serve at most N connections at once (default 64); more are\n"
             "closed with a line that says so"},
            {"idle", "SECONDS", "close a connection on which nothing arrived this long\n(default 0: never)"},
            {"threads", "N", "the kit's threads, 1 to 64 (default 1)"},
            {"mode", "MODE",
             "the socket file's mode, octal (default 0660); one that lets\n"
             "others write (0666) is what lets every user connect"},
            {"stats", nullptr,
             "print the kit's counters when stopping: per listener and\n"
             "for all, accepted, refused, open, frames and bytes each way,\n"
             "dropped frames and connections ended, by reason"},
            {"read-wait", "ticks|poll",
             "the library's read-wait mode in this process; the kit does not\n"
             "use the library's reader and waits in no tick, so neither\n"
             "changes how the listener reads"},
            {"trace", nullptr,
             "print the library's and the kit's tracing lines too\n"
             "(their errors, warnings and notices are always shown)"},
        },
        "",
        run_listen,
    };
    return def;
}

}  // namespace vek_ipc
