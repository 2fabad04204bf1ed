// Opening channels over TCP to real loopback listeners: each family's
// address and port, the messages of success and refusal, and settings read
// at the moment of the open.  Each test case runs in a process of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "open_fixture.h"

using namespace open_test;

namespace {

struct Endpoint {
    std::string addr;
    int port = -1;
};

Endpoint endpoint_of(int fd, bool peer) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    if (rc != 0 || addr.sin_family != AF_INET) return {};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return {text, ntohs(addr.sin_port)};
}

std::string opened_line(int type, int port, int fd) {
    return line("[INFO]", std::string("Opened ") + vek_ipc_type_string(type) +
                              " socket on 127.0.0.1:" + std::to_string(port) + " fd=" + std::to_string(fd));
}

std::string refused_line(const std::string &addr, int port) {
    return line("[ERR]", "Error " + std::string(std::strerror(ECONNREFUSED)) + " connecting to " + addr +
                             ":" + std::to_string(port));
}

void use_tcp_everywhere() {
    set_vekc_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
    set_vekm_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
    set_vekd_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
}

// Opens type over TCP and checks that it reached listener: the context, both
// ends of the connection, and the two lines of a successful open.
void expect_reaches(int type, const char *name, const test_peer::Listener &listener) {
    SCOPED_TRACE("type " + std::to_string(type) + " to port " + std::to_string(listener.port()));
    vek_test::StdoutCapture capture;
    ipc_ctx *handle = nullptr;
    ASSERT_EQ(vek_linux_ipc_open(type, name, &handle), VEK_STATUS_SUCCESS);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->ipc_type, type);
    EXPECT_EQ(handle->msg_queue, nullptr);
    const Endpoint peer = endpoint_of(handle->fd, true);
    EXPECT_EQ(peer.addr, "127.0.0.1");
    EXPECT_EQ(peer.port, listener.port());
    test_peer::Fd accepted = listener.accept();
    ASSERT_TRUE(accepted.valid());
    EXPECT_EQ(endpoint_of(accepted.get(), true).port, endpoint_of(handle->fd, false).port)
        << "the listener accepted the context's own socket";
    EXPECT_EQ(lines(capture.stop()),
              (std::vector<std::string>{kConnectTrace, opened_line(type, listener.port(), handle->fd)}));
    EXPECT_EQ(vek_linux_ipc_close(&handle), VEK_STATUS_SUCCESS);
}

}  // namespace

// Each family reaches its own address and port; neither the name nor the
// socket id is used, so pieces the UNIX-domain paths would refuse pass.
TEST(OpenTcp, EachFamilyReachesItsOwnListener) {
    vek_test::enable_output();
    use_tcp_everywhere();
    set_sock_id("not/used");
    test_peer::Listener client = test_peer::Listener::tcp_loopback();
    test_peer::Listener mgmt = test_peer::Listener::tcp_loopback();
    test_peer::Listener dev = test_peer::Listener::tcp_loopback();
    set_vek_ipc_vekc_port(client.port());
    set_vek_ipc_vekm_port(mgmt.port());
    set_vek_ipc_vekd_port(dev.port());

    expect_reaches(1, nullptr, client);
    expect_reaches(2, "../x", client);
    expect_reaches(3, nullptr, mgmt);
    expect_reaches(4, nullptr, mgmt);
    expect_reaches(5, nullptr, dev);  // a null name is fine over TCP
    expect_reaches(6, "a/b", dev);
    for (const test_peer::Listener *l : {&client, &mgmt, &dev}) {
        EXPECT_FALSE(l->accept(0).valid()) << "one connection per open, to its own family only";
    }
}

TEST(OpenTcp, ARefusedConnectIsAFailureAndLogsEveryTime) {
    vek_test::enable_output(false);
    use_tcp_everywhere();
    const std::uint16_t port = refused_port();
    set_vek_ipc_vekc_port(port);
    set_vek_ipc_vekm_port(port);
    set_vek_ipc_vekd_port(port);
    vek_test::StdoutCapture capture;
    const int fds = fd_count();
    for (int type : {1, 1, 4, 5, 6}) {
        SCOPED_TRACE(type);
        ipc_ctx *handle = sentinel();
        EXPECT_EQ(vek_linux_ipc_open(type, nullptr, &handle), VEK_STATUS_FAILURE) << "never IPC_NO_PEER";
        EXPECT_EQ(handle, sentinel());
        EXPECT_EQ(lines(capture.take()), std::vector<std::string>{refused_line("127.0.0.1", port)});
    }
    EXPECT_EQ(fd_count(), fds);

    // TCP failures leave the UNIX-domain counter alone: its first failure
    // still logs.
    const std::string id = use_own_id("tc");
    ::unlink(("/tmp/veks_client_listener_" + id).c_str());
    set_vekc_ipc_protocol(VEK_IPC_PROTOCOL_UNIX);
    ipc_ctx *handle = nullptr;
    EXPECT_EQ(vek_linux_ipc_open(1, nullptr, &handle), VEK_STATUS_IPC_NO_PEER);
    EXPECT_EQ(lines(capture.stop()),
              std::vector<std::string>{line("[ERR]", "Error connecting to /tmp/veks_client_listener_" + id +
                                                         " socket " + std::strerror(ENOENT))});
}

// The host-order address is the family's own and is converted on the way:
// 127.0.0.2 is loopback too, but nothing listens there.
TEST(OpenTcp, TheFamilyAddressIsUsed) {
    vek_test::enable_output(false);
    test_peer::Listener listener = test_peer::Listener::tcp_loopback();  // 127.0.0.1 only
    set_vekm_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
    set_vek_ipc_vekm_port(listener.port());
    set_vek_ipc_vekm_addr(0x7f000002u);
    set_vek_ipc_vekc_addr(0x7f000003u);  // another family's address plays no part
    vek_test::StdoutCapture capture;
    ipc_ctx *handle = sentinel();
    EXPECT_EQ(vek_linux_ipc_open(3, nullptr, &handle), VEK_STATUS_FAILURE);
    EXPECT_EQ(handle, sentinel());
    EXPECT_EQ(lines(capture.stop()), std::vector<std::string>{refused_line("127.0.0.2", listener.port())});
    EXPECT_FALSE(listener.accept(0).valid());
}

// Settings are taken at the open: later changes leave an open channel alone
// and apply to the next open.
TEST(OpenTcp, SettingsAreReadAtOpenTimeOnly) {
    vek_test::disable_output();
    test_peer::Listener first = test_peer::Listener::tcp_loopback();
    test_peer::Listener second = test_peer::Listener::tcp_loopback();
    set_vekm_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
    set_vek_ipc_vekm_port(first.port());
    ipc_ctx *a = nullptr;
    ASSERT_EQ(vek_linux_ipc_open(3, nullptr, &a), VEK_STATUS_SUCCESS);

    set_vek_ipc_vekm_port(second.port());
    ipc_ctx *b = nullptr;
    ASSERT_EQ(vek_linux_ipc_open(4, nullptr, &b), VEK_STATUS_SUCCESS);
    EXPECT_EQ(endpoint_of(a->fd, true).port, first.port()) << "the open channel keeps its endpoint";
    EXPECT_EQ(endpoint_of(b->fd, true).port, second.port()) << "the next open takes the new port";
    EXPECT_TRUE(first.accept().valid());
    EXPECT_TRUE(second.accept().valid());

    // Back to UNIX-domain: the TCP channels stay as they are.
    const std::string id = use_own_id("rt");
    test_peer::Listener local = test_peer::Listener::unix_at("/tmp/veks_mgmt_listener_" + id);
    set_vekm_ipc_protocol(VEK_IPC_PROTOCOL_UNIX);
    set_vek_ipc_vekm_addr(0);
    set_vek_ipc_vekm_port(0);
    ipc_ctx *c = nullptr;
    ASSERT_EQ(vek_linux_ipc_open(3, nullptr, &c), VEK_STATUS_SUCCESS);
    EXPECT_TRUE(local.accept().valid());
    EXPECT_EQ(endpoint_of(a->fd, true).port, first.port());
    EXPECT_EQ(endpoint_of(b->fd, true).port, second.port());
    EXPECT_EQ(endpoint_of(c->fd, true).port, -1) << "not an IPv4 socket";

    for (ipc_ctx **h : {&a, &b, &c}) EXPECT_EQ(vek_linux_ipc_close(h), VEK_STATUS_SUCCESS);
}

TEST(OpenTcp, ADirectWriteToTheExportedPortIsUsedByTheNextOpen) {
    vek_test::enable_output();
    test_peer::Listener listener = test_peer::Listener::tcp_loopback();
    set_vekm_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
    vek_ipc_vekm_port = listener.port();
    EXPECT_EQ(get_vek_ipc_vekm_port(), listener.port());
    expect_reaches(3, nullptr, listener);
}

// With only the device word set to TCP, types 5 and 6 go to the default
// endpoint 127.0.0.1:7002.  That port is fixed, so the case steps aside when
// something else holds it.
TEST(OpenTcp, TheDeviceFamilyDefaultsTo7002) {
    vek_test::enable_output();
    std::unique_ptr<test_peer::Listener> listener;
    try {
        listener = std::make_unique<test_peer::Listener>(test_peer::Listener::tcp_loopback(7002));
    } catch (const std::runtime_error &e) {
        GTEST_SKIP() << "port 7002 is in use on this machine: " << e.what();
    }
    set_vekd_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
    ASSERT_EQ(get_vek_ipc_vekd_port(), 7002);
    ASSERT_EQ(get_vek_ipc_vekd_addr(), 0x7f000001u);
    expect_reaches(5, nullptr, *listener);
    expect_reaches(6, nullptr, *listener);
}
