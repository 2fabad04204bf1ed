// Decodes the frames of one direction of a stream from a copy of its bytes,
// in whatever pieces they arrive, without holding the stream back: it keeps
// only the start of each payload (for display) and a running checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vek_ipc {

// A length field above this is taken for lost framing rather than for a
// frame: a sender frames any length, so a few bytes past what a reader
// accepts are still a frame worth naming, but waiting for gigabytes is not.
// The dissector (tools/wireshark/vek_ipc.lua) draws the same line.
constexpr std::uint32_t kFramingLimit = 16U * 1024 * 1024;

struct DecodedFrame {
    std::uint32_t len = 0;
    std::uint8_t checksum = 0;       // as received
    std::uint8_t expected = 0;       // computed from the payload
    bool printable = true;           // every payload byte is text
    std::vector<std::uint8_t> head;  // the first bytes of the payload

    bool checksum_good() const { return checksum == expected; }
    bool length_refused() const;
    bool refused() const { return length_refused() || !checksum_good(); }
};

class FrameDecoder {
public:
    struct Event {
        enum Kind { kFrame, kFramingLost } kind;
        DecodedFrame frame;         // kFrame
        std::uint8_t header[4]{};   // kFramingLost: the length field taken for garbage
        std::uint32_t bad_len = 0;  // kFramingLost
        std::uint64_t at = 0;       // kFramingLost: offset of that field in the stream
    };

    // keep: how many payload bytes each frame keeps for display.
    explicit FrameDecoder(std::size_t keep) : keep_(keep) {}

    // Takes the next bytes of the stream; appends what completes to events.
    void feed(const std::uint8_t *bytes, std::size_t len, std::vector<Event> &events);

    bool lost() const { return lost_; }
    // A frame has begun and not ended (length field included).
    bool mid_frame() const { return !lost_ && seen_ > 0; }
    // Bytes of the unfinished frame so far, and its whole size (0 while its
    // length field is incomplete).
    std::uint64_t frame_bytes_seen() const { return seen_; }
    std::uint64_t frame_size() const { return seen_ >= 4 ? std::uint64_t{frame_.len} + 5 : 0; }
    std::uint64_t undecoded() const { return undecoded_; }

private:
    std::size_t keep_;
    std::uint8_t header_[4]{};
    std::uint64_t seen_ = 0;    // of the current frame
    std::uint64_t offset_ = 0;  // of the stream
    std::uint32_t sum_ = 0;
    DecodedFrame frame_;
    bool lost_ = false;
    std::uint64_t undecoded_ = 0;
};

// The payload as the tap prints it, at most width characters: quoted text
// (\t, \n, \r, quote and backslash escaped) when every byte is text, else
// "hex" and the bytes; a cut payload ends in "... (+N bytes)".
std::string render_payload(const DecodedFrame &frame, std::size_t width);

}  // namespace vek_ipc
