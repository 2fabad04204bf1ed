// Writing to standard output without dying with its reader.
//
// A host run as "daemon | logger" whose logger exits would be killed by
// SIGPIPE at its next flush.  Blocking the signal around every write costs
// two system calls a line, so the kind of standard output is looked at once
// a second instead: a regular file, a terminal or /dev/null cannot raise
// SIGPIPE, nor can a pipe while the host ignores the signal, and those lines
// are written as they are.  The rest are written with the signal blocked,
// and a line whose reader has gone is lost.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/sigpipe_guard.h"
#include "debug/log.h"

namespace {

// Guarded by mutex1.
struct OutputKind {
    bool known = false;
    std::time_t second = 0;  // when it was looked at
    bool guarded = true;
};
OutputKind g_kind;

bool may_raise_sigpipe() noexcept {
    struct stat st{};
    if (::fstat(::fileno(stdout), &st) != 0) {
        return true;
    }
    if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) {
        return false;
    }
    struct sigaction action{};
    return ::sigaction(SIGPIPE, nullptr, &action) != 0 || action.sa_handler != SIG_IGN;
}

bool needs_guard(std::time_t now) noexcept {
    if (!g_kind.known || now != g_kind.second || now == static_cast<std::time_t>(-1)) {
        g_kind.guarded = may_raise_sigpipe();
        g_kind.second = now;
        g_kind.known = true;
    }
    return g_kind.guarded;
}

void write_guarded(const char *bytes, std::size_t len) noexcept {
    vek::SigpipeGuard guard;
    if (!guard.held()) {
        return;  // not safe to write: the line is lost
    }
    const bool wrote = std::fwrite(bytes, 1, len, stdout) == len;
    if ((std::fflush(stdout) != 0 || !wrote) && errno == EPIPE) {
        guard.saw_epipe();
    }
}

}  // namespace

namespace vek {

void write_stdout(const char *bytes, std::size_t len, std::time_t now) noexcept {
    const int saved_errno = errno;
    if (needs_guard(now)) {
        write_guarded(bytes, len);
    } else {
        std::fwrite(bytes, 1, len, stdout);
        std::fflush(stdout);
    }
    errno = saved_errno;
}

void write_stdout_unlocked(const char *bytes, std::size_t len) noexcept {
    const int saved_errno = errno;
    write_guarded(bytes, len);
    errno = saved_errno;
}

}  // namespace vek
