// Debug output as the host processes see it on standard output: the filter,
// the line format, the pending line built from pieces, the cuts, the failure
// texts and many threads logging at once.
#include <errno.h>
#include <fcntl.h>
#include <printf.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alloc_fault.h"
#include "capture.h"
#include "debug_env.h"
#include "vek_linux_common.h"

namespace {

constexpr std::uint32_t C = VEK_DBG_VEKC;
constexpr std::uint32_t M = VEK_DBG_VEKM;
constexpr std::uint32_t S = VEK_DBG_VEKS;
constexpr std::uint32_t D = VEK_DBG_VEKD;
constexpr std::uint32_t P = VEK_DBG_PARTIAL;
constexpr std::uint32_t ERR = VEK_DBG_ERR;
constexpr std::uint32_t WARN = VEK_DBG_WARN;
constexpr std::uint32_t INFO = VEK_DBG_INFO;
constexpr std::uint32_t ALL = VEK_DBG_ALL;
constexpr std::uint32_t HB = VEK_DBG_HB;
constexpr std::uint32_t COMPONENTS = VEK_DBG_COMPONENT_MASK;

const std::string kNoMemory = "VEK SVCS: Failed to allocate memory for debug output";
const std::string kTruncation = "<Possible debug output truncation>";

// The text goes through "%s" so that it reaches the library unformatted.
int32_t log_text(std::uint32_t flags, const std::string &text) {
    return vek_platform_debug(flags, "%s", text.c_str());
}

std::string stamp_at(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char buf[22] = {};
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S ", &local);
    return buf;
}

// What was printed, with every timestamp that names a second between first
// and last replaced by "<TS> " (any other stays as printed); a missing final
// line feed shows as "<no line feed>".
std::string masked(const std::string &raw, std::time_t first, std::time_t last) {
    std::string out;
    for (const std::string &line : vek_test::split_lines(raw)) {
        bool in_window = false;
        for (std::time_t t = first; t <= last && !in_window; ++t) {
            in_window = line.compare(0, 20, stamp_at(t)) == 0;
        }
        out += (in_window ? "<TS> " + line.substr(20) : line) + "\n";
    }
    if (!raw.empty() && raw.back() != '\n') {
        out.back() = '<';
        out += "no line feed>";
    }
    return out;
}

// Captures standard output for a test and hands it out masked, step by step.
// What the library wrote without a flush of ours must be all of it, since
// it flushes after every line; otherwise "<not flushed>" is appended.
// GoogleTest reports failures on standard output too, so tests collect what
// they saw and check it after the capture ends.
class Output {
public:
    Output() : since_(std::time(nullptr)) {}
    std::string take() {
        const std::string unflushed = written_since(offset_);
        const std::string raw = capture_.take();
        offset_ += static_cast<off_t>(raw.size());
        return mask(raw) + (unflushed == raw ? "" : "<not flushed>");
    }

private:
    static std::string written_since(off_t offset) {
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::pread(STDOUT_FILENO, buf, sizeof buf, offset);
            if (n <= 0) {
                return out;
            }
            out.append(buf, static_cast<std::size_t>(n));
            offset += n;
        }
    }
    std::string mask(const std::string &raw) {
        const std::time_t now = std::time(nullptr);
        std::string out = masked(raw, since_, now);
        since_ = now;
        return out;
    }

    vek_test::StdoutCapture capture_;
    off_t offset_ = 0;
    std::time_t since_;
};

// One call's result and what it printed.
struct Seen {
    int32_t result;
    std::string printed;
};

std::string lines(const std::vector<std::string> &list) {
    std::string out;
    for (const auto &line : list) {
        out += line + "\n";
    }
    return out;
}

class Debug : public ::testing::Test {
protected:
    void TearDown() override { vek_test::disable_output(); }
};

// One call under test: what it does and what it must return and print.
struct Call {
    std::string what;
    std::function<int32_t()> run;
    int32_t result;
    std::string printed;  // "<TS> " stands for the timestamp
};

// Runs the calls in order with standard output captured, then checks each.
void check_calls(const std::vector<Call> &calls) {
    std::vector<Seen> seen;
    {
        Output out;
        for (const auto &call : calls) {
            const int32_t result = call.run();
            seen.push_back({result, out.take()});
        }
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].what);
        EXPECT_EQ(seen[i].result, calls[i].result);
        EXPECT_EQ(seen[i].printed, calls[i].printed);
    }
}

std::function<int32_t()> text_call(std::uint32_t flags, std::string text) {
    return [flags, text] { return log_text(flags, text); };
}

// ---- The filter and the line format ---------------------------------------

struct FilterCase {
    const char *what;
    std::uint32_t mask;
    std::uint32_t flags;
    int32_t result;
    const char *printed;
};

TEST_F(Debug, FilterAndLineFormat) {
    const FilterCase cases[] = {
        {"passes", S | ERR, S | ERR, 1, "<TS> VEKS: [ERR] t 7\n"},
        {"mask 0", 0, S | ERR, 0, ""},
        {"component disabled", C | M | D | ERR | WARN | INFO, S | ERR, 0, ""},
        {"severity disabled", COMPONENTS | ERR, S | WARN, 0, ""},
        {"no component bit in the message", COMPONENTS | ERR, ERR, 0, ""},
        {"no severity bit in the message", COMPONENTS | ERR, S, 0, ""},
        {"the piece bit is no severity", COMPONENTS | ERR | P, S | P, 0, ""},
        {"bits 16 to 27 are no severity", COMPONENTS | 0x00ff0000u, S | 0x00010000u, 0, ""},
        {"tracing dropped while disabled, even with ERR", COMPONENTS | ERR, S | ERR | ALL, 0, ""},
        {"tracing passes when enabled", COMPONENTS | ALL, S | ALL, 1, "<TS> VEKS: [ALL] t 7\n"},
        {"tracing enabled, message without it", COMPONENTS | ALL | ERR, S | ERR, 1, "<TS> VEKS: [ERR] t 7\n"},
        {"[ALL] before the rest", COMPONENTS | ALL | ERR, S | ALL | ERR, 1, "<TS> VEKS: [ALL] t 7\n"},
        {"[INFO] before WARN, ERR, HB", COMPONENTS | ERR, S | INFO | WARN | ERR | HB, 1,
         "<TS> VEKS: [INFO] t 7\n"},
        {"[WARN] before ERR and HB", COMPONENTS | HB, S | WARN | ERR | HB, 1, "<TS> VEKS: [WARN] t 7\n"},
        {"[ERR] before HB", COMPONENTS | HB, S | ERR | HB, 1, "<TS> VEKS: [ERR] t 7\n"},
        {"[HB]", COMPONENTS | HB, S | HB, 1, "<TS> VEKS: [HB] t 7\n"},
        {"mark from the message, not the passing bit", COMPONENTS | ERR, S | ERR | WARN, 1,
         "<TS> VEKS: [WARN] t 7\n"},
        {"tag VEKC", C | INFO, C | INFO, 1, "<TS> VEKC: [INFO] t 7\n"},
        {"tag VEKM", M | INFO, M | INFO, 1, "<TS> VEKM: [INFO] t 7\n"},
        {"tag VEKD", D | INFO, D | INFO, 1, "<TS> VEKD: [INFO] t 7\n"},
        {"highest component of the message", D | ERR, C | D | ERR, 1, "<TS> VEKC: [ERR] t 7\n"},
        {"VEKC above VEKM", COMPONENTS | ERR, C | M | ERR, 1, "<TS> VEKC: [ERR] t 7\n"},
        {"VEKM above VEKS and VEKD", COMPONENTS | ERR, M | S | D | ERR, 1, "<TS> VEKM: [ERR] t 7\n"},
        // Bits 5 to 15 pass the filter but carry no mark: tag, text, line end.
        {"severity bit 5", COMPONENTS | 0x20u, S | 0x20u, 1, "<TS> VEKS: t 7\n"},
        {"severity bit 15", COMPONENTS | 0x8000u, D | 0x8000u, 1, "<TS> VEKD: t 7\n"},
        {"bit 5 passing, ERR marking", COMPONENTS | 0x20u, S | 0x20u | ERR, 1, "<TS> VEKS: [ERR] t 7\n"},
    };
    std::vector<Call> calls;
    for (const auto &c : cases) {
        const std::uint32_t mask = c.mask;
        const std::uint32_t flags = c.flags;
        calls.push_back({c.what,
                         [mask, flags] {
                             vek_debug_flags = mask;
                             return vek_platform_debug(flags, "t %d", 7);
                         },
                         c.result, c.printed});
    }
    check_calls(calls);
}

TEST_F(Debug, ChangedMaskAppliesFromTheNextMessage) {
    const auto with_mask = [](std::uint32_t mask, std::uint32_t flags, const char *text) {
        return [=] {
            vek_debug_flags = mask;
            return log_text(flags, text);
        };
    };
    check_calls({
        {"enabled", with_mask(S | ERR, S | ERR, "one"), 1, "<TS> VEKS: [ERR] one\n"},
        {"disabled now", with_mask(S | WARN, S | ERR, "two"), 0, ""},
        {"the new mask", with_mask(S | WARN, S | WARN, "three"), 1, "<TS> VEKS: [WARN] three\n"},
    });
}

// ---- Whole messages ---------------------------------------------------------

TEST_F(Debug, WholeMessageTextAndTrailingLineFeed) {
    const std::pair<const char *, const char *> cases[] = {
        {"abc", "<TS> VEKS: [ERR] abc\n"},       {"abc\n", "<TS> VEKS: [ERR] abc\n"},
        {"abc\n\n", "<TS> VEKS: [ERR] abc\n\n"}, {"", "<TS> VEKS: [ERR] \n"},
        {"\n", "<TS> VEKS: [ERR] \n"},           {"a\nb\n", "<TS> VEKS: [ERR] a\nb\n"},
        {"a\n\nb", "<TS> VEKS: [ERR] a\n\nb\n"}, {"100% %d %s %n %%", "<TS> VEKS: [ERR] 100% %d %s %n %%\n"},
    };
    vek_test::enable_output();
    std::vector<Call> calls;
    for (const auto &[text, printed] : cases) {
        calls.push_back({text, text_call(S | ERR, text), 1, printed});
    }
    calls.push_back({"format arguments",
                     [] { return vek_platform_debug(S | ERR, "fd %d: %s (%u%%)\n", -3, "closed", 42u); }, 1,
                     "<TS> VEKS: [ERR] fd -3: closed (42%)\n"});
    check_calls(calls);
}

TEST_F(Debug, WholeMessageIsCutAt1023Characters) {
    const std::pair<std::string, std::string> cases[] = {
        {std::string(1023, 'x'), std::string(1023, 'x')},
        {std::string(1024, 'x'), std::string(1023, 'x')},
        {std::string(1500, 'x'), std::string(1023, 'x')},
        {std::string(1022, 'x') + "\n", std::string(1022, 'x')},
        // The cut takes the line feed: the line is the same.
        {std::string(1023, 'x') + "\n", std::string(1023, 'x')},
    };
    vek_test::enable_output();
    std::vector<Call> calls;
    for (const auto &[text, printed] : cases) {
        calls.push_back({std::to_string(text.size()) + " characters", text_call(S | ERR, text), 1,
                         "<TS> VEKS: [ERR] " + printed + "\n"});
    }
    check_calls(calls);
}

// ---- The timestamp -------------------------------------------------------------

// The stamp that localtime gives for t in the zone TZ names now.
std::string stamp_in_current_zone(std::time_t t) {
    tzset();
    return stamp_at(t);
}

void set_zone(const char *zone) {
    if (zone == nullptr) {
        ::unsetenv("TZ");
    } else {
        ::setenv("TZ", zone, 1);
    }
}

// The host changes its environment between lines of one second; each line
// is stamped in the zone TZ names at that moment, as localtime would stamp
// it.  POSIX zone strings 9 hours apart need no zone files.
char **saved_environment = nullptr;

TEST_F(Debug, TimestampFollowsTzChangedWithinOneSecond) {
    static char putenv_string[] = "TZ=JST-9";  // handed to putenv, then edited in place
    const std::pair<const char *, std::function<void()>> steps[] = {
        {"TZ unset", [] { set_zone(nullptr); }},
        {"setenv JST-9", [] { set_zone("JST-9"); }},
        {"setenv UTC0", [] { set_zone("UTC0"); }},
        {"another variable added", [] { ::setenv("VEK_TEST_OTHER", "1", 1); }},
        {"setenv JST-9 again", [] { set_zone("JST-9"); }},
        {"unsetenv", [] { set_zone(nullptr); }},
        {"the last variable removed, TZ added in its slot",
         [] {
             ::unsetenv("VEK_TEST_OTHER");
             set_zone("JST-9");
         }},
        {"unsetenv again", [] { set_zone(nullptr); }},
        {"putenv JST-9",
         [] {
             std::memcpy(putenv_string, "TZ=JST-9", sizeof putenv_string);
             ::putenv(putenv_string);
         }},
        {"the putenv string edited in place to UTC0", [] { std::memcpy(putenv_string + 3, "UTC0", 5); }},
        {"unsetenv at last", [] { set_zone(nullptr); }},
        {"a new environment list",
         [] {
             static char zone_entry[] = "TZ=JST-9";
             static char *list[] = {zone_entry, nullptr};
             saved_environment = environ;
             environ = list;
         }},
        {"the old list back", [] { environ = saved_environment; }},
    };
    vek_test::enable_output();
    std::vector<std::string> printed;
    std::vector<std::string> expected;
    for (int attempt = 0; attempt < 5; ++attempt) {
        printed.clear();
        expected.clear();
        const std::time_t second = std::time(nullptr);
        vek_test::StdoutCapture capture;
        for (const auto &[what, change] : steps) {
            change();
            log_text(S | ERR, what);
            expected.push_back(stamp_in_current_zone(second) + "VEKS: [ERR] " + what);
        }
        printed = vek_test::split_lines(capture.stop());
        if (std::time(nullptr) == second) break;
    }
    EXPECT_NE(expected[1], expected[2]) << "the zones differ";
    EXPECT_EQ(printed, expected);
}

// One line printed while time() stayed within one second, and that second.
std::pair<std::string, std::time_t> line_within_one_second(const std::string &text) {
    for (;;) {
        const std::time_t second = std::time(nullptr);
        vek_test::StdoutCapture capture;
        log_text(S | INFO, text);
        std::string line = capture.stop();
        if (std::time(nullptr) == second) return {line, second};
    }
}

// A line in the next second does not reuse the stamp of the last one.
TEST_F(Debug, TimestampFollowsTheClock) {
    set_zone("JST-9");
    vek_test::enable_output();
    const auto [first, first_second] = line_within_one_second("one");
    while (std::time(nullptr) == first_second) ::usleep(5000);
    const auto [next, next_second] = line_within_one_second("two");
    EXPECT_EQ(first, stamp_in_current_zone(first_second) + "VEKS: [INFO] one\n");
    EXPECT_EQ(next, stamp_in_current_zone(next_second) + "VEKS: [INFO] two\n");
}

// ---- The pending line -------------------------------------------------------

struct Step {
    std::uint32_t flags;
    std::string text;
    int32_t result;
    bool no_memory = false;  // the allocation of this call fails
};

struct Scenario {
    const char *what;
    std::vector<Step> steps;
    std::vector<std::string> printed;  // lines; "<TS> " stands for the timestamp
};

// Runs each scenario from an absent pending line and checks that it ends
// absent again: a filtered message afterwards prints nothing.
void run_scenarios(const std::vector<Scenario> &scenarios) {
    struct Outcome {
        std::vector<int32_t> results;
        std::string printed;
        std::string printed_after;
    };
    std::vector<Outcome> outcomes;
    {
        Output out;
        for (const auto &s : scenarios) {
            Outcome o;
            for (const Step &step : s.steps) {
                if (step.no_memory) {
                    vek_test::CallocFailure guard(1);
                    o.results.push_back(log_text(step.flags, step.text));
                } else {
                    o.results.push_back(log_text(step.flags, step.text));
                }
            }
            o.printed = out.take();
            o.results.push_back(log_text(S | ALL, "filtered"));
            o.printed_after = out.take();
            outcomes.push_back(o);
        }
    }
    for (std::size_t k = 0; k < scenarios.size(); ++k) {
        const Scenario &s = scenarios[k];
        const Outcome &o = outcomes[k];
        SCOPED_TRACE(s.what);
        std::vector<int32_t> expected;
        for (const Step &step : s.steps) {
            expected.push_back(step.result);
        }
        expected.push_back(0);
        EXPECT_EQ(o.results, expected);
        EXPECT_EQ(o.printed, lines(s.printed));
        EXPECT_EQ(o.printed_after, "") << "a line was left pending";
    }
}

// Tracing is disabled, so S | ALL is a message that is filtered out.
TEST_F(Debug, PendingLineStates) {
    vek_test::enable_output(/*trace=*/false);
    run_scenarios({
        {"absent, piece without line feed: pending with its flags; piece with line feed ends it",
         {{C | WARN | P, "ab", 1}, {D | ERR | P, "c\n", 1}},
         {"VEKC: [WARN] abc"}},
        {"absent, piece with line feed: printed at once without timestamp",
         {{S | ERR | P, "ab\n", 1}},
         {"VEKS: [ERR] ab"}},
        {"open, pieces appended until a line feed",
         {{S | INFO | P, "ab", 1}, {S | INFO | P, "cd", 1}, {S | INFO | P, "\n", 1}},
         {"VEKS: [INFO] abcd"}},
        {"open, whole message: pending line first, then the message",
         {{S | ERR | P, "ab", 1}, {M | INFO, "whole", 1}},
         {"VEKS: [ERR] ab", "<TS> VEKM: [INFO] whole"}},
        {"open, whole message without memory: pending line, then the failure line",
         {{S | ERR | P, "ab", 1}, {C | INFO, "lost", 1, true}},
         {"VEKS: [ERR] ab", kNoMemory}},
        {"open, whole message filtered out: pending line only",
         {{S | ERR | P, "ab", 1}, {S | ALL, "dropped", 0}},
         {"VEKS: [ERR] ab"}},
        {"open, piece filtered out: pending line only",
         {{S | ERR | P, "ab", 1}, {S | ALL | P, "dropped\n", 0}},
         {"VEKS: [ERR] ab"}},
        {"open, piece with a disabled severity filtered out",
         {{S | ERR | P, "ab", 1}, {S | 0x40u | P, "dropped", 0}},
         {"VEKS: [ERR] ab"}},
        {"absent, filtered message: nothing", {{S | ALL, "dropped", 0}, {S | ALL | P, "dropped", 0}}, {}},
        {"absent, no memory for a whole message", {{C | ERR, "lost", 1, true}}, {kNoMemory}},
        {"absent, no memory for a new pending line: nothing becomes pending",
         {{S | ERR | P, "lost", 1, true}, {D | INFO | P, "next\n", 1}},
         {kNoMemory, "VEKD: [INFO] next"}},
        {"empty piece opens an empty pending line with its flags",
         {{C | INFO | P, "", 1}, {D | ERR | P, "z\n", 1}},
         {"VEKC: [INFO] z"}},
        {"empty pending line printed before a whole message",
         {{C | INFO | P, "", 1}, {S | ERR, "w", 1}},
         {"VEKC: [INFO] ", "<TS> VEKS: [ERR] w"}},
        {"a lone line feed piece prints an empty line", {{S | HB | P, "\n", 1}}, {"VEKS: [HB] "}},
        {"line feeds inside pieces are kept",
         {{S | ERR | P, "a\nb", 1}, {S | ERR | P, "\n", 1}},
         {"VEKS: [ERR] a", "b"}},
        {"only the last of two line feeds is removed", {{S | ERR | P, "ab\n\n", 1}}, {"VEKS: [ERR] ab", ""}},
        {"percent signs in pieces are printed unchanged",
         {{S | ERR | P, "50% %s", 1}, {S | ERR | P, " %d%%\n", 1}},
         {"VEKS: [ERR] 50% %s %d%%"}},
    });
    // A line opened by a piece that passed only through bit 5 has no mark.
    vek_debug_flags |= 0x20u;
    run_scenarios({
        {"severity bit 5 piece: no mark", {{S | 0x20u | P, "ab", 1}, {S | ERR | P, "c\n", 1}}, {"VEKS: abc"}},
    });
}

// The pending line holds 1023 characters; a piece is cut to the room left,
// and a full line is printed with a notice line in its saved flags.
TEST_F(Debug, PendingLineOverflow) {
    const std::string x1000(1000, 'x');
    vek_test::enable_output(/*trace=*/false);
    run_scenarios({
        {"1022 characters: not full",
         {{S | ERR | P, x1000, 1}, {S | ERR | P, std::string(22, 'y'), 1}, {S | ERR | P, "\n", 1}},
         {"VEKS: [ERR] " + x1000 + std::string(22, 'y')}},
        {"1022 characters, then one more: full, printed with the notice",
         {{S | ERR | P, x1000, 1}, {S | ERR | P, std::string(22, 'y'), 1}, {S | ERR | P, "z", 1}},
         {"VEKS: [ERR] " + x1000 + std::string(22, 'y') + "z", "VEKS: [ERR] " + kTruncation}},
        {"a piece larger than the room is cut to fit",
         {{S | ERR | P, x1000, 1}, {S | ERR | P, std::string(50, 'y'), 1}},
         {"VEKS: [ERR] " + x1000 + std::string(23, 'y'), "VEKS: [ERR] " + kTruncation}},
        {"a closing piece that just fits ends the line without notice",
         {{S | ERR | P, x1000, 1}, {S | ERR | P, std::string(22, 'y') + "\n", 1}},
         {"VEKS: [ERR] " + x1000 + std::string(22, 'y')}},
        {"a closing piece whose line feed is cut away fills the line",
         {{S | ERR | P, x1000, 1}, {S | ERR | P, std::string(23, 'y') + "\n", 1}},
         {"VEKS: [ERR] " + x1000 + std::string(23, 'y'), "VEKS: [ERR] " + kTruncation}},
        {"one piece of 1500 characters, notice in the first piece's flags",
         {{C | WARN | P, std::string(1500, 'x'), 1}},
         {"VEKC: [WARN] " + std::string(1023, 'x'), "VEKC: [WARN] " + kTruncation}},
        {"notice in the saved flags, not the last piece's",
         {{C | WARN | P, x1000, 1}, {D | ERR | P, std::string(30, 'y'), 1}},
         {"VEKC: [WARN] " + x1000 + std::string(23, 'y'), "VEKC: [WARN] " + kTruncation}},
    });
}

TEST_F(Debug, NoMemoryLineIgnoresTheComponent) {
    vek_test::enable_output();
    check_calls({
        {"tracing message of the device daemon",
         [] {
             vek_test::CallocFailure guard(1);
             return log_text(D | ALL, "lost");
         },
         1, kNoMemory + "\n"},
        {"memory again", text_call(D | ALL, "kept"), 1, "<TS> VEKD: [ALL] kept\n"},
    });
}

// ---- The backtrace entry point ----------------------------------------------

TEST_F(Debug, BacktracePrintsNothingAndReturnsOne) {
    vek_test::enable_output();
    check_calls({
        {"open a pending line", text_call(S | ERR | P, "ab"), 1, ""},
        {"flags and a format", [] { return vek_platform_backtrace(S | ERR, "frame %d %s\n", 3, "x"); }, 1,
         ""},
        {"nothing", [] { return vek_platform_backtrace(0, nullptr); }, 1, ""},
        {"every bit", [] { return vek_platform_backtrace(0xffffffffu, "%s", "y"); }, 1, ""},
        {"the pending line is untouched", text_call(S | ERR | P, "c\n"), 1, "VEKS: [ERR] abc\n"},
    });
}

// ---- Lock failures ------------------------------------------------------------

void make_mutex1_errorcheck() {
    pthread_mutexattr_t attr;
    ASSERT_EQ(pthread_mutexattr_init(&attr), 0);
    ASSERT_EQ(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK), 0);
    ASSERT_EQ(pthread_mutex_init(&mutex1, &attr), 0);
    pthread_mutexattr_destroy(&attr);
}

int32_t lock_mutex1() {
    return pthread_mutex_lock(&mutex1);
}
int32_t unlock_mutex1() {
    return pthread_mutex_unlock(&mutex1);
}

TEST_F(Debug, LockFailureDropsTheMessageAndLeavesThePendingLine) {
    make_mutex1_errorcheck();
    vek_test::enable_output(/*trace=*/false);
    // Held by this thread, the error-checking mutex refuses a second lock.
    const std::string lock_error = "Thread lock error = 35\n";
    ASSERT_EQ(EDEADLK, 35);
    check_calls({
        {"open a pending line", text_call(S | ERR | P, "ab"), 1, ""},
        {"hold mutex1", lock_mutex1, 0, ""},
        {"piece ending the line", text_call(S | ERR | P, "zz\n"), 0, lock_error},
        {"whole message", text_call(S | INFO, "whole"), 0, lock_error},
        {"filtered message", text_call(S | ALL, "filtered"), 0, lock_error},
        {"release mutex1", unlock_mutex1, 0, ""},
        {"the pending line is as it was", text_call(D | WARN | P, "c\n"), 1, "VEKS: [ERR] abc\n"},
    });
}

// A printf conversion of our own runs inside the formatting, under the lock:
// it releases mutex1 there, so the library's own unlock then fails.
int release_mutex1(FILE *, const printf_info *, const void *const *) {
    return pthread_mutex_unlock(&mutex1) == 0 ? 0 : -1;
}
int no_arguments(const printf_info *, std::size_t, int *, int *) {
    return 0;
}

TEST_F(Debug, UnlockFailureIsReportedAndKeepsTheResult) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer reports the deliberate double unlock itself";
#endif
    make_mutex1_errorcheck();
    ASSERT_EQ(register_printf_specifier('W', release_mutex1, no_arguments), 0);
    vek_test::enable_output();
    ASSERT_EQ(EPERM, 1);
    check_calls({
        {"unlocked behind the library's back",
         [] {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
             return vek_platform_debug(S | INFO, "before%Wafter %d", 5);
#pragma GCC diagnostic pop
         },
         1, "<TS> VEKS: [INFO] beforeafter 5\nThread unlock error = 1\n"},
        {"the lock is free again", text_call(S | ERR, "next"), 1, "<TS> VEKS: [ERR] next\n"},
    });
}

// ---- errno --------------------------------------------------------------------

// A way through vek_platform_debug, with what it needs set up around it.
struct ErrnoPath {
    const char *what;
    std::function<void()> before;  // set up; runs before errno is set
    std::function<int32_t()> run;
    std::function<void()> after;  // undo what before did
};

void noop() {}

// Standard output on /dev/full: every flush fails with ENOSPC.
class StdoutOnFull {
public:
    StdoutOnFull() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int full = ::open("/dev/full", O_WRONLY);
        if (full >= 0) {
            ::dup2(full, STDOUT_FILENO);
            ::close(full);
        }
    }
    ~StdoutOnFull() {
        std::fflush(stdout);
        std::clearerr(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    StdoutOnFull(const StdoutOnFull &) = delete;
    StdoutOnFull &operator=(const StdoutOnFull &) = delete;

private:
    int saved_ = -1;
};

// The host's errno comes back as it was from every path: a message that is
// filtered out, one printed whole or as a piece, a conversion that fails
// (EILSEQ), an allocation that fails (ENOMEM), a write that fails (ENOSPC),
// and a lock that cannot be taken.
TEST_F(Debug, KeepsTheCallersErrnoOnEveryPath) {
    static const wchar_t kNotInTheLocale[] = {0x100, 0};  // no byte form in the C locale
    std::optional<StdoutOnFull> full;
    std::optional<vek_test::CallocFailure> no_memory;
    const std::vector<ErrnoPath> paths = {
        {"filtered out", [] { vek_debug_flags = 0; }, text_call(S | ERR, "dropped"), [] {}},
        {"printed whole", [] { vek_test::enable_output(); }, text_call(S | ERR, "whole"), noop},
        {"a piece opens the pending line", [] { vek_test::enable_output(); }, text_call(S | ERR | P, "ab"),
         noop},
        {"a piece ends it", [] { vek_test::enable_output(); }, text_call(S | ERR | P, "c\n"), noop},
        {"a whole message whose conversion fails", [] { vek_test::enable_output(); },
         [] { return vek_platform_debug(S | ERR, "wide %ls", kNotInTheLocale); }, noop},
        {"a piece whose conversion fails", [] { vek_test::enable_output(); },
         [] { return vek_platform_debug(S | ERR | P, "wide %ls", kNotInTheLocale); },
         [] { log_text(S | ERR | P, "\n"); }},
        {"no memory for a whole message",
         [&] {
             vek_test::enable_output();
             no_memory.emplace(1);
         },
         text_call(S | ERR, "lost"), [&] { no_memory.reset(); }},
        {"no memory for a pending line",
         [&] {
             vek_test::enable_output();
             no_memory.emplace(1);
         },
         text_call(S | ERR | P, "lost"), [&] { no_memory.reset(); }},
        {"the write fails",
         [&] {
             vek_test::enable_output();
             full.emplace();
         },
         text_call(S | ERR, "nowhere"), [&] { full.reset(); }},
        {"the lock cannot be taken",
         [] {
             vek_test::enable_output();
             make_mutex1_errorcheck();
             lock_mutex1();
         },
         text_call(S | ERR, "refused"), [] { unlock_mutex1(); }},
    };
    std::vector<std::pair<std::string, int>> seen;
    {
        vek_test::StdoutCapture capture;
        for (const ErrnoPath &path : paths) {
            path.before();
            errno = ENOTRECOVERABLE;
            (void)path.run();
            seen.emplace_back(path.what, errno);
            path.after();
        }
    }
    for (const auto &[what, err] : seen) {
        EXPECT_EQ(err, ENOTRECOVERABLE) << what << ": " << std::strerror(err);
    }
}

// ---- Many threads -------------------------------------------------------------

// Each thread repeats: two pieces, then either a whole line or a closing
// piece.  Between two of its own closers a thread adds at most two pieces, so
// a line built from pieces stays far below the cut and every piece must
// arrive whole.  Every captured line must be exactly one whole message or a
// run of intact pieces, and each thread's messages must arrive once each, in
// its own order.
TEST_F(Debug, ThreadsNeverMixLines) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    const std::string padding(40, '=');
    vek_test::enable_output();
    vek_test::StdoutCapture capture;

    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kRounds; ++i) {
                int ok = vek_platform_debug(D | INFO | P, "<%d.%d.a>", t, i);
                ok &= vek_platform_debug(D | INFO | P, "<%d.%d.b>", t, i);
                if (i % 2 == 0) {
                    ok &= vek_platform_debug(S | ERR, "whole %d.%d %s\n", t, i, padding.c_str());
                } else {
                    ok &= vek_platform_debug(D | INFO | P, "<%d.%d.c>\n", t, i);
                }
                if (ok != 1) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    const std::string raw = capture.stop();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.back(), '\n');

    const std::regex whole_line("VEKS: \\[ERR\\] whole (\\d+)\\.(\\d+) " + padding);
    const std::regex piece("<(\\d+)\\.(\\d+)\\.([abc])>");
    const std::string piece_prefix = "VEKD: [INFO] ";
    std::map<int, std::vector<std::string>> seen;  // thread -> its messages in output order
    int bad_lines = 0;
    for (const std::string &line : vek_test::split_lines(raw)) {
        std::smatch m;
        if (vek_test::has_timestamp(line)) {
            const std::string rest = line.substr(20);
            if (std::regex_match(rest, m, whole_line)) {
                seen[std::stoi(m[1])].push_back(m[2].str() + ".w");
                continue;
            }
        } else if (line.compare(0, piece_prefix.size(), piece_prefix) == 0) {
            std::string rest = line.substr(piece_prefix.size());
            bool intact = !rest.empty();
            std::vector<std::pair<int, std::string>> found;
            while (intact && !rest.empty()) {
                intact = std::regex_search(rest, m, piece, std::regex_constants::match_continuous);
                if (intact) {
                    found.emplace_back(std::stoi(m[1]), m[2].str() + "." + m[3].str());
                    rest = m.suffix();
                }
            }
            // A closing piece ends its line: nothing may follow it.
            for (std::size_t k = 0; intact && k + 1 < found.size(); ++k) {
                intact = found[k].second.back() != 'c';
            }
            if (intact) {
                for (auto &[thread, message] : found) {
                    seen[thread].push_back(message);
                }
                continue;
            }
        }
        if (++bad_lines <= 5) {
            ADD_FAILURE() << "mixed or broken line: " << line;
        }
    }
    EXPECT_EQ(bad_lines, 0);

    for (int t = 0; t < kThreads; ++t) {
        std::vector<std::string> expected;
        for (int i = 0; i < kRounds; ++i) {
            const std::string round = std::to_string(i);
            expected.push_back(round + ".a");
            expected.push_back(round + ".b");
            expected.push_back(round + (i % 2 == 0 ? ".w" : ".c"));
        }
        EXPECT_EQ(seen[t], expected) << "thread " << t;
    }
}

}  // namespace
