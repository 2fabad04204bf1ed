// The figures both benchmark programs' tables are made of: Google
// Benchmark's console table as it is, and every run's real time per
// iteration and counters kept by name, so that a table printed after it
// can read their medians.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace vek_bench {

// One benchmark's figure: real seconds per iteration and its counters.
struct Figure {
    double seconds = 0;
    std::map<std::string, double> counters;
};
using Figures = std::map<std::string, Figure>;

// The median of v; 0 when it is empty.
double median(std::vector<double> v);

// A run's name without the suffixes Google Benchmark adds to it
// ("/real_time", "/manual_time", "/iterations:1").
std::string base_name(std::string name);

class FigureReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so a table saved to a file stays plain.
    FigureReporter();

    void ReportRuns(const std::vector<Run> &runs) override;

protected:
    // Whether any benchmark ran more than once (--benchmark_repetitions).
    bool repetitions_seen() const;
    // The median of every repetition seen; the median aggregate where only
    // aggregates were reported.
    Figures figures() const;

private:
    std::map<std::string, std::vector<double>> samples_;
    std::map<std::string, std::map<std::string, std::vector<double>>> counter_samples_;
    Figures aggregate_medians_;
};

}  // namespace vek_bench
