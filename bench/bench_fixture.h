// What vek_bench's benchmark files share: the two message sizes, the raw
// exchange (exchange.h), and the function through which each file registers
// its benchmarks.  main (ipc_bench.cpp) calls them in the order the
// benchmarks run and their table lists them.
#pragma once

#include <cstddef>

#include "exchange.h"

namespace vek_bench {

constexpr std::size_t kSmall = 5;
constexpr std::size_t kLarge = 1u << 20;

// checksum_send.cpp: the checksum beside memcpy and the send beside its raw parts.
void register_checksum_and_send();
// read_wait.cpp: the ticks mode's tick, with the default and a 1 ns timer slack.
void register_wait_ticks();
// round_trips.cpp: round trips with an echo peer in both read-wait modes, beside their floors.
void register_round_trips();
// read_wait.cpp: messages per second one way in both read-wait modes.
void register_one_way_rates();
// debug_line.cpp: a debug line printed or dropped, beside printf and a lock pair.
void register_debug_line();

}  // namespace vek_bench
