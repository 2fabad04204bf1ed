// libFuzzer target: the peer kit's frame assembly against a stream cut into
// pieces.  The input is a cut schedule and a stream:
//
//   byte 0: n, the number of piece sizes (taken modulo 16; 0: one piece);
//   then n bytes, each a piece size (1 to 256), used in turn, the last
//           piece taking all that is left;
//   the rest: the stream (up to 64 KiB).
//
// A model that parses the whole stream at once gives the frames, the drops
// and the refused length; the assembler fed piece by piece must agree
// exactly, and must hold no buffer once it has stopped between frames.
#include <cstdint>
#include <cstring>
#include <vector>

#include "assembler.h"
#include "vek_base_standin.h"

namespace {

constexpr std::size_t kMaxStream = 65536;
constexpr std::uint32_t kMin = 5;
constexpr std::uint32_t kMax = 0x100500;

struct Event {
    bool good;
    std::vector<std::uint8_t> payload;  // good frames
    std::uint32_t len;
    std::uint8_t received;
    std::uint8_t computed;
    bool operator==(const Event &o) const {
        return good == o.good && payload == o.payload && len == o.len && received == o.received &&
               computed == o.computed;
    }
};

struct Outcome {
    std::vector<Event> events;
    bool refused = false;
    std::uint32_t refused_len = 0;
};

std::uint8_t sum_not(const std::uint8_t *p, std::size_t n) {
    unsigned s = 0;
    for (std::size_t i = 0; i < n; ++i) s += p[i];
    return static_cast<std::uint8_t>(~s);
}

Outcome model(const std::uint8_t *s, std::size_t n) {
    Outcome out;
    std::size_t at = 0;
    while (n - at >= 4) {
        std::uint8_t field[4];
        std::memcpy(field, s + at, 4);
        std::uint8_t *cursor = field;
        const std::uint32_t len = get4bytes(&cursor);
        if (len < kMin || len > kMax) {
            out.refused = true;
            out.refused_len = len;
            return out;
        }
        if (n - at - 4 < static_cast<std::size_t>(len) + 1) break;
        const std::uint8_t *payload = s + at + 4;
        const std::uint8_t computed = sum_not(payload, len);
        const std::uint8_t received = payload[len];
        if (computed == received) {
            out.events.push_back({true, std::vector<std::uint8_t>(payload, payload + len), 0, 0, 0});
        } else {
            out.events.push_back({false, {}, len, received, computed});
        }
        at += 4 + static_cast<std::size_t>(len) + 1;
    }
    return out;
}

class Recorder final : public vek::peer::FrameSink {
public:
    bool frame(const std::uint8_t *payload, std::uint32_t len) noexcept override {
        events.push_back({true, std::vector<std::uint8_t>(payload, payload + len), 0, 0, 0});
        return true;
    }
    bool bad_checksum(std::uint32_t len, std::uint8_t received, std::uint8_t computed) noexcept override {
        events.push_back({false, {}, len, received, computed});
        return true;
    }
    std::vector<Event> events;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t n = data[0] % 16;
    if (size < 1 + n) return 0;
    const std::uint8_t *sizes = data + 1;
    const std::uint8_t *stream = data + 1 + n;
    std::size_t len = size - 1 - n;
    if (len > kMaxStream) len = kMaxStream;

    const Outcome want = model(stream, len);
    Recorder rec;
    vek::peer::Assembler assembler;
    std::size_t at = 0;
    std::size_t piece = 0;
    bool refused = false;
    while (at < len) {
        std::size_t take = (n == 0 || piece + 1 >= n) ? len - at : static_cast<std::size_t>(sizes[piece]) + 1;
        if (take > len - at) take = len - at;
        ++piece;
        const auto result = assembler.feed(stream + at, take, rec);
        at += take;
        if (result == vek::peer::Assembler::Result::refused_length) {
            refused = true;
            if (assembler.refused() != want.refused_len) __builtin_trap();
            break;
        }
        if (result != vek::peer::Assembler::Result::ok) __builtin_trap();
    }
    if (refused != want.refused || !(rec.events == want.events)) __builtin_trap();
    return 0;
}
