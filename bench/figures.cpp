// The figures both benchmark programs' tables are made of (figures.h).
#include "figures.h"

#include <unistd.h>

#include <algorithm>

namespace vek_bench {

// Reduces benchmark runs to one figure per name. ReportRuns passes each batch to the console and
// files its times and counters under base_name; figures() later takes their medians, so it
// reflects only the batches reported so far.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // With an even count the two middle values are averaged: 1, 2, 4, 10 gives 3.
    return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string base_name(std::string name) {
    // Order matters, as each suffix is tried once: "x/iterations:1/real_time" loses "/real_time"
    // first, which exposes "/iterations:1".
    for (const std::string suffix : {"/real_time", "/manual_time", "/iterations:1"}) {
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            name.resize(name.size() - suffix.size());
        }
    }
    return name;
}

FigureReporter::FigureReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

void FigureReporter::ReportRuns(const std::vector<Run> &runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
        if (run.error_occurred || run.iterations == 0) continue;
        const std::string name = base_name(run.run_name.str());
        // The adjusted time is per iteration in the run's own unit; 250 microseconds divided by
        // 1e6 gives 0.00025 s.
        const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        if (run.run_type == Run::RT_Iteration) {
            samples_[name].push_back(seconds);
            for (const auto &[key, counter] : run.counters)
                counter_samples_[name][key].push_back(counter.value);
        } else if (run.aggregate_name == "median") {
            Figure &f = aggregate_medians_[name];
            f.seconds = seconds;
            for (const auto &[key, counter] : run.counters) f.counters[key] = counter.value;
        }
    }
}

bool FigureReporter::repetitions_seen() const {
    // Median aggregates are computed from repetitions, so one is proof enough even without
    // samples.
    if (!aggregate_medians_.empty()) return true;
    return std::any_of(samples_.begin(), samples_.end(), [](const auto &s) { return s.second.size() > 1; });
}

Figures FigureReporter::figures() const {
    Figures all = aggregate_medians_;
    for (const auto &[name, seconds] : samples_) {
        Figure f;
        f.seconds = median(seconds);
        const auto counters = counter_samples_.find(name);
        if (counters != counter_samples_.end()) {
            for (const auto &[key, values] : counters->second) f.counters[key] = median(values);
        }
        // Replaces any aggregate of the same name, counters included.
        all[name] = f;
    }
    return all;
}

}  // namespace vek_bench
