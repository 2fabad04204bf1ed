// The endpoint settings and the read-wait mode: defaults at load, the
// accessors and the exported objects behind them, and the socket id's
// clearing, cut and zero fill.
// Each test case runs in a process of its own, so every case starts from the
// defaults.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "capture.h"
#include "debug_env.h"
#include "vek_linux_common.h"

namespace {

// The socket id must hold text, then zeros up to and including byte 19.
void expect_sock_id(const std::string &text) {
    ASSERT_LE(text.size(), 19u);
    EXPECT_EQ(std::string(get_sock_id()), text);
    for (std::size_t i = text.size(); i < sizeof sockid; ++i) {
        EXPECT_EQ(sockid[i], '\0') << "byte " << i << " behind the id";
    }
}

}  // namespace

TEST(Settings, DefaultsAtLoad) {
    EXPECT_EQ(get_vekc_ipc_protocol(), 1u);
    EXPECT_EQ(get_vekm_ipc_protocol(), 1u);
    EXPECT_EQ(get_vekd_ipc_protocol(), 1u);
    EXPECT_EQ(get_vek_ipc_vekc_addr(), 0x7f000001u);
    EXPECT_EQ(get_vek_ipc_vekm_addr(), 0x7f000001u);
    EXPECT_EQ(get_vek_ipc_vekd_addr(), 0x7f000001u);
    EXPECT_EQ(get_vek_ipc_vekc_port(), 7000);
    EXPECT_EQ(get_vek_ipc_vekm_port(), 7001);
    EXPECT_EQ(get_vek_ipc_vekd_port(), 7002);
    expect_sock_id("id");
    EXPECT_EQ(get_vek_ipc_read_wait(), VEK_IPC_READ_WAIT_TICKS);
}

// The two modes are taken; any other value leaves the mode as it was, from
// either mode.
TEST(Settings, TheReadWaitTakesItsTwoModesAndIgnoresEveryOtherValue) {
    for (const std::uint32_t held : {VEK_IPC_READ_WAIT_POLL, VEK_IPC_READ_WAIT_TICKS}) {
        set_vek_ipc_read_wait(held);
        EXPECT_EQ(get_vek_ipc_read_wait(), held);
        for (const std::uint32_t other : {2u, 3u, 0x100u, 0x80000000u, 0xffffffffu}) {
            SCOPED_TRACE(other);
            set_vek_ipc_read_wait(other);
            EXPECT_EQ(get_vek_ipc_read_wait(), held);
        }
    }
}

TEST(Settings, ExportedObjectsHaveTheirExactWidths) {
    static_assert(
        sizeof vek_ipc_vekc_addr == 4 && sizeof vek_ipc_vekm_addr == 4 && sizeof vek_ipc_vekd_addr == 4,
        "addresses are 4-byte objects");
    static_assert(
        sizeof vek_ipc_vekc_port == 2 && sizeof vek_ipc_vekm_port == 2 && sizeof vek_ipc_vekd_port == 2,
        "ports are 2-byte objects");
    static_assert(sizeof sockid == 20, "the socket id is a 20-byte buffer");
    EXPECT_EQ(get_sock_id(), &sockid[0]) << "get_sock_id hands out the buffer itself";
}

// Every setter stores any value, touches only its own setting, and the
// getters and the exported objects agree.
TEST(Settings, SettersStoreAnyValueInTheirOwnObjectOnly) {
    set_vekc_ipc_protocol(0xfffffffcu);
    set_vekm_ipc_protocol(2);
    set_vekd_ipc_protocol(0);
    set_vek_ipc_vekc_addr(0x0a000001u);
    set_vek_ipc_vekm_addr(0);
    set_vek_ipc_vekd_addr(0xffffffffu);
    set_vek_ipc_vekc_port(65535);
    set_vek_ipc_vekm_port(0);
    set_vek_ipc_vekd_port(1);

    EXPECT_EQ(get_vekc_ipc_protocol(), 0xfffffffcu);
    EXPECT_EQ(get_vekm_ipc_protocol(), 2u);
    EXPECT_EQ(get_vekd_ipc_protocol(), 0u);
    EXPECT_EQ(get_vek_ipc_vekc_addr(), 0x0a000001u);
    EXPECT_EQ(get_vek_ipc_vekm_addr(), 0u);
    EXPECT_EQ(get_vek_ipc_vekd_addr(), 0xffffffffu);
    EXPECT_EQ(get_vek_ipc_vekc_port(), 65535);
    EXPECT_EQ(get_vek_ipc_vekm_port(), 0);
    EXPECT_EQ(get_vek_ipc_vekd_port(), 1);

    EXPECT_EQ(vek_ipc_vekc_addr, 0x0a000001u);
    EXPECT_EQ(vek_ipc_vekm_addr, 0u);
    EXPECT_EQ(vek_ipc_vekd_addr, 0xffffffffu);
    EXPECT_EQ(vek_ipc_vekc_port, 65535);
    EXPECT_EQ(vek_ipc_vekm_port, 0);
    EXPECT_EQ(vek_ipc_vekd_port, 1);
    expect_sock_id("id");
}

TEST(Settings, DirectWritesToExportedObjectsAreWhatTheGettersReturn) {
    vek_ipc_vekc_addr = 0x7f000002u;
    vek_ipc_vekm_addr = 0x7f000003u;
    vek_ipc_vekd_addr = 0x7f000004u;
    vek_ipc_vekc_port = 17000;
    vek_ipc_vekm_port = 17001;
    vek_ipc_vekd_port = 17002;
    std::memcpy(sockid, "direct", 7);
    EXPECT_EQ(get_vek_ipc_vekc_addr(), 0x7f000002u);
    EXPECT_EQ(get_vek_ipc_vekm_addr(), 0x7f000003u);
    EXPECT_EQ(get_vek_ipc_vekd_addr(), 0x7f000004u);
    EXPECT_EQ(get_vek_ipc_vekc_port(), 17000);
    EXPECT_EQ(get_vek_ipc_vekm_port(), 17001);
    EXPECT_EQ(get_vek_ipc_vekd_port(), 17002);
    EXPECT_STREQ(get_sock_id(), "direct");
}

TEST(Settings, SockIdIsCutAtNineteenCharactersAndZeroFilled) {
    struct Case {
        const char *given;
        const char *stored;
    };
    const Case cases[] = {
        {"abcdefghijklmnopqrs", "abcdefghijklmnopqrs"},        // 19: whole
        {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrs"},  // 25: first 19
        {"abcdefghijklmnopqrst", "abcdefghijklmnopqrs"},       // 20: first 19
        {"x", "x"},
        {"", ""},
        {nullptr, ""},  // no text: an empty id
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given ? c.given : "(null)");
        // Fill the buffer first so that stale bytes would show.
        std::memset(sockid, 'Z', sizeof sockid);
        set_sock_id(c.given);
        expect_sock_id(c.stored);
    }
}

TEST(Settings, AShorterSockIdLeavesNothingOfALongerOne) {
    set_sock_id("0123456789");
    expect_sock_id("0123456789");
    set_sock_id("ab");
    expect_sock_id("ab");
}

// A host may pass the buffer itself or a tail of it; the text it names is
// stored, not the cleared buffer.
TEST(Settings, SockIdTakenFromItsOwnBuffer) {
    set_sock_id("abcdef");
    set_sock_id(get_sock_id());
    expect_sock_id("abcdef");
    set_sock_id(get_sock_id() + 2);
    expect_sock_id("cdef");
}

TEST(Settings, AccessorsLogNothing) {
    vek_test::enable_output();
    vek_test::StdoutCapture capture;
    set_vekc_ipc_protocol(0);
    set_vek_ipc_vekd_addr(0);
    set_vek_ipc_vekm_port(0);
    set_sock_id("abcdefghijklmnopqrstuvwxyz");
    set_sock_id(nullptr);
    set_vek_ipc_read_wait(VEK_IPC_READ_WAIT_POLL);
    set_vek_ipc_read_wait(7);
    (void)get_vek_ipc_read_wait();
    (void)get_vekc_ipc_protocol();
    (void)get_sock_id();
    EXPECT_EQ(capture.stop(), "");
}
