#include "tap_output.h"

#include <ctime>
#include <utility>

#include "common.h"

namespace vek_ipc {

namespace {

// What an entry holds besides its text or bytes.
constexpr std::size_t kEntryOverhead = 128;
// After the drain time, the write in hand is given this long to end at a
// packet boundary in a FIFO whose reader has stalled.
constexpr int kGiveUpSeconds = 5;

}  // namespace

TapOutput::TapOutput(std::FILE *lines, PcapWriter *capture, std::size_t budget)
    : lines_(lines), capture_(capture), budget_(budget) {
    writer_ = std::thread([this] { run(); });
}

TapOutput::~TapOutput() {
    finish(std::chrono::milliseconds(0));
}

bool TapOutput::admit(Entry &e) {
    if (queued_ + e.cost <= budget_) return true;
    drop(e);
    if (!told_behind_) {
        told_behind_ = true;
        // The notice goes past the budget: it is the one line that must come.
        Entry notice{Entry::kComplaint,
                     "the output falls behind the traffic: lines and capture packets are dropped from now on "
                     "while it does (counted at exit); the traffic is relayed in full",
                     {},
                     kEntryOverhead};
        queued_ += notice.cost;
        queue_.push_back(std::move(notice));
    }
    return false;
}

void TapOutput::drop(const Entry &e) {
    if (e.kind == Entry::kSegment) {
        ++dropped_packets_;
        dropped_bytes_ += e.segment.bytes.size();
    } else {
        ++dropped_lines_;
    }
}

void TapOutput::push(Entry e) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) {
            drop(e);
            return;
        }
        if (!admit(e)) return;
        queued_ += e.cost;
        queue_.push_back(std::move(e));
    }
    wake_.notify_one();
}

void TapOutput::line(std::string text) {
    const std::size_t cost = text.size() + kEntryOverhead;
    push(Entry{Entry::kLine, std::move(text), {}, cost});
}

void TapOutput::complaint(std::string text) {
    const std::size_t cost = text.size() + kEntryOverhead;
    push(Entry{Entry::kComplaint, std::move(text), {}, cost});
}

void TapOutput::segment(CaptureSegment s) {
    if (capture_ == nullptr) return;
    const std::size_t cost = s.bytes.size() + kEntryOverhead;
    push(Entry{Entry::kSegment, {}, std::move(s), cost});
}

void TapOutput::write(Entry &e) {
    switch (e.kind) {
        case Entry::kLine:
            e.text += '\n';
            (void)std::fputs(e.text.c_str(), lines_);
            (void)std::fflush(lines_);
            break;
        case Entry::kComplaint:
            complain("tap", "%s", e.text.c_str());
            break;
        case Entry::kSegment: {
            if (capture_->failed()) break;
            std::string error;
            if (!capture_->add(e.segment, error)) {
                capture_failed_ = true;
                // Reported once, by the capture: relaying goes on.
                if (!error.empty()) {
                    complain("tap", "writing the capture %s failed: %s; relaying goes on without it",
                             capture_->path().c_str(), error.c_str());
                }
            }
            break;
        }
    }
}

void TapOutput::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            // Nothing waiting: what the capture holds goes out now.
            if (capture_ != nullptr && !capture_->failed()) {
                lock.unlock();
                std::string error;
                if (!capture_->flush(error)) {
                    capture_failed_ = true;
                    if (!error.empty())
                        complain("tap", "writing the capture %s failed: %s; relaying goes on without it",
                                 capture_->path().c_str(), error.c_str());
                }
                lock.lock();
            }
            if (closing_) return;
            wake_.wait(lock, [this] { return !queue_.empty() || closing_; });
            continue;
        }
        if (closing_ && std::chrono::steady_clock::now() >= drain_until_) {
            for (const Entry &e : queue_) drop(e);
            queue_.clear();
            queued_ = 0;
            return;
        }
        Entry e = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        write(e);
        lock.lock();
        queued_ -= e.cost;
        if (queued_ == 0) told_behind_ = false;
    }
}

void TapOutput::finish(std::chrono::milliseconds drain) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!writer_.joinable()) return;
        closing_ = true;
        drain_until_ = std::chrono::steady_clock::now() + drain;
        if (capture_ != nullptr) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(drain).count();
            capture_->give_up_at(std::time(nullptr) + seconds + kGiveUpSeconds);
        }
    }
    wake_.notify_one();
    writer_.join();
    if (capture_ != nullptr && capture_->is_open()) {
        std::string comment = "vek-ipc tap: " + count_of(capture_->packets(), "packet") + " written, " +
                              count_of(dropped_packets_, "packet") + " (" + std::to_string(dropped_bytes_) +
                              " bytes of payload) dropped while the capture fell behind the traffic";
        std::string error;
        if (!capture_->close(dropped_packets_, comment, error)) {
            if (!capture_failed_ && !error.empty())
                complain("tap", "writing the capture %s failed: %s", capture_->path().c_str(), error.c_str());
            capture_failed_ = true;
        }
    }
}

std::string TapOutput::drop_summary() const {
    if (dropped_lines_ == 0 && dropped_packets_ == 0) return "";
    return "; " + count_of(dropped_lines_, "line") + " and " + count_of(dropped_packets_, "capture packet") +
           " (" + std::to_string(dropped_bytes_) + " bytes) dropped: the output fell behind";
}

}  // namespace vek_ipc
