// The kit's inner operations, one group per file.
#pragma once

#include <cstdint>
#include <memory>

#include "kit_internal.h"

namespace vek::peer {

// loop.cpp: one epoll loop, its wake-up and its idle timer.
constexpr std::size_t kReadBufSize = 64 * 1024;
bool loop_make(vek_peer *kit, std::uint32_t index, std::unique_ptr<Loop> &out) noexcept;
void loop_free(Loop &loop) noexcept;
// Waits at most timeout_ms and handles what came; the number of events, or
// -1 when the wait failed.
int loop_wait(Loop &loop, int timeout_ms) noexcept;
void loop_wake(Loop &loop) noexcept;  // async-signal-safe
void loop_post_adopt(Loop &loop, const ConnRef &conn) noexcept;
void loop_post_end(Loop &loop, const ConnRef &conn) noexcept;
void loop_adopt(Loop &loop, const ConnRef &conn) noexcept;
void loop_end_all(Loop &loop, vek_peer_end why) noexcept;
void idle_touch(Loop &loop, Conn &conn) noexcept;
void idle_remove(Loop &loop, Conn &conn) noexcept;
std::int64_t now_ms() noexcept;

// connection.cpp: reading, answering and ending one connection.
void conn_readable(Loop &loop, Conn &conn) noexcept;
void conn_writable(Loop &loop, Conn &conn) noexcept;
void conn_end(Loop &loop, Conn &conn, vek_peer_end why) noexcept;
vek_status_t conn_send(vek_peer *kit, vek_peer_conn_t id, const std::uint8_t *payload,
                       std::uint32_t len) noexcept;
vek_status_t conn_close(vek_peer *kit, vek_peer_conn_t id) noexcept;

// accept.cpp: taking, identifying and authorizing new connections.
void accept_ready(Loop &loop, Listener &listener) noexcept;

// listener.cpp: listening where the connecting side connects.
vek_status_t listener_open(vek_peer *kit, std::int32_t type, const char *name,
                           const vek_peer_listen_opts *opts, std::unique_ptr<Listener> &out) noexcept;
void listener_close(Listener &listener) noexcept;

// What an epoll event's data names: the low bits of a pointer, which is
// at least 8-aligned, tell which kind of source it is.
enum class Source : std::uint64_t { conn = 0, listener = 1, wake = 2, timer = 3 };
constexpr std::uint64_t kSourceMask = 7;
inline std::uint64_t tag(const void *p, Source kind) noexcept {
    return reinterpret_cast<std::uint64_t>(p) | static_cast<std::uint64_t>(kind);
}

}  // namespace vek::peer
