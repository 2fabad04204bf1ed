#include "tap_loop.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common.h"
#include "serve.h"

namespace vek_ipc {

namespace {

// Connections at once that make trimming the heap worth it once they have gone.
constexpr std::size_t kTrimAfter = 64;

}  // namespace

void TapLoop::run() {
    const int stop_fd = stop_signal_fd();
    for (;;) {
        build_poll_set(stop_fd);
        if (::poll(fds_.data(), fds_.size(), poll_timeout()) < 0) {
            if (errno == EINTR) continue;
            complain("tap", "poll failed: %s", std::strerror(errno));
            log_.totals().failed = true;
            return;
        }
        if (fds_[0].revents != 0) return;
        // Relays accepted now are not in this poll set: served from the next.
        const std::size_t polled = relays_.size();
        const std::size_t listeners = acceptor_.endpoints().size();
        for (std::size_t k = 0; k < listeners; ++k) {
            if ((fds_[1 + k].revents & POLLIN) == 0) continue;
            std::unique_ptr<Relay> relay = acceptor_.accept_one(k, relays_.size());
            if (relay) relays_.push_back(std::move(relay));
        }
        serve_relays(polled);
        relays_.erase(std::remove_if(relays_.begin(), relays_.end(),
                                     [](const std::unique_ptr<Relay> &relay) { return relay->done(); }),
                      relays_.end());
        give_back_memory();
    }
}

void TapLoop::serve_relays(std::size_t polled) {
    const std::size_t first = 1 + acceptor_.endpoints().size();
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < polled; ++k) {
        Relay &r = *relays_[k];
        r.serve(fds_[first + 2 * k].revents, fds_[first + 2 * k + 1].revents);
        r.close_if_idle(idle_s_, now);
    }
}

// Once most of the connections of a busy spell have gone, the heap they
// used goes back to the system, so that the tap does not keep the size of
// its busiest moment.
void TapLoop::give_back_memory() {
    peak_ = std::max(peak_, relays_.size());
    if (peak_ >= kTrimAfter && relays_.size() * 4 <= peak_) {
        (void)::malloc_trim(0);
        peak_ = relays_.size();
    }
}

void TapLoop::build_poll_set(int stop_fd) {
    fds_.clear();
    fds_.push_back({stop_fd, POLLIN, 0});
    for (const auto &ep : acceptor_.endpoints()) fds_.push_back({ep.listener.fd(), POLLIN, 0});
    for (const auto &r : relays_) {
        const short c = r->client_events();
        const short u = r->upstream_events();
        // A socket that is waited on for nothing stays out of the set: a
        // hung-up one would wake poll over and over.
        fds_.push_back({c != 0 ? r->client_fd() : -1, c, 0});
        fds_.push_back({u != 0 ? r->upstream_fd() : -1, u, 0});
    }
}

int TapLoop::poll_timeout() const {
    long timeout = -1;
    const auto now = std::chrono::steady_clock::now();
    for (const auto &r : relays_) {
        Relay::Clock::time_point due;
        if (!r->deadline(idle_s_, due)) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
        const long ms = left > 0 ? static_cast<long>(left) + 1 : 0;
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    return static_cast<int>(timeout);
}

}  // namespace vek_ipc
