// Counts the reader's wait ticks and reads as the library makes them, by
// wrapping nanosleep, usleep and read in the benchmark program (the library calls them
// through the dynamic linker, so the program's definitions come first).  The
// library itself knows nothing of it.
#pragma once

#include <cstdint>

namespace vek_bench {

struct CallCounts {
    std::uint64_t ticks = 0;  // sleeps of 1 ms or more (nanosleep, usleep) while counting
    std::uint64_t reads = 0;  // read calls on the counted descriptor
    double tick_seconds = 0;  // spent inside those sleeps
};

// Starts counting reads on fd and every usleep; resets the counts.
void start_counting(int fd);
// Stops counting and returns what was counted since the start.
CallCounts stop_counting();

}  // namespace vek_bench
