// The line printer: timestamp, tag, mark and text, put together in one
// buffer and written with one fwrite, then standard output is flushed
// (debug/stdout_output.cpp).
//
// Every caller holds mutex1, which also guards the cached timestamp below.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/bounded.h"
#include "debug/log.h"

namespace {

constexpr std::size_t kTimestampSize = 22;
// The texts that reach the printer are at most 1023 characters.
constexpr std::size_t kTextMax = 1023;
// Timestamp, tag ("VEKC: ") and the longest mark ("[INFO] ").
constexpr std::size_t kPrefixMax = (kTimestampSize - 1) + 6 + 7;
// A TZ value longer than this is not cached: such lines re-read the zone
// every time.
constexpr std::size_t kZoneMax = 256;

// The timestamp of one second in one zone, reused while time() and TZ stay
// the same, and where TZ stood in the environment when it was last looked
// up.  Guarded by mutex1.
struct StampCache {
    bool valid = false;  // zone below is the one the stamp was made under
    std::time_t second = 0;
    bool zone_set = false;  // TZ in the environment at all
    char zone[kZoneMax] = {};
    char text[kTimestampSize] = {};
    std::size_t len = 0;
    // The environment list at the last look-up; TZ's slot and entry
    // ("TZ=..."), or with TZ absent the number of entries and the last one.
    char **env = nullptr;
    std::size_t slot = 0;
    const char *entry = nullptr;
};
StampCache g_stamp;

bool is_zone_entry(const char *entry) noexcept {
    return entry[0] == 'T' && entry[1] == 'Z' && entry[2] == '=';
}

// TZ's value as getenv gives it (the first TZ entry; null when there is
// none), noting where it stands.  Racy against a setenv in another thread,
// as getenv and localtime's own read of TZ are.
const char *look_up_zone() noexcept {
    char **list = environ;
    g_stamp.env = list;
    g_stamp.slot = 0;
    g_stamp.entry = nullptr;
    if (list == nullptr) return nullptr;
    std::size_t i = 0;
    for (; list[i] != nullptr; ++i) {
        if (is_zone_entry(list[i])) {
            g_stamp.slot = i;
            g_stamp.entry = list[i];
            return list[i] + 3;
        }
    }
    g_stamp.slot = i;
    g_stamp.entry = i > 0 ? list[i - 1] : nullptr;
    return nullptr;
}

// True when TZ cannot have changed since the last look-up.  setenv,
// putenv, unsetenv and clearenv each leave a mark here: a slot's entry
// replaced, the slots moved up, an entry added behind the last, or a new
// list.  The TZ entry's own text is compared too, since a host may edit a
// string it gave putenv in place.  Anything this cannot see (another
// variable's putenv string edited into a TZ entry) is caught by the full
// look-up at the next second.
bool environment_unchanged() noexcept {
    char **list = environ;
    if (list == nullptr || list != g_stamp.env) return false;
    if (g_stamp.zone_set) {
        const char *entry = list[g_stamp.slot];
        return entry == g_stamp.entry && is_zone_entry(entry) &&
               std::strncmp(entry + 3, g_stamp.zone, sizeof g_stamp.zone) == 0;
    }
    return list[g_stamp.slot] == nullptr && (g_stamp.slot == 0 || list[g_stamp.slot - 1] == g_stamp.entry);
}

// True when the cached stamp was made under this TZ value (null: unset).
bool same_zone(const char *zone) noexcept {
    if (zone == nullptr) return !g_stamp.zone_set;
    return g_stamp.zone_set && std::strncmp(zone, g_stamp.zone, sizeof g_stamp.zone) == 0;
}

// Keeps the TZ value a stamp is made under; false when it is too long to
// keep, so that every line formats afresh.
bool remember_zone(const char *zone) noexcept {
    g_stamp.zone_set = zone != nullptr;
    g_stamp.zone[0] = '\0';
    if (zone == nullptr) return true;
    if (vek::bounded::strnlen_s(zone, sizeof g_stamp.zone) == sizeof g_stamp.zone) return false;
    return vek::bounded::strncpy_s(g_stamp.zone, sizeof g_stamp.zone, zone, sizeof g_stamp.zone - 1) == 0;
}

// "%Y-%m-%d %H:%M:%S " in local time.  localtime_r, unlike localtime, does
// not look at TZ again, so tzset runs before every new stamp: a host that
// changes TZ with setenv gets stamps in the new zone from its next line on,
// within the same second too, since a changed TZ value is a new stamp.  The
// stamp is reused only while both the second and TZ are the same, which
// also spares tzset its check of the zone file once per line when TZ is
// unset (a stat, some microseconds), and the environment is searched for
// TZ only when it has changed or a new second began.
const StampCache &stamp_at(std::time_t now) noexcept {
    static const StampCache kNoStamp{};
    // Without the time there is no stamp, rather than one of 1970.
    if (now == static_cast<std::time_t>(-1)) {
        return kNoStamp;
    }
    const bool same_second = g_stamp.valid && g_stamp.second == now;
    if (same_second && environment_unchanged()) {
        return g_stamp;
    }
    const char *zone = look_up_zone();
    if (same_second && same_zone(zone)) {
        return g_stamp;
    }
    tzset();
    g_stamp.valid = remember_zone(zone);
    g_stamp.second = now;
    g_stamp.text[0] = '\0';
    g_stamp.len = 0;
    std::tm local{};
    if (localtime_r(&now, &local) != nullptr) {
        g_stamp.len = std::strftime(g_stamp.text, sizeof g_stamp.text, "%Y-%m-%d %H:%M:%S ", &local);
    } else {
        g_stamp.valid = false;  // lines go without a stamp until the time converts again
    }
    return g_stamp;
}

// A piece of the line prefix with its length known at compile time.
struct Piece {
    const char *text;
    std::size_t len;
};

template <std::size_t N>
constexpr Piece piece(const char (&text)[N]) noexcept {
    return {text, N - 1};
}

Piece tag_for(std::uint32_t flags) noexcept {
    if (flags & VEK_DBG_VEKC) return piece("VEKC: ");
    if (flags & VEK_DBG_VEKM) return piece("VEKM: ");
    if (flags & VEK_DBG_VEKS) return piece("VEKS: ");
    if (flags & VEK_DBG_VEKD) return piece("VEKD: ");
    return piece("");
}

// The first mark in this order wins; the text follows it as "%s\n".
// Severity bits 5 to 15 have no mark: their text still gets a line of its
// own, so output stays line-aligned.
Piece mark_for(std::uint32_t flags) noexcept {
    if (flags & VEK_DBG_ALL) return piece("[ALL] ");
    if (flags & VEK_DBG_INFO) return piece("[INFO] ");
    if (flags & VEK_DBG_WARN) return piece("[WARN] ");
    if (flags & VEK_DBG_ERR) return piece("[ERR] ");
    if (flags & VEK_DBG_HB) return piece("[HB] ");
    return piece("");
}

}  // namespace

void vek_platform_debug_line(std::uint32_t flags, const char *text, std::size_t len) noexcept {
    char line[kPrefixMax + kTextMax + 1];  // and the line feed
    const Piece tag = tag_for(flags);
    const Piece mark = mark_for(flags);
    if (len > kTextMax) len = kTextMax;
    std::size_t used = 0;
    const int saved_errno = errno;  // a host's errno survives its debug lines
    const std::time_t now = std::time(nullptr);
    // Each piece is bounded by its share of the buffer: the stamp by its
    // 22 bytes, tag and mark by the longest of each, the text by kTextMax.
    if ((flags & VEK_DBG_PARTIAL) == 0) {
        const StampCache &stamp = stamp_at(now);
        std::memcpy(line, stamp.text, stamp.len);
        used = stamp.len;
    }
    std::memcpy(line + used, tag.text, tag.len);
    used += tag.len;
    std::memcpy(line + used, mark.text, mark.len);
    used += mark.len;
    std::memcpy(line + used, text, len);
    used += len;
    line[used++] = '\n';
    vek::write_stdout(line, used, now);
    errno = saved_errno;
}

void vek_platform_debug_line(std::uint32_t flags, const char *text) noexcept {
    vek_platform_debug_line(flags, text, vek::bounded::strnlen_s(text, kTextMax));
}
