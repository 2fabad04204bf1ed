/*
 * Turns relayed bytes into timestamped lines, running totals and a capture in the form of TCP
 * segments. passed() counts each read for its direction and for the whole tap, queues its
 * segments, then feeds the decoder and prints every event that yields. connected(), finished() and
 * reset() put the handshake, the ends and the reset around those bytes. Sequence numbers are made
 * up here, from 0 on each side, so they make sense only if connected() comes before the rest. The
 * totals and the event list are shared by all connections without a lock, so the calls belong on
 * one thread.
 */
#include "tap_traffic.h"

#include <algorithm>
#include <cstdio>

#include "common.h"

namespace vek_ipc {

timespec wall_clock() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

// Nanoseconds are cut, not rounded: 999999999 gives .999 and can never spill into a fourth digit.
std::string clock_text(const timespec &ts) {
    tm local{};
    const time_t secs = ts.tv_sec;
    ::localtime_r(&secs, &local);
    char text[32];
    (void)std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                        static_cast<long>(ts.tv_nsec / 1000000));
    return text;
}

void TrafficLog::line(long id, const std::string &text) {
    out_.line(clock_text(wall_clock()) + " [conn " + std::to_string(id) + "] " + text);
}

void TrafficLog::complaint(long id, const std::string &text) {
    out_.complaint("[conn " + std::to_string(id) + "] " + text);
}

void ConnectionRecord::connected(const std::string &where) {
    const timespec when = wall_clock();
    // A handshake made up for the capture, also when the listener is a Unix socket. The SYN has
    // seq 0, the SYN-ACK seq 0 and ack 1, the last ACK seq 1 and ack 1, so data starts at 1 on
    // both sides.
    capture(true, kTcpSyn, nullptr, 0, when);
    capture(false, kTcpSyn | kTcpAck, nullptr, 0, when);
    capture(true, kTcpAck, nullptr, 0, when);
    line("connected to " + where);
}

void ConnectionRecord::passed(bool from_client, const std::uint8_t *bytes, std::size_t len,
                              const timespec &when) {
    Direction &d = from_client ? up_ : down_;
    d.bytes += len;
    log_.totals().bytes += len;
    capture(from_client, kTcpPsh | kTcpAck, bytes, len, when);
    std::vector<FrameDecoder::Event> &events = log_.events();
    // The list still holds the events of the previous call, perhaps from another connection;
    // without this they would be printed again, under this one.
    events.clear();
    d.decoder.feed(bytes, len, events);
    for (const auto &e : events) print(d, from_client ? "->" : "<-", e, when);
}

void ConnectionRecord::finished(bool from_client, const timespec &when) {
    const Direction &d = from_client ? up_ : down_;
    if (d.decoder.mid_frame()) {
        std::string where;
        // frame_size() is 0 until the length field is complete. After that it is five more than L:
        // 7 bytes seen of a 15-byte frame read as "7 of 15 bytes (L=10)".
        if (d.decoder.frame_size() == 0) {
            where = std::to_string(d.decoder.frame_bytes_seen()) + " of the 4 bytes of a length field";
        } else {
            where = std::to_string(d.decoder.frame_bytes_seen()) + " of " +
                    std::to_string(d.decoder.frame_size()) +
                    " bytes (L=" + std::to_string(d.decoder.frame_size() - 5) + ")";
        }
        // Put together here because line() would stamp the present moment, while this text should
        // carry the same time as the FIN below.
        log_.out().line(clock_text(when) + " [conn " + std::to_string(id_) + "] " +
                        (from_client ? "->" : "<-") + " " + (from_client ? "the client" : "the listener") +
                        " closed in the middle of a frame: " + where);
    }
    capture(from_client, kTcpFin | kTcpAck, nullptr, 0, when);
}

void ConnectionRecord::reset(bool from_client) {
    capture(from_client, kTcpRst | kTcpAck, nullptr, 0, wall_clock());
}

std::string ConnectionRecord::direction_text(const Direction &d) {
    std::string s = count_of(d.frames, "frame");
    // Refused frames are part of the frame count, not on top of it: "2 frames (1 refused), 30
    // bytes".
    if (d.refused > 0) s += " (" + std::to_string(d.refused) + " refused)";
    s += ", " + std::to_string(d.bytes) + " bytes";
    if (d.decoder.lost()) s += ", " + std::to_string(d.decoder.undecoded()) + " of them undecoded";
    return s;
}

std::string ConnectionRecord::totals_text() const {
    return ": -> " + direction_text(up_) + "; <- " + direction_text(down_);
}

// Segments of one side for the capture, numbered as the relay goes.
void ConnectionRecord::capture(bool from_client, std::uint8_t flags, const std::uint8_t *bytes,
                               std::size_t len, const timespec &when) {
    if (!log_.out().capturing()) return;
    // seq is a reference, so the side's number moves on with each segment, even one the output
    // queue drops. ack is the other side's next number, as if everything it sent had arrived.
    std::uint32_t &seq = from_client ? up_.seq : down_.seq;
    const std::uint32_t ack = from_client ? down_.seq : up_.seq;
    // Runs at least once, so that a bare SYN, ACK, FIN or RST with no bytes still gives a segment.
    // A read one byte longer than kCaptureMaxSegment gives two, the second with a single byte.
    do {
        const std::size_t n = std::min(len, kCaptureMaxSegment);
        CaptureSegment s;
        s.conn = id_;
        s.from_client = from_client;
        s.flags = flags;
        s.seq = seq;
        // The opening SYN has nothing to acknowledge yet; all other segments carry ACK.
        s.ack = (flags & kTcpSyn) != 0 && (flags & kTcpAck) == 0 ? 0 : ack;
        s.when = when;
        if (n > 0) s.bytes.assign(bytes, bytes + n);
        log_.out().segment(std::move(s));
        // SYN and FIN take up one number each, as in TCP, and the sum wraps at 32 bits. Pass these
        // flags without payload: split over several segments, each would add the extra one.
        seq += static_cast<std::uint32_t>(n) + ((flags & (kTcpSyn | kTcpFin)) != 0 ? 1 : 0);
        bytes += n;
        len -= n;
    } while (len > 0);
}

void ConnectionRecord::print(Direction &d, const char *arrow, const FrameDecoder::Event &e,
                             const timespec &when) {
    const std::string head = clock_text(when) + " [conn " + std::to_string(id_) + "] " + arrow + " ";
    // This event is no frame, so it leaves the frame and refused counts alone.
    if (e.kind == FrameDecoder::Event::kFramingLost) {
        char text[256];
        (void)std::snprintf(text, sizeof text,
                            "framing lost at byte %llu: length field %02x %02x %02x %02x (%lu) is beyond "
                            "any frame; relaying the rest undecoded",
                            static_cast<unsigned long long>(e.at), e.header[0], e.header[1], e.header[2],
                            e.header[3], static_cast<unsigned long>(e.bad_len));
        log_.out().line(head + text);
        return;
    }
    const DecodedFrame &fr = e.frame;
    ++d.frames;
    ++log_.totals().frames;
    char state[48];
    if (fr.checksum_good()) {
        (void)std::snprintf(state, sizeof state, "good");
    } else {
        (void)std::snprintf(state, sizeof state, "BAD (0x%02x, want 0x%02x)", fr.checksum, fr.expected);
    }
    std::string flag;
    if (fr.refused()) {
        ++d.refused;
        ++log_.totals().refused;
        // Both reasons can hold at once and are then joined by a comma. The frame has been relayed
        // all the same; the mark only concerns the printed line and the counts.
        std::string why;
        if (fr.length_refused()) {
            why = "length outside " + std::to_string(kMinPayload) + ".." + std::to_string(kMaxPayload);
        }
        if (!fr.checksum_good()) why += std::string(why.empty() ? "" : ", ") + "bad checksum";
        flag = " [refused: " + why + "]";
    }
    log_.out().line(head + "L=" + std::to_string(fr.len) + " checksum " + state + " " +
                    render_payload(fr, log_.width()) + flag);
}

}  // namespace vek_ipc
