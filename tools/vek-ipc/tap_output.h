// What the tap prints and captures, written by threads of their own so that
// a slow terminal, pipe or capture file never holds up the relay: lines and
// capture segments wait in two queues of bounded size, one for each, and
// when a writer falls that far behind, new entries of its queue are dropped
// and counted, never the traffic.  A slow capture does not hold up the lines
// either, nor a slow terminal the capture.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "pcap_writer.h"

namespace vek_ipc {

class TapOutput {
public:
    // lines: where the tap's lines go; capture may be null.
    TapOutput(std::FILE *lines, PcapWriter *capture);
    TapOutput(const TapOutput &) = delete;
    TapOutput &operator=(const TapOutput &) = delete;
    ~TapOutput();

    void line(std::string text);
    // A line for standard error, "vek-ipc tap: " in front.
    void complaint(std::string text);
    void segment(CaptureSegment segment);
    bool capturing() const { return capture_ != nullptr; }

    // Writes what is queued for up to drain, drops the rest, and ends the
    // capture with the count of its dropped packets.  Afterwards the
    // counts below are final.
    void finish(std::chrono::milliseconds drain);

    long dropped_lines() const { return lines_lane_.dropped; }
    long dropped_packets() const { return capture_lane_.dropped; }
    std::uint64_t dropped_bytes() const { return capture_lane_.dropped_bytes; }
    bool capture_failed() const { return capture_failed_; }
    // "; 3 lines and 40 capture packets (81920 bytes) dropped: ..." or "".
    std::string drop_summary() const;

private:
    struct Entry {
        bool complaint = false;
        std::string text;
        CaptureSegment segment;
        std::size_t cost = 0;
    };

    // One queue and the thread that writes it.
    struct Lane {
        explicit Lane(std::size_t bytes) : budget(bytes) {}
        const std::size_t budget;
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Entry> queue;
        std::size_t queued = 0;  // bytes in the queue and in the writer's hands
        bool closing = false;
        std::chrono::steady_clock::time_point drain_until{};
        bool behind = false;  // dropping since the queue last ran empty
        long dropped = 0;
        std::uint64_t dropped_bytes = 0;
        std::thread writer;
    };

    // False when the entry was dropped; first_drop tells whether that began
    // a spell of drops.
    static bool push(Lane &lane, Entry entry, bool &first_drop);
    static void run(Lane &lane, const std::function<void(Entry &)> &write, const std::function<void()> &idle);
    static void stop(Lane &lane, std::chrono::milliseconds drain);

    void write_line(Entry &e);
    void write_segment(const Entry &e);
    void flush_capture();
    void capture_error(const std::string &error);

    std::FILE *lines_;
    PcapWriter *capture_;
    Lane lines_lane_;
    Lane capture_lane_;
    bool capture_failed_ = false;  // the capture's writer only, until finish
    bool finished_ = false;
};

}  // namespace vek_ipc
