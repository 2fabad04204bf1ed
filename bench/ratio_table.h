// The tables vek_bench prints after Google Benchmark's own (ratio_table.cpp).
#pragma once

#include <benchmark/benchmark.h>

#include <memory>

namespace vek_bench {

// Google Benchmark's console table, then each result beside its baseline
// and their ratio, the read-wait modes side by side, and the reader's
// counted ticks and chunks per round trip.
std::unique_ptr<benchmark::BenchmarkReporter> ratio_reporter();

}  // namespace vek_bench
