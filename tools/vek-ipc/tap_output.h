// What the tap prints and captures, written by a thread of its own so that
// a slow terminal, pipe or capture file never holds up the relay: lines and
// capture segments wait in a queue of bounded size, and when the writer falls
// that far behind, new ones are dropped and counted, never the traffic.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "pcap_writer.h"

namespace vek_ipc {

class TapOutput {
public:
    // lines: where the tap's lines go (standard output, or standard error
    // when the capture takes standard output); capture may be null.
    // budget: bytes that may wait in the queue.
    TapOutput(std::FILE *lines, PcapWriter *capture, std::size_t budget);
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

    long dropped_lines() const { return dropped_lines_; }
    long dropped_packets() const { return dropped_packets_; }
    std::uint64_t dropped_bytes() const { return dropped_bytes_; }
    bool capture_failed() const { return capture_failed_; }
    // "; 3 lines and 40 capture packets (81920 bytes) dropped: ..." or "".
    std::string drop_summary() const;

private:
    struct Entry {
        enum Kind { kLine, kComplaint, kSegment } kind;
        std::string text;
        CaptureSegment segment;
        std::size_t cost = 0;
    };
    bool admit(Entry &entry);
    void push(Entry entry);
    void run();
    void write(Entry &entry);
    void drop(const Entry &entry);

    std::FILE *lines_;
    PcapWriter *capture_;
    const std::size_t budget_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> queue_;
    std::size_t queued_ = 0;  // bytes in the queue and in the writer's hands
    bool closing_ = false;
    std::chrono::steady_clock::time_point drain_until_{};
    bool told_behind_ = false;

    long dropped_lines_ = 0;
    long dropped_packets_ = 0;
    std::uint64_t dropped_bytes_ = 0;
    bool capture_failed_ = false;
    std::thread writer_;
};

}  // namespace vek_ipc
