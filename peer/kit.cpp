// The kit's C interface: settings, listening, running, answering, counters.

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <new>

#include "ops.h"
#include "vek_peer.h"

using vek::peer::Conn;
using vek::peer::ConnRef;
using vek::peer::Listener;
using vek::peer::Loop;

namespace {

constexpr std::uint32_t kMaxThreads = 64;

// Makes the loops, which fixes the settings.
bool start(vek_peer *kit) noexcept {
    // Listening, running, vek_peer_fd and vek_peer_dispatch all come through here, so whichever is
    // called first makes the loops and the later ones find them made.
    if (kit->started) {
        return true;
    }
    for (std::uint32_t i = 0; i < kit->threads; ++i) {
        std::unique_ptr<Loop> loop;
        const bool made = vek::peer::loop_make(kit, i, loop);
        kit->loops.push_back(std::move(loop));
        if (!made) {
            return false;
        }
    }
    // The spare that shed_one gives up when descriptors run out. A failed open is no reason to
    // fail: it leaves -1, which shed_one and vek_peer_free both test for.
    kit->reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    kit->started = true;
    return true;
}

// The gate for every setter: once start has made the loops, a change is refused, so running loops
// can read the settings without a lock.
vek_status_t setting(vek_peer *kit, bool valid) noexcept {
    return kit == nullptr || kit->started || !valid ? VEK_STATUS_INVALID_PARAM : VEK_STATUS_SUCCESS;
}

Listener *find_listener(vek_peer *kit, std::uint32_t id) noexcept {
    const std::lock_guard<std::mutex> hold(kit->listeners_mu);
    // Ids start at 1, so id 3 is listeners[2], and 0 is free to mean no listener, or all of them
    // in vek_peer_listener_stats.
    if (id == 0 || id > kit->listeners.size()) {
        return nullptr;
    }
    // Usable after the lock is released: the vector holds unique_ptrs, so its growth moves the
    // pointers and not the Listener.
    return kit->listeners[id - 1].get();
}

// Runs one loop until the kit stops or the wait fails. The wait has no timeout, so vek_peer_stop
// has to wake it through the loop's wake_fd.
void *serve(void *arg) {
    Loop &loop = *static_cast<Loop *>(arg);
    while (!loop.kit->stopping.load(std::memory_order_acquire)) {
        if (vek::peer::loop_wait(loop, -1) < 0) {
            break;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" {

VEK_PEER_API vek_status_t vek_peer_new(vek_peer **kit, void *user) {
    if (kit == nullptr) {
        return VEK_STATUS_INVALID_PARAM;
    }
    // The nothrow form, so that lack of memory comes back to a C caller as a status and not as an
    // exception.
    auto *made = new (std::nothrow) vek_peer;
    if (made == nullptr) {
        return VEK_STATUS_FAILURE;
    }
    made->user = user;
    *kit = made;
    return VEK_STATUS_SUCCESS;
}

// Joins no threads, so vek_peer_run must have returned first. Connections end before anything
// else, since conn_end still uses their listener and the loop's epoll descriptor, and on_closed
// still gets a whole kit.
VEK_PEER_API void vek_peer_free(vek_peer *kit) {
    if (kit == nullptr) {
        return;
    }
    kit->stopping.store(true, std::memory_order_release);
    for (auto &loop : kit->loops) {
        if (loop->epoll_fd >= 0) {
            vek::peer::loop_end_all(*loop, VEK_PEER_END_STOPPED);
        }
    }
    for (auto &listener : kit->listeners) {
        vek::peer::listener_close(*listener);
    }
    for (auto &loop : kit->loops) {
        vek::peer::loop_free(*loop);
    }
    if (kit->reserve_fd >= 0) {
        ::close(kit->reserve_fd);
    }
    delete kit;
}

VEK_PEER_API vek_status_t vek_peer_set_threads(vek_peer *kit, uint32_t threads) {
    const vek_status_t ok = setting(kit, threads >= 1 && threads <= kMaxThreads);
    if (ok == VEK_STATUS_SUCCESS) {
        kit->threads = threads;
    }
    return ok;
}

VEK_PEER_API vek_status_t vek_peer_set_max_connections(vek_peer *kit, uint32_t max) {
    const vek_status_t ok = setting(kit, max >= 1);
    if (ok == VEK_STATUS_SUCCESS) {
        kit->max_connections = max;
    }
    return ok;
}

VEK_PEER_API vek_status_t vek_peer_set_idle_timeout(vek_peer *kit, uint32_t ms) {
    const vek_status_t ok = setting(kit, true);
    if (ok == VEK_STATUS_SUCCESS) {
        kit->idle_ms = ms;
    }
    return ok;
}

VEK_PEER_API vek_status_t vek_peer_set_queue_limit(vek_peer *kit, uint32_t bytes) {
    // A limit below one frame's framing could never hold an answer.
    const vek_status_t ok = setting(kit, bytes > VEK_IPC_MSG_MIN_LEN + 5);
    if (ok == VEK_STATUS_SUCCESS) {
        kit->queue_limit = bytes;
    }
    return ok;
}

// A null fn is accepted. With no policy, judge falls back to the platform's authorization for
// local peers and to the address rule for TCP.
#define VEK_PEER_CALLBACK_SETTER(fn_name, type, member)         \
    VEK_PEER_API vek_status_t fn_name(vek_peer *kit, type fn) { \
        const vek_status_t ok = setting(kit, true);             \
        if (ok == VEK_STATUS_SUCCESS) {                         \
            kit->member = fn;                                   \
        }                                                       \
        return ok;                                              \
    }
VEK_PEER_CALLBACK_SETTER(vek_peer_set_policy, vek_peer_policy_fn, policy)
VEK_PEER_CALLBACK_SETTER(vek_peer_on_opened, vek_peer_opened_fn, on_opened)
VEK_PEER_CALLBACK_SETTER(vek_peer_on_message, vek_peer_message_fn, on_message)
VEK_PEER_CALLBACK_SETTER(vek_peer_on_dropped, vek_peer_dropped_fn, on_dropped)
VEK_PEER_CALLBACK_SETTER(vek_peer_on_closed, vek_peer_closed_fn, on_closed)
#undef VEK_PEER_CALLBACK_SETTER

VEK_PEER_API vek_status_t vek_peer_listen(vek_peer *kit, int32_t type, const char *name,
                                          const vek_peer_listen_opts *opts, uint32_t *listener) {
    if (kit == nullptr) {
        return VEK_STATUS_INVALID_PARAM;
    }
    // Comes before the listener because its descriptor is added to the first loop below. The
    // settings are therefore fixed even if opening then fails.
    if (!start(kit)) {
        return VEK_STATUS_FAILURE;
    }
    std::unique_ptr<Listener> made;
    const vek_status_t status = vek::peer::listener_open(kit, type, name, opts, made);
    if (status != VEK_STATUS_SUCCESS) {
        return status;
    }
    // Taken before the move below empties made.
    Listener *l = made.get();
    {
        const std::lock_guard<std::mutex> hold(kit->listeners_mu);
        kit->listeners.push_back(std::move(made));
        // The id is the position just filled, counted from 1. It is set under the same lock as the
        // push, so vek_peer_listener_stats cannot see the listener without it.
        l->id = static_cast<std::uint32_t>(kit->listeners.size());
    }
    // Every listener is on the first loop, which hands its connections round.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = vek::peer::tag(l, vek::peer::Source::listener);
    if (::epoll_ctl(kit->loops[0]->epoll_fd, EPOLL_CTL_ADD, l->made.fd, &ev) != 0) {
        // The closed listener stays in the list: taking it out would shift the ids, which are
        // positions.
        vek::peer::listener_close(*l);
        return VEK_STATUS_FAILURE;
    }
    if (listener != nullptr) {
        *listener = l->id;
    }
    return VEK_STATUS_SUCCESS;
}

// The text belongs to the listener: the caller must not free it, nor use it after vek_peer_free.
VEK_PEER_API const char *vek_peer_listener_path(vek_peer *kit, uint32_t listener) {
    const Listener *l = kit == nullptr ? nullptr : find_listener(kit, listener);
    return l == nullptr ? nullptr : l->path;
}

VEK_PEER_API uint16_t vek_peer_listener_port(vek_peer *kit, uint32_t listener) {
    const Listener *l = kit == nullptr ? nullptr : find_listener(kit, listener);
    return l == nullptr ? 0 : l->port;
}

// Serves the first loop on the calling thread and each other loop on a thread of its own, and
// returns when all have finished.
VEK_PEER_API vek_status_t vek_peer_run(vek_peer *kit) {
    // The exchange lets one caller in; a second run during the first is refused and leaves the
    // flag set.
    if (kit == nullptr || kit->running.exchange(true)) {
        return VEK_STATUS_INVALID_PARAM;
    }
    if (!start(kit)) {
        kit->running.store(false);
        return VEK_STATUS_FAILURE;
    }
    vek_status_t status = VEK_STATUS_SUCCESS;
    for (std::size_t i = 1; i < kit->loops.size(); ++i) {
        Loop &loop = *kit->loops[i];
        loop.thread_started = ::pthread_create(&loop.thread, nullptr, serve, &loop) == 0;
        if (!loop.thread_started) {
            status = VEK_STATUS_FAILURE;
            // Threads already started are told to stop, and the first loop below then returns
            // without waiting. The joins still run, so no thread outlives this call.
            vek_peer_stop(kit);
        }
    }
    (void)serve(kit->loops[0].get());
    vek_peer_stop(kit);  // a loop that failed takes the others down with it
    for (std::size_t i = 1; i < kit->loops.size(); ++i) {
        Loop &loop = *kit->loops[i];
        if (loop.thread_started) {
            (void)::pthread_join(loop.thread, nullptr);
            // Cleared so that a thread is not joined twice.
            loop.thread_started = false;
        }
    }
    kit->running.store(false);
    return status;
}

// Only asks: it returns before the loops have finished. The flag is stored before the wake-ups, so
// a woken loop finds it set.
VEK_PEER_API void vek_peer_stop(vek_peer *kit) {
    if (kit == nullptr) {
        return;
    }
    kit->stopping.store(true, std::memory_order_release);
    // Only an atomic store and eventfd writes: safe in a signal handler.
    for (auto &loop : kit->loops) {
        if (loop && loop->wake_fd >= 0) {
            vek::peer::loop_wake(*loop);
        }
    }
}

// An epoll descriptor can itself be polled, so a host can watch this one in its own loop and call
// vek_peer_dispatch when it is readable. It stays the kit's to close.
VEK_PEER_API int vek_peer_fd(vek_peer *kit) {
    if (kit == nullptr || !start(kit)) {
        return -1;
    }
    return kit->loops[0]->epoll_fd;
}

VEK_PEER_API vek_status_t vek_peer_dispatch(vek_peer *kit, int32_t timeout_ms) {
    // The host's one loop serves the kit alone: several loops need vek_peer_run.
    if (kit == nullptr || timeout_ms < -1 || kit->threads != 1 || kit->running.load()) {
        return VEK_STATUS_INVALID_PARAM;
    }
    if (!start(kit)) {
        return VEK_STATUS_FAILURE;
    }
    // Tested before the wait, so a stopped kit does not block, and again after it, because the
    // wait may have ended through vek_peer_stop.
    if (kit->stopping.load(std::memory_order_acquire)) {
        return VEK_STATUS_IPC_NO_PEER;
    }
    const int n = vek::peer::loop_wait(*kit->loops[0], timeout_ms);
    if (n < 0) {
        return VEK_STATUS_FAILURE;
    }
    if (kit->stopping.load(std::memory_order_acquire)) {
        return VEK_STATUS_IPC_NO_PEER;
    }
    return n == 0 ? VEK_STATUS_IPC_TIMEOUT : VEK_STATUS_SUCCESS;
}

VEK_PEER_API vek_status_t vek_peer_send(vek_peer *kit, vek_peer_conn_t conn, const uint8_t *payload,
                                        uint32_t len) {
    // The length is checked here because conn_send does not; a frame outside these bounds would be
    // refused by a receiver that uses this Assembler.
    if (kit == nullptr || payload == nullptr || len < VEK_IPC_MSG_MIN_LEN || len > VEK_IPC_MSG_MAX_LEN) {
        return VEK_STATUS_INVALID_PARAM;
    }
    return vek::peer::conn_send(kit, conn, payload, len);
}

VEK_PEER_API vek_status_t vek_peer_close(vek_peer *kit, vek_peer_conn_t conn) {
    if (kit == nullptr) {
        return VEK_STATUS_IPC_NO_PEER;
    }
    return vek::peer::conn_close(kit, conn);
}

VEK_PEER_API vek_status_t vek_peer_conn_info(vek_peer *kit, vek_peer_conn_t conn, vek_peer_info *info) {
    if (kit == nullptr || info == nullptr) {
        return VEK_STATUS_IPC_NO_PEER;
    }
    // ref keeps the connection alive during the copy. No lock is needed, as take fills info in
    // before it registers the connection.
    const ConnRef ref = kit->registry.find(conn);
    if (!ref) {
        return VEK_STATUS_IPC_NO_PEER;
    }
    *info = ref->info;
    return VEK_STATUS_SUCCESS;
}

// Listener 0 sums up all listeners. The result is not one snapshot, since connections go on
// counting while it is gathered.
VEK_PEER_API vek_status_t vek_peer_listener_stats(vek_peer *kit, uint32_t listener, vek_peer_stats *stats) {
    if (kit == nullptr || stats == nullptr || (listener != 0 && find_listener(kit, listener) == nullptr)) {
        return VEK_STATUS_INVALID_PARAM;
    }
    *stats = vek_peer_stats{};
    {
        const std::lock_guard<std::mutex> hold(kit->listeners_mu);
        for (const auto &l : kit->listeners) {
            if (listener == 0 || l->id == listener) {
                // Ended connections have left their counts in retired; the live ones are added
                // below. Ended ones with 10 frames in and a live one with 4 give 14.
                l->retired.add_to(*stats);
                stats->open += l->open.load(std::memory_order_relaxed);
            }
        }
    }
    kit->registry.each([&](const Conn &c) {
        if (listener == 0 || c.info.listener == listener) {
            c.counters.add_to(*stats);
        }
    });
    return VEK_STATUS_SUCCESS;
}

VEK_PEER_API vek_status_t vek_peer_conn_stats(vek_peer *kit, vek_peer_conn_t conn, vek_peer_stats *stats) {
    if (kit == nullptr || stats == nullptr) {
        return VEK_STATUS_INVALID_PARAM;
    }
    // An ended connection is no longer registered, so its own counts cannot be asked for; they are
    // then part of its listener's totals.
    const ConnRef ref = kit->registry.find(conn);
    if (!ref) {
        return VEK_STATUS_IPC_NO_PEER;
    }
    *stats = vek_peer_stats{};
    ref->counters.add_to(*stats);
    stats->open = 1;
    return VEK_STATUS_SUCCESS;
}

VEK_PEER_API const char *vek_peer_end_string(vek_peer_end why) {
    switch (why) {
        case VEK_PEER_END_CLOSED: return "closed by peer";
        case VEK_PEER_END_REFUSED_LENGTH: return "refused length";
        case VEK_PEER_END_IDLE: return "idle";
        case VEK_PEER_END_LIMIT: return "over the limit";
        case VEK_PEER_END_OVERFLOW: return "output queue overflow";
        case VEK_PEER_END_STOPPED: return "stopped";
        case VEK_PEER_END_ERROR: return "error";
        case VEK_PEER_END_DENIED: return "denied";
        // Also covers 0, which judge uses for a peer that is taken.
        default: return "unknown";
    }
}

}  // extern "C"
