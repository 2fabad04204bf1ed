/*
 * Pumps bytes both ways between a client's socket and a listener's, for a poll loop that asks for
 * events and deadlines and then calls serve() and close_if_idle(). start() comes first, and until
 * the connect succeeds neither side is read. Each direction keeps at most the unsent rest of one
 * read, and its sender is not read again until that rest is gone, so a slow receiver slows the
 * sender instead of filling memory. The end of one direction goes on as a half-close while the
 * other may still flow. Both sockets have to be non-blocking, since sending goes on until the
 * socket would block.
 */
#include "tap_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vek_ipc {

namespace {

// How long check_connect() lets a connect hang; unreachable() spells out the same 5 s in its
// message, so change both together.
constexpr int kConnectTimeoutMs = 5000;

short events_for(bool read, bool write) {
    return static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
}

}  // namespace

// to and scratch are kept as references and must outlive the relay. scratch must not be empty: a
// read of size zero returns 0, which take() would count as the end of input.
Relay::Relay(ConnectionRecord record, test_peer::Fd client, test_peer::Fd upstream, const Upstream &to,
             std::vector<std::uint8_t> &scratch)
    : record_(std::move(record)),
      client_(std::move(client)),
      upstream_(std::move(upstream)),
      to_(to),
      scratch_(scratch),
      last_activity_(Clock::now()) {}

void Relay::start() {
    int rc;
    if (to_.tcp) {
        rc = ::connect(upstream_.get(), reinterpret_cast<const sockaddr *>(&to_.addr), sizeof to_.addr);
    } else {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, to_.path.c_str(), to_.path.size() + 1);
        rc = ::connect(upstream_.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    }
    // A connect may finish at once. With EINPROGRESS connecting_ stays set, and serve() learns the
    // outcome later.
    if (rc == 0) {
        connected();
    } else if (errno == EINPROGRESS) {
        connect_deadline_ = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    } else {
        unreachable(errno);
    }
}

short Relay::client_events() const {
    if (connecting_) return 0;
    // pass_on() overwrites pending, so a client whose last bytes still wait in up_ must not be
    // read. Writability matters only while down_ holds bytes for the client.
    return events_for(!up_.eof && !up_.has_pending(), down_.has_pending());
}

short Relay::upstream_events() const {
    // A non-blocking connect announces its outcome, good or bad, as writability.
    if (connecting_) return POLLOUT;
    return events_for(!down_.eof && !down_.has_pending(), up_.has_pending());
}

bool Relay::deadline(long idle_s, Clock::time_point &when) const {
    if (connecting_) {
        when = connect_deadline_;
        return true;
    }
    // The idle limit runs only once a side has finished; a connection open both ways may stay
    // silent. With idle_s 30 and the last activity at second 100, the relay wants a look at second
    // 130.
    if (idle_s > 0 && (up_.eof || down_.eof)) {
        when = last_activity_ + std::chrono::seconds(idle_s);
        return true;
    }
    return false;
}

void Relay::close_if_idle(long idle_s, Clock::time_point now) {
    // Checks the conditions of deadline() afresh, so a call that comes early, or after bytes have
    // moved again, changes nothing.
    if (done_ || idle_s <= 0 || connecting_ || !(up_.eof || down_.eof) ||
        now - last_activity_ < std::chrono::seconds(idle_s)) {
        return;
    }
    ++record_.totals().idle_closed;
    const char *finished = up_.eof ? "the client" : "the listener";
    record_.line(std::string("closed: ") + finished + " had finished, and nothing moved for " +
                 std::to_string(idle_s) + " s (--idle)" + record_.totals_text());
    // The tap closes the side still open, in the name of the side that finished.
    record_.reset(up_.eof);
    done_ = true;
}

void Relay::serve(short client_revents, short upstream_revents) {
    if (done_) return;
    if (connecting_) {
        check_connect(upstream_revents);
        return;
    }
    // poll reports POLLHUP and POLLERR unasked. Counting them as readable lets read() fetch
    // leftover bytes, the end or the error itself.
    const short readable = POLLIN | POLLHUP | POLLERR;
    // Waiting bytes go out before any new read, because take() needs a flow with nothing pending.
    if (client_revents & (POLLOUT | POLLHUP | POLLERR)) {
        if (down_.has_pending() && !deliver(down_, false)) return;
    }
    if (upstream_revents & (POLLOUT | POLLHUP | POLLERR)) {
        if (up_.has_pending() && !deliver(up_, true)) return;
    }
    if ((client_revents & readable) && !up_.eof && !up_.has_pending()) {
        if (!take(up_, true)) return;
    }
    if ((upstream_revents & readable) && !down_.eof && !down_.has_pending()) {
        if (!take(down_, false)) return;
    }
    // Having seen both ends is not enough: each must also have been passed on.
    if (up_.shut && down_.shut) {
        record_.line("closed" + record_.totals_text());
        done_ = true;
    }
}

void Relay::check_connect(short upstream_revents) {
    // The event is looked at before the clock, so a connect that succeeds right at the deadline
    // still counts.
    if (upstream_revents != 0) {
        int error = 0;
        socklen_t len = sizeof error;
        // Writability does not say that the connect worked; SO_ERROR holds its result, 0 for
        // success.
        if (::getsockopt(upstream_.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
        if (error != 0) {
            unreachable(error);
        } else {
            connected();
        }
    } else if (Clock::now() >= connect_deadline_) {
        unreachable(ETIMEDOUT);
    }
}

void Relay::connected() {
    connecting_ = false;
    last_activity_ = Clock::now();
    record_.connected(to_.where);
}

void Relay::unreachable(int error) {
    ++record_.totals().unreachable;
    record_.complaint("cannot reach the listener at " + to_.where + ": " +
                      (error == ETIMEDOUT ? "no answer within 5 s" : std::strerror(error)) +
                      "; closed the client's connection");
    done_ = true;
}

// The connection cannot go on: say why, and close both ends.
void Relay::broken(bool client_side, const std::string &why) {
    record_.line(why + "; closing the connection" + record_.totals_text());
    // The capture shows the reset as sent by the side that failed.
    record_.reset(client_side);
    done_ = true;
}

// Reads what has arrived from one side and passes it on; false when the
// connection broke.
bool Relay::take(Flow &f, bool to_listener) {
    const int from = to_listener ? client_.get() : upstream_.get();
    const ssize_t n = ::read(from, scratch_.data(), scratch_.size());
    if (n < 0) {
        // A wakeup with nothing to read, or an interrupted call, is no break; a later poll brings
        // the relay back here.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
        broken(to_listener, std::string("reading from ") + (to_listener ? "the client" : "the listener") +
                                " failed: " + std::strerror(errno));
        return false;
    }
    last_activity_ = Clock::now();
    // Noted before forwarding, so that frame lines and capture carry the time of arrival, whatever
    // the send takes.
    const timespec when = wall_clock();
    if (n == 0) {
        // Must be set before deliver(), which shuts the other side down only when it sees eof.
        f.eof = true;
        record_.finished(to_listener, when);
        return deliver(f, to_listener);
    }
    const std::size_t len = static_cast<std::size_t>(n);
    // Forwarded first: what is printed and captured comes after.
    if (!pass_on(f, to_listener, scratch_.data(), len)) return false;
    record_.passed(to_listener, scratch_.data(), len, when);
    return true;
}

// Sends bytes on to the other side as far as it takes them; the rest waits
// in the flow.  False when the connection broke.
bool Relay::pass_on(Flow &f, bool to_listener, const std::uint8_t *bytes, std::size_t len) {
    const int to = to_listener ? upstream_.get() : client_.get();
    std::size_t sent = 0;
    while (sent < len) {
        // Without MSG_NOSIGNAL, a receiver that has closed would raise SIGPIPE, which by default
        // ends the whole process.
        const ssize_t n = ::send(to, bytes + sent, len - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // The failing side is the receiver, hence the negated flag.
            broken(!to_listener, std::string(to_listener ? "the listener" : "the client") +
                                     " takes no more (" + std::strerror(errno) + "), " +
                                     std::to_string(len - sent) + " bytes not delivered");
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    // Of 1000 bytes with 600 taken, the last 400 are copied here, since scratch_ is reused by the
    // next read. Nothing may be pending on entry, or it would be overwritten.
    if (sent < len) {
        f.pending.assign(bytes + sent, bytes + len);
        f.sent = 0;
    }
    return true;
}

// Writes what is pending on to the other side, as far as it takes it;
// passes the end on once all is written.  False when the connection broke.
bool Relay::deliver(Flow &f, bool to_listener) {
    const int to = to_listener ? upstream_.get() : client_.get();
    if (f.has_pending()) {
        // pass_on() may refill f.pending, so the bytes being sent must live elsewhere meanwhile.
        std::vector<std::uint8_t> waiting;
        waiting.swap(f.pending);  // an idle flow holds no buffer
        const std::size_t from = f.sent;
        f.sent = 0;
        last_activity_ = Clock::now();
        if (!pass_on(f, to_listener, waiting.data() + from, waiting.size() - from)) return false;
        // After SHUT_WR the rest could no longer be sent, so the end waits until nothing is
        // pending.
        if (f.has_pending()) return true;
    }
    if (f.eof && !f.shut) {
        ::shutdown(to, SHUT_WR);
        f.shut = true;
    }
    return true;
}

}  // namespace vek_ipc
