// The raw exchange both benchmark programs (vek_bench and vek_peer_bench)
// set the library beside: payloads and message buffers, blocking reads, an
// echo of whole frames, a raw socket's connect, the floor of a round trip
// (the reader's waits, allocations and copies without the library), and the
// library's read-wait mode held for one benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "peer_listener.h"

namespace vek_bench {

using Bytes = std::vector<std::uint8_t>;

enum class Transport { unix_domain, tcp };

// A payload of size bytes: byte i is i * 13 + first.
Bytes payload_of(std::size_t size, std::uint8_t first = 0);

// A message buffer for vek_linux_ipc_send: the reserved slot, then the payload.
Bytes caller_buffer(const Bytes &payload);

// A zero-filled allocation, as the library makes them; free it with std::free.
std::uint8_t *zeroed(std::size_t n);

// Blocking read of exactly n bytes; false at an error or the end.
bool read_blocking(int fd, std::uint8_t *p, std::size_t n);

// Sends every frame it reads on fd back as it came, until the other end
// goes or a frame's payload is longer than max_payload.  It neither checks
// nor recomputes the checksum and reuses one buffer, so the raw exchange is
// little more than the kernel's work.
void echo_frames(int fd, std::size_t max_payload);

// A raw client socket connected to unix_path or to port on the loopback;
// invalid when the connect fails.
test_peer::Fd connect_raw(Transport t, const std::string &unix_path, std::uint16_t port);

// The floor of a library round trip, in two halves.  The send: the frame
// built in a fresh zero-filled buffer (length field, payload, checksum
// byte) and sent with one send(2).
bool send_floor_frame(int fd, const Bytes &payload, std::uint8_t check);

// How the floor waits for each chunk after the length field: one 1 ms tick,
// as the ticks mode does; or not at all when bytes are waiting, else in
// poll(), as the poll mode does.
enum class ChunkWait { tick, poll };

// The receive: poll for the answer, a FIONREAD query and the length field,
// then per chunk the wait and a FIONREAD query before the read, into a
// fresh zero-filled frame; the queue node and its payload copy; the
// caller's copy.  No checksum and no debug call.  Returns the caller's copy
// of size bytes (free it with std::free), or null when the exchange failed.
std::uint8_t *receive_floor_frame(int fd, std::size_t size, ChunkWait wait);

// Sets the library's read-wait mode for one benchmark; back to the default after.
class ReadWait {
public:
    explicit ReadWait(std::uint32_t mode);
    ~ReadWait();
    ReadWait(const ReadWait &) = delete;
    ReadWait &operator=(const ReadWait &) = delete;
};

}  // namespace vek_bench
