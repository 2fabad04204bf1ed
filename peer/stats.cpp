// Counters: a listener's are those of its ended connections plus those of
// its live ones, summed when asked, so the hot paths add only to counters
// of their own connection.

#include "kit_internal.h"

namespace vek::peer {

namespace {

// Relaxed loads order nothing between counters, so a sum taken while others count can mix slightly
// different moments.
std::uint64_t get(const std::atomic<std::uint64_t> &counter) noexcept {
    return counter.load(std::memory_order_relaxed);
}

}  // namespace

// Adds onto what out already holds, so calls for several Counters accumulate; out must start
// zeroed for a plain total.
void Counters::add_to(vek_peer_stats &out) const noexcept {
    out.accepted += get(accepted);
    out.refused += get(refused);
    out.frames_in += get(frames_in);
    out.bytes_in += get(bytes_in);
    out.frames_out += get(frames_out);
    out.bytes_out += get(bytes_out);
    out.dropped_checksum += get(dropped_checksum);
    out.dropped_unsent += get(dropped_unsent);
    for (int i = 0; i < VEK_PEER_END_COUNT; ++i) {
        out.ended[i] += get(ended[i]);
    }
}

// Leaves other as it was, so folding it in twice counts it twice. The fold is not one atomic step:
// a concurrent reader may see only some counters raised.
void Counters::add_from(const Counters &other) noexcept {
    bump(accepted, get(other.accepted));
    bump(refused, get(other.refused));
    bump(frames_in, get(other.frames_in));
    bump(bytes_in, get(other.bytes_in));
    bump(frames_out, get(other.frames_out));
    bump(bytes_out, get(other.bytes_out));
    bump(dropped_checksum, get(other.dropped_checksum));
    bump(dropped_unsent, get(other.dropped_unsent));
    for (int i = 0; i < VEK_PEER_END_COUNT; ++i) {
        bump(ended[i], get(other.ended[i]));
    }
}

// The shard is picked by the connection's id, so add, remove and find for one id meet on the same
// mutex.
void Registry::add(const ConnRef &conn) noexcept {
    Shard &s = shard(conn->info.conn);
    const std::lock_guard<std::mutex> hold(s.mu);
    s.conns.emplace(conn->info.conn, conn);
}

void Registry::remove(vek_peer_conn_t id) noexcept {
    Shard &s = shard(id);
    const std::lock_guard<std::mutex> hold(s.mu);
    s.conns.erase(id);
}

// The result is built before hold unlocks, so the entry is copied while no remove can erase it. An
// unknown id gives a default ConnRef.
ConnRef Registry::find(vek_peer_conn_t id) const noexcept {
    const Shard &s = shard(id);
    const std::lock_guard<std::mutex> hold(s.mu);
    const auto it = s.conns.find(id);
    return it == s.conns.end() ? ConnRef() : it->second;
}

}  // namespace vek::peer
