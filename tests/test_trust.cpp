// Trusted listeners: the per-family uid lists, and what an open with a list
// set does against a squatter, an unprivileged account that takes the
// listener path first, plants a symbolic link there, or takes the path
// while the real listener restarts.  The squatter is a real process under
// the account `squatter` (the trust.squatter_user check creates it as root);
// it counts the connections and the bytes that reach it.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "open_fixture.h"

using namespace open_test;

namespace {

using Setter = vek_status_t (*)(const uint32_t *, size_t);
using Getter = size_t (*)(uint32_t *, size_t);

struct Family {
    const char *name;
    int type;  // the first type of the family
    const char *channel_name;
    Setter set;
    Getter get;
};

const Family kFamilies[] = {
    {"client", 1, nullptr, set_vekc_ipc_trusted_uids, get_vekc_ipc_trusted_uids},
    {"management", 3, nullptr, set_vekm_ipc_trusted_uids, get_vekm_ipc_trusted_uids},
    {"device", 5, "dev", set_vekd_ipc_trusted_uids, get_vekd_ipc_trusted_uids},
    {"async", 7, nullptr, set_vekc_async_ipc_trusted_uids, get_vekc_async_ipc_trusted_uids},
};

const Family &family(int type) {
    return kFamilies[type <= 2 ? 0 : type <= 4 ? 1 : type <= 6 ? 2 : 3];
}

std::vector<uint32_t> held(const Family &f) {
    std::vector<uint32_t> uids(VEK_IPC_TRUSTED_UIDS_MAX + 4, 0xdeadU);
    uids.resize(f.get(uids.data(), uids.size()));
    return uids;
}

// ---- The setting --------------------------------------------------------

TEST(TrustSetting, EachFamilyKeepsItsOwnListAndRefusesBadArguments) {
    for (const Family &f : kFamilies) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.get(nullptr, 0), 0U) << "a list is set at load";

        const uint32_t two[] = {0, 1001};
        ASSERT_EQ(f.set(two, 2), VEK_STATUS_SUCCESS);
        EXPECT_EQ(held(f), (std::vector<uint32_t>{0, 1001}));
        // The other families are untouched by this one's setting.
        for (const Family &other : kFamilies) {
            if (&other != &f) {
                EXPECT_EQ(other.get(nullptr, 0), 0U) << other.name;
            }
        }

        // A short buffer gets what fits; the result is the whole count.
        uint32_t one[2] = {77, 77};
        EXPECT_EQ(f.get(one, 1), 2U);
        EXPECT_EQ(one[0], 0U);
        EXPECT_EQ(one[1], 77U) << "written past the capacity";

        // Refused arguments leave the list as it was.
        std::vector<uint32_t> many(VEK_IPC_TRUSTED_UIDS_MAX + 1, 5);
        EXPECT_EQ(f.set(many.data(), many.size()), VEK_STATUS_INVALID_PARAM);
        EXPECT_EQ(f.set(nullptr, 1), VEK_STATUS_INVALID_PARAM);
        EXPECT_EQ(held(f), (std::vector<uint32_t>{0, 1001}));

        // The most it holds, and the copy is the caller's no more.
        many.pop_back();
        ASSERT_EQ(f.set(many.data(), many.size()), VEK_STATUS_SUCCESS);
        many[0] = 9;
        EXPECT_EQ(held(f), std::vector<uint32_t>(VEK_IPC_TRUSTED_UIDS_MAX, 5));

        // Count 0 turns the check off again, with or without a pointer.
        EXPECT_EQ(f.set(two, 0), VEK_STATUS_SUCCESS);
        EXPECT_EQ(f.get(nullptr, 0), 0U);
        ASSERT_EQ(f.set(two, 1), VEK_STATUS_SUCCESS);
        EXPECT_EQ(f.set(nullptr, 0), VEK_STATUS_SUCCESS);
        EXPECT_EQ(f.get(nullptr, 0), 0U);
    }
}

// A list changed while another thread reads it is seen whole, the old or
// the new one, never a mix of both.
TEST(TrustSetting, AReaderNeverSeesHalfOfAChange) {
    const std::vector<uint32_t> ones(VEK_IPC_TRUSTED_UIDS_MAX, 1);
    const std::vector<uint32_t> twos(3, 2);
    ASSERT_EQ(set_vekd_ipc_trusted_uids(ones.data(), ones.size()), VEK_STATUS_SUCCESS);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            const auto &list = (i % 2 == 0) ? twos : ones;
            (void)set_vekd_ipc_trusted_uids(list.data(), list.size());
        }
    });
    long torn = 0;
    for (int i = 0; i < 200000; ++i) {
        uint32_t got[VEK_IPC_TRUSTED_UIDS_MAX] = {};
        const size_t n = get_vekd_ipc_trusted_uids(got, VEK_IPC_TRUSTED_UIDS_MAX);
        const uint32_t want = n == ones.size() ? 1 : 2;
        bool whole = n == ones.size() || n == twos.size();
        for (size_t k = 0; k < n && k < VEK_IPC_TRUSTED_UIDS_MAX; ++k) whole = whole && got[k] == want;
        if (!whole) ++torn;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0);
}

// ---- The squatter ---------------------------------------------------------

struct Account {
    uid_t uid;
    gid_t gid;
};

// The account, or a reason to skip.
bool squatter_account(Account &who, std::string &why) {
    if (::geteuid() != 0) {
        why = "running a process as another user needs root";
        return false;
    }
    const passwd *pw = ::getpwnam("squatter");
    if (pw == nullptr) {
        why = "no account 'squatter' (the trust.squatter_user check creates it as root)";
        return false;
    }
    who = {pw->pw_uid, pw->pw_gid};
    return true;
}

#define REQUIRE_SQUATTER(who)               \
    Account who{};                          \
    do {                                    \
        std::string why_;                   \
        if (!squatter_account(who, why_)) { \
            GTEST_SKIP() << why_;           \
        }                                   \
    } while (0)

// What reached the squatter.
struct Catch {
    int connections = -1;
    long bytes = -1;
};

// A listener in a child process that runs as another account.  kAtPath binds
// the path itself; kLinkToOwn binds a socket beside it and plants a symbolic
// link to it at the path; kLinkTo plants a link to target; kFile leaves a
// regular file there.
class Squatter {
public:
    enum class Way { kAtPath, kLinkToOwn, kLinkTo, kFile };

    Squatter(const Account &who, const std::string &path, Way way, const std::string &target = "")
        : path_(path), own_(path + ".sq") {
        int ready[2];
        int control[2];
        int report[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0 ||
            ::pipe2(report, O_CLOEXEC) != 0) {
            return;
        }
        std::fflush(stdout);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(control[1]);
            ::close(report[0]);
            run(who, way, target, ready[1], control[0], report[1]);
        }
        ::close(ready[1]);
        ::close(control[0]);
        ::close(report[1]);
        control_ = control[1];
        report_ = report[0];
        char byte = 0;
        pollfd p{ready[0], POLLIN, 0};
        ok_ = ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &byte, 1) == 1 && byte == 'R';
        ::close(ready[0]);
    }
    Squatter(const Squatter &) = delete;
    Squatter &operator=(const Squatter &) = delete;
    ~Squatter() {
        (void)finish();
        ::unlink(own_.c_str());
        // A link or a file of the squatter's stays: root removes it.
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
    }

    bool ready() const { return ok_; }
    pid_t pid() const { return pid_; }

    // Stops the squatter and tells what reached it.
    Catch finish() {
        if (pid_ <= 0) return caught_;
        ::close(control_);
        pollfd p{report_, POLLIN, 0};
        if (::poll(&p, 1, 10000) == 1) {
            int counts[2] = {-1, -1};
            if (::read(report_, counts, sizeof counts) == sizeof counts) caught_ = {counts[0], counts[1]};
        }
        ::close(report_);
        int status = 0;
        (void)vek_test::wait_for_child(pid_, &status);
        pid_ = 0;
        return caught_;
    }

private:
    [[noreturn]] void run(const Account &who, Way way, const std::string &target, int ready, int control,
                          int report) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(who.gid, who.gid, who.gid) != 0 ||
            ::setresuid(who.uid, who.uid, who.uid) != 0) {
            ::_exit(2);
        }
        test_peer::Fd lsock;
        const std::string bind_at = way == Way::kAtPath ? path_ : own_;
        if (way == Way::kAtPath || way == Way::kLinkToOwn) {
            lsock = test_peer::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, bind_at.c_str(), bind_at.size() + 1);
            if (::bind(lsock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
                ::listen(lsock.get(), 8) != 0) {
                ::_exit(3);
            }
        }
        if (way == Way::kLinkToOwn || way == Way::kLinkTo) {
            if (::symlink(way == Way::kLinkTo ? target.c_str() : own_.c_str(), path_.c_str()) != 0)
                ::_exit(4);
        }
        if (way == Way::kFile) {
            const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) ::_exit(5);
            ::close(fd);
        }
        const char r = 'R';
        if (::write(ready, &r, 1) != 1) ::_exit(6);
        int counts[2] = {0, 0};
        serve(lsock.get(), control, counts);
        if (way == Way::kAtPath || way == Way::kLinkToOwn) ::unlink(bind_at.c_str());
        const ssize_t n = ::write(report, counts, sizeof counts);
        ::_exit(n == sizeof counts ? 0 : 7);
    }

    // Accepts and reads until the control pipe hangs up; counts[0] the
    // connections, counts[1] the bytes.
    static void serve(int lsock, int control, int counts[2]) {
        std::vector<test_peer::Fd> conns;
        for (;;) {
            std::vector<pollfd> fds{{control, POLLIN, 0}, {lsock, POLLIN, 0}};
            for (const auto &c : conns) fds.push_back({c.get(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            const bool stopping = fds[0].revents != 0;
            const std::size_t polled = conns.size();  // one accepted below has no entry in fds yet
            if (lsock >= 0 && (fds[1].revents & POLLIN)) {
                conns.emplace_back(::accept4(lsock, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                ++counts[0];
            }
            for (std::size_t i = 0; i < conns.size(); ++i) {
                if (!stopping && (i >= polled || (fds[2 + i].revents & (POLLIN | POLLHUP)) == 0)) continue;
                char buf[4096];
                ssize_t n = 0;
                while ((n = ::recv(conns[i].get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) counts[1] += n;
                if (n == 0 && !stopping) conns[i].reset();  // the client is done
            }
            conns.erase(std::remove_if(conns.begin(), conns.end(), [](const auto &c) { return !c.valid(); }),
                        conns.end());
            if (stopping) return;
        }
    }

    std::string path_;
    std::string own_;
    pid_t pid_ = -1;
    int control_ = -1;
    int report_ = -1;
    bool ok_ = false;
    Catch caught_;
};

const std::vector<uint8_t> kSecret = {'t', 'h', 'e', ' ', 's', 'e', 'c', 'r', 'e', 't'};

// Opens type with the current settings; when the open succeeds, sends the
// secret and closes.  The status, the library's lines, and whether the
// handle and the descriptor count are as before on a failure.
struct Attempt {
    vek_status_t status = 0;
    std::vector<std::string> lines;
    bool clean_failure = false;
};

// The name an open of type passes: the device's for 5 and 6, the client's
// (after the socket id) for 7.
std::string channel_name(int type) {
    if (type == 7) return "sq" + std::string(get_sock_id());
    return family(type).channel_name != nullptr ? family(type).channel_name : "";
}

Attempt attempt(int type) {
    vek_test::enable_output(false, VEK_DBG_VEKC);
    Attempt a;
    ipc_ctx *handle = sentinel();
    const std::string name = channel_name(type);
    vek_test::StdoutCapture capture;
    const int fds_before = fd_count();
    a.status = vek_linux_ipc_open(type, name.empty() ? nullptr : name.c_str(), &handle);
    if (a.status == VEK_STATUS_SUCCESS) {
        std::vector<uint8_t> buf(4, 0);
        buf.insert(buf.end(), kSecret.begin(), kSecret.end());
        EXPECT_EQ(vek_linux_ipc_send(handle, buf.data(), static_cast<uint32_t>(buf.size())),
                  VEK_STATUS_SUCCESS);
        EXPECT_EQ(vek_linux_ipc_close(&handle), VEK_STATUS_SUCCESS);
    } else {
        a.clean_failure = handle == sentinel() && fd_count() == fds_before;
    }
    a.lines = lines(capture.stop());
    vek_test::disable_output();
    return a;
}

// The listener path of type with the socket id in force.
std::string path_of(int type) {
    return test_peer::listener_path(type, channel_name(type), get_sock_id());
}

std::string refused_line(int type, const std::string &what) {
    return "<TS> VEKC: [ERR] Error: " + std::string(vek_ipc_type_string(type)) + " " + what + "; refused";
}

// ---- A squatter at the path ---------------------------------------------

struct AtPathCase {
    const char *what;
    int type;          // the type opened
    int trust_family;  // the type whose family gets the list; 0: none
    bool trust_root;   // the list holds uid 0
    bool trust_squat;  // the list holds the squatter's uid
    bool reaches;      // the open succeeds and the secret reaches the squatter
};

void PrintTo(const AtPathCase &c, std::ostream *os) {
    *os << c.what;
}

class SquatterAtPath : public ::testing::TestWithParam<AtPathCase> {};

TEST_P(SquatterAtPath, OnlyAListenerOfATrustedUidGetsTheMessage) {
    const AtPathCase &c = GetParam();
    REQUIRE_SQUATTER(who);
    use_own_id("sq");
    const std::string path = path_of(c.type);
    RemoveOnExit cleanup{path};
    std::vector<uint32_t> list;
    if (c.trust_root) list.push_back(0);
    if (c.trust_squat) list.push_back(who.uid);
    if (c.trust_family != 0) {
        list.push_back(4242);  // an uid of nobody at all beside them
        ASSERT_EQ(family(c.trust_family).set(list.data(), list.size()), VEK_STATUS_SUCCESS);
    }
    Squatter squatter(who, path, Squatter::Way::kAtPath);
    ASSERT_TRUE(squatter.ready());
    const Attempt a = attempt(c.type);
    const pid_t squatter_pid = squatter.pid();
    const Catch got = squatter.finish();

    const long frame = static_cast<long>(kSecret.size()) + 5;
    if (c.reaches) {
        // Unset, or the squatter's uid trusted: the open connects to whoever
        // listens at the path, as an open without trust always has.
        EXPECT_EQ(a.status, VEK_STATUS_SUCCESS);
        EXPECT_EQ(got.connections, 1);
        EXPECT_EQ(got.bytes, frame);
    } else {
        EXPECT_EQ(a.status, VEK_STATUS_ACCESS_DENIED);
        EXPECT_TRUE(a.clean_failure) << "the handle or a descriptor was touched";
        EXPECT_EQ(a.lines, (std::vector<std::string>{refused_line(
                               c.type, "listener pid " + std::to_string(squatter_pid) + " uid " +
                                           std::to_string(who.uid) + " at " + path + " is not trusted")}));
        EXPECT_EQ(got.connections, 1) << "the credentials come from a connection";
        EXPECT_EQ(got.bytes, 0) << "a byte of the client's reached the squatter";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Families, SquatterAtPath,
    ::testing::Values(AtPathCase{"client_trusts_root", 1, 1, true, false, false},
                      AtPathCase{"management_trusts_root", 3, 3, true, false, false},
                      AtPathCase{"device_trusts_root", 5, 5, true, false, false},
                      AtPathCase{"async_trusts_root", 7, 7, true, false, false},
                      AtPathCase{"second_type_of_a_pair", 2, 1, true, false, false},
                      // Unset: the open is as it always was and reaches the squatter.
                      AtPathCase{"unset_reaches_the_squatter", 1, 0, false, false, true},
                      // Another family's list is not this one's.
                      AtPathCase{"other_family_set", 1, 3, true, false, true},
                      // An allowed uid other than root is served.
                      AtPathCase{"client_trusts_that_uid", 1, 1, false, true, true},
                      AtPathCase{"async_trusts_root_and_that_uid", 7, 7, true, true, true}),
    [](const ::testing::TestParamInfo<AtPathCase> &p) { return std::string(p.param.what); });

// ---- Something else than a socket at the path -----------------------------

struct PathCase {
    const char *what;
    Squatter::Way way;
    const char *refusal;  // what the line says of the path
};

void PrintTo(const PathCase &c, std::ostream *os) {
    *os << c.what;
}

class SquatterPath : public ::testing::TestWithParam<PathCase> {};

// Refused before the connect: the squatter sees no connection at all, and a
// link is not followed even to a listener that would pass the check.
TEST_P(SquatterPath, IsRefusedWithoutAConnect) {
    const PathCase &c = GetParam();
    REQUIRE_SQUATTER(who);
    use_own_id("sp");
    const std::string real_path = path_of(1) + "r";
    const std::string path = path_of(1);
    RemoveOnExit cleanup{path};
    test_peer::Listener real = test_peer::Listener::unix_at(real_path);
    const uint32_t root = 0;
    ASSERT_EQ(set_vekc_ipc_trusted_uids(&root, 1), VEK_STATUS_SUCCESS);

    Squatter squatter(who, path, c.way, real_path);
    ASSERT_TRUE(squatter.ready());
    const Attempt a = attempt(1);
    const Catch got = squatter.finish();
    EXPECT_EQ(a.status, VEK_STATUS_ACCESS_DENIED);
    EXPECT_TRUE(a.clean_failure);
    EXPECT_EQ(a.lines,
              (std::vector<std::string>{refused_line(1, "listener path " + path + " is " + c.refusal)}));
    EXPECT_EQ(got.bytes, 0);
    EXPECT_LE(got.connections, 0);
    EXPECT_FALSE(real.accept(100).valid()) << "the link was followed to the real listener";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SquatterPath,
    ::testing::Values(PathCase{"link_to_its_own_socket", Squatter::Way::kLinkToOwn, "a symbolic link"},
                      PathCase{"link_to_the_real_listener", Squatter::Way::kLinkTo, "a symbolic link"},
                      PathCase{"regular_file", Squatter::Way::kFile, "not a socket"}),
    [](const ::testing::TestParamInfo<PathCase> &p) { return std::string(p.param.what); });

// Unset, a link at the path is followed, as an open always has, unless
// the kernel's fs.protected_symlinks forbids following a link of another
// user in a sticky folder: then the connect fails with EACCES.
TEST(SquatterLinkUnset, IsFollowedUnlessTheKernelProtectsIt) {
    REQUIRE_SQUATTER(who);
    use_own_id("su");
    const std::string path = path_of(1);
    RemoveOnExit cleanup{path};
    char protect = '?';
    const int sysctl = ::open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(sysctl, 0);
    ASSERT_EQ(::read(sysctl, &protect, 1), 1);
    ::close(sysctl);

    Squatter squatter(who, path, Squatter::Way::kLinkToOwn);
    ASSERT_TRUE(squatter.ready());
    const Attempt a = attempt(1);
    const Catch got = squatter.finish();
    if (protect == '1') {
        EXPECT_EQ(a.status, VEK_STATUS_FAILURE) << "fs.protected_symlinks=1 should stop the connect";
        EXPECT_EQ(got.connections, 0);
    } else {
        EXPECT_EQ(a.status, VEK_STATUS_SUCCESS) << "fs.protected_symlinks=" << protect;
        EXPECT_EQ(got.bytes, static_cast<long>(kSecret.size()) + 5) << "the link should lead to the squatter";
    }
}

// ---- Over a restart of the real listener ----------------------------------

TEST(SquatterRestart, TakesThePathBetweenTwoRunsAndGetsNothing) {
    REQUIRE_SQUATTER(who);
    use_own_id("sr");
    const std::string path = path_of(3);
    RemoveOnExit cleanup{path};
    const uint32_t root = 0;
    ASSERT_EQ(set_vekm_ipc_trusted_uids(&root, 1), VEK_STATUS_SUCCESS);
    {
        test_peer::Listener real = test_peer::Listener::unix_at(path);
        EXPECT_EQ(attempt(3).status, VEK_STATUS_SUCCESS) << "the real listener is trusted";
        std::vector<uint8_t> got;
        test_peer::Fd conn = real.accept(2000);
        ASSERT_TRUE(conn.valid());
        ASSERT_TRUE(test_peer::read_frame(conn.get(), got));
        EXPECT_EQ(got, kSecret);
    }  // the real listener stops and its socket file goes
    {
        Squatter squatter(who, path, Squatter::Way::kAtPath);
        ASSERT_TRUE(squatter.ready());
        const Attempt a = attempt(3);
        const Catch caught = squatter.finish();
        EXPECT_EQ(a.status, VEK_STATUS_ACCESS_DENIED);
        EXPECT_EQ(caught.bytes, 0);
    }
    // The squatter's stale socket file is replaced by the restarted listener.
    test_peer::Listener again = test_peer::Listener::unix_at(path);
    EXPECT_EQ(attempt(3).status, VEK_STATUS_SUCCESS);
}

// ---- TCP --------------------------------------------------------------------

// TCP carries no credentials: a family with a list set is refused before it
// connects; one without is not affected.
TEST(TrustOverTcp, AFamilyWithAListIsRefusedWithoutAConnect) {
    test_peer::Listener l = test_peer::Listener::tcp_loopback();
    set_vekc_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
    set_vek_ipc_vekc_port(l.port());
    const uint32_t root = 0;
    ASSERT_EQ(set_vekm_ipc_trusted_uids(&root, 1), VEK_STATUS_SUCCESS);
    EXPECT_EQ(attempt(1).status, VEK_STATUS_SUCCESS) << "another family's list counts here";
    EXPECT_TRUE(l.accept(2000).valid());

    ASSERT_EQ(set_vekc_ipc_trusted_uids(&root, 1), VEK_STATUS_SUCCESS);
    const Attempt a = attempt(1);
    EXPECT_EQ(a.status, VEK_STATUS_ACCESS_DENIED);
    EXPECT_TRUE(a.clean_failure);
    EXPECT_EQ(a.lines,
              (std::vector<std::string>{refused_line(1, "trusts listeners by uid, which TCP to 127.0.0.1:" +
                                                            std::to_string(l.port()) + " cannot show")}));
    EXPECT_FALSE(l.accept(200).valid()) << "the refused open connected";
}

// A trusted listener that is simply not there is the connect's failure, as
// without a list: the status and the rate-limited message of a missing peer.
TEST(TrustNoListener, AMissingListenerIsNoPeerAsBefore) {
    use_own_id("sn");
    const uint32_t root = 0;
    ASSERT_EQ(set_vekc_ipc_trusted_uids(&root, 1), VEK_STATUS_SUCCESS);
    const Attempt a = attempt(1);
    EXPECT_EQ(a.status, VEK_STATUS_IPC_NO_PEER);
    EXPECT_EQ(a.lines, (std::vector<std::string>{"<TS> VEKC: [ERR] Error connecting to " + path_of(1) +
                                                 " socket " + std::strerror(ENOENT)}));
}

}  // namespace
