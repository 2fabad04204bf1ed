/*
 * Splits a copied byte stream into frames made of a four-byte length, the payload and one checksum
 * byte. The decoder is a state machine driven by seen_, so a frame may be spread over several
 * calls and one call may finish several frames; each finished frame becomes an event. A length
 * above kFramingLimit ends decoding for good, and later bytes are only counted. The renderer turns
 * the kept start of a payload into text for display.
 */
#include "frame_decoder.h"

#include <algorithm>
#include <cstdio>

#include "common.h"

namespace vek_ipc {

bool DecodedFrame::length_refused() const {
    return len < kMinPayload || len > kMaxPayload;
}

namespace {

// Bytes from 0x7f up do not count as text, so a single accented UTF-8 letter turns the whole
// payload to hex.
bool is_text(std::uint8_t b) {
    return (b >= 0x20 && b < 0x7f) || b == '\t' || b == '\n' || b == '\r';
}

}  // namespace

void FrameDecoder::feed(const std::uint8_t *bytes, std::size_t len, std::vector<Event> &events) {
    if (lost_) {
        undecoded_ += len;
        offset_ += len;
        return;
    }
    std::size_t i = 0;
    while (i < len) {
        if (seen_ < 4) {
            header_[seen_++] = bytes[i++];
            if (seen_ < 4) continue;
            // The codec of the host's base library, as the reader decodes it.
            std::uint8_t *cursor = header_;
            const std::uint32_t l = get4bytes(&cursor);
            if (l > kFramingLimit) {
                Event e{Event::kFramingLost, {}, {}, l, offset_ + i - 4};
                std::copy(header_, header_ + 4, e.header);
                events.push_back(std::move(e));
                lost_ = true;
                // Counts from the start of the refused length field: with 100 bytes fed and the
                // field ending at i = 24, that is 100 - 24 + 4 = 80.
                undecoded_ = len - i + 4;
                offset_ += len;
                return;
            }
            frame_ = DecodedFrame{};
            frame_.len = l;
            frame_.head.reserve(std::min<std::size_t>(keep_, l));
            sum_ = 0;
            continue;
        }
        const std::uint64_t body_seen = seen_ - 4;
        // A length of 0 skips this branch, and the next byte is taken as the checksum.
        if (body_seen < frame_.len) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(frame_.len - body_seen, len - i));
            for (std::size_t k = 0; k < n; ++k) {
                const std::uint8_t b = bytes[i + k];
                sum_ += b;
                if (!is_text(b)) frame_.printable = false;
            }
            const std::size_t room = keep_ > frame_.head.size() ? keep_ - frame_.head.size() : 0;
            frame_.head.insert(frame_.head.end(), bytes + i, bytes + i + std::min(room, n));
            i += n;
            seen_ += n;
            continue;
        }
        frame_.checksum = bytes[i++];
        // The complement of the sum's low eight bits: payload bytes 01 02 add up to 3 and expect
        // 0xfc.
        frame_.expected = static_cast<std::uint8_t>(~static_cast<std::uint8_t>(sum_));
        Event e{Event::kFrame, std::move(frame_), {}, 0, 0};
        events.push_back(std::move(e));
        frame_ = DecodedFrame{};
        seen_ = 0;
    }
    offset_ += len;
}

std::string render_payload(const DecodedFrame &frame, std::size_t width) {
    std::string out;
    std::size_t shown = 0;
    const std::size_t have = frame.head.size();
    if (frame.printable) {
        // Room for the quotes.
        const std::size_t room = width > 2 ? width - 2 : 0;
        std::string body;
        for (; shown < have; ++shown) {
            std::string piece;
            switch (frame.head[shown]) {
                case '\t': piece = "\\t"; break;
                case '\n': piece = "\\n"; break;
                case '\r': piece = "\\r"; break;
                case '"': piece = "\\\""; break;
                case '\\': piece = "\\\\"; break;
                default: piece = std::string(1, static_cast<char>(frame.head[shown]));
            }
            // An escape is shown whole or not at all.
            if (body.size() + piece.size() > room) break;
            body += piece;
        }
        out = "\"" + body + "\"";
    } else {
        out = "hex";
        char pair[4];
        // Each byte takes three characters after "hex", so a width of 12 shows three bytes.
        for (; shown < have && out.size() + 3 <= width; ++shown) {
            (void)std::snprintf(pair, sizeof pair, " %02x", frame.head[shown]);
            out += pair;
        }
    }
    // Counted from the frame's length, not from the kept bytes: 300 bytes with 64 shown give +236.
    if (shown < frame.len) out += " ... (+" + std::to_string(frame.len - shown) + " bytes)";
    return out;
}

}  // namespace vek_ipc
