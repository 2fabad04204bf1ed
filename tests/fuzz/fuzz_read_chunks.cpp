// libFuzzer target: the frame reader against a peer that writes its stream
// in pieces, with pauses counted in the reader's own wait ticks.  The input
// is a schedule and a stream:
//
//   byte 0: n, the number of schedule entries (taken modulo 8; 0 means one
//           piece holding the whole stream);
//   then n entries of two bytes: a piece size (1 to 256) and the pause
//           before that piece, in ticks (0 to 255);
//   the rest: the stream (up to 16 KiB), cut into pieces by the entries in
//           turn; the 64th piece takes all that is left.
//
// The first piece is written before the first call; every later one when
// its pause has passed, counted in usleep calls of the reader (made
// instant, fuzz_support.h) or in the ticks the harness lets pass while the
// reader has too little to start on.  After the last piece the peer closes.
// A simulation of the reader's documented algorithm over the same schedule
// gives the outcome and the bytes consumed of every call, and the library
// must agree with it exactly: which chunk a byte arrives in, the wait that
// ends at the 100th tick, the bounds, the checksum, the rest of a given-up
// frame thrown away as it arrives, and the connection shut after a refused
// length field.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "frame_model.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t kMaxPieces = 64;
constexpr std::size_t kMaxStream = 16384;

struct Entry {
    std::size_t size;
    unsigned pause;
};

// The peer's side: which bytes of the stream have been written so far.
class Schedule {
public:
    Schedule(const std::uint8_t *stream, std::size_t size, std::vector<Entry> entries)
        : stream_(stream), size_(size), entries_(std::move(entries)) {}

    // The first piece, at once.
    void start() { write_next(); }
    // One tick passes: the next pieces whose pauses are over are written.
    void tick() {
        ++since_;
        while (written_ < size_ && since_ >= entry().pause) write_next();
    }
    std::size_t written() const { return written_; }
    bool done() const { return written_ == size_; }

    int fd = -1;  // the peer end, or -1 for the simulation
    // The reader shut the connection down: the peer's further pieces go
    // nowhere (its writes would fail).
    bool shut = false;

private:
    const Entry &entry() const { return entries_[piece_ % entries_.size()]; }
    void write_next() {
        // Every piece is a buffer of its own in the socket, which holds only
        // so many: after kMaxPieces the rest of the stream goes in one.
        const std::size_t n =
            piece_ + 1 < kMaxPieces ? std::min(entry().size, size_ - written_) : size_ - written_;
        if (fd >= 0 && !shut) {
            VEK_FUZZ_CHECK(vek_fuzz::write_all(fd, stream_ + written_, n));
        }
        written_ += n;
        ++piece_;
        since_ = 0;
        if (fd >= 0 && written_ == size_) {
            ::close(fd);  // the peer is done
            fd = -1;
        }
    }

    const std::uint8_t *stream_;
    std::size_t size_;
    std::vector<Entry> entries_;
    std::size_t written_ = 0, piece_ = 0;
    unsigned since_ = 0;
};

struct Outcome {
    vek_fuzz::Outcome what;
    std::size_t start;
    std::uint32_t len;
};

// The reader's documented algorithm, played over a simulated socket that
// the schedule fills.
class SimulatedReader {
public:
    SimulatedReader(const std::uint8_t *stream, Schedule &schedule) : stream_(stream), schedule_(schedule) {}

    Outcome call() {
        // The rest of a frame given up earlier goes first, as far as it has
        // arrived; with some of it still to come the call gives nothing.
        if (owed_ > 0) {
            const std::size_t n = std::min(owed_, waiting());
            consumed_ += n;
            owed_ -= n;
            if (owed_ > 0 && schedule_.done()) owed_ = 0;  // the peer closed: nothing more comes
            if (owed_ > 0) return {vek_fuzz::Outcome::too_few, consumed_, 0};
        }
        if (waiting() <= 3) return {vek_fuzz::Outcome::too_few, consumed_, 0};
        const std::size_t start = consumed_;
        const std::uint32_t len = vek_fuzz::be32(stream_ + consumed_);
        consumed_ += 4;
        if (len < VEK_IPC_MSG_MIN_LEN || len > VEK_IPC_MSG_MAX_LEN) {
            shut_ = true;
            return {vek_fuzz::Outcome::bad_length, start, len};
        }
        std::size_t remaining = std::size_t{len} + 1;
        while (remaining > 0) {
            std::size_t available = 0;
            for (int tick = 1;; ++tick) {
                schedule_.tick();
                available = waiting();
                if (tick == 100) {
                    owed_ = remaining;
                    return {vek_fuzz::Outcome::cut, start, len};
                }
                if (available != 0) break;
            }
            const std::size_t n = std::min(remaining, available);
            consumed_ += n;
            remaining -= n;
        }
        const bool good = vek_fuzz::checksum(stream_ + start + 4, len) == stream_[start + 4 + len];
        return {good ? vek_fuzz::Outcome::frame : vek_fuzz::Outcome::bad_sum, start, len};
    }
    // Once shut, nothing more is taken in and nothing is waiting.
    std::size_t waiting() const { return shut_ ? 0 : schedule_.written() - consumed_; }
    bool shut() const { return shut_; }

private:
    const std::uint8_t *stream_;
    Schedule &schedule_;
    std::size_t consumed_ = 0;
    std::size_t owed_ = 0;
    bool shut_ = false;
};

Schedule *g_live = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vek_fuzz::quiet_full_output();
    vek_fuzz::on_tick = [] {
        if (g_live != nullptr) g_live->tick();
    };
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t n = data[0] % 8;
    if (size < 1 + 2 * n) return 0;
    std::vector<Entry> entries;
    for (std::size_t e = 0; e < n; ++e) {
        entries.push_back({std::size_t{data[1 + 2 * e]} + 1, data[2 + 2 * e]});
    }
    const std::uint8_t *stream = data + 1 + 2 * n;
    const std::size_t stream_size = std::min(size - 1 - 2 * n, kMaxStream);
    if (entries.empty()) entries.push_back({stream_size > 0 ? stream_size : 1, 0});

    int sv[2];
    VEK_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    // The peer end must never block this one thread: a full socket is a
    // fault of this harness, reported as such by the failing write.
    VEK_FUZZ_CHECK(::fcntl(sv[1], F_SETFL, O_NONBLOCK) == 0);
    Schedule live(stream, stream_size, entries);
    live.fd = sv[1];
    Schedule simulated(stream, stream_size, entries);
    SimulatedReader model(stream, simulated);
    live.start();
    simulated.start();  // an empty stream: the peer has closed already

    g_live = &live;
    for (;;) {
        const Outcome expected = model.call();
        std::int32_t len = -7;
        std::uint8_t *frame = vek_ipc_read_message(sv[0], &len);
        if (expected.what == vek_fuzz::Outcome::frame) {
            VEK_FUZZ_CHECK(frame != nullptr);
            VEK_FUZZ_CHECK(len == static_cast<std::int32_t>(expected.len + 5));
            VEK_FUZZ_CHECK(std::memcmp(frame, stream + expected.start, expected.len + 5) == 0);
            VEK_FUZZ_CHECK(frame[expected.len + 5] == 0);
        } else {
            VEK_FUZZ_CHECK(frame == nullptr);
            VEK_FUZZ_CHECK(len == 0);
        }
        vek_linux_mem_free(frame);
        live.shut = model.shut();
        VEK_FUZZ_CHECK(vek_fuzz::waiting(sv[0]) == static_cast<int>(model.waiting()));
        if (expected.what == vek_fuzz::Outcome::too_few) {
            if (live.done() || model.shut()) break;
            // Too little to start on: the host would come back later.
            live.tick();
            simulated.tick();
        }
    }
    g_live = nullptr;
    ::close(sv[0]);
    return 0;
}
