// The lossy link of the field harness's runs: a network namespace of the
// run's own whose loopback has a real MTU and nftables chains that drop a
// share of TCP packets.  Both the channel runs and the kit daemon's use it.
#pragma once

#include <string>
#include <vector>

namespace vek_field::lossy {

// Runs a program of the machine (nft) and waits for it; true when it exited 0.
bool run_command(std::vector<std::string> args);

// The loopback of a new network namespace, up, with an MTU of 1500 so that
// large frames go in several segments, as on a real link.
bool loopback_up();

// An inet table, and in it a filter chain on hook ("output" or "input").
bool add_table(const std::string &table);
bool add_chain(const std::string &table, const std::string &chain, const std::string &hook);

// A rule in chain that drops percent % of TCP packets at random.
bool drop_tcp(const std::string &table, const std::string &chain, int percent);

}  // namespace vek_field::lossy
