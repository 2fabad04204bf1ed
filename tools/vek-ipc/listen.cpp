// vek-ipc listen FAMILY: a peer listener for one channel family.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <sstream>
#include <string>

#include "common.h"
#include "peer_listener.h"
#include "serve.h"

namespace vek_ipc {

namespace {

const char kListenHelp[] =
    "usage: vek-ipc listen FAMILY [options]\n"
    "\n"
    "Listens where the library's channels of a family connect, accepts each\n"
    "connection, asks vek_platform_authorize_connection about the peer and drops\n"
    "it when refused, then prints every message read with vek_ipc_read_message\n"
    "(text where printable, hex otherwise); every connection is served at once,\n"
    "so a slow peer holds up no other.  Stops on SIGINT or SIGTERM and\n"
    "removes its socket file.\n"
    "\n"
    "FAMILY        listener path                              port identifier\n"
    "  client        /tmp/veks_client_listener_ID               1\n"
    "  management    /tmp/veks_mgmt_listener_ID                 2\n"
    "  device        /tmp/vekd_listener_NAME_ID                 3\n"
    "  async-client  /tmp/vekc_server_listener_NAME             1 (the client's)\n"
    "\n"
    "Port identifiers are what vek_platform_authorize_connection is told about\n"
    "the listening port; they are not the channel type numbers (1 to 7) that\n"
    "`vek-ipc send` takes: the two are different numberings.\n"
    "\n"
    "options:\n"
    "  --id ID       socket id that ends the path (default: the library's, \"id\")\n"
    "  --name NAME   device or client name (device and async-client families)\n"
    "  --tcp         listen on TCP 127.0.0.1 instead (not async-client); TCP\n"
    "                peers carry no credentials, so they are not authorized\n"
    "  --port PORT   TCP port (default: the family's, 7000/7001/7002; 0 picks one)\n"
    "  --echo        send every message back to its sender\n"
    "  --count N     stop after N messages\n"
    "  --read-wait ticks|poll  how the library's reader waits for each chunk of\n"
    "                a frame: 1 ms ticks (the default) or poll\n"
    "  --max-conns N serve at most N connections at once, each in a thread of its\n"
    "                own (default 64); more are closed with a line that says so\n"
    "  --trace       print the library's tracing lines and hex dumps too\n"
    "                (its errors, warnings and notices are always shown)\n"
    "  --help        this text\n";

// The inode of a listening socket the system lists as bound at path, or 0:
// found without connecting to it, so that the listener there sees nothing.
// A listener in another network namespace is not in the list.
unsigned long listening_inode(const std::string &path) {
    std::FILE *f = std::fopen("/proc/net/unix", "re");
    if (f == nullptr) return 0;
    char line[512];
    unsigned long inode = 0;
    constexpr unsigned long kAcceptingConnections = 0x10000;
    while (inode == 0 && std::fgets(line, sizeof line, f) != nullptr) {
        // "Num RefCount Protocol Flags Type St Inode Path", the flags in hex.
        std::istringstream fields(line);
        std::string field[8];
        for (auto &word : field) fields >> word;
        if (field[7].empty()) continue;
        const unsigned long flags = std::strtoul(field[3].c_str(), nullptr, 16);
        if ((flags & kAcceptingConnections) != 0 && path == field[7]) {
            inode = std::strtoul(field[6].c_str(), nullptr, 10);
        }
    }
    (void)std::fclose(f);  // read only
    return inode;
}

// The process that holds the socket of this inode, by its descriptors; 0
// when none that we may look into does.
long holder_of(unsigned long inode) {
    namespace fs = std::filesystem;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code ec;
    for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
        const std::string pid = proc->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fd_ec;
        for (fs::directory_iterator fd(proc->path() / "fd", fd_ec); !fd_ec && fd != end;
             fd.increment(fd_ec)) {
            std::error_code link_ec;
            if (fs::read_symlink(fd->path(), link_ec).string() == wanted && !link_ec) return std::stol(pid);
        }
    }
    return 0;
}

// "pid P uid U (NAME)" of the process holding a listening socket, or the
// socket file's owner when that process cannot be seen.
std::string listener_owner(unsigned long inode, const struct stat &file) {
    const long pid = inode == 0 ? 0 : holder_of(inode);
    struct stat st {};
    if (pid > 0 && ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0) {
        return "pid " + std::to_string(pid) + " " + owner_text(st.st_uid);
    }
    return "its socket file belongs to " + owner_text(file.st_uid);
}

std::string file_kind(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    return "a special file";
}

// Refuses to take over a path where a live listener answers, or a file that
// is not a socket, and names who holds it; a stale socket file is replaced.
bool path_is_free(const char *command, const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return true;
    if (!S_ISSOCK(st.st_mode)) {
        complain(command, "%s exists and is not a socket: %s of %s; not replacing it", path.c_str(),
                 file_kind(st.st_mode).c_str(), owner_text(st.st_uid).c_str());
        return false;
    }
    const unsigned long inode = listening_inode(path);
    if (inode != 0) {
        complain(command, "another listener is active at %s: %s", path.c_str(),
                 listener_owner(inode, st).c_str());
        return false;
    }
    // Not listed: stale, or bound in another network namespace, which only
    // a connection tells.
    test_peer::Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (probe.valid() && ::connect(probe.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        complain(command, "another listener is active at %s: %s", path.c_str(),
                 listener_text(probe.get(), false).c_str());
        return false;
    }
    return true;
}

}  // namespace

ListenPlace listen_place(const Args &args) {
    if (args.positional().size() != 1) usage_error("wants one FAMILY (" + std::string(family_list()) + ")");
    ListenPlace place;
    place.family = &family_by_name(args.positional()[0]);
    const Family &family = *place.family;
    place.tcp = args.has("tcp");
    if (place.tcp && !family.tcp) usage_error("the async-client family is UNIX-domain only; no --tcp");
    if (args.has("port") && !place.tcp) usage_error("--port needs --tcp");
    place.id = args.has("id") ? parse_sock_id(*args.value("id")) : std::string(get_sock_id());
    place.name = args.has("name") ? *args.value("name") : std::string();
    if (!place.tcp && family.needs_name && place.name.empty()) {
        usage_error(std::string("the ") + family.name + " family needs --name");
    }
    place.port = args.number("port", family_port(family.type), 0, 65535);
    if (!place.tcp) place.path = test_peer::listener_path(family.type, place.name, place.id);
    // The library builds paths of at most 99 characters.
    if (place.path.size() > 99) usage_error("listener path " + place.path + " is longer than 99 characters");
    return place;
}

bool open_listen_place(const char *command, const ListenPlace &place, std::vector<Endpoint> &endpoints) {
    const std::string wanted = place.tcp ? "127.0.0.1:" + std::to_string(place.port) : place.path;
    if (!place.tcp && !path_is_free(command, place.path)) return false;
    try {
        if (place.tcp) {
            auto l = test_peer::Listener::tcp_loopback(static_cast<std::uint16_t>(place.port));
            const std::string where = "127.0.0.1:" + std::to_string(l.port());
            endpoints.emplace_back(std::move(l), true, where);
        } else {
            endpoints.emplace_back(test_peer::Listener::unix_at(place.path), false, place.path);
        }
    } catch (const std::exception &e) {
        complain(command, "cannot listen on %s: %s", wanted.c_str(), e.what());
        return false;
    }
    return true;
}

int cmd_listen(int argc, char **argv) {
    const Args args(argc, argv, {"tcp", "echo", "trace", "help"},
                    {"id", "name", "port", "count", "max-conns", "read-wait"});
    if (args.has("help")) {
        std::fputs(kListenHelp, stdout);
        return kExitOk;
    }
    apply_read_wait(args);
    const ListenPlace place = listen_place(args);
    const Family &family = *place.family;
    const long count = args.number("count", 0, 1, 1000000000L);
    const long max_conns = args.number("max-conns", 64, 1, 4096);

    set_library_output(family.listener_component, args.has("trace"),
                       VEK_DBG_ERR | VEK_DBG_WARN | VEK_DBG_INFO);
    install_stop_signals();

    std::vector<Endpoint> endpoints;
    if (!open_listen_place("listen", place, endpoints)) return kExitFailure;

    say("listening for the %s family (%s) on %s as the %s, port identifier %d%s", family.name,
        vek_ipc_type_string(family.type), endpoints[0].where.c_str(), family.listener_role,
        static_cast<int>(family.port_id), args.has("echo") ? ", echoing" : "");

    ServeConfig cfg;
    cfg.type = family.type;
    cfg.port_id = family.port_id;
    cfg.echo = args.has("echo");
    cfg.max_messages = count;
    cfg.max_conns = static_cast<std::size_t>(max_conns);
    cfg.stop_fds.push_back(stop_signal_fd());
    const ServeResult r = serve(endpoints, cfg);
    say("stopped: %s on %s (%ld rejected, %ld echoed)", count_of(r.messages, "message").c_str(),
        count_of(r.connections, "connection").c_str(), r.rejected, r.echoed);
    return r.poll_failed ? kExitFailure : kExitOk;
}

}  // namespace vek_ipc
