// Debug output on a standard output that fails: a pipe whose reader has
// gone, a socket whose peer has gone, a full device, a terminal whose other
// side was closed.  Each case runs a host in a child process with its
// standard output set up before its first line, prints whole lines, pieces and a hex dump, and reports
// through its exit status what it saw.  The line is lost; the host lives on,
// with its signal state and errno as they were.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "child.h"
#include "debug_env.h"
#include "vek_linux_common.h"

namespace {

bool pipe_pending() {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

bool pipe_blocked() {
    sigset_t mask;
    return pthread_sigmask(SIG_SETMASK, nullptr, &mask) == 0 && sigismember(&mask, SIGPIPE) == 1;
}

void block_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void set_disposition(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigaction(SIGPIPE, &action, nullptr);
}

// What the host prints: a whole line, a line in two pieces, and a traced
// send, whose hex dump goes straight to standard output.  0 when every call
// passed the filter and left errno alone.
int print_everything() {
    vek_test::enable_output();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 20;
    ipc_ctx ctx{sv[0], VEK_IPC_TYPE_VEKC_SYNC, nullptr};
    const std::uint8_t buf[] = {0, 0, 0, 0, 1, 2, 3, 4, 5};
    for (int i = 0; i < 3; ++i) {
        errno = EDOM;
        if (vek_platform_debug(VEK_DBG_VEKS | VEK_DBG_ERR, "whole line %d\n", i) != 1) return 21;
        if (vek_platform_debug(VEK_DBG_VEKS | VEK_DBG_INFO | VEK_DBG_PARTIAL, "a piece ") != 1) return 22;
        if (vek_platform_debug(VEK_DBG_VEKS | VEK_DBG_INFO | VEK_DBG_PARTIAL, "and its end\n") != 1)
            return 23;
        if (vek_linux_ipc_send(&ctx, buf, sizeof buf) != VEK_STATUS_SUCCESS) return 24;
        if (errno != EDOM) return 25;
    }
    return 0;
}

// Runs host in a child whose standard output is out; returns its wait status.
int run_host(int out, const std::function<int()> &host) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::_exit(host());
    }
    int wstatus = 0;
    if (!vek_test::wait_for_child(child, &wstatus)) return -1;
    return wstatus;
}

void expect_clean_exit(int wstatus) {
    ASSERT_NE(wstatus, -1) << "the host did not end";
    ASSERT_FALSE(WIFSIGNALED(wstatus)) << "the host was killed by signal " << WTERMSIG(wstatus);
    EXPECT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "the host's own check failed";
}

// The host's signal state before it prints into a pipe whose reader exited.
struct PipeCase {
    const char *name;
    std::function<int()> host;
};

void PrintTo(const PipeCase &c, std::ostream *os) {
    *os << c.name;
}

const PipeCase kPipeCases[] = {
    {"DefaultDisposition",
     [] {
         set_disposition(SIG_DFL);
         if (const int rc = print_everything()) return rc;
         return pipe_pending() ? 30 : 0;  // nothing the library raised is left
     }},
    {"IgnoredByTheHost",
     [] {
         set_disposition(SIG_IGN);
         return print_everything();
     }},
    {"BlockedByTheHost",
     [] {
         set_disposition(SIG_DFL);
         block_sigpipe();
         if (const int rc = print_everything()) return rc;
         if (!pipe_blocked()) return 31;
         return pipe_pending() ? 32 : 0;
     }},
    {"BlockedAndPendingInTheHost",
     [] {
         set_disposition(SIG_DFL);
         block_sigpipe();
         ::raise(SIGPIPE);
         if (const int rc = print_everything()) return rc;
         if (!pipe_blocked()) return 33;
         return pipe_pending() ? 0 : 34;  // the host's own signal stays
     }},
};

class ReaderGone : public ::testing::TestWithParam<PipeCase> {};

TEST_P(ReaderGone, TheHostLivesOnAndItsSignalStateIsAsItWas) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // the reader exited before the first line
    const int wstatus = run_host(fds[1], GetParam().host);
    ::close(fds[1]);
    expect_clean_exit(wstatus);
}

INSTANTIATE_TEST_SUITE_P(Hosts, ReaderGone, ::testing::ValuesIn(kPipeCases),
                         [](const ::testing::TestParamInfo<PipeCase> &row) { return row.param.name; });

// A host whose standard output is a stream socket (started by a super-server,
// or with its output handed to a log collector) raises SIGPIPE the same way
// when the peer has gone.  Each opener returns the host's end, its peer
// closed; -1 on failure.
struct SocketCase {
    const char *name;
    std::function<int()> open;
};

void PrintTo(const SocketCase &c, std::ostream *os) {
    *os << c.name;
}

int unix_stream_peer_gone() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
    ::close(sv[1]);
    return sv[0];
}

// Loopback TCP: the first write after the peer's close draws a reset, and
// the host's next line raises SIGPIPE.
int tcp_peer_gone() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    int accepted = -1;
    if (listener >= 0 && client >= 0 && ::bind(listener, reinterpret_cast<sockaddr *>(&addr), len) == 0 &&
        ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) == 0 &&
        ::connect(client, reinterpret_cast<sockaddr *>(&addr), len) == 0) {
        accepted = ::accept(listener, nullptr, nullptr);
    }
    if (listener >= 0) ::close(listener);
    if (accepted < 0) {
        if (client >= 0) ::close(client);
        return -1;
    }
    ::close(accepted);
    return client;
}

const SocketCase kSocketCases[] = {
    {"UnixStream", unix_stream_peer_gone},
    {"Tcp", tcp_peer_gone},
};

class PeerGone : public ::testing::TestWithParam<std::tuple<SocketCase, PipeCase>> {};

TEST_P(PeerGone, TheHostLivesOnAndItsSignalStateIsAsItWas) {
    const int out = std::get<0>(GetParam()).open();
    ASSERT_GE(out, 0);
    const int wstatus = run_host(out, std::get<1>(GetParam()).host);
    ::close(out);
    expect_clean_exit(wstatus);
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, PeerGone, ::testing::Combine(::testing::ValuesIn(kSocketCases), ::testing::ValuesIn(kPipeCases)),
    [](const ::testing::TestParamInfo<std::tuple<SocketCase, PipeCase>> &row) {
        return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
    });

// A standard output whose writes fail with an error of their own: the lines
// written there are lost, and when the host points its standard output at a
// working pipe the next line comes out alone, with nothing of the lost ones.
struct FailingCase {
    const char *name;
    // Opens the failing output; -1 on failure.
    std::function<int()> open;
};

void PrintTo(const FailingCase &c, std::ostream *os) {
    *os << c.name;
}

const FailingCase kFailingCases[] = {
    {"NoSpaceLeft", [] { return ::open("/dev/full", O_WRONLY); }},
    {"TerminalHungUp",
     [] {
         int master = -1;
         int slave = -1;
         if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
         ::close(master);  // writes to the slave now fail with EIO
         return slave;
     }},
};

class FailingOutput : public ::testing::TestWithParam<FailingCase> {};

TEST_P(FailingOutput, LosesItsLinesAndNothingElse) {
    const int failing = GetParam().open();
    ASSERT_GE(failing, 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int wstatus = run_host(failing, [&] {
        set_disposition(SIG_DFL);
        if (const int rc = print_everything()) return rc;
        ::dup2(fds[1], STDOUT_FILENO);
        vek_platform_debug(VEK_DBG_VEKS | VEK_DBG_ERR, "after the failure\n");
        return 0;
    });
    ::close(fds[1]);
    ::close(failing);
    expect_clean_exit(wstatus);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    const std::string tail = "VEKS: [ERR] after the failure\n";
    ASSERT_GE(text.size(), tail.size()) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(text.size(), tail.size() + 20) << "only the stamp and the last line: " << text;
}

INSTANTIATE_TEST_SUITE_P(Outputs, FailingOutput, ::testing::ValuesIn(kFailingCases),
                         [](const ::testing::TestParamInfo<FailingCase> &row) { return row.param.name; });

}  // namespace
