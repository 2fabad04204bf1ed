// Sends on one socket take turns: a frame larger than the socket's buffer
// leaves in pieces, and two threads sending at once would interleave them.
#pragma once

namespace vek::send_turn {

// Held for the writes of one frame.  Waits while another thread writes a
// frame on the same socket, known by its identity (device and inode), so
// descriptors made by dup take turns too.  A descriptor that fstat cannot
// look at takes no turn; its write fails on its own.
class Turn {
public:
    explicit Turn(int fd) noexcept;
    ~Turn();
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;

    struct Node {
        unsigned long long dev;
        unsigned long long ino;
        Node *next;
    };

private:
    Node node_{0, 0, nullptr};
    bool held_ = false;
};

}  // namespace vek::send_turn
