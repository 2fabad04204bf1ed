// Frame assembly for one connection: bytes in whatever pieces the socket
// gives them, whole frames out.  A frame that arrives whole inside one read
// is handed on from the read buffer itself; only a frame cut by a read's end
// takes a buffer of its own, and only until it is complete, so an idle
// connection holds none.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vek::peer {

// Where whole frames go.  Each call returns false when the connection is to
// take no more frames (it is ending): assembly stops there.
class FrameSink {
public:
    virtual bool frame(const std::uint8_t *payload, std::uint32_t len) noexcept = 0;
    virtual bool bad_checksum(std::uint32_t len, std::uint8_t received, std::uint8_t computed) noexcept = 0;

protected:
    ~FrameSink() = default;
};

class Assembler {
public:
    enum class Result {
        ok,              // every byte taken
        stopped,         // the sink asked to stop
        refused_length,  // a length field out of bounds: the stream cannot go on
        no_memory        // no buffer for a partial frame
    };

    Assembler() noexcept = default;
    Assembler(const Assembler &) = delete;
    Assembler &operator=(const Assembler &) = delete;
    ~Assembler();

    // Takes n bytes of the stream.  On refused_length, refused() is the
    // length field's value.
    Result feed(const std::uint8_t *data, std::size_t n, FrameSink &sink) noexcept;

    std::uint32_t refused() const noexcept { return refused_; }
    // Whether a frame is half read (a buffer is held).
    bool partial() const noexcept { return head_have_ != 0 || body_ != nullptr; }

private:
    Result start_body(const std::uint8_t *&data, std::size_t &n, FrameSink &sink) noexcept;
    bool deliver(const std::uint8_t *payload, std::uint32_t len, std::uint8_t received,
                 FrameSink &sink) noexcept;
    void drop_body() noexcept;

    std::uint8_t head_[4] = {};
    std::uint32_t head_have_ = 0;
    std::uint8_t *body_ = nullptr;  // payload and checksum of the frame being read
    std::uint32_t len_ = 0;         // its payload length
    std::uint32_t body_have_ = 0;
    std::uint32_t refused_ = 0;
};

}  // namespace vek::peer
