// The tables vek_bench prints after Google Benchmark's own: each result and
// its ratio to its baseline (with --benchmark_repetitions, the median of all
// repetitions), the read-wait modes side by side, and the wait ticks and
// chunks that the reader took per round trip, counted by wrapping its sleeps
// and read, with the time one tick took there.  A row whose figures the run
// left out (a filter, an error) is left out too.
#include "ratio_table.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "figures.h"

namespace vek_bench {
namespace {

std::string pretty(double seconds) {
    char text[32];
    if (seconds >= 1e-3) {
        std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
    } else if (seconds >= 1e-6) {
        std::snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.1f ns", seconds * 1e9);
    }
    return text;
}

void print(const std::string &name, double a, const std::string &base, double b) {
    std::fprintf(stdout, "%-36s %11s   %-44s %11s %7.2fx\n", name.c_str(), pretty(a).c_str(), base.c_str(),
                 pretty(b).c_str(), a / b);
}

void row(const Figures &all, const std::string &name, const std::string &base) {
    const auto a = all.find(name);
    const auto b = all.find(base);
    if (a == all.end() || b == all.end() || b->second.seconds <= 0) return;
    print(name, a->second.seconds, base, b->second.seconds);
}

// Messages per second of each, and the first's rate over the second's.
void rate_row(const Figures &all, const std::string &name, const std::string &base) {
    const auto a = all.find(name);
    const auto b = all.find(base);
    if (a == all.end() || b == all.end() || a->second.seconds <= 0 || b->second.seconds <= 0) return;
    const double rate_a = 1.0 / a->second.seconds;
    const double rate_b = 1.0 / b->second.seconds;
    std::fprintf(stdout, "%-36s %9.0f/s   %-44s %9.0f/s %7.2fx\n", name.c_str(), rate_a, base.c_str(), rate_b,
                 rate_a / rate_b);
}

// A paired benchmark's own ratio (the median over repetitions).
void paired_row(const Figures &all, const std::string &name, const std::string &ours,
                const std::string &base) {
    const auto it = all.find(name);
    if (it == all.end()) return;
    const auto &c = it->second.counters;
    const auto o = c.find("ours_ns");
    const auto b = c.find("base_ns");
    const auto r = c.find("ratio");
    if (o == c.end() || b == c.end() || r == c.end()) return;
    std::fprintf(stdout, "%-36s %11s   %-44s %11s %7.2fx\n", (ours + " (paired)").c_str(),
                 pretty(o->second * 1e-9).c_str(), (base + " (paired)").c_str(),
                 pretty(b->second * 1e-9).c_str(), r->second);
}

// A floor: the sum of the named figures, plus the library's counted
// ticks times the measured tick where asked for.
void floor_row(const Figures &all, const std::string &name, const std::vector<std::string> &parts,
               bool with_ticks) {
    const auto lib = all.find(name);
    if (lib == all.end()) return;
    double floor = 0;
    std::string label;
    if (with_ticks) {
        const auto ticks = lib->second.counters.find("ticks");
        const auto tick = all.find("wait_tick/usleep_1000");
        if (ticks == lib->second.counters.end() || ticks->second <= 0 || tick == all.end()) return;
        floor += ticks->second * tick->second.seconds;
        char text[48];
        std::snprintf(text, sizeof text, "%.2f ticks", ticks->second);
        label = text;
    }
    for (const std::string &part : parts) {
        const auto it = all.find(part);
        if (it == all.end()) return;
        floor += it->second.seconds;
        label += (label.empty() ? "" : " + ") + part.substr(part.rfind('/') + 1);
    }
    print(name, lib->second.seconds, label == "floor" ? label : "floor: " + label, floor);
}

// The round trips against their floor: the raw exchange read the way the
// reader waits, with the zero-filled allocations and copies every message
// must make, measured in one go, so the peer's answer overlaps the first
// tick as it does for the library.  The 5-byte ones also against the
// counted ticks times the measured tick plus the raw exchange.
void floor_rows(const Figures &all) {
    for (const char *t : {"unix", "tcp"}) {
        const std::string small = std::string("roundtrip_5B/") + t;
        const std::string large = std::string("roundtrip_1MiB/") + t;
        floor_row(all, small + "/library", {small + "/raw"}, true);
        floor_row(all, small + "/library", {small + "/raw_after_tick"}, true);
        floor_row(all, small + "/library", {small + "/floor"}, false);
        floor_row(all, large + "/library", {large + "/floor"}, false);
    }
}

void ratio_rows(const Figures &all) {
    row(all, "checksum/1MiB", "memcpy/1MiB");
    row(all, "send_1MiB/devnull/library", "zero_filled_copy/1MiB");
    row(all, "send_5B/unix/library", "send_5B/unix/raw");
    floor_rows(all);
    row(all, "debug/printed_to_devnull", "debug/printf_to_devnull");
    paired_row(all, "debug/printed_vs_printf/paired", "debug/printed_to_devnull", "debug/printf_to_devnull");
    paired_row(all, "debug/printed_vs_printf/pipe/paired", "debug/printed_to_pipe", "debug/printf_to_pipe");
    paired_row(all, "debug/printed_vs_printf/pipe_sigpipe_ignored/paired",
               "debug/printed_to_pipe (SIGPIPE ignored)", "debug/printf_to_pipe");
    row(all, "debug/dropped_by_filter", "mutex/lock_unlock");
    paired_row(all, "debug/dropped_vs_mutex/paired", "debug/dropped_by_filter", "mutex/lock_unlock");
    row(all, "roundtrip_5B/unix/library", "roundtrip_5B/unix/raw");
    row(all, "roundtrip_1MiB/unix/library", "roundtrip_1MiB/unix/raw");
    row(all, "roundtrip_1MiB/tcp/library", "roundtrip_1MiB/tcp/raw");
    row(all, "roundtrip_1MiB/unix/library/default_peer_sndbuf", "roundtrip_1MiB/unix/library");
    row(all, "roundtrip_1MiB/tcp/library/default_peer_sndbuf", "roundtrip_1MiB/tcp/library");
    row(all, "wait_tick/usleep_1000/slack_1ns", "wait_tick/usleep_1000");
}

// The read-wait modes: the poll mode against the raw exchange, the other
// libraries and the ticks mode.
void read_wait_rows(const Figures &all) {
    std::fprintf(stdout, "\nRead-wait modes\n");
    for (const char *t : {"unix", "tcp"}) {
        const std::string small = std::string("roundtrip_5B/") + t;
        const std::string large = std::string("roundtrip_1MiB/") + t;
        row(all, small + "/library/poll", small + "/raw");
        row(all, small + "/library/poll", small + "/library");
        if (std::string(t) == "unix") {
            row(all, small + "/library/poll", "zmq/req_rep_ipc_5B");
            row(all, small + "/library/poll", "nng/req_rep_ipc_5B");
        }
        row(all, large + "/library/poll", large + "/floor_poll");
        row(all, large + "/library/poll", large + "/library");
    }
    rate_row(all, "oneway_5B/unix/library/poll", "oneway_5B/unix/library");
}

// The reader's counted ticks and chunks per round trip.  A run filtered to
// benchmarks without a reader (the checksum, say) has no row for this
// table: leave it out rather than print its head.
void counted_table(const Figures &all) {
    const bool counted = std::any_of(all.begin(), all.end(), [](const auto &entry) {
        return entry.second.counters.count("ticks") != 0 && entry.second.counters.count("chunks") != 0;
    });
    if (!counted) return;
    std::fprintf(stdout, "\nReader per round trip (counted)%35s %8s %10s\n", "wait ticks", "chunks",
                 "one tick");
    for (const auto &[name, figure] : all) {
        const auto ticks = figure.counters.find("ticks");
        const auto chunks = figure.counters.find("chunks");
        if (ticks == figure.counters.end() || chunks == figure.counters.end()) continue;
        const auto tick = figure.counters.find("tick_us");
        const std::string tick_text = tick == figure.counters.end() ? "" : pretty(tick->second * 1e-6);
        std::fprintf(stdout, "%-56s %10.2f %8.2f %10s\n", name.c_str(), ticks->second, chunks->second,
                     tick_text.c_str());
    }
}

class RatioReporter : public FigureReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::fprintf(stdout, "\nRatios to baselines (real time per iteration%s)\n",
                     repetitions_seen() ? ", medians of the repetitions" : "");
        std::fprintf(stdout, "%-36s %11s   %-44s %11s %8s\n", "Benchmark", "Time", "Baseline", "Time",
                     "Ratio");
        const Figures all = figures();
        ratio_rows(all);
        read_wait_rows(all);
        counted_table(all);
        std::fflush(stdout);
    }
};

}  // namespace

std::unique_ptr<benchmark::BenchmarkReporter> ratio_reporter() {
    return std::make_unique<RatioReporter>();
}

}  // namespace vek_bench
