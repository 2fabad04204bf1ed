// Every system call that open, send, receive (with the frame reader), close,
// authorization and the sleep make, failed in turn at each of its call sites
// with each error number that changes what the library must do, and cut
// short where a call moves bytes.  Each row checks the status and the lines
// of that failure, that the heap and the descriptors are back where they
// were, what the handle, context and stream hold afterwards, and that the
// next call works.  The calls are made to fail by the interposer of
// support/sys_fault.cpp, linked into this program only.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "child.h"
#include "debug_env.h"
#include "heap.h"
#include "ipc_fixture.h"
#include "open_fixture.h"
#include "sys_fault.h"
#include "vek_linux_common.h"

using ipc_test::Bytes;
using vek_test::Call;
using vek_test::Fault;
using vek_test::StdoutCapture;

namespace {

std::string l(const std::string &mark, const std::string &text) {
    return "<TS> VEKS: " + mark + " " + text;
}

Fault fails(Call call, int err, int nth = 1) {
    return Fault{call, nth, err, -1, false};
}
Fault fails_from(Call call, int err, int nth) {
    return Fault{call, nth, err, -1, true};
}
Fault moves(Call call, long bytes, int nth = 1) {
    return Fault{call, nth, 0, bytes, false};
}

// Heap bytes and open descriptors, taken around the call under test.
struct Figures {
    std::size_t heap = 0;
    int fds = 0;
    static Figures now() { return {vek_test::heap_in_use(), open_test::fd_count()}; }
    bool operator==(const Figures &o) const { return heap == o.heap && fds == o.fds; }
};

std::ostream &operator<<(std::ostream &os, const Figures &f) {
    return os << "heap " << f.heap << " bytes, " << f.fds << " descriptors";
}

// Runs call with the faults armed only around it.
template <typename F>
auto under(const std::vector<Fault> &faults, F call) {
    vek_test::arm_faults(faults);
    auto result = call();
    vek_test::disarm_faults();
    return result;
}

// Every table row is named by its own text and printed the same way.
struct Named {
    const char *name;
};
template <typename Row>
std::string row_name(const ::testing::TestParamInfo<Row> &info) {
    return info.param.name;
}
std::ostream &operator<<(std::ostream &os, const Named &row) {
    return os << row.name;
}

void warm_up() {
    // The first line of the process takes the stdio buffer and loads the
    // time zone: done outside every measurement.
    StdoutCapture warm;
    vek_platform_debug(VEK_DBG_VEKS | VEK_DBG_ERR, "warm up\n");
}

TEST(SweepFigures, AreExactAndTheInterposerPassesCallsThrough) {
    ASSERT_TRUE(vek_test::heap_is_exact());
    // Armed with nothing: every call passes and is counted.
    ipc_test::SocketPair pair = ipc_test::socket_pair();
    ASSERT_TRUE(pair.ours.valid());
    const std::uint8_t byte = 7;
    std::uint8_t got = 0;
    const ssize_t n =
        under({}, [&] { return ::write(pair.peer.get(), &byte, 1) + ::read(pair.ours.get(), &got, 1); });
    EXPECT_EQ(n, 2);
    EXPECT_EQ(got, 7);
    EXPECT_EQ(vek_test::calls_of(Call::write), 1);
    EXPECT_EQ(vek_test::calls_of(Call::read), 1);
    // Armed: the first read fails and does nothing, the second passes.
    ASSERT_EQ(::write(pair.peer.get(), &byte, 1), 1);
    got = 0;
    int first_errno = 0;
    const ssize_t second = under({fails(Call::read, EINTR)}, [&] {
        if (::read(pair.ours.get(), &got, 1) < 0) first_errno = errno;
        EXPECT_EQ(ipc_test::waiting(pair.ours.get()), 1) << "the failed read took nothing";
        return ::read(pair.ours.get(), &got, 1);
    });
    EXPECT_EQ(first_errno, EINTR);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(got, 7);
}

// ---- Open ----------------------------------------------------------------

struct OpenRow : Named {
    bool tcp;
    std::vector<Fault> faults;  // the first one fails the socket or the connect
    vek_status_t status;
};

class OpenFaults : public ::testing::TestWithParam<OpenRow> {
protected:
    void SetUp() override {
        vek_test::enable_output();
        if (GetParam().tcp) {
            listener.emplace(test_peer::Listener::tcp_loopback());
            set_vekc_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
            set_vek_ipc_vekc_port(listener->port());
        } else {
            const std::string id = open_test::use_own_id("sc");
            path = test_peer::listener_path(1, "", id);
            listener.emplace(test_peer::Listener::unix_at(path));
        }
        // The first open of the process loads what the system needs once.
        StdoutCapture warm;
        ipc_ctx *h = nullptr;
        ASSERT_EQ(vek_linux_ipc_open(1, nullptr, &h), VEK_STATUS_SUCCESS);
        vek_linux_ipc_close(&h);
        ASSERT_TRUE(listener->accept(5000).valid());
    }
    void TearDown() override { vek_test::disable_output(); }

    // The lines of the row's failure.
    std::vector<std::string> failure_lines() const {
        const OpenRow &row = GetParam();
        if (row.faults.front().call == Call::socket) {
            return {l("[ERR]", "Error on socket creation")};
        }
        const std::string reason = std::strerror(row.faults.front().err);
        if (row.tcp) {
            return {open_test::kConnectTrace, l("[ERR]", "Error " + reason + " connecting to 127.0.0.1:" +
                                                             std::to_string(listener->port()))};
        }
        return {open_test::kConnectTrace, l("[ERR]", "Error connecting to " + path + " socket " + reason)};
    }

    std::optional<test_peer::Listener> listener;
    std::string path;
};

TEST_P(OpenFaults, FailWithTheirStatusAndMessageAndLeaveNothingBehind) {
    const OpenRow &row = GetParam();
    ipc_ctx *handle = open_test::sentinel();
    StdoutCapture out;
    const Figures before = Figures::now();
    const vek_status_t status = under(row.faults, [&] { return vek_linux_ipc_open(1, nullptr, &handle); });
    const Figures after = Figures::now();
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(ipc_test::lines(out.take()), failure_lines());
    EXPECT_EQ(after, before) << "the context, the path and the socket are released";
    EXPECT_EQ(handle, open_test::sentinel()) << "the handle is written only on success";
    const int made_socket = row.faults.front().call == Call::socket ? 0 : 1;
    EXPECT_EQ(vek_test::calls_of(Call::connect), made_socket);
    EXPECT_EQ(vek_test::calls_of(Call::close), made_socket) << "a socket that was made is closed once";
    EXPECT_FALSE(listener->accept(0).valid()) << "nothing reached the listener";

    // The next open works.
    handle = nullptr;
    ASSERT_EQ(vek_linux_ipc_open(1, nullptr, &handle), VEK_STATUS_SUCCESS);
    EXPECT_TRUE(listener->accept(5000).valid());
    EXPECT_EQ(vek_linux_ipc_close(&handle), VEK_STATUS_SUCCESS);
    EXPECT_EQ(Figures::now(), before);
}

// socket(2): out of descriptors, out of buffers or memory, refused.
// connect(2): interrupted, no room in the peer's backlog or routing cache,
// refused by permission or by nobody listening, timed out, still in
// progress, unreachable.  A failed open also survives a failing close.
const OpenRow kOpenRows[] = {
    {{"UnixSocketEMFILE"}, false, {fails(Call::socket, EMFILE)}, VEK_STATUS_FAILURE},
    {{"UnixSocketENFILE"}, false, {fails(Call::socket, ENFILE)}, VEK_STATUS_FAILURE},
    {{"UnixSocketENOBUFS"}, false, {fails(Call::socket, ENOBUFS)}, VEK_STATUS_FAILURE},
    {{"UnixSocketENOMEM"}, false, {fails(Call::socket, ENOMEM)}, VEK_STATUS_FAILURE},
    {{"UnixSocketEACCES"}, false, {fails(Call::socket, EACCES)}, VEK_STATUS_FAILURE},
    {{"UnixConnectEINTR"}, false, {fails(Call::connect, EINTR)}, VEK_STATUS_FAILURE},
    {{"UnixConnectEAGAIN"}, false, {fails(Call::connect, EAGAIN)}, VEK_STATUS_FAILURE},
    {{"UnixConnectEACCES"}, false, {fails(Call::connect, EACCES)}, VEK_STATUS_FAILURE},
    {{"UnixConnectETIMEDOUT"}, false, {fails(Call::connect, ETIMEDOUT)}, VEK_STATUS_FAILURE},
    {{"UnixConnectEINPROGRESS"}, false, {fails(Call::connect, EINPROGRESS)}, VEK_STATUS_FAILURE},
    {{"UnixConnectECONNREFUSED"}, false, {fails(Call::connect, ECONNREFUSED)}, VEK_STATUS_IPC_NO_PEER},
    {{"UnixConnectENOENT"}, false, {fails(Call::connect, ENOENT)}, VEK_STATUS_IPC_NO_PEER},
    {{"UnixConnectEINTRThenCloseEINTR"},
     false,
     {fails(Call::connect, EINTR), fails(Call::close, EINTR)},
     VEK_STATUS_FAILURE},
    {{"TcpSocketEMFILE"}, true, {fails(Call::socket, EMFILE)}, VEK_STATUS_FAILURE},
    {{"TcpSocketENFILE"}, true, {fails(Call::socket, ENFILE)}, VEK_STATUS_FAILURE},
    {{"TcpSocketENOBUFS"}, true, {fails(Call::socket, ENOBUFS)}, VEK_STATUS_FAILURE},
    {{"TcpSocketENOMEM"}, true, {fails(Call::socket, ENOMEM)}, VEK_STATUS_FAILURE},
    {{"TcpSocketEACCES"}, true, {fails(Call::socket, EACCES)}, VEK_STATUS_FAILURE},
    {{"TcpConnectEINTR"}, true, {fails(Call::connect, EINTR)}, VEK_STATUS_FAILURE},
    {{"TcpConnectEAGAIN"}, true, {fails(Call::connect, EAGAIN)}, VEK_STATUS_FAILURE},
    {{"TcpConnectEACCES"}, true, {fails(Call::connect, EACCES)}, VEK_STATUS_FAILURE},
    {{"TcpConnectETIMEDOUT"}, true, {fails(Call::connect, ETIMEDOUT)}, VEK_STATUS_FAILURE},
    {{"TcpConnectEINPROGRESS"}, true, {fails(Call::connect, EINPROGRESS)}, VEK_STATUS_FAILURE},
    {{"TcpConnectECONNREFUSED"}, true, {fails(Call::connect, ECONNREFUSED)}, VEK_STATUS_FAILURE},
    {{"TcpConnectENETUNREACH"}, true, {fails(Call::connect, ENETUNREACH)}, VEK_STATUS_FAILURE},
    {{"TcpConnectEINTRThenCloseEIO"},
     true,
     {fails(Call::connect, EINTR), fails(Call::close, EIO)},
     VEK_STATUS_FAILURE},
};
INSTANTIATE_TEST_SUITE_P(Calls, OpenFaults, ::testing::ValuesIn(kOpenRows), row_name<OpenRow>);

// A real signal, not the interposer: a connect that blocks on a listener
// whose queue is full is interrupted by a timer whose handler does not
// restart calls.  The open fails on its one attempt, as any failed connect
// does, with nothing left behind, and the host may open again.
void on_timer(int) {}

TEST(ConnectInterrupted, ByARealSignalFailsCleanlyAndTheNextOpenWorks) {
    vek_test::enable_output();
    const std::string id = open_test::use_own_id("si");
    const std::string path = test_peer::listener_path(1, "", id);
    test_peer::Listener listener = test_peer::Listener::unix_at(path);
    {
        StdoutCapture warm;
        ipc_ctx *h = nullptr;
        ASSERT_EQ(vek_linux_ipc_open(1, nullptr, &h), VEK_STATUS_SUCCESS);
        vek_linux_ipc_close(&h);
        ASSERT_TRUE(listener.accept(5000).valid());
    }
    // The smallest queue, filled by connections nobody accepts.
    ASSERT_EQ(::listen(listener.fd(), 0), 0);
    std::vector<test_peer::Fd> queued;
    for (;;) {
        test_peer::Fd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::connect(c.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
            break;
        }
        queued.push_back(std::move(c));
        ASSERT_LT(queued.size(), 1000u) << "the listener's queue never filled";
    }

    struct sigaction interrupt {};
    interrupt.sa_handler = on_timer;  // no SA_RESTART: the blocked call returns EINTR
    ASSERT_EQ(::sigaction(SIGALRM, &interrupt, nullptr), 0);
    // Repeating, so that a tick that comes before the connect blocks is no
    // matter: the next one ends it.
    const itimerval every_20ms{{0, 20000}, {0, 20000}};
    const itimerval off{};
    ipc_ctx *handle = open_test::sentinel();
    StdoutCapture out;
    const Figures before = Figures::now();
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every_20ms, nullptr), 0);
    const vek_status_t status = vek_linux_ipc_open(1, nullptr, &handle);
    ::setitimer(ITIMER_REAL, &off, nullptr);
    const Figures after = Figures::now();
    EXPECT_EQ(status, VEK_STATUS_FAILURE);
    EXPECT_EQ(handle, open_test::sentinel());
    EXPECT_EQ(after, before);
    EXPECT_EQ(ipc_test::lines(out.stop()),
              (std::vector<std::string>{
                  open_test::kConnectTrace,
                  l("[ERR]", "Error connecting to " + path + " socket Interrupted system call")}));

    // Once the queue has room again the next open connects.
    vek_test::disable_output();
    queued.clear();
    while (listener.accept(0).valid()) {
    }
    handle = nullptr;
    ASSERT_EQ(vek_linux_ipc_open(1, nullptr, &handle), VEK_STATUS_SUCCESS);
    EXPECT_EQ(vek_linux_ipc_close(&handle), VEK_STATUS_SUCCESS);
}

// ---- Close ---------------------------------------------------------------

struct CloseRow : Named {
    int err;
};

class CloseFaults : public ::testing::TestWithParam<CloseRow> {};

// Linux releases the descriptor whatever close reports; the close of a
// channel ignores the result and releases everything all the same.
TEST_P(CloseFaults, AreIgnoredAndReleaseEverything) {
    vek_test::enable_output();
    {
        // The first channel and line of the process load what the system
        // needs once: done outside the measurement.
        StdoutCapture warm;
        ipc_test::Channel first(ipc_test::Transport::unix_domain);
        ASSERT_TRUE(first.ok());
    }
    const Figures before = Figures::now();
    std::optional<ipc_test::Channel> channel;
    {
        StdoutCapture quiet;
        channel.emplace(ipc_test::Transport::unix_domain);
    }
    ASSERT_TRUE(channel->ok());
    channel->peer.reset();
    StdoutCapture out;
    const vek_status_t status =
        under({fails(Call::close, GetParam().err)}, [&] { return vek_linux_ipc_close(&channel->ctx); });
    EXPECT_EQ(status, VEK_STATUS_SUCCESS);
    EXPECT_EQ(channel->ctx, nullptr) << "the handle is cleared";
    EXPECT_EQ(vek_test::calls_of(Call::close), 1);
    EXPECT_EQ(out.stop(), "") << "close logs nothing";
    channel.reset();
    EXPECT_EQ(Figures::now(), before) << "queue, socket and context are released";

    // The next channel opens and closes.
    vek_test::disable_output();
    channel.emplace(ipc_test::Transport::unix_domain);
    ASSERT_TRUE(channel->ok());
    EXPECT_EQ(vek_linux_ipc_close(&channel->ctx), VEK_STATUS_SUCCESS);
    EXPECT_EQ(vek_linux_ipc_close(&channel->ctx), VEK_STATUS_INVALID_PARAM);
}

const CloseRow kCloseRows[] = {{{"EINTR"}, EINTR}, {{"EIO"}, EIO}, {{"EBADF"}, EBADF}};
INSTANTIATE_TEST_SUITE_P(Calls, CloseFaults, ::testing::ValuesIn(kCloseRows), row_name<CloseRow>);

// ---- Send ----------------------------------------------------------------

enum class Descriptor { socket, pipe };

// How a send ends under its faults.
enum class Sent {
    whole,      // the faults only interrupted or cut writes short: the rest followed
    nothing,    // the first write failed outright: nothing on the wire
    cut_short,  // part went out, then a write failed: the start is on the wire
};

struct SendRow : Named {
    Descriptor descriptor;
    std::vector<Fault> faults;
    Sent sent;
    long moved = 0;  // bytes on the wire when the send ends short
    int err = 0;     // the error in the message; 0: what errno held before
};
class SendFaults : public ::testing::TestWithParam<SendRow> {
protected:
    void SetUp() override {
        if (GetParam().descriptor == Descriptor::socket) {
            channel.emplace(ipc_test::Transport::unix_domain);
            ASSERT_TRUE(channel->ok());
            ctx = channel->ctx;
            reader = channel->peer.get();
        } else {
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            pipe_read = test_peer::Fd(fds[0]);
            pipe_write = test_peer::Fd(fds[1]);
            pipe_ctx.fd = pipe_write.get();
            pipe_ctx.ipc_type = VEK_IPC_TYPE_VEKC_SYNC;
            ctx = &pipe_ctx;
            reader = pipe_read.get();
        }
        vek_test::enable_output();
        warm_up();
    }
    void TearDown() override { vek_test::disable_output(); }

    std::optional<ipc_test::Channel> channel;
    test_peer::Fd pipe_read, pipe_write;
    ipc_ctx pipe_ctx{};
    ipc_ctx *ctx = nullptr;
    int reader = -1;
};

TEST_P(SendFaults, SendTheFrameWholeOrReportWhatWentOut) {
    const SendRow &row = GetParam();
    const Bytes payload = ipc_test::pattern(12);
    Bytes buf(4 + payload.size(), 0xAA);  // the reserved slot, then the payload
    std::copy(payload.begin(), payload.end(), buf.begin() + 4);
    const Bytes frame = test_peer::make_frame(payload);
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<void *>(ctx));
    const std::vector<std::string> traced = {
        l("[ALL]", "Sending 12 bytes on ipc_ctx " + std::string(address)), ipc_test::hex_line(payload)};
    const std::string at = " writing socket " + std::to_string(ctx->fd) + ". ipc_msg_len=17";

    StdoutCapture out;
    const Figures before = Figures::now();
    const vek_status_t status = under(row.faults, [&] {
        errno = EDOM;  // a write that moves bytes sets none: the message shows what was there
        return vek_linux_ipc_send(ctx, buf.data(), static_cast<std::uint32_t>(buf.size()));
    });
    EXPECT_EQ(Figures::now(), before) << "the frame buffer is released";
    EXPECT_EQ(status, row.sent == Sent::whole ? VEK_STATUS_SUCCESS : VEK_STATUS_IPC_IO_ERROR);
    const int err = row.err == 0 ? EDOM : row.err;
    const std::string errno_text = std::to_string(err) + " (" + std::strerror(err) + ")";
    std::vector<std::string> expected = traced;
    if (row.sent == Sent::nothing && row.moved < 0) {
        expected.push_back(l("[ERR]", "Errno " + errno_text + at));
    } else if (row.sent != Sent::whole) {
        expected.push_back(l("[ERR]", "Partial write Errno " + errno_text + at +
                                          " written=" + std::to_string(std::max(row.moved, 0L))));
    }
    EXPECT_EQ(ipc_test::lines(out.take()), expected);
    // Every write goes through send first; a pipe's then through write.
    const int writes = vek_test::calls_of(Call::send) + vek_test::calls_of(Call::write);
    EXPECT_GE(writes, 1);

    if (row.sent == Sent::whole) {
        Bytes whole(frame.size());
        ASSERT_TRUE(test_peer::read_exact(reader, whole.data(), whole.size(), 5000));
        EXPECT_EQ(whole, frame);
    } else {
        const std::size_t moved = static_cast<std::size_t>(std::max(row.moved, 0L));
        EXPECT_EQ(ipc_test::waiting(reader), static_cast<int>(moved));
        Bytes start(moved);
        ASSERT_TRUE(test_peer::read_exact(reader, start.data(), start.size(), 1000));
        EXPECT_EQ(start, Bytes(frame.begin(), frame.begin() + static_cast<long>(moved)));
    }
    if (row.sent == Sent::cut_short && row.descriptor == Descriptor::socket) {
        // Half a frame on the wire: the peer sees the end of the stream, never
        // a later frame read on from the middle of this one.
        char byte = 0;
        EXPECT_EQ(::recv(reader, &byte, 1, MSG_DONTWAIT), 0);
        return;
    }
    // Otherwise the channel stays open and the next send works.
    EXPECT_EQ(vek_linux_ipc_send(ctx, buf.data(), static_cast<std::uint32_t>(buf.size())),
              VEK_STATUS_SUCCESS);
    EXPECT_EQ(ipc_test::lines(out.stop()), traced);
    Bytes whole(frame.size());
    ASSERT_TRUE(test_peer::read_exact(reader, whole.data(), whole.size(), 5000));
    EXPECT_EQ(whole, frame);
}

// send(2) on the socket and write(2) on a pipe: interrupted, cut short and
// going on, failing before a byte moved (no room, no buffers or memory,
// reset, gone, not open), failing after part of the frame went out; and a
// signal mask that cannot be set around the pipe's write.
const SendRow kSendRows[] = {
    {{"SendEINTR"}, Descriptor::socket, {fails(Call::send, EINTR)}, Sent::whole},
    {{"SendEINTRTwice"},
     Descriptor::socket,
     {fails(Call::send, EINTR), fails(Call::send, EINTR, 2)},
     Sent::whole},
    {{"SendPartial5Of17"}, Descriptor::socket, {moves(Call::send, 5)}, Sent::whole},
    {{"SendPartial5ThenEINTR"},
     Descriptor::socket,
     {moves(Call::send, 5), fails(Call::send, EINTR, 2)},
     Sent::whole},
    {{"SendEAGAIN"}, Descriptor::socket, {fails(Call::send, EAGAIN)}, Sent::nothing, -1, EAGAIN},
    {{"SendENOBUFS"}, Descriptor::socket, {fails(Call::send, ENOBUFS)}, Sent::nothing, -1, ENOBUFS},
    {{"SendENOMEM"}, Descriptor::socket, {fails(Call::send, ENOMEM)}, Sent::nothing, -1, ENOMEM},
    {{"SendECONNRESET"}, Descriptor::socket, {fails(Call::send, ECONNRESET)}, Sent::nothing, -1, ECONNRESET},
    {{"SendEPIPE"}, Descriptor::socket, {fails(Call::send, EPIPE)}, Sent::nothing, -1, EPIPE},
    {{"SendEBADF"}, Descriptor::socket, {fails(Call::send, EBADF)}, Sent::nothing, -1, EBADF},
    {{"SendPartial0Of17"}, Descriptor::socket, {moves(Call::send, 0)}, Sent::nothing, 0},
    {{"SendPartial5ThenEPIPE"},
     Descriptor::socket,
     {moves(Call::send, 5), fails(Call::send, EPIPE, 2)},
     Sent::cut_short,
     5,
     EPIPE},
    {{"SendPartial5ThenEAGAIN"},
     Descriptor::socket,
     {moves(Call::send, 5), fails(Call::send, EAGAIN, 2)},
     Sent::cut_short,
     5,
     EAGAIN},
    {{"SendPartial5Then0"},
     Descriptor::socket,
     {moves(Call::send, 5), moves(Call::send, 0, 2)},
     Sent::cut_short,
     5},
    {{"PipeWriteEINTR"}, Descriptor::pipe, {fails(Call::write, EINTR)}, Sent::whole},
    {{"PipeWritePartial16Of17"}, Descriptor::pipe, {moves(Call::write, 16)}, Sent::whole},
    {{"PipeWriteEAGAIN"}, Descriptor::pipe, {fails(Call::write, EAGAIN)}, Sent::nothing, -1, EAGAIN},
    {{"PipeWriteEPIPE"}, Descriptor::pipe, {fails(Call::write, EPIPE)}, Sent::nothing, -1, EPIPE},
    {{"PipeWriteEBADF"}, Descriptor::pipe, {fails(Call::write, EBADF)}, Sent::nothing, -1, EBADF},
    {{"PipeWriteENOSPC"}, Descriptor::pipe, {fails(Call::write, ENOSPC)}, Sent::nothing, -1, ENOSPC},
    // A pipe cannot be shut down: the start stays on its way.
    {{"PipeWritePartial16ThenEPIPE"},
     Descriptor::pipe,
     {moves(Call::write, 16), fails(Call::write, EPIPE, 2)},
     Sent::cut_short,
     16,
     EPIPE},
    // SIGPIPE cannot be blocked for the pipe's write: nothing is written,
    // rather than a write that could kill the host.  With standard output on
    // the capture's file, the traced hex dump blocks and restores the signal
    // first, so the send's is the third call.
    {{"PipeSigmaskEINVAL"},
     Descriptor::pipe,
     {fails(Call::pthread_sigmask, EINVAL, 3)},
     Sent::nothing,
     -1,
     EINVAL},
};
INSTANTIATE_TEST_SUITE_P(Calls, SendFaults, ::testing::ValuesIn(kSendRows), row_name<SendRow>);

// ---- Receive and the frame reader ----------------------------------------

// The calls of one receive of a 15-byte frame, in order: poll; FIONREAD 1;
// read 1 (the length field); a tick of nanosleep 1 and FIONREAD 2; read 2 (the
// 11 bytes of payload and checksum).
struct ReceiveRow : Named {
    std::vector<Fault> faults;
    vek_status_t status;
    // Lines between the poll's trace and the end; the frame's own lines
    // are "chunk", "received" and "dump" here.
    std::vector<std::string> lines;
    int left_in_socket;  // bytes of the frame still waiting afterwards
    int ticks;           // nanosleep calls (a tick, or the rest of an interrupted one)
    bool shuts = false;  // the connection was shut down: nothing follows
};

class ReceiveFaults : public ::testing::TestWithParam<ReceiveRow> {
protected:
    void SetUp() override {
        channel.emplace(ipc_test::Transport::unix_domain);
        ASSERT_TRUE(channel->ok());
        ctx = channel->ctx;
        peer = channel->peer.get();
        vek_test::enable_output();
        warm_up();
    }
    void TearDown() override { vek_test::disable_output(); }

    std::optional<ipc_test::Channel> channel;
    ipc_ctx *ctx = nullptr;
    int peer = -1;
};

const std::string kPollTrace = "<TS> VEKS: [ALL] poll_with_retry attempt 1 (1 allowed)";
const std::string kNoFrame[] = {
    "<TS> VEKS: [ERR] VEKS closed the socket without responding",
    "<TS> VEKS: [INFO] Didn't receive anything. : VEK_STATUS_IPC_NO_PEER. finding messages from queue ..",
    "<TS> VEKS: [ERR] IPC message dequeue error:VEK_STATUS_FAILURE"};

TEST_P(ReceiveFaults, GiveTheirStatusAndLinesAndTheNextReceiveWorks) {
    const ReceiveRow &row = GetParam();
    const Bytes payload = ipc_test::pattern(10, 3);
    const Bytes frame = test_peer::make_frame(payload);
    const std::string fd_text = std::to_string(ctx->fd);
    auto expand = [&](const std::vector<std::string> &marks) {
        std::vector<std::string> out{kPollTrace};
        for (const std::string &m : marks) {
            if (m == "chunk") {
                out.push_back(l("[ALL]", "Reading 11 returned 11 tmp_rd:11"));
            } else if (m == "received") {
                out.push_back(l("[ALL]", "Received 15 bytes VEKC_TO_VEKS_SYNC:"));
            } else if (m == "dump") {
                out.push_back(ipc_test::hex_line(frame));
            } else if (m == "no frame") {
                out.insert(out.end(), std::begin(kNoFrame), std::end(kNoFrame));
            } else {
                std::string line = m;
                const std::size_t fd_at = line.find("{fd}");
                if (fd_at != std::string::npos) line.replace(fd_at, 4, fd_text);
                out.push_back(line.rfind("[", 0) == 0 ? "<TS> VEKS: " + line : line);
            }
        }
        return out;
    };

    ASSERT_TRUE(ipc_test::put(peer, frame));
    ASSERT_TRUE(ipc_test::await_waiting(ctx->fd, static_cast<int>(frame.size())));
    std::uint8_t sentinel_byte = 0;
    std::uint8_t *msg = &sentinel_byte;
    std::int32_t len = -7;
    StdoutCapture out;
    Bytes handed;
    handed.reserve(payload.size());  // copying into it takes nothing from the heap
    const Figures before = Figures::now();
    const vek_status_t status =
        under(row.faults, [&] { return vek_linux_ipc_receive(ctx, 2000, &msg, &len); });
    if (msg != &sentinel_byte) {
        if (msg != nullptr && len > 0) handed.assign(msg, msg + len);
        vek_linux_mem_free(msg);
    }
    EXPECT_EQ(Figures::now(), before) << "everything but the handed-out copy is released";
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(ipc_test::lines(out.take()), expand(row.lines));
    if (row.status == VEK_STATUS_SUCCESS) {
        EXPECT_EQ(handed, payload);
    } else {
        EXPECT_EQ(msg, &sentinel_byte) << "nothing was handed out";
        EXPECT_EQ(len, row.status == VEK_STATUS_IPC_IO_ERROR ? -7 : 0);
    }
    EXPECT_EQ(ctx->msg_queue, nullptr);
    EXPECT_EQ(vek_test::calls_of(Call::nanosleep), row.ticks);
    EXPECT_EQ(vek_test::calls_of(Call::usleep), 0);
    EXPECT_EQ(ipc_test::waiting(ctx->fd), row.left_in_socket);

    if (row.shuts) {
        // Nothing can follow a cut length field: the peer sees the end of
        // the stream, and the next receive reports the closed channel.
        char byte = 0;
        EXPECT_EQ(::recv(peer, &byte, 1, MSG_DONTWAIT), 0);
        msg = &sentinel_byte;
        EXPECT_EQ(vek_linux_ipc_receive(ctx, 2000, &msg, &len), VEK_STATUS_IPC_NO_PEER);
        EXPECT_EQ(len, 0);
        EXPECT_EQ(ipc_test::lines(out.stop()), expand({"no frame"}));
        return;
    }
    // What a failure left of a frame that it gave up is owed: the next
    // receive throws it away and hands out the frame behind it.
    if (row.left_in_socket != static_cast<int>(frame.size())) {
        ASSERT_TRUE(ipc_test::put(peer, frame));
        ASSERT_TRUE(ipc_test::await_waiting(ctx->fd, row.left_in_socket + static_cast<int>(frame.size())));
    }
    msg = nullptr;
    EXPECT_EQ(vek_linux_ipc_receive(ctx, 2000, &msg, &len), VEK_STATUS_SUCCESS);
    ASSERT_EQ(len, 10);
    handed.assign(msg, msg + len);
    EXPECT_EQ(handed, payload);
    vek_linux_mem_free(msg);
    EXPECT_EQ(Figures::now(), before);
    EXPECT_EQ(ipc_test::lines(out.stop()), expand({"chunk", "received", "dump"}));
    EXPECT_EQ(ipc_test::waiting(ctx->fd), 0) << "the stream is aligned again";
}

const ReceiveRow kReceiveRows[] = {
    // poll(2): interrupted, out of memory.  Nothing is touched.
    {{"PollEINTR"},
     {fails(Call::poll, EINTR)},
     VEK_STATUS_IPC_IO_ERROR,
     {"[ERR] VEK IPC receive error = Interrupted system call"},
     15,
     0},
    {{"PollENOMEM"},
     {fails(Call::poll, ENOMEM)},
     VEK_STATUS_IPC_IO_ERROR,
     {"[ERR] VEK IPC receive error = Cannot allocate memory"},
     15,
     0},
    // The first FIONREAD: nothing is read.
    {{"FirstFionreadEBADF"},
     {fails(Call::ioctl_fionread, EBADF)},
     VEK_STATUS_IPC_NO_PEER,
     {"[ERR] ioctl fd = {fd} error 'Bad file descriptor'", "no frame"},
     15,
     0},
    {{"FirstFionreadENOTTY"},
     {fails(Call::ioctl_fionread, ENOTTY)},
     VEK_STATUS_IPC_NO_PEER,
     {"[ERR] ioctl fd = {fd} error 'Inappropriate ioctl for device'", "no frame"},
     15,
     0},
    // A FIONREAD inside a tick: its result is ignored and the count stays 0,
    // so one failure costs one more tick; failing on every tick gives up
    // after the chunk's 100 ticks.
    {{"TickFionreadEBADFOnce"},
     {fails(Call::ioctl_fionread, EBADF, 2)},
     VEK_STATUS_SUCCESS,
     {"chunk", "received", "dump"},
     0,
     2},
    {{"TickFionreadEBADFEveryTick"},
     {fails_from(Call::ioctl_fionread, EBADF, 2)},
     VEK_STATUS_IPC_NO_PEER,
     {"[ERR] Zero bytes from read", "no frame"},
     11,
     100},
    // The tick's sleep: an interrupted one sleeps on for what is left of
    // the tick, so a host's signals never shorten the wait.
    {{"TickNanosleepEINTR"},
     {fails(Call::nanosleep, EINTR)},
     VEK_STATUS_SUCCESS,
     {"chunk", "received", "dump"},
     0,
     2},
    {{"TickNanosleepEINTRThrice"},
     {fails(Call::nanosleep, EINTR), fails(Call::nanosleep, EINTR, 2), fails(Call::nanosleep, EINTR, 3)},
     VEK_STATUS_SUCCESS,
     {"chunk", "received", "dump"},
     0,
     4},
    // The length field's read: a failure reads nothing and the frame stays
    // for the next call; a short read leaves nothing to align on, and the
    // connection is shut down.
    {{"HeaderReadEINTR"},
     {fails(Call::read, EINTR)},
     VEK_STATUS_IPC_NO_PEER,
     {"[ERR] Invalid VEK IPC message length:-1", "no frame"},
     15,
     0},
    {{"HeaderReadEAGAIN"},
     {fails(Call::read, EAGAIN)},
     VEK_STATUS_IPC_NO_PEER,
     {"[ERR] Invalid VEK IPC message length:-1", "no frame"},
     15,
     0},
    {{"HeaderReadECONNRESET"},
     {fails(Call::read, ECONNRESET)},
     VEK_STATUS_IPC_NO_PEER,
     {"[ERR] Invalid VEK IPC message length:-1", "no frame"},
     15,
     0},
    {{"HeaderReadShort2Of4"},
     {moves(Call::read, 2)},
     VEK_STATUS_IPC_NO_PEER,
     {"[ERR] Invalid VEK IPC message length:2", "no frame"},
     0,
     0,
     true},
    {{"HeaderReadReturns0"},
     {moves(Call::read, 0)},
     VEK_STATUS_IPC_NO_PEER,
     {"[ERR] Invalid VEK IPC message length:0", "no frame"},
     15,
     0},
    // The body's read.  A signal before any byte moved waits for the chunk
    // again, as EAGAIN does: the frame is not dropped half read.
    {{"BodyReadEINTR"},
     {fails(Call::read, EINTR, 2)},
     VEK_STATUS_SUCCESS,
     {"[ALL] Reading 11 returned -1 tmp_rd:11", "[ERR] Read fd failure:Interrupted system call", "chunk",
      "received", "dump"},
     0,
     2},
    {{"BodyReadEAGAIN"},
     {fails(Call::read, EAGAIN, 2)},
     VEK_STATUS_SUCCESS,
     {"[ALL] Reading 11 returned -1 tmp_rd:11", "[ERR] EAGAIN:Resource temporarily unavailable", "chunk",
      "received", "dump"},
     0,
     2},
    {{"BodyReadECONNRESET"},
     {fails(Call::read, ECONNRESET, 2)},
     VEK_STATUS_IPC_NO_PEER,
     {"[ALL] Reading 11 returned -1 tmp_rd:11", "[ERR] Read fd failure:Connection reset by peer", "no frame"},
     11,
     1},
    {{"BodyReadEBADF"},
     {fails(Call::read, EBADF, 2)},
     VEK_STATUS_IPC_NO_PEER,
     {"[ALL] Reading 11 returned -1 tmp_rd:11", "[ERR] Read fd failure:Bad file descriptor", "no frame"},
     11,
     1},
    {{"BodyReadShort5Of11"},
     {moves(Call::read, 5, 2)},
     VEK_STATUS_SUCCESS,
     {"[ALL] Reading 11 returned 5 tmp_rd:11", "[ALL] Reading 6 returned 6 tmp_rd:6", "received", "dump"},
     0,
     2},
    {{"BodyReadReturns0"},
     {moves(Call::read, 0, 2)},
     VEK_STATUS_IPC_NO_PEER,
     {"[ALL] Reading 11 returned 0 tmp_rd:11", "[ERR] Zero bytes from read", "no frame"},
     11,
     1},
};
INSTANTIATE_TEST_SUITE_P(Calls, ReceiveFaults, ::testing::ValuesIn(kReceiveRows), row_name<ReceiveRow>);

// A failed poll leaves the queue alone too: a message that an earlier call
// could not hand out stays at the head, and the call after the failure hands
// it out without waiting.
TEST_F(ReceiveFaults, AFailedPollKeepsAQueuedMessageForTheNextCall) {
    const Bytes payload = ipc_test::pattern(10, 3);
    ASSERT_TRUE(ipc_test::put(peer, test_peer::make_frame(payload)));
    ASSERT_TRUE(ipc_test::await_waiting(ctx->fd, 15));
    std::uint8_t *msg = nullptr;
    std::int32_t len = 0;
    {
        StdoutCapture quiet;
        // The seventh zeroed block of a receive is the caller's copy.
        vek_test::CallocFailure copy_fails(7);
        ASSERT_EQ(vek_linux_ipc_receive(ctx, 2000, &msg, &len), VEK_STATUS_SUCCESS);
    }
    ASSERT_EQ(len, 0);
    ASSERT_NE(ctx->msg_queue, nullptr) << "the message stayed queued";
    ipc_msg_node *const queued = ctx->msg_queue;

    std::uint8_t sentinel_byte = 0;
    msg = &sentinel_byte;
    len = -7;
    StdoutCapture out;
    const Figures before = Figures::now();
    const vek_status_t status =
        under({fails(Call::poll, EINTR)}, [&] { return vek_linux_ipc_receive(ctx, 2000, &msg, &len); });
    EXPECT_EQ(Figures::now(), before);
    EXPECT_EQ(status, VEK_STATUS_IPC_IO_ERROR);
    EXPECT_EQ(ipc_test::lines(out.take()),
              (std::vector<std::string>{kPollTrace,
                                        l("[ERR]", "VEK IPC receive error = Interrupted system call")}));
    EXPECT_EQ(msg, &sentinel_byte);
    EXPECT_EQ(len, -7);
    EXPECT_EQ(ctx->msg_queue, queued) << "no dequeue";

    // Nothing is readable: the next call does not wait and hands it out.
    msg = nullptr;
    EXPECT_EQ(vek_linux_ipc_receive(ctx, 2000, &msg, &len), VEK_STATUS_IPC_TIMEOUT);
    ASSERT_EQ(len, 10);
    EXPECT_EQ(Bytes(msg, msg + len), payload);
    vek_linux_mem_free(msg);
    EXPECT_EQ(ctx->msg_queue, nullptr);
    out.stop();
}

// ---- Authorization -------------------------------------------------------

struct AuthorizeRow : Named {
    Fault fault;
    vek_status_t status;
    std::vector<std::string> lines;
    int user_lookups;
    int group_lookups;
};

class AuthorizeFaults : public ::testing::TestWithParam<AuthorizeRow> {};

TEST_P(AuthorizeFaults, RejectWithTheStepsMessageOrRetryAGrownBuffer) {
    const AuthorizeRow &row = GetParam();
    ipc_test::SocketPair pair = ipc_test::socket_pair();
    ASSERT_TRUE(pair.ours.valid());
    vek_test::enable_output();
    warm_up();
    // The lookups load the name service once: done outside the measurement.
    ASSERT_EQ(vek_platform_authorize_connection(1, pair.ours.get()), VEK_STATUS_SUCCESS);

    StdoutCapture out;
    const Figures before = Figures::now();
    const vek_status_t status =
        under({row.fault}, [&] { return vek_platform_authorize_connection(1, pair.ours.get()); });
    EXPECT_EQ(Figures::now(), before) << "the lookup buffers are released";
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(ipc_test::lines(out.take()), row.lines);
    EXPECT_EQ(vek_test::calls_of(Call::getsockopt), 1);
    EXPECT_EQ(vek_test::calls_of(Call::getpwuid_r), row.user_lookups);
    EXPECT_EQ(vek_test::calls_of(Call::getgrgid_r), row.group_lookups);

    EXPECT_EQ(vek_platform_authorize_connection(1, pair.ours.get()), VEK_STATUS_SUCCESS)
        << "the next call works";
    EXPECT_EQ(out.stop(), "");
    EXPECT_TRUE(open_test::fd_is_open(pair.ours.get())) << "the socket is left alone";
    vek_test::disable_output();
}

const std::string kSockopt = "<TS> VEKS: [ERR] sockopt Connection Rejected";
const std::string kUid = "<TS> VEKS: [WARN] UID Connection Rejected";
const std::string kGid = "<TS> VEKS: [WARN] GID Connection Rejected";

// getsockopt(2): not open, not a socket.  getpwuid_r(3) and getgrgid_r(3):
// interrupted, I/O error, out of descriptors or memory: the peer cannot be
// identified and is refused; a buffer too small once is grown and retried.
const AuthorizeRow kAuthorizeRows[] = {
    {{"GetsockoptEBADF"}, fails(Call::getsockopt, EBADF), VEK_STATUS_ACCESS_DENIED, {kSockopt}, 0, 0},
    {{"GetsockoptENOTSOCK"}, fails(Call::getsockopt, ENOTSOCK), VEK_STATUS_ACCESS_DENIED, {kSockopt}, 0, 0},
    {{"GetpwuidEINTR"}, fails(Call::getpwuid_r, EINTR), VEK_STATUS_ACCESS_DENIED, {kUid}, 1, 0},
    {{"GetpwuidEIO"}, fails(Call::getpwuid_r, EIO), VEK_STATUS_ACCESS_DENIED, {kUid}, 1, 0},
    {{"GetpwuidEMFILE"}, fails(Call::getpwuid_r, EMFILE), VEK_STATUS_ACCESS_DENIED, {kUid}, 1, 0},
    {{"GetpwuidENFILE"}, fails(Call::getpwuid_r, ENFILE), VEK_STATUS_ACCESS_DENIED, {kUid}, 1, 0},
    {{"GetpwuidENOMEM"}, fails(Call::getpwuid_r, ENOMEM), VEK_STATUS_ACCESS_DENIED, {kUid}, 1, 0},
    {{"GetpwuidERANGEOnce"}, fails(Call::getpwuid_r, ERANGE), VEK_STATUS_SUCCESS, {}, 2, 1},
    {{"GetgrgidEINTR"}, fails(Call::getgrgid_r, EINTR), VEK_STATUS_ACCESS_DENIED, {kGid}, 1, 1},
    {{"GetgrgidEIO"}, fails(Call::getgrgid_r, EIO), VEK_STATUS_ACCESS_DENIED, {kGid}, 1, 1},
    {{"GetgrgidEMFILE"}, fails(Call::getgrgid_r, EMFILE), VEK_STATUS_ACCESS_DENIED, {kGid}, 1, 1},
    {{"GetgrgidENFILE"}, fails(Call::getgrgid_r, ENFILE), VEK_STATUS_ACCESS_DENIED, {kGid}, 1, 1},
    {{"GetgrgidENOMEM"}, fails(Call::getgrgid_r, ENOMEM), VEK_STATUS_ACCESS_DENIED, {kGid}, 1, 1},
    {{"GetgrgidERANGEOnce"}, fails(Call::getgrgid_r, ERANGE), VEK_STATUS_SUCCESS, {}, 1, 2},
};
INSTANTIATE_TEST_SUITE_P(Calls, AuthorizeFaults, ::testing::ValuesIn(kAuthorizeRows), row_name<AuthorizeRow>);

// ---- Debug output --------------------------------------------------------

// The stamp's clock and its conversion: without them a line goes out
// without a stamp (never one of 1970), and the next line has its stamp again.
struct StampRow : Named {
    Fault fault;
};
class StampFaults : public ::testing::TestWithParam<StampRow> {};

TEST_P(StampFaults, LeaveOneLineWithoutAStampAndNothingElse) {
    vek_test::enable_output();
    warm_up();
    // A zone other than the warm-up's: the stamp cannot come from its cache.
    ASSERT_EQ(::setenv("TZ", "UTC0", 1), 0);
    StdoutCapture out;
    const int result = under({GetParam().fault}, [] {
        errno = EDOM;
        const int passed = vek_platform_debug(VEK_DBG_VEKS | VEK_DBG_ERR, "no clock %d\n", 1);
        return errno == EDOM ? passed : -1;
    });
    EXPECT_EQ(result, 1) << "passed the filter, and errno as it was";
    vek_platform_debug(VEK_DBG_VEKS | VEK_DBG_ERR, "clock again\n");
    ::unsetenv("TZ");
    const std::vector<std::string> got = vek_test::split_lines(out.stop());
    ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], "VEKS: [ERR] no clock 1");
    EXPECT_TRUE(vek_test::has_timestamp(got[1])) << got[1];
    EXPECT_EQ(vek_test::mask_timestamp(got[1]), "<TS> VEKS: [ERR] clock again");
    vek_test::disable_output();
}

const StampRow kStampRows[] = {
    {{"TimeFails"}, fails(Call::time, EOVERFLOW)},
    {{"LocaltimeFails"}, fails(Call::localtime_r, EOVERFLOW)},
};
INSTANTIATE_TEST_SUITE_P(Calls, StampFaults, ::testing::ValuesIn(kStampRows), row_name<StampRow>);

// Standard output on a pipe, where a line is written with SIGPIPE blocked:
// when the signal cannot be blocked the line is lost, and the next one is
// printed whole.  Run in a child of its own, as a host whose standard output
// is a pipe from the start.
TEST(DebugOutputFaults, ALineThatCannotBlockSigpipeIsLostAlone) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    test_peer::Fd read_end(fds[0]);
    std::fflush(stdout);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        vek_test::enable_output();
        under({fails(Call::pthread_sigmask, EINVAL)},
              [] { return vek_platform_debug(VEK_DBG_VEKS | VEK_DBG_ERR, "lost\n"); });
        vek_platform_debug(VEK_DBG_VEKS | VEK_DBG_ERR, "kept\n");
        ::_exit(0);
    }
    ::close(fds[1]);
    int wstatus = 0;
    ASSERT_TRUE(vek_test::wait_for_child(child, &wstatus));
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(ipc_test::lines(text), std::vector<std::string>{"<TS> VEKS: [ERR] kept"});
}

// ---- Sleep ---------------------------------------------------------------

// nanosleep(2) cut short by a signal: reported, not retried.
TEST(SleepFaults, AnInterruptedSleepIsReportedOnceAndTheNextSleepIsQuiet) {
    vek_test::enable_output();
    warm_up();
    StdoutCapture out;
    const Figures before = Figures::now();
    under({fails(Call::nanosleep, EINTR)}, [] {
        vek_platform_nsleep_process(1000000);
        return 0;
    });
    EXPECT_EQ(vek_test::calls_of(Call::nanosleep), 1) << "no second sleep for the rest";
    EXPECT_EQ(ipc_test::lines(out.take()), std::vector<std::string>{"<TS> VEKS: [ERR] nanosleep error"});
    vek_platform_nsleep_process(1000);
    EXPECT_EQ(Figures::now(), before);
    EXPECT_EQ(out.stop(), "");
    vek_test::disable_output();
}

}  // namespace
