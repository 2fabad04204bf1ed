// Waiting for a child process of a test with a bound: a child that hangs is
// killed and reported instead of hanging the test until its time limit.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace vek_test {

// Reaps the child into *wstatus; false when it did not end within
// timeout_ms, in which case it is killed and reaped.
inline bool wait_for_child(pid_t child, int *wstatus, int timeout_ms = 15000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const pid_t r = ::waitpid(child, wstatus, WNOHANG);
        if (r == child) return true;
        if (r < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(child, SIGKILL);
    while (::waitpid(child, wstatus, 0) < 0 && errno == EINTR) {
    }
    return false;
}

}  // namespace vek_test
