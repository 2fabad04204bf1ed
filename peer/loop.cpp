// One event loop: epoll over its connections (and, on the first loop, the
// listeners), an eventfd that wakes it for its inbox or a stop, and a
// timerfd armed only for the idle limit's next deadline.  Nothing ticks.

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "log.h"
#include "ops.h"

namespace vek::peer {

namespace {

// Runs one epoll loop: loop_wait collects events, handle sends each to its source by the tag in
// the pointer's low bits, and bury then drops the connections that ended. Other threads do not
// touch the connection list; they post to the inbox and write the eventfd, and take_inbox does the
// work on the loop's side. Idle connections sit in a list ordered by last activity, so its head
// alone decides when the timer fires. At most this many events are taken per wait; further ready
// ones are reported by the next.
constexpr int kEventsPerWait = 64;

bool watch(int epoll_fd, int fd, std::uint64_t data) noexcept {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = data;
    return ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void arm_timer(Loop &loop) noexcept {
    if (loop.timer_fd < 0 || loop.idle_head == nullptr) {
        return;
    }
    // The head is the least recently active, so no other connection can be due earlier.
    const std::int64_t due = loop.idle_head->last_active_ms + loop.kit->idle_ms;
    std::int64_t wait = due - now_ms();
    // A zero it_value would disarm the timer, so an overdue deadline becomes 1 ms. A wait of 1500
    // ms is set as 1 s and 500000000 ns.
    if (wait < 1) {
        wait = 1;
    }
    itimerspec when{};
    when.it_value.tv_sec = wait / 1000;
    when.it_value.tv_nsec = (wait % 1000) * 1000000;
    (void)::timerfd_settime(loop.timer_fd, 0, &when, nullptr);
}

void idle_expired(Loop &loop) noexcept {
    std::uint64_t fired = 0;
    const ssize_t got = ::read(loop.timer_fd, &fired, sizeof fired);  // only clears it
    (void)got;
    const std::int64_t now = now_ms();
    // Activity does not move the timer, so it may fire with nothing due: armed for 1000 with a
    // limit of 1000 ms, it finds a head touched at 400, ends nothing and is armed again for 1400.
    // The loop advances only because ending a connection must take it off the idle list.
    while (loop.idle_head != nullptr && loop.idle_head->last_active_ms + loop.kit->idle_ms <= now) {
        Conn &conn = *loop.idle_head;
        VEK_PEER_LOG_CONN(conn.listener->log_component, VEK_DBG_INFO, conn.info, "idle for %u ms\n",
                          loop.kit->idle_ms);
        conn_end(loop, conn, VEK_PEER_END_IDLE);
    }
    arm_timer(loop);
}

// Drops conn from the loop's list; the reference goes to graves, which the
// caller keeps until no event of this wait can name it any more.
void forget(Loop &loop, Conn &conn, std::vector<ConnRef> &graves) noexcept {
    // The slot is checked against the pointer, so a connection already dropped, or listed twice in
    // ended, is ignored.
    const std::size_t slot = conn.slot;
    if (slot >= loop.conns.size() || loop.conns[slot].get() != &conn) {
        return;
    }
    graves.push_back(std::move(loop.conns[slot]));
    // The last entry fills the gap, which keeps removal constant in time: with five connections,
    // dropping slot 1 moves the one in slot 4 there and rewrites its slot. The test avoids moving
    // the last entry onto itself.
    if (slot + 1 != loop.conns.size()) {
        loop.conns[slot] = std::move(loop.conns.back());
        loop.conns[slot]->slot = slot;
    }
    loop.conns.pop_back();
}

void take_inbox(Loop &loop) noexcept {
    // The eventfd is cleared before the lists are taken. In the other order, a post landing
    // between the two steps would lose its wake-up and wait for the next one.
    std::uint64_t count = 0;
    const ssize_t got = ::read(loop.wake_fd, &count, sizeof count);  // only clears it
    (void)got;
    std::vector<ConnRef> adopt;
    std::vector<ConnRef> ends;
    {
        // Swapping keeps the lock short, and the callbacks reached from loop_adopt run without it,
        // so they can post to this inbox.
        const std::lock_guard<std::mutex> hold(loop.inbox.mu);
        adopt.swap(loop.inbox.adopt);
        ends.swap(loop.inbox.ends);
    }
    // Adoptions come first, since a connection may be in both lists and must have its slot before
    // it is ended.
    for (const ConnRef &conn : adopt) {
        loop_adopt(loop, conn);
    }
    for (const ConnRef &conn : ends) {
        conn_end(loop, *conn, VEK_PEER_END_STOPPED);  // the reason asked for wins
    }
}

void bury(Loop &loop, std::vector<ConnRef> &graves) noexcept {
    for (Conn *conn : loop.ended) {
        forget(loop, *conn, graves);
    }
    loop.ended.clear();
}

void handle(Loop &loop, const epoll_event &ev) noexcept {
    const std::uint64_t data = ev.data.u64;
    const auto kind = static_cast<Source>(data & kSourceMask);
    // epoll hands the tagged pointer back as an integer.
    void *p = reinterpret_cast<void *>(data & ~kSourceMask);  // NOLINT(performance-no-int-to-ptr)
    switch (kind) {
        case Source::wake: take_inbox(loop); return;
        case Source::timer: idle_expired(loop); return;
        case Source::listener: accept_ready(loop, *static_cast<Listener *>(p)); return;
        case Source::conn: break;
    }
    Conn &conn = *static_cast<Conn *>(p);
    // An earlier event of the same batch may have ended this connection; its memory lasts until
    // bury, so the descriptor can still be read.
    if (conn.fd < 0) {
        return;
    }
    if ((ev.events & EPOLLOUT) != 0) {
        conn_writable(loop, conn);
    }
    // The descriptor is tested again because conn_writable may have ended the connection. Hang-ups
    // and errors arrive without being asked for and go to the read path.
    if ((ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && conn.fd >= 0) {
        conn_readable(loop, conn);
    }
}

}  // namespace

std::int64_t now_ms() noexcept {
    timespec ts{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool loop_make(vek_peer *kit, std::uint32_t index, std::unique_ptr<Loop> &out) noexcept {
    auto loop = std::make_unique<Loop>();
    loop->kit = kit;
    loop->index = index;
    loop->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    loop->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    loop->read_buf = static_cast<std::uint8_t *>(vek_linux_mem_alloc(kReadBufSize));
    // Handed out before the checks, so that on false the caller still holds the partly made loop
    // and can release it with loop_free; Loop has no destructor that closes descriptors.
    out = std::move(loop);
    Loop &l = *out;
    if (l.epoll_fd < 0 || l.wake_fd < 0 || l.read_buf == nullptr ||
        !watch(l.epoll_fd, l.wake_fd, tag(&l, Source::wake))) {
        return false;
    }
    if (kit->idle_ms != 0) {
        l.timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (l.timer_fd < 0 || !watch(l.epoll_fd, l.timer_fd, tag(&l, Source::timer))) {
            return false;
        }
    }
    return true;
}

void loop_free(Loop &loop) noexcept {
    for (int fd : {loop.epoll_fd, loop.wake_fd, loop.timer_fd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    loop.epoll_fd = loop.wake_fd = loop.timer_fd = -1;
    vek_linux_mem_free(loop.read_buf);
    loop.read_buf = nullptr;
}

int loop_wait(Loop &loop, int timeout_ms) noexcept {
    epoll_event events[kEventsPerWait];
    const int n = ::epoll_wait(loop.epoll_fd, events, kEventsPerWait, timeout_ms);
    if (n < 0) {
        // A signal counts as a wait without events, not as a failure.
        return errno == EINTR ? 0 : -1;
    }
    std::vector<ConnRef> graves;
    for (int i = 0; i < n; ++i) {
        handle(loop, events[i]);
    }
    // Ended connections leave the list only now: an event later in this
    // batch may still name one.
    bury(loop, graves);
    return n;
}

void loop_wake(Loop &loop) noexcept {
    const std::uint64_t one = 1;
    const ssize_t put = ::write(loop.wake_fd, &one, sizeof one);  // a full counter wakes as well
    (void)put;
}

// The entry is queued before the wake-up, and the lock is released first so the woken loop need
// not wait for it.
void loop_post_adopt(Loop &loop, const ConnRef &conn) noexcept {
    {
        const std::lock_guard<std::mutex> hold(loop.inbox.mu);
        loop.inbox.adopt.push_back(conn);
    }
    loop_wake(loop);
}

void loop_post_end(Loop &loop, const ConnRef &conn) noexcept {
    {
        const std::lock_guard<std::mutex> hold(loop.inbox.mu);
        loop.inbox.ends.push_back(conn);
    }
    loop_wake(loop);
}

void loop_adopt(Loop &loop, const ConnRef &conn) noexcept {
    vek_peer *kit = loop.kit;
    {
        const std::lock_guard<std::mutex> hold(conn->mu);
        if (!watch(loop.epoll_fd, conn->fd, tag(conn.get(), Source::conn))) {
            conn->ending = VEK_PEER_END_ERROR;
        }
    }
    // The slot is the index the next push_back fills; forget relies on it, even when registration
    // failed and the connection is ended just below.
    conn->slot = loop.conns.size();
    loop.conns.push_back(conn);
    VEK_PEER_LOG_CONN(conn->listener->log_component, VEK_DBG_INFO, conn->info, "opened on %s (gid %lld)\n",
                      vek_ipc_type_string(conn->info.type), static_cast<long long>(conn->info.gid));
    if (conn->ending != 0) {
        conn_end(loop, *conn, VEK_PEER_END_ERROR);
        return;
    }
    idle_touch(loop, *conn);
    if (kit->on_opened != nullptr) {
        kit->on_opened(kit, &conn->info, kit->user);
    }
}

void loop_end_all(Loop &loop, vek_peer_end why) noexcept {
    std::vector<ConnRef> graves;
    // Connections still waiting in the inbox are adopted first, so they are ended with the rest.
    take_inbox(loop);
    while (!loop.conns.empty()) {
        ConnRef conn = loop.conns.back();
        conn_end(loop, *conn, why);
        bury(loop, graves);
    }
}

void idle_remove(Loop &loop, Conn &conn) noexcept {
    // A null idle_prev belongs either to the head or to a connection off the list; comparing with
    // the head tells them apart.
    if (conn.idle_prev == nullptr && loop.idle_head != &conn) {
        return;  // not on the list
    }
    (conn.idle_prev != nullptr ? conn.idle_prev->idle_next : loop.idle_head) = conn.idle_next;
    (conn.idle_next != nullptr ? conn.idle_next->idle_prev : loop.idle_tail) = conn.idle_prev;
    conn.idle_prev = conn.idle_next = nullptr;
}

// Moves conn to the list's end, the most recently active; the timer stays
// as it is unless the list was empty, since a later deadline never needs an
// earlier wake-up.
void idle_touch(Loop &loop, Conn &conn) noexcept {
    // Without an idle limit there is no timer, and the list stays empty.
    if (loop.timer_fd < 0) {
        return;
    }
    conn.last_active_ms = now_ms();
    if (loop.idle_tail == &conn) {
        return;
    }
    idle_remove(loop, conn);
    const bool was_empty = loop.idle_head == nullptr;
    conn.idle_prev = loop.idle_tail;
    (loop.idle_tail != nullptr ? loop.idle_tail->idle_next : loop.idle_head) = &conn;
    loop.idle_tail = &conn;
    if (was_empty) {
        arm_timer(loop);
    }
}

}  // namespace vek::peer
