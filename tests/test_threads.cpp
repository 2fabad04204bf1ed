// Many threads at once: some log whole messages and pieces of lines, others
// open, send and receive on channels of their own, and others fail to open
// again and again.  Lines never mix, the pending line keeps its rules, the
// connect-failure counter stays in its range, and every message on every
// channel arrives intact.  Runs under ThreadSanitizer in the sanitizer lane.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "debug_env.h"
#include "peer_listener.h"
#include "vek_linux_common.h"

using vek_test::StdoutCapture;

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- The logging threads -----------------------------------------------

struct Voice {
    std::uint32_t flags;  // component and severity of the thread's messages
    const char *tag;
    const char *mark;
};

const Voice kVoices[] = {
    {VEK_DBG_VEKC | VEK_DBG_ERR, "VEKC: ", "[ERR] "},   {VEK_DBG_VEKM | VEK_DBG_WARN, "VEKM: ", "[WARN] "},
    {VEK_DBG_VEKS | VEK_DBG_INFO, "VEKS: ", "[INFO] "}, {VEK_DBG_VEKD | VEK_DBG_HB, "VEKD: ", "[HB] "},
    {VEK_DBG_VEKC | VEK_DBG_WARN, "VEKC: ", "[WARN] "}, {VEK_DBG_VEKM | VEK_DBG_ERR, "VEKM: ", "[ERR] "},
    {VEK_DBG_VEKS | VEK_DBG_HB, "VEKS: ", "[HB] "},     {VEK_DBG_VEKD | VEK_DBG_INFO, "VEKD: ", "[INFO] "},
};
constexpr int kLoggers = sizeof kVoices / sizeof kVoices[0];
constexpr int kItemsPerLogger = 400;

// Thread t logs items 0, 1, 2, ... in order: whole messages "W<t>:<n>:..."
// and pieces "P<t>:<n>;", every third piece ending its line.  Now and then
// it sends a message that the mask filters out, which closes the pending
// line without printing itself.
void logger(int t, std::atomic<int> &bad_results) {
    const Voice &v = kVoices[t];
    int piece_run = 0;
    for (int n = 0; n < kItemsPerLogger; ++n) {
        std::int32_t r;
        if (n % 5 == 0) {
            r = vek_platform_debug(v.flags, "W%d:%d:%s\n", t, n, "a whole message, 100% one line");
        } else if (++piece_run % 3 == 0) {
            r = vek_platform_debug(v.flags | VEK_DBG_PARTIAL, "P%d:%d;\n", t, n);
        } else {
            r = vek_platform_debug(v.flags | VEK_DBG_PARTIAL, "P%d:%d;", t, n);
        }
        if (r != 1) bad_results.fetch_add(1);
        if (n % 37 == 0) {
            // Tracing is off in the mask: dropped, result 0.
            if (vek_platform_debug(v.flags | VEK_DBG_ALL, "dropped %d\n", n) != 0) bad_results.fetch_add(1);
        }
    }
}

// ---- The channel threads -----------------------------------------------

// A peer at the type-7 listener path of name: echoes every frame it gets
// back to the sender, until the channel closes.
void echo_peer(test_peer::Listener &listener, int channels, std::atomic<int> &peer_errors) {
    for (int c = 0; c < channels; ++c) {
        test_peer::Fd conn = listener.accept(20000);
        if (!conn.valid()) {
            peer_errors.fetch_add(1);
            return;
        }
        Bytes payload;
        while (test_peer::read_frame(conn.get(), payload, 20000)) {
            const Bytes frame = test_peer::make_frame(payload);
            if (!test_peer::write_all(conn.get(), frame.data(), frame.size())) {
                peer_errors.fetch_add(1);
                break;
            }
        }
    }
}

Bytes message(int channel, int round, int n) {
    Bytes m(5 + static_cast<std::size_t>((channel * 131 + round * 17 + n * 29) % 3000));
    for (std::size_t i = 0; i < m.size(); ++i) {
        m[i] = static_cast<std::uint8_t>(channel + round * 3 + n * 7 + i);
    }
    return m;
}

constexpr int kRounds = 3;             // channels opened and closed one after another
constexpr int kMessagesPerRound = 60;  // sent by one thread while another receives

// Opens a channel, sends from a second thread while this one receives the
// echoes on the same context, then closes it; kRounds times.
void channel_user(int c, const std::string &name, std::atomic<int> &errors) {
    for (int round = 0; round < kRounds; ++round) {
        ipc_ctx *ctx = nullptr;
        vek_linux_ipc_init(VEK_IPC_TYPE_VEKS_ASYNC, name.c_str(), &ctx);
        if (vek_linux_ipc_open(VEK_IPC_TYPE_VEKS_ASYNC, name.c_str(), &ctx) != VEK_STATUS_SUCCESS) {
            errors.fetch_add(1);
            return;
        }
        std::thread sender([&] {
            for (int n = 0; n < kMessagesPerRound; ++n) {
                const Bytes payload = message(c, round, n);
                Bytes buf(4 + payload.size(), 0);
                std::copy(payload.begin(), payload.end(), buf.begin() + 4);
                if (vek_linux_ipc_send(ctx, buf.data(), static_cast<std::uint32_t>(buf.size())) !=
                    VEK_STATUS_SUCCESS) {
                    errors.fetch_add(1);
                }
            }
        });
        int got = 0;
        for (int tries = 0; got < kMessagesPerRound && tries < kMessagesPerRound * 20; ++tries) {
            std::uint8_t *msg = nullptr;
            std::int32_t len = 0;
            vek_linux_ipc_receive(ctx, 10000, &msg, &len);
            if (len <= 0) {
                // Only the first bytes of an echo were there; it comes whole later.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (Bytes(msg, msg + len) != message(c, round, got)) errors.fetch_add(1);
            vek_linux_mem_free(msg);
            ++got;
        }
        sender.join();
        if (got != kMessagesPerRound) errors.fetch_add(1);
        vek_linux_ipc_close(&ctx);
        vek_linux_ipc_cleanup(&ctx);
    }
}

// ---- The failing openers -----------------------------------------------

std::string no_listener_name() {
    return "nobody" + std::to_string(static_cast<long>(::getpid()));
}

void failing_opener(int count, std::atomic<int> &wrong_status) {
    const std::string name = no_listener_name();
    for (int i = 0; i < count; ++i) {
        ipc_ctx *ctx = nullptr;
        if (vek_linux_ipc_open(VEK_IPC_TYPE_VEKD, name.c_str(), &ctx) != VEK_STATUS_IPC_NO_PEER) {
            wrong_status.fetch_add(1);
        }
    }
}

// ---- Reading the output back -------------------------------------------

struct Item {
    int thread;
    int n;
};

// Checks one line and collects the items it carries.  Returns an empty
// string when the line is well formed, else what is wrong with it.
std::string check_line(const std::string &line, std::vector<Item> &items, int &failure_lines,
                       int &shared_lines) {
    static const std::regex whole(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (VEK[CMSD]: )(\[[A-Z]+\] )(.*)$)");
    static const std::regex whole_text(R"(^W(\d+):(\d+):a whole message, 100% one line$)");
    static const std::regex connect_failure(R"(^Error connecting to /tmp/vekd_listener_\S+ socket .+$)");
    static const std::regex piece_line(R"(^(VEK[CMSD]: )(\[[A-Z]+\] )((?:P\d+:\d+;)*)$)");
    static const std::regex token(R"(P(\d+):(\d+);)");
    std::smatch m;
    if (std::regex_match(line, m, whole)) {
        const std::string tag = m[1], mark = m[2], text = m[3];
        std::smatch w;
        if (std::regex_match(text, w, whole_text)) {
            const int t = std::stoi(w[1]);
            if (t >= kLoggers) return "no such thread";
            if (tag != kVoices[t].tag || mark != kVoices[t].mark)
                return "a whole message with another's prefix";
            items.push_back({t, std::stoi(w[2])});
            return "";
        }
        if (std::regex_match(text, connect_failure) && tag == "VEKS: " && mark == "[ERR] ") {
            ++failure_lines;
            return "";
        }
        return "not a message of any thread";
    }
    if (std::regex_match(line, m, piece_line)) {
        const std::string tag = m[1], mark = m[2], tokens = m[3];
        bool first = true;
        int first_thread = -1;
        bool shared = false;
        for (auto it = std::sregex_iterator(tokens.begin(), tokens.end(), token);
             it != std::sregex_iterator(); ++it) {
            const int t = std::stoi((*it)[1]);
            if (t >= kLoggers) return "no such thread";
            // The line carries the saved flags: those of its first piece.
            if (first && (tag != kVoices[t].tag || mark != kVoices[t].mark)) {
                return "a line of pieces without the prefix of its first piece";
            }
            if (first) first_thread = t;
            shared = shared || t != first_thread;
            first = false;
            items.push_back({t, std::stoi((*it)[2])});
        }
        if (shared) ++shared_lines;
        return "";
    }
    return "a mixed or broken line";
}

TEST(Threads, LoggingChannelsAndFailingOpensTogether) {
    // Every component and severity but tracing: tracing messages are then
    // filtered out (and close the pending line), so no hex dump, which is
    // written without the lock, can cut into a line.
    vek_test::enable_output(false);

    constexpr int kChannels = 4;
    constexpr int kOpeners = 4;
    constexpr int kFailuresPerOpener = 6000;  // 24000 together: two wraps of the counter

    std::vector<std::string> names;
    std::vector<test_peer::Listener> listeners;
    for (int c = 0; c < kChannels; ++c) {
        names.push_back("thr" + std::to_string(static_cast<long>(::getpid())) + "_" + std::to_string(c));
        listeners.push_back(test_peer::Listener::unix_at(test_peer::listener_path(7, names.back(), "")));
    }

    std::atomic<int> bad_results{0}, channel_errors{0}, peer_errors{0}, wrong_status{0};
    StdoutCapture out;
    {
        std::vector<std::thread> threads;
        for (int c = 0; c < kChannels; ++c) {
            threads.emplace_back(echo_peer, std::ref(listeners[c]), kRounds, std::ref(peer_errors));
        }
        for (int t = 0; t < kLoggers; ++t) threads.emplace_back(logger, t, std::ref(bad_results));
        for (int c = 0; c < kChannels; ++c) {
            threads.emplace_back(channel_user, c, names[c], std::ref(channel_errors));
        }
        for (int o = 0; o < kOpeners; ++o) {
            threads.emplace_back(failing_opener, kFailuresPerOpener, std::ref(wrong_status));
        }
        for (std::thread &t : threads) t.join();
    }
    // A last whole message closes whatever line is still pending.
    vek_platform_debug(kVoices[0].flags, "W0:%d:%s\n", kItemsPerLogger, "a whole message, 100% one line");
    const std::string text = out.stop();

    EXPECT_EQ(bad_results.load(), 0) << "results of vek_platform_debug";
    EXPECT_EQ(channel_errors.load(), 0) << "opens, sends and echoes on the channels";
    EXPECT_EQ(peer_errors.load(), 0);
    EXPECT_EQ(wrong_status.load(), 0) << "every failed open is a missing peer";

    std::vector<Item> items;
    int failure_lines = 0;
    int shared_lines = 0;  // lines built from pieces of more than one thread
    int bad_lines = 0;
    for (const std::string &line : vek_test::split_lines(text)) {
        const std::string problem = check_line(line, items, failure_lines, shared_lines);
        if (!problem.empty() && ++bad_lines <= 5) ADD_FAILURE() << problem << ": \"" << line << "\"";
    }
    EXPECT_EQ(bad_lines, 0);

    // Every item of every thread exactly once, in the thread's own order.
    std::map<int, std::vector<int>> seen;
    for (const Item &item : items) seen[item.thread].push_back(item.n);
    for (int t = 0; t < kLoggers; ++t) {
        SCOPED_TRACE(t);
        std::vector<int> expected;
        for (int n = 0; n < kItemsPerLogger + (t == 0 ? 1 : 0); ++n) expected.push_back(n);
        EXPECT_EQ(seen[t], expected);
    }

    // The first failure of the process logged; the counter wraps every 10001
    // failures, and concurrent failures may shift or repeat a count, so a
    // few more messages than wraps may come, never none.
    const int failures = kOpeners * kFailuresPerOpener;
    EXPECT_GE(failure_lines, 1);
    EXPECT_LE(failure_lines, 2 * (failures / 10001 + 1) + kOpeners);

    // Where the counter stands now, seen from one thread: the number of
    // further failures until the next message is 1 when it is 0, and
    // 10002 - c when it is c (1 to 10000).  Anything above 10002 would mean
    // a counter outside its range.
    StdoutCapture probe;
    const std::string name = no_listener_name();
    int until_message = 0;
    while (until_message < 10003) {
        ipc_ctx *ctx = nullptr;
        ASSERT_EQ(vek_linux_ipc_open(VEK_IPC_TYPE_VEKD, name.c_str(), &ctx), VEK_STATUS_IPC_NO_PEER);
        ++until_message;
        if (probe.take().find("Error connecting to") != std::string::npos) break;
    }
    probe.stop();
    EXPECT_LE(until_message, 10002) << "the counter left 0 to 10000";
    const int counter = until_message == 1 ? 0 : 10002 - until_message;
    EXPECT_GE(counter, 0);
    EXPECT_LE(counter, 10000);
    RecordProperty("connect_fail_count_after", counter);
    RecordProperty("connect_failure_lines", failure_lines);
    RecordProperty("piece_lines_of_several_threads", shared_lines);
}

}  // namespace
