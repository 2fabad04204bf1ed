// The example services daemon (examples/services_daemon.c) against the
// platform layer's own clients: both families over both transports, with the
// client's reader in both read-wait modes, and its clean stop on SIGTERM.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "peer_listener.h"
#include "vek_linux_common.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kAnswerWaitMs = 10000;

Bytes bytes_of(const std::string &text) {
    return Bytes(text.begin(), text.end());
}

std::string text_of(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

// The daemon in a process of its own, its standard output in a file; killed
// if a test leaves it running.
class Daemon {
public:
    Daemon() : id_("sd" + std::to_string(::getpid())), log_("/tmp/vek_services_daemon_" + id_ + ".log") {}
    ~Daemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            (void)vek_test::wait_for_child(pid_, &status);
        }
        ::unlink(log_.c_str());
    }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    // Starts it on our socket id and ports the system picks, and waits for
    // its ready line.
    ::testing::AssertionResult start() {
        // A cross build runs the daemon under the emulator the tests run under.
        std::vector<std::string> words;
        std::istringstream emulator(VEK_TEST_EMULATOR);
        for (std::string word; emulator >> word;) words.push_back(word);
        for (const char *arg : {VEK_SERVICES_DAEMON, "-i", id_.c_str(), "-c", "0", "-m", "0", "-t", "2"}) {
            words.emplace_back(arg);
        }
        std::vector<char *> argv;
        for (std::string &word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) return ::testing::AssertionFailure() << "fork failed";
        if (pid_ == 0) {
            std::FILE *out = std::freopen(log_.c_str(), "w", stdout);
            if (out == nullptr) ::_exit(125);
            ::execvp(argv[0], argv.data());
            ::_exit(126);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            const std::string text = log();
            if (text.find("services daemon " + std::to_string(pid_) + " ready") != std::string::npos) {
                client_port_ = port_in(text, "VEKC_TO_VEKS_SYNC");
                mgmt_port_ = port_in(text, "VEKM_TO_VEKS_SYNC");
                if (client_port_ == 0 || mgmt_port_ == 0) return ::testing::AssertionFailure() << text;
                return ::testing::AssertionSuccess();
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return ::testing::AssertionFailure() << "the daemon exited before it was ready:\n" << text;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ::testing::AssertionFailure() << "no ready line:\n" << log();
    }

    // SIGTERM, and the wait status once it has gone (-1: it did not go).
    int terminate() {
        // Never kill(-1): a daemon that already went has no pid to signal.
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        const bool ended = vek_test::wait_for_child(pid_, &status, 10000);
        pid_ = -1;
        return ended ? status : -1;
    }

    std::string log() const {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    const std::string &id() const { return id_; }
    std::uint16_t port(int type) const { return type == VEK_IPC_TYPE_VEKC_SYNC ? client_port_ : mgmt_port_; }

private:
    static std::uint16_t port_in(const std::string &text, const std::string &type) {
        std::smatch m;
        const std::regex line("listening for " + type + " on TCP port ([0-9]+)");
        if (!std::regex_search(text, m, line)) return 0;
        return static_cast<std::uint16_t>(std::stoi(m[1]));
    }

    std::string id_;
    std::string log_;
    pid_t pid_ = -1;
    std::uint16_t client_port_ = 0;
    std::uint16_t mgmt_port_ = 0;
};

// A channel of the platform layer to the daemon.
class Client {
public:
    Client(const Daemon &daemon, int type, bool tcp) {
        set_sock_id(daemon.id().c_str());
        const std::uint32_t protocol = tcp ? VEK_IPC_PROTOCOL_TCP : VEK_IPC_PROTOCOL_UNIX;
        if (type == VEK_IPC_TYPE_VEKC_SYNC) {
            set_vekc_ipc_protocol(protocol);
            set_vek_ipc_vekc_port(daemon.port(type));
        } else {
            set_vekm_ipc_protocol(protocol);
            set_vek_ipc_vekm_port(daemon.port(type));
        }
        vek_linux_ipc_init(type, "example", &ctx_);
        opened_ = vek_linux_ipc_open(type, "example", &ctx_);
    }
    ~Client() {
        if (ctx_ != nullptr) vek_linux_ipc_close(&ctx_);
        vek_linux_ipc_cleanup(&ctx_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    vek_status_t opened() const { return opened_; }
    ipc_ctx *ctx() const { return ctx_; }

    // One request and its answer; empty when none came.
    Bytes ask(const Bytes &request) {
        Bytes buf(4 + request.size());
        std::copy(request.begin(), request.end(), buf.begin() + 4);
        if (vek_linux_ipc_send(ctx_, buf.data(), static_cast<std::uint32_t>(buf.size())) !=
            VEK_STATUS_SUCCESS) {
            return {};
        }
        std::uint8_t *msg = nullptr;
        std::int32_t len = 0;
        (void)vek_linux_ipc_receive(ctx_, kAnswerWaitMs, &msg, &len);
        Bytes answer(msg, msg + (len > 0 ? len : 0));
        vek_linux_mem_free(msg);
        return answer;
    }
    std::string ask(const std::string &request) { return text_of(ask(bytes_of(request))); }

private:
    ipc_ctx *ctx_ = nullptr;
    vek_status_t opened_ = VEK_STATUS_FAILURE;
};

// The local TCP port of a channel, as the daemon sees it from its side.
std::uint16_t local_port(const Client &c) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(c.ctx()->fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

struct Case {
    const char *name;
    std::uint32_t read_wait;
    int type;
    bool tcp;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class ServicesDaemon : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        set_vek_ipc_read_wait(GetParam().read_wait);
        ASSERT_TRUE(daemon_.start());
    }
    void TearDown() override {
        const int status = daemon_.terminate();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                                   << daemon_.log();
    }
    Daemon daemon_;
};

TEST_P(ServicesDaemon, AnswersEveryRequest) {
    const Case &c = GetParam();
    Client client(daemon_, c.type, c.tcp);
    ASSERT_EQ(client.opened(), VEK_STATUS_SUCCESS) << daemon_.log();

    // Echo: the shortest request, one with every byte value, and one that
    // arrives in many chunks.
    Bytes every{'e', 'c', 'h', 'o', ' '};
    for (int i = 0; i < 256; ++i) every.push_back(static_cast<std::uint8_t>(i));
    Bytes big = bytes_of("echo ");
    big.resize(256 * 1024, 0x5a);
    for (const Bytes &request : {bytes_of("echo x"), every, big}) {
        EXPECT_EQ(client.ask(request), request) << "an echo of " << request.size() << " bytes";
    }

    const std::string me = c.tcp ? "tcp 127.0.0.1:" + std::to_string(local_port(client))
                                 : "pid " + std::to_string(::getpid()) + " uid " +
                                       std::to_string(::getuid()) + " gid " + std::to_string(::getgid());
    EXPECT_EQ(client.ask("whoami"), me);
    EXPECT_EQ(client.ask("what time is it"), "error: unknown request");
    // The counters are the management family's alone; this is our sixth
    // request on the daemon's only connection.
    EXPECT_EQ(client.ask("stats"), c.type == VEK_IPC_TYPE_VEKM_SYNC ? "requests 6 connections 1 open 1"
                                                                    : "error: unknown request");
}

const Case kCases[] = {
    {"client_unix_ticks", VEK_IPC_READ_WAIT_TICKS, VEK_IPC_TYPE_VEKC_SYNC, false},
    {"client_unix_poll", VEK_IPC_READ_WAIT_POLL, VEK_IPC_TYPE_VEKC_SYNC, false},
    {"client_tcp_ticks", VEK_IPC_READ_WAIT_TICKS, VEK_IPC_TYPE_VEKC_SYNC, true},
    {"client_tcp_poll", VEK_IPC_READ_WAIT_POLL, VEK_IPC_TYPE_VEKC_SYNC, true},
    {"management_unix_ticks", VEK_IPC_READ_WAIT_TICKS, VEK_IPC_TYPE_VEKM_SYNC, false},
    {"management_unix_poll", VEK_IPC_READ_WAIT_POLL, VEK_IPC_TYPE_VEKM_SYNC, false},
    {"management_tcp_ticks", VEK_IPC_READ_WAIT_TICKS, VEK_IPC_TYPE_VEKM_SYNC, true},
    {"management_tcp_poll", VEK_IPC_READ_WAIT_POLL, VEK_IPC_TYPE_VEKM_SYNC, true},
};

INSTANTIATE_TEST_SUITE_P(Channels, ServicesDaemon, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// One process serves all four listeners at once, and SIGTERM with channels
// open ends it with 0, its socket files and ports gone.
TEST(ServicesDaemonStop, ServesAllListenersThenStopsCleanlyOnSigterm) {
    set_vek_ipc_read_wait(VEK_IPC_READ_WAIT_POLL);
    Daemon daemon;
    ASSERT_TRUE(daemon.start());
    const std::string client_path = test_peer::listener_path(VEK_IPC_TYPE_VEKC_SYNC, "", daemon.id());
    const std::string mgmt_path = test_peer::listener_path(VEK_IPC_TYPE_VEKM_SYNC, "", daemon.id());
    ASSERT_TRUE(exists(client_path) && exists(mgmt_path));

    Client c_unix(daemon, VEK_IPC_TYPE_VEKC_SYNC, false);
    Client c_tcp(daemon, VEK_IPC_TYPE_VEKC_SYNC, true);
    Client m_unix(daemon, VEK_IPC_TYPE_VEKM_SYNC, false);
    Client m_tcp(daemon, VEK_IPC_TYPE_VEKM_SYNC, true);
    for (Client *c : {&c_unix, &c_tcp, &m_unix, &m_tcp}) ASSERT_EQ(c->opened(), VEK_STATUS_SUCCESS);
    EXPECT_EQ(c_unix.ask("echo one"), "echo one");
    EXPECT_EQ(m_tcp.ask("echo two"), "echo two");
    EXPECT_EQ(c_tcp.ask("echo three"), "echo three");
    EXPECT_EQ(m_unix.ask("stats"), "requests 4 connections 4 open 4");

    const std::uint16_t tcp_port = daemon.port(VEK_IPC_TYPE_VEKC_SYNC);
    const int status = daemon.terminate();
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << "\n" << daemon.log();
    EXPECT_EQ(WEXITSTATUS(status), 0) << daemon.log();
    EXPECT_FALSE(exists(client_path)) << client_path;
    EXPECT_FALSE(exists(mgmt_path)) << mgmt_path;
    // Its channels were closed, not left hanging: a receive sees the end.
    std::uint8_t *msg = nullptr;
    std::int32_t len = 0;
    EXPECT_EQ(vek_linux_ipc_receive(c_unix.ctx(), kAnswerWaitMs, &msg, &len), VEK_STATUS_IPC_NO_PEER);
    EXPECT_EQ(len, 0);
    // And nothing listens on its port any more.
    set_vekc_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
    set_vek_ipc_vekc_port(tcp_port);
    ipc_ctx *late = nullptr;
    vek_linux_ipc_init(VEK_IPC_TYPE_VEKC_SYNC, "late", &late);
    EXPECT_NE(vek_linux_ipc_open(VEK_IPC_TYPE_VEKC_SYNC, "late", &late), VEK_STATUS_SUCCESS);
    if (late != nullptr) vek_linux_ipc_close(&late);
}

}  // namespace
