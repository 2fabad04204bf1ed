// The kit's inner structures: listeners, connections, loops and the
// registry that names connections by id.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "assembler.h"
#include "out_queue.h"
#include "socket_file.h"
#include "vek_peer.h"

struct vek_peer;

namespace vek::peer {

struct Loop;

// Counters a connection or a listener keeps; relaxed atomics, since the
// loop and the senders of other threads each add to their own.
struct Counters {
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> frames_in{0};
    std::atomic<std::uint64_t> bytes_in{0};
    std::atomic<std::uint64_t> frames_out{0};
    std::atomic<std::uint64_t> bytes_out{0};
    std::atomic<std::uint64_t> dropped_checksum{0};
    std::atomic<std::uint64_t> dropped_unsent{0};
    std::atomic<std::uint64_t> ended[VEK_PEER_END_COUNT] = {};

    void add_to(vek_peer_stats &out) const noexcept;
    void add_from(const Counters &other) noexcept;
};

inline void bump(std::atomic<std::uint64_t> &counter, std::uint64_t by = 1) noexcept {
    counter.fetch_add(by, std::memory_order_relaxed);
}

struct Listener {
    std::uint32_t id = 0;
    std::int32_t type = 0;
    std::int32_t port_id = 0;
    bool tcp = false;
    bool any_address = false;
    std::uint32_t log_component = 0;
    socket_file::Made made;  // fd, and the socket file's identity
    char *path = nullptr;    // UNIX-domain: the socket path (free())
    std::uint16_t port = 0;  // TCP: the bound port
    Counters retired;        // counters of its connections that have ended
    std::atomic<std::uint64_t> open{0};
};

// One connection.  The owning loop alone reads it, ends it and closes its
// descriptor; senders of any thread take mu to write or queue answers.
struct Conn {
    vek_peer_info info{};
    Listener *listener = nullptr;
    Loop *loop = nullptr;
    std::mutex mu;
    int fd = -1;                            // -1 once closed; guarded by mu
    OutQueue out;                           // guarded by mu
    bool out_armed = false;                 // EPOLLOUT asked for; guarded by mu
    bool close_after_flush = false;         // vek_peer_close with answers queued; guarded by mu
    vek_peer_end ending = vek_peer_end(0);  // an end asked for from outside; guarded by mu
    std::atomic<bool> end_asked{false};     // ending is set: take no more frames
    std::size_t slot = 0;                   // its place in the loop's conns; loop thread only
    Counters counters;
    Assembler assembler;              // loop thread only
    std::int64_t last_active_ms = 0;  // loop thread only
    Conn *idle_prev = nullptr;        // the loop's idle list, oldest first
    Conn *idle_next = nullptr;
};

using ConnRef = std::shared_ptr<Conn>;

// Live connections by id, in shards so senders of many threads rarely meet.
class Registry {
public:
    void add(const ConnRef &conn) noexcept;
    void remove(vek_peer_conn_t id) noexcept;
    ConnRef find(vek_peer_conn_t id) const noexcept;
    // Calls fn for every live connection, shard by shard under its lock.
    template <typename Fn>
    void each(Fn &&fn) const noexcept {
        for (const Shard &shard : shards_) {
            const std::lock_guard<std::mutex> hold(shard.mu);
            for (const auto &entry : shard.conns) {
                fn(*entry.second);
            }
        }
    }

private:
    static constexpr std::size_t kShards = 32;
    struct Shard {
        mutable std::mutex mu;
        std::unordered_map<vek_peer_conn_t, ConnRef> conns;
    };
    const Shard &shard(vek_peer_conn_t id) const noexcept { return shards_[id % kShards]; }
    Shard &shard(vek_peer_conn_t id) noexcept { return shards_[id % kShards]; }
    Shard shards_[kShards];
};

// What other threads hand a loop: connections to adopt, and connections
// whose end was asked for.
struct Inbox {
    std::mutex mu;
    std::vector<ConnRef> adopt;
    std::vector<ConnRef> ends;
};

struct Loop {
    vek_peer *kit = nullptr;
    std::uint32_t index = 0;
    int epoll_fd = -1;
    int wake_fd = -1;                  // eventfd: the inbox has work, or the kit stops
    int timer_fd = -1;                 // timerfd for the idle limit, or -1
    std::uint8_t *read_buf = nullptr;  // shared by all its connections
    Inbox inbox;
    std::vector<ConnRef> conns;  // loop thread only; slot order is not kept
    std::vector<Conn *> ended;   // ended since the last wait's end; loop thread only
    Conn *idle_head = nullptr;   // least recently active
    Conn *idle_tail = nullptr;
    pthread_t thread{};
    bool thread_started = false;
};

}  // namespace vek::peer

struct vek_peer {
    void *user = nullptr;
    // Settings, fixed once the kit starts.
    std::uint32_t threads = 1;
    std::uint32_t max_connections = 4096;
    std::uint32_t idle_ms = 0;
    std::uint32_t queue_limit = 4u << 20;
    vek_peer_policy_fn policy = nullptr;
    vek_peer_opened_fn on_opened = nullptr;
    vek_peer_message_fn on_message = nullptr;
    vek_peer_dropped_fn on_dropped = nullptr;
    vek_peer_closed_fn on_closed = nullptr;

    bool started = false;  // loops made: settings are fixed
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    std::vector<std::unique_ptr<vek::peer::Loop>> loops;
    mutable std::mutex listeners_mu;
    std::vector<std::unique_ptr<vek::peer::Listener>> listeners;  // guarded by listeners_mu
    vek::peer::Registry registry;
    std::atomic<std::uint64_t> open{0};
    std::atomic<std::uint32_t> next_loop{0};
    int reserve_fd = -1;  // given up to accept and refuse when descriptors run out
};
