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

namespace vek {
StdoutKind g_stdout_kind;
}  // namespace vek

namespace {

bool may_raise_sigpipe() noexcept {
    struct stat st {};
    if (::fstat(::fileno(stdout), &st) != 0) {
        return true;
    }
    if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) {
        return false;
    }
    struct sigaction action {};
    return ::sigaction(SIGPIPE, nullptr, &action) != 0 || action.sa_handler != SIG_IGN;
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

bool refresh_stdout_kind(std::time_t now) noexcept {
    const int saved_errno = errno;
    g_stdout_kind.guarded = may_raise_sigpipe();
    g_stdout_kind.second = now;
    g_stdout_kind.known = now != static_cast<std::time_t>(-1);
    errno = saved_errno;
    return g_stdout_kind.guarded;
}

void write_stdout_guarded(const char *bytes, std::size_t len) noexcept {
    const int saved_errno = errno;
    write_guarded(bytes, len);
    errno = saved_errno;
}

}  // namespace vek
