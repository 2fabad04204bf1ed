// What the tap records of the traffic it relays, for the output queues of
// tap_output: the figures of the summary, and per connection the accounting
// of each direction (bytes, frames, refused frames), the decoding of a copy
// into frame lines, and the capture's segments with their sequence numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "frame_decoder.h"
#include "tap_output.h"

namespace vek_ipc {

// The summary's figures, kept by every part of the tap.
struct TapTotals {
    long connections = 0;
    long rejected = 0;
    long unreachable = 0;
    long over_limits = 0;
    long idle_closed = 0;
    long frames = 0;
    long refused = 0;
    std::uint64_t bytes = 0;
    bool failed = false;
};

timespec wall_clock();
// "HH:MM:SS.mmm", local time.
std::string clock_text(const timespec &ts);

// What all connections share: the output queues, the totals, how much
// payload a frame line shows, and the decoder's scratch list of events.
class TrafficLog {
public:
    TrafficLog(TapOutput &out, std::size_t width) : out_(out), width_(width) {}

    TapOutput &out() { return out_; }
    TapTotals &totals() { return totals_; }
    std::size_t width() const { return width_; }
    std::vector<FrameDecoder::Event> &events() { return events_; }

    // "HH:MM:SS.mmm [conn N] text" among the lines.
    void line(long id, const std::string &text);
    // "[conn N] text" on standard error.
    void complaint(long id, const std::string &text);

private:
    TapOutput &out_;
    const std::size_t width_;
    TapTotals totals_;
    std::vector<FrameDecoder::Event> events_;
};

// The record of one connection: both directions' accounting and decoding,
// and its segments in the capture.
class ConnectionRecord {
public:
    ConnectionRecord(long id, TrafficLog &log) : id_(id), log_(log), up_(log.width()), down_(log.width()) {}

    long id() const { return id_; }
    void line(const std::string &text) { log_.line(id_, text); }
    void complaint(const std::string &text) { log_.complaint(id_, text); }
    TapTotals &totals() { return log_.totals(); }

    // The handshake in the capture, and the line that says where to.
    void connected(const std::string &where);
    // Bytes that went on from one side: counted, captured, decoded, printed.
    void passed(bool from_client, const std::uint8_t *bytes, std::size_t len, const timespec &when);
    // One side finished: a frame it left cut short is said, and its end captured.
    void finished(bool from_client, const timespec &when);
    // The tap closed the connection in the name of one side.
    void reset(bool from_client);
    // ": -> 2 frames, 10 bytes; <- 2 frames, 10 bytes".
    std::string totals_text() const;

private:
    struct Direction {
        explicit Direction(std::size_t keep) : decoder(keep) {}
        FrameDecoder decoder;
        std::uint64_t bytes = 0;
        long frames = 0;
        long refused = 0;
        std::uint32_t seq = 0;  // the side's next sequence number in the capture
    };

    void capture(bool from_client, std::uint8_t flags, const std::uint8_t *bytes, std::size_t len,
                 const timespec &when);
    void print(Direction &d, const char *arrow, const FrameDecoder::Event &e, const timespec &when);
    static std::string direction_text(const Direction &d);

    const long id_;
    TrafficLog &log_;
    Direction up_;    // client to listener
    Direction down_;  // listener to client
};

}  // namespace vek_ipc
