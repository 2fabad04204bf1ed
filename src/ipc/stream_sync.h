// Keeps a stream socket aligned on frames after the reader has given up on
// one.  A frame abandoned with its length known leaves the rest of it owed:
// the next read on the same connection discards that many bytes first.  A
// stream that cannot be trusted any more (a refused or cut length field, a
// debt that cannot be recorded) is shut down in both directions instead, so
// the peer sees it closed and no later read can take garbage for a frame.
//
// A debt belongs to the socket, found by its identity (device and inode),
// so it is paid through any descriptor of that socket: one handed to a
// worker with dup, or numbered anew.  Only stream sockets owe or are cut; a
// pipe, a FIFO or any other descriptor is read as it stands.
#pragma once

#include <cstdint>

namespace vek::stream {

enum class Owed {
    nothing,      // no debt on this connection: read as usual
    paid,         // the rest of an abandoned frame was discarded just now
    outstanding,  // part of it has still to arrive
};

struct Settled {
    Owed owed = Owed::nothing;
    bool discarded = false;  // bytes were thrown away in this call
};

// Discards what is waiting towards the connection's debt, without waiting.
// Costs one relaxed atomic load while no connection owes anything.
Settled settle(int fd) noexcept;

// Records that the next bytes bytes on fd's socket belong to an abandoned
// frame.  Where that cannot be recorded the connection is cut.  Nothing
// for a descriptor that is not a stream socket.
void owe(int fd, std::uint32_t bytes) noexcept;

// Shuts a stream socket down both ways and throws away what is waiting.
// The descriptor stays open: it is the caller's.  Nothing for a descriptor
// that is not a stream socket.
void cut(int fd) noexcept;

// Drops any debt of fd's socket; called before the library closes it.
void forget(int fd) noexcept;

}  // namespace vek::stream
