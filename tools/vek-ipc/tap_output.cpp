/*
 * Keeps slow writers from holding up the relays: line, complaint and segment put an entry into one
 * of two bounded queues without waiting for a write, and a thread for each queue in use takes
 * entries out and writes them. Each lane has its own mutex, cost account and drop counts, and a
 * full lane drops the new entry. finish stops the capture's thread before the one for lines,
 * because capture errors are themselves reported as lines. The drop counts may be read without a
 * lock only after that.
 */
#include "tap_output.h"

#include <ctime>
#include <utility>

#include "common.h"

namespace vek_ipc {

namespace {

// What an entry holds besides its text or bytes.
constexpr std::size_t kEntryOverhead = 128;
// An entry is charged its text plus the overhead: a line of 100 characters costs 228, so 4599 of
// them fit.
constexpr std::size_t kLinesBudget = std::size_t{1024} * 1024;
// A segment of 65536 bytes costs 65664, so 63 of that size fit.
constexpr std::size_t kCaptureBudget = std::size_t{4} * 1024 * 1024;
// After the drain time, the write in hand is given this long to end at a
// packet boundary in a FIFO whose reader has stalled.
constexpr int kGiveUpSeconds = 5;

}  // namespace

TapOutput::TapOutput(std::FILE *lines, PcapWriter *capture)
    : lines_(lines), capture_(capture), lines_lane_(kLinesBudget), capture_lane_(kCaptureBudget) {
    // The threads start in the constructor's body, when the lanes they use have been set up by the
    // initializers.
    lines_lane_.writer = std::thread([this] {
        run(
            lines_lane_, [this](Entry &e) { write_line(e); }, [] {});
    });
    if (capture_ != nullptr) {
        capture_lane_.writer = std::thread([this] {
            run(
                capture_lane_, [this](const Entry &e) { write_segment(e); }, [this] { flush_capture(); });
        });
    }
}

// Does nothing after an explicit finish. Otherwise this joins the threads, since destroying a
// std::thread that is still joinable ends the process.
TapOutput::~TapOutput() {
    finish(std::chrono::milliseconds(0));
}

// Adds the entry or counts it as dropped. first_drop comes back true only for the drop that begins
// a spell of falling behind; run ends the spell when everything queued has been written, and the
// next drop is then announced again.
bool TapOutput::push(Lane &lane, Entry e, bool &first_drop) {
    first_drop = false;
    {
        const std::lock_guard<std::mutex> lock(lane.mutex);
        if (lane.closing || lane.queued + e.cost > lane.budget) {
            ++lane.dropped;
            lane.dropped_bytes += e.segment.bytes.size();
            first_drop = !lane.behind && !lane.closing;
            lane.behind = true;
            return false;
        }
        lane.queued += e.cost;
        lane.queue.push_back(std::move(e));
    }
    lane.wake.notify_one();
    return true;
}

void TapOutput::line(std::string text) {
    // Measured before the text is moved away below.
    const std::size_t cost = text.size() + kEntryOverhead;
    bool first_drop = false;
    Entry e;
    e.text = std::move(text);
    e.cost = cost;
    if (push(lines_lane_, std::move(e), first_drop) || !first_drop) return;
    // The one line that must come, past the budget: it shows once the
    // terminal has taken the rest.
    Entry notice;
    notice.complaint = true;
    notice.text =
        "the output falls behind the traffic: lines are dropped while it does (counted at exit); "
        "the traffic is relayed in full";
    const std::lock_guard<std::mutex> lock(lines_lane_.mutex);
    // Added directly because push would turn it away for lack of room. The account may pass the
    // budget by this overhead, and run later subtracts the same amount, so it still returns to
    // zero.
    lines_lane_.queued += kEntryOverhead;
    notice.cost = kEntryOverhead;
    lines_lane_.queue.push_back(std::move(notice));
}

void TapOutput::complaint(std::string text) {
    const std::size_t cost = text.size() + kEntryOverhead;
    bool first_drop = false;
    Entry e;
    e.complaint = true;
    e.text = std::move(text);
    e.cost = cost;
    (void)push(lines_lane_, std::move(e), first_drop);
}

void TapOutput::segment(CaptureSegment s) {
    if (capture_ == nullptr) return;
    const std::size_t cost = s.bytes.size() + kEntryOverhead;
    bool first_drop = false;
    Entry e;
    e.segment = std::move(s);
    e.cost = cost;
    if (push(capture_lane_, std::move(e), first_drop) || !first_drop) return;
    complaint("the capture " + capture_->path() +
              " falls behind the traffic: its packets are dropped while it does (counted at exit and in "
              "the capture); the traffic is relayed in full");
}

void TapOutput::write_line(Entry &e) {
    if (e.complaint) {
        complain("tap", "%s", e.text.c_str());
        return;
    }
    e.text += '\n';
    (void)std::fputs(e.text.c_str(), lines_);
    (void)std::fflush(lines_);
}

void TapOutput::capture_error(const std::string &error) {
    // An empty error sets the flag without printing another line.
    capture_failed_ = true;
    // Reported once, by the capture: relaying goes on.
    if (!error.empty()) {
        complaint("writing the capture " + capture_->path() + " failed: " + error +
                  "; relaying goes on without it");
    }
}

void TapOutput::write_segment(const Entry &e) {
    // After a failure, segments are still taken from the queue and let go, so the lane keeps
    // emptying instead of filling up and reporting drops.
    if (capture_->failed()) return;
    std::string error;
    if (!capture_->add(e.segment, error)) capture_error(error);
}

void TapOutput::flush_capture() {
    if (capture_->failed()) return;
    std::string error;
    if (!capture_->flush(error)) capture_error(error);
}

// The body of both writer threads. The lock is held except during idle and write, so a blocked
// write does not hold up a push.
void TapOutput::run(Lane &lane, const std::function<void(Entry &)> &write,
                    const std::function<void()> &idle) {
    std::unique_lock<std::mutex> lock(lane.mutex);
    for (;;) {
        if (lane.queue.empty()) {
            // Nothing waiting: what is buffered goes out now.
            lock.unlock();
            idle();
            lock.lock();
            // An entry may have arrived while the lock was released for idle. closing is tested
            // only after idle has run, so the buffered output is flushed before the thread leaves.
            if (!lane.queue.empty()) continue;
            if (lane.closing) return;
            lane.wake.wait(lock, [&lane] { return !lane.queue.empty() || lane.closing; });
            continue;
        }
        // The deadline is tested between entries, so a write already begun runs to its end first.
        // What is left then counts as dropped.
        if (lane.closing && std::chrono::steady_clock::now() >= lane.drain_until) {
            for (const Entry &e : lane.queue) {
                ++lane.dropped;
                lane.dropped_bytes += e.segment.bytes.size();
            }
            lane.queue.clear();
            lane.queued = 0;
            return;
        }
        Entry e = std::move(lane.queue.front());
        lane.queue.pop_front();
        lock.unlock();
        write(e);
        lock.lock();
        // The cost is given back after the write, so the entry in hand still counts against the
        // budget.
        lane.queued -= e.cost;
        if (lane.queued == 0) lane.behind = false;
    }
}

// Sets closing and the deadline under one lock, so that run sees them together, then wakes a
// sleeping writer and waits for it. A lane without a thread is not joinable and returns at once.
void TapOutput::stop(Lane &lane, std::chrono::milliseconds drain) {
    {
        const std::lock_guard<std::mutex> lock(lane.mutex);
        lane.closing = true;
        lane.drain_until = std::chrono::steady_clock::now() + drain;
    }
    lane.wake.notify_one();
    if (lane.writer.joinable()) lane.writer.join();
}

void TapOutput::finish(std::chrono::milliseconds drain) {
    if (finished_) return;
    finished_ = true;
    if (capture_ != nullptr) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(drain).count();
        // Set before stop, because the writer may be stuck in a write while stop waits for it. A
        // drain of 2 s gives a limit 7 s from now; a fraction of a second in drain is cut off.
        capture_->give_up_at(std::time(nullptr) + seconds + kGiveUpSeconds);
    }
    // The capture first: its complaints still go through the lines.
    stop(capture_lane_, drain);
    // The capture's thread has been joined, so its counts are final and can go into the closing
    // block.
    if (capture_ != nullptr && capture_->is_open()) {
        const std::string comment = "vek-ipc tap: " + count_of(capture_->packets(), "packet") + " written, " +
                                    count_of(capture_lane_.dropped, "packet") + " (" +
                                    std::to_string(capture_lane_.dropped_bytes) +
                                    " bytes of payload) dropped while the capture fell behind the traffic";
        std::string error;
        if (!capture_->close(capture_lane_.dropped, comment, error)) {
            // An error already reported by the writer is not told twice. The lines lane is still
            // open here, so the complaint can be queued.
            if (!capture_failed_ && !error.empty())
                complaint("writing the capture " + capture_->path() + " failed: " + error);
            capture_failed_ = true;
        }
    }
    // The lines get the full drain time anew, counted from this call and not from the start of
    // finish.
    stop(lines_lane_, drain);
}

// Empty when nothing was dropped, so print_summary can append it as it is.
std::string TapOutput::drop_summary() const {
    if (lines_lane_.dropped == 0 && capture_lane_.dropped == 0) return "";
    return "; " + count_of(lines_lane_.dropped, "line") + " and " +
           count_of(capture_lane_.dropped, "capture packet") + " (" +
           std::to_string(capture_lane_.dropped_bytes) + " bytes) dropped: the output fell behind";
}

}  // namespace vek_ipc
