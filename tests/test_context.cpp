// The channel lifecycle around the open: init, close and cleanup, with their
// messages, what close releases and what init and cleanup leave alone.
// Each test case runs in a process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "open_fixture.h"

using namespace open_test;

// Watches a few blocks being released.  This test program defines free()
// itself, so the library's calls bind to it, like calloc in alloc_fault.
extern "C" {
void __libc_free(void *);
void __interceptor_free(void *) __attribute__((weak));
}

namespace {

constexpr int kWatchSlots = 16;
// Plain words touched only through atomic builtins: free() below must not
// call anything that a sanitizer instruments.
void *g_watched[kWatchSlots];
bool g_released[kWatchSlots];

void watch(int slot, void *block) {
    __atomic_store_n(&g_released[slot], false, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_watched[slot], block, __ATOMIC_SEQ_CST);
}

bool released(int slot) {
    return __atomic_load_n(&g_released[slot], __ATOMIC_SEQ_CST);
}

}  // namespace

// Sanitizer runtimes release memory before their shadow exists: nothing in
// here may be instrumented.
extern "C" __attribute__((no_sanitize("address", "thread", "undefined"))) void free(void *block) {
    if (block != nullptr) {
        for (int i = 0; i < kWatchSlots; ++i) {
            void *expected = block;
            if (__atomic_compare_exchange_n(&g_watched[i], &expected, nullptr, false, __ATOMIC_SEQ_CST,
                                            __ATOMIC_SEQ_CST)) {
                __atomic_store_n(&g_released[i], true, __ATOMIC_SEQ_CST);
            }
        }
    }
    if (__interceptor_free != nullptr) {
        __interceptor_free(block);
    } else {
        __libc_free(block);
    }
}

namespace {

std::string pointer_text(const void *p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// A connected channel of our own socket id, with its listener's end.
struct Channel {
    test_peer::Listener listener;
    ipc_ctx *handle = nullptr;
    test_peer::Fd peer;
};

Channel open_channel(const std::string &tag) {
    const std::string id = use_own_id(tag);
    Channel c{test_peer::Listener::unix_at("/tmp/veks_client_listener_" + id), nullptr, {}};
    EXPECT_EQ(vek_linux_ipc_open(1, nullptr, &c.handle), VEK_STATUS_SUCCESS);
    c.peer = c.listener.accept();
    EXPECT_TRUE(c.peer.valid());
    return c;
}

// True when the peer sees the end of the stream: our socket was closed.
bool peer_sees_end(int fd) {
    std::uint8_t byte = 0;
    return !test_peer::read_exact(fd, &byte, 1, 5000) && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

}  // namespace

TEST(Init, ClearsTheHandleAndLogsTheTypeAndName) {
    vek_test::enable_output();
    struct Case {
        int type;
        const char *name;
        const char *text;
    };
    const Case cases[] = {
        {1, "client", "vek_ipc_init VEKC_TO_VEKS_SYNC for client"},
        {7, "async", "vek_ipc_init VEKS_TO_VEKC_ASYNC for async"},
        {3, nullptr, "vek_ipc_init VEKM_TO_VEKS_SYNC for undefined ipc_name"},
        {0, "zero", "vek_ipc_init UNKNOWN_IPC_TYPE for zero"},  // not checked here
        {99, nullptr, "vek_ipc_init UNKNOWN_IPC_TYPE for undefined ipc_name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        vek_test::StdoutCapture capture;
        ipc_ctx *handle = sentinel();
        EXPECT_EQ(vek_linux_ipc_init(c.type, c.name, &handle), VEK_STATUS_SUCCESS);
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(lines(capture.stop()), std::vector<std::string>{line("[ALL]", c.text)});
    }
    // A null handle only logs.
    vek_test::StdoutCapture capture;
    EXPECT_EQ(vek_linux_ipc_init(2, "none", nullptr), VEK_STATUS_SUCCESS);
    EXPECT_EQ(lines(capture.stop()),
              std::vector<std::string>{line("[ALL]", "vek_ipc_init VEKC_TO_VEKS_SYNC_2 for none")});
}

TEST(Init, IsTracingOnly) {
    vek_test::enable_output(false);
    vek_test::StdoutCapture capture;
    ipc_ctx *handle = sentinel();
    EXPECT_EQ(vek_linux_ipc_init(1, "client", &handle), VEK_STATUS_SUCCESS);
    EXPECT_EQ(vek_linux_ipc_cleanup(&handle), VEK_STATUS_SUCCESS);
    EXPECT_EQ(capture.stop(), "");
}

TEST(Init, LeavesAHeldContextOpen) {
    vek_test::disable_output();
    Channel c = open_channel("i");
    ipc_ctx *held = c.handle;
    EXPECT_EQ(vek_linux_ipc_init(1, "again", &c.handle), VEK_STATUS_SUCCESS);
    EXPECT_EQ(c.handle, nullptr);
    EXPECT_TRUE(fd_is_open(held->fd));
    EXPECT_EQ(vek_linux_ipc_close(&held), VEK_STATUS_SUCCESS);
}

TEST(Cleanup, LogsTheHandleAddressThenClearsIt) {
    vek_test::enable_output();
    Channel c = open_channel("c");
    ipc_ctx *held = c.handle;
    ipc_ctx **address = &c.handle;

    vek_test::StdoutCapture capture;
    EXPECT_EQ(vek_linux_ipc_cleanup(address), VEK_STATUS_SUCCESS);
    EXPECT_EQ(c.handle, nullptr);
    EXPECT_EQ(vek_linux_ipc_cleanup(nullptr), VEK_STATUS_SUCCESS);
    EXPECT_EQ(lines(capture.stop()),
              (std::vector<std::string>{line("[ALL]", "vek_ipc_cleanup for " + pointer_text(address)),
                                        line("[ALL]", "vek_ipc_cleanup for " + pointer_text(nullptr))}));

    // Nothing was released: the socket still reaches the peer.
    EXPECT_TRUE(fd_is_open(held->fd));
    const std::uint8_t byte = 0x5a;
    EXPECT_EQ(::write(held->fd, &byte, 1), 1);
    std::uint8_t got = 0;
    EXPECT_TRUE(test_peer::read_exact(c.peer.get(), &got, 1));
    EXPECT_EQ(got, byte);
    EXPECT_EQ(vek_linux_ipc_close(&held), VEK_STATUS_SUCCESS);
}

TEST(Close, RefusesAMissingHandleOrContextSilently) {
    vek_test::enable_output();
    vek_test::StdoutCapture capture;
    EXPECT_EQ(vek_linux_ipc_close(nullptr), VEK_STATUS_INVALID_PARAM);
    ipc_ctx *handle = nullptr;
    EXPECT_EQ(vek_linux_ipc_close(&handle), VEK_STATUS_INVALID_PARAM);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(capture.stop(), "");
}

// Close releases every queued payload and node, the socket and the context,
// clears the handle and logs nothing; a second close finds nothing.
TEST(Close, ReleasesTheQueueTheSocketAndTheContext) {
    vek_test::enable_output();
    Channel c = open_channel("q");
    ASSERT_NE(c.handle, nullptr);

    // Three queued messages, built as receive builds them.
    ipc_msg_node **tail = &c.handle->msg_queue;
    for (int i = 0; i < 3; ++i) {
        auto *node = static_cast<ipc_msg_node *>(std::calloc(1, sizeof(ipc_msg_node)));
        ASSERT_NE(node, nullptr);
        node->len = 16 + i;
        node->data = static_cast<std::uint8_t *>(std::calloc(1, static_cast<std::size_t>(node->len)));
        ASSERT_NE(node->data, nullptr);
        watch(2 * i, node);
        watch(2 * i + 1, node->data);
        *tail = node;
        tail = &node->next;
    }
    watch(6, c.handle);
    const int fd = c.handle->fd;

    vek_test::StdoutCapture capture;
    const int fds = fd_count();
    EXPECT_EQ(vek_linux_ipc_close(&c.handle), VEK_STATUS_SUCCESS);
    EXPECT_EQ(capture.take(), "") << "close logs nothing";
    EXPECT_EQ(fd_count(), fds - 1);
    EXPECT_EQ(c.handle, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(released(2 * i)) << "node " << i;
        EXPECT_TRUE(released(2 * i + 1)) << "payload " << i;
    }
    EXPECT_TRUE(released(6)) << "the context";
    EXPECT_FALSE(fd_is_open(fd));
    EXPECT_TRUE(peer_sees_end(c.peer.get()));

    EXPECT_EQ(vek_linux_ipc_close(&c.handle), VEK_STATUS_INVALID_PARAM);
    EXPECT_EQ(capture.stop(), "");
}

TEST(Close, SucceedsWhenThePeerHasGoneOrTheSocketIsAlreadyClosed) {
    vek_test::disable_output();
    Channel gone = open_channel("g");
    gone.peer.reset();
    EXPECT_EQ(vek_linux_ipc_close(&gone.handle), VEK_STATUS_SUCCESS);
    EXPECT_EQ(gone.handle, nullptr);

    // A close call that fails is ignored: the context is released all the same.
    Channel closed = open_channel("k");
    watch(0, closed.handle);
    ASSERT_EQ(::close(closed.handle->fd), 0);
    EXPECT_EQ(vek_linux_ipc_close(&closed.handle), VEK_STATUS_SUCCESS);
    EXPECT_EQ(closed.handle, nullptr);
    EXPECT_TRUE(released(0));
}
