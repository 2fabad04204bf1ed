// Keeps a write to a pipe or socket whose reader has gone from killing the
// host with SIGPIPE: the write fails with EPIPE instead.
#pragma once

#include <signal.h>

namespace vek {

// Blocks SIGPIPE in the calling thread for as long as it lives.  A SIGPIPE
// that a write under it raised (the caller says so with saw_epipe) is taken
// back before the host's own mask returns.  One that the host had pending
// already is left alone: signals of one kind do not queue, so ours could not
// be told from it.
class SigpipeGuard {
public:
    SigpipeGuard() noexcept;
    ~SigpipeGuard();
    SigpipeGuard(const SigpipeGuard &) = delete;
    SigpipeGuard &operator=(const SigpipeGuard &) = delete;

    // False when the mask could not be changed: a write is not safe then,
    // and error() tells why.
    bool held() const noexcept { return error_ == 0; }
    int error() const noexcept { return error_; }
    void saw_epipe() noexcept { epipe_ = true; }

private:
    sigset_t host_mask_;
    int error_ = 0;
    bool pending_before_ = false;
    bool epipe_ = false;
};

}  // namespace vek
