// The tap's capture gives every connection an address and port of its own,
// past the 50,000 ports of one address too: packet tools take two
// connections on one address pair for one stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <unordered_set>

#include "pcap_writer.h"

namespace {

std::uint64_t key(const vek_ipc::CaptureClient &c) {
    return (std::uint64_t{c.addr} << 16) | c.port;
}

TEST(CaptureAddressing, WhereTheManualSaysAroundTheTurnOfAnAddress) {
    struct Case {
        long conn;
        std::uint32_t addr;
        std::uint16_t port;
    };
    const Case cases[] = {
        {1, 0x7f000001, 10001},        {2, 0x7f000001, 10002},      {50000, 0x7f000001, 60000},
        {50001, 0x7f000002, 10001},    {100000, 0x7f000002, 60000}, {100001, 0x7f000003, 10001},
        {12750001, 0x7f000100, 10001},
    };
    for (const Case &c : cases) {
        const vek_ipc::CaptureClient got = vek_ipc::capture_client_of(c.conn);
        EXPECT_EQ(got.addr, c.addr) << "connection " << c.conn;
        EXPECT_EQ(got.port, c.port) << "connection " << c.conn;
    }
}

TEST(CaptureAddressing, NoTwoConnectionsShareAnAddressAndPort) {
    std::unordered_set<std::uint64_t> seen;
    constexpr long kConnections = 300000;  // six turns of the port range
    for (long n = 1; n <= kConnections; ++n) {
        const vek_ipc::CaptureClient c = vek_ipc::capture_client_of(n);
        ASSERT_TRUE(seen.insert(key(c)).second) << "connection " << n << " repeats an earlier one";
    }
}

}  // namespace
