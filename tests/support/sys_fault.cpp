/*
 * Stands in front of C library calls: each wrapper asks faulted() whether an armed fault takes the
 * call, then fails, shortens the transfer or forwards to the definition found with dlsym.
 * arm_faults() rewrites the fault table while disarmed and publishes it with a release store that
 * faulted() pairs with an acquire load. The table has no lock, so arm only while no other thread
 * is inside a wrapped call.
 */
#include "sys_fault.h"

#include <dlfcn.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>

namespace {

// Entries beyond this number are dropped silently by arm_faults().
constexpr int kMaxFaults = 4;

// Plain words under the compiler's atomic built-ins, as in the allocation
// fault: no out-of-line atomics that a sanitizer would instrument.
int g_armed = 0;
// This count and the table are plain data, written only while g_armed is 0.
int g_fault_count = 0;
vek_test::Fault g_faults[kMaxFaults];
int g_calls[vek_test::kCallKinds];

// Name service modules may make the same calls while a lookup answers; only
// the library's own calls count.
thread_local int g_lookup_depth = 0;
// A depth rather than a flag, so that a nested lookup ending does not switch counting back on for
// the outer one.
struct InLookup {
    InLookup() { ++g_lookup_depth; }
    ~InLookup() { --g_lookup_depth; }
    InLookup(const InLookup &) = delete;
    InLookup &operator=(const InLookup &) = delete;
};

// Counts this call and says whether an armed fault takes it.
bool faulted(vek_test::Call call, vek_test::Fault &out) {
    // Returns before counting, so calls made while disarmed or inside a lookup do not shift the
    // nth of a later one.
    if (__atomic_load_n(&g_armed, __ATOMIC_ACQUIRE) == 0 || g_lookup_depth > 0) {
        return false;
    }
    // The atomic increment gives each call its own number, so two threads can't both be the nth.
    const int seen = __atomic_add_fetch(&g_calls[static_cast<int>(call)], 1, __ATOMIC_RELAXED);
    for (int i = 0; i < g_fault_count; ++i) {
        const vek_test::Fault &f = g_faults[i];
        // With nth 2, only the second call is taken; with every set, the second and all later ones
        // are. If several entries match, the first in arming order wins.
        if (f.call == call && (seen == f.nth || (f.every && seen > f.nth))) {
            out = f;
            return true;
        }
    }
    return false;
}

// The C library's own definitions, found past this executable.  All are
// looked up once at load, so that no lookup (which may allocate) happens
// inside a measurement.
struct Next {
    decltype(&::socket) socket;
    decltype(&::connect) connect;
    decltype(&::poll) poll;
    int (*ioctl)(int, unsigned long, ...);
    decltype(&::read) read;
    decltype(&::send) send;
    decltype(&::write) write;
    decltype(&::close) close;
    decltype(&::getsockopt) getsockopt;
    decltype(&::getpwuid_r) getpwuid_r;
    decltype(&::getgrgid_r) getgrgid_r;
    decltype(&::nanosleep) nanosleep;
    decltype(&::usleep) usleep;
    decltype(&::pthread_sigmask) pthread_sigmask;
    decltype(&::time) time;
    decltype(&::localtime_r) localtime_r;
};
Next g_next;

template <typename Fn>
void find_next(Fn &slot, const char *name) {
    // RTLD_NEXT skips this executable's own definition; finding that one would make the wrapper
    // call itself forever.
    slot = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void find_next_definitions() {
    find_next(g_next.socket, "socket");
    find_next(g_next.connect, "connect");
    find_next(g_next.poll, "poll");
    find_next(g_next.ioctl, "ioctl");
    find_next(g_next.read, "read");
    find_next(g_next.send, "send");
    find_next(g_next.write, "write");
    find_next(g_next.close, "close");
    find_next(g_next.getsockopt, "getsockopt");
    find_next(g_next.getpwuid_r, "getpwuid_r");
    find_next(g_next.getgrgid_r, "getgrgid_r");
    find_next(g_next.nanosleep, "nanosleep");
    find_next(g_next.usleep, "usleep");
    find_next(g_next.pthread_sigmask, "pthread_sigmask");
    find_next(g_next.time, "time");
    find_next(g_next.localtime_r, "localtime_r");
}

// A call made before the constructor ran (by another constructor) finds its
// definition then.
template <typename Fn>
Fn next_of(Fn &slot, const char *name) {
    if (slot == nullptr) {
        find_next(slot, name);
    }
    return slot;
}
// The name serves as both the member of Next and the symbol to look up, so the two must be spelled
// alike.
#define VEK_NEXT(name) next_of(g_next.name, #name)

int fail(int err) {
    errno = err;
    return -1;
}

std::size_t moved_at_most(const vek_test::Fault &f, std::size_t len) {
    // The smaller of the two: moved 3 gives 3 for a length of 10, but 2 for a length of 2. Callers
    // rule out a negative moved first, since the cast would turn it into a huge size.
    return static_cast<std::size_t>(f.moved) < len ? static_cast<std::size_t>(f.moved) : len;
}

// The two reentrant lookups report their error as their result and leave
// no record.
template <typename Id, typename Record>
int lookup(vek_test::Call call, int (*next)(Id, Record *, char *, size_t, Record **), Id id, Record *record,
           char *buf, size_t len, Record **result) {
    vek_test::Fault f;
    if (faulted(call, f)) {
        *result = nullptr;
        // An err of 0 together with the null result is how these functions say that no such entry
        // exists.
        return f.err;
    }
    // Made after faulted(), so the lookup itself is counted while the calls made beneath it are
    // not.
    const InLookup guard;
    return next(id, record, buf, len, result);
}

}  // namespace

namespace vek_test {

// The switch has no default, so a compiler can warn when a new kind lacks a name.
const char *call_name(Call call) {
    switch (call) {
        case Call::socket: return "socket";
        case Call::connect: return "connect";
        case Call::poll: return "poll";
        case Call::ioctl_fionread: return "ioctl_FIONREAD";
        case Call::read: return "read";
        case Call::send: return "send";
        case Call::write: return "write";
        case Call::close: return "close";
        case Call::getsockopt: return "getsockopt";
        case Call::getpwuid_r: return "getpwuid_r";
        case Call::getgrgid_r: return "getgrgid_r";
        case Call::nanosleep: return "nanosleep";
        case Call::usleep: return "usleep";
        case Call::pthread_sigmask: return "pthread_sigmask";
        case Call::time: return "time";
        case Call::localtime_r: return "localtime_r";
    }
    return "?";
}

void arm_faults(const std::vector<Fault> &faults) {
    // Disarming first keeps wrappers that start from here on away from the table while it changes.
    __atomic_store_n(&g_armed, 0, __ATOMIC_RELEASE);
    int n = 0;
    for (const Fault &f : faults) {
        if (n < kMaxFaults) {
            g_faults[n++] = f;
        }
    }
    g_fault_count = n;
    for (int &c : g_calls) {
        __atomic_store_n(&c, 0, __ATOMIC_RELAXED);
    }
    // Comes last: a thread that sees 1 also sees the finished table and the zeroed counters.
    __atomic_store_n(&g_armed, 1, __ATOMIC_RELEASE);
}

void disarm_faults() {
    // The counters are left alone, so calls_of() still answers after disarming.
    __atomic_store_n(&g_armed, 0, __ATOMIC_RELEASE);
}

int calls_of(Call call) {
    return __atomic_load_n(&g_calls[static_cast<int>(call)], __ATOMIC_RELAXED);
}

}  // namespace vek_test

using vek_test::Call;
using vek_test::Fault;

extern "C" {

// __THROW repeats the exception specification of the glibc header; a definition that differs from
// it does not compile in C++.
int socket(int domain, int type, int protocol) __THROW {
    Fault f;
    if (faulted(Call::socket, f)) {
        return fail(f.err);
    }
    return VEK_NEXT(socket)(domain, type, protocol);
}

int connect(int fd, const struct sockaddr *addr, socklen_t len) {
    Fault f;
    if (faulted(Call::connect, f)) {
        return fail(f.err);
    }
    return VEK_NEXT(connect)(fd, addr, len);
}

int poll(struct pollfd *fds, nfds_t nfds, int timeout) {
    Fault f;
    if (faulted(Call::poll, f)) {
        return fail(f.err);
    }
    return VEK_NEXT(poll)(fds, nfds, timeout);
}

int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list args;
    va_start(args, request);
    // The one optional argument is taken as a pointer and passed on unchanged, whatever the
    // request.
    void *arg = va_arg(args, void *);
    va_end(args);
    Fault f;
    // The request is tested first, so other ioctls are neither counted nor faulted.
    if (request == FIONREAD && faulted(Call::ioctl_fionread, f)) {
        return fail(f.err);
    }
    return VEK_NEXT(ioctl)(fd, request, arg);
}

ssize_t read(int fd, void *buf, size_t len) {
    Fault f;
    if (faulted(Call::read, f)) {
        if (f.moved < 0) {
            return fail(f.err);
        }
        // Looks like end of file to the caller, while any waiting data stays unread in the
        // descriptor.
        if (f.moved == 0) {
            return 0;
        }
        len = moved_at_most(f, len);
    }
    return VEK_NEXT(read)(fd, buf, len);
}

ssize_t send(int fd, const void *buf, size_t len, int flags) {
    Fault f;
    if (faulted(Call::send, f)) {
        if (f.moved < 0) {
            return fail(f.err);
        }
        // Only the length shrinks and the real send still runs, so the bytes reported as sent
        // really were. With moved 0 it is called with length zero.
        len = moved_at_most(f, len);
    }
    return VEK_NEXT(send)(fd, buf, len, flags);
}

ssize_t write(int fd, const void *buf, size_t len) {
    Fault f;
    if (faulted(Call::write, f)) {
        if (f.moved < 0) {
            return fail(f.err);
        }
        len = moved_at_most(f, len);
    }
    return VEK_NEXT(write)(fd, buf, len);
}

int close(int fd) {
    Fault f;
    const bool fails = faulted(Call::close, f);
    // The real close runs even for a faulted call, so the descriptor is not leaked. The armed
    // errno is set afterwards, so the real call can't overwrite it.
    const int rc = VEK_NEXT(close)(fd);
    return fails ? fail(f.err) : rc;
}

int getsockopt(int fd, int level, int name, void *value, socklen_t *len) __THROW {
    Fault f;
    if (faulted(Call::getsockopt, f)) {
        return fail(f.err);
    }
    return VEK_NEXT(getsockopt)(fd, level, name, value, len);
}

int getpwuid_r(uid_t uid, struct passwd *record, char *buf, size_t len, struct passwd **result) {
    return lookup(Call::getpwuid_r, VEK_NEXT(getpwuid_r), uid, record, buf, len, result);
}

int getgrgid_r(gid_t gid, struct group *record, char *buf, size_t len, struct group **result) {
    return lookup(Call::getgrgid_r, VEK_NEXT(getgrgid_r), gid, record, buf, len, result);
}

int nanosleep(const struct timespec *interval, struct timespec *left) {
    Fault f;
    // A faulted sleep returns at once and leaves the remaining time unwritten, even when err is
    // EINTR.
    if (faulted(Call::nanosleep, f)) {
        return fail(f.err);
    }
    return VEK_NEXT(nanosleep)(interval, left);
}

int usleep(useconds_t micros) {
    Fault f;
    if (faulted(Call::usleep, f)) {
        return fail(f.err);
    }
    return VEK_NEXT(usleep)(micros);
}

int pthread_sigmask(int how, const sigset_t *set, sigset_t *old) __THROW {
    Fault f;
    if (faulted(Call::pthread_sigmask, f)) {
        // This function reports its error as its result, so errno stays untouched.
        return f.err;
    }
    return VEK_NEXT(pthread_sigmask)(how, set, old);
}

time_t time(time_t *out) __THROW {
    Fault f;
    // On a fault nothing is stored through out; the caller has only the result and errno to go by.
    if (faulted(Call::time, f)) {
        errno = f.err;
        return static_cast<time_t>(-1);
    }
    return VEK_NEXT(time)(out);
}

struct tm *localtime_r(const time_t *when, struct tm *out) __THROW {
    Fault f;
    // A fault leaves out as it was, so a caller that ignores the null result reads its old
    // contents.
    if (faulted(Call::localtime_r, f)) {
        errno = f.err;
        return nullptr;
    }
    return VEK_NEXT(localtime_r)(when, out);
}

}  // extern "C"
