// Every zero-filled allocation that debug output, open, send, the frame
// reader and receive make, failed one at a time.  Each operation is first run
// once to count its allocations (the count is checked against the list of
// allocations below, so a new one cannot slip past the sweep); then for each
// n the n-th allocation fails, and the test checks the status and the output
// of that failure, that the heap and the descriptors are back where they
// were, and that the same call works again afterwards.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "debug_env.h"
#include "heap.h"
#include "ipc_fixture.h"
#include "open_fixture.h"
#include "vek_linux_common.h"

using ipc_test::Bytes;
using vek_test::StdoutCapture;

namespace {

const std::string kNoMemory = "VEK SVCS: Failed to allocate memory for debug output";

// Bytes held by the heap right now: a failed call must leave this where it
// found it (exact figures: see heap.h).
std::size_t heap_in_use() {
    return vek_test::heap_in_use();
}

using vek_test::heap_is_exact;

TEST(HeapFigures, AreExact) {
    ASSERT_TRUE(heap_is_exact());
    const std::size_t before = heap_in_use();
    void *block = vek_linux_mem_alloc(1000);
    const std::size_t held = heap_in_use();
    vek_linux_mem_free(block);
    EXPECT_GE(held, before + 1000);
    EXPECT_EQ(heap_in_use(), before) << "a released block no longer counts";
}

std::string l(const std::string &mark, const std::string &text) {
    return "<TS> VEKS: " + mark + " " + text;
}

// What one allocation of an operation is, in the order the operation takes
// them; the sweep checks the failure of each against its own expectations.
struct Site {
    std::string what;
    std::function<void()> check;  // runs after the n-th allocation failed
};

// Arms the n-th allocation to fail (0: none) and keeps the count of the
// call.  arm/disarm wrap only the call under test, so the test's own
// allocations never count.
class Sweep {
public:
    static void arm(long nth) { vek_test::fail_nth_calloc(nth); }
    static void disarm() {
        last_count = vek_test::calloc_count();
        vek_test::fail_nth_calloc(0);
    }
    static long last_count;
};
long Sweep::last_count = 0;

// ---- Debug output ------------------------------------------------------

class DebugSweep : public ::testing::Test {
protected:
    void SetUp() override {
        vek_test::enable_output();
        // The first line of the process takes the stdio buffer and loads
        // the time zone: do that outside every measurement.
        StdoutCapture warm;
        vek_platform_debug(VEK_DBG_VEKS | VEK_DBG_ERR, "warm up\n");
    }
    void TearDown() override { vek_test::disable_output(); }

    // One call under a failure of its nth allocation (0: none fails).
    static int32_t debug_call(long nth, uint32_t flags, const char *text) {
        Sweep::arm(nth);
        const int32_t r = vek_platform_debug(flags, "%s", text);
        Sweep::disarm();
        return r;
    }
};

TEST_F(DebugSweep, AWholeMessageWithoutMemoryPrintsTheFailureLineOnly) {
    StdoutCapture out;
    const std::size_t heap = heap_in_use();
    ASSERT_EQ(debug_call(0, VEK_DBG_VEKS | VEK_DBG_ERR, "counted\n"), 1);
    ASSERT_EQ(Sweep::last_count, 1) << "a whole message takes its text buffer only";

    EXPECT_EQ(debug_call(1, VEK_DBG_VEKS | VEK_DBG_ERR, "lost\n"), 1) << "it passed the filter";
    EXPECT_EQ(heap_in_use(), heap);
    EXPECT_EQ(debug_call(0, VEK_DBG_VEKS | VEK_DBG_ERR, "again\n"), 1);
    const std::string text = out.stop();
    EXPECT_EQ(ipc_test::lines(text),
              (std::vector<std::string>{l("[ERR]", "counted"), kNoMemory, l("[ERR]", "again")}));
    // The failure line stands alone: no timestamp, tag or mark.
    EXPECT_NE(text.find("\n" + kNoMemory + "\n"), std::string::npos);
}

TEST_F(DebugSweep, APieceWithoutMemoryOpensNoLine) {
    StdoutCapture out;
    const std::size_t heap = heap_in_use();
    ASSERT_EQ(debug_call(0, VEK_DBG_VEKS | VEK_DBG_ERR | VEK_DBG_PARTIAL, "one"), 1);
    ASSERT_EQ(Sweep::last_count, 1) << "the piece that opens a line takes the pending line";
    ASSERT_EQ(debug_call(0, VEK_DBG_VEKS | VEK_DBG_ERR | VEK_DBG_PARTIAL, "two"), 1);
    ASSERT_EQ(Sweep::last_count, 0) << "a piece for an open line takes nothing";
    ASSERT_EQ(debug_call(0, VEK_DBG_VEKS | VEK_DBG_ERR | VEK_DBG_PARTIAL, "\n"), 1);
    ASSERT_EQ(heap_in_use(), heap) << "the printed line released its buffer";

    // The failed piece leaves no pending line behind, so the next piece opens
    // a line of its own with its own flags and prints at once.
    EXPECT_EQ(debug_call(1, VEK_DBG_VEKS | VEK_DBG_ERR | VEK_DBG_PARTIAL, "lost"), 1);
    EXPECT_EQ(heap_in_use(), heap);
    EXPECT_EQ(debug_call(0, VEK_DBG_VEKM | VEK_DBG_INFO | VEK_DBG_PARTIAL, "next\n"), 1);
    EXPECT_EQ(heap_in_use(), heap);
    EXPECT_EQ(ipc_test::lines(out.stop()),
              (std::vector<std::string>{"VEKS: [ERR] onetwo", kNoMemory, "VEKM: [INFO] next"}));
}

TEST_F(DebugSweep, AWholeMessageWithoutMemoryStillFlushesThePendingLine) {
    StdoutCapture out;
    const std::size_t heap = heap_in_use();
    ASSERT_EQ(debug_call(0, VEK_DBG_VEKS | VEK_DBG_WARN | VEK_DBG_PARTIAL, "ab"), 1);
    // Flushing the pending line takes nothing; the message's own buffer fails.
    EXPECT_EQ(debug_call(1, VEK_DBG_VEKS | VEK_DBG_ERR, "lost\n"), 1);
    EXPECT_EQ(Sweep::last_count, 1);
    EXPECT_EQ(heap_in_use(), heap) << "the pending line was released";
    EXPECT_EQ(debug_call(0, VEK_DBG_VEKS | VEK_DBG_ERR | VEK_DBG_PARTIAL, "c\n"), 1);
    EXPECT_EQ(ipc_test::lines(out.stop()),
              (std::vector<std::string>{"VEKS: [WARN] ab", kNoMemory, "VEKS: [ERR] c"}));
    EXPECT_EQ(heap_in_use(), heap);
}

// ---- Open --------------------------------------------------------------

struct OpenCase {
    int type;
    const char *name;
    bool tcp;
};

std::string open_case_name(const ::testing::TestParamInfo<OpenCase> &info) {
    return std::string(info.param.tcp ? "Tcp" : "Unix") + "Type" + std::to_string(info.param.type);
}

void PrintTo(const OpenCase &c, std::ostream *os) {
    *os << (c.tcp ? "TCP" : "UNIX-domain") << " type " << c.type << " name "
        << (c.name != nullptr ? c.name : "(null)");
}

class OpenSweep : public ::testing::TestWithParam<OpenCase> {
protected:
    void SetUp() override {
        const OpenCase &c = GetParam();
        vek_test::enable_output();
        if (c.tcp) {
            listener.emplace(test_peer::Listener::tcp_loopback());
            set_vekc_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
            set_vekm_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
            set_vekd_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
            set_vek_ipc_vekc_port(listener->port());
            set_vek_ipc_vekm_port(listener->port());
            set_vek_ipc_vekd_port(listener->port());
        } else {
            const std::string id = open_test::use_own_id("sw");
            listener.emplace(test_peer::Listener::unix_at(
                test_peer::listener_path(c.type, c.name != nullptr ? c.name : "", id)));
        }
        // Warm up: the first open of the process loads what the system
        // needs once (time zone, stdio buffer).
        StdoutCapture warm;
        ipc_ctx *h = nullptr;
        ASSERT_EQ(vek_linux_ipc_open(c.type, c.name, &h), VEK_STATUS_SUCCESS);
        vek_linux_ipc_close(&h);
        listener->accept(5000);
    }
    void TearDown() override { vek_test::disable_output(); }

    // The lines of a successful open, by what each one is.
    std::string trace_line() const { return l("[ALL]", "connect_with_retry attempt 1 (1 allowed)"); }
    std::string opened_line() const {
        const OpenCase &c = GetParam();
        if (c.tcp) {
            return l("[INFO]", "Opened " + std::string(vek_ipc_type_string(c.type)) +
                                   " socket on 127.0.0.1:" + std::to_string(listener->port()) +
                                   " fd=" + std::to_string(fd));
        }
        return l("[ALL]", "Opened " + std::string(vek_ipc_type_string(c.type)) +
                              " local socket on fd=" + std::to_string(fd));
    }

    // One open under a failure of its nth allocation; closes what it opened
    // and accepts what reached the listener.
    void run(long nth) {
        handle = open_test::sentinel();
        StdoutCapture out;
        fds_before = open_test::fd_count();
        heap_before = heap_in_use();
        Sweep::arm(nth);
        status = vek_linux_ipc_open(GetParam().type, GetParam().name, &handle);
        Sweep::disarm();
        fd = -1;
        opened = false;
        if (status == VEK_STATUS_SUCCESS && handle != open_test::sentinel()) {
            opened = true;
            fd = handle->fd;
            vek_linux_ipc_close(&handle);
        }
        heap_after = heap_in_use();
        fds_after = open_test::fd_count();
        output = ipc_test::lines(out.stop());
        connected = listener->accept(opened ? 5000 : 0).valid();
    }

    void expect_clean_failure() {
        EXPECT_EQ(status, VEK_STATUS_FAILURE);
        EXPECT_EQ(handle, open_test::sentinel()) << "the handle is written only on success";
        EXPECT_EQ(output, std::vector<std::string>{}) << "an allocation failure of the open logs nothing";
        EXPECT_FALSE(connected) << "no connect was tried";
    }
    void expect_opened(const std::vector<std::string> &lines) {
        EXPECT_EQ(status, VEK_STATUS_SUCCESS);
        EXPECT_TRUE(opened);
        EXPECT_TRUE(connected);
        EXPECT_EQ(output, lines);
    }

    std::optional<test_peer::Listener> listener;
    ipc_ctx *handle = nullptr;
    vek_status_t status = 0;
    bool opened = false, connected = false;
    int fd = -1, fds_before = 0, fds_after = 0;
    std::size_t heap_before = 0, heap_after = 0;
    std::vector<std::string> output;
};

TEST_P(OpenSweep, EveryAllocationFailsCleanly) {
    const bool tcp = GetParam().tcp;
    std::vector<Site> sites;
    sites.push_back({"context", [&] { expect_clean_failure(); }});
    if (!tcp) {
        sites.push_back({"listener path", [&] { expect_clean_failure(); }});
    }
    sites.push_back({"connect trace", [&] { expect_opened({kNoMemory, opened_line()}); }});
    sites.push_back({"opened message", [&] { expect_opened({trace_line(), kNoMemory}); }});

    run(0);
    ASSERT_EQ(status, VEK_STATUS_SUCCESS);
    ASSERT_EQ(Sweep::last_count, static_cast<long>(sites.size())) << "allocations of one open";
    ASSERT_EQ(output, (std::vector<std::string>{trace_line(), opened_line()}));

    for (std::size_t i = 0; i < sites.size(); ++i) {
        SCOPED_TRACE("allocation " + std::to_string(i + 1) + ": " + sites[i].what);
        run(static_cast<long>(i + 1));
        sites[i].check();
        EXPECT_EQ(heap_after, heap_before) << "everything the open took is released";
        EXPECT_EQ(fds_after, fds_before) << "no descriptor is left open";

        run(0);
        EXPECT_EQ(status, VEK_STATUS_SUCCESS) << "the next open works again";
        EXPECT_TRUE(connected);
        EXPECT_EQ(output, (std::vector<std::string>{trace_line(), opened_line()}));
        EXPECT_EQ(heap_after, heap_before);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, OpenSweep,
                         ::testing::Values(OpenCase{1, nullptr, false}, OpenCase{3, nullptr, false},
                                           OpenCase{5, "dev", false}, OpenCase{7, "client", false},
                                           OpenCase{1, nullptr, true}, OpenCase{3, nullptr, true},
                                           OpenCase{6, nullptr, true}),
                         open_case_name);

// A refused TCP connect logs on every failure (no rate limit), so each of
// its messages can be failed in turn: the open still fails the same way.
TEST(OpenFailureSweep, ARefusedTcpConnectFailsTheSameWayWithoutMemory) {
    vek_test::enable_output();
    const std::uint16_t port = open_test::refused_port();
    set_vekc_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
    set_vek_ipc_vekc_port(port);
    const std::string trace = l("[ALL]", "connect_with_retry attempt 1 (1 allowed)");
    const std::string refused =
        l("[ERR]", "Error Connection refused connecting to 127.0.0.1:" + std::to_string(port));

    vek_status_t status = 0;
    ipc_ctx *handle = nullptr;
    std::vector<std::string> output;
    std::size_t heap_before = 0, heap_after = 0;
    int fds_before = 0, fds_after = 0;
    auto run = [&](long nth) {
        handle = open_test::sentinel();
        StdoutCapture out;
        fds_before = open_test::fd_count();
        heap_before = heap_in_use();
        Sweep::arm(nth);
        status = vek_linux_ipc_open(1, nullptr, &handle);
        Sweep::disarm();
        heap_after = heap_in_use();
        fds_after = open_test::fd_count();
        output = ipc_test::lines(out.stop());
    };
    {
        StdoutCapture warm;  // the first open loads what the system needs once
        run(0);
    }
    const std::vector<std::vector<std::string>> outputs = {
        {},                    // the context: nothing is tried
        {kNoMemory, refused},  // the tracing message
        {trace, kNoMemory},    // the failure message
    };

    run(0);
    ASSERT_EQ(status, VEK_STATUS_FAILURE);
    ASSERT_EQ(output, (std::vector<std::string>{trace, refused}));
    ASSERT_EQ(Sweep::last_count, static_cast<long>(outputs.size())) << "allocations of one refused open";
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        SCOPED_TRACE("allocation " + std::to_string(i + 1));
        run(static_cast<long>(i + 1));
        EXPECT_EQ(status, VEK_STATUS_FAILURE);
        EXPECT_EQ(handle, open_test::sentinel());
        EXPECT_EQ(output, outputs[i]);
        EXPECT_EQ(heap_after, heap_before);
        EXPECT_EQ(fds_after, fds_before);
    }
    vek_test::disable_output();
}

// ---- Send --------------------------------------------------------------

class ChannelSweep : public ::testing::Test {
protected:
    void SetUp() override {
        channel.emplace(ipc_test::Transport::unix_domain);
        ASSERT_TRUE(channel->ok()) << channel->status;
        ctx = channel->ctx;
        peer = channel->peer.get();
        vek_test::enable_output();
        // Warm up stdio and the time zone outside the measurements.
        StdoutCapture warm;
        vek_platform_debug(VEK_DBG_VEKS | VEK_DBG_ERR, "warm up\n");
    }
    void TearDown() override { vek_test::disable_output(); }

    std::optional<ipc_test::Channel> channel;
    ipc_ctx *ctx = nullptr;
    int peer = -1;
};

using SendSweep = ChannelSweep;

TEST_F(SendSweep, EveryAllocationFailsCleanly) {
    const Bytes payload = ipc_test::pattern(12);
    Bytes buf(4 + payload.size(), 0xAA);  // the reserved slot, then the payload
    std::copy(payload.begin(), payload.end(), buf.begin() + 4);
    const Bytes frame = test_peer::make_frame(payload);
    const std::string trace = l(
        "[ALL]", "Sending 12 bytes on ipc_ctx " + [&] {
            char text[32];
            std::snprintf(text, sizeof text, "%p", static_cast<void *>(ctx));
            return std::string(text);
        }());
    const std::string dump = ipc_test::hex_line(payload);

    vek_status_t status = 0;
    std::vector<std::string> output;
    std::size_t heap_before = 0, heap_after = 0;
    auto run = [&](long nth) {
        StdoutCapture out;
        heap_before = heap_in_use();
        Sweep::arm(nth);
        status = vek_linux_ipc_send(ctx, buf.data(), static_cast<std::uint32_t>(buf.size()));
        Sweep::disarm();
        heap_after = heap_in_use();
        output = ipc_test::lines(out.stop());
    };
    auto wire = [&] {
        Bytes got(frame.size());
        return test_peer::read_exact(peer, got.data(), got.size(), 5000) ? got : Bytes{};
    };

    const std::vector<Site> sites = {
        {"tracing message",
         [&] {
             // The message passed the filter, so its hex dump follows the
             // failure line, and the frame goes out all the same.
             EXPECT_EQ(status, VEK_STATUS_SUCCESS);
             EXPECT_EQ(output, (std::vector<std::string>{kNoMemory, dump}));
             EXPECT_EQ(wire(), frame);
         }},
        {"frame buffer",
         [&] {
             EXPECT_EQ(status, VEK_STATUS_FAILURE);
             EXPECT_EQ(output, (std::vector<std::string>{trace, dump})) << "no failure message";
             EXPECT_EQ(ipc_test::waiting(peer), 0) << "nothing was written";
         }},
    };

    run(0);
    ASSERT_EQ(status, VEK_STATUS_SUCCESS);
    ASSERT_EQ(Sweep::last_count, static_cast<long>(sites.size())) << "allocations of one send";
    ASSERT_EQ(output, (std::vector<std::string>{trace, dump}));
    ASSERT_EQ(wire(), frame);

    for (std::size_t i = 0; i < sites.size(); ++i) {
        SCOPED_TRACE("allocation " + std::to_string(i + 1) + ": " + sites[i].what);
        run(static_cast<long>(i + 1));
        sites[i].check();
        EXPECT_EQ(heap_after, heap_before) << "the frame buffer is released";

        run(0);
        EXPECT_EQ(status, VEK_STATUS_SUCCESS) << "the next send works again";
        EXPECT_EQ(wire(), frame);
        EXPECT_EQ(heap_after, heap_before);
    }
}

// ---- The frame reader --------------------------------------------------

TEST(ReaderSweep, EveryAllocationFailsCleanly) {
    vek_test::enable_output();
    ipc_test::SocketPair pair = ipc_test::socket_pair();
    ASSERT_TRUE(pair.ours.valid());
    const int ours = pair.ours.get();
    const int peer = pair.peer.get();
    {
        StdoutCapture warm;
        vek_platform_debug(VEK_DBG_VEKS | VEK_DBG_ERR, "warm up\n");
    }

    const Bytes payload = ipc_test::pattern(20, 9);
    const Bytes frame = test_peer::make_frame(payload);
    const std::string chunk = l("[ALL]", "Reading 21 returned 21 tmp_rd:21");

    std::uint8_t *got = nullptr;
    std::int32_t len = -7;
    Bytes result;
    result.reserve(64);
    std::vector<std::string> output;
    std::size_t heap_before = 0, heap_after = 0;
    auto run = [&](long nth) {
        const int before = ipc_test::waiting(ours);
        ASSERT_TRUE(ipc_test::put(peer, frame));
        ASSERT_TRUE(ipc_test::await_waiting(ours, before + static_cast<int>(frame.size())));
        StdoutCapture out;
        heap_before = heap_in_use();
        len = -7;
        Sweep::arm(nth);
        got = vek_ipc_read_message(ours, &len);
        Sweep::disarm();
        // result has its room already: copying takes nothing from the heap.
        result.clear();
        if (got != nullptr) {
            result.assign(got, got + frame.size() + 1);
        }
        std::free(got);
        heap_after = heap_in_use();
        output = ipc_test::lines(out.stop());
    };
    Bytes expected = frame;
    expected.push_back(0);

    const std::vector<Site> sites = {
        {"frame buffer",
         [&] {
             EXPECT_EQ(got, nullptr);
             EXPECT_EQ(len, 0);
             EXPECT_EQ(output,
                       std::vector<std::string>{l("[ERR]", "Unable to allocate memory for ipc read.")});
             // The length field was consumed and the rest stays in the
             // socket, owed: the next read throws it away before its frame.
             EXPECT_EQ(ipc_test::waiting(ours), static_cast<int>(frame.size()) - 4);
         }},
        {"tracing message",
         [&] {
             EXPECT_EQ(len, static_cast<std::int32_t>(frame.size()));
             EXPECT_EQ(result, expected);
             EXPECT_EQ(output, std::vector<std::string>{kNoMemory});
         }},
    };

    run(0);
    ASSERT_EQ(result, expected);
    ASSERT_EQ(Sweep::last_count, static_cast<long>(sites.size())) << "allocations of one read of one chunk";
    ASSERT_EQ(output, std::vector<std::string>{chunk});

    for (std::size_t i = 0; i < sites.size(); ++i) {
        SCOPED_TRACE("allocation " + std::to_string(i + 1) + ": " + sites[i].what);
        run(static_cast<long>(i + 1));
        sites[i].check();
        EXPECT_EQ(heap_after, heap_before) << "nothing is left behind";

        run(0);
        EXPECT_EQ(len, static_cast<std::int32_t>(frame.size())) << "the next read works again";
        EXPECT_EQ(result, expected);
        EXPECT_EQ(output, std::vector<std::string>{chunk});
        EXPECT_EQ(heap_after, heap_before);
    }
    vek_test::disable_output();
}

// ---- Receive -----------------------------------------------------------

using ReceiveSweep = ChannelSweep;

TEST_F(ReceiveSweep, EveryAllocationFailsCleanly) {
    const Bytes payload = ipc_test::pattern(10, 3);
    const Bytes frame = test_peer::make_frame(payload);
    std::uint8_t sentinel_byte = 0;
    std::uint8_t *const sentinel = &sentinel_byte;

    const std::string poll_trace = l("[ALL]", "poll_with_retry attempt 1 (1 allowed)");
    const std::string chunk = l("[ALL]", "Reading 11 returned 11 tmp_rd:11");
    const std::string received = l("[ALL]", "Received 15 bytes VEKC_TO_VEKS_SYNC:");
    const std::string dump = ipc_test::hex_line(frame);
    const std::string dequeue_error = l("[ERR]", "IPC message dequeue error:VEK_STATUS_FAILURE");
    const std::vector<std::string> normal = {poll_trace, chunk, received, dump};

    vek_status_t status = 0;
    std::uint8_t *msg = nullptr;
    std::int32_t len = -7;
    Bytes handed;
    handed.reserve(64);  // copying into it takes nothing from the heap
    std::vector<std::string> output;
    std::size_t heap_before = 0, heap_after = 0;
    // The call after a failed hand-out, which must hand the message out.
    vek_status_t next_status = 0;
    Bytes next_handed;
    next_handed.reserve(64);
    // One receive with a frame waiting; takes what it hands out.
    auto receive = [&](long nth, bool with_frame) {
        if (with_frame) {
            const int before = ipc_test::waiting(ctx->fd);
            ASSERT_TRUE(ipc_test::put(peer, frame));
            ASSERT_TRUE(ipc_test::await_waiting(ctx->fd, before + static_cast<int>(frame.size())));
        }
        msg = sentinel;
        len = -7;
        Sweep::arm(nth);
        status = vek_linux_ipc_receive(ctx, 2000, &msg, &len);
        Sweep::disarm();
        handed.clear();
        if (len > 0 && msg != nullptr && msg != sentinel) {
            handed.assign(msg, msg + len);
        }
        if (msg != sentinel) {
            vek_linux_mem_free(msg);
        }
    };
    // One receive under a failure of its nth allocation; when that left the
    // message queued, a second call with nothing readable follows inside the
    // same measurement.
    auto run = [&](long nth) {
        StdoutCapture out;
        heap_before = heap_in_use();
        receive(nth, true);
        next_status = 0;
        next_handed.clear();
        const bool left_queued = ctx->msg_queue != nullptr && ctx->msg_queue->len > 0;
        if (left_queued) {
            const vek_status_t first_status = status;
            std::uint8_t *const first_msg = msg;
            const std::int32_t first_len = len;
            receive(0, false);
            next_status = status;
            next_handed.assign(handed.begin(), handed.end());
            status = first_status;
            msg = first_msg;
            len = first_len;
            handed.clear();
        }
        heap_after = heap_in_use();
        output = ipc_test::lines(out.stop());
    };
    auto lost = [&](const std::string &what) {
        EXPECT_EQ(status, VEK_STATUS_FAILURE) << what;
        EXPECT_EQ(msg, sentinel) << "nothing was handed out";
        EXPECT_EQ(len, 0);
        EXPECT_EQ(output, (std::vector<std::string>{poll_trace, chunk, received, dump, dequeue_error}));
        EXPECT_EQ(ctx->msg_queue, nullptr) << "the message being split is lost";
        EXPECT_EQ(ipc_test::waiting(ctx->fd), 0) << "the frame was read whole";
    };

    const std::vector<Site> sites = {
        {"poll trace",
         [&] {
             EXPECT_EQ(status, VEK_STATUS_SUCCESS);
             EXPECT_EQ(handed, payload);
             EXPECT_EQ(output, (std::vector<std::string>{kNoMemory, chunk, received, dump}));
         }},
        {"frame buffer of the reader",
         [&] {
             EXPECT_EQ(status, VEK_STATUS_IPC_NO_PEER);
             EXPECT_EQ(msg, sentinel);
             EXPECT_EQ(len, 0);
             EXPECT_EQ(
                 output,
                 (std::vector<std::string>{
                     poll_trace, l("[ERR]", "Unable to allocate memory for ipc read."),
                     l("[ERR]", "VEKS closed the socket without responding"),
                     l("[INFO]",
                       "Didn't receive anything. : VEK_STATUS_IPC_NO_PEER. finding messages from queue .."),
                     dequeue_error}));
             // The length field was consumed; the rest stays, owed, and the
             // next receive throws it away before its own frame.
             EXPECT_EQ(ipc_test::waiting(ctx->fd), static_cast<int>(frame.size()) - 4);
         }},
        {"chunk trace of the reader",
         [&] {
             EXPECT_EQ(status, VEK_STATUS_SUCCESS);
             EXPECT_EQ(handed, payload);
             EXPECT_EQ(output, (std::vector<std::string>{poll_trace, kNoMemory, received, dump}));
         }},
        {"received trace",
         [&] {
             // It passed the filter, so the hex dump follows the failure line.
             EXPECT_EQ(status, VEK_STATUS_SUCCESS);
             EXPECT_EQ(handed, payload);
             EXPECT_EQ(output, (std::vector<std::string>{poll_trace, chunk, kNoMemory, dump}));
         }},
        {"queue node", [&] { lost("node"); }},
        {"payload copy of the node", [&] { lost("payload copy"); }},
        {"caller's copy",
         [&] {
             EXPECT_EQ(status, VEK_STATUS_SUCCESS);
             EXPECT_EQ(msg, nullptr) << "the caller's pointer is cleared";
             EXPECT_EQ(len, 0);
             // The next call does not wait: nothing is readable, and the
             // message that stayed queued is handed out.
             EXPECT_EQ(next_status, VEK_STATUS_IPC_TIMEOUT);
             EXPECT_EQ(next_handed, payload);
             EXPECT_EQ(ctx->msg_queue, nullptr);
             EXPECT_EQ(output, (std::vector<std::string>{
                                   poll_trace, chunk, received, dump, dequeue_error, poll_trace,
                                   l("[ERR]", "Timeout after 2000ms on read from VEKS"),
                                   l("[INFO]",
                                     "Didn't receive anything. : VEK_STATUS_IPC_TIMEOUT. finding "
                                     "messages from queue ..")}));
         }},
    };

    run(0);
    ASSERT_EQ(status, VEK_STATUS_SUCCESS);
    ASSERT_EQ(handed, payload);
    ASSERT_EQ(output, normal);
    ASSERT_EQ(next_status, 0u) << "nothing stayed queued";
    ASSERT_EQ(Sweep::last_count, static_cast<long>(sites.size())) << "allocations of one receive";

    for (std::size_t i = 0; i < sites.size(); ++i) {
        SCOPED_TRACE("allocation " + std::to_string(i + 1) + ": " + sites[i].what);
        run(static_cast<long>(i + 1));
        sites[i].check();
        EXPECT_EQ(heap_after, heap_before) << "everything else is released";

        run(0);
        EXPECT_EQ(status, VEK_STATUS_SUCCESS) << "the next receive works again";
        EXPECT_EQ(handed, payload);
        EXPECT_EQ(output, normal);
        EXPECT_EQ(heap_after, heap_before);
    }
}

}  // namespace
