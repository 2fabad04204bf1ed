// Peer authorization against real peers: connections from this process and
// from child processes that changed to a user or group id the system does
// not know.  The executable also wraps the two reentrant lookups (passing
// through to the C library) to count them and to inject ERANGE or errors.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "capture.h"
#include "child.h"
#include "debug_env.h"
#include "peer_listener.h"
#include "vek_linux_common.h"

// ---- Lookup wrappers ------------------------------------------------------

namespace {

// Runs the connection check against live Unix-domain and TCP sockets and compares its status, its
// log lines and its number of user and group lookups with what each case expects. The executable's
// own getpwuid_r and getgrgid_r pass every outer call through one of two global hooks, which count
// it and may answer with an error before the C library is asked. The fixture resets both hooks
// around each test, and tests that compare counts case by case reset them again inside their
// loops. Peers are made by this process or by a forked child that changes its ids before it
// connects.
struct LookupHook {
    std::atomic<int> calls{0};
    // Buffers smaller than this get ERANGE without a lookup.
    std::atomic<std::size_t> min_buffer{0};
    // Nonzero: the lookup fails with this error number.
    std::atomic<int> fail_with{0};
    // Nonzero: the caller's debug level is changed to this during the lookup.
    std::atomic<std::uint32_t> switch_level_to{0};
    // Includes the sizes of refused calls, because the size is recorded before any injected answer
    // is chosen.
    std::atomic<std::size_t> largest_buffer{0};

    void reset() {
        calls = 0;
        min_buffer = 0;
        fail_with = 0;
        switch_level_to = 0;
        largest_buffer = 0;
    }

    // Common front of both wrappers; returns -1 to pass through.
    template <typename Record>
    int before(std::size_t len, Record **result) {
        // Counting comes before every early return, so refused attempts show up too: with
        // min_buffer at 65536, a call offering 1024 bytes returns ERANGE but still leaves calls at
        // 1 and largest_buffer at 1024.
        ++calls;
        if (len > largest_buffer) largest_buffer = len;
        // Zero means "leave the level alone", so this hook cannot be used to switch to level 0.
        if (const std::uint32_t level = switch_level_to.load()) vek_standin_set_debug_level(level);
        *result = nullptr;
        // The size test precedes fail_with: when both are set, a short buffer gets ERANGE and only
        // a large enough one gets the chosen error.
        if (len < min_buffer) return ERANGE;
        if (const int err = fail_with.load()) return err;
        // A negative value cannot be mistaken for an injected answer, since ERANGE and the other
        // error numbers are positive. The wrappers treat any value from 0 up as final.
        return -1;
    }
};

// One hook for each database lets a test break one lookup and prove from the other's count whether
// it was reached.
LookupHook g_user_hook;
LookupHook g_group_hook;

// Name service modules may call the same functions while answering; only
// the library's own calls are counted and tampered with.
thread_local int g_lookup_depth = 0;
// Marks the current thread as being inside a real lookup for as long as the object lives. A
// destructor lowers the depth, so every way out of the scope restores it.
struct DepthGuard {
    DepthGuard() { ++g_lookup_depth; }
    ~DepthGuard() { --g_lookup_depth; }
};

// RTLD_NEXT searches the objects after this one, so it finds the C library's function. Looking the
// name up in the ordinary way could return the wrapper itself and recurse without end.
template <typename Fn>
Fn next_symbol(const char *name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// C linkage gives this definition the same symbol name as the C library's function, which is what
// lets it stand in front. The order inside matters: nested calls leave first, then the hook
// decides, and only then is the real lookup made.
extern "C" int getpwuid_r(uid_t uid, struct passwd *record, char *buf, size_t len, struct passwd **result) {
    using Fn = int (*)(uid_t, struct passwd *, char *, size_t, struct passwd **);
    // Resolved once, at the first call; the language makes the initialization of a local static
    // run once even when threads race to it.
    static const Fn real = next_symbol<Fn>("getpwuid_r");
    if (g_lookup_depth > 0) return real(uid, record, buf, len, result);
    // The hook has already set *result to null, so an injected error looks like a genuine failed
    // lookup: an error number and no record.
    const int injected = g_user_hook.before(len, result);
    if (injected >= 0) return injected;
    // The return value is computed before the guard is destroyed, so the depth stays raised for
    // the whole of the real call.
    const DepthGuard guard;
    return real(uid, record, buf, len, result);
}

// Works as the user wrapper does, with the group hook. Both share one depth counter, so a group
// lookup made from within a user lookup is neither counted nor altered.
extern "C" int getgrgid_r(gid_t gid, struct group *record, char *buf, size_t len, struct group **result) {
    using Fn = int (*)(gid_t, struct group *, char *, size_t, struct group **);
    static const Fn real = next_symbol<Fn>("getgrgid_r");
    if (g_lookup_depth > 0) return real(gid, record, buf, len, result);
    const int injected = g_group_hook.before(len, result);
    if (injected >= 0) return injected;
    const DepthGuard guard;
    return real(gid, record, buf, len, result);
}

// ---- Fixture --------------------------------------------------------------

namespace {

using test_peer::Fd;
using test_peer::Listener;

// getpwuid returns storage that a later call may overwrite, so the name is copied into a string at
// once. An id without a record gives an empty string.
std::string user_name(uid_t uid) {
    const passwd *pw = ::getpwuid(uid);
    return pw != nullptr ? pw->pw_name : "";
}

std::string group_name(gid_t gid) {
    const group *gr = ::getgrgid(gid);
    return gr != nullptr ? gr->gr_name : "";
}

// An id above the usual ranges that the databases do not resolve.
uid_t unmapped_uid() {
    // Tries 43210, 51129, 59048 and so on. The bound lies far enough below the 32-bit maximum that
    // adding 7919 cannot wrap around, and the special id -1 is never tried.
    for (uid_t id = 43210; id < 4000000000u; id += 7919) {
        if (::getpwuid(id) == nullptr) return id;
    }
    // Zero means that no free id was found; the search starts above it, so it cannot be a real
    // result. Callers must check for it, because 0 is root.
    return 0;
}

gid_t unmapped_gid() {
    for (gid_t id = 43210; id < 4000000000u; id += 7919) {
        if (::getgrgid(id) == nullptr) return id;
    }
    return 0;
}

// Ids are printed as signed numbers, so an id of 4294967295 would read -1. The names are looked up
// here independently of the call under test.
std::string info_request_line(pid_t pid, uid_t uid, gid_t gid, const std::string &tag = "VEKS: ") {
    return "<TS> " + tag + "[INFO] Request from UNKNOWN Port pid:" + std::to_string(pid) +
           " uid:" + std::to_string(static_cast<int>(uid)) + " gid:" + std::to_string(static_cast<int>(gid)) +
           " Name:" + user_name(uid) + " Group:" + group_name(gid);
}

std::string info_rejected_line(int fd, const std::string &tag = "VEKS: ") {
    return "<TS> " + tag + "[INFO] Unknown Connection Rejected for socket " + std::to_string(fd);
}

struct Outcome {
    vek_status_t status;
    std::vector<std::string> lines;
};

// The capture covers just the call and is stopped before returning, so the caller's own assertion
// messages are not caught in it.
Outcome authorize(int32_t port, int32_t fd) {
    vek_test::StdoutCapture capture;
    const vek_status_t status = vek_platform_authorize_connection(port, fd);
    return {status, vek_test::masked_lines(capture.stop())};
}

class Authorize : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter is shared by all tests of the process and the process id separates parallel
        // runs: process 4242 would use /tmp/vek_authorize_4242_0, then _1.
        static int serial = 0;
        path_ = "/tmp/vek_authorize_" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
        listener_.emplace(Listener::unix_at(path_));
        // Children that dropped to another user must be able to connect.
        ASSERT_EQ(::chmod(path_.c_str(), 0777), 0);
        g_user_hook.reset();
        g_group_hook.reset();
        vek_test::enable_output();
    }

    void TearDown() override {
        g_user_hook.reset();
        g_group_hook.reset();
    }

    Fd connect_here() const {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // snprintf cuts a path that is too long instead of writing past sun_path, and always
        // terminates it.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) return Fd();
        return fd;
    }

    // A connection from this process: the client end and the accepted end.
    std::pair<Fd, Fd> connect_pair() const {
        // Connecting before accepting works in a single thread because the kernel completes a
        // Unix-domain connect once it is queued on the listener.
        Fd client = connect_here();
        // EXPECT is used because ASSERT needs a function returning void. After a failure the test
        // goes on with an invalid descriptor.
        EXPECT_TRUE(client.valid()) << std::strerror(errno);
        Fd accepted = listener_->accept();
        EXPECT_TRUE(accepted.valid());
        return {std::move(client), std::move(accepted)};
    }

    std::string path_;
    // Optional because the listener can only be made in SetUp, once the path is known.
    std::optional<Listener> listener_;
};

// A child process that changes its ids, connects to the listener and stays
// until released, so that the parent sees a live peer with those ids.
class ChildPeer {
public:
    // The pipe is the release signal: the child blocks reading it and the parent ends the wait by
    // closing the write end. Each step that fails in the child has its own exit status, 10 to 13,
    // which finish() hands to the test.
    ChildPeer(const std::string &path, std::optional<gid_t> gid, std::optional<uid_t> uid) {
        int release[2];
        // When the pipe or the fork fails, pid_ is left at -1, so tests check that pid() is
        // positive before they wait for a connection.
        if (::pipe2(release, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        // The child must drop its own copy of the write end, or its read would never see end of
        // file when the parent closes the other one.
        if (pid_ == 0) {
            ::close(release[1]);
            // The order is fixed: supplementary groups, then group, then user. Once the user is no
            // longer root, the process may not change its groups. _exit keeps the child from
            // running the test program's exit handlers or flushing copied stdio buffers.
            if (::setgroups(0, nullptr) != 0) ::_exit(10);
            if (gid && ::setgid(*gid) != 0) ::_exit(11);
            if (uid && ::setuid(*uid) != 0) ::_exit(12);
            // The connection is made after the id change because the kernel records a Unix-domain
            // peer's credentials at connect.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) ::_exit(13);
            char byte;
            // No byte is ever sent; the read returns 0 once the parent closes its end. Only an
            // interrupted read is repeated.
            while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(release[0]);
        release_ = Fd(release[1]);
    }

    // Releases and reaps the child even when an assertion leaves the test early. After an explicit
    // finish() this call returns at once.
    ~ChildPeer() { finish(); }

    pid_t pid() const { return pid_; }

    // Releases the child and returns its exit status (0 when all went well).
    int finish() {
        if (pid_ <= 0) return -1;
        // Must come before the wait: the child does not exit until this end of the pipe is closed.
        release_.reset();
        int status = 0;
        const bool ended = vek_test::wait_for_child(pid_, &status);
        pid_ = -1;
        // 100 covers a child that was killed by a signal or could not be waited for; it lies
        // outside the child's own statuses.
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    }

private:
    pid_t pid_ = -1;
    Fd release_;
};

// ---- Peers from this process ----------------------------------------------

TEST_F(Authorize, KnownPortsAcceptAResolvingPeerSilently) {
    for (const int32_t port : {1, 2, 3}) {
        auto [client, accepted] = connect_pair();
        const Outcome out = authorize(port, accepted.get());
        EXPECT_EQ(out.status, VEK_STATUS_SUCCESS) << "port " << port;
        // The streamed text is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(out.lines.empty()) << "port " << port << ": " << out.lines.front();
    }
}

TEST_F(Authorize, UnknownPortsRejectWithTheTwoInfoLines) {
    const pid_t pid = ::getpid();
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // The two info lines need ids that resolve; with an unknown user or group the call would stop
    // earlier with a warning.
    ASSERT_FALSE(user_name(uid).empty());
    ASSERT_FALSE(group_name(gid).empty());
    // 0 and 4 are the direct neighbours of the accepted range 1 to 3; the rest cover negative
    // values and both ends of the type.
    for (const int32_t port :
         {0, 4, -1, 7, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
        auto [client, accepted] = connect_pair();
        const Outcome out = authorize(port, accepted.get());
        EXPECT_EQ(out.status, VEK_STATUS_ACCESS_DENIED) << "port " << port;
        const std::vector<std::string> expected = {info_request_line(pid, uid, gid),
                                                   info_rejected_line(accepted.get())};
        EXPECT_EQ(out.lines, expected) << "port " << port;
    }
}

TEST_F(Authorize, MessagesCarryTheComponentOfTheCallerTakenAtTheStart) {
    vek_test::enable_output(true, VEK_DBG_VEKM);
    // A level that changes while the call runs does not change its messages.
    g_user_hook.switch_level_to = VEK_DBG_VEKC;
    auto [client, accepted] = connect_pair();
    const Outcome out = authorize(4, accepted.get());
    EXPECT_EQ(out.status, VEK_STATUS_ACCESS_DENIED);
    // The request line holds the looked-up names, so it is printed after the hook has switched the
    // level to VEKC, and still both lines must say VEKM.
    const std::vector<std::string> expected = {
        info_request_line(::getpid(), ::geteuid(), ::getegid(), "VEKM: "),
        info_rejected_line(accepted.get(), "VEKM: ")};
    EXPECT_EQ(out.lines, expected);
}

TEST_F(Authorize, TheSocketIsNeitherReadWrittenNorClosed) {
    // Port 1 takes the accepting path and port 4 the rejecting one; neither may touch the socket.
    for (const int32_t port : {1, 4}) {
        auto [client, accepted] = connect_pair();
        ASSERT_EQ(::write(client.get(), "ping", 4), 4);
        const Outcome out = authorize(port, accepted.get());
        EXPECT_EQ(out.status, port == 1 ? VEK_STATUS_SUCCESS : VEK_STATUS_ACCESS_DENIED);

        EXPECT_NE(::fcntl(accepted.get(), F_GETFD), -1) << "descriptor closed";
        char buf[8] = {};
        // MSG_DONTWAIT turns lost bytes into a failed check instead of a hang. The zeroed buffer
        // is longer than the message, so the text is terminated for the comparison.
        EXPECT_EQ(::recv(accepted.get(), buf, sizeof buf, MSG_DONTWAIT), 4) << "pending bytes consumed";
        EXPECT_STREQ(buf, "ping");
        // Only -1 with EAGAIN means open and silent: a positive count would be data written by the
        // call, and 0 a closed connection.
        EXPECT_EQ(::recv(client.get(), buf, sizeof buf, MSG_DONTWAIT), -1) << "something was written";
        EXPECT_EQ(errno, EAGAIN);
        // Still a working connection in both directions.
        EXPECT_EQ(::write(accepted.get(), "pong", 4), 4);
        EXPECT_EQ(::recv(client.get(), buf, sizeof buf, 0), 4);
    }
}

TEST_F(Authorize, RecordsLargerThanTheFirstBufferAreLookedUpInAGrownOne) {
    g_user_hook.min_buffer = 64 * 1024;
    g_group_hook.min_buffer = 200 * 1024;
    {
        auto [client, accepted] = connect_pair();
        const Outcome out = authorize(2, accepted.get());
        EXPECT_EQ(out.status, VEK_STATUS_SUCCESS);
        EXPECT_TRUE(out.lines.empty());
    }
    // One authorization needs just one user record, so more than one call shows that the refused
    // lookup was repeated.
    EXPECT_GT(g_user_hook.calls, 1);
    EXPECT_GE(g_user_hook.largest_buffer, 64u * 1024);
    EXPECT_GE(g_group_hook.largest_buffer, 200u * 1024);

    // The names come from the records that finally fit.
    auto [client, accepted] = connect_pair();
    // An unknown port is used because only a rejection prints the names.
    const Outcome out = authorize(0, accepted.get());
    EXPECT_EQ(out.status, VEK_STATUS_ACCESS_DENIED);
    const std::vector<std::string> expected = {info_request_line(::getpid(), ::geteuid(), ::getegid()),
                                               info_rejected_line(accepted.get())};
    EXPECT_EQ(out.lines, expected);
}

// A peer that cannot be identified is refused, whatever keeps the lookup from
// answering, with the warning of the lookup that failed.
TEST_F(Authorize, ALookupThatCannotAnswerRejectsWithItsWarning) {
    struct Case {
        const char *what;
        LookupHook *hook;
        bool huge;  // a record that never fits
        int error;
        const char *line;
    };
    const Case cases[] = {
        {"user lookup error", &g_user_hook, false, EIO, "<TS> VEKS: [WARN] UID Connection Rejected"},
        {"group lookup error", &g_group_hook, false, EIO, "<TS> VEKS: [WARN] GID Connection Rejected"},
        {"user record never fits", &g_user_hook, true, 0, "<TS> VEKS: [WARN] UID Connection Rejected"},
        {"group record never fits", &g_group_hook, true, 0, "<TS> VEKS: [WARN] GID Connection Rejected"},
    };
    for (const Case &c : cases) {
        g_user_hook.reset();
        g_group_hook.reset();
        c.hook->fail_with = c.error;
        // Every realistic length is below this limit, so each attempt gets ERANGE and the caller
        // has to give up by itself.
        if (c.huge) c.hook->min_buffer = std::numeric_limits<std::size_t>::max();
        auto [client, accepted] = connect_pair();
        // Port 1 accepts a peer that resolves, so the refusal can come only from the failed
        // lookup.
        const Outcome out = authorize(1, accepted.get());
        EXPECT_EQ(out.status, VEK_STATUS_ACCESS_DENIED) << c.what;
        EXPECT_EQ(out.lines, std::vector<std::string>{c.line}) << c.what;
    }
}

TEST_F(Authorize, NoMemoryForALookupRejectsWithItsWarning) {
    auto [client, accepted] = connect_pair();
    vek_test::disable_output();
    ASSERT_EQ(vek_platform_authorize_connection(1, accepted.get()), VEK_STATUS_SUCCESS);  // warm lookups up
    vek_test::enable_output();
    // Clears the counts of the warm-up call; the zeros expected below then speak for the failing
    // calls alone.
    g_user_hook.reset();
    g_group_hook.reset();

    vek_test::StdoutCapture capture;
    vek_status_t status;
    {
        vek_test::CallocFailure fail(1);  // the user record's buffer
        status = vek_platform_authorize_connection(1, accepted.get());
    }
    EXPECT_EQ(status, VEK_STATUS_ACCESS_DENIED);
    EXPECT_EQ(vek_test::masked_lines(capture.take()),
              std::vector<std::string>{"<TS> VEKS: [WARN] UID Connection Rejected"});
    // The buffer is allocated before the lookup, so without memory neither wrapper is reached.
    EXPECT_EQ(g_user_hook.calls, 0);
    EXPECT_EQ(g_group_hook.calls, 0);

    {
        // The first allocation, for the user record, now succeeds, which moves the failure on to
        // the group step and changes the warning.
        vek_test::CallocFailure fail(2);  // the group record's buffer
        status = vek_platform_authorize_connection(1, accepted.get());
    }
    EXPECT_EQ(status, VEK_STATUS_ACCESS_DENIED);
    EXPECT_EQ(vek_test::masked_lines(capture.stop()),
              std::vector<std::string>{"<TS> VEKS: [WARN] GID Connection Rejected"});
    EXPECT_EQ(g_group_hook.calls, 0);
}

// ---- Descriptors without a peer -------------------------------------------

TEST_F(Authorize, AFailedCredentialQueryRejectsWithTheErrorAndNoLookup) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    Fd pipe_read(pipe_fds[0]);
    Fd pipe_write(pipe_fds[1]);
    Fd file(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    // Duplicating and then closing yields a number that was a valid descriptor a moment ago,
    // unlike -1 or INT32_MAX.
    Fd closed(::dup(file.get()));
    const int closed_number = closed.get();
    closed.reset();

    const std::pair<const char *, int> cases[] = {
        {"pipe", pipe_read.get()},
        {"regular file", file.get()},
        {"closed descriptor", closed_number},
        {"-1", -1},
        {"INT32_MAX", std::numeric_limits<int32_t>::max()},
    };
    for (const auto &[what, fd] : cases) {
        for (const int32_t port : {1, 4}) {
            const Outcome out = authorize(port, fd);
            EXPECT_EQ(out.status, VEK_STATUS_ACCESS_DENIED) << what;
            EXPECT_EQ(out.lines, std::vector<std::string>{"<TS> VEKS: [ERR] sockopt Connection Rejected"})
                << what << " port " << port;
        }
    }
    // Holds over all ten calls, five descriptors with two ports each: the credential query fails
    // before any lookup.
    EXPECT_EQ(g_user_hook.calls, 0);
    EXPECT_EQ(g_group_hook.calls, 0);
    // The descriptors it was given are still open.
    EXPECT_NE(::fcntl(pipe_read.get(), F_GETFD), -1);
    EXPECT_NE(::fcntl(file.get(), F_GETFD), -1);
}

// ---- Peers that changed their ids -----------------------------------------

// A TCP peer carries no credentials: the kernel answers SO_PEERCRED on an IP
// socket with user and group id -1, which resolve to nobody, so every TCP
// peer is refused at the user lookup, on the known ports too.
TEST_F(Authorize, TcpPeersAreRefusedAtTheUserLookup) {
    ASSERT_EQ(::getpwuid(static_cast<uid_t>(-1)), nullptr) << "this system has a user for uid -1";
    Listener tcp = Listener::tcp_loopback();
    for (const int32_t port : {1, 2, 3, 7}) {
        g_user_hook.reset();
        g_group_hook.reset();
        Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(tcp.port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0)
            << std::strerror(errno);
        Fd accepted = tcp.accept();
        ASSERT_TRUE(accepted.valid());

        const Outcome out = authorize(port, accepted.get());
        EXPECT_EQ(out.status, VEK_STATUS_ACCESS_DENIED) << "port " << port;
        EXPECT_EQ(out.lines, std::vector<std::string>{"<TS> VEKS: [WARN] UID Connection Rejected"})
            << "port " << port;
        // Exactly one call: "no such user" is a final answer, not a reason to retry with a larger
        // buffer.
        EXPECT_EQ(g_user_hook.calls, 1) << "port " << port;
        EXPECT_EQ(g_group_hook.calls, 0) << "port " << port;
    }
}

TEST_F(Authorize, APeerWhoseIdsDoNotResolveIsRejectedByTheFirstFailingLookup) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a child's ids needs root";
    const uid_t bad_uid = unmapped_uid();
    const gid_t bad_gid = unmapped_gid();
    ASSERT_NE(bad_uid, 0u);
    ASSERT_NE(bad_gid, 0u);
    ASSERT_EQ(::getpwuid(bad_uid), nullptr);
    ASSERT_EQ(::getgrgid(bad_gid), nullptr);
    // The child keeps group 0 unless it changes it; that group must resolve.
    ASSERT_NE(::getgrgid(0), nullptr);

    struct Case {
        const char *what;
        std::optional<gid_t> gid;
        std::optional<uid_t> uid;
        int32_t port;
        const char *line;
        // 0 when the user lookup already rejects the peer, 1 when the user resolves and the group
        // is asked.
        int group_lookups;
    };
    const Case cases[] = {
        {"uid unknown", std::nullopt, bad_uid, 7, "<TS> VEKS: [WARN] UID Connection Rejected", 0},
        {"uid unknown, known port", std::nullopt, bad_uid, 1, "<TS> VEKS: [WARN] UID Connection Rejected", 0},
        {"uid and gid unknown", bad_gid, bad_uid, 7, "<TS> VEKS: [WARN] UID Connection Rejected", 0},
        {"gid unknown", bad_gid, std::nullopt, 7, "<TS> VEKS: [WARN] GID Connection Rejected", 1},
        {"gid unknown, known port", bad_gid, std::nullopt, 2, "<TS> VEKS: [WARN] GID Connection Rejected", 1},
    };
    for (const Case &c : cases) {
        g_user_hook.reset();
        g_group_hook.reset();
        ChildPeer child(path_, c.gid, c.uid);
        ASSERT_GT(child.pid(), 0) << c.what;
        Fd accepted = listener_->accept();
        // The child's status in the message names the step that failed, for example 12 for setuid
        // or 13 for connect.
        ASSERT_TRUE(accepted.valid()) << c.what << ": child exited with " << child.finish();
        const Outcome out = authorize(c.port, accepted.get());
        // Called after the authorization, so the peer is still alive during it; 0 confirms that
        // the child changed its ids and connected.
        EXPECT_EQ(child.finish(), 0) << c.what;
        EXPECT_EQ(out.status, VEK_STATUS_ACCESS_DENIED) << c.what;
        EXPECT_EQ(out.lines, std::vector<std::string>{c.line}) << c.what;
        EXPECT_EQ(g_user_hook.calls, 1) << c.what;
        EXPECT_EQ(g_group_hook.calls, c.group_lookups) << c.what;
    }
}

TEST_F(Authorize, TheCredentialsAreThoseOfThePeerProcessAtConnect) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a child's ids needs root";
    // A child that switches to an ordinary user and group that do resolve.
    const passwd *nobody = ::getpwnam("nobody");
    if (nobody == nullptr || ::getgrgid(nobody->pw_gid) == nullptr) GTEST_SKIP() << "no resolving 'nobody'";
    // The ids are copied now because later user lookups may overwrite the record that nobody
    // points to.
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;

    ChildPeer child(path_, gid, uid);
    ASSERT_GT(child.pid(), 0);
    Fd accepted = listener_->accept();
    ASSERT_TRUE(accepted.valid()) << "child exited with " << child.finish();
    const Outcome out = authorize(-1, accepted.get());
    // Built before finish(), which sets the stored process id to -1.
    const std::vector<std::string> expected = {info_request_line(child.pid(), uid, gid),
                                               info_rejected_line(accepted.get())};
    EXPECT_EQ(out.lines, expected);
    EXPECT_EQ(out.status, VEK_STATUS_ACCESS_DENIED);
    // The same connection passes on a known port, so the refusal above was due to the port and not
    // to the ids.
    EXPECT_EQ(authorize(3, accepted.get()).status, VEK_STATUS_SUCCESS);
    EXPECT_EQ(child.finish(), 0);
}

}  // namespace
