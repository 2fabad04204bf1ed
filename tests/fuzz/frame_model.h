// What the frame reader must make of a byte stream that is all there before
// it starts and whose writer has closed: the outcome of each call in turn.
// The fuzz targets hold the library to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vek_linux_common.h"

namespace vek_fuzz {

enum class Outcome {
    frame,       // a whole frame with a good checksum: handed out
    bad_length,  // a length field outside the bounds: the connection is shut, all consumed
    bad_sum,     // a whole frame with a wrong checksum: consumed
    cut,         // a frame that the stream ends inside: the rest consumed
    too_few,     // 0 to 3 bytes left: nothing consumed, and nothing changes
};

struct Step {
    Outcome outcome;
    std::size_t start;     // where the step's bytes begin in the stream
    std::size_t consumed;  // bytes the call takes from the socket
    std::uint32_t len;     // the length field (frame, bad_sum, cut)
};

inline std::uint32_t be32(const std::uint8_t *p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline std::uint8_t checksum(const std::uint8_t *p, std::size_t n) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum = static_cast<std::uint8_t>(sum + p[i]);
    return static_cast<std::uint8_t>(~sum);
}

// The calls until the stream can give nothing more; the last step is always
// too_few, the state every later call stays in.  The stand-in base library's codec is big-endian.
inline std::vector<Step> model(const std::uint8_t *data, std::size_t size) {
    std::vector<Step> steps;
    std::size_t at = 0;
    for (;;) {
        const std::size_t left = size - at;
        if (left <= 3) {
            steps.push_back({Outcome::too_few, at, 0, 0});
            return steps;
        }
        const std::uint32_t len = be32(data + at);
        if (len < VEK_IPC_MSG_MIN_LEN || len > VEK_IPC_MSG_MAX_LEN) {
            // Nothing after garbage can be trusted: the reader shuts the
            // connection down and throws away what is waiting.
            steps.push_back({Outcome::bad_length, at, left, len});
            at = size;
            continue;
        }
        if (left - 4 < std::size_t{len} + 1) {
            steps.push_back({Outcome::cut, at, left, len});
            at = size;
            continue;
        }
        const bool good = checksum(data + at + 4, len) == data[at + 4 + len];
        steps.push_back({good ? Outcome::frame : Outcome::bad_sum, at, std::size_t{len} + 5, len});
        at += std::size_t{len} + 5;
    }
}

}  // namespace vek_fuzz
