// Makes the system calls that the library makes fail on demand, in this
// process.  The test executable defines each call itself, so the library's
// calls bind to these definitions, which pass through to the C library until
// a fault is armed; the library carries no test hook of its own.
#pragma once

#include <vector>

namespace vek_test {

enum class Call {
    socket,
    connect,
    poll,
    ioctl_fionread,
    read,
    send,
    write,
    close,
    getsockopt,
    getpwuid_r,
    getgrgid_r,
    nanosleep,
    usleep,
    pthread_sigmask,
    time,
    localtime_r,
};
constexpr int kCallKinds = static_cast<int>(Call::localtime_r) + 1;

const char *call_name(Call call);

// What one call of a kind does instead of its work.  The nth call of that
// kind after arming (1 = the first) fails with err, or, when moved is 0 or
// more, moves at most that many bytes (read, send, write; a read with moved
// 0 returns 0 and reads nothing).  With every, each later call does the same.
//
// A failed call does nothing, as the manuals say, with one exception: a
// failed close still releases the descriptor, as Linux does for every error
// of close.  The lookups report their error as their result and leave no
// record, as pthread_sigmask does; time fails with -1 and localtime_r with
// null.
struct Fault {
    Call call = Call::read;
    int nth = 1;
    int err = 0;
    long moved = -1;
    bool every = false;
};

// Arms the faults (none: only counting) and starts counting the calls of
// every kind from zero.  Calls are counted only while armed, so the test's
// own calls outside the call under test never count.
void arm_faults(const std::vector<Fault> &faults);
void disarm_faults();

// Calls of a kind made while armed, the faulted ones included.
int calls_of(Call call);

}  // namespace vek_test
