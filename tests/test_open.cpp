// Opening channels over UNIX-domain sockets against real listeners: the path
// of every type, the size rule, refused names and types, the failure classes,
// the rate limit of the failure message, and what every failure releases.
// Each test case runs in a process of its own (fresh settings and a fresh
// failure counter); each uses a socket id of its own so cases run side by side.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "alloc_fault.h"
#include "child.h"
#include "open_fixture.h"

using namespace open_test;

namespace {

// The path the connected socket of ctx reaches.
std::string peer_path(const ipc_ctx *ctx) {
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(ctx->fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        addr.sun_family != AF_UNIX) {
        return "";
    }
    return addr.sun_path;
}

int socket_domain(int fd) {
    int domain = -1;
    socklen_t len = sizeof domain;
    return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 ? domain : -1;
}

std::string opened_line(int type, int fd) {
    return line("[ALL]", std::string("Opened ") + vek_ipc_type_string(type) +
                             " local socket on fd=" + std::to_string(fd));
}

std::string no_connect_line(const std::string &path, int err) {
    return line("[ERR]", "Error connecting to " + path + " socket " + std::strerror(err));
}

// Opens type with name to a listener at the path it must use, and checks the
// context, the connection and the two lines of a successful open.
void expect_opens_at(int type, const char *name, const std::string &path) {
    SCOPED_TRACE("type " + std::to_string(type) + " at " + path);
    test_peer::Listener listener = test_peer::Listener::unix_at(path);
    vek_test::StdoutCapture capture;
    ipc_ctx *handle = nullptr;
    ASSERT_EQ(vek_linux_ipc_open(type, name, &handle), VEK_STATUS_SUCCESS);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->ipc_type, type);
    EXPECT_EQ(handle->msg_queue, nullptr);
    EXPECT_EQ(socket_domain(handle->fd), AF_UNIX);
    EXPECT_EQ(peer_path(handle), path);
    test_peer::Fd accepted = listener.accept();
    EXPECT_TRUE(accepted.valid());
    EXPECT_EQ(lines(capture.stop()),
              (std::vector<std::string>{kConnectTrace, opened_line(type, handle->fd)}));
    EXPECT_EQ(vek_linux_ipc_close(&handle), VEK_STATUS_SUCCESS);
}

// Expects an open that is refused before any socket exists, with the given
// lines (none, or one error message).
void expect_refused(int type, const char *name, vek_status_t status,
                    const std::vector<std::string> &expected) {
    SCOPED_TRACE("type " + std::to_string(type) + ", name " + (name ? std::string(name) : "(null)"));
    const int fds = fd_count();
    vek_test::StdoutCapture capture;
    ipc_ctx *handle = sentinel();
    EXPECT_EQ(vek_linux_ipc_open(type, name, &handle), status);
    EXPECT_EQ(handle, sentinel()) << "the handle is written only on success";
    EXPECT_EQ(lines(capture.stop()), expected);
    EXPECT_EQ(fd_count(), fds);
}

}  // namespace

TEST(OpenUnix, EveryTypeConnectsToItsListenerPath) {
    vek_test::enable_output();
    const std::string id = use_own_id("p");
    const std::string name = own_id("dev");
    expect_opens_at(1, nullptr, "/tmp/veks_client_listener_" + id);
    expect_opens_at(2, "ignored", "/tmp/veks_client_listener_" + id);
    expect_opens_at(3, nullptr, "/tmp/veks_mgmt_listener_" + id);
    expect_opens_at(4, "ignored", "/tmp/veks_mgmt_listener_" + id);
    expect_opens_at(5, name.c_str(), "/tmp/vekd_listener_" + name + "_" + id);
    expect_opens_at(6, name.c_str(), "/tmp/vekd_listener_" + name + "_" + id);
    expect_opens_at(7, name.c_str(), "/tmp/vekc_server_listener_" + name);
    // The shared listener helper agrees with every path above.
    for (int type = 1; type <= 7; ++type) {
        expect_opens_at(type, name.c_str(), test_peer::listener_path(type, name, id));
    }
}

// The only case on the default socket id: its paths are shared by every
// process that keeps the default.
TEST(OpenUnix, TheDefaultSockIdEndsThePaths) {
    vek_test::enable_output();
    ASSERT_STREQ(get_sock_id(), "id");
    const std::string name = own_id("dev");
    expect_opens_at(1, nullptr, "/tmp/veks_client_listener_id");
    expect_opens_at(3, nullptr, "/tmp/veks_mgmt_listener_id");
    expect_opens_at(5, name.c_str(), "/tmp/vekd_listener_" + name + "_id");
}

TEST(OpenUnix, PathLengthBoundaries) {
    vek_test::enable_output();
    const std::string id = use_own_id("L");  // fewer than 19 characters

    // Type 7: 26 characters of prefix, so a 73-character name makes 99.
    const std::string name73 = own_id("s") + std::string(73 - own_id("s").size(), 'n');
    ASSERT_EQ(("/tmp/vekc_server_listener_" + name73).size(), 99u);
    expect_opens_at(7, name73.c_str(), "/tmp/vekc_server_listener_" + name73);
    const std::string name74 = name73 + "n";
    expect_refused(7, name74.c_str(), VEK_STATUS_INVALID_PARAM,
                   {line("[ERR]", "Error: VEKS_VEKC listener path too long")});
    // A piece longer than the bound counts as 100 characters and is refused.
    const std::string name300(300, 'n');
    expect_refused(7, name300.c_str(), VEK_STATUS_INVALID_PARAM,
                   {line("[ERR]", "Error: VEKS_VEKC listener path too long")});

    // Types 5 and 6: 19 characters of prefix, "_" and the NUL; name and
    // socket id of 79 characters together make 99.
    const std::string dev79 = own_id("d") + std::string(79 - id.size() - own_id("d").size(), 'm');
    const std::string path99 = "/tmp/vekd_listener_" + dev79 + "_" + id;
    ASSERT_EQ(path99.size(), 99u);
    for (int type : {5, 6}) {
        expect_opens_at(type, dev79.c_str(), path99);
        const std::string dev80 = dev79 + "m";
        expect_refused(type, dev80.c_str(), VEK_STATUS_INVALID_PARAM,
                       {line("[ERR]", "Error: VEKD device path too long")});
    }

    // Types 1 to 4 stay well inside the limit with the longest socket id.
    const std::string id19 = own_id("x") + std::string(19 - own_id("x").size(), 'y');
    set_sock_id(id19.c_str());
    ASSERT_EQ(std::string(get_sock_id()), id19);
    expect_opens_at(1, nullptr, "/tmp/veks_client_listener_" + id19);
    expect_opens_at(4, nullptr, "/tmp/veks_mgmt_listener_" + id19);
}

TEST(OpenUnix, InvalidTypesAreRefusedSilently) {
    vek_test::enable_output();
    use_own_id("t");
    for (int type : {0, 8, -1, 99, INT_MIN, INT_MAX}) {
        expect_refused(type, "name", VEK_STATUS_INVALID_PARAM, {});
    }
    // They take no family's protocol word, so a word with no transport does
    // not reach them either.
    set_vekc_ipc_protocol(0);
    set_vekm_ipc_protocol(0);
    set_vekd_ipc_protocol(0);
    expect_refused(0, "name", VEK_STATUS_INVALID_PARAM, {});
    expect_refused(8, nullptr, VEK_STATUS_INVALID_PARAM, {});
}

TEST(OpenUnix, NullNames) {
    vek_test::enable_output();
    use_own_id("n");
    // The device paths need the name: refused silently.
    expect_refused(5, nullptr, VEK_STATUS_INVALID_PARAM, {});
    expect_refused(6, nullptr, VEK_STATUS_INVALID_PARAM, {});
    // Type 7 reaches the concatenation, which refuses a null name.
    expect_refused(7, nullptr, VEK_STATUS_FAILURE,
                   {line("[ERR]", "Error: SAFEC violation for VEKS_TO_VEKC_ASYNC")});
}

// A "/" in a piece would take the path out of /tmp: refused before any
// socket is made, with the family's message.
TEST(OpenUnix, PiecesHoldingASlashAreRefused) {
    vek_test::enable_output();
    struct Case {
        int type;
        const char *name;
        const char *sock_id;
        const char *message;
    };
    const Case cases[] = {
        {1, nullptr, "a/b", "Error: VEKS_VEKC listener path holds a '/'"},
        {2, nullptr, "/", "Error: VEKS_VEKC listener path holds a '/'"},
        {3, nullptr, "../../etc/x", "Error: VEKS_MGMT listener path holds a '/'"},
        {4, nullptr, "x/", "Error: VEKS_MGMT listener path holds a '/'"},
        {5, "../dev", "id", "Error: VEKD device path holds a '/'"},
        {6, "dev", "i/d", "Error: VEKD device path holds a '/'"},
        {7, "../../root/x", "id", "Error: VEKS_VEKC listener path holds a '/'"},
        {7, "sub/dir", "id", "Error: VEKS_VEKC listener path holds a '/'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sock_id);
        set_sock_id(c.sock_id);
        expect_refused(c.type, c.name, VEK_STATUS_INVALID_PARAM, {line("[ERR]", c.message)});
    }
    // A piece that the type does not use is not looked at.
    set_sock_id("a/b");
    const std::string name = own_id("slash");
    expect_opens_at(7, name.c_str(), "/tmp/vekc_server_listener_" + name);
}

TEST(OpenUnix, NoListenerFileIsNoPeer) {
    vek_test::enable_output();
    const std::string id = use_own_id("e");
    const std::string path = "/tmp/veks_client_listener_" + id;
    ::unlink(path.c_str());
    const int fds = fd_count();
    vek_test::StdoutCapture capture;
    ipc_ctx *handle = nullptr;
    ASSERT_EQ(vek_linux_ipc_init(1, "client", &handle), VEK_STATUS_SUCCESS);
    capture.take();
    EXPECT_EQ(vek_linux_ipc_open(1, nullptr, &handle), VEK_STATUS_IPC_NO_PEER);
    EXPECT_EQ(handle, nullptr) << "still null from init";
    EXPECT_EQ(lines(capture.stop()),
              (std::vector<std::string>{kConnectTrace, no_connect_line(path, ENOENT)}));
    EXPECT_EQ(fd_count(), fds) << "the socket of a failed open is closed";
    EXPECT_EQ(vek_linux_ipc_close(&handle), VEK_STATUS_INVALID_PARAM);
}

TEST(OpenUnix, ASocketFileNobodyListensOnIsNoPeer) {
    vek_test::enable_output(false);
    const std::string id = use_own_id("r");
    const std::string path = "/tmp/veks_mgmt_listener_" + id;
    RemoveOnExit remove{path};
    ASSERT_TRUE(make_dead_socket_file(path));
    const int fds = fd_count();
    vek_test::StdoutCapture capture;
    ipc_ctx *handle = sentinel();
    EXPECT_EQ(vek_linux_ipc_open(4, nullptr, &handle), VEK_STATUS_IPC_NO_PEER);
    EXPECT_EQ(handle, sentinel());
    EXPECT_EQ(lines(capture.stop()), std::vector<std::string>{no_connect_line(path, ECONNREFUSED)});
    EXPECT_EQ(fd_count(), fds);
}

// Connect fails with EACCES on a socket file the caller may not write.  Root
// is not stopped by file modes, so the open runs in a child that gives up
// root first.
TEST(OpenUnix, PermissionDeniedIsAFailure) {
    vek_test::enable_output(false);
    const std::string id = use_own_id("perm");
    const std::string path = test_peer::listener_path(1, "", id);
    test_peer::Listener listener = test_peer::Listener::unix_at(path);
    const bool root = ::geteuid() == 0;
    // Root-owned with 0600 shuts out uid 65534; our own file with 0000
    // shuts out ourselves when we are not root.
    ASSERT_EQ(::chmod(path.c_str(), root ? 0600 : 0000), 0);

    enum Exit { kGotFailure = 0, kGotOther = 1, kHandleWritten = 2, kNoDrop = 10 };
    vek_test::StdoutCapture capture;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (root) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 ||
                ::geteuid() != 65534) {
                ::_exit(kNoDrop);
            }
        }
        ipc_ctx *handle = sentinel();
        const vek_status_t status = vek_linux_ipc_open(1, nullptr, &handle);
        if (handle != sentinel()) ::_exit(kHandleWritten);
        ::_exit(status == VEK_STATUS_FAILURE ? kGotFailure : kGotOther);
    }
    int wstatus = 0;
    ASSERT_TRUE(vek_test::wait_for_child(child, &wstatus)) << "the child did not end; it was killed";
    const std::string out = capture.stop();
    ASSERT_TRUE(WIFEXITED(wstatus));
    if (WEXITSTATUS(wstatus) == kNoDrop) {
        GTEST_SKIP() << "running as root and cannot drop to uid/gid 65534 in a child; "
                        "the permission case needs an unprivileged caller";
    }
    EXPECT_EQ(WEXITSTATUS(wstatus), kGotFailure);
    EXPECT_EQ(lines(out), std::vector<std::string>{no_connect_line(path, EACCES)});
    EXPECT_FALSE(listener.accept(0).valid()) << "nothing got through";
}

// First failure logs, the next 10000 are silent, the one after logs again:
// over all types of the process, whatever successes and TCP failures lie
// between them.
TEST(OpenUnix, TheFailureMessageIsRateLimited) {
    vek_test::enable_output(false);  // errors only: the traces would be 20000 lines
    const std::string id = use_own_id("rate");
    const std::string client = "/tmp/veks_client_listener_" + id;
    const std::string mgmt = "/tmp/veks_mgmt_listener_" + id;
    const std::string dev = own_id("rdev");
    ::unlink(client.c_str());
    ::unlink(mgmt.c_str());
    const int fds = fd_count();

    vek_test::StdoutCapture capture;
    auto fail = [](int type) {
        ipc_ctx *handle = nullptr;
        return vek_linux_ipc_open(type, nullptr, &handle) == VEK_STATUS_IPC_NO_PEER && handle == nullptr;
    };

    ASSERT_TRUE(fail(1));  // failure 1
    EXPECT_EQ(lines(capture.take()), std::vector<std::string>{no_connect_line(client, ENOENT)});

    int unexpected = 0;
    for (int n = 2; n <= 10001; ++n) {
        if (!fail(n % 2 == 0 ? 3 : 1)) ++unexpected;
        if (n == 5000) {
            // A success neither counts nor resets.
            test_peer::Listener listener =
                test_peer::Listener::unix_at("/tmp/vekd_listener_" + dev + "_" + id);
            ipc_ctx *handle = nullptr;
            ASSERT_EQ(vek_linux_ipc_open(5, dev.c_str(), &handle), VEK_STATUS_SUCCESS);
            EXPECT_EQ(vek_linux_ipc_close(&handle), VEK_STATUS_SUCCESS);
        }
        if (n == 6000) {
            // A TCP failure logs every time and leaves the counter alone.
            EXPECT_EQ(capture.take(), "");
            const std::uint16_t port = refused_port();
            set_vekd_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
            set_vek_ipc_vekd_port(port);
            ipc_ctx *handle = nullptr;
            EXPECT_EQ(vek_linux_ipc_open(6, nullptr, &handle), VEK_STATUS_FAILURE);
            set_vekd_ipc_protocol(VEK_IPC_PROTOCOL_UNIX);
            EXPECT_EQ(lines(capture.take()),
                      std::vector<std::string>{
                          line("[ERR]", "Error " + std::string(std::strerror(ECONNREFUSED)) +
                                            " connecting to 127.0.0.1:" + std::to_string(port))});
        }
    }
    EXPECT_EQ(unexpected, 0);
    EXPECT_EQ(capture.take(), "") << "failures 2 to 10001 are silent";

    ASSERT_TRUE(fail(3));  // failure 10002
    EXPECT_EQ(lines(capture.take()), std::vector<std::string>{no_connect_line(mgmt, ENOENT)});
    ASSERT_TRUE(fail(1));  // failure 10003
    EXPECT_EQ(capture.stop(), "");
    EXPECT_EQ(fd_count(), fds) << "no socket of 10003 failed opens is left";
}

TEST(OpenUnix, ProtocolWordsChooseTheTransport) {
    vek_test::enable_output();
    const std::string id = use_own_id("w");
    const std::string name = own_id("wdev");
    // Bit 0 wins over bit 1 and over every other bit.
    set_vekc_ipc_protocol(3);
    expect_opens_at(1, nullptr, "/tmp/veks_client_listener_" + id);
    set_vekm_ipc_protocol(0xffffffffu);
    expect_opens_at(3, nullptr, "/tmp/veks_mgmt_listener_" + id);
    set_vekd_ipc_protocol(0x101);
    expect_opens_at(6, name.c_str(), "/tmp/vekd_listener_" + name + "_" + id);
    // Type 7 has no family word: UNIX-domain whatever they hold.
    for (std::uint32_t word : {0u, 2u, 4u}) {
        set_vekc_ipc_protocol(word);
        set_vekm_ipc_protocol(word);
        set_vekd_ipc_protocol(word);
        expect_opens_at(7, name.c_str(), "/tmp/vekc_server_listener_" + name);
    }
}

// A word with neither transport bit: refused, and no context without a
// socket reaches the caller.
TEST(OpenUnix, AWordWithNoTransportIsRefused) {
    vek_test::enable_output();
    use_own_id("q");
    struct Case {
        int type;
        std::uint32_t word;
        const char *message;
    };
    const Case cases[] = {
        {1, 0, "IPC open invalid protocol 0x0"},
        {2, 4, "IPC open invalid protocol 0x4"},
        {3, 0xfffffffcu, "IPC open invalid protocol 0xfffffffc"},
        {5, 0x100, "IPC open invalid protocol 0x100"},
        {6, 0, "IPC open invalid protocol 0x0"},
    };
    for (const Case &c : cases) {
        set_vekc_ipc_protocol(c.word);
        set_vekm_ipc_protocol(c.word);
        set_vekd_ipc_protocol(c.word);
        expect_refused(c.type, "dev", VEK_STATUS_INVALID_PARAM, {line("[ERR]", c.message)});
    }
}

TEST(OpenUnix, ANullHandleIsRefusedBeforeAnythingIsTaken) {
    vek_test::enable_output();
    const std::string id = use_own_id("nh");
    test_peer::Listener listener = test_peer::Listener::unix_at("/tmp/veks_client_listener_" + id);
    const int fds = fd_count();
    vek_test::StdoutCapture capture;
    vek_test::reset_calloc_count();
    EXPECT_EQ(vek_linux_ipc_open(1, nullptr, nullptr), VEK_STATUS_INVALID_PARAM);
    EXPECT_EQ(vek_test::calloc_count(), 0);
    EXPECT_EQ(capture.stop(), "");
    EXPECT_EQ(fd_count(), fds);
    EXPECT_FALSE(listener.accept(0).valid());
}

TEST(OpenUnix, AllocationFailuresReleaseWhatWasTaken) {
    vek_test::enable_output();
    const std::string id = use_own_id("a");
    test_peer::Listener listener = test_peer::Listener::unix_at("/tmp/veks_client_listener_" + id);
    const int fds = fd_count();
    for (long nth : {1L, 2L}) {  // the context, then the path buffer
        SCOPED_TRACE(nth);
        vek_test::StdoutCapture capture;
        ipc_ctx *handle = sentinel();
        vek_status_t status = 0;
        {
            vek_test::CallocFailure fault(nth);
            status = vek_linux_ipc_open(1, nullptr, &handle);
        }
        EXPECT_EQ(status, VEK_STATUS_FAILURE);
        EXPECT_EQ(handle, sentinel());
        EXPECT_EQ(capture.stop(), "") << "nothing is logged";
        EXPECT_EQ(fd_count(), fds) << "no socket was made";
    }
    EXPECT_FALSE(listener.accept(0).valid()) << "no connect was tried";
}

// With the descriptor limit reached, the socket call fails.
TEST(OpenUnix, SocketCreationFailure) {
    vek_test::enable_output(false);
    const std::string id = use_own_id("s");
    test_peer::Listener listener = test_peer::Listener::unix_at("/tmp/veks_client_listener_" + id);
    vek_test::StdoutCapture capture;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

    ipc_ctx *handle = sentinel();
    const vek_status_t unix_status = vek_linux_ipc_open(1, nullptr, &handle);
    set_vekm_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
    const vek_status_t tcp_status = vek_linux_ipc_open(3, nullptr, &handle);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(unix_status, VEK_STATUS_FAILURE);
    EXPECT_EQ(tcp_status, VEK_STATUS_FAILURE);
    EXPECT_EQ(handle, sentinel());
    const std::string err = line("[ERR]", "Error on socket creation");
    EXPECT_EQ(lines(capture.stop()), (std::vector<std::string>{err, err}));
    EXPECT_FALSE(listener.accept(0).valid());
}

// A host that closed its standard input gets socket number 0; a failed open
// must not leave that socket behind.
TEST(OpenUnix, ASocketNumberedZeroIsClosedOnFailure) {
    vek_test::disable_output();
    const std::string id = use_own_id("z");
    const std::string name = own_id("zdev");
    ::unlink(("/tmp/veks_client_listener_" + id).c_str());
    if (!fd_is_open(0)) {
        ASSERT_EQ(::open("/dev/null", O_RDONLY), 0);
    }
    const int saved_stdin = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved_stdin, 0);

    struct Attempt {
        int type;
        const char *name;
        vek_status_t status;
    };
    const std::uint16_t port = refused_port();
    set_vek_ipc_vekd_port(port);
    const Attempt attempts[] = {
        {1, nullptr, VEK_STATUS_IPC_NO_PEER},  // UNIX-domain, no listener
        {6, nullptr, VEK_STATUS_FAILURE},      // TCP, refused
    };
    for (const Attempt &a : attempts) {
        SCOPED_TRACE(a.type);
        set_vekd_ipc_protocol(a.type == 6 ? VEK_IPC_PROTOCOL_TCP : VEK_IPC_PROTOCOL_UNIX);
        ASSERT_EQ(::close(0), 0);
        ipc_ctx *handle = sentinel();
        EXPECT_EQ(vek_linux_ipc_open(a.type, a.name, &handle), a.status);
        EXPECT_EQ(handle, sentinel());
        EXPECT_FALSE(fd_is_open(0)) << "the socket numbered 0 was left open";
        ASSERT_EQ(::dup2(saved_stdin, 0), 0);
    }

    // On success the socket numbered 0 is the channel's.
    test_peer::Listener listener = test_peer::Listener::unix_at("/tmp/vekc_server_listener_" + name);
    ASSERT_EQ(::close(0), 0);
    ipc_ctx *handle = nullptr;
    EXPECT_EQ(vek_linux_ipc_open(7, name.c_str(), &handle), VEK_STATUS_SUCCESS);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->fd, 0);
    EXPECT_TRUE(listener.accept().valid());
    EXPECT_EQ(vek_linux_ipc_close(&handle), VEK_STATUS_SUCCESS);
    ASSERT_EQ(::dup2(saved_stdin, 0), 0);
    ::close(saved_stdin);
}

// The open never reads the handle: a context held there is overwritten, not
// closed; a failure leaves it as it was.
// The channel's socket is a plain blocking one that a program the host
// executes inherits: neither O_NONBLOCK nor FD_CLOEXEC, over both transports.
// The exec'd shell finds the descriptor open and connected.
TEST(OpenSocket, IsBlockingAndSurvivesExecOverBothTransports) {
    vek_test::enable_output(false);
    use_own_id("x");
    test_peer::Listener unix_listener =
        test_peer::Listener::unix_at("/tmp/veks_client_listener_" + own_id("x"));
    test_peer::Listener tcp_listener = test_peer::Listener::tcp_loopback();
    set_vekm_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
    set_vek_ipc_vekm_port(tcp_listener.port());
    struct Case {
        const char *what;
        int type;
        const test_peer::Listener *listener;
    };
    for (const Case &c : {Case{"UNIX-domain", VEK_IPC_TYPE_VEKC_SYNC, &unix_listener},
                          Case{"TCP", VEK_IPC_TYPE_VEKM_SYNC, &tcp_listener}}) {
        SCOPED_TRACE(c.what);
        ipc_ctx *handle = nullptr;
        ASSERT_EQ(vek_linux_ipc_open(c.type, nullptr, &handle), VEK_STATUS_SUCCESS);
        test_peer::Fd accepted = c.listener->accept();
        ASSERT_TRUE(accepted.valid());
        const int fd = handle->fd;
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the socket is non-blocking";
        EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "the socket is close-on-exec";

        // The exec'd program writes one byte into the inherited descriptor.
        const std::string script = "printf x >&" + std::to_string(fd);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ASSERT_TRUE(vek_test::wait_for_child(child, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        char byte = 0;
        EXPECT_EQ(::recv(accepted.get(), &byte, 1, MSG_DONTWAIT), 1)
            << "nothing came through the inherited socket";
        EXPECT_EQ(byte, 'x');
        EXPECT_EQ(vek_linux_ipc_close(&handle), VEK_STATUS_SUCCESS);
    }
}

TEST(OpenUnix, TheHandleIsWrittenOnlyOnSuccess) {
    vek_test::disable_output();
    const std::string id = use_own_id("hd");
    test_peer::Listener listener = test_peer::Listener::unix_at("/tmp/veks_client_listener_" + id);
    ipc_ctx *handle = nullptr;
    ASSERT_EQ(vek_linux_ipc_open(1, nullptr, &handle), VEK_STATUS_SUCCESS);
    ipc_ctx *first = handle;
    ASSERT_EQ(vek_linux_ipc_open(2, nullptr, &handle), VEK_STATUS_SUCCESS);
    ASSERT_NE(handle, first);
    EXPECT_EQ(handle->ipc_type, 2);
    EXPECT_TRUE(fd_is_open(first->fd)) << "the old context is not closed";
    EXPECT_NE(first->fd, handle->fd);

    ipc_ctx *second = handle;
    EXPECT_EQ(vek_linux_ipc_open(3, nullptr, &handle), VEK_STATUS_IPC_NO_PEER);  // nobody on the mgmt path
    EXPECT_EQ(handle, second);

    EXPECT_EQ(vek_linux_ipc_close(&first), VEK_STATUS_SUCCESS);
    EXPECT_EQ(vek_linux_ipc_close(&handle), VEK_STATUS_SUCCESS);
}
