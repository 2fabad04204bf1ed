// One connection: its frames in, its answers out, and its end.

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/error_text.h"
#include "ipc/frame.h"
#include "log.h"
#include "ops.h"

namespace vek::peer {

namespace {

// The connection whose callback runs on this thread: an answer to it, the
// common case, needs no look-up.
thread_local Conn *tl_current = nullptr;
// Kept beside tl_current so that conn_send takes the shortcut only for the kit whose callback is
// running; a callback that sends through another kit goes to that kit's registry.
thread_local vek_peer *tl_kit = nullptr;

// Marks conn as current for a scope. The earlier pair is saved and put back, not cleared, so a
// scope nested on the same thread leaves the outer callback's shortcut working.
class Current {
public:
    Current(vek_peer *kit, Conn &conn) noexcept : kit_(tl_kit), conn_(tl_current) {
        tl_kit = kit;
        tl_current = &conn;
    }
    ~Current() {
        tl_kit = kit_;
        tl_current = conn_;
    }
    Current(const Current &) = delete;
    Current &operator=(const Current &) = delete;

private:
    vek_peer *kit_;
    Conn *conn_;
};

// Asks the owning loop to end conn; the caller holds conn.mu.
void ask_end_locked(Conn &conn, vek_peer_end why) noexcept {
    // The first reason stands: a connection already ending, or already closed with fd at -1, is
    // left as it is.
    if (conn.ending != 0 || conn.fd < 0) {
        return;
    }
    conn.ending = why;
    // ending is guarded by conn.mu; this atomic copy of the news lets Sink notice it between
    // frames without taking the lock.
    conn.end_asked.store(true, std::memory_order_relaxed);
    ConnRef ref = conn.loop->kit->registry.find(conn.info.conn);
    if (ref) {
        loop_post_end(*conn.loop, ref);
    }
}

// Turns assembled frames into counters and host callbacks. Both calls report end_asked back to the
// assembler, which is how a close asked for inside a callback stops the frames still waiting in
// the same read.
class Sink final : public FrameSink {
public:
    Sink(vek_peer *kit, Conn &conn) noexcept : kit_(kit), conn_(conn) {}

    bool frame(const std::uint8_t *payload, std::uint32_t len) noexcept override {
        // Tested before the callback as well as after it, because another thread can ask for the
        // end in between; the host is then not given this frame.
        if (conn_.end_asked.load(std::memory_order_relaxed)) {
            return false;
        }
        bump(conn_.counters.frames_in);
        if (kit_->on_message != nullptr) {
            kit_->on_message(kit_, conn_.info.conn, payload, len, kit_->user);
        }
        return !conn_.end_asked.load(std::memory_order_relaxed);
    }

    bool bad_checksum(std::uint32_t len, std::uint8_t received, std::uint8_t computed) noexcept override {
        bump(conn_.counters.dropped_checksum);
        VEK_PEER_LOG_CONN(conn_.listener->log_component, VEK_DBG_WARN, conn_.info,
                          "dropped a %u-byte frame: checksum received 0x%02X, computed 0x%02X\n", len,
                          static_cast<unsigned>(received), static_cast<unsigned>(computed));
        if (kit_->on_dropped != nullptr) {
            kit_->on_dropped(kit_, conn_.info.conn, len, received, computed, kit_->user);
        }
        return !conn_.end_asked.load(std::memory_order_relaxed);
    }

private:
    vek_peer *kit_;
    Conn &conn_;
};

// A reset or broken pipe means that the peer went away, so it counts as a close, not an error.
// send_locked uses this for its write errors too.
vek_peer_end read_error_reason(int err) noexcept {
    return (err == ECONNRESET || err == EPIPE) ? VEK_PEER_END_CLOSED : VEK_PEER_END_ERROR;
}

// Arms or disarms EPOLLOUT; the caller holds conn.mu.
void arm_out_locked(Conn &conn, bool on) noexcept {
    if (conn.out_armed == on || conn.fd < 0) {
        return;
    }
    epoll_event ev{};
    // EPOLL_CTL_MOD replaces the whole registration, so EPOLLIN and the tag are given again;
    // without EPOLLIN the connection would stop being read.
    ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    ev.data.u64 = tag(&conn, Source::conn);
    if (::epoll_ctl(conn.loop->epoll_fd, EPOLL_CTL_MOD, conn.fd, &ev) == 0) {
        conn.out_armed = on;
    }
}

// Writes the frame straight to the socket when nothing waits before it,
// and queues what the socket did not take.  The caller holds conn.mu.
vek_status_t send_locked(vek_peer *kit, Conn &conn, const iovec *iov, std::size_t total) noexcept {
    std::size_t written = 0;
    // With frames queued, a direct write would overtake them, or land in the middle of one that is
    // partly sent.
    if (conn.out.empty()) {
        msghdr msg{};
        msg.msg_iov = const_cast<iovec *>(iov);
        msg.msg_iovlen = 3;
        ssize_t sent = -1;
        do {
            // MSG_DONTWAIT keeps a slow peer from blocking the caller while it holds conn.mu;
            // MSG_NOSIGNAL turns a SIGPIPE into an EPIPE error.
            sent = ::sendmsg(conn.fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            ask_end_locked(conn, read_error_reason(errno));
            return VEK_STATUS_IPC_NO_PEER;
        }
        written = sent < 0 ? 0 : static_cast<std::size_t>(sent);
        bump(conn.counters.bytes_out, written);
        if (written == total) {
            bump(conn.counters.frames_out);
            return VEK_STATUS_SUCCESS;
        }
    }
    // Only the unsent rest counts. With a limit of 1000 and 900 bytes queued, a 300-byte frame
    // would make 1200, and the whole connection is ended, not just this frame dropped.
    if (conn.out.bytes() + (total - written) > kit->queue_limit) {
        VEK_PEER_LOG_CONN(conn.listener->log_component, VEK_DBG_WARN, conn.info,
                          "answer queue overflow (%zu bytes queued, limit %u)\n", conn.out.bytes(),
                          kit->queue_limit);
        ask_end_locked(conn, VEK_PEER_END_OVERFLOW);
        return VEK_STATUS_IPC_NO_PEER;
    }
    // When nothing was written, a failed push loses only this frame: the stream is still in step,
    // so the connection lives on and the caller gets the failure.
    if (!conn.out.push(iov, 3, total, written)) {
        // A frame cut short on the wire leaves the stream out of step.
        if (written > 0) {
            ask_end_locked(conn, VEK_PEER_END_ERROR);
        }
        return VEK_STATUS_FAILURE;
    }
    // conn_writable sends the rest once the socket has room, so success here means accepted, not
    // yet sent.
    arm_out_locked(conn, true);
    return VEK_STATUS_SUCCESS;
}

}  // namespace

void conn_readable(Loop &loop, Conn &conn) noexcept {
    vek_peer *kit = loop.kit;
    ssize_t got = -1;
    do {
        got = ::recv(conn.fd, loop.read_buf, kReadBufSize, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            conn_end(loop, conn, read_error_reason(errno));
        }
        return;
    }
    if (got == 0) {
        conn_end(loop, conn, VEK_PEER_END_CLOSED);
        return;
    }
    bump(conn.counters.bytes_in, static_cast<std::uint64_t>(got));
    // Any bytes count as activity, even a piece of a frame.
    idle_touch(loop, conn);
    Sink sink(kit, conn);
    Assembler::Result fed = Assembler::Result::ok;
    {
        // current is limited to the feed, the part that runs the host's message callbacks;
        // conn_end sets its own for on_closed.
        const Current current(kit, conn);
        fed = conn.assembler.feed(loop.read_buf, static_cast<std::size_t>(got), sink);
    }
    // Result::stopped needs nothing here: whoever set end_asked has already arranged the end, by a
    // request to the loop or through close_after_flush.
    if (fed == Assembler::Result::refused_length) {
        VEK_PEER_LOG_CONN(conn.listener->log_component, VEK_DBG_ERR, conn.info,
                          "refused length %u (bounds %u to %u)\n", conn.assembler.refused(),
                          VEK_IPC_MSG_MIN_LEN, VEK_IPC_MSG_MAX_LEN);
        conn_end(loop, conn, VEK_PEER_END_REFUSED_LENGTH);
    } else if (fed == Assembler::Result::no_memory) {
        conn_end(loop, conn, VEK_PEER_END_ERROR);
    }
}

void conn_writable(Loop &loop, Conn &conn) noexcept {
    // The outcome is carried out of the locked block because conn_end locks conn.mu itself, and a
    // std::mutex must not be locked twice by one thread.
    bool finished = false;
    bool failed = false;
    {
        const std::lock_guard<std::mutex> hold(conn.mu);
        if (conn.fd < 0) {
            return;
        }
        std::uint64_t frames = 0;
        const long sent = conn.out.flush(conn.fd, frames);
        failed = sent < 0;
        if (!failed) {
            bump(conn.counters.bytes_out, static_cast<std::uint64_t>(sent));
            bump(conn.counters.frames_out, frames);
            if (conn.out.empty()) {
                // A socket with room reports EPOLLOUT again and again, so leaving it armed with an
                // empty queue would keep the loop spinning.
                arm_out_locked(conn, false);
                finished = conn.close_after_flush;
            }
        }
    }
    if (failed) {
        conn_end(loop, conn, VEK_PEER_END_CLOSED);
    } else if (finished) {
        conn_end(loop, conn, VEK_PEER_END_STOPPED);
    }
}

// Closes the descriptor and settles the accounts, once per connection: a second call finds fd at
// -1 and returns, so the open counts are not lowered twice.
void conn_end(Loop &loop, Conn &conn, vek_peer_end why) noexcept {
    vek_peer *kit = loop.kit;
    {
        const std::lock_guard<std::mutex> hold(conn.mu);
        if (conn.fd < 0) {
            return;
        }
        if (conn.ending != 0) {
            why = conn.ending;  // the reason asked for first
        }
        conn.ending = why;
        conn.end_asked.store(true, std::memory_order_relaxed);
        // Counted before clear() empties the queue.
        bump(conn.counters.dropped_unsent, conn.out.frames());
        conn.out.clear();
        (void)::epoll_ctl(loop.epoll_fd, EPOLL_CTL_DEL, conn.fd, nullptr);
        ::close(conn.fd);
        // Set under conn.mu, so a sender waiting for the lock sees -1 and does not write to a
        // number the kernel may have given to another connection.
        conn.fd = -1;
    }
    idle_remove(loop, conn);
    loop.ended.push_back(&conn);
    bump(conn.counters.ended[why]);
    Listener &l = *conn.listener;
    // Removed before its counters go to l.retired. vek_peer_listener_stats adds the retired totals
    // first and the registered connections after, so the opposite order could count this one
    // twice.
    kit->registry.remove(conn.info.conn);
    l.retired.add_from(conn.counters);
    l.open.fetch_sub(1, std::memory_order_relaxed);
    kit->open.fetch_sub(1, std::memory_order_relaxed);
    VEK_PEER_LOG_CONN(
        l.log_component, VEK_DBG_INFO, conn.info, "closed (%s), %llu frames in, %llu out\n",
        vek_peer_end_string(why),
        static_cast<unsigned long long>(conn.counters.frames_in.load(std::memory_order_relaxed)),
        static_cast<unsigned long long>(conn.counters.frames_out.load(std::memory_order_relaxed)));
    // Called with conn.mu released, so the host may call vek_peer_send for this id from here; it
    // gets VEK_STATUS_IPC_NO_PEER.
    if (kit->on_closed != nullptr) {
        const Current current(kit, conn);
        kit->on_closed(kit, conn.info.conn, why, kit->user);
    }
}

vek_status_t conn_send(vek_peer *kit, vek_peer_conn_t id, const std::uint8_t *payload,
                       std::uint32_t len) noexcept {
    ConnRef ref;
    Conn *conn = tl_current;
    // Off the shortcut, ref keeps the connection alive until the send is done, even if its loop
    // ends it meanwhile.
    if (conn == nullptr || tl_kit != kit || conn->info.conn != id) {
        ref = kit->registry.find(id);
        conn = ref.get();
    }
    if (conn == nullptr) {
        return VEK_STATUS_IPC_NO_PEER;
    }
    std::uint8_t head[VEK_IPC_MSG_LEN_FIELD];
    std::uint8_t *cursor = head;
    put4bytes(&cursor, len);
    std::uint8_t check = frame::checksum(payload, len);
    const iovec iov[3] = {{head, sizeof head}, {const_cast<std::uint8_t *>(payload), len}, {&check, 1}};
    // Has to equal the sum of the three pieces, since send_locked compares it with the bytes sent
    // to tell a whole frame from a cut one.
    const std::size_t total = static_cast<std::size_t>(len) + frame::kOverhead;
    // Held over both the check and the write, so frames sent from two threads cannot mix on the
    // wire. The checksum is worked out before it.
    const std::lock_guard<std::mutex> hold(conn->mu);
    if (conn->fd < 0 || conn->ending != 0 || conn->close_after_flush) {
        return VEK_STATUS_IPC_NO_PEER;
    }
    return send_locked(kit, *conn, iov, total);
}

// Ends at once when nothing is queued; otherwise new sends are refused and conn_writable ends the
// connection when the queue has drained. A second close gets VEK_STATUS_IPC_NO_PEER.
vek_status_t conn_close(vek_peer *kit, vek_peer_conn_t id) noexcept {
    const ConnRef ref = kit->registry.find(id);
    if (!ref) {
        return VEK_STATUS_IPC_NO_PEER;
    }
    const std::lock_guard<std::mutex> hold(ref->mu);
    if (ref->fd < 0 || ref->ending != 0 || ref->close_after_flush) {
        return VEK_STATUS_IPC_NO_PEER;
    }
    if (ref->out.empty()) {
        ask_end_locked(*ref, VEK_PEER_END_STOPPED);
    } else {
        ref->close_after_flush = true;
        // Stops further frames from reaching the host while the queued answers go out.
        ref->end_asked.store(true, std::memory_order_relaxed);
    }
    return VEK_STATUS_SUCCESS;
}

}  // namespace vek::peer
