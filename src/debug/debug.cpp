// vek_platform_debug: filter, format and print one message, gathering pieces
// of a line into the process-wide pending line.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/bounded.h"
#include "base/owners.h"
#include "debug/log.h"

VEK_API pthread_mutex_t mutex1 = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr std::size_t kLineSize = 1024;
// A pending line this full has no room left: it is printed with a notice.
constexpr std::size_t kOverflowFill = kLineSize - 1;

constexpr char kNoMemoryLine[] = "VEK SVCS: Failed to allocate memory for debug output\n";
constexpr char kTruncationNotice[] = "<Possible debug output truncation>";

// Guarded by mutex1.
struct PendingLine {
    char *text = nullptr;     // zero-filled kLineSize bytes, or none
    std::size_t used = 0;     // write cursor: characters gathered so far
    std::uint32_t flags = 0;  // flags of the piece that opened the line
};
PendingLine g_pending;

bool passes_filter(std::uint32_t enabled, std::uint32_t flags) noexcept {
    const std::uint32_t e = enabled & flags;
    if ((e & VEK_DBG_COMPONENT_MASK) == 0 || (e & VEK_DBG_SEVERITY_MASK) == 0) {
        return false;
    }
    // Tracing is dropped unless enabled, whatever other severity it carries.
    return (flags & VEK_DBG_ALL) == 0 || (enabled & VEK_DBG_ALL) != 0;
}

void clear_pending() noexcept {
    std::free(g_pending.text);
    g_pending = PendingLine{};
}

__attribute__((noinline)) void print_pending() noexcept {
    const int saved_errno = errno;
    vek_platform_debug_line(g_pending.flags, g_pending.text);
    clear_pending();
    errno = saved_errno;
}

void flush_pending() noexcept {
    if (g_pending.text != nullptr) {
        print_pending();
    }
}

void report_no_memory() noexcept {
    vek::write_stdout(kNoMemoryLine, sizeof kNoMemoryLine - 1, std::time(nullptr));
}

// Removes one trailing line feed; true when there was one.
bool strip_line_feed(char *text, std::size_t bound) noexcept {
    const std::size_t n = vek::bounded::strnlen_s(text, bound);
    if (n > 0 && text[n - 1] == '\n') {
        text[n - 1] = '\0';
        return true;
    }
    return false;
}

// printf-style over a va_list: format is the caller's checked literal.
__attribute__((format(printf, 2, 0))) void print_whole(std::uint32_t flags, const char *format,
                                                       va_list args) noexcept {
    flush_pending();
    vek::HeapPtr<char> text(static_cast<char *>(vek::zalloc(kLineSize)));
    if (!text) {
        report_no_memory();
        return;
    }
    (void)std::vsnprintf(text.get(), kLineSize, format, args);  // a longer line is cut
    std::size_t len = vek::bounded::strnlen_s(text.get(), kLineSize);
    if (len > 0 && text.get()[len - 1] == '\n') {
        text.get()[--len] = '\0';
    }
    vek_platform_debug_line(flags, text.get(), len);
}

// printf-style over a va_list: format is the caller's checked literal.
__attribute__((format(printf, 2, 0))) void append_piece(std::uint32_t flags, const char *format,
                                                        va_list args) noexcept {
    if (g_pending.text == nullptr) {
        char *text = static_cast<char *>(vek::zalloc(kLineSize));
        if (text == nullptr) {
            report_no_memory();
            return;
        }
        g_pending.text = text;
        g_pending.used = 0;
        g_pending.flags = flags;
    }
    char *cursor = g_pending.text + g_pending.used;
    const std::size_t room = kLineSize - g_pending.used;
    (void)std::vsnprintf(cursor, room, format, args);  // a longer piece is cut

    if (strip_line_feed(cursor, kLineSize)) {
        flush_pending();
        return;
    }
    g_pending.used += vek::bounded::strnlen_s(cursor, room);
    if (g_pending.used >= kOverflowFill) {
        const std::uint32_t saved = g_pending.flags;
        flush_pending();
        vek_platform_debug_line(saved, kTruncationNotice);
    }
}

// A message that passed the filter, whole or a piece.  Kept out of line so
// that a dropped message, the common case, runs through a short entry.
__attribute__((noinline, format(printf, 2, 0))) void print_passed(std::uint32_t flags, const char *format,
                                                                  va_list args) noexcept {
    const int saved_errno = errno;
    if (flags & VEK_DBG_PARTIAL) {
        append_piece(flags, format, args);
    } else {
        print_whole(flags, format, args);
    }
    errno = saved_errno;
}

__attribute__((noinline, cold)) void report_lock_error(bool unlocking, int rc) noexcept {
    const int saved_errno = errno;
    char line[64];
    const int len = std::snprintf(line, sizeof line,
                                  unlocking ? "Thread unlock error = %d\n" : "Thread lock error = %d\n", rc);
    if (len > 0) {
        vek::write_stdout_guarded(line, static_cast<std::size_t>(len));
    }
    errno = saved_errno;
}

}  // namespace

// The host's errno survives every path.  The lock calls report their error
// as their result and leave errno alone, so it is kept where something else
// can touch it: formatting (EILSEQ), an allocation (ENOMEM) and the writes,
// all behind the out-of-line paths below; a dropped message with no line
// pending, the common case, never reads it.
extern "C" VEK_API int32_t vek_platform_debug(uint32_t flags, const char *format, ...) {
    const int lock_rc = pthread_mutex_lock(&mutex1);
    if (__builtin_expect(lock_rc, 0) != 0) {
        report_lock_error(false, lock_rc);
        return 0;
    }

    int32_t result = 0;
    if (!passes_filter(vek_debug_flags, flags)) {
        flush_pending();
    } else {
        // A null format prints as an empty text rather than crashing the host.
        if (format == nullptr) {
            format = "";
        }
        va_list args;
        va_start(args, format);
        print_passed(flags, format, args);
        va_end(args);
        result = 1;
    }

    const int unlock_rc = pthread_mutex_unlock(&mutex1);
    if (__builtin_expect(unlock_rc, 0) != 0) {
        report_lock_error(true, unlock_rc);
    }
    return result;
}
