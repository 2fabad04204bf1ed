// What both fuzz targets share: the wait ticks of the frame reader made
// instant, quiet standard output, a checked condition, and a stream socket
// pair loaded with the input.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "vek_base_standin.h"
#include "vek_linux_common.h"

namespace vek_fuzz {
// Called for every wait tick of the frame reader, when set: a target that
// plays out a timed stream lets time pass there.
inline void (*on_tick)() = nullptr;
}  // namespace vek_fuzz

// The frame reader sleeps one millisecond per wait tick and gives a frame up
// after 100 ticks without a byte.  This program defines usleep and
// nanosleep itself, so the library's calls bind to them: a tick takes no
// time, and whatever the target lets happen during it happens (the library
// is not changed).  Any other nanosleep sleeps as asked.
extern "C" int usleep(useconds_t) {
    if (vek_fuzz::on_tick != nullptr) vek_fuzz::on_tick();
    return 0;
}

extern "C" int nanosleep(const timespec *req, timespec *rem) {
    if (req != nullptr && req->tv_sec == 0 && req->tv_nsec == 1000000) {
        if (vek_fuzz::on_tick != nullptr) vek_fuzz::on_tick();
        return 0;
    }
    return static_cast<int>(::syscall(SYS_nanosleep, req, rem));
}

#define VEK_FUZZ_CHECK(cond)                                                              \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace vek_fuzz {

// Far below what a stream socket holds, so that the input is written whole
// before the reader starts.
constexpr std::size_t kMaxInput = 65536;

// Every message printed and traced (the hex dumps included), into /dev/null.
inline void quiet_full_output() {
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        std::fflush(stdout);
        ::dup2(null_fd, STDOUT_FILENO);
        ::close(null_fd);
    }
    vek_debug_flags = VEK_DBG_COMPONENT_MASK | VEK_DBG_SEVERITY_MASK;
    vek_standin_set_debug_level(VEK_DBG_VEKS);
}

inline bool write_all(int fd, const std::uint8_t *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline int waiting(int fd) {
    int n = -1;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

}  // namespace vek_fuzz
